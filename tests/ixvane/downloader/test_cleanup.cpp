// Obsolete-file cleanup walk: masks, the keep set, links walked once and never out of the project.
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/ixdCleanup.h"
#include "ixvane/downloader/ixdProject.h"
#include "tests/ixvane/downloader/ixdRecorder.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include <gtest/gtest.h>

using namespace ixdtest;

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
  IxStringSetNoCase keep;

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
  x.keep.insert("cache2/listed.bin");
  LogCapture log;
  x.clean();
  EXPECT_TRUE(log.has("Obsolete folder " + x.path("cache1") + " removed"));
  EXPECT_FALSE(exists(x.path("cache1")));
  EXPECT_EQ(x.asideCount("a.bin") + x.asideCount("b.bin"), 2u);
  EXPECT_TRUE(exists(x.path("cache2/listed.bin")));
  EXPECT_FALSE(exists(x.path("cache2/c.bin")));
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
