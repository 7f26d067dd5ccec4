/*
 * Exercises the file system, system and temp holder helpers against real files, mostly in
 * throwaway folders. Many tests first set up a LogCapture and then a TempDir, act through IxFs,
 * and check both the result on disk and the message logged. Some results are confirmed with stat,
 * lstat or a child process instead of IxFs itself. Because locals are destroyed in reverse order,
 * the folder is removed while the log capture still exists.
 */
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixSys.h"
#include "tests/ixvane/base/logCapture.h"
#include "platform/machineid/platformUuid.h"
#include "tests/testUtil/fewCpus.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Owns a fresh folder for one test. Removal sits in the destructor so that it also happens when a
// failed ASSERT returns early from the test.
struct TempDir
{
  IxPath dir;
  TempDir()
  {
    dir = IxFs::newTempPath();
    IxFs::createFolders(dir);
  }
  ~TempDir() { IxFs::removeTree(dir, false); }
  IxPath operator/(const char *n) const { return dir / n; }
};
// Makes the paths relative to the base, since the temp folder's name differs from run to run. The
// order of the set is kept, so callers check sorting as well.
std::vector<std::string> names(const IxStringSetNoCase &s, const IxPath &base)
{
  std::vector<std::string> r;
  for (auto &p : s)
    r.push_back(IxPath::relative(p, base.str()).str());
  return r;
}
} // namespace

TEST(IxFs, ReadAndSave)
{
  LogCapture log;
  TempDir t;
  // Starts with known bytes to show that a failed read leaves the caller's buffer untouched.
  IxBytes v{1, 2};
  EXPECT_FALSE(IxFs::readFile(t / "missing", v));
  EXPECT_EQ(v, (IxBytes{1, 2}));
  EXPECT_TRUE(log.hasPrefix("Couldn't get file " + (t / "missing").str() + " stats, error "));
  // Zero bytes at both ends would be lost if the content were handled as a C string.
  ASSERT_TRUE(IxFs::saveFile(t / "a", IxBytes{0, 'x', 0}));
  ASSERT_TRUE(IxFs::readFile(t / "a", v));
  EXPECT_EQ(v, (IxBytes{0, 'x', 0}));
  // Reading an empty file succeeds and must clear the three bytes left in v by the previous read.
  ASSERT_TRUE(IxFs::saveTextFile(t / "e", ""));
  ASSERT_TRUE(IxFs::readFile(t / "e", v));
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(IxFs::saveTextFile(t / "no/such/dir", "x"));
  EXPECT_TRUE(log.hasPrefix("Couldn't save file "));
}

// A save that cannot be written whole (here past a child's file size limit: in its writes, or only when
// the file is closed) fails and leaves the file it would replace; a save that fits keeps the file's
// permissions and a link to it.
TEST(IxFs, SaveReplacesAFileOnlyWhenWrittenWhole)
{
  TempDir t;
  IxPath real = t / "real.json", link = t / "settings.json";
  ASSERT_TRUE(IxFs::saveTextFile(real, "old"));
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // Both lengths exceed the 100-byte limit. The short text can wait in a stream buffer until the
  // close, while the long one has to be written out earlier.
  for (size_t length : {1000u, 200000u})
  {
    SCOPED_TRACE(length);
    std::string text(length, 'x');
    // Output still buffered at the fork would be copied into the child and could be written twice.
    fflush(nullptr);
    // The limit is set in a child because a lowered hard limit cannot be raised again without
    // privileges, and it would hit later tests too.
    pid_t pid = fork();
    if (pid == 0)
    {
      signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
      rlimit limit{100, 100};
      setrlimit(RLIMIT_FSIZE, &limit);
      // _exit does not unwind the stack, so the child does not run the destructor of t and delete
      // the folder the parent still needs. The code is inverted: 0 means the save failed, as
      // expected here.
      _exit(IxFs::saveTextFile(link, text) ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save said it was written";
    IxBytes v;
    ASSERT_TRUE(IxFs::readFile(real, v));
    EXPECT_EQ(std::string(v.begin(), v.end()), "old");
    // The partial file is looked for beside the link's target, not beside the link.
    EXPECT_FALSE(IxFs::exists(real.str() + ".part"));
  }
  ASSERT_TRUE(IxFs::saveTextFile(link, "new"));
  IxBytes v;
  ASSERT_TRUE(IxFs::readFile(real, v));
  EXPECT_EQ(std::string(v.begin(), v.end()), "new");
  struct stat st;
  // lstat describes the link itself, while the stat below follows it to the real file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(IxFs, TempFolderAndNames)
{
  const char *old = getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string keep = old ? old : "";
  setenv("TMPDIR", "/tmp/xx/", 1);
  EXPECT_EQ(IxFs::tempFolder().str(), "/tmp/xx");
  // With TMPDIR unset the fallback folder is used. If the variable was not set to begin with, this
  // also restores the starting state.
  unsetenv("TMPDIR");
  EXPECT_EQ(IxFs::tempFolder().str(), "/var/tmp");
  if (old)
    setenv("TMPDIR", keep.c_str(), 1);
  IxPath p = IxFs::newTempPath();
  EXPECT_EQ(IxPath::fileName(p.str()).size(), 8u);
  // The suffix goes after a dot, and the folder does not have to exist for a name to be made.
  IxPath u = IxFs::uniqueName(IxPath("/nonexistent/base"));
  EXPECT_EQ(u.str().rfind("/nonexistent/base.", 0), 0u);
}

TEST(IxFs, Facts)
{
  LogCapture log;
  TempDir t;
  EXPECT_EQ(IxFs::fileSize(t / "none"), -1);
  EXPECT_TRUE(log.has("Couldn't get stat for file " + (t / "none").str()));
  // Clears the fileSize message, so the empty log below shows that fileTime reports a missing file
  // through its 0 result alone.
  log.clear();
  EXPECT_EQ(IxFs::fileTime(t / "none"), 0);
  EXPECT_TRUE(log.lines().empty());
  IxFs::saveTextFile(t / "f", "12345");
  EXPECT_EQ(IxFs::fileSize(t / "f"), 5);
  ASSERT_TRUE(IxFs::setFileTime(t / "f", 1000000));
  struct stat st;
  stat((t / "f").c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1000000);
  // Setting the time changes both stamps: the modification time gets the value and the access time
  // becomes 0.
  EXPECT_EQ(st.st_atime, 0);
  EXPECT_TRUE(IxFs::isFolder(t.dir));
  EXPECT_FALSE(IxFs::isFolder(t / "f"));
  EXPECT_TRUE(IxFs::isWritable(t / "f"));
  EXPECT_GT(IxFs::freeSpace(t.dir), 0u);
  EXPECT_FALSE(IxFs::currentFolder().empty());
  EXPECT_FALSE(IxFs::homeFolder().empty());
  EXPECT_FALSE(IxFs::modulePath().empty());
}

TEST(IxFs, CopyMoveDelete)
{
  LogCapture log;
  TempDir t;
  IxFs::saveTextFile(t / "src", "data");
  // The last argument decides whether missing target folders are created. Without it the copy into
  // "sub" fails.
  EXPECT_FALSE(IxFs::copyFile(t / "src", t / "sub/dst", false));
  EXPECT_TRUE(IxFs::copyFile(t / "src", t / "sub/dst", true));
  IxBytes v;
  IxFs::readFile(t / "sub/dst", v);
  EXPECT_EQ(std::string(v.begin(), v.end()), "data");
  EXPECT_FALSE(IxFs::copyFile(t / "src", IxPath("nofolder"), true));
  IxFs::saveTextFile(t / "empty", "");
  EXPECT_TRUE(IxFs::copyFile(t / "empty", t / "empty2", false));
  EXPECT_EQ(IxFs::fileSize(t / "empty2"), 0);
  EXPECT_FALSE(IxFs::copyFile(t / "nope", t / "x", false));

  // A source that fails mid-read (a folder opens but cannot be read) leaves no target.
  IxFs::createFolder(t / "adir");
  EXPECT_FALSE(IxFs::copyFile(t / "adir", t / "fromdir", false));
  EXPECT_FALSE(IxFs::exists(t / "fromdir"));

  // The target exists already, and the move replaces its content.
  IxFs::saveTextFile(t / "old", "old");
  EXPECT_TRUE(IxFs::moveFile(t / "src", t / "old", false));
  IxFs::readFile(t / "old", v);
  EXPECT_EQ(std::string(v.begin(), v.end()), "data");
  EXPECT_FALSE(IxFs::exists(t / "src"));
  EXPECT_FALSE(IxFs::moveFile(t / "old", t / "m/n/o", false));
  EXPECT_TRUE(IxFs::moveFile(t / "old", t / "m/n/o", true));
  EXPECT_FALSE(IxFs::moveFile(t / "gone", t / "x", false));
  EXPECT_TRUE(log.hasPrefix("Couldn't rename "));
  EXPECT_FALSE(IxFs::deleteFile(t / "gone"));
  EXPECT_TRUE(log.hasPrefix("Couldn't delete file " + (t / "gone").str() + ", error "));
}

TEST(IxFs, CreateFolders)
{
  LogCapture log;
  TempDir t;
  EXPECT_TRUE(IxFs::createFolders(t / "a/b/c"));
  EXPECT_TRUE(IxFs::isFolder(t / "a/b/c"));
  EXPECT_FALSE(IxFs::createFolders(IxPath()));
  EXPECT_TRUE(log.has("Couldn't create folder "));
  IxFs::saveTextFile(t / "file", "");
  // A regular file in the middle of the path cannot become a folder, so the call fails.
  EXPECT_FALSE(IxFs::createFolders(t / "file/sub"));
}

TEST(IxFs, ListingsHiddenCaseAndLoops)
{
  LogCapture log;
  TempDir t;
  IxFs::saveTextFile(t / "a.txt", "");
  IxFs::saveTextFile(t / ".hidden.txt", "");
  IxFs::saveTextFile(t / "b.bin", "");
  IxFs::createFolders(t / "sub/deep");
  IxFs::saveTextFile(t / "sub/deep/c.txt", "");
  // The link leads from "sub" back to the top folder, so a recursive listing that followed it
  // would not end. The log line checked below shows it was noticed.
  ASSERT_EQ(symlink("..", (t / "sub/up").c_str()), 0);
  IxStringSetNoCase flat;
  IxFs::listFiles(flat, t.dir, "*.txt", false);
  EXPECT_EQ(names(flat, t.dir), (std::vector<std::string>{".hidden.txt", "a.txt"}));
  IxStringSetNoCase rec;
  // Exclusion patterns drop the hidden file, which the flat listing above includes.
  IxFs::listFiles(rec, t.dir, "*.txt", true, IxStringSet{"*hidden*"});
  EXPECT_EQ(names(rec, t.dir), (std::vector<std::string>{"a.txt", "sub/deep/c.txt"}));
  EXPECT_TRUE(log.hasPrefix("Symlink "));
  IxStringSetNoCase folders;
  IxFs::listFolders(folders, t.dir, "*", false);
  EXPECT_EQ(names(folders, t.dir), (std::vector<std::string>{"sub"}));

  EXPECT_FALSE(IxFs::isFolderEmpty(t.dir));
  IxFs::createFolder(t / "dot");
  EXPECT_TRUE(IxFs::isFolderEmpty(t / "dot"));
  IxFs::saveTextFile(t / "dot/.profile", "");
  EXPECT_FALSE(IxFs::isFolderEmpty(t / "dot"));
  // A missing folder counts as empty too, so a true result does not prove that the folder exists.
  EXPECT_TRUE(IxFs::isFolderEmpty(t / "missing"));
}

TEST(IxFs, RemoveTreeOrderAndLinks)
{
  LogCapture log;
  TempDir t;
  TempDir outside;
  IxFs::saveTextFile(outside / "precious", "keep");
  IxFs::createFolders(t / "x/y");
  // "-" sorts before "/", which puts "x-z" between "x" and "x/y". Walking the sorted paths
  // backwards gives x/y, x-z, x, the order expected below, and a folder goes after what is inside
  // it.
  IxFs::createFolders(t / "x-z");
  IxFs::saveTextFile(t / "x/y/f", "");
  ASSERT_EQ(symlink(outside.dir.c_str(), (t / "x/link").c_str()), 0);
  // The flag keeps the top folder and removes just its contents.
  EXPECT_TRUE(IxFs::removeTree(t.dir, true));
  EXPECT_TRUE(IxFs::isFolder(t.dir));
  EXPECT_TRUE(IxFs::isFolderEmpty(t.dir));
  EXPECT_TRUE(IxFs::exists(outside / "precious")); // the link went, not what it points to
  std::vector<std::string> order;
  for (auto &l : log.lines())
    if (l.rfind("Folder ", 0) == 0)
      order.push_back(l);
  EXPECT_EQ(order, (std::vector<std::string>{"Folder " + (t / "x/y").str() + " removed",
                     "Folder " + (t / "x-z").str() + " removed", "Folder " + (t / "x").str() + " removed"}));
}

TEST(IxSys, MachineId)
{
  std::string a = IxSys::machineId(), b = IxSys::machineId();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.rfind("mac_", 0), 0u);
  // A trailing newline is accepted. The 32 digits are split 8-4-4-4-12 and put in upper case,
  // while text of another form gives an empty string.
  EXPECT_EQ(platid::uuidFromMachineId("0123456789abcdef0123456789abcdef\n"), "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(platid::uuidFromMachineId("xyz"), "");
}

// A thread pinned to fewer CPUs (taskset, a cpuset) must size its work to them, not to the machine.
TEST(IxSys, UsableCpusFollowTheAffinityMask)
{
  int all = testutil::allowedCpus();
  ASSERT_GE(all, 1);
  EXPECT_EQ(IxSys::usableCpus(), unsigned(all));
  for (int n : {1, 2, 3})
  {
    // A machine or container may allow fewer CPUs than the next size needs.
    if (n > all)
      break;
    unsigned seen = 0;
    ASSERT_TRUE(testutil::runOnCpus(n, [&] { seen = IxSys::usableCpus(); }));
    EXPECT_EQ(seen, unsigned(n));
  }
}

TEST(IxTempHolder, Lifecycle)
{
  LogCapture log;
  IxPath p;
  {
    IxTempHolder h;
    ASSERT_TRUE(h.create(IxBytes{'k', 'e', 'y'}));
    p = h.path();
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second create is refused and must leave the first file in place, since the holder still
    // has to delete it.
    EXPECT_FALSE(h.create(IxBytes{1}));
    EXPECT_TRUE(log.has("Temp holder already created"));
    EXPECT_TRUE(IxFs::exists(p));
  }
  EXPECT_FALSE(IxFs::exists(p));
  log.clear();
  {
    // Without a create there is no file to remove, so the destructor must stay silent.
    IxTempHolder never;
  }
  EXPECT_TRUE(log.lines().empty());
  {
    IxTempHolder h;
    h.create(IxBytes{1});
    p = h.path();
    // Removes the file behind the holder's back, so its destructor finds nothing to delete and
    // logs both messages checked below.
    unlink(p.c_str());
  }
  EXPECT_TRUE(log.has("Couldn't remove temp holder " + p.str()));
  EXPECT_TRUE(log.hasPrefix("Couldn't delete file " + p.str()));
}
