// One launcher per bundle: a second start hands over to the running one and ends; a killed launcher's
// bundle is free at once; the test switch lets several run.
#include "tests/launcher/fixture/launcherFixture.h"
#include "platform/app/singleInstance.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

using namespace launchertest;

namespace
{
// Sets a variable for the length of a scope. The destructor also runs when a failed ASSERT leaves
// the test early, so the setting can't leak into later tests. It removes the variable and does not
// bring back an earlier value.
struct ScopedEnv
{
  std::string name;
  ScopedEnv(const std::string &n, const std::string &v) : name(n) { setenv(n.c_str(), v.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};
} // namespace

TEST(LauncherInstance, SecondStartHandsOverAndAKilledOneLeavesTheBundleFree)
{
  SKIP_WITHOUT_TEST_KEY();
  LauncherBundle b;
  ASSERT_TRUE(b.writePackage(minimalPackage()));
  LauncherProcess first(b, {});
  ASSERT_TRUE(first.waitLog("Message loop started", 20)) << first.currentLog();
  EXPECT_NE(first.currentLog().find("Launcher instance lock "), std::string::npos) << first.currentLog();

  // A log folder of its own keeps this start's log apart from the running launcher's, so the
  // absent lines below are looked for in the right log.
  LauncherProcess second(b, {"-log_dir", b.tmp / "logs2", "-extra", "two words"}, false);
  RunResult r = second.wait(20);
  EXPECT_FALSE(r.timedOut);
  // Handing over counts as success, not as an error.
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("The launcher of " + b.app + " already runs (pid " + std::to_string(first.pid) + ")"), std::string::npos)
    << r.log;
  // It started nothing of its own.
  for (const char *absent : {"Executable version", "Launcher ID", "Message loop started", "Quit command received"})
    EXPECT_EQ(r.log.find(absent), std::string::npos) << absent << "\n" << r.log;

  // The request comes from another process, so the test waits for it to show up in the first
  // launcher's log before reading the lines that follow.
  ASSERT_TRUE(first.waitLog("Activation request from pid " + std::to_string(second.pid), 10)) << first.currentLog();
  std::string log = first.currentLog();
  EXPECT_NE(log.find("Forwarded command line: --headless --ixd-local "), std::string::npos) << log;
  // The arguments are joined with blanks and without quotes, and the line break in the search text
  // shows that they end the line.
  EXPECT_NE(log.find(" -extra two words\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Headless: no window to raise"), std::string::npos) << log;

  // A killed launcher holds nothing: the next start is the instance.
  first.signal(SIGKILL);
  // A death by signal is reported as 128 plus the signal's number, here 128 + 9 = 137. Waiting
  // also makes sure that the process is gone before the third one starts.
  EXPECT_EQ(first.wait(20).status, 128 + SIGKILL);
  LauncherProcess third(b, {"-log_dir", b.tmp / "logs3"});
  ASSERT_TRUE(third.waitLog("Message loop started", 20)) << third.currentLog();
  EXPECT_EQ(third.currentLog().find("already runs"), std::string::npos) << third.currentLog();
  third.send("quit");
  RunResult q = third.wait(20);
  EXPECT_EQ(q.status, 0) << q.log;
  // A launcher that ended leaves neither its lock nor its socket behind.
  std::string lock = platapp::instanceLockPath(b.app);
  ASSERT_FALSE(lock.empty());
  EXPECT_NE(access(lock.c_str(), F_OK), 0) << lock;
  // The socket lies beside the lock: the last five characters of the lock's path are replaced by
  // .sock. A result other than 0 from access means that the file isn't there.
  EXPECT_NE(access((lock.substr(0, lock.size() - 5) + ".sock").c_str(), F_OK), 0);
}

TEST(LauncherInstance, TheSwitchLetsSeveralRun)
{
  SKIP_WITHOUT_TEST_KEY();
  LauncherBundle b;
  ASSERT_TRUE(b.writePackage(minimalPackage()));
  // Set before either launcher starts, as both inherit it, and kept until the end of the test.
  ScopedEnv several(platapp::ALLOW_SEVERAL_ENV, "1");
  LauncherProcess first(b, {});
  ASSERT_TRUE(first.waitLog("Message loop started", 20)) << first.currentLog();
  LauncherProcess second(b, {"-log_dir", b.tmp / "logs2"}, false);
  // Reaching its own message loop shows that the second launcher did not hand over and end.
  ASSERT_TRUE(second.waitLog("Message loop started", 20)) << second.currentLog();
  EXPECT_NE(second.currentLog().find("Launcher runs without the one-instance guard: several instances are allowed (" +
                                     std::string(platapp::ALLOW_SEVERAL_ENV) + ")"),
    std::string::npos)
    << second.currentLog();
  // Unlike SIGKILL above, SIGTERM leads to an orderly end with status 0. The second launcher is
  // gone before the quit is sent to the first.
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(20).status, 0);
  first.send("quit");
  EXPECT_EQ(first.wait(20).status, 0);
}
