#include "sqTestVm.h"

#include <string>

using ApiDebugTest = SQVmTest;

namespace
{
SQStackInfos g_level0;
SQRESULT g_level0Res, g_pastRes, g_funcInfoRes;
std::string g_funcInfoError;
const SQChar *g_local;

SQInteger inspectingNative(SQVM *v)
{
  g_level0Res = sq_stackinfos(v, 0, &g_level0);
  SQStackInfos si;
  g_pastRes = sq_stackinfos(v, 1, &si);
  SQFunctionInfo fi;
  g_funcInfoRes = sq_getfunctioninfo(v, 0, &fi);
  sq_getlasterror(v);
  const SQChar *s = "";
  sq_getstring(v, -1, &s);
  g_funcInfoError = s;
  sq_poptop(v);
  g_local = sq_getlocal(v, 0, 0);
  return 0;
}
} // namespace

TEST_F(ApiDebugTest, StackInfosOfNativeFrame)
{
  SQStackInfos si;
  EXPECT_EQ(sq_stackinfos(v, 0, &si), SQ_ERROR) << "nothing runs";
  sq_newclosure(v, inspectingNative, 0);
  sq_setnativeclosurename(v, -1, "inspector");
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_OK);
  EXPECT_EQ(g_level0Res, SQ_OK);
  EXPECT_STREQ(g_level0.source, "NATIVE");
  EXPECT_STREQ(g_level0.funcname, "inspector");
  EXPECT_EQ(g_level0.line, -1);
  EXPECT_EQ(g_pastRes, SQ_ERROR);
  EXPECT_EQ(g_funcInfoRes, SQ_ERROR);
  EXPECT_EQ(g_funcInfoError, "the object is not a closure");
  EXPECT_EQ(g_local, nullptr);
  sq_poptop(v);

  sq_newclosure(v, inspectingNative, 0);
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_OK);
  EXPECT_STREQ(g_level0.funcname, "unknown");
}

TEST_F(ApiDebugTest, TypedStackObject)
{
  sq_pushinteger(v, 12);
  tagSQObject *o = nullptr;
  EXPECT_FALSE(sq_gettypedstackobj(v, -1, OT_TABLE, &o));
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(lastError(), "wrong argument type, expected 'table' got '12'");
  sq_pushfloat(v, 1.5f);
  EXPECT_FALSE(sq_gettypedstackobj(v, -1, OT_INTEGER, &o));
  EXPECT_EQ(lastError(), "wrong argument type, expected 'integer' got '1.5'");
  ASSERT_TRUE(sq_gettypedstackobj(v, -2, OT_INTEGER, &o));
  EXPECT_EQ(o->_unVal.nInteger, 12);
  EXPECT_EQ(sq_getlocal(v, 0, 0), nullptr);
}
