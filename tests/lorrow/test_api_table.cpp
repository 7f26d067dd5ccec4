/*
 * Drives the script VM's C API for tables and arrays and checks the returned status, the last
 * error text and the stack height. Each test builds its operands on the stack of the fixture's VM,
 * so the relative indices in a call depend on what was pushed before it. The height matters
 * because failing calls differ: some pop the key and value, others leave them for the caller to
 * remove. Several tests also freeze an object, which pushes a second, immutable handle beside the
 * plain one, and then work on the same contents through either handle.
 */
#include "tests/lorrow/sqTestVm.h"

#include <vector>

namespace
{
// Helpers that push before using a caller's index correct negative indices themselves, so a test
// passes the index as it stands before the call.
struct ApiTableTest : SQApiTest
{
  // Does not pop the slot and ignores the status, so -999 comes back when sq_getinteger stores
  // nothing. Avoid -999 as an expected value.
  SQInteger intAt(SQInteger idx)
  {
    SQInteger i = -999;
    sq_getinteger(v, idx, &i);
    return i;
  }
  void setSlot(SQInteger tableIdx, const char *key, SQInteger val)
  {
    pushStr(key);
    sq_pushinteger(v, val);
    // Key and value now lie above the table, so a table given as -1 is at -3. A failed ASSERT
    // returns from this helper only; the calling test carries on.
    ASSERT_EQ(sq_newslot(v, tableIdx < 0 ? tableIdx - 2 : tableIdx, SQFalse), SQ_OK);
  }
  // Leaves the new array on top of the stack. Each item is pushed above the array, which is then
  // at -2, and the append pops it again.
  void pushIntArray(std::initializer_list<SQInteger> items)
  {
    sq_newarray(v, 0);
    for (SQInteger i : items)
    {
      sq_pushinteger(v, i);
      sq_arrayappend(v, -2);
    }
  }
  std::vector<SQInteger> arrayItems(SQInteger idx)
  {
    std::vector<SQInteger> r;
    SQInteger n = sq_getsize(v, idx);
    for (SQInteger i = 0; i < n; i++)
    {
      sq_pushinteger(v, i);
      // The pushed index shifts a negative idx by one, for example -1 to -2. The call replaces the
      // index with the element, so one pop per round restores the stack.
      sq_rawget(v, idx < 0 ? idx - 1 : idx);
      r.push_back(intAt(-1));
      sq_poptop(v);
    }
    return r;
  }
};
} // namespace

TEST_F(ApiTableTest, NewSlotChecks)
{
  sq_newtable(v);
  EXPECT_EQ(sq_newslot(v, -1, SQFalse), SQ_ERROR);
  EXPECT_EQ(lastError(), "not enough params in the stack");
  sq_newarray(v, 0);
  pushStr("k");
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_newslot(v, -3, SQFalse), SQ_ERROR);
  EXPECT_EQ(lastError(), "cannot add slot to 'array'");
  // The failed call left key and value in place, so three pops remove them and the array and bring
  // the table back to the top.
  sq_pop(v, 3);
  sq_pushnull(v);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_newslot(v, -3, SQFalse), SQ_ERROR);
  EXPECT_EQ(lastError(), "null is not a valid key");
  EXPECT_EQ(sq_gettop(v), 3);
  sq_pop(v, 2);
  setSlot(-1, "a", 5);
  EXPECT_EQ(sq_gettop(v), 1);
  EXPECT_EQ(sq_getsize(v, -1), 1);
}

// Covers lookup through a delegate, lookup without it, and the two variants that report a miss by
// status alone.
TEST_F(ApiTableTest, GetHonoursDelegatesAndPopsKeyOnMiss)
{
  sq_newtable(v);
  sq_newtable(v);
  setSlot(-1, "inherited", 7);
  // Pops the upper table and makes it the delegate of the lower one, which is then alone on the
  // stack.
  ASSERT_EQ(sq_setdelegate(v, -2), SQ_OK);
  pushStr("inherited");
  ASSERT_EQ(sq_get(v, -2), SQ_OK);
  EXPECT_EQ(intAt(-1), 7);
  sq_poptop(v);
  pushStr("inherited");
  // The raw lookup skips the delegate, so the key that sq_get just found counts as missing here.
  // The miss pops the key, which keeps the height at 1.
  EXPECT_EQ(sq_rawget(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "the index doesn't exist");
  EXPECT_EQ(sq_gettop(v), 1);
  pushStr("nowhere");
  EXPECT_EQ(sq_get(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "the index 'nowhere' does not exist");
  EXPECT_EQ(sq_gettop(v), 1);
  // Plants a known message so that the check below can tell that neither quiet lookup overwrote
  // it.
  setError("kept");
  pushStr("nowhere");
  EXPECT_EQ(sq_getnoerror(v, -2), SQ_ERROR);
  pushStr("nowhere");
  EXPECT_EQ(sq_rawgetnoerror(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "kept");
  EXPECT_EQ(sq_gettop(v), 1);
}

TEST_F(ApiTableTest, SetOnlyWritesExistingSlots)
{
  sq_newtable(v);
  setSlot(-1, "a", 1);
  pushStr("a");
  sq_pushinteger(v, 2);
  ASSERT_EQ(sq_set(v, -3), SQ_OK);
  pushStr("b");
  sq_pushinteger(v, 3);
  EXPECT_EQ(sq_set(v, -3), SQ_ERROR);
  EXPECT_EQ(sq_gettop(v), 3) << "a failed write leaves key and value";
  sq_pop(v, 2);
  pushStr("a");
  // The slot still holds 2 from the successful write; the failed write to "b" did not disturb it.
  sq_rawget(v, -2);
  EXPECT_EQ(intAt(-1), 2);
}

TEST_F(ApiTableTest, RawSetOnFrozenAndNullKey)
{
  sq_newtable(v);
  // Freezing pushes a frozen handle at 2 and leaves the plain one at 1. Key and value then make
  // the height 4, and the refused write keeps them there.
  ASSERT_EQ(sq_freeze(v, -1), SQ_OK);
  pushStr("k");
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_rawset(v, -3), SQ_ERROR);
  EXPECT_EQ(lastError(), "trying to modify immutable 'table'");
  EXPECT_EQ(sq_gettop(v), 4);
  sq_pop(v, 2);
  sq_pushnull(v);
  sq_pushinteger(v, 1);
  // A null key is reported before immutability, although the target is the frozen handle. Unlike
  // the refusal above, this failure pops key and value, so the height returns to 2.
  EXPECT_EQ(sq_rawset(v, -3), SQ_ERROR);
  EXPECT_EQ(lastError(), "null key");
  EXPECT_EQ(sq_gettop(v), 2);
  // the unfrozen handle still writes
  pushStr("k");
  sq_pushinteger(v, 9);
  ASSERT_EQ(sq_rawset(v, 1), SQ_OK);
  pushStr("k");
  // Written through handle 1 and read through handle 2: both refer to one table, and only the
  // handle carries the immutable flag.
  ASSERT_EQ(sq_rawget(v, 2), SQ_OK);
  EXPECT_EQ(intAt(-1), 9);
  EXPECT_EQ(sq_freeze(v, 2), SQ_OK) << "freezing a frozen table again succeeds";
}

TEST_F(ApiTableTest, RawSetOnArraysAndOtherTypes)
{
  pushIntArray({1, 2, 3});
  sq_pushinteger(v, 1);
  sq_pushinteger(v, 20);
  ASSERT_EQ(sq_rawset(v, -3), SQ_OK);
  sq_pushinteger(v, 3);
  sq_pushinteger(v, 0);
  // Three elements allow indices 0 to 2, so 3 is refused instead of growing the array. Key and
  // value stay and need the explicit pop.
  EXPECT_EQ(sq_rawset(v, -3), SQ_ERROR);
  EXPECT_EQ(lastError(), "the index '3' does not exist");
  sq_pop(v, 2);
  EXPECT_EQ(arrayItems(-1), (std::vector<SQInteger>{1, 20, 3}));
  sq_pushinteger(v, 5);
  pushStr("k");
  sq_pushinteger(v, 0);
  EXPECT_EQ(sq_rawset(v, -3), SQ_ERROR);
  EXPECT_EQ(lastError(), "rawset works only on array/table/class and instance");
  // With a target of the wrong type the key and value are popped, leaving the array and the
  // integer 5.
  EXPECT_EQ(sq_gettop(v), 2);
}

TEST_F(ApiTableTest, RawGetOnArrays)
{
  pushIntArray({10, 11, 12});
  // A float index is truncated: 1.9 reads element 1, which is 11.
  sq_pushfloat(v, 1.9f);
  ASSERT_EQ(sq_rawget(v, -2), SQ_OK);
  EXPECT_EQ(intAt(-1), 11);
  sq_poptop(v);
  // Negative indices do not count from the end in a raw lookup; -1 is simply a miss.
  sq_pushinteger(v, -1);
  EXPECT_EQ(sq_rawget(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "the index doesn't exist");
  pushStr("x");
  EXPECT_EQ(sq_rawget(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "invalid index type for an array");
  pushStr("x");
  EXPECT_EQ(sq_rawgetnoerror(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "invalid index type for an array");
  EXPECT_EQ(sq_gettop(v), 1);
  sq_pushinteger(v, 3);
  pushStr("x");
  EXPECT_EQ(sq_rawget(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "rawget works only on array/table/instance and class");
}

TEST_F(ApiTableTest, DeleteSlots)
{
  sq_newtable(v);
  setSlot(-1, "a", 1);
  pushStr("a");
  // SQTrue asks for the removed value, which takes the place of the key on the stack.
  ASSERT_EQ(sq_deleteslot(v, -2, SQTrue), SQ_OK);
  EXPECT_EQ(intAt(-1), 1);
  sq_poptop(v);
  EXPECT_EQ(sq_getsize(v, -1), 0);
  pushStr("missing");
  // Deleting a missing key succeeds and yields null in place of a value.
  ASSERT_EQ(sq_rawdeleteslot(v, -2, SQTrue), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
  sq_poptop(v);
  sq_pushnull(v);
  EXPECT_EQ(sq_deleteslot(v, -2, SQFalse), SQ_ERROR);
  EXPECT_EQ(lastError(), "null is not a valid key");
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL) << "the null key stays";
  sq_poptop(v);
  // The frozen handle is pushed on top, so after the key is pushed -2 names that handle and not
  // the plain one.
  sq_freeze(v, -1);
  pushStr("a");
  EXPECT_EQ(sq_rawdeleteslot(v, -2, SQFalse), SQ_ERROR);
  EXPECT_EQ(lastError(), "trying to modify immutable 'table'");
  sq_settop(v, 0);
  sq_newarray(v, 0);
  pushStr("a");
  EXPECT_EQ(sq_deleteslot(v, -2, SQFalse), SQ_ERROR);
  EXPECT_EQ(lastError(), "wrong argument type, expected 'table' got 'array'");
}

TEST_F(ApiTableTest, Delegates)
{
  sq_newtable(v);
  // Pushes the same table again, so the next call tries to make it its own delegate.
  sq_push(v, -1);
  EXPECT_EQ(sq_setdelegate(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "delagate cycle");
  EXPECT_EQ(sq_gettop(v), 2) << "nothing popped";
  sq_poptop(v);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_setdelegate(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "unexpected type table");
  sq_poptop(v);
  ASSERT_EQ(sq_getdelegate(v, -1), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
  sq_poptop(v);
  sq_newuserdata(v, 4);
  sq_newtable(v);
  ASSERT_EQ(sq_setdelegate(v, -2), SQ_OK);
  ASSERT_EQ(sq_getdelegate(v, -1), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_TABLE);
  sq_pushnull(v);
  // The stack is table, userdata, fetched delegate, null, so -3 is the userdata. Null is accepted
  // as a delegate.
  ASSERT_EQ(sq_setdelegate(v, -3), SQ_OK);
  sq_pushinteger(v, 3);
  EXPECT_EQ(sq_getdelegate(v, -1), SQ_ERROR);
  EXPECT_EQ(lastError(), "wrong type");
}

TEST_F(ApiTableTest, DefaultDelegates)
{
  for (SQObjectType t : {OT_TABLE, OT_ARRAY, OT_STRING, OT_INTEGER, OT_FLOAT, OT_GENERATOR, OT_CLOSURE, OT_NATIVECLOSURE,
         OT_THREAD, OT_CLASS, OT_INSTANCE, OT_WEAKREF})
  {
    ASSERT_EQ(sq_getdefaultdelegate(v, t), SQ_OK) << sq_gettypename(t);
    EXPECT_EQ(sq_gettype(v, -1), OT_TABLE);
    sq_poptop(v);
  }
  sq_getdefaultdelegate(v, OT_INTEGER);
  sq_getdefaultdelegate(v, OT_FLOAT);
  // Compares the two delegates just pushed; 0 means they are equal.
  EXPECT_EQ(sq_cmp(v), 0) << "integer and float share the number delegate";
  for (SQObjectType t : {OT_BOOL, OT_NULL, OT_USERPOINTER})
  {
    EXPECT_EQ(sq_getdefaultdelegate(v, t), SQ_ERROR);
    EXPECT_EQ(lastError(), "the type doesn't have a default delegate");
  }
}

TEST_F(ApiTableTest, IterationInNodeOrder)
{
  sq_newtable(v);
  sq_pushnull(v);
  setError("kept");
  // An empty table ends the iteration at once. The end is signalled by SQ_ERROR without touching
  // the last error, and the iterator stays on the stack for the caller to pop.
  EXPECT_EQ(sq_next(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "kept");
  sq_poptop(v);
  for (SQInteger k : {3, 1, 2, 0})
  {
    sq_pushinteger(v, k);
    sq_pushinteger(v, k * 100);
    sq_newslot(v, -3, SQFalse);
  }
  std::vector<SQInteger> keys, vals;
  sq_pushnull(v);
  // Each step updates the iterator and pushes key and value above it. Both must be popped before
  // the next step, or -2 would no longer be the table.
  while (SQ_SUCCEEDED(sq_next(v, -2)))
  {
    keys.push_back(intAt(-2));
    vals.push_back(intAt(-1));
    sq_pop(v, 2);
  }
  sq_poptop(v);
  // The keys went in as 3, 1, 2, 0 but come out ascending, so insertion order is not kept.
  EXPECT_EQ(keys, (std::vector<SQInteger>{0, 1, 2, 3}));
  EXPECT_EQ(vals, (std::vector<SQInteger>{0, 100, 200, 300}));
  EXPECT_EQ(sq_gettop(v), 1);
}

TEST_F(ApiTableTest, FreezeAndClear)
{
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_freeze(v, -1), SQ_ERROR);
  EXPECT_EQ(lastError(), "Cannot freeze integer");
  EXPECT_EQ(sq_clear(v, -1), SQ_ERROR);
  EXPECT_EQ(lastError(), "clear only works on table and array");
  sq_poptop(v);
  pushIntArray({1, 2});
  ASSERT_EQ(sq_freeze(v, -1), SQ_OK);
  tagSQObject frozen;
  sq_getstackobj(v, -1, &frozen);
  EXPECT_EQ(frozen._flags & SQOBJ_FLAG_IMMUTABLE, SQOBJ_FLAG_IMMUTABLE);
  ASSERT_EQ(sq_clear(v, -1), SQ_OK) << "array functions ignore the flag";
  // Slot 1 is the plain handle; it sees the array emptied through the frozen one.
  EXPECT_EQ(sq_getsize(v, 1), 0);
  sq_newtable(v);
  setSlot(-1, "a", 1);
  ASSERT_EQ(sq_clone(v, -1), SQ_OK);
  // The clone is on top, so -2 is the original. Clearing it leaves the clone's single slot alone.
  ASSERT_EQ(sq_clear(v, -2), SQ_OK);
  EXPECT_EQ(sq_getsize(v, -2), 0);
  EXPECT_EQ(sq_getsize(v, -1), 1);
}

TEST_F(ApiTableTest, ArrayOperations)
{
  sq_newarray(v, 0);
  EXPECT_EQ(sq_arrayappend(v, -1), SQ_ERROR);
  EXPECT_EQ(lastError(), "not enough params in the stack");
  EXPECT_EQ(sq_arraypop(v, -1, SQTrue), SQ_ERROR);
  EXPECT_EQ(lastError(), "empty array");
  sq_poptop(v);
  pushIntArray({1, 2, 3});
  ASSERT_EQ(sq_arraypop(v, -1, SQTrue), SQ_OK);
  EXPECT_EQ(intAt(-1), 3);
  sq_poptop(v);
  ASSERT_EQ(sq_arrayreverse(v, -1), SQ_OK);
  // After the pop [1, 2] remains, which reverses to [2, 1].
  EXPECT_EQ(arrayItems(-1), (std::vector<SQInteger>{2, 1}));
  sq_pushinteger(v, 9);
  ASSERT_EQ(sq_arrayinsert(v, -2, 2), SQ_OK) << "inserting at the count appends";
  sq_pushinteger(v, 8);
  EXPECT_EQ(sq_arrayinsert(v, -2, 4), SQ_ERROR);
  EXPECT_EQ(lastError(), "index out of range");
  EXPECT_EQ(sq_gettop(v), 1) << "the value is popped on failure too";
  sq_pushinteger(v, 7);
  ASSERT_EQ(sq_arrayinsert(v, -2, 0), SQ_OK);
  EXPECT_EQ(arrayItems(-1), (std::vector<SQInteger>{7, 2, 1, 9}));
  // The array has four elements, so 4 is one past the last. Insertion accepts that position,
  // removal does not.
  EXPECT_EQ(sq_arrayremove(v, -1, 4), SQ_ERROR);
  EXPECT_EQ(lastError(), "index out of range");
  EXPECT_EQ(sq_arrayremove(v, -1, -1), SQ_ERROR);
  ASSERT_EQ(sq_arrayremove(v, -1, 1), SQ_OK);
  EXPECT_EQ(arrayItems(-1), (std::vector<SQInteger>{7, 1, 9}));
  EXPECT_EQ(sq_arrayresize(v, -1, -1), SQ_ERROR);
  EXPECT_EQ(lastError(), "negative size");
  ASSERT_EQ(sq_arrayresize(v, -1, 5), SQ_OK);
  EXPECT_EQ(sq_getsize(v, -1), 5);
  sq_pushinteger(v, 4);
  ASSERT_EQ(sq_rawget(v, -2), SQ_OK);
  // Growing from 3 to 5 fills the new places with null.
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
  sq_poptop(v);
  sq_newtable(v);
  EXPECT_EQ(sq_arrayreverse(v, -1), SQ_ERROR);
  EXPECT_EQ(lastError(), "wrong argument type, expected 'array' got 'table'");
}

TEST_F(ApiTableTest, WeakRefImmutabilityFollowsRequestingHandle)
{
  sq_newtable(v);                    // 1: plain handle
  ASSERT_EQ(sq_freeze(v, 1), SQ_OK); // 2: frozen handle to the same table
  sq_weakref(v, 2);                  // 3: first request comes through the frozen handle
  sq_weakref(v, 1);                  // 4: second through the plain one
  ASSERT_EQ(sq_getweakrefval(v, 4), SQ_OK);
  pushStr("k");
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_rawset(v, -3), SQ_OK) << "read through the plain request: writable";
  sq_poptop(v);
  ASSERT_EQ(sq_getweakrefval(v, 3), SQ_OK);
  pushStr("k");
  sq_pushinteger(v, 2);
  EXPECT_EQ(sq_rawset(v, -3), SQ_ERROR);
  EXPECT_EQ(lastError(), "trying to modify immutable 'table'");
  // Drops the value, the key and the strong handle fetched from the weak reference. That handle
  // would otherwise keep the table alive and spoil the last check.
  sq_settop(v, 4);
  sq_remove(v, 1);
  sq_remove(v, 1); // the table itself is gone now
  // The two removals moved the weak references down, so the one created at 3 is now at 1.
  ASSERT_EQ(sq_getweakrefval(v, 1), SQ_OK);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
}
