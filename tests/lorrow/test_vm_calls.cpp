// Calls: argument rules of script functions and natives, type masks, nesting limit, tail calls, closures.
#include "tests/lorrow/sqVmTest.h"

using VmCalls = SQVmTest;

namespace
{
SQInteger nativeReturnsArgCount(SQVM *v)
{
  sq_pushinteger(v, sq_gettop(v));
  return 1;
}
SQInteger nativeReturnsNothing(SQVM *) { return 0; }

int g_depth = 0;
int g_limit = 0;
SQInteger nativeNests(SQVM *v)
{
  if (++g_depth >= g_limit)
    return 0;
  sq_pushroottable(v);
  sq_pushstring(v, "nest", -1);
  sq_get(v, -2);
  sq_pushroottable(v);
  if (SQ_FAILED(sq_call(v, 1, SQFalse, SQFalse)))
    return SQ_ERROR;
  return 0;
}

SQInteger nativeTailCalls(SQVM *v)
{
  // Tail-calls the closure given as the first argument with this and 5.
  sq_push(v, 2);
  sq_pushroottable(v);
  sq_pushinteger(v, 5);
  return sq_tailcall(v, 2);
}

SQInteger nativeSuspends(SQVM *v)
{
  sq_pushinteger(v, 5);
  return sq_suspendvm(v);
}
} // namespace

TEST_F(VmCalls, NativeArgumentChecks)
{
  registerNative("atLeastTwo", nativeReturnsArgCount, -2);
  registerNative("exactlyTwo", nativeReturnsArgCount, 2);
  registerNative("numbers", nativeReturnsArgCount, -1, ".n|s");
  registerNative("noResult", nativeReturnsNothing);
  struct Case
  {
    const char *src, *result;
  } cases[] = {
    {"return atLeastTwo()",
      "error: wrong number of parameters passed to native clousure 'atLeastTwo' (1 passed, at least 2 required)"},
    {"return atLeastTwo(1, 2, 3)", "4"},
    {"return exactlyTwo(1, 2)",
      "error: wrong number of parameters passed to native clousure 'exactlyTwo' (3 passed, 2 required)"},
    {"return numbers(1, 2.5, \"x\")", "4"},
    {"return numbers([])", "error: parameter 1 has an invalid type 'array' ; expected: 'integer|float|string'"},
    {"return noResult()", "null"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

TEST_F(VmCalls, FailedParamsCheckChangesNothing)
{
  sq_newclosure(v, nativeReturnsArgCount, 0);
  ASSERT_EQ(sq_setparamscheck(v, 2, "ti"), SQ_OK);
  EXPECT_EQ(sq_setparamscheck(v, SQ_PARAMSCHECK_FROM_MASK, "t|"), SQ_ERROR);
  EXPECT_EQ(errorText(), "invalid typemask");
  SQNativeClosure *nc = sqNativeClosure(v->getFromTop(-1));
  EXPECT_EQ(nc->_nparamscheck, 2);
  ASSERT_EQ(nc->_typecheck.size(), 2u);
  EXPECT_EQ(nc->_typecheck[1], 0x2);
  ASSERT_EQ(sq_setparamscheck(v, SQ_PARAMSCHECK_FROM_MASK, "t s n"), SQ_OK);
  EXPECT_EQ(nc->_nparamscheck, 3);
  v->pop();
}

TEST_F(VmCalls, NativeNestingLimit)
{
  registerNative("nest", nativeNests);
  for (int limit : {100, 101})
  {
    g_depth = 0;
    g_limit = limit;
    sq_pushroottable(v);
    sq_pushstring(v, "nest", -1);
    sq_get(v, -2);
    sq_pushroottable(v);
    SQRESULT r = sq_call(v, 1, SQFalse, SQFalse);
    if (limit == 100)
      EXPECT_EQ(r, SQ_OK) << errorText();
    else
    {
      EXPECT_EQ(r, SQ_ERROR);
      EXPECT_EQ(errorText(), "Native stack overflow");
      EXPECT_EQ(g_depth, 100);
    }
    EXPECT_EQ(v->_nnativecalls, 0);
    EXPECT_EQ(v->_callsstacksize, 0);
    sq_settop(v, 0);
  }
}

TEST_F(VmCalls, ScriptArgumentRules)
{
  struct Case
  {
    const char *src, *result;
  } cases[] = {
    {"local function f(a, b = 1) { return a * 10 + b } return f(4)", "41"},
    {"local function f(a, b = 1) { return a * 10 + b } return f()",
      "error: wrong number of parameters passed to 'f' test.nut:1 (1 passed, 3 required)"},
    {"local function f(a, b) { return a } return f(1, 2, 3)",
      "error: wrong number of parameters passed to 'f' test.nut:1 (4 passed, 3 required)"},
    {"local function f(a, ...) { return vargv.len() } return f(1)", "0"},
    {"local function f(a, ...) { local n = 0; foreach (x in vargv) n += x; return n } return f(1, 2, 3, 4)", "9"},
    {"local function f(a, ...) { return a } return f()",
      "error: wrong number of parameters passed to 'f' test.nut:1 (1 passed, at least 2 required)"},
    {"local x = 5; return x()", "error: attempt to call 'integer'"},
    {"local x = null; return x?()", "null"},
    {"local function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) } return fib(20)", "6765"},
    {"local function count(n) { if (n == 0) return 0; return count(n - 1) } return count(5000)", "0"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

TEST_F(VmCalls, ReturnsToScriptCallers)
{
  // Every kind of return value and target, recursion, and the frame's objects released on return.
  struct Case
  {
    const char *src, *result;
  } cases[] = {
    {"local function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) } return fib(15)", "610"},
    {"local function f(a) { return a ? \"yes\" : \"no\" } return f(1) + f(0)", "yesno"},
    {"local function g() { return } local x = g(); return x", "null"},
    {"local c = 0; local function h() { c++ } h(); h(); return c", "2"},
    {"local w = null; local function f() { local t = {}; w = t.weakref(); return 1 } f(); return w.ref()", "null"},
    {"local function mk() { return function() { return 5 } } return mk()()", "5"},
    {"local function f() { local x = 1; local g = @() x; x = 2; return g } return f()()", "2"},
    {"local function f(n) { if (n == 0) throw \"deep\"; return f(n - 1) } try { f(5) } catch (e) { return e }", "deep"},
    {"local function f(a, b = 3) { return a + b } return f(1)", "4"},
    {"local function f(...) { return vargv.len() } return f(1, 2, 3)", "3"},
    {"local function f(a) { return this } return f.call(7, 1)", "7"},
    {"local k = 0; local function r(n) { if (n > 0) { k++; r(n - 1) } } r(100); return k", "100"},
    {"local t = {n = 1}; local function f() { return this.n } t.f <- f; return t.f()", "1"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

TEST_F(VmCalls, ShortReturnsStillReleaseWhatTheFrameHeld)
{
  // A return taken straight after the function's first instructions ("n < 2 ? n : ...") clears less of the
  // frame, as those instructions wrote nothing higher up. What else used the frame must still go: the
  // function that tail-called into it, or a loop that ran before jumping back to the return. The object
  // sits in a register above the caller's own registers (the call is made from a small function), where
  // only the return clears it.
  struct Case
  {
    const char *src, *result;
  } cases[] = {
    {"local w = null; local function g(n) { return n < 2 ? n : g(n - 1) }"
     " local function f() { local a = 1, b = 2, c = 3, d = 4, e = 5; local t = {}; w = t.weakref(); return g(1) }"
     " local function run() { f(); return w.ref() == null } return run()",
      "true"},
    {"local w = null; local function h(k) { while (true) { if (k <= 0) return k < 1 ? k : 7;"
     " local t1 = {}, t2 = {}, t3 = {}, t4 = {}, t5 = {}, t6 = {}, t7 = {}; w = t7.weakref(); k-- } }"
     " local function run() { h(1); return w.ref() == null } return run()",
      "true"},
    {"local function g(n, d = 10) { return n < 2 ? n : d } local function run() { return g(1) + g(5) + g(0, 3) }"
     " return run()",
      "11"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

TEST_F(VmCalls, CalleeOutlivesTheRegisterThatHeldIt)
{
  // A called closure keeps running after its holder lets go: through an outer variable (the call is made
  // straight from that variable's register), a table slot, or the call's own result written over the
  // register it was called from; tail calls and errors leave such frames too. Each function runs once
  // before the call that drops it, as later calls take the interpreter's short path, and reads its outer
  // again after the drop. A closure freed too early shows under the address sanitizer.
  struct Case
  {
    const char *src, *result;
  } cases[] = {
    {"local f = null; f = function(drop) { if (drop) f = null; local t = [];"
     " for (local i = 0; i < 50; i++) t.append(i.tostring()); return f == null ? t.len() : -1 }"
     " f(false); return f(true)",
      "50"},
    {"local f = null; f = function(n, drop) { if (n == 0) { if (drop) f = null; collectgarbage();"
     " return f == null ? 0 : 100 } local r = f(n - 1, drop); return r + n } f(2, false); return f(10, true)",
      "55"},
    {"local h = null; local function mk() { return function(drop) { if (drop) h = null; collectgarbage();"
     " return h == null ? [1, 2].len() : 0 } } h = mk(); h(false); return h(true)",
      "2"},
    {"local t = {}; t.f <- function(drop) { if (drop) t.f = null; collectgarbage(); return t.f == null ? \"gone\" : \"\" };"
     " t.f(false); return t.f(true)",
      "gone"},
    {"local g = function() { return 1 }; g(); g = g(); return g", "1"},
    {"local k = function(a) { return a * 2 }; local s = 0; for (local i = 0; i < 3; i++) s += k(i); return s", "6"},
    {"local function b(n) { return n * 10 } local function a(n) { return b(n + 1) } local s = 0;"
     " for (local i = 0; i < 3; i++) s += a(i); return s",
      "60"},
    {"local f = null; f = function(drop) { if (drop) { f = null; throw \"dropped\" } return 0 } f(false);"
     " try { f(true) } catch (e) { return e }",
      "dropped"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

TEST_F(VmCalls, CallsLeaveTheCalleeCountAsTheyFoundIt)
{
  // Called from script many times, by plain calls, recursion, tail calls and a caught error, the closure
  // ends with the references it had before.
  ASSERT_TRUE(compile("return function(n) { if (n < 0) throw \"neg\"; return n < 2 ? n : rec(n - 1) }"));
  sq_pushroottable(v);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_call(v, 1, SQTrue, SQFalse)));
  SQObjectRef fn(v->getFromTop(-1));
  v->pop();
  SQUnsignedInteger before = sqClosure(fn)->_uiRef;
  v->push(fn);
  setRoot("rec");
  EXPECT_EQ(sqClosure(fn)->_uiRef, before + 1);
  EXPECT_EQ(eval("local s = 0; for (local i = 0; i < 20; i++) s += rec(i); try { rec(-1) } catch (e) { s += 1000 }"
                 " local function t(n) { return rec(n) } return s + t(3)"),
    "1020");
  EXPECT_EQ(sqClosure(fn)->_uiRef, before + 1);
  EXPECT_EQ(eval("rec <- null; return 0"), "0");
  EXPECT_EQ(sqClosure(fn)->_uiRef, before);
}

TEST_F(VmCalls, ClosuresCaptureAndClose)
{
  struct Case
  {
    const char *src, *result;
  } cases[] = {
    {"local fs = [null, null, null]; for (local i = 0; i < 3; i++) { local j = i; fs[i] = function() { return j } }"
     " return fs[0]() * 100 + fs[1]() * 10 + fs[2]()",
      "12"},
    {"local x = 1; local function inc() { x++ } inc(); inc(); return x", "3"},
    {"local function mk() { local n = 0; return function() { n++; return n } } local c = mk(); c(); c(); return c()", "3"},
    {"local function outer() { local a = 2; return function() { return function() { return a * 21 } } }"
     " return outer()()()",
      "42"},
    {"local t = {v = 3, f = function() { return this.v }}; return t.f()", "3"},
    // each closure made replaces the last holder of the one before
    {"local f = null, s = 0; for (local i = 0; i < 50; i++) { f = @() i; s += f() } return s", "1225"},
    {"local f = null; f = function(n) { return n > 0 ? f(n - 1) + 1 : 0 }; return f(3)", "3"},
    {"local k = 4; local function add(a, b = k) { return a + b }; k = 0; return add(1) * 10 + add(1, 1)", "52"},
    {"local t = {_call = function(self, a) { return a + 1 }}; return t(1)", "error: attempt to call 'table'"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

TEST_F(VmCalls, NativeTailCallAndSuspendRules)
{
  registerNative("tail", nativeTailCalls, 2);
  registerNative("susp", nativeSuspends);
  // From the interpreter's call instruction the tail call is granted.
  EXPECT_EQ(eval("return tail(function(x) { return x * 2 })"), "10");

  // Through a host call nothing would run the tail-called frame: the call fails and leaves no frame.
  ASSERT_TRUE(run("return function(x) { return x }", nullptr));
  sq_pushroottable(v);
  sq_pushstring(v, "tail", -1);
  sq_get(v, -2);
  sq_pushroottable(v);
  ASSERT_TRUE(compile("return function(x) { return x }"));
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK);
  sq_remove(v, -2);
  SQInteger top = sq_gettop(v);
  EXPECT_EQ(sq_call(v, 2, SQFalse, SQFalse), SQ_ERROR);
  EXPECT_EQ(errorText(), "root calls cannot invoke tailcalls");
  EXPECT_EQ(v->_callsstacksize, 0);
  EXPECT_EQ(sq_gettop(v), top - 2);
  sq_settop(v, 0);

  // A native run as a metamethod may not suspend.
  SQObjectRef mt;
  ASSERT_TRUE(run("return {}", &mt));
  sq_newclosure(v, nativeSuspends, 0);
  setRoot("suspender");
  SQObjectRef key(SQString::create(v->_ss, "_get", -1));
  v->push(SQObjectRef(v->_roottable));
  sq_pushstring(v, "suspender", -1);
  sq_get(v, -2);
  SQObjectRef susp(v->getFromTop(-1));
  sq_settop(v, 0);
  sqTable(mt)->newSlot(key, susp);
  SQObjectRef obj(SQTable::create(v->_ss, 0));
  ASSERT_TRUE(sqTable(obj)->setDelegate(sqTable(mt)));
  v->push(obj);
  setRoot("withGet");
  EXPECT_EQ(eval("return withGet.anything"), "error: cannot suspend through native calls/metamethods");
  EXPECT_EQ(sq_getvmstate(v), 0);
}

TEST_F(VmCalls, FrameEntryRefusedInsideMetamethodLeavesNothingBehind)
{
  SQObjectRef obj, mt;
  ASSERT_TRUE(run("return {}", &obj));
  ASSERT_TRUE(run("return {_get = function(k) { local function r(n) { return n == 0 ? 0 : r(n - 1) } return r(5000) }}", &mt));
  ASSERT_TRUE(sqTable(obj)->setDelegate(sqTable(mt)));
  v->push(obj);
  setRoot("deep");
  EXPECT_EQ(eval("return deep.x"), "error: stack overflow, cannot resize stack while in a metamethod");
  EXPECT_EQ(v->_callsstacksize, 0);
  EXPECT_EQ(v->_nmetamethodscall, 0);
  EXPECT_EQ(v->_nnativecalls, 0);
  EXPECT_EQ(sq_gettop(v), 0);
  EXPECT_EQ(eval("local function r(n) { return n == 0 ? 7 : r(n - 1) } return r(5000)"), "7");
}

TEST_F(VmCalls, RunawayRecursionFailsWithStackOverflowInBoundedMemory)
{
  struct Case
  {
    const char *src;
  } cases[] = {
    {"local function f() { return f() + 1 } return f()"}, // call depth runs out first
    {"local function f(a, b, c, d, e, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u) {"
     " local x = [a, b, c, d, e, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u]; return f(a, b, c, d, e, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u) + x.len() }"
     " return f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20)"}, // value stack runs out first
  };
  // Small limits keep the test fast under sanitizers; the runner's script test meets the real ones.
  v->_calllimit = 5000;
  v->_stacklimit = 30000;
  for (const Case &k : cases)
  {
    EXPECT_EQ(eval(k.src), "error: stack overflow") << k.src;
    EXPECT_LE(SQInteger(v->_stack.size()), 30000 + OVERFLOW_HANDLER_SLOTS) << k.src;
    EXPECT_LE(v->_alloccallsstacksize, 5000 + OVERFLOW_HANDLER_FRAMES) << k.src;
    EXPECT_EQ(v->_callsstacksize, 0);
    EXPECT_EQ(v->_nnativecalls, 0);
  }
  // The VM stays usable, and recursion below the limits is untouched.
  EXPECT_EQ(eval("local function r(n) { return n == 0 ? 7 : r(n - 1) } return r(4000)"), "7");
}

TEST_F(VmCalls, TailCallsAreNotLimited)
{
  EXPECT_EQ(eval("local function r(n) { if (n == 0) return 7; return r(n - 1) } return r(1000000)"), "7");
  EXPECT_LT(v->_alloccallsstacksize, 100);
}

TEST_F(VmCalls, ErrorHandlerRunsAtTheCallLimit)
{
  v->_calllimit = 5000;
  // The handler needs frames of its own where the overflow happened.
  SQObjectRef handler;
  ASSERT_TRUE(run("::seen <- null; return function(e) { ::seen = e }", &handler));
  v->push(handler);
  sq_seterrorhandler(v);
  EXPECT_FALSE(run("local function deep() { return deep() + 1 } deep()", nullptr, SQTrue));
  EXPECT_EQ(lastError, "stack overflow");
  EXPECT_EQ(eval("return ::seen"), "stack overflow");
}
