/*
 * Checks what all objects of one engine state share: type-check masks, metamethod names, the
 * scratch buffer, the table of references held by the host, and the state's destruction. The mask
 * test needs only an allocation context, while the others get a state from SQStateTest. The
 * reference table owns what is added to it, so its tests match addRef with release and watch when
 * the last one lets an object go. The destruction test tears the state down itself and must then
 * set up a new one for the fixture.
 */
#include "tests/lorrow/sqTestState.h"

#include <vector>

namespace
{
struct MaskCase
{
  const char *text;
  bool ok;
  // Expected contents of the result, also for a failed case: "tz" leaves the mask of t behind.
  std::vector<SQInteger> masks;
};
} // namespace

TEST(SqTypeMask, Compile)
{
  // Each letter gives one mask and | merges the next letter into the last mask: i|f is 0x2 | 0x4 =
  // 0x6. A point is -1, which has every bit set, so i|. stays -1. Spaces are skipped, and a | with
  // no type on either side is an error.
  const MaskCase cases[] = {
    {"i|f", true, {0x6}},
    {"t.", true, {0x20, -1}},
    {"a|", false, {}},
    {"", true, {}},
    {"n|s", true, {0x16}},
    {"ns", true, {0x6, 0x10}},
    {" t . s", true, {0x20, -1, 0x10}},
    {"i f", true, {0x2, 0x4}},
    {"i|.", true, {-1}},
    {"i| f", true, {0x6}},
    {"|s", false, {}},
    {"i||s", false, {}},
    {"c", true, {0x300}},
    {"obsuagpvyxr", true, {0x1, 0x8, 0x10, 0x80, 0x40, 0x400, 0x800, 0x1000, 0x4000, 0x8000, 0x10000}},
    {"tz", false, {0x20}},
  };
  SQAllocContext *ctx;
  sq_vm_createallocctx(&ctx);
  for (const MaskCase &c : cases)
  {
    SQVector<SQInteger> res(ctx);
    EXPECT_EQ(compileTypeMask(res, c.text), c.ok) << c.text;
    std::vector<SQInteger> got(res._vals, res._vals + res.size());
    EXPECT_EQ(got, c.masks) << c.text;
  }
  SQVector<SQInteger> none(ctx);
  // A null text counts as an empty one.
  EXPECT_TRUE(compileTypeMask(none, nullptr));
  EXPECT_EQ(none.size(), 0u);
  sq_vm_destroyallocctx(&ctx);
}

using SharedStateTest = SQStateTest;

TEST_F(SharedStateTest, MetamethodNamesAndIndexes)
{
  EXPECT_EQ(ss->getMetaMethodIdxByName(str("_add")), 0);
  EXPECT_EQ(ss->getMetaMethodIdxByName(str("_call")), 11);
  EXPECT_EQ(ss->getMetaMethodIdxByName(str("_inherited")), 17);
  EXPECT_EQ(ss->getMetaMethodIdxByName(str("_nothing")), -1);
  // Only string keys are looked up; an integer is not taken as an index.
  EXPECT_EQ(ss->getMetaMethodIdxByName(sqMakeInteger(0)), -1);
  EXPECT_STREQ(sqString(ss->metaMethodName(MT_TOSTRING))->_val, "_tostring");
  EXPECT_EQ(sqTable(ss->_metamethodsmap)->nodeCount(), 32);
  EXPECT_STREQ(sqString(ss->_constructoridx)->_val, "constructor");
  EXPECT_EQ(ss->_systemstrings->size(), 15u);
  EXPECT_EQ(ss->_defaultLangFeatures, 12u);
}

TEST_F(SharedStateTest, ScratchPadGrowsAndShrinks)
{
  EXPECT_EQ(ss->getScratchPad(0), nullptr);
  SQChar *p = ss->getScratchPad(100);
  ASSERT_NE(p, nullptr);
  // The buffer gets half as much again as was asked for: 100 + 50.
  EXPECT_EQ(ss->_scratchpadsize, 150);
  p[0] = 'k';
  p = ss->getScratchPad(5);
  EXPECT_EQ(ss->_scratchpadsize, 150) << "150 is below 5 x 32";
  // 4 x 32 = 128 is within 150, so the buffer is halved to 75; its contents survive.
  p = ss->getScratchPad(4);
  EXPECT_EQ(ss->_scratchpadsize, 75);
  EXPECT_EQ(p[0], 'k');
  // A negative size returns the current buffer unchanged.
  EXPECT_EQ(ss->getScratchPad(-3), p);
}

TEST_F(SharedStateTest, ReferenceTableCounts)
{
  SQObjectRef t = newTable();
  SQTable *raw = sqTable(t);
  SQRefTable &rt = ss->_refs_table;
  rt.addRef(t);
  rt.addRef(t);
  EXPECT_EQ(rt.getRefCount(t), 2u);
  // release returns true only when it drops the last reference.
  EXPECT_FALSE(rt.release(t));
  EXPECT_EQ(rt.getRefCount(t), 1u);
  SQWeakRef *w = raw->getWeakRef(ss->_alloc, OT_TABLE, 0);
  // Keeps the weak reference itself alive so that w can be read after the table has died.
  SQObjectRef wh(w);
  t.Null(); // only the reference table holds it now
  EXPECT_EQ(w->_obj._type, OT_TABLE);
  // t is null by now, so the key is rebuilt from the raw pointer.
  EXPECT_TRUE(rt.release(sqMakeObj(OT_TABLE, raw)));
  EXPECT_EQ(w->_obj._type, OT_NULL) << "the object went with its last host reference";
  EXPECT_FALSE(rt.release(sqMakeObj(OT_TABLE, raw)));
  EXPECT_EQ(rt.getRefCount(sqMakeInteger(3)), 0u);
}

TEST_F(SharedStateTest, ReferenceTableTellsTypesApartAndGrows)
{
  SQRefTable &rt = ss->_refs_table;
  rt.addRef(sqMakeInteger(5));
  rt.addRef(sqMakeFloat(5.7f));
  // 5.7 hashes by its integer part, so both keys agree in the low bits and only the type tells
  // them apart.
  EXPECT_EQ(sqHashObj(sqMakeInteger(5)) & 3, sqHashObj(sqMakeFloat(5.7f)) & 3);
  EXPECT_EQ(rt.getRefCount(sqMakeInteger(5)), 1u);
  EXPECT_EQ(rt.getRefCount(sqMakeFloat(5.7f)), 1u);
  std::vector<SQObjectRef> held;
  for (int i = 0; i < 20; i++)
  {
    held.push_back(newTable());
    rt.addRef(held.back());
    rt.addRef(held.back());
  }
  // 20 tables and the 2 numbers need 22 slots; the counts must survive the growth.
  EXPECT_GE(rt._numofslots, 22u);
  for (SQObjectRef &h : held)
    EXPECT_EQ(rt.getRefCount(h), 2u);
  for (SQObjectRef &h : held)
  {
    EXPECT_FALSE(rt.release(h));
    EXPECT_TRUE(rt.release(h));
  }
  EXPECT_TRUE(rt.release(sqMakeInteger(5)));
  EXPECT_TRUE(rt.release(sqMakeFloat(5.7f)));
  EXPECT_EQ(rt._slotused, 0u);
}

TEST_F(SharedStateTest, DestructionRunsReleaseHookFirst)
{
  static int calls;
  static SQUserPointer seen;
  calls = 0;
  ss->_foreignptr = &calls;
  ss->_releasehook = [](SQUserPointer p, SQInteger size) -> SQInteger {
    calls++;
    seen = p;
    EXPECT_EQ(size, 0);
    return 0;
  };
  // a cycle left alive at destruction is swept too (leak checkers would see it otherwise)
  SQObjectRef a = newTable(), b = newTable();
  sqTable(a)->newSlot(str("b"), b);
  sqTable(b)->newSlot(str("a"), a);
  // Each table is still held by the other, so dropping the handles frees neither; they are dropped
  // now because a handle must not outlive the state.
  a.Null();
  b.Null();
  // Called by hand so that the hook's effect can be checked inside the test.
  TearDown();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, &calls);
  // The fixture will call TearDown once more and needs a live state for it.
  SetUp();
}
