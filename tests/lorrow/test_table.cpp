/*
 * Checks the hash table behind script tables: growth and shrinking, chains of colliding keys, key
 * identity, weak values, cloning and node order. Iteration follows the order of the nodes, so
 * where a key is placed is visible behaviour and is tested as such. The tests call the table
 * directly through handles from SQStateTest. The last one runs the same insertions and removals on
 * the table and on ModelTable, which spells out the placement rules, and compares the node order
 * after each phase.
 */
#include "tests/lorrow/sqTestState.h"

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
    // Iteration starts at position 0 and goes on with whatever next returned, until that is
    // negative. The keys must be integers, since they are read without a type check.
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
    // Node counts are powers of two, at least 4: 5 is rounded up to 8 and 17 to 32.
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
  // Each key has its own main node, but the fourth leaves no free one, so the table doubles at
  // once instead of waiting for a fifth key.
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
  // Eleven keys, 1 to 41 in steps of 4, force collisions while the table grows several times, so
  // the chains have to be rebuilt properly each time.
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
  // All three keys have the value 1; the type is part of the comparison, so each newSlot adds an
  // entry.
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
  // set only changes a key that exists and never adds one; newSlot returns true only when the key
  // was new.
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
  // 2 entries are no more than 8 / 4, so the table halves; with 3 it did not.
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
  // Leaves a gap among the nodes, which the clone has to reproduce.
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
    // The positions themselves must match, not just the keys, so the clone has the same node
    // layout, gap included.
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
  // The first argument asks for the raw value: true gives the stored weak reference, false the
  // object behind it.
  ASSERT_EQ(sqTable(t)->next(true, sqMakeInteger(0), k, raw), sqTable(t)->next(false, sqMakeInteger(0), k, v));
  EXPECT_EQ(raw._type, OT_WEAKREF);
  EXPECT_EQ(v._type, OT_TABLE);
  // v is a strong reference to the target, so it has to go first for target.Null() to free the
  // object.
  v.Null();
  target.Null();
  // The slot outlives its target: get still succeeds and yields null.
  ASSERT_TRUE(sqTable(t)->get(str("w"), v));
  EXPECT_EQ(v._type, OT_NULL);
}

TEST_F(TableTest, FloatKeysWithoutIntegerValueAreDefined)
{
  SQObjectRef t = newTable();
  // None of these fits a 64-bit integer; 9.3e18 is just above 2^63. The hash is clamped instead of
  // converted, so several share INT64_MAX and must be told apart by the key comparison.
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
    // NaN is not equal to itself as a number, so finding it needs a comparison of the stored bits.
    ASSERT_TRUE(sqTable(t)->get(sqMakeFloat(f), v)) << f;
    EXPECT_EQ(sqInteger(v), i++);
  }
  EXPECT_EQ(sqHashObj(sqMakeFloat(std::numeric_limits<SQFloat>::quiet_NaN())), 0u);
  EXPECT_EQ(sqHashObj(sqMakeFloat(1e30f)), SQHash(INT64_MAX));
  EXPECT_EQ(sqHashObj(sqMakeFloat(-1e30f)), SQHash(INT64_MIN));
  // Floats in range are cut towards zero, -2.7 to -2.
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
  // clear makes one shrinking step, from 32 nodes to 16, and does not go down to 4.
  EXPECT_EQ(sqTable(t)->nodeCount(), before / 2);
  sqTable(t)->newSlot(sqMakeInteger(1), sqMakeInteger(1));
  // The temporary handle ends with this statement, so t is the delegate's only owner and finalize
  // frees it.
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
    // Odd keys must stay reachable even where their chain runs through the node of a removed even
    // key.
    EXPECT_EQ(sqTable(t)->get(sqMakeInteger(k * 7919), v), (k & 1) == 1) << k;
  }
}

namespace
{
// The insertion and rehash rules written out plainly over key payloads, as the reference for node order.
struct ModelTable
{
  struct Node
  {
    // An unused node may still have a next link: removal leaves it so that the chain is not cut.
    bool used = false;
    tagSQObject key = {};
    int next = -1;
  };
  std::vector<Node> nodes = std::vector<Node>(4);
  // Starts at the top node and only moves down until the next rehash, so nodes freed above it are
  // not handed out as free ones.
  int firstfree = 3;
  int usedcount = 0;

  // The mask works as a remainder because the node count is a power of two.
  int mainpos(const tagSQObject &k) const { return int(sqHashObj(k) & SQHash(nodes.size() - 1)); }
  static bool same(const tagSQObject &a, const tagSQObject &b) { return a._type == b._type && a._unVal.raw == b._unVal.raw; }
  int find(const tagSQObject &k) const
  {
    // Walks on through unused nodes, since later keys of the chain may lie behind a removed one.
    for (int n = mainpos(k); n >= 0; n = nodes[size_t(n)].next)
      if (nodes[size_t(n)].used && same(nodes[size_t(n)].key, k))
        return n;
    return -1;
  }
  void newSlot(const tagSQObject &k)
  {
    if (find(k) >= 0)
      return;
    int mp = mainpos(k);
    if (nodes[size_t(mp)].used)
    {
      int n = firstfree, other = mainpos(nodes[size_t(mp)].key);
      // The node is taken by a key that belongs elsewhere. That key moves to the free node and its
      // predecessor is relinked, so the new key gets its own main position. This is done only when
      // the free node lies below mp.
      if (mp > n && other != mp)
      {
        while (nodes[size_t(other)].next != mp)
          other = nodes[size_t(other)].next;
        nodes[size_t(other)].next = n;
        nodes[size_t(n)] = nodes[size_t(mp)];
        // The moved copy took the link along, so the new key starts a chain of its own here.
        nodes[size_t(mp)] = Node();
      }
      else
      {
        // The new key goes into the free node, linked straight after the main one. With 4 nodes
        // and key 1 in node 1, key 5 goes to node 3 and node 1 points to it.
        nodes[size_t(n)].next = nodes[size_t(mp)].next;
        nodes[size_t(mp)].next = n;
        mp = n;
      }
    }
    nodes[size_t(mp)].used = true;
    nodes[size_t(mp)].key = k;
    for (;;)
    {
      // A node that is unused but still linked is inside a chain, and taking it as free would cut
      // off the keys behind it.
      if (!nodes[size_t(firstfree)].used && nodes[size_t(firstfree)].next < 0)
      {
        usedcount++;
        return;
      }
      if (firstfree == 0)
        break;
      firstfree--;
    }
    // No free node is left. The new key is already stored but not yet counted, so a 4-node table
    // decides with 3, and 3 >= 4 - 1 doubles it. The rehash inserts the new key with the rest, so
    // the newSlot call after it finds the key and returns.
    rehash(true);
    newSlot(k);
  }
  void rehash(bool force)
  {
    int old = int(nodes.size());
    int size;
    // For 8 nodes: 6 or more entries double the table and 2 or fewer halve it. In between, a
    // forced call rebuilds at the same size, which clears the links of removed nodes.
    if (usedcount >= old - old / 4)
      size = old * 2;
    else if (usedcount <= old / 4 && old > 4)
      size = old / 2;
    else if (force)
      size = old;
    else
      return;
    std::vector<Node> prev = std::move(nodes);
    nodes = std::vector<Node>(size_t(size));
    firstfree = size - 1;
    // Set to zero because newSlot counts each key again as it is put back, in the old node order.
    usedcount = 0;
    for (const Node &n : prev)
      if (n.used)
        newSlot(n.key);
  }
  void remove(const tagSQObject &k)
  {
    int n = find(k);
    if (n < 0)
      return;
    // next is left alone so that find can still pass through this node.
    nodes[size_t(n)].used = false;
    nodes[size_t(n)].key = {};
    usedcount--;
    rehash(false);
  }
  std::vector<SQUnsignedInteger> order() const
  {
    std::vector<SQUnsignedInteger> r;
    for (const Node &n : nodes)
      if (n.used)
        r.push_back(n.key._unVal.raw);
    return r;
  }
};
} // namespace

TEST_F(TableTest, GrowthAndShrinkingPlaceKeysAsTheInsertionRulesDo)
{
  // String and integer keys, many collisions, growth by insertion and shrinking by removal: the node order
  // (the iteration order) stays that of the plain rules.
  SQObjectRef t = newTable();
  ModelTable m;
  std::vector<SQObjectRef> keys;
  // Every third key is a multiple of 64, so the integers agree in their low 6 bits and collide
  // heavily. The vector also keeps the strings alive after removal, so their addresses, which the
  // model compares, stay valid.
  for (int i = 0; i < 3000; i++)
    keys.push_back(i % 3 ? str(("k" + std::to_string(i * 37)).c_str()) : SQObjectRef(SQInteger(i * 64)));
  auto check = [&](const char *when) {
    std::vector<SQUnsignedInteger> got;
    SQObjectRef pos(SQInteger(0)), k, v;
    SQInteger next;
    while ((next = sqTable(t)->next(false, pos, k, v)) >= 0)
    {
      got.push_back(k._unVal.raw);
      EXPECT_EQ(v._unVal.raw, k._unVal.raw) << "each key keeps its own value";
      pos = SQObjectRef(next);
    }
    EXPECT_EQ(sqTable(t)->nodeCount(), SQInteger(m.nodes.size())) << when;
    EXPECT_EQ(got, m.order()) << when;
  };
  for (const SQObjectRef &k : keys)
  {
    // The key is its own value, so check can see when a rehash moves one without the other.
    sqTable(t)->newSlot(k, k);
    m.newSlot(k);
  }
  check("after inserting");
  // Keeps every fifth key, 600 of 3000, enough removals to make the table shrink.
  for (size_t i = 0; i < keys.size(); i++)
    if (i % 5 != 0)
    {
      sqTable(t)->remove(keys[i]);
      m.remove(keys[i]);
    }
  check("after removing");
  // Of these 1500 keys 300 are still present and must change nothing; the others also meet nodes
  // and links left by removals.
  for (size_t i = 0; i < keys.size(); i += 2)
  {
    sqTable(t)->newSlot(keys[i], keys[i]);
    m.newSlot(keys[i]);
  }
  check("after inserting again");
}
