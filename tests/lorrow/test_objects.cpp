/*
 * Exercises the engine's object types directly from C++, without running a script: type names,
 * reference counts, delegates, weak references, release hooks, array capacity and cloning. The
 * SQStateTest fixture supplies the shared state ss and helpers such as newTable and str. Objects
 * start with a count of 0 and are handed to an SQObjectRef, whose end or Null() releases them, so
 * no test frees an object itself. Where a test must know whether an object has died, it keeps a
 * weak reference and reads it afterwards.
 */
#include "lorrow/sqclosure.h"
#include "tests/lorrow/sqTestState.h"

using ObjectTest = SQStateTest;

TEST(SqTypeNames, ByLowBits)
{
  // Names are not unique: userdata and userpointer share one, and so do the three function types.
  struct Case
  {
    SQObjectType t;
    const char *name;
  } cases[] = {{OT_NULL, "null"}, {OT_INTEGER, "integer"}, {OT_FLOAT, "float"}, {OT_BOOL, "bool"}, {OT_STRING, "string"},
    {OT_TABLE, "table"}, {OT_ARRAY, "array"}, {OT_USERDATA, "userdata"}, {OT_USERPOINTER, "userdata"}, {OT_CLOSURE, "function"},
    {OT_NATIVECLOSURE, "function"}, {OT_FUNCPROTO, "function"}, {OT_GENERATOR, "generator"}, {OT_THREAD, "thread"},
    {OT_CLASS, "class"}, {OT_INSTANCE, "instance"}, {OT_WEAKREF, "weakref"}, {OT_OUTER, "outer"}};
  for (const Case &c : cases)
    EXPECT_STREQ(getTypeName(c.t), c.name) << std::hex << c.t;
  // Values that match no type give nullptr rather than a default name.
  EXPECT_EQ(getTypeName(SQObjectType(0x40000)), nullptr);
  EXPECT_EQ(getTypeName(SQObjectType(0x3)), nullptr);
  EXPECT_EQ(translateIndex(sqMakeInteger(7)), 7);
  // Only an integer counts as an iteration position; a float gives 0 even when it is a whole
  // number.
  EXPECT_EQ(translateIndex(sqMakeFloat(7.0f)), 0);
}

TEST_F(ObjectTest, OwningHandleCounts)
{
  // A new table is owned by nobody; the first SQObjectRef takes the count from 0 to 1.
  SQTable *t = SQTable::create(ss, 0);
  EXPECT_EQ(t->_uiRef, 0u);
  {
    SQObjectRef a(t);
    SQObjectRef b = a;
    EXPECT_EQ(t->_uiRef, 2u);
    b = sqMakeInteger(3);
    EXPECT_EQ(t->_uiRef, 1u);
    a = a; // self-assignment keeps the object
    EXPECT_EQ(t->_uiRef, 1u);
    // A weak reference does not raise the table's count. The handles end in reverse order, w, b,
    // then a, so the weak reference goes before its table.
    SQObjectRef w(t->getWeakRef(ss->_alloc, OT_TABLE, 0));
    b = w;
  }
  // The end of the block is the real check, since it frees the table; t dangles from there on.
  SUCCEED();
}

TEST_F(ObjectTest, DelegateCyclesAreRefused)
{
  SQObjectRef a = newTable(), b = newTable(), c = newTable();
  EXPECT_FALSE(sqTable(a)->setDelegate(sqTable(a)));
  EXPECT_TRUE(sqTable(a)->setDelegate(sqTable(b)));
  EXPECT_TRUE(sqTable(b)->setDelegate(sqTable(c)));
  // With a -> b -> c in place, c -> a would close a ring that a delegate lookup could follow
  // forever.
  EXPECT_FALSE(sqTable(c)->setDelegate(sqTable(a)));
  EXPECT_EQ(sqTable(c)->_delegate, nullptr);
  EXPECT_EQ(sqTable(a)->_delegate, sqTable(b));
  EXPECT_TRUE(sqTable(a)->setDelegate(nullptr));
  // Clearing a's delegate gave back its reference, leaving only the handle b.
  EXPECT_EQ(sqTable(b)->_uiRef, 1u);
  // metamethod lookup goes to the delegate only
  sqTable(b)->setDelegate(nullptr);
  sqTable(a)->setDelegate(sqTable(b));
  sqTable(b)->newSlot(str("_get"), sqMakeInteger(77));
  SQObjectRef mm;
  ASSERT_TRUE(sqTable(a)->getMetaMethod(nullptr, MT_GET, mm));
  EXPECT_EQ(sqInteger(mm), 77);
  // b holds _get itself, but a table's own slots are not searched for its metamethods and b has no
  // delegate.
  EXPECT_FALSE(sqTable(b)->getMetaMethod(nullptr, MT_GET, mm));
}

TEST_F(ObjectTest, WeakReferenceIsSharedAndOutlivesTarget)
{
  SQObjectRef t = newTable();
  SQWeakRef *w1 = sqTable(t)->getWeakRef(ss->_alloc, OT_TABLE, SQOBJ_FLAG_IMMUTABLE);
  SQObjectRef h1(w1);
  SQWeakRef *w2 = sqTable(t)->getWeakRef(ss->_alloc, OT_TABLE, 0);
  EXPECT_EQ(w1, w2);
  EXPECT_EQ(w1->_obj._flags, SQOBJ_FLAG_IMMUTABLE) << "first request's flags are kept";
  // reading follows the flags of the handle it is read through
  tagSQObject plain = h1;
  plain._flags = 0;
  EXPECT_FALSE(sqIsImmutable(sqWeakRefValue(plain)));
  tagSQObject frozen = h1;
  frozen._flags = SQOBJ_FLAG_IMMUTABLE;
  EXPECT_TRUE(sqIsImmutable(sqWeakRefValue(frozen)));
  // t was the only owner, so the table dies here, while h1 keeps the weak reference, which now
  // reads as null.
  t.Null();
  EXPECT_EQ(sqWeakRefValue(h1)._type, OT_NULL);
  EXPECT_EQ(w1->_obj._flags, SQOBJ_FLAG_IMMUTABLE);
  h1.Null(); // releasing after the target died is safe
}

TEST_F(ObjectTest, WeakReferenceDiesBeforeTarget)
{
  SQObjectRef t = newTable();
  {
    SQObjectRef w(sqTable(t)->getWeakRef(ss->_alloc, OT_TABLE, 0));
  }
  // A dying weak reference must clear the target's pointer to it, or the next getWeakRef would
  // hand out freed memory.
  EXPECT_EQ(sqTable(t)->_weakref, nullptr);
  SQObjectRef w(sqTable(t)->getWeakRef(ss->_alloc, OT_TABLE, 0));
  EXPECT_EQ(sqWeakRefValue(w)._unVal.pTable, sqTable(t));
}

TEST_F(ObjectTest, UserDataHookRunsOnceWithPaddedSize)
{
  // The hook is a plain function pointer, so its lambda cannot capture and reports through
  // statics.
  static int calls;
  static SQInteger hookSize;
  static int payloadSeen;
  calls = 0;
  SQUserData *ud = SQUserData::create(ss, 16);
  SQObjectRef h(ud);
  // The requested 16 bytes are padded to 24, and the hook is later given the padded size.
  EXPECT_EQ(ud->_size, 24);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ud->payload()) % 8, 0u);
  *static_cast<int *>(ud->payload()) = 4242;
  ud->_hook = [](SQUserPointer p, SQInteger size) -> SQInteger {
    calls++;
    hookSize = size;
    payloadSeen = *static_cast<int *>(p);
    return 0;
  };
  h.Null();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(hookSize, 24);
  EXPECT_EQ(payloadSeen, 4242);
}

TEST_F(ObjectTest, ArrayCapacityRules)
{
  SQObjectRef ah(SQArray::create(ss, 0));
  SQArray *a = sqArray(ah);
  EXPECT_EQ(a->_values.capacity(), 0u);
  a->append(sqMakeInteger(1));
  EXPECT_EQ(a->_values.capacity(), 4u);
  for (int i = 0; i < 4; i++)
    a->append(sqMakeInteger(i));
  // Five elements do not fit in 4, so the capacity doubles to 8.
  EXPECT_EQ(a->_values.capacity(), 8u);

  SQObjectRef bh(SQArray::create(ss, 20));
  SQArray *b = sqArray(bh);
  EXPECT_EQ(b->_values.capacity(), 20u);
  b->resize(4);
  EXPECT_EQ(b->_values.capacity(), 20u) << "4 elements never shrink";
  b->resize(5);
  EXPECT_EQ(b->_values.capacity(), 5u) << "20 / 4 >= 5";
  b->resize(30);
  EXPECT_EQ(b->_values.capacity(), 30u);
  // At 7 elements 30 / 4 = 7 is no less than the count, so the capacity drops to 7; the last pop
  // leaves 6 elements, and 7 / 4 = 1 causes no further change.
  for (int i = 0; i < 24; i++)
    b->pop();
  EXPECT_EQ(b->size(), 6);
  EXPECT_EQ(b->_values.capacity(), 7u) << "shrank to the count when it reached 7 (30 / 4)";
  b->remove(0);
  EXPECT_EQ(b->_values.capacity(), 7u);
  // Five elements are left, so index 5 is out of range for remove, while insert accepts 5 as an
  // append and refuses 6.
  EXPECT_FALSE(b->remove(5));
  EXPECT_FALSE(b->insert(6, sqMakeNull()));
  EXPECT_TRUE(b->insert(5, sqMakeInteger(9)));
  SQObjectRef v;
  ASSERT_TRUE(b->get(5, v));
  EXPECT_EQ(sqInteger(v), 9);
}

TEST_F(ObjectTest, ArrayReverseExtendAndIteration)
{
  SQObjectRef ah(SQArray::create(ss, 0));
  SQArray *a = sqArray(ah);
  for (int i = 0; i < 5; i++)
    a->append(sqMakeInteger(i));
  a->reverse();
  // The five elements must be added once, even though the source grows and may move its storage
  // during the call.
  a->extend(a); // an array may extend itself
  ASSERT_EQ(a->size(), 10);
  SQInteger expect[] = {4, 3, 2, 1, 0, 4, 3, 2, 1, 0};
  // A null position starts the walk; next returns the position to pass in the following call, or a
  // negative number at the end.
  SQObjectRef pos, k, v;
  SQInteger i = 0, n;
  while ((n = a->next(pos, k, v)) >= 0)
  {
    EXPECT_EQ(sqInteger(k), i);
    EXPECT_EQ(sqInteger(v), expect[i]);
    pos = SQObjectRef(n);
    i++;
  }
  EXPECT_EQ(i, 10);
  SQObjectRef c(a->clone());
  EXPECT_EQ(sqArray(c)->size(), 10);
}

TEST_F(ObjectTest, LongChainReleasesWithoutDeepRecursion)
{
  // a million tables, each holding the next one: dropping the head frees them all
  SQObjectRef key = str("next");
  SQObjectRef head = newTable();
  SQTable *last = sqTable(head);
  for (int i = 0; i < 1000000; i++)
  {
    // When n ends, the slot in the previous table is the only owner, so the raw pointer last stays
    // valid.
    SQObjectRef n = newTable();
    last->newSlot(key, n);
    last = sqTable(n);
  }
  SQObjectRef w(last->getWeakRef(ss->_alloc, OT_TABLE, 0));
  SQInteger chainBefore = chainLength();
  head.Null();
  EXPECT_EQ(sqWeakRefValue(w)._type, OT_NULL);
  // The head and its million followers leave the state's object chain.
  EXPECT_EQ(chainLength(), chainBefore - 1000001);
}

TEST_F(ObjectTest, NativeClosureCloneCopiesEverything)
{
  SQNativeClosure *nc = SQNativeClosure::create(
    ss, [](SQVM *) -> SQInteger { return 0; }, 2);
  SQObjectRef h(nc);
  nc->_outervalues[0] = sqMakeInteger(1);
  nc->_outervalues[1] = str("x");
  nc->_nparamscheck = -2;
  nc->_name = str("fn");
  compileTypeMask(nc->_typecheck, "ts");
  SQObjectRef c(nc->clone());
  SQNativeClosure *cc = sqNativeClosure(c);
  EXPECT_EQ(cc->_noutervalues, 2u);
  EXPECT_EQ(sqInteger(cc->_outervalues[0]), 1);
  // Comparing pointers is enough: strings are interned, and the clone refers to the same ones.
  EXPECT_EQ(sqString(cc->_outervalues[1]), sqString(nc->_outervalues[1]));
  EXPECT_EQ(cc->_nparamscheck, -2);
  EXPECT_EQ(cc->_typecheck.size(), 2u);
  EXPECT_EQ(sqString(cc->_name), sqString(nc->_name));
  EXPECT_EQ(cc->_function, nc->_function);
}
