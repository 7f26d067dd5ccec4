// Natives of the launcher's own life called from a page: the log path, log cleanup with the script's
// rules, and the two ways a page ends the launcher for a new one (a restart, and the exit for a launcher
// update the self-updater announced).
#include "tests/launcher/fixture/launcherFixture.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/waitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

using namespace launchertest;

namespace
{
#define NEED_KEY() \
  if (!*testPrivateKey()) \
  GTEST_SKIP() << "the build checks packages against an outside key"

const char PAGE[] = "<html><body><button id=clean onClick=doClean>clean</button>"
                    "<button id=restart onClick=doRestart>restart</button>"
                    "<button id=count onClick=doCount>count</button></body></html>\n";

const char SCRIPT[] = R"(
let { getenv } = require("system")
::onInitComplete <- function() {
  print("log path is " + getLauncherLogPath())
  statsdCount("page.opened")
}
::doCount <- function() { statsdCount("page.button") }
::doClean <- function() {
  let old = getenv("SK_TEST_OLD_LOGS")
  // allowed: 5 files; refused: outside; skipped: no folder, no limit
  cleanupLogs([[old, 0, 5, 0], ["/usr/lib/sk-no-such-folder", 0, 1, 0], ["", 1, 1, 1], [old, 0, 0, 0]])
}
::doRestart <- function() { print("page asks for a restart"); restartLauncher() }
::on3SecTick <- function() {
  if (launcherHaveUpdate) {
    print("page applies the update")
    exitToUpdateLauncher()
  }
}
)";

std::map<std::string, std::string> pagePackage()
{
  std::map<std::string, std::string> files = minimalPackage();
  files["main.html"] = PAGE;
  files["script.nut"] = SCRIPT;
  return files;
}

// The log file of process PID in FOLDER ("" when none yet).
std::string logOf(const std::string &folder, pid_t pid)
{
  std::string suffix = "_" + std::to_string(pid) + ".txt", found;
  if (DIR *d = opendir(folder.c_str()))
  {
    while (dirent *e = readdir(d))
    {
      std::string n = e->d_name;
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        found = folder + "/" + n;
    }
    closedir(d);
  }
  return found.empty() ? std::string() : testutil::readFile(found);
}

// The process the first launcher started for its restart: the pid logged after "Trying to run new".
pid_t restartedPid(const std::string &log)
{
  size_t at = log.find("Trying to run new ");
  if (at == std::string::npos)
    return -1;
  const std::string forked = "Forked child process with pid ";
  at = log.find(forked, at);
  return at == std::string::npos ? -1 : pid_t(atoi(log.c_str() + at + forked.size()));
}

// Follows the restarted launcher PID (reparented to this process) to its loop, quits it through the
// shared control FIFO and answers its exit status.
int quitRestarted(LauncherProcess &first, const std::string &logs, pid_t pid)
{
  EXPECT_TRUE(testutil::waitUntil([&] { return logOf(logs, pid).find("Message loop started") != std::string::npos; }, 20000, 20))
    << logOf(logs, pid);
  first.send("quit");
  int st = 0;
  bool ended = testutil::waitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20000, 20);
  if (!ended)
  {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    ADD_FAILURE() << "the restarted launcher did not quit\n" << logOf(logs, pid);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
// A statsd receiver on 127.0.0.1.
struct UdpListener
{
  int fd = -1;
  int port = 0;
  UdpListener()
  {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
      port = ntohs(a.sin_port);
    timeval tv{0, 100 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~UdpListener() { close(fd); }
  // Every datagram that arrives until none came for 100 ms.
  std::vector<std::string> drain()
  {
    std::vector<std::string> out;
    char buf[2048];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;)
      out.emplace_back(buf, size_t(n));
    return out;
  }
};
} // namespace

TEST(LauncherPageNatives, StatsdCountFromThePage)
{
  NEED_KEY();
  UdpListener udp;
  ASSERT_GT(udp.port, 0);
  setenv("SK_TEST_STATSD_HOST", ("127.0.0.1:" + std::to_string(udp.port)).c_str(), 1);
  LauncherBundle b("Skarnhold", testFrontBinary());
  std::map<std::string, std::string> files = pagePackage();
  files["settings.blk"] = "appIdMac:t=\"KHDev\"\n";
  ASSERT_TRUE(b.writePackage(files));
  LauncherProcess p(b, {});
  ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
  p.send("click #count");
  EXPECT_TRUE(p.waitLog("Sending stat. Bucket: page.button; Value: 1", 10)) << p.currentLog();
  p.send("quit");
  RunResult r = p.wait(20);
  unsetenv("SK_TEST_STATSD_HOST");
  EXPECT_EQ(r.status, 0) << r.log;
  std::vector<std::string> got = udp.drain();
  // The id ends in "Dev": the prefix is the dev one; the page's counters follow the start-up's.
  const char *order[] = {"dev.launcher.win.on_launcher_start:1|c", "dev.launcher.win.on_launcher_start_in_foreground:1|c",
    "dev.launcher.win.page.opened:1|c", "dev.launcher.win.page.button:1|c"};
  size_t at = 0;
  std::string all;
  for (const std::string &g : got)
    all += g + "\n";
  for (const char *line : order)
  {
    while (at < got.size() && got[at] != line)
      at++;
    ASSERT_LT(at, got.size()) << line << " missing or out of order in\n" << all;
  }
  EXPECT_EQ(std::count(got.begin(), got.end(), "dev.launcher.win.page.button:1|c"), 1) << all;
}

TEST(LauncherPageNatives, LogPathAndCleanupWithTheScriptsRules)
{
  NEED_KEY();
  LauncherBundle b;
  ASSERT_TRUE(b.writePackage(pagePackage()));
  // Eight old-enough-to-keep files below the bundle, a minute apart; the page allows five.
  std::string old = b.tmp.folder(b.bundleRel + "/Contents/Resources/game/old_logs");
  std::vector<std::string> files;
  time_t base = time(nullptr) - 3600;
  for (int i = 0; i < 8; i++)
  {
    files.push_back(b.file("Contents/Resources/game/old_logs/run" + std::to_string(i) + ".txt", "x"));
    utimbuf t{base + i * 60, base + i * 60};
    utime(files.back().c_str(), &t);
  }
  setenv("SK_TEST_OLD_LOGS", old.c_str(), 1);
  LauncherProcess p(b, {});
  ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
  std::string log = p.currentLog();
  size_t at = log.find("log path is ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string shown = log.substr(at + 12, log.find('\n', at) - at - 12);
  EXPECT_EQ(shown.rfind(b.logs + "/", 0), 0u) << shown;
  EXPECT_EQ(testutil::readFile(shown), log.substr(0, testutil::readFile(shown).size())) << "the path names this run's log";

  p.send("click #clean");
  EXPECT_TRUE(p.waitLog("Obsolete file " + files[2] + " removed", 10)) << p.currentLog();
  p.send("quit");
  RunResult r = p.wait(20);
  unsetenv("SK_TEST_OLD_LOGS");
  EXPECT_EQ(r.status, 0) << r.log;
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(access(files[i].c_str(), F_OK) == 0, i >= 3) << files[i];
  EXPECT_EQ(countLines(r.log, "Looking for obsolete logs in " + old + "..."), 1) << r.log;
  EXPECT_EQ(countLines(r.log, "Obsolete file "), 3);
  EXPECT_NE(r.log.find("Refused cleanupLogs: /usr/lib/sk-no-such-folder is outside the launcher's folders"), std::string::npos)
    << r.log;
}

// Both ways end this launcher through the quit path and start a new one with the same arguments, which
// runs until it is quit in turn.
TEST(LauncherPageNatives, PageEndsTheLauncherForANewOne)
{
  NEED_KEY();
  signal(SIGPIPE, SIG_IGN);
  // The restarted launcher outlives its parent: it becomes this process's child.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (bool forUpdate : {false, true})
  {
    SCOPED_TRACE(forUpdate ? "exitToUpdateLauncher after the request file" : "restartLauncher");
    LauncherBundle b;
    ASSERT_TRUE(b.writePackage(pagePackage()));
    std::string request = b.macos + "/launcher_restart.rq";
    if (forUpdate)
    {
      std::string updater = b.file("Contents/MacOS/morvane_selfupdater", "#!/bin/sh\nexit 0\n");
      chmod(updater.c_str(), 0755);
    }
    LauncherProcess p(b, {"-plain", "a b"});
    ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
    if (forUpdate)
    {
      b.file("Contents/MacOS/launcher_restart.rq", "");
      EXPECT_TRUE(p.waitLog("Launcher restart request found", 20)) << p.currentLog();
    }
    else
      p.send("click #restart");
    RunResult r = p.wait(30);
    r.log = logOf(b.logs, p.pid); // the folder holds the new launcher's log too
    EXPECT_EQ(r.status, 0) << r.log;
    std::vector<std::string> order = {"Message loop started"};
    if (forUpdate)
      order.insert(order.end(),
        {"Launcher restart request found", "page applies the update",
          "Removed " + request + " to let startapp restart Launcher after update", "Exit to apply new Launcher update"});
    else
      order.push_back("page asks for a restart");
    order.insert(order.end(), {"Quit command received", "Trying to run new " + b.exe + " ", "Running binary " + b.exe,
                                "Stopping ixload...", "Exit with code 0"});
    size_t at = 0;
    for (const std::string &line : order)
    {
      size_t next = r.log.find(line, at);
      ASSERT_NE(next, std::string::npos) << line << "\n" << r.log;
      at = next;
    }
    EXPECT_EQ(access(request.c_str(), F_OK), -1);
    pid_t second = restartedPid(r.log);
    ASSERT_GT(second, 0) << r.log;
    EXPECT_EQ(quitRestarted(p, b.logs, second), 0);
    std::string log2 = logOf(b.logs, second);
    // The same arguments, the blank-holding one still one argument.
    EXPECT_NE(log2.find("Command line argument: a b\n"), std::string::npos) << log2;
    EXPECT_EQ(log2.find("Launcher restart request found"), std::string::npos) << log2;
  }
}

// A restart asked for while "script.nut" starts: no window, no loop, no shutdown sequence; the new
// launcher starts at once.
TEST(LauncherPageNatives, RestartWhileTheScriptStarts)
{
  NEED_KEY();
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  LauncherBundle b;
  std::map<std::string, std::string> files = minimalPackage();
  // Only the first run restarts: it removes the marker first.
  files["script.nut"] = R"(
let { getenv } = require("system")
let once = getenv("SK_TEST_RESTART_ONCE")
if (fileExists(once)) {
  removeFile(once)
  print("restart while starting")
  restartLauncher()
}
::onInitComplete <- function() { print("init complete") }
)";
  ASSERT_TRUE(b.writePackage(files));
  std::string marker = b.file("Contents/MacOS/restart.once", "");
  setenv("SK_TEST_RESTART_ONCE", marker.c_str(), 1);
  LauncherProcess p(b, {});
  RunResult r = p.wait(30);
  unsetenv("SK_TEST_RESTART_ONCE");
  r.log = logOf(b.logs, p.pid);
  EXPECT_EQ(r.status, 0) << r.log;
  size_t asked = r.log.find("restart while starting");
  ASSERT_NE(asked, std::string::npos) << r.log;
  EXPECT_NE(r.log.find("Trying to run new " + b.exe + " ", asked), std::string::npos) << r.log;
  for (const char *absent : {"init complete", "Message loop started", "Quit command received", "Stopping ixload..."})
    EXPECT_EQ(r.log.find(absent), std::string::npos) << absent << "\n" << r.log;
  pid_t second = restartedPid(r.log);
  ASSERT_GT(second, 0) << r.log;
  EXPECT_EQ(quitRestarted(p, b.logs, second), 0);
  EXPECT_NE(logOf(b.logs, second).find("init complete"), std::string::npos) << logOf(b.logs, second);
}
