/*
 * Checks interned strings: equal text gives one object, found through a hash and a full comparison
 * in the state's string table. The tests follow a string from create, which adds no reference,
 * through handles to its removal from the table, and also cover hash values, table growth and
 * iteration by byte. Because strings stay in the table only while they live, several tests compare
 * slot counts before and after.
 */
#include "tests/lorrow/sqTestState.h"

#include <string>

using StringTest = SQStateTest;

TEST_F(StringTest, InterningGivesOneObject)
{
  SQString *a = SQString::create(ss, "hello", -1);
  SQObjectRef hold(a);
  SQUnsignedInteger countBefore = a->_uiRef;
  // The length 5 cuts the text to "hello", so the existing object is returned; -1 takes the length
  // from the terminator.
  SQString *b = SQString::create(ss, "hello world", 5);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->_uiRef, countBefore);
  EXPECT_EQ(a->_len, 5);
  EXPECT_EQ(a->_val[5], 0);
  EXPECT_NE(SQString::create(ss, "hellO", -1), a);
}

TEST_F(StringTest, HashValues)
{
  // These are the FNV-1a start value and prime; with no bytes to mix in, the start value is the
  // result.
  EXPECT_EQ(sqHashString("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(SQString::create(ss, "", 0)->_hash, 0xcbf29ce484222325ull);
  // one byte: (basis ^ 'a') * prime
  EXPECT_EQ(sqHashString("a", 1), (0xcbf29ce484222325ull ^ 0x61ull) * 0x100000001b3ull);
  // bytes above 0x7f are sign-extended before mixing
  EXPECT_EQ(sqHashString("\xff", 1), (0xcbf29ce484222325ull ^ 0xffffffffffffffffull) * 0x100000001b3ull);
  // short strings hash from the last byte to the first
  SQHash h = 0xcbf29ce484222325ull;
  // The order is c, b, a; hashing forwards would give another value.
  h = (h ^ SQHash('c')) * 0x100000001b3ull;
  h = (h ^ SQHash('b')) * 0x100000001b3ull;
  h = (h ^ SQHash('a')) * 0x100000001b3ull;
  EXPECT_EQ(sqHashString("abc", 3), h);
}

TEST_F(StringTest, LongStringsDifferingInSkippedBytesShareHashButNotIdentity)
{
  std::string a(100, 'x'), b(100, 'x');
  // step is 100/32+1 = 4 from i = 100 down while i > 3: bytes 99, 95, ... 3 are sampled; byte 0 is not
  b[0] = 'y';
  EXPECT_EQ(sqHashString(a.data(), 100), sqHashString(b.data(), 100));
  SQObjectRef sa(SQString::create(ss, a.data(), 100));
  SQObjectRef sb(SQString::create(ss, b.data(), 100));
  // Equal hashes put both in the same slot, so create has to compare the bytes before it reuses a
  // string.
  EXPECT_NE(sqString(sa), sqString(sb));
  EXPECT_EQ(sqString(sa), SQString::create(ss, a.data(), 100));
}

TEST_F(StringTest, TableDoublesOnFifthString)
{
  SQStringTable st(ss);
  EXPECT_EQ(st._numofslots, 4u);
  std::string names[5] = {"s1", "s2", "s3", "s4", "s5"};
  SQObjectRef keep[5];
  for (int i = 0; i < 4; i++)
    keep[i] = sqMakeObj(OT_STRING, st.add(names[i].c_str(), -1));
  EXPECT_EQ(st._numofslots, 4u);
  // Four strings fill the 4 slots; the fifth doubles them to 8, and the old strings must still be
  // found afterwards.
  keep[4] = sqMakeObj(OT_STRING, st.add(names[4].c_str(), -1));
  EXPECT_EQ(st._numofslots, 8u);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(st.add(names[i].c_str(), -1), sqString(keep[i]));
  // strings of this private table go back to it
  for (int i = 0; i < 5; i++)
  {
    SQString *s = sqString(keep[i]);
    // The handle is emptied by hand without releasing, because a normal release would look for the
    // string in the state's table and not in st.
    keep[i]._type = OT_NULL;
    keep[i]._unVal.raw = 0;
    st.remove(s);
  }
  EXPECT_EQ(st._slotused, 0u);
}

TEST_F(StringTest, ReleasedStringLeavesTheTable)
{
  // The state has interned names of its own, so only the difference is compared.
  SQUnsignedInteger before = ss->_stringtable->_slotused;
  {
    SQObjectRef s = str("transient-string");
    EXPECT_EQ(ss->_stringtable->_slotused, before + 1);
  }
  EXPECT_EQ(ss->_stringtable->_slotused, before);
  SQObjectRef again = str("transient-string");
  EXPECT_EQ(sqString(again)->_uiRef, 1u);
}

TEST_F(StringTest, ByteIteration)
{
  // The literal is split because 'a' is a hex digit and would otherwise become part of the \xff
  // escape.
  SQObjectRef s(SQString::create(ss,
    "\xff"
    "a",
    2));
  SQObjectRef k, v;
  // Null starts the walk and the result is the next position. Bytes are read as signed, so 0xff is
  // -1; after the last byte next returns -1.
  SQInteger n = sqString(s)->next(sqMakeNull(), k, v);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(sqInteger(k), 0);
  EXPECT_EQ(sqInteger(v), -1);
  n = sqString(s)->next(sqMakeInteger(n), k, v);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(sqInteger(k), 1);
  EXPECT_EQ(sqInteger(v), 97);
  EXPECT_EQ(sqString(s)->next(sqMakeInteger(n), k, v), -1);
}

TEST_F(StringTest, NeverReferencedStringIsFreedWithTheState)
{
  // interned with count 0 and never held: the state's destruction frees it (leak checkers watch this)
  SQString *s = SQString::create(ss, "interned but never held", -1);
  EXPECT_EQ(s->_uiRef, 0u);
}
