// Host interface of the VM: closures, classes and instances, references, collection, threads.
#include "tests/lorrow/sqVmTest.h"

#include "lorrow/sqclass.h"

using VmApi = SQVmTest;

namespace
{
SQInteger returnsZero(SQVM *) { return 0; }
SQInteger returnsThis(SQVM *v)
{
  // Index 1 holds the native's own this; returning 1 makes the copy on top the result of the call.
  sq_push(v, 1);
  return 1;
}
// Lives as long as the test program, so it has to be zeroed before a hook is installed.
int g_released = 0;
SQInteger countRelease(SQUserPointer, SQInteger) { return ++g_released; }
} // namespace

TEST_F(VmApi, NativeClosureFreeVariables)
{
  sq_pushinteger(v, 1); // A
  sq_pushinteger(v, 2); // B
  // Takes the two values from the top down, so 2 lands in _outervalues[0] and 1 in
  // _outervalues[1], and only the closure stays on the stack.
  sq_newclosure(v, returnsZero, 2);
  EXPECT_EQ(sq_gettop(v), 1);
  SQNativeClosure *nc = sqNativeClosure(v->getFromTop(-1));
  EXPECT_EQ(sqInteger(nc->_outervalues[0]), 2);
  EXPECT_EQ(sqInteger(nc->_outervalues[1]), 1);
  // Besides returning a name, a successful lookup pushes the variable's value, which must be
  // popped again.
  EXPECT_STREQ(sq_getfreevariable(v, -1, 1), "@NATIVE");
  EXPECT_EQ(sqInteger(v->getFromTop(-1)), 1);
  v->pop();
  // With two variables, index 2 is the first out of range; this failure pushes nothing.
  EXPECT_EQ(sq_getfreevariable(v, -1, 2), nullptr);
  EXPECT_EQ(sq_gettop(v), 1);
  sq_pushinteger(v, 9);
  ASSERT_EQ(sq_setfreevariable(v, -2, 0), SQ_OK);
  EXPECT_EQ(sqInteger(nc->_outervalues[0]), 9);
  sq_pushinteger(v, 9);
  EXPECT_EQ(sq_setfreevariable(v, -2, 5), SQ_ERROR);
  EXPECT_EQ(errorText(), "invalid free var index");
  sq_settop(v, 0);

  // A native returning 0 gives null to sq_call.
  sq_newclosure(v, returnsZero, 0);
  sq_pushroottable(v);
  // The call consumes its one argument but leaves the closure, so closure plus result make the two
  // slots checked below.
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK);
  EXPECT_EQ(v->getFromTop(-1)._type, OT_NULL);
  EXPECT_EQ(sq_gettop(v), 2);
  sq_settop(v, 0);
}

TEST_F(VmApi, BindEnvAndClosureRoot)
{
  SQObjectRef env;
  ASSERT_TRUE(run("return {v = 5}", &env));
  ASSERT_TRUE(compile("return function() { return this.v }"));
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK);
  v->push(env);
  // The stack is chunk, function, env, so -2 is the function. The bound copy ends up on top, ready
  // to be called.
  ASSERT_EQ(sq_bindenv(v, -2), SQ_OK) << errorText();
  sq_pushroottable(v);
  // The root table is passed as this, yet the result is 5: the bound environment wins over the
  // argument.
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK) << errorText();
  EXPECT_EQ(sqInteger(v->getFromTop(-1)), 5);
  sq_settop(v, 0);

  sq_pushinteger(v, 1);
  sq_pushinteger(v, 2);
  EXPECT_EQ(sq_bindenv(v, -2), SQ_ERROR);
  EXPECT_EQ(errorText(), "the target is not a closure");
  sq_settop(v, 0);

  // A closure re-rooted to another table resolves globals there.
  SQObjectRef other;
  ASSERT_TRUE(run("return {g = 7}", &other));
  ASSERT_TRUE(compile("return g"));
  v->push(other);
  ASSERT_EQ(sq_setclosureroot(v, -2), SQ_OK);
  ASSERT_EQ(sq_getclosureroot(v, -1), SQ_OK);
  EXPECT_EQ(v->getFromTop(-1)._unVal.raw, other._unVal.raw);
  v->pop();
  SQObjectRef emptyThis(SQTable::create(v->_ss, 0));
  v->push(emptyThis);
  // The table passed as this has no slot g, so 7 can only come from the closure's new root.
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK) << errorText();
  EXPECT_EQ(sqInteger(v->getFromTop(-1)), 7);
  sq_settop(v, 0);
}

TEST_F(VmApi, ClassesFromTheHost)
{
  int tagBase = 0, tagOther = 0;
  ASSERT_EQ(sq_newclass(v, SQFalse), SQ_OK);
  ASSERT_EQ(sq_settypetag(v, -1, &tagBase), SQ_OK);
  ASSERT_EQ(sq_setclassudsize(v, -1, 32), SQ_OK);
  sq_pushstring(v, "field", -1);
  sq_pushinteger(v, 3);
  ASSERT_EQ(sq_newmember(v, -3, SQFalse), SQ_OK);
  sq_pushstring(v, "constructor", -1);
  sq_newclosure(v, returnsThis, 0);
  ASSERT_EQ(sq_newmember(v, -3, SQFalse), SQ_OK);
  SQClass *base = sqClass(v->getFromTop(-1));
  // Only the constructor counts here: the field added before it does not shift the index.
  EXPECT_EQ(base->_constructoridx, 0);
  // The new class replaces its base on the stack.
  ASSERT_EQ(sq_newclass(v, SQTrue), SQ_OK) << "derived from the class at the top";
  SQClass *derived = sqClass(v->getFromTop(-1));
  EXPECT_EQ(derived->_base, base);
  EXPECT_EQ(derived->_constructoridx, 0);
  sq_pushnull(v);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_newmember(v, -3, SQFalse), SQ_ERROR);
  EXPECT_EQ(errorText(), "null key");
  // A null key is refused with key and value still on the stack above the derived class, hence the
  // pop of two.
  EXPECT_EQ(sq_gettop(v), 3);
  v->pop(2);

  ASSERT_EQ(sq_createinstance(v, -1), SQ_OK);
  SQInstance *inst = sqInstance(v->getFromTop(-1));
  // The user data is the last 32 bytes of the instance's memory; the size was set on the base and
  // reaches the derived class.
  EXPECT_EQ(static_cast<char *>(inst->_userpointer) + 32, reinterpret_cast<char *>(inst) + inst->_memsize);
  SQUserPointer up = nullptr;
  EXPECT_EQ(sq_getinstanceup(v, -1, &up, &tagBase), SQ_OK) << "the tag of a base class matches";
  EXPECT_EQ(sq_getinstanceup(v, -1, &up, &tagOther), SQ_ERROR);
  EXPECT_EQ(errorText(), "invalid type tag");
  EXPECT_EQ(sq_setclassudsize(v, -2, 8), SQ_ERROR);
  EXPECT_EQ(errorText(), "the class is locked");
  // The base is locked too: a plain field can no longer be added.
  v->push(sqMakeObj(OT_CLASS, base));
  sq_pushstring(v, "late", -1);
  sq_pushinteger(v, 1);
  // Unlike the null key case, this failure removes key and value, so a single pop takes the base
  // off and leaves class and instance.
  EXPECT_EQ(sq_newmember(v, -3, SQFalse), SQ_ERROR);
  EXPECT_EQ(errorText(), "trying to modify a class that has already been instantiated");
  v->pop();

  // Member handles reach fields of the class and of its instances.
  sq_pushstring(v, "field", -1);
  SQMemberHandle h;
  // The key at the top is consumed. The handle is taken from the derived class at -3 and then used
  // on the instance.
  ASSERT_EQ(sq_getmemberhandle(v, -3, &h), SQ_OK);
  EXPECT_FALSE(h._static);
  sq_pushinteger(v, 11);
  ASSERT_EQ(sq_setbyhandle(v, -2, &h), SQ_OK);
  ASSERT_EQ(sq_getbyhandle(v, -1, &h), SQ_OK);
  EXPECT_EQ(sqInteger(v->getFromTop(-1)), 11);
  v->pop();
  // Index 40 is far beyond the class's single field, so the read must fail and push nothing.
  SQMemberHandle bad{SQFalse, 40};
  EXPECT_EQ(sq_getbyhandle(v, -1, &bad), SQ_ERROR);

  g_released = 0;
  sq_setreleasehook(v, -1, countRelease);
  // Clearing the stack drops the last reference to the instance, which runs the hook exactly once.
  sq_settop(v, 0);
  EXPECT_EQ(g_released, 1);
}

TEST_F(VmApi, ReferencesWeakRefsAndCollection)
{
  SQObjectRef t(SQTable::create(v->_ss, 0));
  // A plain copy of the handle that does not count as a reference; the counts below cover only
  // sq_addref calls, not the one held by t.
  tagSQObject h = t;
  sq_addref(v, &h);
  sq_addref(v, &h);
  EXPECT_EQ(sq_getrefcount(v, &h), 2u);
  EXPECT_FALSE(sq_release(v, &h));
  EXPECT_EQ(sq_getrefcount(v, &h), 1u);
  // True means the last host reference is gone; a plain integer, which is not counted, reports
  // true as well.
  EXPECT_TRUE(sq_release(v, &h));
  tagSQObject i = sqMakeInteger(3);
  EXPECT_TRUE(sq_release(v, &i));

  v->push(t);
  sq_weakref(v, -1);
  ASSERT_EQ(v->getFromTop(-1)._type, OT_WEAKREF);
  ASSERT_EQ(sq_getweakrefval(v, -1), SQ_OK);
  EXPECT_EQ(v->getFromTop(-1)._unVal.raw, t._unVal.raw);
  sq_settop(v, 0);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_getweakrefval(v, -1), SQ_ERROR);
  EXPECT_EQ(errorText(), "the object must be a weakref");
  sq_settop(v, 0);
  // Host handles are no roots: drop the table before collecting.
  t.Null();

  // Cycles through closures, classes, instances and generators are found; live ones stay.
  ASSERT_TRUE(run("local C = class { me = null; f = null }; local c = C(); c.me = c;"
                  " local fn = null; fn = function() { return fn }; c.f = fn;"
                  " local function gen() { local g = gen; yield 1 } local gg = gen(); local t = {g = gg}; t.t <- t",
    nullptr))
    << lastError;
  ASSERT_TRUE(run("local C = class { me = null; f = null }; local c = C(); c.me = c;"
                  " local fn = null; fn = function() { return fn }; c.f = fn;"
                  " local t = {}; t.self <- t; ::keep <- {t2 = {}}; ::keep.t2.back <- ::keep",
    nullptr))
    << lastError;
  SQInteger freed = sq_collectgarbage(v);
  EXPECT_GT(freed, 0);
  // A second pass finding nothing shows that the first one freed the garbage cycles completely.
  EXPECT_EQ(sq_collectgarbage(v), 0);
  // Walks the live cycle all the way round: keep, t2, back to keep, and t2 again.
  EXPECT_EQ(eval("return typeof ::keep.t2.back.t2"), "table");
  EXPECT_EQ(eval("local function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) } return fib(15)"), "610");
}

TEST_F(VmApi, ResurrectAndThreads)
{
  // The locals are gone after the run, but a and b still refer to each other, so reference
  // counting alone cannot free them.
  ASSERT_TRUE(run("local a = {}; local b = {x = a}; a.y <- b", nullptr)) << lastError;
  ASSERT_EQ(sq_resurrectunreachable(v), SQ_OK);
  ASSERT_EQ(v->getFromTop(-1)._type, OT_ARRAY);
  EXPECT_GE(sqArray(v->getFromTop(-1))->size(), 2);
  sq_settop(v, 0);
  // Dropped again, the cycle is garbage once more; after a collection nothing is left.
  EXPECT_GE(sq_collectgarbage(v), 2);
  ASSERT_EQ(sq_resurrectunreachable(v), SQ_OK);
  // With nothing unreachable the call still succeeds, but pushes null instead of an empty array.
  EXPECT_EQ(v->getFromTop(-1)._type, OT_NULL);
  sq_settop(v, 0);

  SQVM *t = sq_newthread(v, 128);
  ASSERT_NE(t, nullptr);
  // 13 is the length of the text without its terminator. The thread has its own stack, so closure,
  // root table and result all go through t.
  ASSERT_EQ(sq_compilebuffer(t, "return 40 + 2", 13, "thread.nut", SQFalse), SQ_OK);
  sq_pushroottable(t);
  ASSERT_EQ(sq_call(t, 1, SQTrue, SQFalse), SQ_OK);
  EXPECT_EQ(sqInteger(t->getFromTop(-1)), 42);
  // The thread object sits on the stack of v, so t must not be used after this.
  sq_settop(v, 0);
}

TEST_F(VmApi, CompileBufferRefusesAZeroByteInsideButTakesATerminator)
{
  const char damaged[] = "return 12\0 + 1";
  // Subtracting 1 leaves out the literal's own terminator, so the remaining NUL has text after it.
  // Stopping there quietly would have compiled the script as return 12.
  EXPECT_EQ(sq_compilebuffer(v, damaged, sizeof(damaged) - 1, "z.nut", SQFalse), SQ_ERROR);
  sq_settop(v, 0);
  const char src[] = "return 12\0"; // the size counts both NULs
  ASSERT_EQ(sq_compilebuffer(v, src, sizeof(src), "z.nut", SQFalse), SQ_OK);
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK);
  EXPECT_EQ(sqInteger(v->getFromTop(-1)), 12);
  sq_settop(v, 0);
  // Returns the previous word: 0 at first, then the 5 just stored.
  EXPECT_EQ(sq_setvmword(v, 5), 0);
  EXPECT_EQ(sq_setvmword(v, 6), 5);
  EXPECT_EQ(sq_settolerateunknownnames(v, SQTrue) & LF_TOLERATE_UNKNOWN_NAMES, LF_TOLERATE_UNKNOWN_NAMES);
  // The returned flags are those after the change: the tolerate bit is gone while the two others
  // remain.
  EXPECT_EQ(sq_settolerateunknownnames(v, SQFalse), SQUnsignedInteger(LF_NO_FUNC_DECL_SUGAR | LF_NO_CLASS_DECL_SUGAR));
  sq_throwerror(v, "x");
  sq_reseterror(v);
  sq_getlasterror(v);
  EXPECT_EQ(v->getFromTop(-1)._type, OT_NULL);
  sq_settop(v, 0);
}
