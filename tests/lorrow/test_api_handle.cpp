/*
 * Exercises the calls that take a tagSQObject handle instead of a stack index. Most tests build a
 * value on the VM stack, copy its handle out with stackObj and pass the handle's address. Such a
 * copy adds no reference, so the value has to stay on the stack while the handle is in use.
 * Results of sq_directget differ: they carry a reference of their own that the caller gives back
 * with sq_release.
 */
#include "tests/lorrow/sqTestVm.h"

#include <cmath>
#include <limits>

using ApiHandleTest = SQApiTest;

namespace
{
tagSQObject stackObj(SQVM *v, SQInteger idx)
{
  tagSQObject o;
  sq_getstackobj(v, idx, &o);
  return o;
}
} // namespace

TEST_F(ApiHandleTest, ObjIsTrue)
{
  struct Case
  {
    tagSQObject o;
    SQBool truth;
  };
  tagSQObject f0, fneg0, fnan, fhalf, i0, i5, bf, n, up0;
  f0._type = fneg0._type = fnan._type = fhalf._type = OT_FLOAT;
  // The whole union is cleared first, because writing a narrower float would leave the other bytes
  // indeterminate.
  f0._unVal.raw = fneg0._unVal.raw = fnan._unVal.raw = fhalf._unVal.raw = 0;
  f0._unVal.fFloat = 0.0f;
  fneg0._unVal.fFloat = -0.0f;
  fnan._unVal.fFloat = std::numeric_limits<SQFloat>::quiet_NaN();
  fhalf._unVal.fFloat = 0.5f;
  i0._type = i5._type = OT_INTEGER;
  i0._unVal.nInteger = 0;
  i5._unVal.nInteger = 5;
  bf._type = OT_BOOL;
  bf._unVal.raw = 0;
  sq_resetobject(&n);
  up0._type = OT_USERPOINTER;
  up0._unVal.raw = 0;
  // Negative zero has a set sign bit, and NaN counts as true in plain C++, yet both must be false
  // here. A test on the raw bits would get them wrong.
  Case cases[] = {{f0, 0}, {fneg0, 0}, {fnan, 0}, {fhalf, 1}, {i0, 0}, {i5, 1}, {bf, 0}, {n, 0}, {up0, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(sq_objistrue(&c.o), c.truth) << sq_gettypename(c.o._type);
  // Strings and tables are true whatever they hold, even when empty.
  sq_pushstring(v, "", 0);
  tagSQObject s = stackObj(v, -1);
  EXPECT_EQ(sq_objistrue(&s), 1u);
  sq_newtable(v);
  tagSQObject t = stackObj(v, -1);
  EXPECT_EQ(sq_objistrue(&t), 1u);
}

TEST_F(ApiHandleTest, ObjCmp)
{
  sq_pushinteger(v, 1);
  sq_pushfloat(v, 1.0f);
  sq_pushstring(v, "a", -1);
  sq_pushnull(v);
  // Positive indexes count from the bottom starting at 1, so they follow the push order.
  tagSQObject i = stackObj(v, 1), f = stackObj(v, 2), s = stackObj(v, 3), n = stackObj(v, 4);
  // The return value tells whether the two can be compared, and the order comes back through res.
  // The 99 shows whether res was written.
  SQInteger res = 99;
  EXPECT_TRUE(sq_objcmp(v, &i, &f, &res));
  EXPECT_EQ(res, 0);
  res = 99;
  EXPECT_FALSE(sq_objcmp(v, &s, &i, &res));
  EXPECT_EQ(res, 99) << "result untouched";
  // Null can be compared with a string and sorts below it.
  EXPECT_TRUE(sq_objcmp(v, &n, &s, &res));
  EXPECT_LT(res, 0);
}

TEST_F(ApiHandleTest, DirectGetOwnsItsResult)
{
  // The first table stays empty and gets the second as its delegate, so "deleg" can be found only
  // through the delegate.
  sq_newtable(v);
  sq_newtable(v);
  pushStr("deleg");
  sq_newtable(v);
  sq_newslot(v, -3, SQFalse);
  ASSERT_EQ(sq_setdelegate(v, -2), SQ_OK);
  tagSQObject t = stackObj(v, -1);
  pushStr("deleg");
  tagSQObject key = stackObj(v, -1);
  setError("kept");
  tagSQObject out;
  ASSERT_EQ(sq_directget(v, &t, &key, &out, SQFalse), SQ_OK);
  EXPECT_EQ(out._type, OT_TABLE);
  // The delegate's slot holds this table too, so a count of 1 covers just the reference taken for
  // the caller. Releasing it returns true because it was the last.
  EXPECT_EQ(sq_getrefcount(v, &out), 1u);
  EXPECT_TRUE(sq_release(v, &out));
  EXPECT_EQ(sq_directget(v, &t, &key, &out, SQTrue), SQ_ERROR) << "raw skips the delegate";
  pushStr("nope");
  tagSQObject missing = stackObj(v, -1);
  // A missing key is reported by the return value alone, and the earlier error text must survive.
  EXPECT_EQ(sq_directget(v, &t, &missing, &out, SQFalse), SQ_ERROR);
  EXPECT_EQ(lastError(), "kept");
  EXPECT_EQ(sq_gettop(v), 3) << "nothing pushed";
}

TEST_F(ApiHandleTest, DirectGetKeepsMetamethodResultAlive)
{
  // _get builds a fresh table that nothing else holds
  sq_newtable(v);
  sq_newtable(v);
  pushStr("_get");
  sq_newclosure(
    v,
    [](SQVM *vm) -> SQInteger {
      sq_newtable(vm);
      return 1;
    },
    0);
  sq_newslot(v, -3, SQFalse);
  sq_setdelegate(v, -2);
  tagSQObject t = stackObj(v, -1);
  pushStr("anything");
  tagSQObject key = stackObj(v, -1);
  tagSQObject out;
  ASSERT_EQ(sq_directget(v, &t, &key, &out, SQFalse), SQ_OK);
  ASSERT_EQ(out._type, OT_TABLE);
  // The reference taken by sq_directget is what keeps the table alive through this collection.
  // Without it, the push below would use a dead object.
  sq_collectgarbage(v);
  sq_pushobject(v, out);
  EXPECT_EQ(sq_getsize(v, -1), 0) << "still a live table";
  sq_poptop(v);
  EXPECT_TRUE(sq_release(v, &out));
}

TEST_F(ApiHandleTest, UserDataAndFuncInfo)
{
  SQUserPointer payload = sq_newuserdata(v, 8);
  tagSQObject ud = stackObj(v, -1);
  // The tag starts non-null, so reading null afterwards proves that it was written.
  SQUserPointer p = nullptr, tag = &p;
  ASSERT_EQ(sq_objgetuserdata(&ud, &p, &tag), SQ_OK);
  EXPECT_EQ(p, payload);
  EXPECT_EQ(tag, nullptr);
  sq_newtable(v);
  tagSQObject t = stackObj(v, -1);
  EXPECT_EQ(sq_objgetuserdata(&t, &p, nullptr), SQ_ERROR);
  sq_newclosure(
    v, [](SQVM *) -> SQInteger { return 0; }, 0);
  tagSQObject nc = stackObj(v, -1);
  SQFunctionInfo fi;
  // A native closure is refused just like a table, as there is no script function to describe.
  EXPECT_EQ(sq_getobjfuncinfo(v, &nc, &fi), SQ_ERROR);
  EXPECT_EQ(sq_getobjfuncinfo(v, &t, &fi), SQ_ERROR);
}

TEST_F(ApiHandleTest, ArrayHelpers)
{
  sq_newarray(v, 0);
  sq_pushinteger(v, 3);
  sq_arrayappend(v, -2);
  sq_pushfloat(v, -2.5f);
  sq_arrayappend(v, -2);
  sq_pushbool(v, SQTrue);
  sq_arrayappend(v, -2);
  sq_pushstring(v, "x", -1);
  sq_arrayappend(v, -2);
  sq_pushinteger(v, 0x100000007ll);
  sq_arrayappend(v, -2);
  tagSQObject a = stackObj(v, -1);
  // The nines reveal writes beyond the requested count, which out[4] checks below.
  SQFloat out[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(sq_objarraygetfloats(&a, -1, 1, out), SQ_ERROR);
  // Starting at 2 and reading 4 would need 6 elements, but the array has 5.
  EXPECT_EQ(sq_objarraygetfloats(&a, 2, 4, out), SQ_ERROR);
  EXPECT_EQ(sq_objarraygetfloats(&a, 100, 0, out), SQ_OK) << "an empty request succeeds at once";
  EXPECT_EQ(sq_objarraygetfloats(&a, 0, 1, nullptr), SQ_ERROR);
  // The bulk reader converts true to 1 and turns the string into 0 without failing, whereas the
  // single-element readers below return the caller's default for a string.
  ASSERT_EQ(sq_objarraygetfloats(&a, 0, 4, out), SQ_OK);
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(out[1], -2.5f);
  EXPECT_EQ(out[2], 1.0f);
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_EQ(out[4], 9.0f);
  EXPECT_EQ(sq_objarraygetint(&a, 0, -1), 3);
  // Conversion drops the fraction towards zero, so -2.5 gives -2 and not -3.
  EXPECT_EQ(sq_objarraygetint(&a, 1, -1), -2);
  EXPECT_EQ(sq_objarraygetint(&a, 2, -1), 1);
  EXPECT_EQ(sq_objarraygetint(&a, 3, -1), -1);
  EXPECT_EQ(sq_objarraygetint(&a, 4, -1), 7) << "low 32 bits";
  EXPECT_EQ(sq_objarraygetint(&a, 5, -1), -1);
  EXPECT_EQ(sq_objarraygetfloat(&a, 1, 7.0f), -2.5f);
  EXPECT_EQ(sq_objarraygetfloat(&a, 3, 7.0f), 7.0f);
  EXPECT_EQ(sq_objarraygetfloat(&a, -1, 7.0f), 7.0f);
  tagSQObject n;
  sq_resetobject(&n);
  // A handle that is no array yields the default, the same as an index out of range.
  EXPECT_EQ(sq_objarraygetint(&n, 0, 5), 5);
}
