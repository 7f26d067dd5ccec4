/*
 * Builds object graphs, drops the host's handles to them and checks what the collector frees,
 * keeps or hands back. Objects are also reference counted, so a graph has to be closed into a
 * cycle before its handles are nulled, or counting would free it before the collector runs.
 * Objects are kept reachable through the refs table or the registry, the two kinds of root used
 * here. The last test drives the marker by hand on a chain of its own, and must then unmark the
 * objects and return them to the shared chain.
 */
#include "tests/lorrow/sqTestState.h"

#include <vector>

using GcTest = SQStateTest;

TEST_F(GcTest, MutualCycleIsFoundAndFreed)
{
  SQObjectRef a = newTable(), b = newTable();
  sqTable(a)->newSlot(str("b"), b);
  sqTable(b)->newSlot(str("a"), a);
  // Taken while a is alive. The handle keeps the weak reference itself, not the table, so it can
  // be read after the collection.
  SQObjectRef wa(sqTable(a)->getWeakRef(ss->_alloc, OT_TABLE, 0));
  SQInteger before = chainLength();
  a.Null();
  b.Null();
  EXPECT_EQ(chainLength(), before) << "counting alone cannot free a cycle";
  EXPECT_EQ(ss->collectGarbage(nullptr), 2);
  EXPECT_EQ(sqWeakRefValue(wa)._type, OT_NULL);
  EXPECT_EQ(chainLength(), before - 2);
  EXPECT_EQ(ss->collectGarbage(nullptr), 0);
}

TEST_F(GcTest, ReachableObjectsSurviveUnmarked)
{
  SQObjectRef held = newTable();
  SQObjectRef inner = newTable();
  sqTable(held)->newSlot(str("inner"), inner);
  sqTable(inner)->newSlot(str("back"), held); // a cycle, but the host holds it
  ss->_refs_table.addRef(held);
  // The raw pointer stays valid after inner.Null() because the slot in held still owns the table.
  SQTable *rawInner = sqTable(inner);
  inner.Null();
  SQInteger before = chainLength();
  EXPECT_EQ(ss->collectGarbage(nullptr), 0);
  EXPECT_EQ(chainLength(), before);
  // A mark left behind would make the next collection take the object for one already visited.
  for (SQCollectable *c = ss->_gc_chain; c; c = c->_next)
    EXPECT_FALSE(c->isMarked());
  EXPECT_EQ(rawInner->countUsed(), 1);
  // registry entries are roots too
  sqTable(ss->_registry)->newSlot(str("kept"), held);
  EXPECT_TRUE(ss->_refs_table.release(held));
  held.Null();
  EXPECT_EQ(ss->collectGarbage(nullptr), 0);
  // Only the cycle between held and inner remains now, which is why the next collection frees two.
  sqTable(ss->_registry)->remove(str("kept"));
  EXPECT_EQ(ss->collectGarbage(nullptr), 2);
}

TEST_F(GcTest, WeaklyReferencedObjectIsCollected)
{
  SQObjectRef a = newTable();
  sqTable(a)->newSlot(str("self"), a);
  SQObjectRef holder = newTable();
  sqTable(holder)->newSlot(str("w"), SQObjectRef(sqTable(a)->getWeakRef(ss->_alloc, OT_TABLE, 0)));
  ss->_refs_table.addRef(holder);
  a.Null();
  // Only a is freed: holder is rooted, and its weak slot does not count as a path to a.
  EXPECT_EQ(ss->collectGarbage(nullptr), 1);
  SQObjectRef v;
  // The slot itself survives, so the lookup succeeds and yields null.
  ASSERT_TRUE(sqTable(holder)->get(str("w"), v));
  EXPECT_EQ(v._type, OT_NULL);
  ss->_refs_table.release(holder);
}

TEST_F(GcTest, UserDataInCycleRunsHookOnce)
{
  static int calls;
  // A static keeps its value when the test is repeated in one process, so it is reset here. It is
  // static because a lambda without captures cannot reach a local variable.
  calls = 0;
  SQObjectRef t = newTable();
  SQUserData *ud = SQUserData::create(ss, 8);
  ud->_hook = [](SQUserPointer, SQInteger size) -> SQInteger {
    calls++;
    EXPECT_EQ(size, 16);
    return 0;
  };
  SQObjectRef u(ud);
  // One half of the cycle is the delegate, the other the slot "ud" in the table.
  ud->setDelegate(sqTable(t));
  sqTable(t)->newSlot(str("ud"), u);
  t.Null();
  u.Null();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ss->collectGarbage(nullptr), 2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ss->collectGarbage(nullptr), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(GcTest, ResurrectHandsBackUnreachableObjects)
{
  SQObjectRef none;
  // With nothing unreachable the result stays null instead of becoming an empty array.
  EXPECT_EQ(ss->resurrectUnreachable(nullptr, none), 0);
  EXPECT_EQ(none._type, OT_NULL);

  SQObjectRef a = newTable(), arr(SQArray::create(ss, 0));
  sqTable(a)->newSlot(str("arr"), arr);
  sqArray(arr)->append(a);
  SQTable *rawA = sqTable(a);
  a.Null();
  arr.Null();
  SQObjectRef result;
  // Counts the table and the array of the cycle, not the result array that carries them.
  EXPECT_EQ(ss->resurrectUnreachable(nullptr, result), 2);
  ASSERT_EQ(result._type, OT_ARRAY);
  ASSERT_EQ(sqArray(result)->size(), 2);
  bool sawTable = false;
  for (SQInteger i = 0; i < 2; i++)
  {
    SQObjectRef e;
    sqArray(result)->get(i, e);
    // The order inside the result is not assumed. Comparing with rawA shows that the object itself
    // comes back, not a copy.
    sawTable |= e._type == OT_TABLE && sqTable(e) == rawA;
  }
  EXPECT_TRUE(sawTable);
  for (SQCollectable *c = ss->_gc_chain; c; c = c->_next)
    EXPECT_FALSE(c->isMarked());
  // once the result goes the cycle is ordinary garbage again (the result array itself is freed by counting)
  result.Null();
  EXPECT_EQ(ss->collectGarbage(nullptr), 2);
}

TEST_F(GcTest, MillionLongCycleIsMarkedAndCollectedIteratively)
{
  SQObjectRef key = str("n");
  SQObjectRef head = newTable();
  SQTable *last = sqTable(head);
  // Each table is owned by the slot of the one before it, so the raw pointer last stays valid. A
  // marker that recursed once per link would need a million nested calls here.
  for (int i = 0; i < 1000000; i++)
  {
    SQObjectRef n = newTable();
    last->newSlot(key, n);
    last = sqTable(n);
  }
  last->newSlot(key, head); // close the ring
  ss->_refs_table.addRef(head);
  EXPECT_EQ(ss->collectGarbage(nullptr), 0) << "reachable from the host: a deep mark, nothing freed";
  ss->_refs_table.release(head);
  head.Null();
  SQInteger before = chainLength();
  // The million tables of the loop plus head.
  EXPECT_EQ(ss->collectGarbage(nullptr), 1000001);
  EXPECT_EQ(chainLength(), before - 1000001);
}

TEST_F(GcTest, MarkOrderIsDepthFirstPostOrder)
{
  // root -> a -> c, root -> b: reached objects land in the chain in post-order, head first
  SQObjectRef root = newTable(2), a = newTable(), b = newTable(), c = newTable();
  sqTable(root)->newSlot(sqMakeInteger(0), a);
  sqTable(root)->newSlot(sqMakeInteger(1), b);
  sqTable(a)->newSlot(sqMakeInteger(0), c);
  // Marked objects are moved from the shared chain to this private one, which then shows the order
  // of marking.
  SQCollectable *chain = nullptr;
  SQGCMarker m(ss->_alloc, &chain);
  m.runObject(root);
  std::vector<SQCollectable *> order;
  // The order is copied out first because the last loop relinks _next while it returns the
  // objects.
  for (SQCollectable *x = chain; x; x = x->_next)
    order.push_back(x);
  ASSERT_EQ(order.size(), 4u);
  // post-order c, a, b, root, each added at the head: root, b, a, c
  EXPECT_EQ(order[0], sqTable(root));
  EXPECT_EQ(order[1], sqTable(b));
  EXPECT_EQ(order[2], sqTable(a));
  EXPECT_EQ(order[3], sqTable(c));
  for (SQCollectable *x : order)
  {
    EXPECT_TRUE(x->isMarked());
    SQCollectable::unMark(x);
  }
  // give them back to the shared chain
  for (SQCollectable *x : order)
  {
    // Removal comes first: an object has one set of links and can be in one chain at a time.
    SQCollectable::removeFromChain(&chain, x);
    SQCollectable::addToChain(&ss->_gc_chain, x);
  }
}
