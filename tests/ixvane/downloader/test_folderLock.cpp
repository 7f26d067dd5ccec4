// Folder locks between processes: the holder named to whoever is refused, a killed holder's lock free at
// once, one lock for every name of a folder, and nothing written into the game folder.
#include "ixvane/downloader/ixdFolderLock.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tests/ixvane/downloader/folderHolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace ixdtest;

namespace
{
size_t entries(const std::string &folder)
{
  size_t n = 0;
  if (DIR *d = opendir(folder.c_str()))
  {
    while (dirent *e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct Cwd
{
  std::string old;
  explicit Cwd(const std::string &to)
  {
    char buf[PATH_MAX];
    old = getcwd(buf, sizeof(buf)) ? buf : "/";
    EXPECT_EQ(chdir(to.c_str()), 0);
  }
  ~Cwd() { (void)!chdir(old.c_str()); }
};
} // namespace

TEST(FolderLock, AnotherProcessIsRefusedUntilTheHolderDies)
{
  holdFolderWhenAsked();
  TempFolder t;
  std::string registry = t.folder("registry"), game = t.folder("game");
  FolderHolder held(registry, game, t / "ready");
  pid_t holder = held.pid();
  ASSERT_GT(holder, 0);

  // Every name of the folder meets the same lock.
  ASSERT_EQ(symlink(game.c_str(), (t / "link").c_str()), 0);
  Cwd here(t.path);
  for (const std::string &name :
    {game, std::string("game"), std::string(".//game"), std::string("./game/"), t / "link", std::string("game/sub/..")})
  {
    IxdFolderLock lock;
    std::string err;
    EXPECT_FALSE(lock.acquire(IxPath(registry), name, err)) << name;
    EXPECT_FALSE(lock.held());
    EXPECT_NE(err.find("Folder " + name + " "), std::string::npos) << err;
    EXPECT_NE(err.find("(pid " + std::to_string(holder) + ")"), std::string::npos) << err;
  }
  // Another folder is free.
  IxdFolderLock other;
  std::string err;
  EXPECT_TRUE(other.acquire(IxPath(registry), t.folder("other"), err)) << err;

  // A killed holder leaves nothing behind: the next one takes the lock at once.
  held.stop();
  IxdFolderLock mine;
  EXPECT_TRUE(mine.acquire(IxPath(registry), game, err)) << err;
  EXPECT_TRUE(mine.held());
  EXPECT_EQ(entries(game), 0u); // the lock lives in the registry, not in the game folder
}

TEST(FolderLock, HoldersInOneProcessShareTheLock)
{
  TempFolder t;
  std::string registry = t.folder("registry"), game = t.folder("game");
  std::string err;
  IxdFolderLock first, second;
  ASSERT_TRUE(first.acquire(IxPath(registry), game, err));
  ASSERT_TRUE(second.acquire(IxPath(registry), game + "/", err));
  // The lock stays while any holder of this process keeps it.
  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(second.held());
  EXPECT_EQ(IxdFolderLock::lockFile(IxPath(registry), game).str(), IxdFolderLock::lockFile(IxPath(registry), game + "/.").str());
  EXPECT_EQ(readFile(IxdFolderLock::lockFile(IxPath(registry), game).str()), std::to_string(getpid()) + "\n");
}

TEST(FolderLock, ActionsAndFileWritesOfOneProcessExcludeEachOther)
{
  TempFolder t;
  std::string registry = t.folder("registry"), game = t.folder("game");
  struct Case
  {
    IxdFolderLock::Holder first, second;
    const char *refusal; // null: both hold it
  } cases[] = {
    {IxdFolderLock::ACTION, IxdFolderLock::ACTION, nullptr},
    {IxdFolderLock::FILE_WRITE, IxdFolderLock::FILE_WRITE, nullptr},
    {IxdFolderLock::ACTION, IxdFolderLock::FILE_WRITE, "is in use by a running action of this process"},
    {IxdFolderLock::FILE_WRITE, IxdFolderLock::ACTION, "is in use by a file operation of this process"},
  };
  for (const Case &c : cases)
  {
    std::string err;
    IxdFolderLock first, second;
    ASSERT_TRUE(first.acquire(IxPath(registry), game, err, c.first)) << err;
    bool got = second.acquire(IxPath(registry), game + "/", err, c.second);
    EXPECT_EQ(got, c.refusal == nullptr) << err;
    EXPECT_EQ(second.held(), got);
    if (c.refusal)
    {
      EXPECT_EQ(err, "Folder " + game + "/ " + c.refusal);
      // once the first lets go, the other kind takes the folder
      first.release();
      EXPECT_TRUE(second.acquire(IxPath(registry), game, err, c.second)) << err;
    }
  }
}

TEST(FolderLock, FileWritesGoOnBesideActionsThatOnlyRead)
{
  TempFolder t;
  std::string registry = t.folder("registry"), game = t.folder("game");
  const std::string byAction = "Folder " + game + " is in use by a running action of this process";
  struct Case
  {
    const char *what;
    bool firstReads, secondAction, secondReads; // the second action holder, when there is one
    bool admitted;
  } cases[] = {
    {"one action, reading", true, false, false, true},
    {"one action, writing", false, false, false, false},
    {"two actions, both reading", true, true, true, true},
    {"two actions, one still writing", true, true, false, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string err;
    IxdFolderLock first, second, write;
    ASSERT_TRUE(first.acquire(IxPath(registry), game, err)) << err;
    ASSERT_TRUE(!c.secondAction || second.acquire(IxPath(registry), game, err)) << err;
    if (c.firstReads)
      first.markReading();
    if (c.secondReads)
      second.markReading();
    EXPECT_EQ(first.reading(), c.firstReads);
    err.clear();
    EXPECT_EQ(write.acquire(IxPath(registry), game, err, IxdFolderLock::FILE_WRITE), c.admitted);
    EXPECT_EQ(err, c.admitted ? "" : byAction);
    if (!c.admitted)
      continue;
    // With a file write in, no new action gets the folder, reading or not.
    IxdFolderLock third;
    EXPECT_FALSE(third.acquire(IxPath(registry), game, err));
    EXPECT_EQ(err, "Folder " + game + " is in use by a file operation of this process");
    // Once the writes are over, going back to writing is at once, and file writes are refused again.
    write.release();
    EXPECT_TRUE(first.markWriting(0, err));
    EXPECT_FALSE(first.reading());
    if (c.secondAction)
    {
      EXPECT_TRUE(second.markWriting(0, err));
    }
    EXPECT_FALSE(write.acquire(IxPath(registry), game, err, IxdFolderLock::FILE_WRITE));
    EXPECT_EQ(err, byAction);
  }
  // A file write holder cannot be marked reading: it stays what it is.
  std::string err;
  IxdFolderLock write, action;
  ASSERT_TRUE(write.acquire(IxPath(registry), game, err, IxdFolderLock::FILE_WRITE));
  write.markReading();
  EXPECT_FALSE(write.reading());
  EXPECT_FALSE(action.acquire(IxPath(registry), game, err));
}

TEST(FolderLock, BackToWritingWaitsForTheFileWritesUnderWay)
{
  TempFolder t;
  std::string registry = t.folder("registry"), game = t.folder("game");
  std::string err;
  IxdFolderLock action, write;
  ASSERT_TRUE(action.acquire(IxPath(registry), game, err)) << err;
  action.markReading();
  ASSERT_TRUE(write.acquire(IxPath(registry), game, err, IxdFolderLock::FILE_WRITE)) << err;

  // A bound that passes while the write is held: refused, still reading, and the write goes on.
  EXPECT_FALSE(action.markWriting(20, err));
  EXPECT_EQ(err, "Folder " + game + " is in use by a file operation of this process");
  EXPECT_TRUE(action.reading());
  IxdFolderLock another;
  EXPECT_TRUE(another.acquire(IxPath(registry), game, err, IxdFolderLock::FILE_WRITE)) << err;
  another.release();

  // Released on another thread: the switch ends after that, and no file write gets in meanwhile.
  std::atomic<bool> released{false};
  std::thread writer([&] {
    while (action.reading()) // the switch has begun once it no longer reads
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string e;
    IxdFolderLock late;
    EXPECT_FALSE(late.acquire(IxPath(registry), game, e, IxdFolderLock::FILE_WRITE)) << "let in while switching";
    released = true;
    write.release();
  });
  bool switched = action.markWriting(60000, err);
  EXPECT_TRUE(released.load());
  writer.join();
  EXPECT_TRUE(switched) << err;
  EXPECT_FALSE(action.reading());
  EXPECT_FALSE(write.acquire(IxPath(registry), game, err, IxdFolderLock::FILE_WRITE));
}

TEST(FolderLock, AnotherProcessIsRefusedBesideAReadingAction)
{
  holdFolderWhenAsked();
  TempFolder t;
  std::string registry = t.folder("registry"), game = t.folder("game");
  std::string err;
  IxdFolderLock action, write;
  ASSERT_TRUE(action.acquire(IxPath(registry), game, err)) << err;
  action.markReading();
  ASSERT_TRUE(write.acquire(IxPath(registry), game, err, IxdFolderLock::FILE_WRITE)) << err;
  pid_t other = testutil::startCurrentTestAgain(FOLDER_HOLDER_ENV, registry + "|" + game + "|" + (t / "ready"));
  ASSERT_GT(other, 0);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3); // the holder's exit when it could not have the lock
}

// A holder that never says it holds the lock (its ready file cannot be made) or ends first (the lock is
// this process's) is ended and reaped by the helper: nothing of it is left to hold the lock or the test's
// output open.
TEST(FolderLock, AHolderThatFailsToStartIsGone)
{
  holdFolderWhenAsked();
  TempFolder t;
  std::string registry = t.folder("registry"), game = t.folder("game");
  for (bool lockedHere : {false, true})
  {
    SCOPED_TRACE(lockedHere ? "ends at once" : "holds the lock, never ready");
    IxdFolderLock mine;
    std::string err;
    if (lockedHere)
    {
      ASSERT_TRUE(mine.acquire(IxPath(registry), game, err)) << err;
    }
    pid_t child = -1;
    pid_t answer = startFolderHolder(registry, game, lockedHere ? t / "ready" : t / "no-such-folder/ready",
      std::chrono::seconds(lockedHere ? 120 : 3), &child);
    ASSERT_GT(child, 0);
    EXPECT_EQ(answer, -1);
    if (answer > 0)
      endChild(answer);
    errno = 0;
    EXPECT_EQ(kill(child, 0), -1); // no process, not even one waiting to be reaped
    EXPECT_EQ(errno, ESRCH);
    mine.release();
    // the lock went with it
    IxdFolderLock after;
    EXPECT_TRUE(after.acquire(IxPath(registry), game, err)) << err;
  }
}

TEST(FolderLock, ResolvedFolders)
{
  TempFolder t;
  std::string game = t.folder("game");
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(game.c_str(), real));
  Cwd here(t.path);
  struct
  {
    std::string in, out;
  } table[] = {{"game", real}, {".//game", real}, {game + "//", real}, {"game/new/./deeper/../x", std::string(real) + "/new/x"},
    {"/nonexistent-sk-root/a//b", "/nonexistent-sk-root/a/b"}};
  for (auto &c : table)
    EXPECT_EQ(IxdFolderLock::resolvedFolder(c.in), c.out) << c.in;
}

TEST(FolderLock, WithoutARegistryTheFolderIsNotGuarded)
{
  TempFolder t;
  IxdFolderLock lock;
  std::string err;
  EXPECT_TRUE(lock.acquire(IxPath(), t.folder("game"), err));
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(err.empty());
}

// A registry that cannot hold the lock file leaves the folder unguarded: the lock is refused, naming both.
TEST(FolderLock, ARegistryThatCannotHoldTheLockRefusesIt)
{
  TempFolder t;
  std::string file = t.file("regfile", "x");
  for (const std::string &registry : {file, file + "/below"})
  {
    SCOPED_TRACE(registry);
    IxdFolderLock lock;
    std::string err;
    EXPECT_FALSE(lock.acquire(IxPath(registry), t.folder("game"), err));
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(err.rfind("Folder " + t / "game" + " cannot be locked: lock file " + registry + "/", 0), 0u) << err;
  }
}

// A registry folder not made yet (a first ixd run with --new-ixp) is made, private, and guards the folder.
TEST(FolderLock, RegistryFolderNotMadeYetIsMade)
{
  TempFolder t;
  IxPath registry(t / "new/registry");
  IxdFolderLock lock;
  std::string err;
  ASSERT_TRUE(lock.acquire(registry, t.folder("game"), err)) << err;
  EXPECT_TRUE(lock.held());
  struct stat st;
  ASSERT_EQ(stat(registry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(access(IxdFolderLock::lockFile(registry, t / "game").c_str(), F_OK), 0);
}
