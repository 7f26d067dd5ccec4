// Obsolete-file cleanup walk: masks, the keep set, links walked once and never out of the project.
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/project/ixdCleanup.h"
#include "ixvane/downloader/project/ixdProject.h"
#include "tests/ixvane/downloader/ixdRecorder.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

using namespace ixdtest;
namespace fs = std::filesystem;

namespace
{
// A project whose start-up ".obsolete" cleaner has finished, so what the walk moves there stays.
class QuietProject : public IxdProject
{
public:
  using IxdProject::IxdProject;
  void waitForCleaner() { obsoleteCleaner->waitDone(-1); }
};

struct CleanFixture
{
  TempFolder t;
  std::string f;
  Recorder cb;
  QuietProject *project;
  IxdPathSet keep;

  CleanFixture() : f(t.folder("game")), project(new QuietProject(nullptr, "game", f, &cb))
  {
    project->waitForCleaner();
    project->addCleanupMask("*.old");
  }
  ~CleanFixture() { delete project; }
  void clean() { cleanObsoleteFolder(*project, project->folder, keep, nullptr); }
  std::string path(const std::string &rel) const { return f + "/" + rel; }
  // Names in ".obsolete" that start with name.
  size_t asideCount(const std::string &name)
  {
    IxStringSetNoCase out;
    IxFs::listFiles(out, path(".obsolete"), name + ".*", false);
    return out.size();
  }
};
} // namespace

TEST(IxdCleanup, UnlistedMatchesMoveAside)
{
  CleanFixture x;
  writeFile(x.path("x.old"), "x");
  writeFile(x.path("sub/listed.old"), "listed");
  writeFile(x.path("sub/other.txt"), "other");
  writeFile(x.path("sub/keepme.old"), "ignored");
  x.project->addCleanupIgnoreMask("sub/keepme.old");
  x.keep.insert("sub/listed.old");
  LogCapture log;
  x.clean();
  EXPECT_FALSE(exists(x.path("x.old")));
  EXPECT_EQ(x.asideCount("x.old"), 1u);
  EXPECT_TRUE(log.hasPrefix(x.path("x.old") + " renamed to " + x.path(".obsolete/x.old.")));
  for (const char *stays : {"sub/listed.old", "sub/other.txt", "sub/keepme.old"})
    EXPECT_TRUE(exists(x.path(stays))) << stays;

  // A second run walks ".obsolete" never: the file moved aside stays there.
  x.clean();
  EXPECT_EQ(x.asideCount("x.old"), 1u);
}

TEST(IxdCleanup, NoMasksMoveNothing)
{
  CleanFixture x;
  x.project->cleanupMasks.clear();
  writeFile(x.path("x.old"), "x");
  x.clean();
  EXPECT_TRUE(exists(x.path("x.old")));
}

TEST(IxdCleanup, MaskedFolderGoesUnlessItHoldsAListedFile)
{
  CleanFixture x;
  x.project->addCleanupMask("cache*");
  writeFile(x.path("cache1/a.bin"), "a");
  writeFile(x.path("cache1/deep/b.bin"), "b");
  writeFile(x.path("cache2/listed.bin"), "listed");
  writeFile(x.path("cache2/c.bin"), "c");
  writeFile(x.path("cache2/old/deep/d.bin"), "d");
  writeFile(x.path("cache2/kept/e.bin"), "e");
  writeFile(x.path("cache2/kept/listed.bin"), "listed");
  x.keep.insert("cache2/listed.bin");
  x.keep.insert("cache2/kept/listed.bin");
  LogCapture log;
  x.clean();
  EXPECT_TRUE(log.has("Obsolete folder " + x.path("cache1") + " removed"));
  EXPECT_FALSE(exists(x.path("cache1")));
  EXPECT_EQ(x.asideCount("a.bin") + x.asideCount("b.bin"), 2u);
  EXPECT_TRUE(exists(x.path("cache2/listed.bin")));
  EXPECT_FALSE(exists(x.path("cache2/c.bin")));
  // In the folder that stays, the sub-folders the moves emptied go; one with a listed file stays.
  EXPECT_FALSE(exists(x.path("cache2/old")));
  EXPECT_TRUE(exists(x.path("cache2/kept/listed.bin")));
  EXPECT_FALSE(exists(x.path("cache2/kept/e.bin")));
}

TEST(IxdCleanup, FolderReachedTwiceThroughLinksIsWalkedOnce)
{
  CleanFixture x;
  writeFile(x.path("data/x.old"), "x");
  writeFile(x.path("data/listed.old"), "listed");
  x.keep.insert("data/listed.old");
  ASSERT_EQ(symlink("data", x.path("alias").c_str()), 0);
  ASSERT_EQ(symlink(x.path("data").c_str(), x.path("zlink").c_str()), 0);
  LogCapture log;
  x.clean();
  // "alias" comes first and walks data's files; data itself and the second link are skipped.
  EXPECT_TRUE(log.has("Directory was already cleaned up: " + x.path("data")));
  EXPECT_TRUE(log.has("Symlink " + x.path("zlink") + " pointing to " + x.path("data") + " was already cleaned up"));
  EXPECT_EQ(x.asideCount("x.old"), 1u);
  // A listed file stays also when the walk reached it through a link.
  EXPECT_TRUE(exists(x.path("data/listed.old")));
}

// A link to a folder inside that the package lists nothing through (a dropped link whose target became a
// folder) goes aside as itself, its target untouched; one the package lists files through stays.
TEST(IxdCleanup, UnlistedLinkToAFolderInsideGoesAsItself)
{
  CleanFixture x;
  x.project->addCleanupMask("*");
  writeFile(x.path("x/inner.bin"), "inner");
  writeFile(x.path("real/a.bin"), "a");
  writeFile(x.path("cache/c.bin"), "c");
  x.keep.insert("x/inner.bin");
  x.keep.insert("linked/a.bin");
  ASSERT_EQ(symlink("x", x.path("l").c_str()), 0);
  ASSERT_EQ(symlink("../x", x.path("cache/l2").c_str()), 0);
  ASSERT_EQ(symlink("real", x.path("linked").c_str()), 0);
  x.clean();
  // the links themselves, in ".obsolete"
  std::vector<std::string> aside;
  for (const auto &e : fs::directory_iterator(x.path(".obsolete")))
    if (e.is_symlink())
    {
      const std::string name = e.path().filename().string();
      aside.push_back(name.substr(0, name.find('.')));
    }
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"l", "l2"}));
  EXPECT_FALSE(fs::is_symlink(x.path("l")));
  EXPECT_FALSE(exists(x.path("cache")));
  EXPECT_EQ(readFile(x.path("x/inner.bin")), "inner");
  EXPECT_TRUE(fs::is_symlink(x.path("linked")));
  EXPECT_EQ(readFile(x.path("real/a.bin")), "a");
}

TEST(IxdCleanup, LinkLeadingOutIsNeverWalked)
{
  CleanFixture x;
  TempFolder outside;
  writeFile(outside / "far.old", "far");
  ASSERT_EQ(symlink(outside.path.c_str(), x.path("out").c_str()), 0);
  ASSERT_EQ(symlink(outside.path.c_str(), x.path("outcache").c_str()), 0);
  x.project->addCleanupMask("outcache");
  LogCapture log;
  x.clean();
  EXPECT_TRUE(log.has("Symlink " + x.path("out") + " pointing to " + outside.path + " leads out of the project, skipped"));
  EXPECT_TRUE(exists(outside / "far.old"));
  EXPECT_TRUE(exists(x.path("outcache")));
  EXPECT_EQ(x.asideCount("far.old"), 0u);
}

TEST(IxdCleanup, FileLinkMovesAsItself)
{
  CleanFixture x;
  TempFolder outside;
  writeFile(outside / "target.txt", "target");
  ASSERT_EQ(symlink((outside / "target.txt").c_str(), x.path("link.old").c_str()), 0);
  x.clean();
  EXPECT_FALSE(exists(x.path("link.old")));
  EXPECT_EQ(readFile(outside / "target.txt"), "target");
  EXPECT_EQ(x.asideCount("link.old"), 1u);
}

TEST(IxdCleanup, TwinsByCaseAreTwoFilesWhereTheVolumeKeepsThemApart)
{
  CleanFixture x;
  if (!volumeTellsCaseApart(IxPath(x.f)))
    GTEST_SKIP() << "the test volume folds letter case";
  writeFile(x.path("A.old"), "upper");
  writeFile(x.path("a.old"), "lower");
  x.keep = IxdPathSet(pathOrderOf(IxPath(x.f)));
  x.keep.insert("a.old");
  x.clean();
  EXPECT_FALSE(exists(x.path("A.old")));
  EXPECT_EQ(readFile(x.path("a.old")), "lower");
}

TEST(IxdCleanup, VolumeCaseProbeLeavesNothingBehind)
{
  TempFolder t;
  std::string named = t.folder("named"), bare = t.folder("bare"), digits = t.folder("digits");
  writeFile(named + "/game.ixp", "x");
  writeFile(digits + "/123", "x");
  // From an entry, from a probe file in an empty folder, and past names without letters: one answer.
  bool answer = volumeTellsCaseApart(IxPath(named));
  EXPECT_EQ(volumeTellsCaseApart(IxPath(bare)), answer);
  EXPECT_EQ(volumeTellsCaseApart(IxPath(digits)), answer);
  EXPECT_TRUE(IxFs::isFolderEmpty(IxPath(bare)));
  EXPECT_EQ(std::distance(fs::directory_iterator(digits), fs::directory_iterator()), 1);
  // A folder that cannot be read or written cannot tell: the answer is the careful one.
  EXPECT_FALSE(volumeTellsCaseApart(IxPath(t / "missing")));
}

TEST(IxdCleanup, MakingWayMovesOnlyWhatStandsInsideTheFolder)
{
  TempFolder t;
  std::string root = t.folder("game");
  TempFolder outside;
  writeFile(outside / "item/inner.bin", "far");
  writeFile(outside / "file", "far file");
  ASSERT_EQ(symlink(outside.path.c_str(), (root + "/far").c_str()), 0);
  writeFile(root + "/y/item/inner.bin", "old");
  writeFile(root + "/z", "a file where a folder goes");
  fs::create_directories(root + "/e/empty/deeper");
  IxdBlockedPath blocked;
  ASSERT_TRUE(makeWayForFiles(IxPath(root), {"y/item", "z/inner.bin", "e/empty", "far/item", "far/file/x"}, blocked));
  EXPECT_TRUE(exists(root + "/y")); // only the folder in the way went
  EXPECT_FALSE(exists(root + "/y/item"));
  EXPECT_FALSE(exists(root + "/z"));
  EXPECT_FALSE(exists(root + "/e/empty"));
  // Through a link that leads out nothing moves: the download refuses such a path later.
  EXPECT_EQ(readFile(outside / "item/inner.bin"), "far");
  EXPECT_EQ(readFile(outside / "file"), "far file");
  std::vector<std::string> aside;
  for (auto &e : fs::directory_iterator(root + "/.obsolete"))
    aside.push_back(readFile(e.path().string()));
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"a file where a folder goes", "old"}));
}

// A run cut between two removals leaves a folder gone below one still empty; a link inside the game
// folder is no way to another of its folders.
TEST(IxdCleanup, EmptiedFoldersGoPastOnesAlreadyGoneButNeverThroughALink)
{
  TempFolder t;
  std::string root = t.folder("game");
  fs::create_directories(root + "/a/b");
  removeEmptiedFolders(IxPath(root), IxPath(root + "/a/b/c/d/gone.bin"));
  EXPECT_FALSE(exists(root + "/a"));
  fs::create_directories(root + "/real/sub");
  ASSERT_EQ(symlink("real", (root + "/in").c_str()), 0);
  removeEmptiedFolders(IxPath(root), IxPath(root + "/in/sub/gone.bin"));
  EXPECT_TRUE(IxFs::isFolder(IxPath(root + "/real/sub")));
  EXPECT_TRUE(fs::is_symlink(root + "/in"));
}

TEST(IxdCleanup, EmptiedFoldersGoUpToTheFirstThatHoldsSomething)
{
  TempFolder t;
  std::string root = t.folder("game");
  TempFolder outside;
  fs::create_directories(outside / "linked/empty");
  writeFile(root + "/a/mine.txt", "the player's");
  fs::create_directories(root + "/a/b/c");
  ASSERT_EQ(symlink((outside / "linked").c_str(), (root + "/l").c_str()), 0);
  fs::create_directories(root + "/top");
  removeEmptiedFolders(IxPath(root), IxPath(root + "/a/b/c/gone.bin"));
  EXPECT_FALSE(exists(root + "/a/b"));
  EXPECT_EQ(readFile(root + "/a/mine.txt"), "the player's");
  removeEmptiedFolders(IxPath(root), IxPath(root + "/l/empty/gone.bin"));
  EXPECT_TRUE(exists(root + "/l")); // the link and what it leads to, outside, stay
  EXPECT_TRUE(exists(outside / "linked/empty"));
  removeEmptiedFolders(IxPath(root), IxPath(root + "/top/gone.bin"));
  removeEmptiedFolders(IxPath(root), IxPath(root + "/gone.bin"));
  EXPECT_FALSE(exists(root + "/top"));
  EXPECT_TRUE(IxFs::isFolder(IxPath(root)));
}
