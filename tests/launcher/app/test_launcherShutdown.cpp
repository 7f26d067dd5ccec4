// The downloader's release at shutdown under the watchdog's raised limit: a release that hangs past it
// ends the process with code 100 once the logs are flushed; one within it gives the running limit back.
#include "engine2/base/debugLog.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixWatchdog.h"
#include "tests/launcher/fakeDownloader/fakeDownloader.h"
#include "launcher/base/launcherContext.h"
#include "launcher/app/launcherStartup.h"
#include "platform/app/singleInstance.h"
#include "tests/testUtil/freshProcess.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
void toEngineLog(const char *text) { debug("%s", text); }

struct ShutdownRun
{
  int status = -1;
  std::string log;
};

// shutdownLauncher in a fresh process of this program whose downloader takes RELEASE_MS to release, under a
// release limit of LIMIT seconds. Not in a plain fork: the watchdog ticks on the process-wide timer thread,
// which a fork of a process that started it earlier holds without the thread. The child ends with 0 when
// the shutdown gave the running limit back and cleared the terminate hook, 3 when not; the watchdog's own
// end is 100.
ShutdownRun runShutdown(int releaseMs, int limit)
{
  if (const char *logPath = getenv("SK_SHUTDOWN_CHILD_LOG"))
  {
    start_debug_log(logPath);
    // Lines reach the file only through the shutdown's flushes and the terminate hook's.
    set_debug_file_autoflush(false);
    IxLog::secondaryNewline = false;
    IxLog::setSecondarySink(toEngineLog);
    launcher().process.watchdogReleaseLimitSeconds = limit;
    launcher().process.watchdog = new IxWatchdog(launcher().process.watchdogLimitSeconds);
    launcher().process.watchdog->start();
    auto *dl = new fakedl::FakeDownloader;
    dl->onRelease = [releaseMs] { usleep(useconds_t(releaseMs) * 1000); };
    launcher().process.downloader = dl;
    shutdownLauncher();
    const LauncherProcess &process = launcher().process;
    bool restored = process.watchdog->limitSeconds == uint32_t(process.watchdogLimitSeconds) && !process.watchdog->terminateHook;
    flushDebugFile();
    _exit(restored ? 0 : 3);
  }
  testutil::TempFolder tmp("sk_shutdown");
  std::string logPath = tmp / "run.txt";
  ShutdownRun r;
  pid_t pid = testutil::startCurrentTestAgain("SK_SHUTDOWN_CHILD_LOG", logPath);
  if (pid < 0)
    return r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.log = testutil::readFile(logPath);
  return r;
}
} // namespace

TEST(LauncherShutdown, DownloaderReleasePastTheLimitEndsWithCode100)
{
  ShutdownRun r = runShutdown(20000, 1);
  EXPECT_EQ(r.status, 100) << r.log;
  size_t stopping = r.log.find("Stopping ixload...");
  size_t dog = r.log.find("Watchdog hasn't been pinged for 2 seconds");
  size_t terminated = r.log.find("Process terminated");
  ASSERT_NE(stopping, std::string::npos) << r.log;
  ASSERT_NE(dog, std::string::npos) << r.log;
  ASSERT_NE(terminated, std::string::npos) << r.log;
  EXPECT_LT(stopping, dog);
  EXPECT_LT(dog, terminated);
  EXPECT_EQ(r.log.find("Stopped for "), std::string::npos);
  EXPECT_EQ(r.log.find("Exit with code"), std::string::npos);
}

TEST(LauncherShutdown, ReleaseWithinTheLimitGivesTheRunningLimitBack)
{
  ShutdownRun r = runShutdown(0, 1);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("Stopped for 0."), std::string::npos) << r.log;
  // the process's end writes the exit line, not the shutdown
  EXPECT_EQ(r.log.find("Exit with code"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Watchdog hasn't been pinged"), std::string::npos) << r.log;
}

// Once the quit has begun, the bundle is the next launcher's: a start while this one still releases its
// downloader does not hand over to it.
TEST(LauncherShutdown, BundleIsFreeWhileTheDownloaderIsReleased)
{
  if (const char *spec = getenv("SK_SHUTDOWN_BUNDLE")) // "BUNDLE|RELEASING_MARKER"
  {
    std::string s = spec;
    std::string bundle = s.substr(0, s.find('|')), marker = s.substr(s.find('|') + 1);
    if (platapp::claimInstance(bundle, {}).result != platapp::InstanceClaim::FIRST)
      _exit(4);
    launcher().process.watchdog = new IxWatchdog(launcher().process.watchdogLimitSeconds);
    auto *dl = new fakedl::FakeDownloader;
    dl->onRelease = [marker] {
      close(open(marker.c_str(), O_WRONLY | O_CREAT, 0600));
      usleep(3000 * 1000);
    };
    launcher().process.downloader = dl;
    shutdownLauncher();
    _exit(0);
  }
  testutil::TempFolder tmp("sk_shutdown");
  std::string run = tmp.folder("run"), bundle = tmp.folder("Game.app"), marker = tmp / "releasing";
  chmod(run.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  pid_t pid = testutil::startCurrentTestAgain("SK_SHUTDOWN_BUNDLE", bundle + "|" + marker);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 1000 && access(marker.c_str(), F_OK) != 0; i++)
    usleep(10000);
  ASSERT_EQ(access(marker.c_str(), F_OK), 0);
  platapp::InstanceClaim next = platapp::claimInstance(bundle, {});
  EXPECT_EQ(next.result, platapp::InstanceClaim::FIRST) << next.error << " (holder " << next.holderPid << ")";
  platapp::releaseInstance();
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
  unsetenv("XDG_RUNTIME_DIR");
}
