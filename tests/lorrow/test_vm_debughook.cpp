// Debug hooks, the runtime error handler and VM-level settings.
#include "tests/lorrow/sqVmTest.h"

#include <string.h>

namespace
{
// One recorded hook call. The texts are copied into std::string, so a test can still read them
// after the script has ended or its VM was closed.
struct Event
{
  char type;
  std::string src, func;
  SQInteger line;
};
// Global because the native hook is given no user pointer. SetUp empties it before each test.
std::vector<Event> g_events;

// Null texts become "<null>", since a std::string must not be built from a null pointer.
void nativeHook(SQVM *, SQInteger type, const SQChar *src, SQInteger line, const SQChar *func)
{
  g_events.push_back(Event{char(type), src ? src : "<null>", func ? func : "<null>", line});
}

int g_handlerCalls = 0;
bool g_handlerSawRoot = false;
std::string g_handlerError;
// Stack slot 1 holds the handler's this and slot 2 the error value. The root table is recognised
// by comparing raw pointers, so an equal copy would not pass.
SQInteger errorHandler(SQVM *v)
{
  g_handlerCalls++;
  tagSQObject self, err;
  sq_getstackobj(v, 1, &self);
  sq_getstackobj(v, 2, &err);
  g_handlerSawRoot = self._type == OT_TABLE && self._unVal.raw == v->_roottable._unVal.raw;
  g_handlerError = err._type == OT_STRING ? sqString(err)->_val : "<not a string>";
  return 0;
}
} // namespace

struct VmDebug : SQVmTest
{
  // Debug info has to be on before a test compiles its script, because line events come from
  // instructions the compiler adds.
  void SetUp() override
  {
    SQVmTest::SetUp();
    sq_enabledebuginfo(v, SQTrue);
    g_events.clear();
    g_handlerCalls = 0;
    g_handlerError.clear();
  }
  // Keeps the recorded order, so front() and back() of the result are the function's first and
  // last events.
  std::vector<Event> eventsOf(const char *func)
  {
    std::vector<Event> r;
    for (const Event &e : g_events)
      if (e.func == func)
        r.push_back(e);
    return r;
  }
};

TEST_F(VmDebug, NativeHookSeesCallsLinesAndReturns)
{
  sq_setnativedebughook(v, nativeHook);
  ASSERT_TRUE(compile("local function f(a) {\n  local b = a + 1\n  return b\n}\nreturn f(1)", "dbg.nut"));
  // The root table is the script's this, the one argument counted in the call below.
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQFalse, SQFalse), SQ_OK) << errorText();
  std::vector<Event> ev = eventsOf("f");
  // One call, two lines and one return make four.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front().type, 'c');
  EXPECT_EQ(ev.back().type, 'r');
  std::vector<SQInteger> lines;
  for (const Event &e : ev)
  {
    EXPECT_EQ(e.src, "dbg.nut");
    if (e.type == 'l')
      lines.push_back(e.line);
  }
  EXPECT_EQ(lines, (std::vector<SQInteger>{2, 3}));
  ASSERT_FALSE(eventsOf("__main__").empty());
  EXPECT_EQ(eventsOf("__main__").front().type, 'c');

  // The hook is off while its VM is finalised, then reports 'x'.
  g_events.clear();
  sq_close(v);
  // A fresh VM replaces the closed one, so the fixture's v does not dangle.
  v = sq_open(1024);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].type, 'x');
}

// In "return g()" the frame of f is reused for g. When g ends, the hook is called once for g and
// once for the frame it replaced, both times under the name of g, which keeps calls and returns
// balanced at 3 each.
TEST_F(VmDebug, FoldedTailCallReportsReturnTwice)
{
  sq_setnativedebughook(v, nativeHook);
  ASSERT_TRUE(run("local function g() { return 1 }\nlocal function f() { return g() }\nreturn f()"));
  int calls = 0, returns = 0;
  for (const Event &e : g_events)
  {
    calls += e.type == 'c';
    returns += e.type == 'r';
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(returns, 3);
  std::vector<Event> g = eventsOf("g");
  int gReturns = 0;
  for (const Event &e : g)
    gReturns += e.type == 'r';
  EXPECT_EQ(gReturns, 2);
}

TEST_F(VmDebug, ScriptHookAndRemoval)
{
  SQObjectRef hook;
  // The hook gets the event type as an integer, so ::seen['c'] in a later script finds the same
  // key. A counter is created at the first event of its type.
  ASSERT_TRUE(run("::seen <- {}; return function(type, src, line, name) {"
                  " if (!(type in ::seen)) ::seen[type] <- 0; ::seen[type]++ }",
    &hook));
  v->push(hook);
  sq_setdebughook(v);
  EXPECT_TRUE(v->_debughook);
  // Entries of the main function and f; only f has returned when the counts are read.
  EXPECT_EQ(eval("local function f() {\n return 1\n}\nf()\nreturn ::seen['c'] * 100 + ::seen['r']"), "201");
  // Null removes the hook, and the native hook pointer is empty afterwards too.
  sq_pushnull(v);
  sq_setdebughook(v);
  EXPECT_FALSE(v->_debughook);
  EXPECT_EQ(v->_debughook_native, nullptr);
  // An integer is not a hook: it stays on the stack and nothing changes.
  sq_pushinteger(v, 3);
  sq_seterrorhandler(v);
  // A count of 1 also shows that both sq_setdebughook calls above took their argument off the
  // stack.
  EXPECT_EQ(sq_gettop(v), 1);
  sq_settop(v, 0);
}

TEST_F(VmDebug, ErrorHandlerOnlyForUncaughtErrors)
{
  sq_newclosure(v, errorHandler, 0);
  sq_seterrorhandler(v);
  // Two errors are thrown but only the second leaves the script, hence one handler call.
  ASSERT_FALSE(run("try { throw \"caught\" } catch (e) {} throw \"escaped\"", nullptr, SQTrue));
  EXPECT_EQ(lastError, "escaped");
  EXPECT_EQ(g_handlerCalls, 1);
  EXPECT_TRUE(g_handlerSawRoot);
  EXPECT_EQ(g_handlerError, "escaped");

  g_handlerCalls = 0;
  // The last argument turns error reporting off: the run still fails, but the handler is not
  // called.
  ASSERT_FALSE(run("throw \"quiet\"", nullptr, SQFalse));
  EXPECT_EQ(g_handlerCalls, 0);

  // With caught errors reported, the caught one reaches the handler too.
  sq_reportcaughterrors(v, SQTrue);
  // Reporting does not disturb the catch, so the run succeeds.
  ASSERT_TRUE(run("try { throw \"caught\" } catch (e) {}", nullptr, SQTrue));
  EXPECT_EQ(g_handlerCalls, 1);
  EXPECT_EQ(g_handlerError, "caught");
}

TEST_F(VmDebug, NativeHookSeesErrorEvent)
{
  sq_setnativedebughook(v, nativeHook);
  ASSERT_FALSE(run("local x = 1\nthrow \"bad\"", nullptr, SQTrue));
  bool found = false;
  for (const Event &e : g_events)
    if (e.type == 'e')
    {
      found = true;
      // For an 'e' event the function-name argument carries the error text, so eventsOf would not
      // find it by function.
      EXPECT_EQ(e.func, "bad");
      EXPECT_EQ(e.line, 2);
    }
  EXPECT_TRUE(found);
}

TEST_F(VmDebug, VarTraceTextIsCutAndTerminated)
{
  char buf[10];
  // The filler makes a missing terminator show up in the comparison. Ten bytes hold the nine
  // characters of "vartrace " and the final zero.
  memset(buf, 'z', sizeof(buf));
  EXPECT_EQ(sq_getvartrace(v, nullptr, nullptr, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "vartrace ");
  char big[128];
  sq_getvartrace(v, nullptr, nullptr, big, sizeof(big));
  EXPECT_STREQ(big, "vartrace is disabled - use build with SQ_VAR_TRACE_ENABLED=1 option set");
}

TEST_F(VmDebug, ThreadsInheritHandlersNotErrors)
{
  sq_newclosure(v, errorHandler, 0);
  sq_seterrorhandler(v);
  sq_throwerror(v, "left over");
  SQVM *t = sq_newthread(v, 64);
  ASSERT_NE(t, nullptr);
  // The one entry is the new thread. It keeps t alive, so t must not be used once the stack is
  // cleared below.
  EXPECT_EQ(sq_gettop(v), 1);
  EXPECT_EQ(t->_errorhandler._unVal.raw, v->_errorhandler._unVal.raw);
  EXPECT_EQ(t->_lasterror._type, OT_NULL);
  EXPECT_EQ(t->_roottable._unVal.raw, v->_roottable._unVal.raw);
  EXPECT_EQ(sq_getvmstate(t), 0);
  sq_settop(v, 0);
}
