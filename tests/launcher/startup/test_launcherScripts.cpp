// The script machine inside the launcher process: what "script.nut" sees, the pumped timers and HTTP
// requests, the shutdown order at quit, and the watchdog on a script that never returns.
#include "tests/launcher/fixture/launcherFixture.h"
#include "tests/testUtil/readFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace launchertest;

namespace
{
#define NEED_KEY() \
  if (!*testPrivateKey()) \
  GTEST_SKIP() << "the build checks packages against an outside key"

std::map<std::string, std::string> withScript(const std::string &script)
{
  std::map<std::string, std::string> files = minimalPackage();
  files["script.nut"] = script;
  return files;
}

// A webstub on 127.0.0.1 answering "/hello" with "hi"; stopped by the destructor.
struct WebStub
{
  testutil::TempFolder tmp{"sk_scripts_stub"};
  pid_t pid = -1;
  std::string url;
  WebStub()
  {
    tmp.file("routes.json", R"([{"path":"/hello","body":"hi"}])");
    int out[2];
    if (pipe(out) != 0)
      return;
    pid = fork();
    if (pid == 0)
    {
      dup2(out[1], 1);
      close(out[0]);
      std::string bin = std::string(SK_BIN_DIR) + "/webstub";
      execl(bin.c_str(), bin.c_str(), (tmp / "routes.json").c_str(), (char *)nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
      line += c;
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0)
      url = "http://127.0.0.1:" + line.substr(5);
  }
  ~WebStub()
  {
    if (pid > 0)
    {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

size_t inOrder(const std::string &log, const std::vector<std::string> &lines)
{
  size_t at = 0;
  for (const std::string &l : lines)
  {
    size_t next = log.find(l, at);
    if (next == std::string::npos)
    {
      ADD_FAILURE() << "missing or out of order: " << l << "\n" << log;
      return at;
    }
    at = next;
  }
  return at;
}
} // namespace

TEST(LauncherScripts, ScriptSeesTheMachineAndShutsDownInOrder)
{
  NEED_KEY();
  WebStub stub;
  ASSERT_FALSE(stub.url.empty());
  setenv("SK_TEST_STUB_URL", stub.url.c_str(), 1);
  LauncherBundle b;
  ASSERT_TRUE(b.writePackage(withScript(R"(
let { setTimeout } = require("tarsel.workcycle")
let http = require("tarsel.http")
let { getenv } = require("system")
print("" + STATE_PRESSED + " " + STATE_POPUP + " " + platformMac + " " + IXV2_ERROR_DISK)
::onWindowCreated <- function() { print("window created") }
::onInitComplete <- function() {
  print("init complete")
  setTimeout(0.1, @() print("timer fired"))
  http.request({url = getenv("SK_TEST_STUB_URL") + "/hello", method = "GET",
    callback = @(r) print("http answered " + r.status + " " + r.body.as_string())})
}
::onApplicationExit <- function() { print("exit called"); return true }
)")));
  LauncherProcess p(b, {});
  ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
  EXPECT_TRUE(p.waitLog("timer fired", 10)) << p.currentLog();
  EXPECT_TRUE(p.waitLog("http answered 0 hi", 10)) << p.currentLog();
  p.send("quit");
  RunResult r = p.wait(30);
  unsetenv("SK_TEST_STUB_URL");
  EXPECT_EQ(r.status, 0) << r.log;
  inOrder(r.log,
    {"67108864 134217728 1 5", "window created", "init complete", "Message loop started", "exit called",
      "Stop active HTTP requests...", "Waiting for all script threads...", "Shutdowning active projects...",
      "Last queued script calls...", "FRP graph shutdown", "Shutdown script machine...", "Script shut down", "Exit with code 0"});
  EXPECT_EQ(r.log.find("onApplicationExit() returned false"), std::string::npos);
}

TEST(LauncherScripts, FailingMainScriptStopsTheStartUp)
{
  NEED_KEY();
  LauncherBundle b;
  ASSERT_TRUE(b.writePackage(withScript("throw \"broken skin\"")));
  RunResult r = runLauncher(b, {});
  EXPECT_EQ(r.status, 1);
  inOrder(r.log, {"broken skin", "Failed to run script.nut"});
  EXPECT_EQ(r.log.find("Message loop started"), std::string::npos);
}

// The watchdog's running limit lowered to 2 s (it counts once start-up is done); the script waits for a
// child process. The deadline is only how long a loaded machine may take.
TEST(LauncherScripts, WatchdogEndsAScriptThatNeverReturns)
{
  NEED_KEY();
  LauncherBundle b;
  ASSERT_TRUE(b.writePackage(withScript(R"(
::onInitComplete <- function() { print("going busy"); system("sleep 8") }
)")));
  RunResult r = runLauncher(b, {"--watchdog-limits=2"}, 30);
  EXPECT_FALSE(r.timedOut);
  std::string all; // the run's log and what the crash reporter wrote beside it
  for (const std::string &f : r.logFiles)
    all += testutil::readFile(f);
  EXPECT_NE(all.find("going busy"), std::string::npos) << all;
  EXPECT_NE(all.find("Watchdog hasn't been pinged for "), std::string::npos) << all;
  // the crash path: SIGILL, or exit status 1 when the crash reporter handled it
  EXPECT_TRUE(r.status == 128 + SIGILL || r.status == 1) << r.status;
}
