// Base library globals run from scripts: build info, min/max/clamp, array, type, assert, freeze, printing.
#include "tests/lorrow/sqVmTest.h"
#include "tests/testUtil/scriptPrintCapture.h"

#include <stdio.h>

namespace
{
using script_print_capture::capture_out;
using script_print_capture::g_out;

// One script and the text its return value should have. Errors are tested by catching them in the
// script and returning the message.
struct EvalCase
{
  const char *src;
  const char *result;
};

using SQBaseLibTest = SQVmTest;

// Several results pack more than one check. "184" is charsize 1, intsize 8 and floatsize 4. On a
// tie min and max keep the earlier argument, so min(3, 1.0, 1) is a float and max(2, 2.0) an
// integer. Freezing gives "10" because the returned handle has flag 1 and the original still 0.
// The cases that install an error handler or change debug info switch it back, since the later
// scripts run in the same fixture.
const EvalCase baseCases[] = {
  {"return getbuildinfo().version", "4.6.0"},
  {"local b = getbuildinfo()\nreturn b.charsize * 100 + b.intsize * 10 + b.floatsize", "184"},
  {"try { clamp(1, 3, 1) } catch (e) { return e }", "Invalid clamp range: min>max"},
  {"return clamp(5, 1, 3)", "3"},
  {"return clamp(0, 1, 3)", "1"},
  {"return clamp(2.5, 1, 3)", "2.5"},
  {"return type(min(3, 1.0, 1))", "float"},
  {"return type(max(2, 2.0))", "integer"},
  {"return max(1, 7, 3, -2)", "7"},
  {"try { min(1, 2, 3, 4, 5, 6, 7, 8, \"x\") } catch (e) { return e.slice(0, 9) }", "parameter"},
  {"local a = array(3)\nreturn a.len() + (a[2] == null ? 10 : 0)", "13"},
  {"local a = array(2, \"x\")\nreturn a[0] + a[1]", "xx"},
  {"return array(2.9).len()", "2"},
  {"return array(0).len()", "0"},
  {"try { array(-1) } catch (e) { return e }", "array size must be non-negative"},
  {"return type(1) + type(1.0) + type(true) + type(print) + type(function() {})", "integerfloatboolfunctionfunction"},
  {"local C = class { function _typeof() { return \"X\" } }\nreturn type(C())", "instance"},
  {"return type(null) + type([]) + type({}) + type(\"\")", "nullarraytablestring"},
  {"try { assert(0) } catch (e) { return e }", "assertion failed"},
  {"try { assert(false, \"msg\") } catch (e) { return e }", "msg"},
  {"try { assert(false, @() \"from fn\") } catch (e) { return e }", "from fn"},
  {"try { assert(false, function() { throw \"x\" }) } catch (e) { return e }", "assertion failed"},
  {"local called = false\nassert(true, function() { called = true; return \"m\" })\nreturn called", "false"},
  {"try { freeze(1) } catch (e) { return e }", "Cannot freeze integer"},
  {"local t = {}\nlocal f = freeze(t)\nreturn getobjflags(f) * 10 + getobjflags(t)", "10"},
  {"return compilestring(\"return 40 + 2\")()", "42"},
  {"try { compilestring(\"local = \") } catch (e) { return type(e) }", "string"},
  {"return compilestring(\"return getstackinfos(1).src\")()", "unnamedbuffer"},
  {"return compilestring(\"return getstackinfos(1).src\", \"named\")()", "named"},
  {"local function f() { return callee() }\nreturn f() == f", "true"},
  {"return getstackinfos(100)", "null"},
  {"local i = getstackinfos(0)\nreturn i.src + i.line + i.func", "NATIVE-1getstackinfos"},
  {"local function g(a) { local b = a + 1\nreturn getstackinfos(1) }\nlocal i = g(5)\n"
   "return i.func + \":\" + i.locals.a + \":\" + i.locals.b + \":\" + (i.line > 0)",
    "g:5:6:true"},
  {"enabledebuginfo(true)\nlocal f = compilestring(\"local n = []\\nsetdebughook(function(t, s, l, f) { n.append(t) })\\n"
   "local x = 1\\nx++\\nsetdebughook(null)\\nreturn n.len() > 0\")\nenabledebuginfo(false)\nreturn f()",
    "true"},
  {"setdebughook(5)\nreturn 1", "1"},
  {"return getroottable() == this", "true"},
  {"return getconsttable().SQOBJ_FLAG_IMMUTABLE", "1"},
  {"return typeof collectgarbage()", "integer"},
  {"local t = {}\nt.self <- t\nt = null\nlocal r = resurrectunreachable()\nreturn r == null ? 0 : r.len()", "1"},
  {"local hits = []\nseterrorhandler(function(e) { hits.append(e) })\n"
   "try { throw \"q\" } catch (e) {}\nseterrorhandler(null)\nreturn hits.len()",
    "0"},
};

// Uses EXPECT, so one failing script does not hide the results of the ones after it.
TEST_F(SQBaseLibTest, Globals)
{
  for (const EvalCase &c : baseCases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

TEST_F(SQBaseLibTest, PrintGoesThroughHostFunctions)
{
  // Print and error output go to the same buffer, so one string shows both kinds of output in call
  // order.
  sq_setprintfunc(v, capture_out, capture_out);
  g_out.clear();
  EXPECT_EQ(eval("print(1)\nprintln(\"a\")\nerror(2.5)\nerrorln(null)\n"
                 "print({ function _tostring() { return \"T\" } }.setdelegate({ function _tostring() { return \"D\" } }))"),
    "null");
  // Only the "ln" variants add a newline. The final D shows that the delegate's _tostring is used,
  // not the slot of that name in the table itself.
  EXPECT_EQ(g_out, "1a\n2.5null\nD");
  EXPECT_EQ(eval("print({}.setdelegate({ function _tostring() { throw \"bad\" } }))"), "error: bad");
}

TEST_F(SQBaseLibTest, CompileErrorDoesNotCallHandler)
{
  // Static so that the lambda can count without a capture; a capturing lambda would not convert to
  // a plain function pointer. The reset below is needed because the value outlives a single run of
  // the test.
  static int calls;
  calls = 0;
  sq_setcompilererrorhandler(v, [](SQVM *, const SQChar *, const SQChar *, SQInteger, SQInteger) { calls++; });
  EXPECT_EQ(eval("try { compilestring(\"{\") } catch (e) { return \"failed\" }"), "failed");
  // The script catches the compile error itself, so the host's handler must stay silent.
  EXPECT_EQ(calls, 0);
}

TEST_F(SQBaseLibTest, ThreadsShareTheGlobals)
{
  EXPECT_EQ(eval("local t = newthread(@() type(getbuildinfo))\nreturn t.call()"), "function");
}
} // namespace

// Checks the capacity directly, because the resulting arrays would look the same with either way
// of growing.
TEST_F(SQBaseLibTest, AppendAndExtendGrowTheArrayByDoubling)
{
  // Growing to the exact size on each call made a loop of appends copy the whole array every time.
  struct Case
  {
    const char *src;
    // Expected element at index 999. The third script appends i and -i in 500 rounds, so its last
    // element is -499.
    SQInteger last;
  } cases[] = {
    {"local a = []; for (local i = 0; i < 1000; i++) a.append(i); return a", 999},
    {"local a = []; for (local i = 0; i < 1000; i++) a.extend([i]); return a", 999},
    {"local a = []; for (local i = 0; i < 500; i++) a.append(i, -i); return a", -499},
  };
  for (const Case &c : cases)
  {
    SQObjectRef r;
    ASSERT_TRUE(run(c.src, &r)) << lastError;
    ASSERT_EQ(r._type, OT_ARRAY);
    SQArray *a = sqArray(r);
    EXPECT_EQ(a->size(), 1000) << c.src;
    // Exact growth would end at a capacity of 1000 and fail here. Doubling from a power of two
    // reaches 1024, inside both bounds.
    EXPECT_GT(a->_values.capacity(), 1000u) << c.src;
    EXPECT_LE(a->_values.capacity(), 2048u) << c.src;
    EXPECT_EQ(sqInteger(a->_values[999]), c.last) << c.src;
  }
}
