/*
 * Drives the fatal error, assertion, quit and crash signal paths and checks what they leave
 * behind. Code that ends the process runs as a lambda in run_in_child; the parent then judges the
 * exit code or signal, the captured stderr text and, where a log was started, the log file. Hooks
 * and callbacks are process-wide pointers, so these tests set them inside the child and the parent
 * keeps its own. The assertion tests run mainly in the parent, where gtest-spi macros absorb the
 * failures raised on purpose.
 */
#include "engine2/base/fatalError.h"

#include "engine2/base/typedFormat.h"

#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/platformHelpers.h"
#include "engine2/base/timeUtil.h"

#include "tests/engine2/osApiWrappers/forkChild.h"

#include <atomic>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{
// Writes straight to descriptor 2, so no text waits in a stdio buffer that an abrupt exit would
// lose. A failed or short write is ignored.
void say(const char *s)
{
  if (write(2, s, strlen(s)) < 0)
  {}
}
} // namespace

TEST(FatalError, LogsPositionMessageAndStackThenExits1)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), true, false, 0, false);
    FmtArg a[] = {make_fmt_arg_int(5)};
    fatal_error("../src/thing.cpp", 12, true, "boom %d", a, 1);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  std::string s = testutil::readFile(log);
  // The position loses its leading "../", and "boom %d" with the single argument 5 becomes "boom
  // 5".
  EXPECT_NE(s.find("FATAL ERROR:\nsrc/thing.cpp,12:\n    boom 5\nCall stack ("), std::string::npos) << s;
  EXPECT_NE(s.find("Exit with code 1\n"), std::string::npos);
  // The same text is expected in a second file, named after the log with ".fatal" added.
  EXPECT_NE(testutil::readFile(log + ".fatal").find("FATAL ERROR:\nsrc/thing.cpp,12:\n    boom 5\n"), std::string::npos);
}

static void quit_cb_a() { say("quit-a\n"); }
static void quit_cb_b() { say("quit-b\n"); }

TEST(FatalError, QuitCallbacksOnlyWithQuit)
{
  ChildResult with = run_in_child([] {
    quit_callbacks[0] = quit_cb_a;
    quit_callbacks[1] = quit_cb_b;
    SK_FATAL("with quit");
  });
  ASSERT_TRUE(with.exited);
  EXPECT_EQ(with.exitCode, 1);
  // Both positions are checked against npos before they are compared. npos is the largest size_t,
  // so a missing "quit-b" would otherwise satisfy a < b.
  size_t a = with.err.find("quit-a\n"), b = with.err.find("quit-b\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  // fatal text reaches stderr when there is no log
  EXPECT_NE(with.err.find("FATAL ERROR:\n"), std::string::npos);
  EXPECT_NE(with.err.find("    with quit\n"), std::string::npos);

  ChildResult without = run_in_child([] {
    quit_callbacks[0] = quit_cb_a;
    // With false as the third argument the process still ends, but the callback in slot 0 stays
    // silent and the exit code is 255 instead of 1.
    fatal_error(__FILE__, __LINE__, false, "no quit", nullptr, 0);
  });
  ASSERT_TRUE(without.exited);
  EXPECT_EQ(without.exitCode, 255);
  EXPECT_EQ(without.err.find("quit-a"), std::string::npos);
}

static void pre_hook() { say("pre\n"); }
static bool handler_true(const char *msg, const char *stack, const char *file, int line)
{
  // %.11s keeps just the first 11 characters of the stack text, "Call stack " with its trailing
  // space. The rest varies between runs and could not be matched.
  char buf[256];
  snprintf(buf, sizeof(buf), "handler msg=%s file=%s line=%d stack=%.11s\n", msg, file, line, stack);
  say(buf);
  return true;
}
static void post_hook(const char *title, const char *msg, const char *stack)
{
  char buf[256];
  snprintf(buf, sizeof(buf), "post title=%s msg=%s\n", title, msg);
  say(buf);
}

TEST(FatalError, HooksRunInOrderWithTheTexts)
{
  ChildResult r = run_in_child([] {
    pre_fatal_callback = pre_hook;
    fatal_handler = handler_true;
    post_fatal_callback = post_hook;
    FmtArg a[] = {make_fmt_arg_text("x")};
    fatal_error("./a/b.cpp", 3, true, "bad %s", a, 1);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  // Each hook leaves its own mark on stderr, so the order of the marks gives the order of the
  // calls: pre hook, fatal text, handler, post hook. The handler is also expected to get the
  // finished message and the path without "./".
  size_t pre = r.err.find("pre\n");
  size_t fatal = r.err.find("FATAL ERROR:\na/b.cpp,3:\n    bad x\n");
  size_t handler = r.err.find("handler msg=bad x file=a/b.cpp line=3 stack=Call stack \n");
  size_t post = r.err.find("post title=FATAL ERROR msg=bad x\n");
  ASSERT_NE(pre, std::string::npos) << r.err;
  ASSERT_NE(fatal, std::string::npos) << r.err;
  ASSERT_NE(handler, std::string::npos) << r.err;
  ASSERT_NE(post, std::string::npos) << r.err;
  EXPECT_LT(pre, fatal);
  EXPECT_LT(fatal, handler);
  EXPECT_LT(handler, post);
}

// There is no return statement because the nested fatal_error ends the process.
static bool reentering_handler(const char *, const char *, const char *, int)
{
  say("outer handler\n");
  fatal_error("inner.cpp", 1, true, "inner", nullptr, 0); // must not run this handler again
}

TEST(FatalError, FatalInsideHookSkipsThatHook)
{
  ChildResult r = run_in_child([] {
    fatal_handler = reentering_handler;
    fatal_error("outer.cpp", 1, true, "outer", nullptr, 0);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  size_t first = r.err.find("outer handler\n");
  ASSERT_NE(first, std::string::npos);
  // The search starts one past the first match, so it can only find a second run of the handler.
  EXPECT_EQ(r.err.find("outer handler\n", first + 1), std::string::npos);
  EXPECT_NE(r.err.find("    inner\n"), std::string::npos);
}

// Set by the second thread's handler and polled by the first thread, hence atomic.
static std::atomic<bool> second_done{false};
static bool release_handler(const char *msg, const char *, const char *, int)
{
  if (strcmp(msg, "second") == 0)
  {
    say("second handler\n");
    second_done = true;
  }
  return false; // lets another thread's fatal error proceed
}
// Runs as the post hook of both fatal errors. The test on the message stops the second one from
// starting yet another thread. The wait is bounded at 500 steps of 10 ms, about 5 seconds, so if
// the quit lock were still held the child would end without the "second handler" text instead of
// hanging.
static void wait_for_second(const char *, const char *msg, const char *)
{
  if (strcmp(msg, "first") != 0)
    return;
  // Detached, since this thread may itself end the process and a join could then wait on it for
  // good.
  std::thread([] { fatal_error("t.cpp", 2, true, "second", nullptr, 0); }).detach();
  for (int i = 0; i < 500 && !second_done; i++)
    sleep_ms(10);
}

TEST(FatalError, HandlerAnsweringFalseReleasesQuitLock)
{
  ChildResult r = run_in_child([] {
    init_quit_critsec();
    fatal_handler = release_handler;
    post_fatal_callback = wait_for_second;
    fatal_error("t.cpp", 1, true, "first", nullptr, 0);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("second handler\n"), std::string::npos) << r.err;
}

TEST(FatalError, LongMessageIsCut)
{
  // Of 6000 characters 4095 should remain. The first search pins the cut text between its indent
  // and the newline, and the second proves that no longer run exists.
  std::string big(6000, 'm');
  ChildResult r = run_in_child([&] { fatal_error("f.cpp", 1, true, big.c_str(), nullptr, 0); });
  ASSERT_TRUE(r.exited);
  EXPECT_NE(r.err.find("    " + std::string(4095, 'm') + "\n"), std::string::npos);
  EXPECT_EQ(r.err.find(std::string(4096, 'm')), std::string::npos);
}

TEST(FatalError, PrintfForms)
{
  ChildResult r = run_in_child([] { fatal_printf("printf %d/%s", 4, "z"); });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("    printf 4/z\n"), std::string::npos);
  // The noquit form ends with 255, the same code as fatal_error with false as its third argument.
  ChildResult nq = run_in_child([] { fatal_printf_noquit("nq"); });
  ASSERT_TRUE(nq.exited);
  EXPECT_EQ(nq.exitCode, 255);
}

TEST(AssertFailure, Text)
{
  char buf[1024];
  // The bool picks the first word, "verify" for true and "assert" for false. A null last argument
  // drops the blank line and the explanation after the condition.
  build_assert_failure_text(buf, sizeof(buf), true, "main", 7, "f", "x > 0", nullptr);
  EXPECT_STREQ(buf, "verify failed in main:7,f() :\n\"x > 0\"\n");
  build_assert_failure_text(buf, sizeof(buf), false, "a.cpp", 1, "g", "p", "why");
  EXPECT_STREQ(buf, "assert failed in a.cpp:1,g() :\n\"p\"\n\nwhy\n");
  std::string big(2000, 'c');
  // The 1024-byte buffer holds 1023 characters and the terminator. When the text does not fit, the
  // dots take the last three places, 1020 to 1022, and the returned length is that of the cut
  // text.
  EXPECT_EQ(build_assert_failure_text(buf, sizeof(buf), false, "a", 1, "g", big.c_str(), nullptr), 1023);
  EXPECT_EQ(strlen(buf), 1023u);
  EXPECT_STREQ(buf + 1020, "...");
}

static std::vector<std::string> captured;
// Expands the format with its arguments before storing the result as "level:text". A condition
// passed as part of the format, and not as an argument, would have its '%' read as a conversion
// here.
static int capture_hook(int level, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  char buf[2048];
  format_typed(buf, sizeof(buf), fmt, args, count);
  captured.push_back(std::to_string(level) + ":" + buf);
  return 0;
}

TEST(AssertFailure, ReportLogsTextAsData)
{
  // The vector outlives the test, so entries from an earlier repeat in the same process would
  // upset the count below.
  captured.clear();
  log_hook_t old = set_log_hook(capture_hook);
  static int v;
  v = 0;
  // Each failed check also fails the running test.
  EXPECT_NONFATAL_FAILURE(SK_ASSERTF(v == 1, "v is %d (%s)", v, "bad"), "v is 0 (bad)");
  EXPECT_NONFATAL_FAILURE(SK_VERIFY(v % 2 == 1), "\"v % 2 == 1\""); // '%' in the condition stays literal
  SK_ASSERT(v == 0);
  // Put back before the ASSERT below, which returns from the test on failure and would leave the
  // hook installed.
  set_log_hook(old);
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_NE(captured[0].find("1:assert failed in "), std::string::npos);
  EXPECT_NE(captured[0].find(":\n\"v == 1\"\n\nv is 0 (bad)\n"), std::string::npos) << captured[0];
  EXPECT_NE(captured[1].find("\"v % 2 == 1\"\n"), std::string::npos) << captured[1];
  // Index 2 is just past the "1:" that capture_hook puts in front.
  EXPECT_EQ(captured[1].find("verify failed in "), 2u);
}

TEST(AssertFailure, FailsTheRunningTestOnAnyThread)
{
  // The check fails on a thread other than the one running the test, which the plain macro would
  // not intercept. The join keeps that failure inside the macro's scope.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([] { SK_VERIFY(1 + 1 == 3); }).join(), "\"1 + 1 == 3\"");
}

// The whole road: a test program whose test failed a check reports that test failed and exits 1. The test runs
// itself again as a child program, which trips the check.
TEST(AssertFailure, FailedCheckFailsTheTestProgram)
{
  // The variable marks the child run. Returning here keeps the child from starting a child of its
  // own.
  if (getenv("SK_TRIP_ONE_CHECK"))
  {
    static int shelves = 2;
    SK_ASSERT(shelves == 3);
    return;
  }
  ChildResult r = run_in_child([] {
    // gtest prints its results to stdout while the parent searches the captured stderr, so both go
    // to one descriptor. The redirection survives execl.
    dup2(2, 1);
    setenv("SK_TRIP_ONE_CHECK", "1", 1);
    unsetenv("GTEST_TOTAL_SHARDS"); // the one test filtered must run
    unsetenv("GTEST_SHARD_INDEX");
    execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=AssertFailure.FailedCheckFailsTheTestProgram", (char *)nullptr);
    // Reached only if execl fails; 127 cannot be mistaken for the expected 1.
    _exit(127);
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("assert failed in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"shelves == 3\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[  FAILED  ] AssertFailure.FailedCheckFailsTheTestProgram"), std::string::npos) << r.err;
}

TEST(QuitProgram, RestartPassesStoredArguments)
{
  struct
  {
    int stored;
    std::vector<const char *> extra;
    const char *want;
  } cases[] = {
    {40, {}, "27 x\n"},       // only the first 31 entries survive
    {3, {"a", "b"}, "1 a\n"}, // extras follow the stored ones
  };
  for (auto &c : cases)
  {
    ChildResult r = run_in_child([&] {
      static std::vector<char *> argv;
      argv = {(char *)"/bin/sh", (char *)"-c", (char *)"echo \"$# $0\" >&2"};
      while (int(argv.size()) < c.stored)
        argv.push_back((char *)"x");
      argv.push_back(nullptr);
      set_quit_program_command_line(c.stored, argv.data());
      std::vector<const char *> extra = c.extra;
      // The extra list ends with a null, so an empty list is still a valid one.
      extra.push_back(nullptr);
      quit_program(0, true, extra.data());
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, c.want);
  }
}

TEST(QuitProgram, ExitCodeAndLog)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), false, false, 0, false);
    quit_callbacks[0] = quit_cb_a;
    quit_program(7);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.err, "quit-a\n");
  EXPECT_NE(testutil::readFile(log).find("Exit with code 7\n"), std::string::npos);
}

TEST(CrashSignal, HandlerWritesNoteAndReraises)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  ChildResult r = run_in_child([&] {
    // A core limit of zero keeps the deliberate crash from leaving a core file.
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_CORE, &rl);
    start_debug_log(log.c_str(), true, false, 0, false);
    debug("before crash");
    flushDebugFile();
    // Left in the buffer on purpose: this line must reach the file although the process dies by a
    // signal.
    debug("buffered, not flushed");
    install_crash_signal_handlers();
    raise(SIGSEGV);
    say("survived\n");
  });
  // The child must die by SIGSEGV itself, not exit normally after the handler has written its
  // note.
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGSEGV);
  std::string note = std::string("see crash log in ~/Library/Logs/DiagnosticReports/") + get_process_name() +
                     "_*.crash (signal 11)\n";
  EXPECT_NE(r.err.find(note), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("survived"), std::string::npos);
  std::string s = testutil::readFile(log);
  EXPECT_NE(s.find("before crash"), std::string::npos);
  size_t buffered = s.find("buffered, not flushed");
  EXPECT_NE(buffered, std::string::npos);
  EXPECT_GT(s.find("[E]  " + note), buffered) << s;
}

TEST(FatalMisc, CrashDumpNameDemoModeAndExceptions)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), false, false, 0, false);
    setupCrashDumpFileName();
    say(get_crash_dump_base_path());
    say("|");
    // A timeout of 0 never counts as expired here, while 1 ms has run out after the 5 ms sleep.
    // Leaving demo mode clears the expired state even with the same timeout.
    set_demo_mode(true, 0);
    say(is_demo_mode() && !demo_idle_expired() ? "demo|" : "bad|");
    set_demo_mode(true, 1);
    sleep_ms(5);
    say(demo_idle_expired() ? "expired|" : "bad|");
    set_demo_mode(false, 1);
    say(!demo_idle_expired() ? "normal|" : "bad|");
    check_constant_tsc();
    check_constant_tsc();
    close_debug_log();
    // With the log closed, the mirror carries the exception report to stderr, where it follows
    // "normal|" directly.
    set_system_log_mirror(stderr);
    reportException(ExceptionRecord{5, "boom"}, true);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 2);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_TRUE(r.err.rfind(log + "-", 0) == 0) << r.err;
  EXPECT_NE(r.err.find(".dmp|demo|expired|normal|reportException: code=5boom"), std::string::npos) << r.err;
  std::string s = testutil::readFile(log);
  EXPECT_NE(s.find("[F]  setupCrashDumpFileName dbgCrashDumpPath = '" + log + "-"), std::string::npos) << s;
  EXPECT_NE(s.find("force DEMO mode, timeout=0 ms, idleStartT="), std::string::npos);
  size_t tsc = s.find("constant tsc");
  // The line may be absent altogether; if present, the two calls must have logged it just once.
  if (tsc != std::string::npos)
  {
    EXPECT_EQ(s.find("constant tsc", tsc + 1), std::string::npos); // checked once
  }
}
