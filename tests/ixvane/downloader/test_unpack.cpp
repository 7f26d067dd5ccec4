// Unpacking archive entries over zips made with libzip.
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixSync.h"
#include "tests/ixvane/base/logCapture.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "ixvane/downloader/package/ixdUnpack.h"
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

using namespace ixdtest;

// An allocation the machine cannot give must fail as null, also under the address sanitizer.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
// The thread sanitizer's runtime finds this function by its exact name and C linkage. Without the
// option it ends the process on an oversized request instead of returning null, and
// HugeEntryCannotBeAllocated would not reach its checks.
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

namespace
{
// Opens the zip's single entry; mtime is the time as the archive gives it.
struct OpenEntry
{
  // Both handles stay null when opening fails, which is why the table test asserts on file before
  // unpacking.
  zip_t *zip = nullptr;
  zip_file_t *file = nullptr;
  int64_t size = 0;
  int64_t mtime = 0;
  explicit OpenEntry(const std::string &path)
  {
    int err = 0;
    zip = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!zip)
      return;
    zip_stat_t st;
    zip_stat_index(zip, 0, 0, &st);
    size = int64_t(st.size);
    mtime = int64_t(st.mtime);
    file = zip_fopen_index(zip, 0, 0);
  }
  ~OpenEntry()
  {
    // The entry is closed before its archive. zip_discard releases the archive without writing
    // anything back.
    if (file)
      zip_fclose(file);
    if (zip)
      zip_discard(zip);
  }
};

// A folder that cannot be opened gives an empty list, so a missing .obsolete and an empty one look
// the same to the callers.
std::vector<std::string> listFolder(const std::string &folder)
{
  std::vector<std::string> out;
  if (DIR *d = opendir(folder.c_str()))
  {
    // Only "." and ".." are skipped. Other names with a leading dot are kept, so a hidden
    // temporary file left behind would show up in the checks.
    while (auto *e = readdir(d))
      if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")))
        out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// The mask drops the file type bits, so the result compares directly with values such as 0644.
mode_t modeOf(const std::string &p)
{
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Zip keeps times in two-second steps of local time, so the table compares file times with the
// mtime read back from the archive, not with this constant.
const time_t ENTRY_TIME = 1600000000;
} // namespace

TEST(IxdUnpack, Table)
{
  struct Case
  {
    const char *name;
    std::string entry;
    time_t entryTime; // 0: the archive's time stays 0
    const char *old;  // null: no target yet
    mode_t oldMode;
    bool exe;
    bool rewritten; // the old file goes aside, the target holds the entry
  } cases[] = {
    {"missing target", "new bytes", ENTRY_TIME, nullptr, 0, false, true},
    {"identical bytes, other time", "same bytes", ENTRY_TIME, "same bytes", 0644, false, false},
    {"one differing byte", "same bytes", ENTRY_TIME, "same bytez", 0644, false, true},
    {"other size", "abc", ENTRY_TIME, "abcd", 0644, false, true},
    {"exe adds execute bits", "program", ENTRY_TIME, "old program", 0644, true, true},
    {"identical exe keeps its mode", "program", ENTRY_TIME, "program", 0640, true, false},
    {"empty entry over a non-empty file", "", ENTRY_TIME, "x", 0644, false, true},
    {"empty entry over an empty file", "", ENTRY_TIME, "", 0644, false, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    TempFolder t;
    std::string target = t / "bin/file.dat";
    if (c.old)
    {
      writeFile(target, c.old);
      chmod(target.c_str(), c.oldMode);
      // An old time far from the entry's shows, in the rows with identical bytes, that the time is
      // set even though the file is not rewritten.
      IxFs::setFileTime(target, 1000);
    }
    ASSERT_TRUE(makeZip(t / "a.zip", {{"file.dat", c.entry, c.entryTime}}));
    OpenEntry e(t / "a.zip");
    ASSERT_NE(e.file, nullptr);
    LogCapture log;
    ASSERT_TRUE(unpackFile(e.file, t.path, target, e.size, e.mtime, c.exe, nullptr));
    EXPECT_EQ(readFile(target), c.entry);
    EXPECT_EQ(IxFs::fileTime(target), e.mtime);
    EXPECT_EQ(log.contains("Unpacking "), c.rewritten);
    std::vector<std::string> aside = listFolder(t / ".obsolete");
    if (c.rewritten)
    {
      EXPECT_TRUE(
        log.has(IxStr::format("Unpacking %lld bytes to %s, exe = %d", (long long)e.size, target.c_str(), c.exe ? 1 : 0)));
      EXPECT_TRUE(log.has("Unpacked " + target));
      // The replaced file is kept in .obsolete as its own name, a dot and a suffix; rfind from
      // position 0 tests for that prefix. The row without an old file has nothing to find there.
      if (c.old)
      {
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].rfind("file.dat.", 0), 0u);
        EXPECT_EQ(readFile(t / (".obsolete/" + aside[0])), c.old);
      }
      if (c.exe)
      {
        // All three execute bits are required: an old mode of 0644 has none of them, so they must
        // come from the exe flag.
        EXPECT_EQ(modeOf(target) & 0111, 0111u);
      }
    }
    else
    {
      EXPECT_TRUE(aside.empty());
      // This holds with exe set too: the identical program with mode 0640 stays 0640 and gains no
      // execute bits.
      EXPECT_EQ(modeOf(target), c.oldMode);
      EXPECT_TRUE(log.has(IxStr::format("Set file %s time %lld", target.c_str(), (long long)e.mtime)));
    }
    // No temporary file is left beside the target.
    EXPECT_EQ(listFolder(t / "bin"), std::vector<std::string>{"file.dat"});
  }
}

TEST(IxdUnpack, EntryTimeZero)
{
  TempFolder t;
  ASSERT_TRUE(makeZip(t / "a.zip", {{"f", "data", 0}}));
  OpenEntry e(t / "a.zip");
  LogCapture log;
  // The time is passed as a literal 0, so the case does not depend on how the archive gives back a
  // zero time.
  ASSERT_TRUE(unpackFile(e.file, t.path, t / "f", e.size, 0, false, nullptr));
  EXPECT_TRUE(log.has("File " + (t / "f") + " time is 0, nothing to set"));
  EXPECT_EQ(readFile(t / "f"), "data");
}

TEST(IxdUnpack, StopLeavesTheTargetAsItWas)
{
  TempFolder t;
  std::string big(3 << 20, 'a');
  // Old and new have the same 3 MiB size and first differ at the 2 MiB mark, so neither the size
  // nor the first 2 MiB tells them apart.
  big[2 << 20] = 'b';
  std::string old(3 << 20, 'a');
  writeFile(t / "f", old);
  ASSERT_TRUE(makeZip(t / "a.zip", {{"f", big, ENTRY_TIME}}));
  OpenEntry e(t / "a.zip");
  IxEvent stop;
  // The stop is set before the call, so the outcome does not depend on timing.
  stop.set();
  EXPECT_FALSE(unpackFile(e.file, t.path, t / "f", e.size, e.mtime, false, &stop));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two 3 MiB strings.
  EXPECT_TRUE(readFile(t / "f") == old);
  EXPECT_FALSE(exists(t / ".obsolete"));
  EXPECT_EQ(listFolder(t.path).size(), 2u); // a.zip and f
}

TEST(IxdUnpack, ShortEntryFails)
{
  TempFolder t;
  writeFile(t / "f", "old");
  ASSERT_TRUE(makeZip(t / "a.zip", {{"f", "abc", ENTRY_TIME}}));
  OpenEntry e(t / "a.zip");
  LogCapture log;
  // The caller claims 10 bytes while the entry yields 3; the missing 7 must fail the unpack before
  // the old file is touched.
  EXPECT_FALSE(unpackFile(e.file, t.path, t / "f", 10, e.mtime, false, nullptr));
  EXPECT_TRUE(log.has("Couldn't unpack file " + (t / "f")));
  EXPECT_EQ(readFile(t / "f"), "old");
}

TEST(IxdUnpack, HugeEntryCannotBeAllocated)
{
  TempFolder t;
  ASSERT_TRUE(makeZip(t / "a.zip", {{"f", "abc", ENTRY_TIME}}));
  OpenEntry e(t / "a.zip");
  LogCapture log;
  // 2^62 still fits a signed 64-bit size, so it is the allocation that fails and not the number
  // that overflows. The entry itself holds only 3 bytes.
  const long long huge = 1LL << 62;
  EXPECT_FALSE(unpackFile(e.file, t.path, t / "f", huge, e.mtime, false, nullptr));
  EXPECT_TRUE(log.has(IxStr::format("Couldn't allocate %lld bytes to unpack %s", huge, (t / "f").c_str())));
}

// A volume too small for the entry: the write fails as a full volume and the old file stays.
TEST(IxdUnpack, FullVolumeKeepsTheOldTarget)
{
  TempFolder t;
  std::string mnt = t / "small";
  makeFolders(mnt);
  // 2 MiB of entry against a 1 MiB volume. The archive lies outside the small volume and takes no
  // room there.
  std::string entry(2 << 20, 'n');
  ASSERT_TRUE(makeZip(t / "a.zip", {{"f", entry, ENTRY_TIME}}));
  // Output still buffered at the fork is copied into the child and could be printed twice.
  fflush(stdout);
  // The mount is made in a child with a mount namespace of its own, so it is not seen outside and
  // goes away when the child ends. An expectation failing in the child would not reach this
  // process, so each check has its own exit code, and _exit keeps the child from running on into
  // the rest of the test program.
  pid_t pid = fork();
  if (pid == 0)
  {
    // 10: no mount namespace here; 0 ok; anything else a failed expectation.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
      _exit(10);
    std::string target = mnt + "/f";
    if (!writeFile(target, "old target"))
      _exit(1);
    OpenEntry e(t / "a.zip");
    // Set through the last argument, it tells a full volume from other failures.
    bool full = false;
    if (unpackFile(e.file, mnt, target, e.size, e.mtime, false, nullptr, &full))
      _exit(2);
    if (!full)
      _exit(3);
    if (readFile(target) != "old target")
      _exit(4);
    // Only f may remain: neither a partial temporary file nor an .obsolete folder.
    if (listFolder(mnt).size() != 1)
      _exit(5);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code to read, so it fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10)
    GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
