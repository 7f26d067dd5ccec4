// Obsolete file removal: count, age and size limits, and folders outside the launcher's refused.
#include "launcher/services/logCleaner.h"
#include "ixvane/base/ixFs.h"
#include "tests/engine2/engineLogLines.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
// Makes n files, each 60 seconds newer than the one before, so index order is age order. File i
// holds i * 10 bytes: f0 is empty and f3 has 30.
std::vector<std::string> makeFiles(testutil::TempFolder &dir, int n, time_t base)
{
  std::vector<std::string> paths;
  for (int i = 0; i < n; i++)
  {
    std::string p = dir.file("logs/sub/f" + std::to_string(i) + ".txt", std::string(size_t(i) * 10, 'x'));
    IxFs::setFileTime(IxPath(p), base + i * 60);
    paths.push_back(p);
  }
  return paths;
}
} // namespace

TEST(LogCleaner, Limits)
{
  time_t now = time(nullptr);
  struct Case
  {
    const char *what;
    int ageDays, maxFiles, sizeMiB;
    int keptFrom; // files from this index on stay
  } cases[] = {
    {"5 of 8 allowed: the 3 oldest go", 0, 5, 0, 3},
    {"age: files before 1 day ago go", 1, 0, 0, 4},
    {"zero limits mean none", 0, 0, 0, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    testutil::TempFolder dir("sk_clean");
    // f0..f3 are 2 days old, f4..f7 fresh.
    auto paths = makeFiles(dir, 4, now - 2 * 86400);
    for (int i = 4; i < 8; i++)
    {
      std::string p = dir.file("logs/sub/f" + std::to_string(i) + ".txt", "y");
      // f4 gets now - 96 and f7 now - 93. f3 is at now - 172620, so index order stays age order
      // across both groups and one index can split removed from kept files.
      IxFs::setFileTime(IxPath(p), now - 100 + i);
      paths.push_back(p);
    }
    // The same now that dated the files is passed in. A limit of one day cuts at now - 86400: f3
    // goes, f4 stays.
    runLogCleanup({{IxPath(dir / "logs"), c.ageDays, c.maxFiles, c.sizeMiB}}, {IxPath(dir.path)}, now, nullptr);
    for (int i = 0; i < 8; i++)
      EXPECT_EQ(IxFs::exists(IxPath(paths[i])), i >= c.keptFrom) << paths[i];
  }
}

TEST(LogCleaner, OutsideTheLaunchersFoldersRefused)
{
  testutil::TempFolder root("sk_clean"), other("sk_clean");
  std::string f = other.file("x.txt", "x");
  engine_test::LogCapture log(true);
  // Both rules name the same folder, directly and through the root followed by "..". The second
  // path begins with the root's text although it leads beside it; it resolves because the two
  // temporary folders share a parent.
  runLogCleanup({{IxPath(other.path), 0, 0, 0}, {IxPath(root.path + "/../" + IxPath::fileName(other.path).str()), 0, 1, 0}},
    {IxPath(root.path)}, time(nullptr), nullptr);
  EXPECT_TRUE(log.has("is outside the launcher's folders"));
  EXPECT_TRUE(IxFs::exists(IxPath(f)));
}

TEST(LogCleaner, ThreadRunsInTheGroup)
{
  testutil::TempFolder dir("sk_clean");
  auto paths = makeFiles(dir, 3, time(nullptr) - 1000);
  {
    IxThreadGroup group;
    // One of three files may stay, so f0 and f1 go. The rule with an empty path must not keep the
    // other rule from being carried out.
    cleanupLogs(group, {{IxPath(dir / "logs"), 0, 1, 0}, {IxPath(""), 0, 1, 0}}, {IxPath(dir.path)});
    // Waits up to 3000 * 10 ms, 30 seconds, for f1 to go while the group is alive. The checks
    // below run after the group is destroyed.
    for (int i = 0; i < 3000 && IxFs::exists(IxPath(paths[1])); i++)
      usleep(10000);
  }
  EXPECT_FALSE(IxFs::exists(IxPath(paths[0])));
  EXPECT_FALSE(IxFs::exists(IxPath(paths[1])));
  EXPECT_TRUE(IxFs::exists(IxPath(paths[2])));
}

TEST(LogCleaner, LinksOutOfTheRootsAreNotFollowed)
{
  testutil::TempFolder root("sk_clean"), other("sk_clean");
  std::string outside = other.file("keep/old.txt", "x");
  // 1000 seconds after the epoch is far past the one-day limit, so by age both files would go.
  // Only the way they are reached differs.
  IxFs::setFileTime(IxPath(outside), 1000);
  std::string inside = root.file("logs/old.txt", "x");
  IxFs::setFileTime(IxPath(inside), 1000);
  // Two ways out of the root: this link is met inside an allowed folder, the next one is itself a
  // rule's folder.
  ASSERT_EQ(symlink((other / "keep").c_str(), (root / "logs/link").c_str()), 0);
  ASSERT_EQ(symlink(other.path.c_str(), (root / "away").c_str()), 0);
  engine_test::LogCapture log(true);
  // Every file over one day old is obsolete; the second rule's folder is a link that leaves the root.
  runLogCleanup({{IxPath(root / "logs"), 1, 0, 0}, {IxPath(root / "away"), 1, 0, 0}}, {IxPath(root.path)}, time(nullptr),
    nullptr);
  EXPECT_FALSE(IxFs::exists(IxPath(inside)));
  EXPECT_TRUE(IxFs::exists(IxPath(outside)));
  EXPECT_TRUE(log.has("Refused cleanupLogs: " + root / "away" + " is outside the launcher's folders"));
}

TEST(LogCleaner, EqualTimesOrderByPathAndCaseTwinsCountOnce)
{
  testutil::TempFolder dir("sk_clean");
  time_t t = time(nullptr) - 1000;
  std::vector<std::string> same;
  // This needs a file system that tells a.txt from A.txt. With equal times only the path is left
  // to order them.
  for (const char *n : {"a.txt", "A.txt", "b.txt"})
  {
    same.push_back(dir.file(std::string("logs/") + n, "x"));
    IxFs::setFileTime(IxPath(same.back()), t);
  }
  std::string newer = dir.file("logs/c.txt", "x");
  IxFs::setFileTime(IxPath(newer), t + 10);
  // Three entries (a and A are one), two allowed: the first by path of the oldest time goes.
  runLogCleanup({{IxPath(dir / "logs"), 0, 2, 0}}, {IxPath(dir.path)}, time(nullptr), nullptr);
  // Either twin may be the one removed. The other was not counted, so three files remain on disk
  // under a limit of two.
  EXPECT_NE(IxFs::exists(IxPath(same[0])), IxFs::exists(IxPath(same[1]))) << "one of the case twins goes";
  EXPECT_TRUE(IxFs::exists(IxPath(same[2])));
  EXPECT_TRUE(IxFs::exists(IxPath(newer)));
}
