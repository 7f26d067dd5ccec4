/*
 * Covers the calls that work on the VM stack by index: pushing, reading, resizing, comparing and
 * converting values. Positive indexes count from 1 at the bottom and negative ones from -1 at the
 * top, so each push or pop shifts what a negative index means. Output variables are often preset
 * to unlikely values, to show whether a call wrote them. Several tests also fix whether a failed
 * read sets an error text.
 */
#include "tests/lorrow/sqTestVm.h"

#include <cmath>
#include <limits>

using ApiStackTest = SQApiTest;

TEST_F(ApiStackTest, PushStringLengths)
{
  // An explicit length cuts the text, and the stored string is still terminated.
  sq_pushstring(v, "abc", 2);
  const SQChar *s;
  SQInteger len;
  ASSERT_EQ(sq_getstringandsize(v, -1, &s, &len), SQ_OK);
  EXPECT_EQ(len, 2);
  EXPECT_STREQ(s, "ab");
  // With a null pointer the length decides: -1 pushes null, while 0 pushes an empty string.
  sq_pushstring(v, nullptr, -1);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
  sq_pushstring(v, nullptr, 0);
  ASSERT_EQ(sq_gettype(v, -1), OT_STRING);
  EXPECT_EQ(sq_getsize(v, -1), 0);
  EXPECT_EQ(sq_gettop(v), 3);
}

TEST_F(ApiStackTest, TopManagement)
{
  sq_pushinteger(v, 1);
  sq_pushinteger(v, 2);
  sq_pushinteger(v, 3);
  // Setting the top to its present height changes nothing.
  sq_settop(v, 3);
  EXPECT_EQ(sq_gettop(v), 3);
  // Removing the bottom value moves the others down, so 2 is now at index 1 and 3 at index 2.
  sq_remove(v, 1);
  SQInteger i;
  ASSERT_EQ(sq_getinteger(v, 1, &i), SQ_OK);
  EXPECT_EQ(i, 2);
  ASSERT_EQ(sq_getinteger(v, 2, &i), SQ_OK);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(sq_gettop(v), 2);
  // The new slots are filled with null.
  sq_settop(v, 5);
  EXPECT_EQ(sq_gettop(v), 5);
  EXPECT_EQ(sq_gettype(v, -1), OT_NULL);
  sq_push(v, 1);
  ASSERT_EQ(sq_getinteger(v, -1, &i), SQ_OK);
  EXPECT_EQ(i, 2);
  EXPECT_EQ(sq_gettype(v, -1), sq_gettype(v, sq_gettop(v)));
  // Six values minus two minus one leaves three.
  sq_pop(v, 2);
  sq_poptop(v);
  EXPECT_EQ(sq_gettop(v), 3);
  sq_settop(v, 0);
  EXPECT_EQ(sq_gettop(v), 0);
}

TEST_F(ApiStackTest, NumberReaders)
{
  sq_pushfloat(v, -2.7f);
  sq_pushbool(v, 7); // any non-zero is true
  sq_pushstring(v, "x", -1);
  sq_pushfloat(v, std::numeric_limits<SQFloat>::quiet_NaN());
  SQInteger i = 99;
  ASSERT_EQ(sq_getinteger(v, 1, &i), SQ_OK);
  // The fraction is dropped towards zero, so -2.7 gives -2.
  EXPECT_EQ(i, -2);
  ASSERT_EQ(sq_getinteger(v, 2, &i), SQ_OK);
  EXPECT_EQ(i, 1);
  // A failed number read neither writes its output nor replaces the last error.
  setError("previous");
  i = 99;
  EXPECT_EQ(sq_getinteger(v, 3, &i), SQ_ERROR);
  EXPECT_EQ(i, 99);
  EXPECT_EQ(lastError(), "previous");
  ASSERT_EQ(sq_getinteger(v, 4, &i), SQ_OK);
  // Casting NaN to an integer is undefined in C++, so the fixed result 0 has to be a rule of the
  // reader.
  EXPECT_EQ(i, 0) << "NaN converts to 0";
  SQFloat f = 5;
  // The readers differ in strictness: sq_getinteger takes a bool, sq_getfloat refuses it, and
  // sq_getbool accepts nothing but a bool among the types tried here.
  EXPECT_EQ(sq_getfloat(v, 2, &f), SQ_ERROR);
  EXPECT_EQ(f, 5);
  sq_pushinteger(v, 3);
  ASSERT_EQ(sq_getfloat(v, -1, &f), SQ_OK);
  EXPECT_EQ(f, 3.0f);
  SQBool b = 5;
  EXPECT_EQ(sq_getbool(v, -1, &b), SQ_ERROR);
  ASSERT_EQ(sq_getbool(v, 2, &b), SQ_OK);
  EXPECT_EQ(b, 1u);
}

TEST_F(ApiStackTest, TruthValues)
{
  struct Case
  {
    // Lambdas without captures convert to plain function pointers, so each case can carry its own
    // push.
    void (*push)(SQVM *);
    SQBool truth;
  } cases[] = {
    {[](SQVM *v) { sq_pushfloat(v, 0.0f); }, 0},
    {[](SQVM *v) { sq_pushfloat(v, -0.0f); }, 0},
    {[](SQVM *v) { sq_pushfloat(v, std::numeric_limits<SQFloat>::quiet_NaN()); }, 0},
    {[](SQVM *v) { sq_pushfloat(v, 0.5f); }, 1},
    {[](SQVM *v) { sq_pushstring(v, "", 0); }, 1},
    {[](SQVM *v) { sq_newtable(v); }, 1},
    {[](SQVM *v) { sq_pushnull(v); }, 0},
    {[](SQVM *v) { sq_pushinteger(v, 0); }, 0},
    {[](SQVM *v) { sq_pushinteger(v, 5); }, 1},
    {[](SQVM *v) { sq_pushuserpointer(v, nullptr); }, 0},
  };
  for (const Case &c : cases)
  {
    c.push(v);
    // 77 is neither truth value, so a call that wrote nothing would fail the comparison.
    SQBool b = 77;
    sq_tobool(v, -1, &b);
    EXPECT_EQ(b, c.truth) << sq_gettypename(sq_gettype(v, -1));
    sq_poptop(v);
  }
  sq_pushinteger(v, 5);
  tagSQObject o;
  sq_getstackobj(v, -1, &o);
  // The handle reader gives 0 for the integer 5, though sq_tobool finds the same value true.
  EXPECT_EQ(sq_objtobool(&o), 0u) << "no truth conversion on handles";
}

TEST_F(ApiStackTest, SizesAndTypeErrors)
{
  sq_newuserdata(v, 16);
  // The reported size is larger than the 16 bytes asked for.
  EXPECT_EQ(sq_getsize(v, -1), 24);
  sq_newarray(v, 3);
  EXPECT_EQ(sq_getsize(v, -1), 3);
  sq_newtable(v);
  EXPECT_EQ(sq_getsize(v, -1), 0);
  sq_pushinteger(v, 1);
  EXPECT_EQ(sq_getsize(v, -1), -1);
  EXPECT_EQ(lastError(), "unexpected type integer");
  sq_pushinteger(v, 7);
  const SQChar *s;
  EXPECT_EQ(sq_getstring(v, -1, &s), SQ_ERROR);
  EXPECT_EQ(lastError(), "wrong argument type, expected 'string' got '7'");
  SQUserPointer p;
  EXPECT_EQ(sq_getuserpointer(v, -1, &p), SQ_ERROR);
  EXPECT_EQ(lastError(), "wrong argument type, expected 'userdata' got '7'");
  // The temporary std::string dies at the end of this statement, so the push depends on the VM
  // keeping its own copy. The error text below shows the first 50 of the 80 characters.
  sq_pushstring(v, std::string(80, 'k').c_str(), -1);
  SQVM *thread;
  EXPECT_EQ(sq_getthread(v, -1, &thread), SQ_ERROR);
  EXPECT_EQ(lastError(), "wrong argument type, expected 'thread' got '" + std::string(50, 'k') + "'");
  EXPECT_STREQ(sq_gettypename(OT_CLOSURE), "function");
  // A value that is no known type tag still yields printable text instead of null.
  EXPECT_STREQ(sq_gettypename(SQObjectType(0x40000)), "<unknown>");
}

TEST_F(ApiStackTest, UserDataAndPointers)
{
  // An odd size of 5 bytes must not spoil the 8-byte alignment of the payload.
  SQUserPointer payload = sq_newuserdata(v, 5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(payload) % 8, 0u);
  SQUserPointer p = nullptr, tag = reinterpret_cast<SQUserPointer>(1);
  ASSERT_EQ(sq_getuserdata(v, -1, &p, &tag), SQ_OK);
  EXPECT_EQ(p, payload);
  EXPECT_EQ(tag, nullptr);
  int x;
  sq_pushuserpointer(v, &x);
  ASSERT_EQ(sq_getuserpointer(v, -1, &p), SQ_OK);
  EXPECT_EQ(p, &x);
  tagSQObject o;
  sq_getstackobj(v, -1, &o);
  EXPECT_EQ(sq_objtouserpointer(&o), &x);
  // User pointers are plain values without reference counting, so the count is 0.
  EXPECT_EQ(sq_objrefcount(v, &o), 0u);
}

TEST_F(ApiStackTest, HashAndHandleReaders)
{
  sq_pushinteger(v, -5);
  // An integer hashes to its own value as unsigned, and a float to its truncated integer, so 3.9
  // gives 3.
  EXPECT_EQ(sq_gethash(v, -1), SQHash(-5));
  sq_pushfloat(v, 3.9f);
  EXPECT_EQ(sq_gethash(v, -1), 3u);
  sq_pushstring(v, "", 0);
  EXPECT_EQ(sq_gethash(v, -1), 0xcbf29ce484222325ull);
  sq_pushnull(v);
  EXPECT_EQ(sq_gethash(v, -1), 0u);
  tagSQObject o;
  // Index -3 is the 3.9, below the empty string and the null.
  sq_getstackobj(v, -3, &o);
  EXPECT_EQ(sq_objtointeger(&o), 3);
  EXPECT_FLOAT_EQ(sq_objtofloat(&o), 3.9f);
  // The string reader does not convert: a number gives a null pointer, while an empty string gives
  // a valid pointer to "".
  EXPECT_EQ(sq_objtostring(&o), nullptr);
  sq_getstackobj(v, -2, &o);
  EXPECT_STREQ(sq_objtostring(&o), "");
  EXPECT_GE(sq_objrefcount(v, &o), 1u);
  sq_resetobject(&o);
  EXPECT_EQ(o._type, OT_NULL);
  EXPECT_EQ(o._unVal.raw, 0u);
}

TEST_F(ApiStackTest, RootAndConstTables)
{
  sq_pushinteger(v, 1);
  // A refused value is not popped, so the same integer serves for the second setter and must be
  // removed by hand.
  EXPECT_EQ(sq_setroottable(v), SQ_ERROR);
  EXPECT_EQ(lastError(), "invalid type");
  EXPECT_EQ(sq_gettype(v, -1), OT_INTEGER) << "the wrong value stays";
  EXPECT_EQ(sq_setconsttable(v), SQ_ERROR);
  EXPECT_EQ(lastError(), "invalid type, expected table");
  sq_poptop(v);
  sq_pushconsttable(v);
  pushStr("SQOBJ_FLAG_IMMUTABLE");
  ASSERT_EQ(sq_rawget(v, -2), SQ_OK);
  SQInteger flag = 0;
  sq_getinteger(v, -1, &flag);
  EXPECT_EQ(flag, 1);
  // sq_rawget replaced the key with its value, so the value and the constant table are what
  // remains.
  sq_pop(v, 2);
  sq_newtable(v);
  tagSQObject t;
  sq_getstackobj(v, -1, &t);
  // On success the table is popped. The copied handle can still be compared because the VM now
  // holds the table as its root.
  ASSERT_EQ(sq_setroottable(v), SQ_OK);
  EXPECT_EQ(sq_gettop(v), 0);
  sq_pushroottable(v);
  tagSQObject r;
  sq_getstackobj(v, -1, &r);
  EXPECT_EQ(r._unVal.pTable, t._unVal.pTable);
  sq_pushregistrytable(v);
  EXPECT_EQ(sq_gettype(v, -1), OT_TABLE);
}

TEST_F(ApiStackTest, MoveBetweenThreads)
{
  // The new thread is also pushed on v's stack, and that reference keeps t alive during the test.
  SQVM *t = sq_newthread(v, 64);
  ASSERT_NE(t, nullptr);
  sq_pushinteger(v, 42);
  sq_move(t, v, -1);
  SQInteger i = 0;
  ASSERT_EQ(sq_getinteger(t, -1, &i), SQ_OK);
  EXPECT_EQ(i, 42);
  sq_pushthread(v, t);
  SQVM *got = nullptr;
  ASSERT_EQ(sq_getthread(v, -1, &got), SQ_OK);
  EXPECT_EQ(got, t);
}

TEST_F(ApiStackTest, CompareTopWithBelow)
{
  sq_pushinteger(v, 1);
  sq_pushinteger(v, 2);
  // The sign describes the top relative to the value below: 2 over 1 is positive. An integer and a
  // float of equal value compare as 0.
  EXPECT_GT(sq_cmp(v), 0);
  sq_pushfloat(v, 2.0f);
  EXPECT_EQ(sq_cmp(v), 0);
}

TEST_F(ApiStackTest, ReserveStack)
{
  // The 4000 pushes fit within the 5000 reserved slots, and reading index 1 shows that the bottom
  // value survived them.
  EXPECT_EQ(sq_reservestack(v, 5000), SQ_OK);
  for (int i = 0; i < 4000; i++)
    sq_pushinteger(v, i);
  EXPECT_EQ(sq_gettop(v), 4000);
  SQInteger i = 0;
  sq_getinteger(v, 1, &i);
  EXPECT_EQ(i, 0);
}

TEST_F(ApiStackTest, ReserveStackRefusedInsideMetamethod)
{
  // Static, so that the captureless lambda can write it.
  static SQRESULT reserveResult;
  sq_newtable(v); // object
  sq_newtable(v); // its delegate
  pushStr("_get");
  sq_newclosure(
    v,
    [](SQVM *vm) -> SQInteger {
      // The request for 1048576 slots is far beyond the current stack, so it cannot be met without
      // resizing.
      reserveResult = sq_reservestack(vm, 1 << 20);
      sq_pushinteger(vm, 1);
      return 1;
    },
    0);
  ASSERT_EQ(sq_newslot(v, -3, SQFalse), SQ_OK);
  ASSERT_EQ(sq_setdelegate(v, -2), SQ_OK);
  pushStr("missing");
  // The key is absent from the object, so the lookup goes to the delegate's _get. The refusal text
  // stays readable even though _get goes on to return a value.
  sq_get(v, -2);
  EXPECT_EQ(reserveResult, SQ_ERROR);
  EXPECT_EQ(lastError(), "cannot resize stack while in a metamethod");
}

TEST_F(ApiStackTest, TypeofAndTostring)
{
  sq_newarray(v, 0);
  // Both calls push their result and leave the source value below it, so -1 is the new string.
  ASSERT_EQ(sq_typeof(v, -1), SQ_OK);
  const SQChar *s;
  sq_getstring(v, -1, &s);
  EXPECT_STREQ(s, "array");
  sq_pushinteger(v, -12);
  ASSERT_EQ(sq_tostring(v, -1), SQ_OK);
  sq_getstring(v, -1, &s);
  EXPECT_STREQ(s, "-12");
}
