// Arithmetic, comparison and conversion through compiled scripts.
#include "tests/lorrow/sqVmTest.h"

using VmArith = SQVmTest;

TEST_F(VmArith, IntegerAndFloatErrors)
{
  // The message depends on the path taken: dividing locals, also with /=, says "division by zero",
  // while /= on a table slot says "integer division by zero". The lowest integer divided by -1
  // would be 9223372036854775808, one more than 64 signed bits can hold, so it raises an error
  // instead of wrapping.
  struct Case
  {
    // The message is stored without the "error: " prefix, which the loop adds because eval returns
    // failures as text.
    const char *src, *error;
  } cases[] = {
    {"local a = -9223372036854775807 - 1; local b = -1; return a / b", "integer overflow"},
    {"local a = 1, b = 0; return a / b", "division by zero"},
    {"local a = 1.5, b = 0; return a / b", "division by zero"},
    {"local a = 1, b = 0; return a % b", "integer modulo by zero"},
    {"local a = 1.0, b = 0; return a % b", "float modulo by zero"},
    {"local a = 1, b = 0; a /= b; return a", "division by zero"},
    {"local t = {x = 1}; local b = 0; t.x /= b; return t.x", "integer division by zero"},
    {"local t = {x = 1.0}; local b = 0; t.x %= b; return t.x", "float modulo by zero"},
    {"local a = {}; return -a", "attempt to negate a table"},
    {"local a = [], b = 1; return a + b", "arith op + on between 'array' and 'integer'"},
    {"local a = 1.5, b = 1; return a & b", "bitwise op between 'float' and 'integer'"},
    {"local a = 1.5; return ~a", "attempt to perform a bitwise op on a float"},
    {"local a = [], b = {}; return a < b", "comparison between 'array' and 'table'"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), std::string("error: ") + c.error) << c.src;
}

TEST_F(VmArith, OperatorResults)
{
  // Shift counts use only their low six bits: 64 acts as 0 and 65 as 1, so 1 << 65 gives 2. The
  // remainder takes the sign of the dividend, as in -7 % 3 = -1, and the lowest integer % -1 is 0
  // although the matching division fails. Addition and negation wrap around. An integer compared
  // with a float is rounded to float first, so 16777217 equals 16777216.0.
  struct Case
  {
    // Results are compared as text, which hides the type: the float product 3 * 2.0 reads "6". In
    // the last case b keeps the old 10 and a becomes 9, giving 10 * 100 + 9 = 1009.
    const char *src, *result;
  } cases[] = {
    {"local a = 7, b = -3; return a % b", "1"},
    {"local a = -7, b = 3; return a % b", "-1"},
    {"local a = -9223372036854775807 - 1, b = -1; return a % b", "0"},
    {"local a = 7, b = -2; return a / b", "-3"},
    {"local a = 1, b = 64; return a << b", "1"},
    {"local a = 1, b = 65; return a << b", "2"},
    {"local a = -1, b = 1; return a >> b", "-1"},
    {"local a = -1, b = 1; return a >>> b", "9223372036854775807"},
    {"local a = 9223372036854775807, b = 1; return a + b", "-9223372036854775808"},
    {"local a = \"s\", b = 1.5; return a + b", "s1.5"},
    {"local a = \"s\", b = 1.0; return a + b", "s1"},
    {"local a = 1, b = \"s\"; return a + b", "1s"},
    {"local a = \"s\", b = null; return a + b", "snull"},
    {"local a = 16777217, b = 16777216.0; return a == b", "true"},
    {"local a = 1, b = true; return a == b", "false"},
    {"local a = null, b = 1; return a < b", "true"},
    {"local a = null, b = null; return a <=> b", "0"},
    {"local a = \"abc\", b = \"abd\"; return (a <=> b) < 0", "true"},
    {"local a = 5, b = 5.5; return a < b", "true"},
    {"local a = -9223372036854775807 - 1; return -a", "-9223372036854775808"},
    {"local a = 0.0; return a ? 1 : 2", "2"},
    {"local a = 3, b = 2.0; return a * b", "6"},
    {"local a = [1]; return typeof a", "array"},
    {"local a = 1; a += 2; a -= 1; return a", "2"},
    {"local a = 1.5; a++; return a", "2.5"},
    {"local a = 10; local b = a--; return b * 100 + a", "1009"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

TEST_F(VmArith, MetamethodsOnTables)
{
  // Metamethods through a delegate set from the host.
  ASSERT_TRUE(compile("return function(t) { return [t + 1, -t, t + \"\", t > {} ? 1 : 0, typeof t] }"));
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK);
  // Keeps the function returned by the chunk alive on its own, whatever later happens to the
  // stack.
  SQObjectRef f(v->getFromTop(-1));
  SQObjectRef mt;
  ASSERT_TRUE(run("return {_add = function(o) { return 42 }, _unm = function() { return -1 },"
                  " _tostring = function() { return \"T\" }, _cmp = function(o) { return 1 },"
                  " _typeof = function() { return \"mine\" } }",
    &mt));
  // The table has no slots of its own, so the special results below must come from the delegate.
  SQObjectRef t(SQTable::create(v->_ss, 0));
  ASSERT_TRUE(sqTable(t)->setDelegate(sqTable(mt)));
  v->push(f);
  sq_pushroottable(v);
  v->push(t);
  // Two arguments are counted: the root table as this, and t.
  ASSERT_EQ(sq_call(v, 2, SQTrue, SQFalse), SQ_OK) << errorText();
  SQObjectRef arr(v->getFromTop(-1));
  ASSERT_EQ(arr._type, OT_ARRAY);
  SQArray *a = sqArray(arr);
  EXPECT_EQ(sqInteger(a->_values[0]), 42);
  EXPECT_EQ(sqInteger(a->_values[1]), -1);
  // Adding a string concatenates through _tostring, even though the delegate also has _add, which
  // would have given 42.
  EXPECT_STREQ(sqString(a->_values[2])->_val, "T");
  // _cmp returning 1 means that t is the greater one, so t > {} is true and the script picks 1.
  EXPECT_EQ(sqInteger(a->_values[3]), 1);
  EXPECT_STREQ(sqString(a->_values[4])->_val, "mine");
}

TEST_F(VmArith, StrictBoolAndPlusConcat)
{
  // The directive belongs to the script text that carries it, so each case has to repeat it on its
  // first line. Conditions and the operand of ! must then be real bools; a comparison such as a <
  // b yields one and passes.
  EXPECT_EQ(eval("#strict-bool\nlocal a = 1; if (a) return 1; return 2"),
    "error: Expression type is integer, not bool as expected");
  EXPECT_EQ(eval("#strict-bool\nlocal a = null; return !a"), "error: Expression type is null, not bool as expected");
  EXPECT_EQ(eval("#strict-bool\nlocal a = 1, b = 2; if (a < b) return 1; return 2"), "1");
  EXPECT_EQ(eval("#no-plus-concat\nlocal a = \"x\", b = 1; return a + b"), "error: '+' cannot be applied to string");
  // Incrementing is an addition of 1, so a string slot is refused here as well, while the integer
  // slot in the next case still counts up.
  EXPECT_EQ(eval("#no-plus-concat\nlocal t = {s = \"x\"}; t.s++; return t.s"), "error: '+' cannot be applied to string");
  EXPECT_EQ(eval("#no-plus-concat\nlocal t = {n = 1}; t.n++; return t.n"), "2");
}

// Replacing the loop variable in the body must not confuse the loop. With i set to 1.5 at the
// second pass, it goes on as 2.5, 3.5 and 4.5, and the test fails at 5.5, after five passes. With
// i set to "a", the step concatenates to "a1", and only the following test against 5 raises the
// error.
TEST_F(VmArith, CountingLoopsAndConstantArithmeticWithEveryOperandKind)
{
  // The internal forms take integers only; every other operand goes the general way with its texts.
  struct Case
  {
    // The result also holds expected errors, with their prefix. Constant additions wrap like
    // general ones: the highest integer plus 2 is -9223372036854775807. Strings accept + 1 but not
    // - 1.
    const char *src, *result;
  } cases[] = {
    {"local s = 0; for (local i = 0; i < 5; i++) s += i; return s", "10"},
    {"local s = 0; for (local i = 10; i > 5; i--) s += i; return s", "40"},
    {"local s = 0; for (local i = 0; i <= 5; i += 1) s += i; return s", "15"},
    {"local s = 0; for (local i = 0; i >= -3; i--) s += i; return s", "-6"},
    {"local s = 0; for (local i = 0.5; i < 3; i++) s += i; return s", "4.5"},
    {"local n = 0; for (local i = \"a\"; i < 3; i++) n++", "error: comparison between 'a' and '3'"},
    {"local k = 2.5; return k - 1", "1.5"},
    {"local k = 9223372036854775807; return k + 1", "-9223372036854775808"},
    {"local s = \"x\"; return s + 1", "x1"},
    {"local s = null; return s - 1", "error: arith op - on between 'null' and 'integer'"},
    {"local i = 1.5; local n = 0; while (n < 2) { n++; i++ } return i", "3.5"},
    // the loop variable changed by the body: the step and the test take the general way from then on
    {"local n = 0; for (local i = 0; i < 5; i++) { n++; if (i == 1) i = 1.5 } return n", "5"},
    {"local n = 0; for (local i = 0; i < 5; i++) { n++; if (i == 2) i = \"a\" } return n",
      "error: comparison between 'a1' and '5'"},
    {"local n = 0; for (local i = 0; i < 6; i += 2) n++; return n", "3"},
    {"local n = 0; for (local i = 0; i < 3; i++) for (local j = 0; j < i; j++) n += 10; return n", "30"},
    {"local s = 0; for (local i = -5; i < -2; i++) s += i; return s", "-12"},
    {"local function f() { for (local i = 0; i < 3; i++) if (i == 1) return i; return 9 } return f()", "1"},
    // a parameter minus or plus a constant into the same register
    {"local function f(n) { return n - 1 } return f(2.5)", "1.5"},
    {"local function f(n) { return n - 1 } return f(\"x\")", "error: arith op - on between 'string' and 'integer'"},
    {"local function f(n) { return n + 1 } return f(\"x\")", "x1"},
    {"local function f(n) { return n + 2 } return f(9223372036854775807)", "-9223372036854775807"},
  };
  // The script is printed on a mismatch, since the line reported is the same for every case.
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}
