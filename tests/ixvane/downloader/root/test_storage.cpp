// Shared installations registry: registry files, scans of installations, copies found by hash.
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/package/ixdStorage.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tests/ixvane/downloader/root/packageFixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <thread>

using namespace ixdtest;
using namespace ixdtest::be;

namespace
{
// Exercises the registry that lets one installation reuse files of another. Folders are registered
// under a project name, a scan reads their .ixp packages, and findCopy then looks up a file by
// hash outside a given folder. Scans run either on the loader thread through queueScan, which
// needs a wait before results are read, or directly through scanProject. The hashes are made up:
// they only have to agree with the package listing, not with the file content.
const std::string HASH_A(40, 'a');
const std::string HASH_B(40, 'b');

// An installation of "game" in FOLDER with the file data.bin (hash A) of CONTENT at time T.
void install(const std::string &folder, const std::string &content, long long t)
{
  writeFile(folder + "/data.bin", content);
  // The time is set after writing, since writing would change it, and must equal the one listed in
  // the package for the file to count as a copy.
  struct utimbuf ut
  {
    time_t(t), time_t(t)
  };
  utime((folder + "/data.bin").c_str(), &ut);
  writeFile(folder + "/game.ixp", package("game", {{"data.bin", HASH_A, (long long)content.size(), t}}));
}

// Permission bits only; a missing path gives 0, which no expected mode equals.
mode_t mode_of(const std::string &p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Gives up after 500 * 10 ms = 5 seconds, so a stuck loader fails the test instead of hanging it.
bool wait_idle(IxdStorage &s)
{
  for (int i = 0; i < 500; i++)
  {
    if (s.idle())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
} // namespace

TEST(IxdStorage, RegistryFilesPerNameArePrivate)
{
  TempFolder tmp;
  LogCapture log;
  IxdStorage s(tmp / "reg");
  EXPECT_TRUE(log.has(".ixp DB folder " + tmp / "reg"));
  EXPECT_EQ(mode_of(tmp / "reg"), 0700u);
  std::string game = tmp / "inst/game";
  makeFolders(game);
  s.registerProject(game, "game");
  s.registerProject(game, "game");
  s.registerProject(game, "tools");
  s.registerProject("", "game");
  s.registerProject(game, "");
  const std::string a = s.registryFile(game, "game").str(), b = s.registryFile(game, "tools").str();
  EXPECT_EQ(a.substr(0, (tmp / "reg/game/").size()), tmp / "reg/game/");
  // The file name below the project's folder is always 40 characters, however long the
  // installation path is.
  EXPECT_EQ(a.size() - (tmp / "reg/game/").size(), 40u);
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(b));
  EXPECT_EQ(mode_of(tmp / "reg/game"), 0700u);
  EXPECT_EQ(mode_of(tmp / "reg/tools"), 0700u);
  EXPECT_EQ(mode_of(a), 0600u);
  EXPECT_EQ(readFile(a), dict({{"folder", str(game)}}));
}

TEST(IxdStorage, ScanFindsCopiesInOtherInstallations)
{
  TempFolder tmp;
  std::string one = tmp / "one", two = tmp / "two";
  install(one, "0123456789", 1600000000);
  install(two, "0123456789", 1600000000);
  LogCapture log;
  IxdStorage s(tmp / "reg");
  s.registerProject(one, "game");
  s.registerProject(two, "game");
  s.queueScan("game");
  ASSERT_TRUE(wait_idle(s));
  // Both installations list the same hash, and each copy is kept, so either can serve the other.
  EXPECT_EQ(s.countFiles(), 2u);
  EXPECT_TRUE(log.has("Registered 1 files from " + one + "/game.ixp") || log.has("Registered 1 files from " + two + "/game.ixp"));

  EXPECT_EQ(s.findCopy(HASH_A, one, 10), two + "/data.bin");
  EXPECT_EQ(s.findCopy(HASH_A, two, 10), one + "/data.bin");
  EXPECT_EQ(s.findCopy(HASH_B, one, 10), "");
  EXPECT_EQ(s.findCopy(HASH_A, one, 11), ""); // size differs
  // the excluded folder in other letter case is still skipped
  std::string upper = one;
  for (char &c : upper)
    c = char(toupper(c));
  EXPECT_EQ(s.findCopy(HASH_A, upper, 10), two + "/data.bin");

  // There is no new scan after this change, so the lookup itself must compare the file's time on
  // disk with the listed one.
  struct utimbuf ut
  {
    1600000100, 1600000100
  };
  utime((two + "/data.bin").c_str(), &ut);
  EXPECT_EQ(s.findCopy(HASH_A, one, 10), ""); // time differs
}

TEST(IxdStorage, BrokenRegistryFilesAreRemovedAtTheScan)
{
  TempFolder tmp;
  std::string gone = tmp / "gone", noixp = tmp / "noixp";
  makeFolders(gone);
  makeFolders(noixp);
  IxdStorage s(tmp / "reg");
  s.registerProject(gone, "game");
  s.registerProject(noixp, "game");
  std::string junk = tmp / "reg/game/junk";
  writeFile(junk, "not bencode");
  // The registry paths are taken while both folders still exist; only then is one removed, leaving
  // its registry file pointing nowhere.
  std::string gone_reg = s.registryFile(gone, "game").str(), noixp_reg = s.registryFile(noixp, "game").str();
  rmdir(gone.c_str());
  LogCapture log;
  // Runs on the calling thread, so the results can be checked without waiting.
  s.scanProject("game");
  EXPECT_FALSE(exists(gone_reg));
  EXPECT_FALSE(exists(noixp_reg));
  EXPECT_FALSE(exists(junk));
  EXPECT_TRUE(log.has("Folder " + gone + " from " + gone_reg + " doesn't exist or have no proper .ixp file"));
  EXPECT_TRUE(log.has("Folder " + noixp + " from " + noixp_reg + " doesn't exist or have no proper .ixp file"));
  EXPECT_TRUE(log.has("Folder  from " + junk + " doesn't exist or have no proper .ixp file"));
  EXPECT_EQ(s.countFiles(), 0u);
}

TEST(IxdStorage, StopEndsTheLoaderWithNamesQueued)
{
  TempFolder tmp;
  {
    IxdStorage s(tmp / "reg");
    // Neither name has a registration. The scans may still be queued when stop is called, and the
    // test passes by getting out of this scope without hanging.
    s.queueScan("a");
    s.queueScan("b");
    s.stop();
  } // destruction joins the thread
  SUCCEED();
}
