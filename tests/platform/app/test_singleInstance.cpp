// One instance per bundle between processes: the request a later start hands over, a holder that never
// answers, and the folders the lock may live in.
#include "platform/app/platformApp.h"
#include "platform/app/singleInstance.h"
#include "tests/testUtil/freshProcess.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace platapp;

namespace
{
const char *LATER_ENV = "SK_TEST_LATER_START";    // the bundle a later start claims
const char *HOLDER_ENV = "SK_TEST_SILENT_HOLDER"; // "LOCK_FILE|READY_FILE"

const std::vector<std::string> LATER_ARGS = {"--x", "two\nlines", "back\\slash", "", "last"};

struct Env
{
  std::string name;
  std::string old;
  bool had;
  Env(const char *n, const std::string &v) : name(n), had(getenv(n) != nullptr)
  {
    if (had)
      old = getenv(n);
    setenv(n, v.c_str(), 1);
  }
  ~Env()
  {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

int exitStatus(pid_t pid)
{
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
} // namespace

TEST(SingleInstance, LaterStartHandsItsCommandLineOver)
{
  if (const char *bundle = getenv(LATER_ENV))
  {
    InstanceClaim c = claimInstance(bundle, LATER_ARGS);
    _exit(c.result == InstanceClaim::HANDED_OVER ? 0 : 10 + c.result);
  }
  Application::shared().resetForTests();
  testutil::TempFolder t;
  Env xdg("XDG_RUNTIME_DIR", t.folder("run"));
  chmod((t / "run").c_str(), 0700);
  std::string bundle = t.folder("Game.app");
  InstanceClaim mine = claimInstance(bundle, {});
  ASSERT_EQ(mine.result, InstanceClaim::FIRST) << mine.error;
  EXPECT_EQ(mine.lockFile.rfind(t / "run/launcher-", 0), 0u) << mine.lockFile;
  InstanceClaim again = claimInstance(bundle, {});
  EXPECT_EQ(again.result, InstanceClaim::FIRST);
  EXPECT_EQ(again.lockFile, mine.lockFile);

  std::vector<InstanceRequest> got;
  pid_t later = testutil::startCurrentTestAgain(LATER_ENV, bundle);
  ASSERT_GT(later, 0);
  EXPECT_EQ(exitStatus(later), 0);
  // Requests that came before anyone listened wait for the handler; they run on the main thread.
  Event e;
  for (int i = 0; i < 50; i++)
  {
    Application::shared().nextEvent(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  setInstanceHandler([&](const InstanceRequest &r) { got.push_back(r); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].command, "activate");
  EXPECT_EQ(got[0].pid, later);
  EXPECT_EQ(got[0].args, LATER_ARGS);

  // The same bundle by another name is the same instance.
  ASSERT_EQ(symlink(bundle.c_str(), (t / "Link.app").c_str()), 0);
  pid_t viaLink = testutil::startCurrentTestAgain(LATER_ENV, t / "Link.app");
  EXPECT_EQ(exitStatus(viaLink), 0);
  for (int i = 0; i < 200 && got.size() < 2; i++)
  {
    Application::shared().nextEvent(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got.size(), 2u);

  // Given up, the bundle is free for the next start and nothing is left behind.
  releaseInstance();
  setInstanceHandler(nullptr);
  EXPECT_NE(access(mine.lockFile.c_str(), F_OK), 0);
  pid_t next = testutil::startCurrentTestAgain(LATER_ENV, bundle);
  EXPECT_EQ(exitStatus(next), 10 + InstanceClaim::FIRST);
  Application::shared().resetForTests();
}

TEST(SingleInstance, AHolderThatNeverAnswersIsNamed)
{
  if (const char *spec = getenv(HOLDER_ENV))
  {
    std::string s = spec;
    std::string lock = s.substr(0, s.find('|')), ready = s.substr(s.find('|') + 1);
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0)
      _exit(3);
    std::string pid = std::to_string(getpid()) + "\n";
    (void)!write(fd, pid.data(), pid.size());
    close(open(ready.c_str(), O_WRONLY | O_CREAT, 0600));
    for (;;)
      pause();
  }
  testutil::TempFolder t;
  Env xdg("XDG_RUNTIME_DIR", t.folder("run"));
  chmod((t / "run").c_str(), 0700);
  std::string bundle = t.folder("Game.app");
  std::string lock = instanceLockPath(bundle);
  ASSERT_FALSE(lock.empty());
  pid_t holder = testutil::startCurrentTestAgain(HOLDER_ENV, lock + "|" + (t / "ready"));
  ASSERT_GT(holder, 0);
  for (int i = 0; i < 3000 && access((t / "ready").c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  InstanceClaim c = claimInstance(bundle, {});
  EXPECT_EQ(c.result, InstanceClaim::NO_ANSWER);
  EXPECT_EQ(c.holderPid, holder);
  EXPECT_NE(c.error.find(".sock"), std::string::npos) << c.error;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

TEST(SingleInstance, LockFolders)
{
  testutil::TempFolder t;
  std::string open = t.folder("open"), priv = t.folder("private"), tmp = t.folder("tmp");
  chmod(open.c_str(), 0755);
  chmod(priv.c_str(), 0700);
  Env tmpdir("TMPDIR", tmp);
  std::string uid = std::to_string(getuid());
  struct
  {
    std::string xdg, folder;
  } table[] = {
    {priv, priv},                               // the runtime folder when it is the user's own
    {open, tmp + "/skarnhold-launcher-" + uid}, // else a private folder in the temp folder
    {"relative/run", tmp + "/skarnhold-launcher-" + uid},
    {"/" + std::string(120, 'x'), tmp + "/skarnhold-launcher-" + uid}, // too long for a socket
  };
  for (auto &c : table)
  {
    Env xdg("XDG_RUNTIME_DIR", c.xdg);
    std::string err;
    std::string lock = instanceLockPath(t / "Game.app", &err);
    EXPECT_EQ(lock.substr(0, lock.rfind('/')), c.folder) << c.xdg << ": " << err;
  }
  struct stat st;
  ASSERT_EQ(lstat((tmp + "/skarnhold-launcher-" + uid).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A temp folder entry that is not ours to trust is not used: the system's temp folder serves instead.
  chmod((tmp + "/skarnhold-launcher-" + uid).c_str(), 0777);
  Env xdg("XDG_RUNTIME_DIR", open);
  std::string err;
  std::string lock = instanceLockPath(t / "Game.app", &err);
  EXPECT_EQ(lock.substr(0, lock.rfind('/')), "/tmp/skarnhold-launcher-" + uid) << lock << ": " << err;
}

TEST(SingleInstance, TheSwitchAllowsSeveral)
{
  testutil::TempFolder t;
  Env several(ALLOW_SEVERAL_ENV, "1");
  InstanceClaim c = claimInstance(t.folder("Game.app"), {});
  EXPECT_EQ(c.result, InstanceClaim::UNGUARDED);
  EXPECT_NE(c.error.find(ALLOW_SEVERAL_ENV), std::string::npos);
}
