// Generators, iteration and suspension of a whole VM.
#include "tests/lorrow/sqVmTest.h"

using VmGenerators = SQVmTest;

namespace
{
// The result of sq_suspendvm has to be returned unchanged, as it is what tells the VM to suspend.
// The 5 pushed before it goes to the host as the result of sq_call.
SQInteger nativeSuspendsWith5(SQVM *v)
{
  sq_pushinteger(v, 5);
  return sq_suspendvm(v);
}

// Calls the root function "susp" from inside a native: one native level too deep to suspend.
SQInteger nativeCallsSuspender(SQVM *v)
{
  // The root table is pushed twice: here as the table to search, and after the look-up as the this
  // of the call.
  sq_pushroottable(v);
  sq_pushstring(v, "susp", -1);
  sq_get(v, -2);
  sq_pushroottable(v);
  if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse)))
    return SQ_ERROR;
  return 1;
}
} // namespace

TEST_F(VmGenerators, ForeachOverGenerator)
{
  // The key in a foreach over a generator counts the yields from 0.
  EXPECT_EQ(eval("local function gen() { yield 10; yield 20 }"
                 " local s = \"\"; foreach (k, v in gen()) s += k + \":\" + v + \";\"; return s"),
    "0:10;1:20;");
  // The squares 0 + 1 + 4 + 9 + 16 give 30. The returned 99 ends the loop without being visited.
  EXPECT_EQ(eval("local function gen(n) { for (local i = 0; i < n; i++) yield i * i; return 99 }"
                 " local s = 0; foreach (v in gen(5)) s += v; return s"),
    "30");
  // The first resume yields, the second runs to the end and the third finds the generator dead.
  EXPECT_EQ(eval("local function gen() { yield 1 } local g = gen(); resume g; resume g; resume g"),
    "error: resuming dead generator");
  // Here the generator tries to iterate itself while it is running.
  EXPECT_EQ(eval("local g; local function gen() { foreach (x in g) {} yield 1 } g = gen(); resume g"),
    "error: cannot iterate generator");
  EXPECT_EQ(eval("local x = 1; resume x"), "error: trying to resume a 'integer',only genenerator can be resumed");
  EXPECT_EQ(eval("local function gen() { yield 1 } local g = gen(); return typeof g"), "generator");
}

TEST_F(VmGenerators, TrapsSurviveResumeAtAnotherDepth)
{
  // The try block is entered during the first resume, from the main function. The throw comes in
  // the second, from inside deeper(), where the generator's frame sits elsewhere on the stack. The
  // trap has to move along with the frame for the catch to be found.
  EXPECT_EQ(eval("local function gen() { try { yield 1; throw \"x\" } catch (e) { yield \"caught \" + e } }"
                 " local g = gen(); local a = resume g;"
                 " local function deeper(n) { if (n == 0) return resume g; return deeper(n - 1) }"
                 " return a + \" \" + deeper(10)"),
    "1 caught x");
  // An error the generator does not catch goes to whoever resumed it, and g is still a generator
  // value afterwards.
  EXPECT_EQ(eval("local function gen() { yield 1; throw \"inside\" } local g = gen(); resume g;"
                 " try { resume g } catch (e) { return e + \" \" + typeof g }"),
    "inside generator");
}

TEST_F(VmGenerators, IterationOverContainers)
{
  // Characters are signed, so "\xff" reads as -1. For [5, 6] the sum is (0 * 10 + 5) + (1 * 10 +
  // 6) = 21. The table case only adds up values, so it does not depend on the order of iteration.
  struct Case
  {
    const char *src, *result;
  } cases[] = {
    {"local s = \"\"; foreach (i, c in \"a\\xff\") s += i + \"=\" + c + \" \"; return s", "0=97 1=-1 "},
    {"local n = 0; foreach (x in []) n++; return n", "0"},
    {"local n = 0; foreach (k, x in [5, 6]) n += k * 10 + x; return n", "21"},
    {"local n = 0; foreach (k, x in {a = 1, b = 2}) n += x; return n", "3"},
    {"local x = 5; foreach (a in x) {}", "error: cannot iterate integer"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

TEST_F(VmGenerators, SuspendAndWakeUp)
{
  registerNative("susp", nativeSuspendsWith5);
  registerNative("viaNative", nativeCallsSuspender);
  EXPECT_EQ(sq_wakeupvm(v, SQFalse, SQFalse, SQFalse, SQFalse), SQ_ERROR);
  EXPECT_EQ(errorText(), "cannot resume a vm that is not running any code");

  ASSERT_TRUE(compile("local r = susp(); return r * 2"));
  sq_pushroottable(v);
  // SQ_OK does not mean the script has finished: a suspended run reports success as well, and only
  // state 2 tells the two apart.
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK) << errorText();
  EXPECT_EQ(sq_getvmstate(v), 2);
  EXPECT_EQ(sqInteger(v->getFromTop(-1)), 5) << "the suspension hands out the native's value";
  v->pop();

  // Suspending again from a nested run of the suspended VM is refused.
  ASSERT_TRUE(compile("return susp()"));
  sq_pushroottable(v);
  EXPECT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_ERROR);
  EXPECT_EQ(errorText(), "cannot suspend an already suspended vm");
  // Takes off what the refused run left, so that the wake-up finds the stack of the suspended
  // script.
  v->pop();

  // This becomes the result of susp() inside the script, which then returns 7 * 2 = 14.
  sq_pushinteger(v, 7);
  ASSERT_EQ(sq_wakeupvm(v, SQTrue, SQTrue, SQFalse, SQFalse), SQ_OK) << errorText();
  EXPECT_EQ(sqInteger(v->getFromTop(-1)), 14);
  EXPECT_EQ(sq_getvmstate(v), 0);
  sq_settop(v, 0);

  // The refusal reaches the script as an ordinary error, passed on by the native's SQ_ERROR, and
  // the VM is idle again afterwards.
  EXPECT_EQ(eval("return viaNative()"), "error: cannot suspend through native calls/metamethods");
  EXPECT_EQ(sq_getvmstate(v), 0);
}

TEST_F(VmGenerators, WakeUpByThrowing)
{
  registerNative("susp", nativeSuspendsWith5);
  ASSERT_TRUE(compile("try { susp() } catch (e) { return \"caught \" + e }"));
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_OK);
  ASSERT_EQ(sq_getvmstate(v), 2);
  // The error has to be set before the wake-up. With the last argument true, sq_wakeupvm raises it
  // at the point of suspension, inside the script's try block.
  sq_throwerror(v, "woken");
  ASSERT_EQ(sq_wakeupvm(v, SQFalse, SQTrue, SQFalse, SQTrue), SQ_OK) << errorText();
  EXPECT_STREQ(sqString(v->getFromTop(-1))->_val, "caught woken");
}

TEST_F(VmGenerators, HostResume)
{
  SQObjectRef g;
  ASSERT_TRUE(run("local function gen() { yield 1; yield 2 } return gen()", &g));
  v->push(g);
  ASSERT_EQ(sq_resume(v, SQTrue, SQFalse), SQ_OK) << errorText();
  EXPECT_EQ(sqInteger(v->getFromTop(-1)), 1);
  // sq_resume leaves the generator under the yielded value. Popping one entry uncovers it for the
  // next resume, and pop(2) below removes both.
  v->pop();
  ASSERT_EQ(sq_resume(v, SQTrue, SQFalse), SQ_OK);
  EXPECT_EQ(sqInteger(v->getFromTop(-1)), 2);
  v->pop(2);
  sq_pushinteger(v, 3);
  EXPECT_EQ(sq_resume(v, SQTrue, SQFalse), SQ_ERROR);
  EXPECT_EQ(errorText(), "only generators can be resumed");
}
