/*
 * Checks what the debugging calls report about running frames, locals, function handles and failed
 * operations. The native functions run inside sq_call, where the frames under inspection exist,
 * and copy what they see into namespace globals. The test bodies compare those globals once the
 * call has returned. Level 0 is the native itself and level 1 is its caller.
 */
#include "tests/lorrow/sqTestVm.h"

#include <string.h>
#include <string>

using ApiDebugTest = SQApiTest;

namespace
{
SQStackInfos g_level0;
SQRESULT g_level0Res, g_pastRes, g_funcInfoRes;
std::string g_funcInfoError;
const SQChar *g_local;

// Called straight from the host, so level 1 lies past the end of the call chain and has to fail.
// The error text is fetched by pushing it, copying it into a std::string and popping it again.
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
  // A null name means no value was pushed, so there is nothing to pop here.
  g_local = sq_getlocal(v, 0, 0);
  return 0;
}
} // namespace

TEST_F(ApiDebugTest, StackInfosOfNativeFrame)
{
  SQStackInfos si;
  // Before sq_call there is no frame at all, so even level 0 is refused.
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

  // This closure gets no name, so the reported name falls back to "unknown".
  sq_newclosure(v, inspectingNative, 0);
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_OK);
  EXPECT_STREQ(g_level0.funcname, "unknown");
}

TEST_F(ApiDebugTest, TypedStackObject)
{
  sq_pushinteger(v, 12);
  tagSQObject *o = nullptr;
  // The message quotes the offending value, 12, while the expected side is a type name. The out
  // pointer stays null on failure.
  EXPECT_FALSE(sq_gettypedstackobj(v, -1, OT_TABLE, &o));
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(lastError(), "wrong argument type, expected 'table' got '12'");
  sq_pushfloat(v, 1.5f);
  EXPECT_FALSE(sq_gettypedstackobj(v, -1, OT_INTEGER, &o));
  EXPECT_EQ(lastError(), "wrong argument type, expected 'integer' got '1.5'");
  // Index -2 reaches the 12 that still lies under the 1.5.
  ASSERT_TRUE(sq_gettypedstackobj(v, -2, OT_INTEGER, &o));
  EXPECT_EQ(o->_unVal.nInteger, 12);
  EXPECT_EQ(sq_getlocal(v, 0, 0), nullptr);
}

namespace
{
struct ScriptDebugTest : SQApiTest
{
  // The ASSERT macros return from this helper alone, so a test carries on after a failed compile
  // or call.
  void run(const char *src)
  {
    ASSERT_EQ(sq_compilebuffer(v, src, SQInteger(strlen(src)), "dbg.nut", SQFalse), SQ_OK) << lastError();
    sq_pushroottable(v);
    ASSERT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_OK) << lastError();
    sq_poptop(v);
  }
  void registerNative(const char *name, SQNativeFunction f)
  {
    // sq_newslot takes the key and closure off the stack, which leaves the root table for the
    // final pop.
    sq_pushroottable(v);
    pushStr(name);
    sq_newclosure(v, f, 0);
    sq_setnativeclosurename(v, -1, name);
    ASSERT_EQ(sq_newslot(v, -3, SQFalse), SQ_OK);
    sq_poptop(v);
  }
};

SQStackInfos g_caller;
std::string g_localNames[3];
SQInteger g_localValues[3];

// sq_getlocal pushes a value when it returns a name, so the pop must depend on n. A value that is
// no integer, such as `this`, leaves -1 in its slot.
SQInteger captureCaller(SQVM *v)
{
  sq_stackinfos(v, 1, &g_caller);
  for (int i = 0; i < 3; i++)
  {
    const SQChar *n = sq_getlocal(v, 1, SQUnsignedInteger(i));
    g_localNames[i] = n ? n : "<none>";
    g_localValues[i] = -1;
    if (n)
    {
      sq_getinteger(v, -1, &g_localValues[i]);
      sq_poptop(v);
    }
  }
  return 0;
}
} // namespace

TEST_F(ScriptDebugTest, CallerLevelAndLocals)
{
  registerNative("probe", captureCaller);
  run("#allow-func-decl-sugar\n"
      "local captured = 7\n"
      "function outerfn() {\n"
      "  local first = 3\n"
      "  probe(captured)\n"
      "  return first\n"
      "}\n"
      "outerfn()\n");
  EXPECT_STREQ(g_caller.funcname, "outerfn");
  EXPECT_STREQ(g_caller.source, "dbg.nut");
  EXPECT_EQ(g_caller.line, 5);
  EXPECT_EQ(g_localNames[0], "captured");
  EXPECT_EQ(g_localValues[0], 7);
  // then the live locals in record order (a record is written when its scope closes, so `this` comes last)
  EXPECT_EQ(g_localNames[1], "first");
  EXPECT_EQ(g_localValues[1], 3);
  EXPECT_EQ(g_localNames[2], "this");
}

TEST_F(ScriptDebugTest, FunctionInfoOfHandles)
{
  run("#allow-func-decl-sugar\nfunction named() { return 1 }\n");
  sq_pushroottable(v);
  pushStr("named");
  ASSERT_EQ(sq_get(v, -2), SQ_OK);
  tagSQObject fn;
  sq_getstackobj(v, -1, &fn);
  SQFunctionInfo fi;
  ASSERT_EQ(sq_getobjfuncinfo(v, &fn, &fi), SQ_OK);
  EXPECT_STREQ(fi.name, "named");
  EXPECT_STREQ(fi.source, "dbg.nut");
  EXPECT_EQ(fi.line, 2);
  EXPECT_NE(fi.funcid, nullptr);
  const char *src = "return 5";
  // The compiled script is never called, since its function info can be read from the closure
  // alone.
  ASSERT_EQ(sq_compilebuffer(v, src, SQInteger(strlen(src)), "main.nut", SQFalse), SQ_OK);
  tagSQObject mainfn;
  sq_getstackobj(v, -1, &mainfn);
  ASSERT_EQ(sq_getobjfuncinfo(v, &mainfn, &fi), SQ_OK);
  EXPECT_STREQ(fi.source, "main.nut");
}

TEST_F(ScriptDebugTest, ErrorTextsShowValuesCut)
{
  // The 80-character key is cut to its first 50 characters in the message.
  std::string longKey(80, 'q');
  sq_newtable(v);
  pushStr(longKey.c_str());
  EXPECT_EQ(sq_get(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "the index '" + std::string(50, 'q') + "' does not exist");
  sq_pushinteger(v, 7);
  // Index -2 is the table again because the failed get removed its key. Had the key stayed, this
  // would index the long string.
  EXPECT_EQ(sq_get(v, -2), SQ_ERROR);
  EXPECT_EQ(lastError(), "the index '7' does not exist");
  sq_pushfloat(v, 1.5f);
  // The text names the top value first, then the one below it.
  sq_cmp(v);
  EXPECT_EQ(lastError(), "comparison between '1.5' and 'table'");
}
