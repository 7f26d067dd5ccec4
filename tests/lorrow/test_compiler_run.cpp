// Compiled code run by the interpreter: literals, statements, functions and the compiler's own mends.
#include "tests/lorrow/sqCompileTest.h"

namespace
{
// One script and the text its run must give. A value is compared in its printed form, and a
// failure as "error: " followed by the message, so both kinds fit one table.
struct RunCase
{
  // Also printed when the case fails, since the tables give their cases no names.
  const char *src;
  const char *result;
};

// Some results need a second look. Underscores in numbers are skipped, so 0x_FF + 1_000 is 255 +
// 1000. A leading zero does not mean octal: 07 + 08 is 15. '\xff' is read as a signed byte, -1.
// The largest integer plus 1 wraps to the smallest. In (6 & 3) | (1 << 4) ^ 1 the ^ binds tighter
// than |, giving 2 | 17 = 19. -16 >>> 60 shifts in zeros and keeps the top four bits, 15.
const RunCase literalRuns[] = {
  {"return 0x_FF + 1_000", "1255"},
  {"return 07 + 08", "15"},
  {"return '\\xff'", "-1"},
  {"return @\"a\"\"b\"", "a\"b"},
  {"return \"a\\x41\\u00e9\"", "aA\xC3\xA9"},
  {"return 9223372036854775807 + 1 == -9223372036854775808", "true"},
  {"return -2147483648", "-2147483648"},
  {"return ~5", "-6"},
  {"\n\nreturn __LINE__", "3"},
  {"return __FILE__", "run.nut"},
  {"enum E {X, Y = 10, Z}\nreturn E.Z", "1"},
  {"enum E {X, Y = 10, Z}\nreturn E.Y", "10"},
  {"const C = -1.5\nreturn C * 2", "-3"},
  {"local t = {a = 1, b = 2, [3] = 4, \"c\": 5}\nreturn t.a + t.b + t[3] + t.c", "12"},
  {"local a = 3, b = 4\nlocal t = {a, b}\nreturn t.a * 10 + t.b", "34"},
  {"local a = [1, 2.5, \"s\", true, null]\nreturn a[0] + a[1]", "3.5"},
  {"return (1 <=> 2) < 0", "true"},
  {"return 1 < 2 && 2 >= 2 && !(3 <= 2) && 4 > 3", "true"},
  {"return (6 & 3) | (1 << 4) ^ 1", "19"},
  {"return -16 >> 2", "-4"},
  {"return (-16 >>> 60)", "15"},
  {"return 7 % 3 + 7 / 2", "4"},
  {"local x = null\nreturn x ?? 5", "5"},
  {"local x = 0\nreturn x ?? 5", "0"},
  {"return 0 || \"b\"", "b"},
  {"return 1 && null", "null"},
  {"local a = 1\nreturn a ? \"y\" : \"n\"", "y"},
  {"local a = 0\nreturn a ? \"y\" : a == 0 ? \"z\" : \"n\"", "z"},
};

// Sums are scaled so that one number shows several facts. In the for with a conditional step i
// runs 0, 1, 2, 4, 5, so s is 12, n is 5 and the result 1205. In the switch inside a for, passes 0
// and 2 add 11 each, while continue in pass 1 leaves the switch and skips c++, giving 22. inc()
// raises n to 5, returns 5 and leaves 4; n is read after the call, so 5 * 10 + 4 is 54.
const RunCase statementRuns[] = {
  {"local a = 1, b = a\nreturn b", "1"},
  {"local a = 1\nlocal f = @(x) x\nreturn f(a) + a", "2"},
  {"local s = 0\nfor (local i = 0; i < 10; i++) { if (i % 2 == 0) continue\n s += i }\nreturn s", "25"},
  {"local s = 0, n = 0\nfor (local i = 0; i < 6; i = i == 2 ? 4 : i + 1) { s += i; n++ }\nreturn s * 100 + n", "1205"},
  {"local i = 0\nwhile (i < 5) i++\nreturn i", "5"},
  {"local i = 0\ndo { i += 2 } while (i < 5)\nreturn i", "6"},
  {"local s = 0\nforeach (i, v in [10, 20]) s += i * v\nreturn s", "20"},
  {"local s = 0\nforeach (v in [1, 2, 3]) { if (v == 2) continue\n s += v }\nreturn s", "4"},
  {"local r = 0\nswitch (2) { case 1: r += 1\n case 2: r += 2\n case 3: r += 3\n break\n default: r = 100 }\n"
   "return r",
    "5"},
  {"local r = 0\nswitch (9) { case 1: r = 1\n break\n default: r = 7 }\nreturn r", "7"},
  {"local c = 0\nfor (local i = 0; i < 3; i++) { switch (i) { case 1: continue\n default: c += 10 }\n c++ }\n"
   "return c",
    "22"},
  {"local c = 0\nwhile (true) { switch (c) { case 3: break\n default: c++ }\n if (c == 3) break }\nreturn c", "3"},
  {"try { throw \"boom\" } catch (e) { return e }", "boom"},
  {"local r = 0\nwhile (1) { try { r = 1\n break } catch (e) { r = 2 } }\nreturn r", "1"},
  {"local function f() { try { try { return 1 } catch (e) {} } catch (e) {} }\ntry { throw 2 } catch (e) {}\n"
   "return f()",
    "1"},
  {"local function f() { return\n 5 }\nreturn f()", "null"},
  {"local t = {x = 1}\nt.x += 2\nt.x *= 3\nt.x -= 1\nt.x /= 2\nt.x %= 3\nreturn t.x", "1"},
  {"local n = 0\nlocal function inc() { n++\n ++n\n n += 3\n return n-- }\nreturn inc() * 10 + n", "54"},
  {"local t = {a = 1}\ndelete t.a\nreturn \"a\" in t", "false"},
  {"local t = {}\nreturn \"a\" not in t", "true"},
  {"local t = {a = 1}\nlocal x = t.a++\nreturn x * 10 + t.a", "12"},
  {"local t = {a = 1}\nlocal x = ++t.a\nreturn x * 10 + t.a", "22"},
  {"::gv <- 5\nreturn ::gv + gv", "10"},
  {"local t = {}\nt.k <- 3\nreturn t.k", "3"},
  {"local a = 1\nif (local b := a + 1) return b * 10\nreturn 0", "20"},
  {"local {a = 5, b} = {b = 2}\nreturn a * 10 + b", "52"},
  {"local [p, q] = [3, 4]\nreturn p * 10 + q", "34"},
  {"local {m} = {}\nreturn m", "error: the index 'm' does not exist"},
  {"local t = null\nreturn t?.a?.b", "null"},
  {"local t = {a = {b = 3}}\nreturn t?.a?.b", "3"},
  {"local t = null\nreturn t?.f(1)", "null"},
  {"local t = {}\nreturn t?[\"k\"]", "null"},
  {"local f = null\nreturn f?(1)", "null"},
};

// The call chain of depth 100000 relies on the tail call reusing its frame. The closure cases give
// each j a weight of 1, 10 or 100, so 210 means the closures kept 0, 1 and 2; a slot shared
// between passes would give another number. Their variants leave the body through continue inside
// a switch and through break, where the captured local has to be closed as well.
const RunCase functionRuns[] = {
  {"local function f(a, b = 10) { return a + b }\nreturn f(1) + f(1, 2)", "14"},
  {"local function f(...) { local s = 0\n foreach (v in vargv) s += v\n return s }\nreturn f(1, 2, 3)", "6"},
  {"local function f(n) { if (n == 0) return 0\n return f(n - 1) }\nreturn f(100000)", "0"},
  {"local function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) }\nreturn fib(15)", "610"},
  {"local x = 5\nlocal f = @() x * 2\nreturn f()", "10"},
  {"local k = 3\nlocal function mk() { return @(v) v + k }\nreturn mk()(4)", "7"},
  {"local fs = {}\nfor (local i = 0; i < 3; i++) { local j = i\n fs[i] <- @() j }\n"
   "return fs[0]() + fs[1]() * 10 + fs[2]() * 100",
    "210"},
  {"local fs = {}\nfor (local i = 0; i < 3; i++) { local j = i\n fs[i] <- @() j\n switch (i) { case 1: continue } }\n"
   "return fs[0]() + fs[1]() * 10 + fs[2]() * 100",
    "210"},
  {"local fs = {}\nlocal i = 0\nwhile (i < 3) { local j = i++\n fs[j] <- @() j\n if (j == 1) break }\n"
   "return fs[0]() + fs[1]() * 10",
    "10"},
  {"local C = class { x = 1; constructor(p) { x = p } function get() { return x } }\nreturn C(5).get()", "5"},
  {"local A = class { function f() { return 1 } }\nlocal B = class extends A { function f() { return base.f() + 1 } }\n"
   "return B().f()",
    "2"},
  {"local C = class { static s = 4; v = 1 }\nreturn C.s + C().v", "5"},
  {"local function g() { yield 1\n yield 2 }\nlocal s = 0\nforeach (v in g()) s += v\nreturn s", "3"},
  {"local t = { function m() { return this.k }, k = 8 }\nreturn t.m()", "8"},
  {"#allow-func-decl-sugar\nfunction top() { return 3 }\nreturn top()", "3"},
  {"#allow-class-decl-sugar\nlocal ns = {}\nclass ns.K { v = 6 }\nreturn ns.K().v", "6"},
};

// The cases come in pairs. Two directives are run against the same script without them;
// #strict-bool is instead run with an integer condition, which fails, and a boolean one, which
// passes. With the root fallback a bare rv inside t.f() is found in the root table after t lacks
// it.
const RunCase optionRuns[] = {
  {"#no-plus-concat\nreturn \"a\" + 1", "error: '+' cannot be applied to string"},
  {"return \"a\" + 1", "a1"},
  {"#strict-bool\nif (1) return 1\nreturn 0", "error: Expression type is integer, not bool as expected"},
  {"#strict-bool\nif (1 == 1) return 1\nreturn 0", "1"},
  {"#no-root-fallback\n::rv <- 1\nlocal t = { function f() { return rv } }\nreturn t.f()",
    "error: the index 'rv' does not exist"},
  {"::rv <- 1\nlocal t = { function f() { return rv } }\nreturn t.f()", "1"},
};

// A free function, so it needs the fixture passed in to reach eval.
void runCases(SQCompileTest &t, const RunCase *cases, size_t n)
{
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the source in the
  // message tells which one failed.
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(t.eval(cases[i].src), cases[i].result) << cases[i].src;
}
} // namespace

// The size is taken here, where the table is still an array; inside runCases it is only a pointer.
TEST_F(SQCompileTest, RunLiteralsAndOperators) { runCases(*this, literalRuns, std::size(literalRuns)); }
TEST_F(SQCompileTest, RunStatements) { runCases(*this, statementRuns, std::size(statementRuns)); }
TEST_F(SQCompileTest, RunFunctionsAndClasses) { runCases(*this, functionRuns, std::size(functionRuns)); }
TEST_F(SQCompileTest, RunLanguageOptions) { runCases(*this, optionRuns, std::size(optionRuns)); }

TEST_F(SQCompileTest, RunInterpolation)
{
  // the rewrite calls the string method subst of the base library
  SQObjectRef fn;
  // The type is tested first, and || stops there, because sqTable may only be applied to a table.
  // Only whether subst exists matters; the value put in fn is not used.
  if (v->_ss->_string_default_delegate._type != OT_TABLE ||
      !sqTable(v->_ss->_string_default_delegate)->get(SQObjectRef(SQString::create(v->_ss, "subst")), fn))
    GTEST_SKIP() << "string delegate without subst";
  // {0} receives x = 1 and {1} receives y + 1 = 3.
  EXPECT_EQ(eval("local x = 1, y = 2; return $\"a{x}b{y+1}c\""), "a1b3c");
  // The first string gives 1 and 2 side by side. In the second the braces are escaped, so {x}
  // stays as text and is not evaluated.
  EXPECT_EQ(eval("local x = 1\nreturn $\"{x}{x + 1}\" + $\"-\\{x\\}\""), "12-{x}");
}

TEST_F(SQCompileTest, RunCompilestring)
{
  SQObjectRef fn;
  if (!sqTable(v->_roottable)->get(SQObjectRef(SQString::create(v->_ss, "compilestring")), fn))
    GTEST_SKIP() << "base library without compilestring";
  // The outer script compiles; the error arises when compilestring compiles its argument, where
  // two statements share a line without a separator. It surfaces as a run-time error of the call.
  EXPECT_EQ(eval("return compilestring(\"local a = 1 local b = 2\")"), "error: end of statement expected (; or lf)");
  // The doubled backslash leaves \n for the script's own string literal, which turns it into the
  // line breaks the inner source needs. The trailing () runs the compiled function: 1 + 2 = 3.
  EXPECT_EQ(eval("return compilestring(\"local a = 1\\nlocal b = 2\\nreturn a + b\")()"), "3");
}
