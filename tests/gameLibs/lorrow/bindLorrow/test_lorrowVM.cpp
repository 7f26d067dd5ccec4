// The classic host wrapper on the global VM: functions with type masks, handles, slots.
#include "tests/gameLibs/lorrow/bindLorrow/globalVmTest.h"

#include <math.h>
#include <string.h>

using namespace global_vm_test;

namespace
{
// A native function pushes its result and returns how many results it pushed.
SQInteger answer(SQVM *v)
{
  sq_pushinteger(v, 42);
  return 1;
}

TEST_F(GlobalVm, TypeMaskOfGlobalFunctions)
{
  // Without a mask the function takes no arguments, and its this must be a table, class or
  // instance. The mask "s" describes the first real argument, not this. The mask "*" accepts any
  // number of arguments and any this, even null.
  LorrowVM::CreateFunctionGlobal(answer, "none");
  LorrowVM::CreateFunctionGlobal(answer, "str", "s");
  LorrowVM::CreateFunctionGlobal(answer, "any", "*");
  struct Case
  {
    const char *src;
    const char *expected; // result, or the start of the error
  } cases[] = {
    {"return none()", "42"},
    {"return none.call(class {})", "42"},
    {"local C = class { function f() { return ::none.call(this) } }; return C().f()", "42"},
    {"return none.call(5)", "parameter 0 has an invalid type 'integer' ; expected: 'table|class|instance'"},
    {"return none(1)", "wrong number of parameters"},
    {"return str(\"x\")", "42"},
    {"return str(1)", "parameter 1 has an invalid type 'integer' ; expected: 'string'"},
    {"return str()", "wrong number of parameters"},
    {"return any.call(1, 2, 3, 4)", "42"},
    {"return any.call(null)", "42"},
  };
  // A match at position 0 means the text starts with the expected part, so the rest of a longer
  // error message doesn't matter.
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src).rfind(c.expected, 0), 0u) << c.src << " -> " << eval(c.src);
}

// A mask of exactly the maximum length is accepted; one character more throws. The failed call
// must leave the stack at its old height and no slot in the root table.
TEST_F(GlobalVm, TypeMaskLengthLimit)
{
  std::string ok(LorrowVM::MAX_TYPE_MASK_LENGTH, '.');
  LorrowVM::CreateFunctionGlobal(answer, "g58", ok.c_str());
  EXPECT_TRUE(LorrowVM::GetRootTable().Exists("g58"));
  std::string tooLong(LorrowVM::MAX_TYPE_MASK_LENGTH + 1, '.');
  SQInteger top = sq_gettop(v);
  try
  {
    LorrowVM::CreateFunctionGlobal(answer, "g", tooLong.c_str());
    ADD_FAILURE() << "no exception";
  }
  catch (const LorrowError &e)
  {
    EXPECT_STREQ(e.errorText, "CreateFunction: typeMask string too long.");
  }
  EXPECT_EQ(sq_gettop(v), top);
  EXPECT_FALSE(LorrowVM::GetRootTable().Exists("g"));
}

TEST_F(GlobalVm, InitFlagEightLeavesOutMathAndString)
{
  EXPECT_TRUE(LorrowVM::GetRootTable().Exists("fabs"));
  EXPECT_TRUE(LorrowVM::GetRootTable().Exists("format"));
  // The flags are read when the VM opens, so it has to be closed and opened again. TearDown then
  // closes the second one.
  LorrowVM::Shutdown();
  open(8);
  EXPECT_FALSE(LorrowVM::GetRootTable().Exists("fabs"));
  EXPECT_FALSE(LorrowVM::GetRootTable().Exists("format"));
}

TEST_F(GlobalVm, TruthOfHeldValues)
{
  // An empty handle is false, and so are zero and NaN, although NaN isn't equal to zero. A table
  // is true even with nothing in it.
  LorrowObject o;
  EXPECT_FALSE(o.ToBool());
  o = LorrowObject(tagSQObject{OT_FLOAT, 0, {.fFloat = NAN}});
  EXPECT_FALSE(o.ToBool());
  o = LorrowObject(tagSQObject{OT_FLOAT, 0, {.fFloat = 0.f}});
  EXPECT_FALSE(o.ToBool());
  o = LorrowObject(tagSQObject{OT_FLOAT, 0, {.fFloat = -0.5f}});
  EXPECT_TRUE(o.ToBool());
  o = LorrowVM::CreateTable();
  EXPECT_TRUE(o.ToBool());
  o = 0;
  EXPECT_FALSE(o.ToBool());
}

TEST_F(GlobalVm, SlotReadsFollowDelegatesAndGiveDefaults)
{
  LorrowObject t = LorrowVM::CreateTable();
  LorrowObject d = LorrowVM::CreateTable();
  EXPECT_TRUE(d.SetValue("viaDelegate", 5));
  EXPECT_TRUE(d.SetValue(3, 6));
  EXPECT_TRUE(t.SetDelegate(d));
  // The table t has no slots of its own here, so both values come from the delegate. A key found
  // in neither gives the caller's default, or 0 if none is passed.
  EXPECT_EQ(t.GetInt("viaDelegate", -1), 5);
  EXPECT_EQ(t.GetInt(3), 6);
  EXPECT_EQ(t.GetInt("missing", -1), -1);
  EXPECT_EQ(t.GetInt(7), 0);
  EXPECT_STREQ(t.GetString("missing", "def"), "def");
  EXPECT_FALSE(t.Exists("missing"));
  // Length counts the table's own slots and leaves out the two in the delegate.
  EXPECT_EQ(t.Len(), 0);
  EXPECT_TRUE(t.SetValue("s", "text"));
  EXPECT_TRUE(t.SetValue("b", true));
  EXPECT_TRUE(t.SetValue("f", 2.5f));
  EXPECT_STREQ(t.GetString("s", nullptr), "text");
  EXPECT_TRUE(t.GetBool("b", false));
  EXPECT_FLOAT_EQ(t.GetFloat("f", 0), 2.5f);
  EXPECT_EQ(t.GetValue("s").Len(), 4);
  // An array can't be a delegate. The call fails and the earlier delegate stays in place, as the
  // next check shows.
  EXPECT_FALSE(t.SetDelegate(LorrowVM::CreateArray(2)));
  EXPECT_EQ(t.GetDelegate().GetInt("viaDelegate", 0), 5);
}

TEST_F(GlobalVm, ArraysAndIteration)
{
  LorrowObject a = LorrowVM::CreateArray(0);
  a.ArrayAppend(1);
  a.ArrayAppend("two");
  a.ArrayAppend(3.5f);
  // Adds two nulls at the end. After the reversal the array is null, null, 3.5, "two", 1, so index
  // 4 holds 1.
  EXPECT_TRUE(a.ArrayExtend(2));
  EXPECT_EQ(a.Len(), 5);
  EXPECT_TRUE(a.ArrayReverse());
  EXPECT_EQ(a.GetInt(4), 1);
  EXPECT_EQ(a.ArrayPop().ToInteger(), 1);
  // With false the element is removed but not returned. This drops "two" and leaves three
  // elements.
  EXPECT_EQ(a.ArrayPop(false).GetType(), OT_NULL);
  EXPECT_EQ(a.Len(), 3);
  LorrowObject t = LorrowVM::CreateTable();
  SQInteger top = sq_gettop(v);
  // Iteration keeps its state on the VM stack, so EndIteration is needed even if Next finds
  // nothing. The height is compared to prove that it cleans up.
  ASSERT_TRUE(t.BeginIteration());
  LorrowObject k, val;
  EXPECT_FALSE(t.Next(k, val));
  t.EndIteration();
  EXPECT_EQ(sq_gettop(v), top);
  LorrowObject inst = LorrowObject();
  // A null handle can't be iterated, and the call reports this by returning false.
  EXPECT_FALSE(inst.BeginIteration());
}

TEST_F(GlobalVm, CreateInstanceOfNonClassThrowsWithTheErrorPushed)
{
  SQInteger top = sq_gettop(v);
  EXPECT_THROW(LorrowVM::CreateInstance(LorrowVM::CreateTable()), LorrowError);
  EXPECT_EQ(sq_gettop(v), top + 1); // the error value stays pushed
  // Removes the error value, so the stack is back at its old height before TearDown.
  sq_settop(v, top);
}

TEST_F(GlobalVm, ClassesAndNativeInstances)
{
  // Static, so the address is a stable type identity. Both classes use the same tag.
  static int tag;
  LorrowObject cls;
  ASSERT_TRUE(LorrowVM::CreateClass(v, cls, &tag, "Base"));
  LorrowObject derived;
  ASSERT_TRUE(LorrowVM::CreateClass(v, derived, &tag, "Derived", "Base"));
  // An unknown base class makes the call fail.
  EXPECT_FALSE(LorrowVM::CreateClass(v, derived, &tag, "X", "NoSuchBase"));
  SQUserPointer t = nullptr;
  EXPECT_TRUE(cls.GetTypeTag(&t));
  EXPECT_EQ(t, &tag);
  SQInteger top = sq_gettop(v);
  // On success one instance is pushed. The handle takes hold of it before the stack is put back.
  ASSERT_TRUE(LorrowVM::CreateNativeClassInstance(v, "Derived", &tag));
  EXPECT_EQ(sq_gettop(v), top + 1);
  LorrowObject inst;
  inst.AttachToStackObject(-1);
  sq_settop(v, top);
  // The same address serves twice: it is the tag asked for and also the native object given above,
  // so it is the expected result. A different tag gives null.
  EXPECT_EQ(inst.GetInstanceUP(&tag), &tag);
  static int other;
  EXPECT_EQ(inst.GetInstanceUP(&other), nullptr);
  // Fails without pushing anything, so the caller has nothing to pop.
  EXPECT_FALSE(LorrowVM::CreateNativeClassInstance(v, "Nope", nullptr));
  EXPECT_EQ(sq_gettop(v), top);
  EXPECT_EQ(inst.Len(), 0);
}

TEST(GlobalVmLife, HandlesOutlivingTheVmReleaseNothing)
{
  LorrowVM::Init(0);
  // The handles are made with new so that the test decides when each one is destroyed in relation
  // to Shutdown.
  auto *early = new LorrowObject(LorrowVM::CreateTable());
  auto *stale = new LorrowObject(LorrowVM::CreateArray(3));
  LorrowVM::Shutdown();
  delete early; // after Shutdown
  LorrowVM::Init(0);
  // This handle and the copy below are destroyed at the end of the scope, after the VM has closed,
  // so they go through the same case.
  LorrowObject fresh = LorrowVM::CreateTable();
  *stale = fresh; // nothing of the old VM is released
  LorrowObject copy(*stale);
  EXPECT_EQ(copy.GetType(), OT_TABLE);
  delete stale;
  LorrowVM::Shutdown();
  LorrowVM::Shutdown(); // twice is harmless
}

// The old handle is deleted while a second VM is open. It must not release its table there, and
// the new table has to work normally afterwards.
TEST(GlobalVmLife, StaleHandleAfterReopenIsNotReleasedIntoTheNewVm)
{
  LorrowVM::Init(0);
  auto *stale = new LorrowObject(LorrowVM::CreateTable());
  LorrowVM::Shutdown();
  LorrowVM::Init(0);
  delete stale;
  LorrowObject t = LorrowVM::CreateTable();
  EXPECT_TRUE(t.SetValue("k", 1));
  LorrowVM::Shutdown();
}
} // namespace
