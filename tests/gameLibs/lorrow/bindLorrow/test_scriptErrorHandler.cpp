// Call-stack text, error header and the host error callback.
#include "gameLibs/lorrow/bindLorrow/scriptErrorHandler.h"
#include "tests/gameLibs/lorrow/bindLorrowEx/lorbindTestVm.h"

#include <string.h>
#include <vector>

using namespace lorbind_test;

namespace
{
// dump() is a plain native function without user data, so it talks to the tests through these
// globals: g_size and g_layout are set before the script runs, g_stack and g_written are read
// after it.
std::string g_stack;
int g_written;
int g_size;
int g_layout;

SQInteger dump(SQVM *v)
{
  // One byte more than the formatter is told about, so the terminator written below stays inside
  // the vector even when g_written equals g_size. The '#' filling keeps untouched bytes from
  // passing for a terminator.
  std::vector<char> b(size_t(g_size) + 1, '#');
  g_written = format_script_call_stack(v, b.data(), g_size, g_layout);
  b[size_t(g_written)] = 0;
  g_stack = b.data();
  return 0;
}

struct CallStackText : ::testing::Test
{
  ScriptVm vm;
  void SetUp() override
  {
    // Large enough that a test sees the whole text unless it lowers the size itself.
    g_size = 1 << 20;
    g_layout = CALLSTACK_FULL;
    g_out.clear();
    g_err.clear();
    sq_pushroottable(vm.v);
    sq_pushstring(vm.v, "dump", -1);
    sq_newclosure(vm.v, dump, 0);
    // Takes the name and the closure off the stack and stores them in the root table, which lies
    // at -3 while both are above it; the root table itself then still has to be popped.
    sq_newslot(vm.v, -3, SQFalse);
    sq_poptop(vm.v);
  }
  // Runs a script under a chosen source name, which the frames and error texts then show. The
  // result of sq_call is not tested, because some callers throw on purpose; raising errors is
  // switched on so that the installed handler is called.
  void runAs(const char *source, const char *src)
  {
    ASSERT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(vm.v, src, SQInteger(strlen(src)), source, SQTrue)));
    sq_pushroottable(vm.v);
    sq_call(vm.v, 1, SQFalse, SQTrue);
    // Removes the compiled closure. sq_call pops its one argument, the root table, but leaves the
    // closure, and no return value was asked for.
    sq_poptop(vm.v);
  }
  static int count(const std::string &s, const std::string &what)
  {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
      n++;
    return n;
  }
};

TEST_F(CallStackText, SmallBufferHoldsWhatFits)
{
  // Five bytes leave room for four characters and the terminator, so "CALLSTACK:" is cut to "CALL"
  // and the reported length is 4.
  g_size = 5;
  vm.run("dump()");
  EXPECT_EQ(g_written, 4);
  EXPECT_EQ(g_stack, "CALL");
}

TEST_F(CallStackText, FullLayoutFramesAndLocals)
{
  // Of the three similar names only no_dump_x starts with "no_dump_" and is left out. no_dumpx
  // lacks the second underscore and xno_dump_ does not have the prefix at its start, so both are
  // listed.
  runAs("dir/main.nut", "local no_dump_x = 1, no_dumpx = 2, xno_dump_ = 3, t = {}, s = \"str\", f = 0.5, n = null\n"
                        "local g = function() { dump() }\n"
                        "g()");
  EXPECT_EQ(g_stack.rfind("CALLSTACK:\n*FUNCTION [(main.nut:2)()] dir/main.nut line [2]\n"
                          "*FUNCTION [__main__()] dir/main.nut line [3]\n\nLOCALS\n",
              0),
    0u)
    << g_stack;
  EXPECT_NE(g_stack.find("\nLOCALS\n"), std::string::npos);
  EXPECT_EQ(g_stack.find("[no_dump_x]"), std::string::npos);
  EXPECT_NE(g_stack.find("[no_dumpx] 2\n"), std::string::npos);
  EXPECT_NE(g_stack.find("[xno_dump_] 3\n"), std::string::npos);
  // A table is shown by its address, which differs from run to run, so the check ends at "0x".
  EXPECT_NE(g_stack.find("[t] TABLE 0x"), std::string::npos);
  EXPECT_NE(g_stack.find("[s] \"str\"\n"), std::string::npos);
  EXPECT_NE(g_stack.find("[f] 0.5\n"), std::string::npos);
  EXPECT_NE(g_stack.find("[n] NULL\n"), std::string::npos);
}

TEST_F(CallStackText, CompactLayoutOfThirtyLevels)
{
  g_layout = CALLSTACK_COMPACT;
  runAs("dir/deep.nut", "\nlocal function rec(n) { if (n == 0) { dump(); return 0 } local r = rec(n - 1); return r }\n"
                        "rec(29)");
  EXPECT_EQ(g_stack.rfind("CALLSTACK:\nrec dir/deep.nut:2\nrec deep:2\n", 0), 0u) << g_stack;
  // The compact layout says less the deeper it goes: level 1 has the full path, the next 10 the
  // short name, the next 12 a "?" for the source. That is 23 levels; one line with "?" stands for
  // the rest.
  EXPECT_EQ(count(g_stack, "rec deep:2\n"), 10); // levels 2..11
  EXPECT_EQ(count(g_stack, "rec ?:2\n"), 12);    // levels 12..23
  EXPECT_NE(g_stack.find("rec ?:2\n?\n\nLOCALS\n"), std::string::npos);
  EXPECT_NE(g_stack.find("n=0\n"), std::string::npos);
}

TEST_F(CallStackText, CompactStringLocalsAreCut)
{
  g_layout = CALLSTACK_COMPACT;
  // Both strings pass the 100 characters that are kept, but they end differently: 103 characters
  // close with a quote, while 107 end in "..." and the full length.
  std::string s103(103, 'a'), s107(107, 'b');
  std::string src = "local a = \"" + s103 + "\", b = \"" + s107 + "\"\ndump()";
  vm.run(src.c_str());
  EXPECT_NE(g_stack.find("a=\"" + std::string(100, 'a') + "\"\n"), std::string::npos) << g_stack;
  EXPECT_NE(g_stack.find("b=\"" + std::string(100, 'b') + "...(107)\n"), std::string::npos) << g_stack;
}

std::string g_cbText, g_cbSource;
int g_cbLine, g_cbCalls;
// Has static storage, so it outlives the VM whose handler was given it.
char g_hostBuf[4096];
void host_cb(SQVM *, const char *text, const char *source, int line)
{
  g_cbCalls++;
  g_cbText = text;
  g_cbSource = source;
  g_cbLine = line;
}
// Does nothing; that a native debug hook is set is what changes the handler's behaviour.
void debug_hook(SQVM *, SQInteger, const SQChar *, SQInteger, const SQChar *) {}

TEST_F(CallStackText, RuntimeHandlerPrintsAndCallsTheHost)
{
  EXPECT_FALSE(has_script_error_handler(vm.v));
  install_script_error_handler(vm.v, host_cb, g_hostBuf, sizeof(g_hostBuf));
  EXPECT_TRUE(has_script_error_handler(vm.v));
  g_cbCalls = 0;
  runAs("err.nut", "local x = 5\nthrow \"boom\"");
  EXPECT_EQ(g_out.rfind("AN ERROR HAS OCCURED [boom]\nCALLSTACK:\n", 0), 0u) << g_out;
  EXPECT_EQ(g_cbCalls, 1);
  EXPECT_EQ(g_cbText, g_out);
  EXPECT_EQ(g_cbSource, "err.nut");
  EXPECT_EQ(g_cbLine, 2);

  g_out.clear();
  // A table has no text to show as the error, so the header says "unknown".
  runAs("err.nut", "throw {}");
  EXPECT_EQ(g_out.rfind("AN ERROR HAS OCCURED [unknown]\nCALLSTACK:\n", 0), 0u) << g_out;

  // Emptied so that the text found below must come from the third error.
  g_hostBuf[0] = 0;
  sq_setnativedebughook(vm.v, debug_hook);
  runAs("err.nut", "throw \"hooked\"");
  // The calls so far came from "boom" and the thrown table. With the debug hook set the third
  // error does not reach the callback, yet its text is still written to the host buffer.
  EXPECT_EQ(g_cbCalls, 2);
  EXPECT_EQ(std::string(g_hostBuf).rfind("AN ERROR HAS OCCURED [hooked]", 0), 0u);
}

TEST_F(CallStackText, CompileErrorsGoToTheErrorPrinter)
{
  reinstall_script_error_handler(vm.v);
  const char *bad = "local = 1";
  EXPECT_TRUE(SQ_FAILED(sq_compilebuffer(vm.v, bad, SQInteger(strlen(bad)), "bad.nut", SQTrue)));
  EXPECT_EQ(g_err.rfind("bad.nut line = (1) column = (", 0), 0u) << g_err;
}

TEST_F(CallStackText, PrintCallStackUsesThePlainPrintFunction)
{
  sq_pushroottable(vm.v);
  sq_pushstring(vm.v, "pcs", -1);
  sq_newclosure(
    vm.v,
    [](SQVM *v) -> SQInteger {
      print_script_call_stack(v, CALLSTACK_FULL);
      return 0;
    },
    0);
  sq_newslot(vm.v, -3, SQFalse);
  sq_poptop(vm.v);
  vm.run("pcs()");
  EXPECT_EQ(g_out.rfind("CALLSTACK:\n*FUNCTION [", 0), 0u) << g_out;
  // The call stack goes through the ordinary print function even though it is mostly seen with
  // errors.
  EXPECT_TRUE(g_err.empty());
}
} // namespace
