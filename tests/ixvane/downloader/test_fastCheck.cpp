// Fast check over packages made with ixpbuild: sizes, times by mode, pack requests, the update
// list, archive contents by CRC with the repair walk, and the entry states it leaves.
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/actions/ixdFastCheck.h"
#include "tests/ixvane/downloader/ixdGenerations.h"
#include <zlib.h>

using namespace ixdtest;

namespace
{
constexpr long long T0 = 1600000000;
constexpr long long ZIP_TIME = 1600000100; // even: zip times have two-second steps

const GenFiles FILES = {
  {"a.txt", "alpha"}, {"sub/b.txt", "bravo!"}, {"hd/tex.bin", "hd texture"}, {"bin/pack.zip", ""}, // filled by the fixture
};

std::string zipBytes(const std::string &extracted)
{
  TempFolder z;
  std::string path = z / "p.zip";
  makeZip(path, {{"u.txt", extracted, ZIP_TIME}});
  return readFile(path);
}

struct CheckFixture
{
  TempFolder t;
  std::string f;
  Recorder cb;
  IxdProject *project = nullptr;
  GenFiles files = FILES;

  explicit CheckFixture(const GenTags &tags = {{"hd/*", {"pack_hd"}}, {"bin/*.zip", {"bin"}}})
  {
    f = t.folder("game");
    files[3].data = zipBytes("unzipped");
    buildPackage(t, f + "/game.ixp", files, "42", tags);
    writeTree(f, files);
    writeFile(f + "/bin/u.txt", "unzipped");
    setTime(f + "/bin/u.txt", ZIP_TIME);
    project = new IxdProject(nullptr, "game", f, &cb);
  }
  ~CheckFixture() { delete project; }

  void check() { runAction(project, cb, new IxdProject::CheckFast(project)); }
  std::vector<int> states()
  {
    std::vector<int> out;
    IIxvane2Ixp *st = project->getIxpStatus();
    for (uint32_t i = 0; st && i < st->getFileCount(); i++)
      out.push_back(st->getFile(i)->getStatus());
    if (st)
      st->release();
    return out;
  }
  std::string path(const std::string &rel) const { return f + "/" + rel; }
};
} // namespace

// Entry order in the package is the folder walk's: a.txt, bin/pack.zip, hd/tex.bin, sub/b.txt.
TEST(IxdFastCheck, AllGoodMarksSelectedCompleteAndOthersNotSelected)
{
  CheckFixture x;
  LogCapture log;
  x.check();
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"done check"}));
  EXPECT_EQ(x.cb.lines().front(), "progress 0.0");
  EXPECT_EQ(x.cb.lines().back(), "done check");
  EXPECT_TRUE(log.has("Doing fast check..."));
  EXPECT_TRUE(log.has("In-zip file " + x.path("bin/u.txt") + " size match: 8"));
  EXPECT_TRUE(log.has("Fast check done"));
  EXPECT_EQ(x.states(), (std::vector<int>{1, 1, 2, 1})); // the hd pack is not enabled
}

// Time mismatch by file-time check mode: what is logged, reported and set.
TEST(IxdFastCheck, TimeMismatchByMode)
{
  struct Row
  {
    int mode;
    const char *firstLine;
    const char *report;
    bool timeSet;
  } rows[] = {
    {0, "Doing fast check...", "broken 1|a.txt", false},
    {1, "Doing fast check ignoring file times...", "done check", false},
    {2, "Doing fast check forcing file times...", "done check", true},
    {5, "Doing fast check...", "done check", false},
  };
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.mode);
    CheckFixture x;
    setTime(x.path("a.txt"), T0 + 7);
    x.project->setFileTimeCheckMode(r.mode);
    LogCapture log;
    x.check();
    std::vector<std::string> lines = log.lines();
    auto first = std::find_if(lines.begin(), lines.end(), [](auto &l) { return l.rfind("Doing fast check", 0) == 0; });
    ASSERT_NE(first, lines.end());
    EXPECT_EQ(*first, r.firstLine);
    EXPECT_TRUE(
      log.has("File " + x.path("a.txt") + " time mismatch: " + std::to_string(T0 + 7) + " instead of " + std::to_string(T0)));
    EXPECT_EQ(reports(x.cb), (std::vector<std::string>{r.report}));
    EXPECT_EQ(timeOf(x.path("a.txt")), r.timeSet ? T0 : T0 + 7);
    EXPECT_EQ(log.has("Set file " + x.path("a.txt") + " time " + std::to_string(T0)), r.timeSet);
  }
}

TEST(IxdFastCheck, SizeAndPresenceFailuresKeepPassedEntriesUnknown)
{
  CheckFixture x;
  writeFile(x.path("sub/b.txt"), "br");
  unlink(x.path("a.txt").c_str());
  LogCapture log;
  x.check();
  EXPECT_TRUE(log.has("File " + x.path("a.txt") + " doesn't exist"));
  EXPECT_TRUE(log.has("File " + x.path("sub/b.txt") + " size mismatch: 2 instead of 6"));
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"broken 2|a.txt|sub/b.txt"}));
  // The archive passed and keeps state 0; the unselected pack file gets 2.
  EXPECT_EQ(x.states(), (std::vector<int>{3, 0, 2, 3}));
}

TEST(IxdFastCheck, PendingUpdateListIsReportedWithoutScan)
{
  CheckFixture x;
  unlink(x.path("a.txt").c_str());
  IxdStrings pending({"sub/b.txt"});
  ASSERT_TRUE(writeUpdateList(x.project->ixpPath, pending));
  LogCapture log;
  x.check();
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"broken 1|sub/b.txt"}));
  EXPECT_FALSE(log.contains("doesn't exist"));
  EXPECT_EQ(x.states(), (std::vector<int>{0, 0, 2, 3}));

  // An empty list counts as none.
  ASSERT_TRUE(writeFile(updateListPath(x.project->ixpPath).str(), "le"));
  x.check();
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"broken 1|a.txt"}));
}

// Pack requests in the request folder: which are acted on, and how.
TEST(IxdFastCheck, PackRequests)
{
  // A requested, enabled pack without a version file: only its files are reported, nothing scanned.
  {
    CheckFixture x;
    std::string r = x.t.folder("requests");
    writeFile(r + "/hd.rq2", "");
    unlink(x.path("a.txt").c_str());
    x.project->findContentPackRequests(r.c_str());
    LogCapture log;
    x.check();
    EXPECT_TRUE(log.has("Checking .rq2 and .ver files match..."));
    EXPECT_TRUE(log.has(r + "/hd.rq2 matches pack hd and have no corresponding " + r + "/hd.ver"));
    EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"broken 1|hd/tex.bin"}));
    EXPECT_FALSE(log.contains("doesn't exist"));
    EXPECT_FALSE(exists(r + "/hd.ver"));
  }
  // With its version file the request is satisfied and the scan runs.
  {
    CheckFixture x;
    std::string r = x.t.folder("requests");
    writeFile(r + "/hd.rq2", "");
    writeFile(r + "/hd.ver", "41");
    x.project->findContentPackRequests(r.c_str());
    x.check();
    EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"done check"}));
  }
  // A request for a pack the package does not declare, or one not enabled, is ignored.
  {
    CheckFixture x;
    std::string r = x.t.folder("requests");
    writeFile(r + "/nope.rq2", "");
    x.project->findContentPackRequests(r.c_str());
    writeFile(r + "/hd.rq2", ""); // after the look-up: hd is not enabled
    LogCapture log;
    x.check();
    EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"done check"}));
    EXPECT_FALSE(log.contains("matches pack"));
  }
}

TEST(IxdFastCheck, EmptyRequestedPackGetsItsVersionFile)
{
  // The pattern of pack "sd" matches no file, so the pack is declared but empty.
  CheckFixture x({{"hd/*", {"pack_hd"}}, {"nothing/*", {"pack_sd"}}, {"bin/*.zip", {"bin"}}});
  std::string r = x.t.folder("requests");
  writeFile(r + "/sd.rq2", "");
  x.project->findContentPackRequests(r.c_str());
  unlink(x.path("a.txt").c_str());
  LogCapture log;
  x.check();
  EXPECT_TRUE(log.has("Version file " + r + "/sd.ver for empty pack sd updated"));
  EXPECT_EQ(readFile(r + "/sd.ver"), "42");
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"broken 1|a.txt"})); // the check went on
}

TEST(IxdFastCheck, ArchiveContentsRepairedByTheSecondWalk)
{
  CheckFixture x;
  writeFile(x.path("bin/u.txt"), "UNZIPPED");
  setTime(x.path("bin/u.txt"), ZIP_TIME);
  LogCapture log;
  x.check();
  uint32_t wrong = uint32_t(crc32(0, reinterpret_cast<const Bytef *>("UNZIPPED"), 8));
  uint32_t right = uint32_t(crc32(0, reinterpret_cast<const Bytef *>("unzipped"), 8));
  char line[512];
  snprintf(line, sizeof(line), "In-zip file %s CRC mismatch: %08x instead of %08x", x.path("bin/u.txt").c_str(), wrong, right);
  EXPECT_TRUE(log.has(line));
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"done check"}));
  EXPECT_EQ(readFile(x.path("bin/u.txt")), "unzipped");
  EXPECT_EQ(timeOf(x.path("bin/u.txt")), ZIP_TIME);

  // In-zip times are checked whatever the mode; the repair walk sets them.
  setTime(x.path("bin/u.txt"), ZIP_TIME + 10);
  x.project->setFileTimeCheckMode(1);
  log.clear();
  x.check();
  EXPECT_TRUE(log.has("In-zip file " + x.path("bin/u.txt") + " time mismatch: " + std::to_string(ZIP_TIME + 10) + " instead of " +
                      std::to_string(ZIP_TIME)));
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"done check"}));
  EXPECT_EQ(timeOf(x.path("bin/u.txt")), ZIP_TIME);
}

TEST(IxdFastCheck, BrokenArchiveIsFetchedUnlessIgnorable)
{
  for (bool ignorable : {false, true})
  {
    SCOPED_TRACE(ignorable);
    GenTags tags = {{"bin/*.zip", {"bin"}}};
    if (ignorable)
      tags.push_back({"bin/*.zip", {"ignorable"}});
    CheckFixture x(tags);
    // Right size for the package, but no zip: both walks fail.
    writeFile(x.path("bin/pack.zip"), std::string(x.files[3].data.size(), 'z'));
    setTime(x.path("bin/pack.zip"), T0);
    x.check();
    EXPECT_EQ(reports(x.cb), (std::vector<std::string>{ignorable ? "done check" : "broken 1|bin/pack.zip"}));
  }
}

TEST(IxdFastCheck, StopEndsTerminatedWithoutReport)
{
  CheckFixture x;
  IxdProject::CheckFast *check = new IxdProject::CheckFast(x.project);
  check->stopEvent.set();
  runAction(x.project, x.cb, check);
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"terminated"}));
}
