/*
 * Calls small native functions to check the argument checks made before a native's body runs, and
 * the error texts they produce. pushNative leaves one native on the stack and callWith calls a
 * copy of it, so a test can try several argument lists on the same native. The last tests cover
 * how free variables reach a native's frame and how its return value turns into a result or an
 * error.
 */
#include "tests/lorrow/sqTestVm.h"

#include <string>

namespace
{
struct ApiNativeTest : SQApiTest
{
  static SQInteger returnsArgCount(SQVM *v)
  {
    // The count includes `this`, so a call with one argument gives 2.
    sq_pushinteger(v, sq_gettop(v));
    return 1;
  }
  // Pushes a native with the given rule and mask; false when the mask does not compile.
  bool pushNative(SQInteger nparams, const char *mask, const char *name = "fn")
  {
    // The closure is pushed before the mask is compiled, so it is on the stack even when this
    // returns false.
    sq_newclosure(v, returnsArgCount, 0);
    sq_setnativeclosurename(v, -1, name);
    return SQ_SUCCEEDED(sq_setparamscheck(v, nparams, mask));
  }
  // Calls the native at the top with `this` = root and the pushed arguments; the native stays.
  template <class F>
  SQRESULT callWith(SQInteger nargs, F pushArgs)
  {
    // sq_call leaves its callee on the stack, so the copy is popped below and the original remains
    // for the next call. A failed call pushes no result, hence the conditional pop.
    sq_push(v, -1);
    sq_pushroottable(v);
    pushArgs();
    SQRESULT r = sq_call(v, nargs + 1, SQTrue, SQFalse);
    if (SQ_SUCCEEDED(r))
      sq_poptop(v);
    sq_poptop(v);
    return r;
  }
};
} // namespace

TEST_F(ApiNativeTest, CountCheckBeforeTypeCheck)
{
  ASSERT_TRUE(pushNative(2, "ts"));
  // Two integers break both the count rule and the "s" in the mask. Getting the count message
  // shows that the count is checked first.
  EXPECT_EQ(callWith(2,
              [&] {
                sq_pushinteger(v, 1);
                sq_pushinteger(v, 2);
              }),
    SQ_ERROR);
  EXPECT_EQ(lastError(), "wrong number of parameters passed to native clousure 'fn' (3 passed, 2 required)");
  EXPECT_EQ(callWith(1, [&] { sq_pushinteger(v, 1); }), SQ_ERROR);
  // Parameters are numbered from `this` as 0, so 1 is the first real argument.
  EXPECT_EQ(lastError(), "parameter 1 has an invalid type 'integer' ; expected: 'string'");
  EXPECT_EQ(callWith(1, [&] { pushStr("ok"); }), SQ_OK);
}

TEST_F(ApiNativeTest, AtLeastRule)
{
  // A negative count is a minimum that includes `this`: one argument makes 2 and fails, three make
  // 4 and pass. The null mask turns type checks off.
  ASSERT_TRUE(pushNative(-3, nullptr, "atleast"));
  EXPECT_EQ(callWith(1, [&] { sq_pushnull(v); }), SQ_ERROR);
  EXPECT_EQ(lastError(), "wrong number of parameters passed to native clousure 'atleast' (2 passed, at least 3 required)");
  EXPECT_EQ(callWith(3,
              [&] {
                sq_pushnull(v);
                sq_pushnull(v);
                sq_pushnull(v);
              }),
    SQ_OK);
}

TEST_F(ApiNativeTest, ExpectedTypeTexts)
{
  struct Case
  {
    const char *mask;
    const char *expected;
  } cases[] = {{".x", "instance"}, {".c", "function|function"}, {".n", "integer|float"}, {".r", ""}};
  for (const Case &c : cases)
  {
    // A count of 0 accepts any number of arguments, which leaves the mask as the sole check. The
    // dot lets `this` be anything.
    ASSERT_TRUE(pushNative(0, c.mask));
    EXPECT_EQ(callWith(1, [&] { sq_pushuserpointer(v, nullptr); }), SQ_ERROR);
    EXPECT_EQ(lastError(), std::string("parameter 1 has an invalid type 'userdata' ; expected: '") + c.expected + "'") << c.mask;
    // callWith keeps the native, so each round has to drop its own.
    sq_poptop(v);
  }
  ASSERT_TRUE(pushNative(0, ".u|p"));
  EXPECT_EQ(callWith(1, [&] { sq_pushuserpointer(v, nullptr); }), SQ_OK);
}

TEST_F(ApiNativeTest, CountFromMaskAndInvalidMask)
{
  // The required count comes from the mask's three entries, so `this` plus one string falls short.
  ASSERT_TRUE(pushNative(SQ_PARAMSCHECK_FROM_MASK, "tsi"));
  EXPECT_EQ(callWith(1, [&] { pushStr("a"); }), SQ_ERROR);
  EXPECT_EQ(lastError(), "wrong number of parameters passed to native clousure 'fn' (2 passed, 3 required)");
  sq_poptop(v);
  ASSERT_TRUE(pushNative(0, "t"));
  // The trailing bar has no type after it. The calls below pass 1 and 4 values, which a count of 2
  // would refuse, so the failed call must have left the earlier rule in place.
  EXPECT_FALSE(SQ_SUCCEEDED(sq_setparamscheck(v, 2, "t|")));
  EXPECT_EQ(lastError(), "invalid typemask");
  // positions beyond the masks and masks beyond the arguments are not checked
  EXPECT_EQ(callWith(0, [] {}), SQ_OK);
  EXPECT_EQ(callWith(3,
              [&] {
                sq_pushnull(v);
                sq_pushnull(v);
                sq_pushnull(v);
              }),
    SQ_OK);
}

TEST_F(ApiNativeTest, FreeVariablesFollowTheArguments)
{
  sq_pushinteger(v, 10); // A
  sq_pushinteger(v, 20); // B
  // The closure takes both integers off the stack. B was on top and becomes free variable 0.
  sq_newclosure(
    v,
    [](SQVM *vm) -> SQInteger {
      // frame: this, arg, then free variable 0 (B), free variable 1 (A)
      SQInteger a = 0, b = 0;
      sq_getinteger(vm, 3, &b);
      sq_getinteger(vm, 4, &a);
      // Packs three facts into one integer: 4 stack slots, b = 20 and a = 10 give 42010.
      sq_pushinteger(vm, sq_gettop(vm) * 10000 + b * 100 + a);
      return 1;
    },
    2);
  EXPECT_EQ(sq_gettop(v), 1);
  sq_pushroottable(v);
  sq_pushinteger(v, 5);
  ASSERT_EQ(sq_call(v, 2, SQTrue, SQFalse), SQ_OK);
  SQInteger r = 0;
  sq_getinteger(v, -1, &r);
  EXPECT_EQ(r, 4 * 10000 + 20 * 100 + 10);
}

TEST_F(ApiNativeTest, NativeErrorBecomesCallError)
{
  // sq_throwerror records the message and returns the error code, which the native must pass on
  // for the call to fail.
  sq_newclosure(
    v, [](SQVM *vm) -> SQInteger { return sq_throwerror(vm, "native failed"); }, 0);
  sq_pushroottable(v);
  EXPECT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_ERROR);
  EXPECT_EQ(lastError(), "native failed");
  EXPECT_EQ(sq_gettop(v), 1) << "arguments removed, callee kept";
  sq_newclosure(
    v, [](SQVM *) -> SQInteger { return 0; }, 0);
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL) << "a result of 0 is null";
}
