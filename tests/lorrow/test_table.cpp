#include "sqTestState.h"

#include <cmath>
#include <limits>
#include <vector>

namespace
{
struct TableTest : SQStateTest
{
  std::vector<SQInteger> intKeysInOrder(SQTable *t)
  {
    std::vector<SQInteger> keys;
    SQObjectRef pos(SQInteger(0)), k, v;
    SQInteger next;
    while ((next = t->next(false, pos, k, v)) >= 0)
    {
      keys.push_back(sqInteger(k));
      pos = SQObjectRef(next);
    }
    return keys;
  }
};
} // namespace

TEST_F(TableTest, InitialNodeCounts)
{
  struct Case
  {
    SQInteger initial, nodes;
  } cases[] = {{0, 4}, {3, 4}, {4, 4}, {5, 8}, {17, 32}};
  for (const Case &c : cases)
  {
    SQObjectRef t = newTable(c.initial);
    EXPECT_EQ(sqTable(t)->nodeCount(), c.nodes) << c.initial;
  }
}

TEST_F(TableTest, GrowthOnFullTableKeepsNodeOrder)
{
  SQObjectRef t = newTable();
  for (SQInteger k : {3, 1, 2, 0})
    sqTable(t)->newSlot(sqMakeInteger(k), sqMakeInteger(k * 10));
  EXPECT_EQ(sqTable(t)->nodeCount(), 8);
  EXPECT_EQ(sqTable(t)->countUsed(), 4);
  EXPECT_EQ(intKeysInOrder(sqTable(t)), (std::vector<SQInteger>{0, 1, 2, 3}));
  SQObjectRef v;
  ASSERT_TRUE(sqTable(t)->get(sqMakeInteger(0), v));
  EXPECT_EQ(sqInteger(v), 0);
  ASSERT_TRUE(sqTable(t)->get(sqMakeInteger(3), v));
  EXPECT_EQ(sqInteger(v), 30);
}

TEST_F(TableTest, CollidingKeysStayReachable)
{
  // keys 1, 5, 9, 13 share the main position of a 4-node table
  SQObjectRef t = newTable();
  for (SQInteger k = 1; k <= 41; k += 4)
    sqTable(t)->newSlot(sqMakeInteger(k), sqMakeInteger(-k));
  for (SQInteger k = 1; k <= 41; k += 4)
  {
    SQObjectRef v;
    ASSERT_TRUE(sqTable(t)->get(sqMakeInteger(k), v)) << k;
    EXPECT_EQ(sqInteger(v), -k);
  }
  EXPECT_EQ(sqTable(t)->countUsed(), 11);
}

TEST_F(TableTest, IntegerFloatAndBoolKeysAreDistinct)
{
  SQObjectRef t = newTable();
  EXPECT_TRUE(sqTable(t)->newSlot(sqMakeInteger(1), str("int")));
  EXPECT_TRUE(sqTable(t)->newSlot(sqMakeFloat(1.0f), str("float")));
  EXPECT_TRUE(sqTable(t)->newSlot(sqMakeBool(true), str("bool")));
  EXPECT_EQ(sqTable(t)->countUsed(), 3);
  SQObjectRef v;
  ASSERT_TRUE(sqTable(t)->get(sqMakeFloat(1.0f), v));
  EXPECT_STREQ(sqString(v)->_val, "float");
  ASSERT_TRUE(sqTable(t)->get(sqMakeBool(true), v));
  EXPECT_STREQ(sqString(v)->_val, "bool");
}

TEST_F(TableTest, SetAndNewSlotResults)
{
  SQObjectRef t = newTable();
  EXPECT_FALSE(sqTable(t)->set(str("a"), sqMakeInteger(1)));
  EXPECT_EQ(sqTable(t)->countUsed(), 0);
  EXPECT_TRUE(sqTable(t)->newSlot(str("a"), sqMakeInteger(1)));
  EXPECT_FALSE(sqTable(t)->newSlot(str("a"), sqMakeInteger(2)));
  EXPECT_TRUE(sqTable(t)->set(str("a"), sqMakeInteger(3)));
  SQObjectRef v;
  ASSERT_TRUE(sqTable(t)->get(str("a"), v));
  EXPECT_EQ(sqInteger(v), 3);
  EXPECT_FALSE(sqTable(t)->get(sqMakeNull(), v));
  EXPECT_EQ(sqTable(t)->countUsed(), 1);
}

TEST_F(TableTest, RemovalShrinksAtAQuarter)
{
  SQObjectRef t = newTable();
  for (SQInteger k : {3, 1, 2, 0})
    sqTable(t)->newSlot(sqMakeInteger(k), sqMakeNull());
  ASSERT_EQ(sqTable(t)->nodeCount(), 8);
  sqTable(t)->remove(sqMakeInteger(3));
  EXPECT_EQ(sqTable(t)->nodeCount(), 8);
  sqTable(t)->remove(sqMakeInteger(2));
  EXPECT_EQ(sqTable(t)->nodeCount(), 4);
  sqTable(t)->remove(sqMakeInteger(1));
  sqTable(t)->remove(sqMakeInteger(0));
  EXPECT_EQ(sqTable(t)->nodeCount(), 4) << "a 4-node table never shrinks";
  EXPECT_EQ(sqTable(t)->countUsed(), 0);
  sqTable(t)->remove(sqMakeInteger(99)); // missing: nothing happens
}

TEST_F(TableTest, CloneIteratesInSourceOrder)
{
  SQObjectRef t = newTable();
  const char *names[] = {"zeta", "alpha", "m", "qq", "b", "delta", "x1", "x2", "x3"};
  for (const char *n : names)
    sqTable(t)->newSlot(str(n), str(n));
  sqTable(t)->remove(str("m"));
  SQObjectRef delegate = newTable();
  sqTable(t)->setDelegate(sqTable(delegate));
  SQObjectRef c(sqTable(t)->clone());
  EXPECT_EQ(sqTable(c)->_delegate, sqTable(delegate));
  SQObjectRef p1(SQInteger(0)), p2(SQInteger(0)), k1, v1, k2, v2;
  for (;;)
  {
    SQInteger n1 = sqTable(t)->next(false, p1, k1, v1);
    SQInteger n2 = sqTable(c)->next(false, p2, k2, v2);
    ASSERT_EQ(n1, n2);
    if (n1 < 0)
      break;
    EXPECT_EQ(sqString(k1), sqString(k2));
    p1 = SQObjectRef(n1);
    p2 = SQObjectRef(n2);
  }
  // the clone is independent
  sqTable(c)->newSlot(str("new"), sqMakeInteger(1));
  EXPECT_FALSE(sqTable(t)->exists(str("new")));
}

TEST_F(TableTest, WeakReferenceValuesReadAsTarget)
{
  SQObjectRef t = newTable();
  SQObjectRef target = newTable();
  SQObjectRef w(sqTable(target)->getWeakRef(ss->_alloc, OT_TABLE, 0));
  sqTable(t)->newSlot(str("w"), w);
  SQObjectRef v;
  ASSERT_TRUE(sqTable(t)->get(str("w"), v));
  EXPECT_EQ(v._type, OT_TABLE);
  EXPECT_EQ(sqTable(v), sqTable(target));
  SQObjectRef k, raw;
  ASSERT_EQ(sqTable(t)->next(true, sqMakeInteger(0), k, raw), sqTable(t)->next(false, sqMakeInteger(0), k, v));
  EXPECT_EQ(raw._type, OT_WEAKREF);
  EXPECT_EQ(v._type, OT_TABLE);
  v.Null();
  target.Null();
  ASSERT_TRUE(sqTable(t)->get(str("w"), v));
  EXPECT_EQ(v._type, OT_NULL);
}

TEST_F(TableTest, FloatKeysWithoutIntegerValueAreDefined)
{
  SQObjectRef t = newTable();
  const SQFloat specials[] = {std::numeric_limits<SQFloat>::quiet_NaN(), std::numeric_limits<SQFloat>::infinity(),
    -std::numeric_limits<SQFloat>::infinity(), 1e30f, -1e30f, 9.3e18f};
  SQInteger i = 0;
  for (SQFloat f : specials)
    sqTable(t)->newSlot(sqMakeFloat(f), sqMakeInteger(i++));
  EXPECT_EQ(sqTable(t)->countUsed(), SQInteger(std::size(specials)));
  i = 0;
  for (SQFloat f : specials)
  {
    SQObjectRef v;
    ASSERT_TRUE(sqTable(t)->get(sqMakeFloat(f), v)) << f;
    EXPECT_EQ(sqInteger(v), i++);
  }
  EXPECT_EQ(sqHashObj(sqMakeFloat(std::numeric_limits<SQFloat>::quiet_NaN())), 0u);
  EXPECT_EQ(sqHashObj(sqMakeFloat(1e30f)), SQHash(INT64_MAX));
  EXPECT_EQ(sqHashObj(sqMakeFloat(-1e30f)), SQHash(INT64_MIN));
  EXPECT_EQ(sqHashObj(sqMakeFloat(-2.7f)), SQHash(SQInteger(-2)));
}

TEST_F(TableTest, ClearAndFinalizeLeaveUsableEmptyTable)
{
  SQObjectRef t = newTable();
  for (SQInteger k = 0; k < 20; k++)
    sqTable(t)->newSlot(sqMakeInteger(k), sqMakeInteger(k));
  SQInteger before = sqTable(t)->nodeCount();
  sqTable(t)->clear();
  EXPECT_EQ(sqTable(t)->countUsed(), 0);
  EXPECT_EQ(sqTable(t)->nodeCount(), before / 2);
  sqTable(t)->newSlot(sqMakeInteger(1), sqMakeInteger(1));
  sqTable(t)->setDelegate(sqTable(newTable()));
  sqTable(t)->finalize();
  EXPECT_EQ(sqTable(t)->countUsed(), 0);
  EXPECT_EQ(sqTable(t)->_delegate, nullptr);
  EXPECT_TRUE(sqTable(t)->newSlot(sqMakeInteger(2), sqMakeInteger(2)));
  SQObjectRef v;
  EXPECT_TRUE(sqTable(t)->get(sqMakeInteger(2), v));
}

TEST_F(TableTest, ManyInsertionsAndRemovals)
{
  SQObjectRef t = newTable();
  for (SQInteger k = 0; k < 2000; k++)
    sqTable(t)->newSlot(sqMakeInteger(k * 7919), sqMakeInteger(k));
  EXPECT_EQ(sqTable(t)->countUsed(), 2000);
  for (SQInteger k = 0; k < 2000; k += 2)
    sqTable(t)->remove(sqMakeInteger(k * 7919));
  EXPECT_EQ(sqTable(t)->countUsed(), 1000);
  for (SQInteger k = 0; k < 2000; k++)
  {
    SQObjectRef v;
    EXPECT_EQ(sqTable(t)->get(sqMakeInteger(k * 7919), v), (k & 1) == 1) << k;
  }
}
