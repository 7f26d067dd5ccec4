// Layout compare between two package generations made with ixpbuild: moves by hash, swaps,
// what the result lists, and how it is delivered.
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/actions/ixdCompare.h"
#include "tests/ixvane/downloader/ixdGenerations.h"
#include "ixvane/downloader/ixdProjectPoll.h"
#include <thread>

using namespace ixdtest;

namespace
{
constexpr long long T0 = 1600000000;

struct CompareFixture
{
  TempFolder t;
  std::string f;
  Recorder cb;
  IxdProject *project = nullptr;

  // Installs the first generation, then puts the second in place of its package.
  CompareFixture(const GenFiles &first, const GenFiles &second, const GenTags &tags = {}, bool polling = false) : cb(polling)
  {
    f = t.folder("game");
    buildPackage(t, f + "/game_old.ixp", first, "1", tags);
    buildPackage(t, f + "/game.ixp", second, "2", tags);
    writeTree(f, first);
    project = polling ? new IxdProjectPoll(nullptr, "game", f, &cb) : new IxdProject(nullptr, "game", f, &cb);
  }
  ~CompareFixture() { delete project; }
  void compare() { runAction(project, cb, new IxdProject::IxpCompare(project)); }
  std::string path(const std::string &rel) const { return f + "/" + rel; }
};
} // namespace

TEST(IxdCompare, FileMovedByHashIsNotFetched)
{
  CompareFixture x({{"a.txt", "alpha"}, {"b.txt", "bravo"}},
    {{"new/a2.txt", "alpha", T0 + 5}, {"b.txt", "bravo"}, {"c.txt", "charlie"}});
  LogCapture log;
  x.compare();
  EXPECT_TRUE(log.has(x.path("a.txt") + " renamed to " + x.path("new/a2.txt")));
  EXPECT_TRUE(log.has("Moved 5.0B of 1 files"));
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"compare 1|c.txt"}));
  EXPECT_EQ(readFile(x.path("new/a2.txt")), "alpha");
  EXPECT_FALSE(exists(x.path("a.txt")));
  // The old file's time matched its old entry, so it now carries the new entry's time.
  EXPECT_EQ(timeOf(x.path("new/a2.txt")), T0 + 5);
}

TEST(IxdCompare, SwapAndChainOfMovesEndWithEveryFileInPlace)
{
  // x and y swap; p moves to q while q moves to r: every source is read before any target is written.
  CompareFixture x({{"x.txt", "XXXX"}, {"y.txt", "YYYYY"}, {"p.txt", "PPPPPP"}, {"q.txt", "QQQQQQQ"}},
    {{"x.txt", "YYYYY"}, {"y.txt", "XXXX"}, {"q.txt", "PPPPPP"}, {"r.txt", "QQQQQQQ"}});
  LogCapture log;
  x.compare();
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"compare 0"}));
  EXPECT_EQ(readFile(x.path("x.txt")), "YYYYY");
  EXPECT_EQ(readFile(x.path("y.txt")), "XXXX");
  EXPECT_EQ(readFile(x.path("q.txt")), "PPPPPP");
  EXPECT_EQ(readFile(x.path("r.txt")), "QQQQQQQ");
  EXPECT_FALSE(exists(x.path("p.txt")));
  EXPECT_TRUE(log.has(x.path("x.txt") + " renamed to " + x.path("y.txt")));
  EXPECT_TRUE(log.has(x.path("y.txt") + " renamed to " + x.path("x.txt")));
  IxStringSetNoCase left;
  IxFs::listFiles(left, x.f, "*.moving", true);
  EXPECT_TRUE(left.empty());
}

TEST(IxdCompare, NoPreviousPackageOrEmptyPackage)
{
  {
    CompareFixture x({{"a.txt", "alpha"}}, {{"a.txt", "alpha"}});
    unlink(x.path("game_old.ixp").c_str());
    x.compare();
    EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"compare none"}));
  }
  {
    CompareFixture x({{"a.txt", "alpha"}}, {{"a.txt", "alpha"}});
    writeFile(x.path("game.ixp"), emptyPackage());
    x.compare();
    EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"compare 0"}));
  }
}

TEST(IxdCompare, ResultRules)
{
  // hd/* is a pack that is not enabled: its missing file never appears.
  CompareFixture x({{"same.txt", "same"}, {"gone.txt", "gone"}, {"time.txt", "time"}, {"both.txt", "both"}},
    {{"same.txt", "same"}, {"gone.txt", "gone"}, {"time.txt", "time", T0 + 60}, {"both.txt", "both", T0 + 60},
      {"hd/tex.bin", "texture"}, {"fresh.txt", "fresh"}},
    {{"hd/*", {"pack_hd"}}});
  unlink(x.path("gone.txt").c_str());
  setTime(x.path("both.txt"), T0 + 30); // matches neither generation's time
  x.compare();
  // fresh.txt is new; gone.txt missing (listed once); time.txt carries the previous package's time
  // (only the package time changed: in place).
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"compare 3|both.txt|fresh.txt|gone.txt"}));
}

TEST(IxdCompare, LetterCaseRenameIsNoMove)
{
  CompareFixture x({{"Data.txt", "data"}}, {{"data.txt", "data"}});
  LogCapture log;
  x.compare();
  EXPECT_FALSE(log.contains("renamed to"));
  EXPECT_TRUE(exists(x.path("Data.txt")));
}

TEST(IxdCompare, ResultArrivesOnTheActionThreadWhenPolling)
{
  CompareFixture x({{"a.txt", "alpha"}}, {{"a.txt", "alpha"}, {"b.txt", "bravo"}}, {}, true);
  x.cb.clear();
  x.project->launch(new IxdProject::IxpCompare(x.project));
  // No poll: a queued result would never arrive.
  ASSERT_TRUE(x.cb.waitFor("compare 1|b.txt", 10000));
  std::vector<std::string> lines = x.cb.lines();
  std::vector<std::thread::id> threads = x.cb.threadsOf();
  for (size_t i = 0; i < lines.size(); i++)
  {
    if (lines[i] == "compare 1|b.txt")
    {
      EXPECT_NE(threads[i], std::this_thread::get_id());
    }
  }
}

TEST(IxdCompare, MoveOutOfTheProjectIsRefused)
{
  CompareFixture x({{"a.txt", "alpha"}}, {{"out/a.txt", "alpha"}});
  TempFolder outside;
  ASSERT_EQ(symlink(outside.path.c_str(), x.path("out").c_str()), 0);
  LogCapture log;
  x.compare();
  EXPECT_TRUE(log.contains("a symbolic link leads out of"));
  EXPECT_TRUE(exists(x.path("a.txt")));
  EXPECT_FALSE(exists(outside / "a.txt"));
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"compare 1|out/a.txt"}));
}
