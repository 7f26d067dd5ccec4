// The crash kit in forked children: each crash kind leaves one dump of our form and runs the callback on the
// handler thread; a callback that returns, or a fault inside the kit, ends with the signal's default action.
#include "platform/crashkit/crashKit.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using testutil::readFile;

std::vector<std::string> dumpsIn(const std::string &folder)
{
  std::vector<std::string> out;
  if (DIR *d = opendir(folder.c_str()))
  {
    while (dirent *e = readdir(d))
    {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dmp") == 0)
        out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

std::string markerPath;
// Records the callback's arguments and ends the child as the launcher does.
bool recordAndExit(const char *folder, const char *id, void *, bool ok)
{
  std::string line = std::string(folder) + "|" + id + "|" + (ok ? "1" : "0") + "\n";
  int fd = open(markerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0 && write(fd, line.data(), line.size()) < 0)
    _exit(3);
  close(fd);
  _exit(1);
}
bool returnAnswer(const char *, const char *, void *, bool ok) { return ok; }
bool faultInCallback(const char *, const char *, void *, bool)
{
  *static_cast<volatile int *>(nullptr) = 1;
  return true;
}
bool refuse(void *) { return false; }

volatile int neverStop = -1;
int overflow(int n)
{
  if (n == neverStop)
    return 0;
  volatile char pad[4096];
  pad[0] = char(n);
  return overflow(n + 1) + pad[0];
}

int runChild(const std::function<void()> &body)
{
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0)
  {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

struct CrashCase
{
  const char *name;
  int signal;
  std::function<void()> crash;
};
} // namespace

TEST(CrashKit, EachCrashKindLeavesOneDumpAndEndsThroughTheCallback)
{
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer handles fatal signals and keeps shadow memory of its own: the deliberate
  // faults and dumps here meet its handlers, not only the crash kit's.
  GTEST_SKIP() << "deliberate faults and dumps: checked in the default build";
#endif
  const CrashCase cases[] = {
    {"null write", SIGSEGV, [] { *static_cast<volatile int *>(nullptr) = 7; }},
    {"stack overflow", SIGSEGV, [] { overflow(0); }},
    {"abort", SIGABRT, [] { abort(); }},
    {"trap", SIGILL, [] { __builtin_trap(); }},
    {"bus from outside", SIGBUS, [] { kill(getpid(), SIGBUS); }},
    {"fault on another thread", SIGSEGV, [] { std::thread([] { *static_cast<volatile int *>(nullptr) = 1; }).join(); }},
    {"divide", SIGFPE, [] { raise(SIGFPE); }},
  };
  for (const CrashCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    testutil::TempFolder tmp("sk_crashkit");
    std::string folder = tmp.folder("logs");
    markerPath = tmp / "marker";
    int status = runChild([&] {
      static crashkit::ExceptionHandler h(folder, nullptr, recordAndExit, nullptr, true);
      ASSERT_TRUE(h.isInstalled());
      c.crash();
      for (;;)
        pause();
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> dumps = dumpsIn(folder);
    ASSERT_EQ(dumps.size(), 1u);
    std::string id = dumps[0].substr(0, dumps[0].size() - 4);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(readFile(markerPath), folder + "|" + id + "|1\n");
    std::string dump = readFile(folder + "/" + dumps[0]);
    EXPECT_EQ(dump.rfind(std::string(crashkit::DUMP_MAGIC) + "\n", 0), 0u);
    EXPECT_NE(dump.find("\nsignal " + std::to_string(c.signal) + "\n"), std::string::npos);
    EXPECT_NE(dump.find("\nrequested 0\n"), std::string::npos);
    size_t frames = dump.find("\nframes\n0x");
    EXPECT_NE(frames, std::string::npos);
    EXPECT_NE(dump.find("\nregisters\nrip 0x"), std::string::npos);
    EXPECT_NE(dump.find("[stack]"), std::string::npos);
    EXPECT_EQ(dump.substr(dump.size() - 4), "end\n");
  }
}

TEST(CrashKit, NullWriteAddressAndReturnAddressesAreRecorded)
{
  testutil::TempFolder tmp("sk_crashkit");
  markerPath = tmp / "marker";
  runChild([&] {
    static crashkit::ExceptionHandler h(tmp.path, nullptr, recordAndExit, nullptr, true);
    static volatile uintptr_t at = 0x10;
    *reinterpret_cast<volatile int *>(at) = 1;
  });
  std::vector<std::string> dumps = dumpsIn(tmp.path);
  ASSERT_EQ(dumps.size(), 1u);
  std::string dump = readFile(tmp / dumps[0]);
  EXPECT_NE(dump.find("\naddress 0x0000000000000010\n"), std::string::npos);
  // The return address into runChild's caller lies in the test binary: more than the pc is listed.
  size_t f = dump.find("\nframes\n");
  size_t m = dump.find("\nmaps\n");
  ASSERT_LT(f, m);
  std::string frames = dump.substr(f + 8, m - f - 8);
  EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 2);
}

TEST(CrashKit, ACallbackThatReturnsOrFaultsLeavesTheDefaultAction)
{
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer handles fatal signals and keeps shadow memory of its own: the deliberate
  // faults and dumps here meet its handlers, not only the crash kit's.
  GTEST_SKIP() << "deliberate faults and dumps: checked in the default build";
#endif
  struct Case
  {
    const char *name;
    crashkit::DumpCallback cb;
  } cases[] = {{"returns", returnAnswer}, {"faults", faultInCallback}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    testutil::TempFolder tmp("sk_crashkit");
    int status = runChild([&] {
      static crashkit::ExceptionHandler h(tmp.path, nullptr, c.cb, nullptr, true);
      raise(SIGABRT);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(dumpsIn(tmp.path).size(), 1u);
  }
}

TEST(CrashKit, RequestedDumpRunsOnTheHandlerThreadAndReturns)
{
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer handles fatal signals and keeps shadow memory of its own: the deliberate
  // faults and dumps here meet its handlers, not only the crash kit's.
  GTEST_SKIP() << "deliberate faults and dumps: checked in the default build";
#endif
  testutil::TempFolder tmp("sk_crashkit");
  // What was there before the kit: the default action, or a sanitizer's own handler.
  struct sigaction before;
  sigaction(SIGSEGV, nullptr, &before);
  struct Seen
  {
    std::string id;
    bool ok = false;
    std::thread::id thread;
  } seen;
  auto cb = [](const char *, const char *id, void *ctx, bool ok) {
    Seen *s = static_cast<Seen *>(ctx);
    s->id = id;
    s->ok = ok;
    s->thread = std::this_thread::get_id();
    return ok;
  };
  {
    crashkit::ExceptionHandler h(tmp.path + "/", nullptr, cb, &seen, true);
    ASSERT_TRUE(h.writeDump());
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(seen.ok);
    std::string dump = readFile(tmp / (seen.id + ".dmp"));
    EXPECT_NE(dump.find("\nsignal 0\n"), std::string::npos);
    EXPECT_NE(dump.find("\nrequested 1\n"), std::string::npos);
    ASSERT_TRUE(h.writeDump());
    EXPECT_EQ(dumpsIn(tmp.path).size(), 2u);
  }
  // Uninstalled: the previous action is back, a second kit can install.
  struct sigaction now;
  sigaction(SIGSEGV, nullptr, &now);
  EXPECT_EQ(now.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
  EXPECT_EQ(reinterpret_cast<void *>(now.sa_handler), reinterpret_cast<void *>(before.sa_handler));
  crashkit::ExceptionHandler again(tmp.path, refuse, cb, &seen, true);
  EXPECT_TRUE(again.isInstalled());
  // A refusing filter: no file, the callback hears of the failure.
  EXPECT_FALSE(again.writeDump());
  EXPECT_FALSE(seen.ok);
  EXPECT_EQ(dumpsIn(tmp.path).size(), 2u);
}

TEST(CrashKit, UnwritableFolderReportsFailureToTheCallback)
{
  bool seenOk = true;
  auto cb = [](const char *, const char *, void *ctx, bool ok) {
    *static_cast<bool *>(ctx) = ok;
    return ok;
  };
  crashkit::ExceptionHandler h("/nonexistent/sk/crash", nullptr, cb, &seenOk, true);
  EXPECT_FALSE(h.writeDump());
  EXPECT_FALSE(seenOk);
}
