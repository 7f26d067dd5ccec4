// Downloader projects over the scripted downloader root: the project map, actions and their callbacks,
// notifications with their script callbacks, log lines and statistics, the package status dump, the
// broken-files report, the shutdown's wait, and the content natives.
#include "ixvane/base/ixFs.h"
#include "tests/launcher/fakeDownloader/fakeDownloader.h"
#include "launcher/base/bundlePaths.h"
#include "launcher/content/contentNatives.h"
#include "launcher/content/contentPacks.h"
#include "launcher/scriptApi/ixpmasterRequest.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/base/launcherFolders.h"
#include "launcher/scriptApi/nativeRegistry.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "tests/launcher/scriptApi/scriptTestVm.h"
#include "launcher/scriptApi/systemNatives.h"
#include "launcher/content/contentNativeSlots.h"
#include "launcher/content/downloaderProject.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/launcherStats.h"
#include "launcher/services/selfUpdater.h"
#include "launcher/app/nativeSlots.h"
#include "tests/testUtil/logLines.h"
#include "tests/testUtil/privateTmpdir.h"
#include "ixvane/base/ixFs.h"
#include "launcher/app/statWebServer.h"
#include "tests/testUtil/tempFolder.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"
#include "engine2/ioSys/digest.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
std::vector<std::string> logLines() { return testutil::LogLines::lines(); }

int logCount(const std::string &line) { return int(testutil::LogLines::count(line)); }

// Index of the first log line equal to LINE at or after FROM; -1 when none.
int logIndex(const std::string &line, int from = 0)
{
  // The lines are copied first, so the index found refers to the log as it was at this call. FROM
  // must not be negative.
  std::vector<std::string> l = logLines();
  for (size_t i = size_t(from); i < l.size(); i++)
    if (l[i] == line)
      return int(i);
  return -1;
}

// Each callback appends one text to the root array "got", so a test can compare which callbacks
// ran, in what order and with what argument. onStatusTable also counts the table's entries, which
// shows an added or lost key even if no text prints it.
const char *SCRIPT = R"(
got <- []
::onProgress <- function onProgress(v) { ::got.append("progress " + v) }
::onState <- function onState(s) { ::got.append("state " + s) }
::onDone <- function onDone() { ::got.append("done") }
::onError <- function onError(c) { ::got.append("error " + c) }
::onPack <- function onPack(p) { ::got.append("pack " + p) }
::onResult <- function onResult(b) { ::got.append("result " + b) }
::onBroken <- function onBroken() { ::got.append("broken") }
::onStatusTable <- function onStatusTable(t) {
  local n = 0
  foreach (k, v in t) n++
  ::got.append("status " + n + " total " + t.total + "/" + t.total_m + " downloaded " + t.downloaded + "/" + t.downloaded_m +
    " speed " + t.speed + "/" + t.speed_m + " uspeed " + t.uspeed + "/" + t.uspeed_m + " rest " + t.rest + "/" + t.rest_m +
    " p2p " + t.p2p + "/" + t.p2p_m + " http " + t.http + "/" + t.http_m + " seeds " + t.p2p_seeds + "/" + t.http_seeds +
    " eta " + t.eta + " active " + t.active)
}
)";

// A copy of one statistics record that owns its bucket name, so that records can be compared after
// the sender is done with them. The kind takes part in the comparison, since a gauge and a counter
// of the same value are different records.
struct Stat
{
  std::string bucket;
  int64_t value;
  int32_t kind;
  bool operator==(const Stat &o) const { return bucket == o.bucket && value == o.value && kind == o.kind; }
};
std::ostream &operator<<(std::ostream &os, const Stat &s) { return os << s.bucket << "=" << s.value << "/" << s.kind; }

// The alert hooks are plain functions with no fixture to reach, so what they are told is kept in
// globals, which SetUp() empties for each test.
std::vector<std::pair<std::string, std::string>> g_errorAlerts, g_questAlerts;
bool g_questAnswer = false;
void recordError(const char *text, const char *caption) { g_errorAlerts.emplace_back(text, caption); }
bool recordQuest(const char *text, const char *caption)
{
  g_questAlerts.emplace_back(text, caption);
  return g_questAnswer;
}

// Events take two steps here. The fake downloader queues notifications, which the projects replay
// when polled; replaying them posts script callbacks to a second queue, which runs later. A test
// queues notifications on the fake, calls pump() to run both steps, and then looks at "got", the
// log and the statistics.
struct Projects : ::testing::Test
{
  fakedl::FakeDownloader root;
  testutil::TempFolder dir{"sk_dlproj"};
  std::vector<Stat> stats;
  std::optional<testutil::LogLines> log;
  // Tests replace these static clocks with lambdas that refer to their own local variables, so the
  // originals are kept here and put back in TearDown().
  std::function<uint32_t()> prevShutdownClock = DownloaderProject::shutdownClockMs;
  std::function<uint32_t()> prevWallClock = DownloaderProject::wallClockSeconds;

  void SetUp() override
  {
    remember_main_thread();
    log.emplace();
    init_script_vm(0);
    const char *err = run_console_buffer(SCRIPT);
    ASSERT_EQ(err, nullptr) << err;
    // The downloader must be in place before the first project is asked for, because a project is
    // opened in it at its creation.
    launcher().process.downloader = &root;
    launcherBuildSettings().statsdHost = "127.0.0.1";
    initStats(LauncherStats);
    ASSERT_TRUE(LauncherStats.connected);
    // Every record is copied into the fixture instead of being judged by what reaches the network.
    // The lambda holds this fixture, so TearDown() has to remove it.
    LauncherStats.recorder = [this](const StatRecord &r) { stats.push_back(Stat{r.bucket, r.value, r.kind}); };
    g_errorAlerts.clear();
    g_questAlerts.clear();
    g_questAnswer = false;
    DownloaderProject::alerts.error = recordError;
    DownloaderProject::alerts.quest = recordQuest;
    installContentNatives();
  }
  void TearDown() override
  {
    // The projects go first, while the downloader, the script VM and the statistics they may still
    // use are there. The callback queue is emptied before the VM shuts down, because queued
    // callbacks hold script objects, and the log goes last.
    DownloaderProject::destroyAll();
    launcher().reset();
    LauncherStats.recorder = nullptr;
    shutdownStats(LauncherStats);
    DownloaderProject::alerts = DownloaderProject::Alerts{};
    DownloaderProject::shutdownClockMs = prevShutdownClock;
    DownloaderProject::wallClockSeconds = prevWallClock;
    scriptCbQueue().clear();
    shutdown_script_vm();
    log.reset();
  }

  LorrowObject fn(const char *name) { return LorrowVM::GetRootTable().GetValue(name); }
  std::vector<std::string> got() { return launcher_test::rootArrayTexts("got"); }
  // The array is shortened and not replaced, so the script's ::got stays the same object.
  void clearGot() { fn("got").ArrayResize(0); }
  // What the callbacks got, without progress and states.
  std::vector<std::string> answers()
  {
    std::vector<std::string> out;
    // rfind() with position 0 tests only the start of the text, so a word inside an answer does
    // not hide it.
    for (const std::string &g : got())
      if (g.rfind("progress", 0) != 0 && g.rfind("state", 0) != 0)
        out.push_back(g);
    return out;
  }
  // Replays every queued notification, then runs the posted callbacks.
  void pump()
  {
    // Polling repeats until nothing is left, because replaying one notification can queue another,
    // as a cancel does with its change to idle. The script callbacks run after that: when one of
    // them starts a new action, the notifications of that action wait for the next pump().
    while (DownloaderProject::pollAll())
    {}
    while (scriptCbQueue().processOne())
    {}
  }
  const char *folder() { return dir.path.c_str(); }
  DownloaderProject &project(const char *name = "game") { return DownloaderProject::get(name, folder()); }
  // The fake exists only once the project has been opened, so project() or a native that opens it
  // has to come first. Otherwise the pointer is null and is still dereferenced after the failed
  // check.
  fakedl::FakeProject &fake(const char *name = "game")
  {
    fakedl::FakeProject *p = root.project(name, dir.path);
    EXPECT_NE(p, nullptr);
    return *p;
  }
  void startDownload()
  {
    downloadFiles(folder(), "game", fn("onProgress"), fn("onState"), fn("onDone"), fn("onError"), fn("onStatusTable"),
      fn("onPack"));
  }
  static IxdNetStatus net(int64_t p2p, int64_t http, int64_t downloaded = 0)
  {
    // The braces set every field to zero, so a test names only the figures it is about.
    IxdNetStatus s{};
    s.p2pSpeed = p2p;
    s.httpSpeed = http;
    s.downloaded = downloaded;
    return s;
  }
};
} // namespace

TEST_F(Projects, ProgressIsCutTowardZeroAndReportedOnChange)
{
  startDownload();
  fakedl::FakeProject &f = fake();
  // 41.2 and 41.9 both become 41, so the second is no news and posts no callback; 42.0 is the next
  // change. Three reports therefore give two texts.
  f.queueProgress(41.2f);
  f.queueProgress(41.9f);
  f.queueProgress(42.0f);
  pump();
  EXPECT_EQ(got(), (std::vector<std::string>{"progress 41", "progress 42"}));
  EXPECT_EQ(project().lastProgress.load(), 42);
  clearGot();
  f.queueProgress(0.f); // a new action starts from -1, so 0 is news
  startDownload();
  pump();
  EXPECT_EQ(got(), (std::vector<std::string>{"progress 0"}));
}

TEST_F(Projects, NetworkReportGivesTheStatusTable)
{
  startDownload();
  IxdNetStatus s = net(1536, 536870912, 1024);
  // Worked sizes: 524288 bytes are 0.5 MiB, while 524287 are 511.999 KiB, cut and not rounded to
  // 511.9. 1024 bytes stay 1024 with magnitude 0, and 1025 are 1 KiB. The 22 entries are seven
  // sizes with their magnitudes, two seed counts, eta, active and the four figures of the action.
  s.bytesWanted = 524288;
  s.bytesLeft = 524287;
  s.uploadSpeed = 1025;
  s.p2pPeers = 3;
  s.httpSeeds = 2;
  s.secondsLeft = -1;
  s.activeTime = 77;
  s.totalSize = 999999999; // the torrent's size is not what "total" shows
  fake().queueNetStatus(s);
  pump();
  // speed = 1536 + 536870912 bytes per second: 0.5 GiB
  EXPECT_EQ(got(), (std::vector<std::string>{"status 22 total 0.5/2 downloaded 1024/0 speed 0.5/3 uspeed 1/1 rest 511.9/1 "
                                             "p2p 1.5/1 http 0.5/3 seeds 3/2 eta -1 active 77"}));
}

TEST_F(Projects, EverySixtiethReportSendsTransferStatistics)
{
  struct Case
  {
    Ixvane2State state;
    bool paused;
    std::vector<std::string> buckets;
  } cases[] = {
    {IXV2_STATE_DOWNLOADING, false,
      {"game.production.on_progress.download.speed.p2p.avg", "game.production.on_progress.download.speed.http.avg",
        "game.production.on_progress.download.occurences"}},
    {IXV2_STATE_DOWNLOADING, true, {"game.production.on_progress.paused.occurences"}},
    {IXV2_STATE_SEEDING, false, {"game.production.on_progress.seed.occurences"}},
    {IXV2_STATE_CHECKING, false, {}},
    {IXV2_STATE_UNKNOWN, false, {}},
  };
  int n = 0;
  for (const Case &c : cases)
  {
    // A project of its own for each case keeps the state and the pause flag of one case out of the
    // next.
    std::string name = "g" + std::to_string(n++);
    DownloaderProject &p = project(name.c_str());
    EXPECT_EQ(p.stats.prefix, name + ".production");
    fakedl::FakeProject &f = fake(name.c_str());
    f.setState(c.state);
    f.setPaused(c.paused);
    // The first 59 reports are replayed and whatever they sent is thrown away, so the list
    // compared below comes from the sixtieth report alone.
    for (int i = 0; i < 59; i++)
      f.queueNetStatus(net(2048 * 1024, 1024 * 1024));
    pump();
    stats.clear();
    f.queueNetStatus(net(2048 * 1024, 1024 * 1024));
    pump();
    std::vector<std::string> buckets;
    // The first part of a bucket is the project's name. The table is written with "game" while the
    // projects are called g0 to g4, so that part is cut off on both sides.
    for (const Stat &s : stats)
      buckets.push_back(s.bucket.substr(s.bucket.find('.') + 1));
    std::vector<std::string> want;
    for (const std::string &b : c.buckets)
      want.push_back(b.substr(b.find('.') + 1));
    EXPECT_EQ(buckets, want) << name;
    if (c.state == IXV2_STATE_DOWNLOADING && !c.paused)
    {
      // Speeds are sent in KiB per second: 2048 * 1024 bytes per second arrive as 2048. They are
      // gauge increments, while the occurrence is a counter of 1.
      ASSERT_EQ(stats.size(), 3u);
      EXPECT_EQ(stats[0].value, 2048);
      EXPECT_EQ(stats[0].kind, StatRecord::GAUGE_INCREMENT);
      EXPECT_EQ(stats[1].value, 1024);
      EXPECT_EQ(stats[2].value, 1);
      EXPECT_EQ(stats[2].kind, StatRecord::COUNTER);
    }
  }
}

TEST_F(Projects, DownloadSessionEndsWithEightRecords)
{
  uint32_t now = 1000000;
  // The lambda reads the local variable, so the session's length is exactly what the test adds to
  // it, however long the test itself runs.
  DownloaderProject::wallClockSeconds = [&] { return now; };
  startDownload();
  fakedl::FakeProject &f = fake();
  // queueStatus() takes the new state first and the old one second. The change into downloading
  // begins the session, and it is replayed before the clock moves and before the samples come.
  f.queueStatus(IXV2_STATE_DOWNLOADING, IXV2_STATE_PREPARING);
  pump();
  // ten samples: p2p 1..10 KiB/s, http 10..100 KiB/s; payload from 4096 to 4096 + 20 KiB
  for (int i = 1; i <= 10; i++)
    f.queueNetStatus(net(i * 1024, i * 10240, 4096 + (i - 1) * 2276));
  f.queueNetStatus(net(5 * 1024, 50 * 1024, 4096 + 20480));
  pump();
  stats.clear();
  now += 7200;
  // the downloader fetched 20 KiB since the last session ended (whatever the transfer reports saw)
  int64_t before = ProjectStats::downloadedBeforeSession;
  root.stats.downloaded = before + 20480;
  f.queueStatus(IXV2_STATE_DONE, IXV2_STATE_DOWNLOADING);
  pump();
  const std::string p = "game.production.on_done.session.download.";
  // eleven samples: p2p 1..10 and 5 KiB/s (sum 60), http 10..100 and 50 (sum 600)
  EXPECT_EQ(stats, (std::vector<Stat>{
                     {p + "time", 7200, StatRecord::TIMING},
                     {p + "size", 20, StatRecord::GAUGE_INCREMENT},
                     {p + "speed.p2p.avg", 60 / 11, StatRecord::GAUGE_INCREMENT},
                     {p + "speed.p2p.min", 1, StatRecord::GAUGE_INCREMENT},
                     {p + "speed.p2p.max", 10, StatRecord::GAUGE_INCREMENT},
                     {p + "speed.http.avg", 600 / 11, StatRecord::GAUGE_INCREMENT},
                     {p + "speed.http.min", 10, StatRecord::GAUGE_INCREMENT},
                     {p + "speed.http.max", 100, StatRecord::GAUGE_INCREMENT},
                   }));
  EXPECT_EQ(logCount("Downloading session finished: time 7200 sec (2 hours). Downloaded this session 20 KiB"), 1);
  EXPECT_EQ(logCount("game start"), 1);
  EXPECT_EQ(logCount("game pause"), 0);

  // A session with no transfer report at all (a short update) still counts its bytes; the next one counts
  // only its own.
  for (int64_t kib : {1280, 0, 3})
  {
    SCOPED_TRACE(kib);
    // The bytes are added before the session's start is even queued and still count, because the
    // baseline is the end of the session before. The clock stands still, so each of these sessions
    // has a time of 0.
    root.stats.downloaded += kib * 1024;
    f.queueStatus(IXV2_STATE_DOWNLOADING, IXV2_STATE_PREPARING);
    f.queueStatus(IXV2_STATE_DONE, IXV2_STATE_DOWNLOADING);
    pump();
    EXPECT_EQ(
      logCount("Downloading session finished: time 0 sec (0 hours). Downloaded this session " + std::to_string(kib) + " KiB"), 1);
  }
  // The baseline has moved up to the total, so nothing already reported can be counted in the next
  // session.
  EXPECT_EQ(ProjectStats::downloadedBeforeSession, root.stats.downloaded);
}

TEST_F(Projects, SessionCutShortIsAPauseAndAnEmptyHistorySendsZeros)
{
  startDownload();
  fakedl::FakeProject &f = fake();
  f.queueStatus(IXV2_STATE_DOWNLOADING, IXV2_STATE_PREPARING);
  // Leaving the downloading state for the idle one, without passing through done, is what makes
  // this a pause: the records go under on_pause instead of on_done.
  f.queueStatus(IXV2_STATE_UNKNOWN, IXV2_STATE_DOWNLOADING);
  stats.clear();
  pump();
  ASSERT_EQ(stats.size(), 8u);
  const std::string p = "game.production.on_pause.session.download.";
  EXPECT_EQ(stats[0].bucket, p + "time");
  // With no samples the averages, minima and maxima are plain zeros, with no division by the count
  // and no start value of a minimum. The time at index 0 is not compared, since this test leaves
  // the real clock in place.
  for (size_t i = 1; i < 8; i++)
    EXPECT_EQ(stats[i].value, 0) << stats[i].bucket;
  EXPECT_EQ(stats[7].bucket, p + "speed.http.max");
  EXPECT_EQ(logCount("game pause"), 1);
  EXPECT_EQ(got(), (std::vector<std::string>{"state 4", "state 0"}));
}

TEST_F(Projects, SeedingWithSeedingOffCancelsTheAction)
{
  DownloaderProject &p = project();
  ASSERT_FALSE(p.seedingOn);
  startDownload();
  fakedl::FakeProject &f = fake();
  f.queueStatus(IXV2_STATE_DONE, IXV2_STATE_DOWNLOADING);
  f.queueStatus(IXV2_STATE_SEEDING, IXV2_STATE_DONE);
  pump();
  EXPECT_EQ(f.count("cancelAndReset"), 1);
  // The states are 5 for done, 6 for seeding and 0 for idle. Nobody queued the 0: it comes from
  // the cancel that the seeding state set off, and the same pump() replays it.
  EXPECT_EQ(got(), (std::vector<std::string>{"state 5", "state 6", "state 0"}));
  EXPECT_EQ(logCount("game done"), 1);
  EXPECT_TRUE(p.idleEvent.isSet());

  // The switch reaches projects that are already open. The same change into seeding is now left
  // alone, and the project does not count as idle while it seeds.
  DownloaderProject::setSeedingOnAll(true);
  f.clearCalls();
  f.queueStatus(IXV2_STATE_SEEDING, IXV2_STATE_DONE);
  pump();
  EXPECT_EQ(f.count("cancelAndReset"), 0);
  EXPECT_FALSE(p.idleEvent.isSet());
}

TEST_F(Projects, StatusDumpWritesTheFilesAndCountsPerStatus)
{
  DownloaderProject &p = project();
  fakedl::FakeProject &f = fake();
  // The first file has a size beyond 32 bits, a Windows path separator and two tags. The other two
  // have no tags, and statuses 0 and 2 give the counts one and two.
  f.files = {{"bin\\game.exe", 5000000000LL, 2, {"exe", "base"}}, {"a.txt", 3, 0, {}}, {"b.txt", 4, 2, {}}};
  p.dumpIxpStatus();
  std::string file = dir / "content/game.blk";
  EXPECT_EQ(logCount(file + " saved"), 1);
  EXPECT_GE(logIndex("1 files with status 0"), 0);
  // The counts are logged in rising order of the status, whatever the order of the files: the
  // first file here has status 2, yet the line for status 0 comes first.
  EXPECT_GT(logIndex("2 files with status 2"), logIndex("1 files with status 0"));
  DataBlock blk;
  ASSERT_TRUE(blk.load(file.c_str()));
  ASSERT_EQ(blk.getBlockCount(), 3u);
  const DataBlock *b = blk.getBlock(0);
  EXPECT_STREQ(b->getBlockName(), "file");
  EXPECT_STREQ(b->getStr("path"), "bin/game.exe");
  EXPECT_EQ(b->getInt64("size", 0), 5000000000LL);
  EXPECT_EQ(b->getInt("status", -1), 2);
  ASSERT_EQ(b->getBlockCount(), 1u);
  const DataBlock *tags = b->getBlock(0);
  EXPECT_STREQ(tags->getBlockName(), "tags");
  ASSERT_EQ(tags->getParamCount(), 2u);
  // Tags are parameters that are read by position and not by name, in the order in which the
  // package lists them.
  EXPECT_STREQ(tags->getStr(0u), "exe");
  EXPECT_STREQ(tags->getStr(1u), "base");
  EXPECT_EQ(blk.getBlock(1)->getBlockCount(), 0u); // no tags, no block
}

TEST_F(Projects, StatusDumpOfAnEmptyPackageOrNone)
{
  DownloaderProject &p = project();
  fakedl::FakeProject &f = fake();
  p.dumpIxpStatus();
  DataBlock blk;
  // An empty package still writes its file, which must load and hold no blocks. The log then has
  // no count lines, because no status occurred.
  ASSERT_TRUE(blk.load((dir / "content/game.blk").c_str()));
  EXPECT_EQ(blk.getBlockCount(), 0u);
  for (const std::string &line : logLines())
    EXPECT_EQ(line.find("files with status"), std::string::npos) << line;
  // Without a package there is no status to write, and the call ends with a log line that names
  // the project.
  f.hasIxp = false;
  p.dumpIxpStatus();
  EXPECT_EQ(logCount("Couldn't get .ixp status for project game"), 1);
}

TEST_F(Projects, BrokenFilesAfterAFastCheckAnswerOnce)
{
  // the broken-files callback when the page gave one, else the result false
  checkFilesFast(folder(), "game", fn("onProgress"), fn("onResult"), LorrowObject());
  fake().queueBrokenFiles({"a", "b"});
  pump();
  EXPECT_EQ(got(), (std::vector<std::string>{"result false"}));
  clearGot();
  checkFilesFast(folder(), "game", fn("onProgress"), fn("onResult"), fn("onBroken"));
  fake().queueBrokenFiles({"a", "b"});
  pump();
  EXPECT_EQ(got(), (std::vector<std::string>{"broken"}));
  EXPECT_TRUE(g_errorAlerts.empty());
  DownloaderProject &p = project();
  // The answer releases both callbacks of the check, so a repeated notification has nothing left
  // to call. The progress callback is no answer and stays.
  EXPECT_FALSE(p.checkResultCb); // one-shot
  EXPECT_FALSE(p.checkBrokenCb);
  EXPECT_TRUE(p.progressCb);

  clearGot();
  checkFilesFast(folder(), "game", fn("onProgress"), fn("onResult"), fn("onBroken"));
  fake().queueCheckDone();
  pump();
  EXPECT_EQ(got(), (std::vector<std::string>{"result true"}));
}

TEST_F(Projects, BrokenFilesAfterAnUninstallShowAnError)
{
  uninstallGame(folder(), "game", fn("onProgress"), fn("onDone"), fn("onError"));
  // Eight files are reported, of which the alert names the first five and then counts the rest: 8
  // - 5 = 3.
  fake().queueBrokenFiles({"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"});
  pump();
  ASSERT_EQ(g_errorAlerts.size(), 1u);
  // without a localisation table every key stands for itself; the more text formats the rest's count
  EXPECT_EQ(g_errorAlerts[0].first, "ixvane/uninstall_fail\n\nf1\nf2\nf3\nf4\nf5\nixvane/uninstall_more\n");
  EXPECT_EQ(g_errorAlerts[0].second, "ixvane/uninstall");
  // the files that stayed make the removal a failure the page hears of
  EXPECT_EQ(got(), (std::vector<std::string>{"error 1"}));

  // the text builder itself
  struct Case
  {
    std::vector<std::string> files;
    const char *more;
    const char *text;
  } cases[] = {
    {{"a", "b", "c", "d", "e", "f", "g", "h"}, "and %d more", "a\nb\nc\nd\ne\nand 3 more\n"},
    {{"a", "b", "c", "d", "e"}, "and %d more", "a\nb\nc\nd\ne\n"},
    {{"a", "b", "c", "d", "e", "f"}, nullptr, "a\nb\nc\nd\ne\n"},
    {{"a", "b", "c", "d", "e", "f"}, "%s more", "a\nb\nc\nd\ne\n"},
  };
  for (const Case &c : cases)
  {
    // A list that lives on the stack, so release() does nothing. It refers to the strings of the
    // case, which outlive it, and answers null for an index past the end.
    class List final : public IIxvane2Strings
    {
    public:
      explicit List(const std::vector<std::string> &v) : v(v) {}
      void release() override {}
      uint32_t getCount() override { return uint32_t(v.size()); }
      const char *getItem(uint32_t i) override { return i < v.size() ? v[i].c_str() : nullptr; }
      const std::vector<std::string> &v;
    } list(c.files);
    std::string text = DownloaderProject::buildBrokenFilesText(&list, c.more);
    // For a format that asks for a string where a number is given, only the first ten characters
    // are compared: five names of one letter, each with its line break. What follows them is left
    // open.
    if (c.more && std::string(c.more) == "%s more")
    {
      EXPECT_EQ(text.substr(0, 10), "a\nb\nc\nd\ne\n");
    } // a mismatched format never reads past its argument
    else
      EXPECT_EQ(text, c.text) << (c.more ? c.more : "(none)");
  }
}

TEST_F(Projects, AnActionAnswersOnce)
{
  uninstallGame(folder(), "game", fn("onProgress"), fn("onDone"), fn("onError"));
  fakedl::FakeProject &f = fake();
  // The first notification uses up the answer. The second done is logged and finds no callback,
  // which gives the one "NULL script callback" line, and the two errors after it are logged
  // without reaching the page.
  f.queueUninstallDone();
  f.queueUninstallDone();
  f.queueError(IXV2_ERROR_DISK);
  f.queueError(IXV2_ERROR_DISK);
  pump();
  EXPECT_EQ(got(), (std::vector<std::string>{"done"}));
  EXPECT_EQ(logCount("Uninstall done"), 2);
  EXPECT_EQ(logCount("Trying to call NULL script callback!"), 1);
  EXPECT_EQ(logCount("An error 5 occured"), 2);

  // a download without a source for a while is told so and still answers
  clearGot();
  startDownload();
  // The network error is a notice and not an answer: it reaches the error callback each time, and
  // the download goes on. The done ends the action, so the disk error after it is told to nobody.
  f.queueError(IXV2_ERROR_NETWORK);
  f.queueError(IXV2_ERROR_NETWORK);
  f.queueDownloadDone();
  f.queueError(IXV2_ERROR_DISK);
  pump();
  EXPECT_EQ(got(), (std::vector<std::string>{"error 8", "error 8", "done"}));
}

TEST_F(Projects, AFailureAnswersOnlyTheActionStartedLast)
{
  // Each action follows a finished removal and a finished check, whose callbacks must not hear of it; its
  // failure comes twice and a stray done after it.
  struct Case
  {
    const char *what;
    std::function<void()> start;
    // A check has no error callback of its own, so a failure reaches the page as "broken", or as
    // "result false" when no broken-files callback was given. The other actions get the error
    // code, here 4.
    std::vector<std::string> answer;
  } cases[] = {
    {"check", [&] { checkFilesFast(folder(), "game", fn("onProgress"), fn("onResult"), fn("onBroken")); }, {"broken"}},
    {"check without broken-files callback",
      [&] { checkFilesFast(folder(), "game", fn("onProgress"), fn("onResult"), LorrowObject()); }, {"result false"}},
    {"install", [&] { startDownload(); }, {"error 4"}},
    {"update",
      [&] {
        project().update({.progress = fn("onProgress"), .state = fn("onState"), .done = fn("onDone"), .error = fn("onError")});
      },
      {"error 4"}},
    {"remove", [&] { uninstallGame(folder(), "game", fn("onProgress"), fn("onDone"), fn("onError")); }, {"error 4"}},
    // no error callback: a failure is not told as a success
    {"purify", [&] { project().purify(fn("onDone"), {"*.tmp"}, {}, LorrowObject()); }, {}},
    {"purify with an error callback", [&] { project().purify(fn("onDone"), {"*.tmp"}, {}, fn("onError")); }, {"error 4"}},
  };
  // Opens the project, since the loop asks for its fake before any native has run.
  project();
  for (const Case &c : cases)
  {
    fakedl::FakeProject &f = fake();
    uninstallGame(folder(), "game", fn("onProgress"), fn("onDone"), fn("onError"));
    f.queueUninstallDone();
    pump();
    checkFilesFast(folder(), "game", fn("onProgress"), fn("onResult"), fn("onBroken"));
    f.queueCheckDone();
    pump();
    // Both earlier actions must have answered before the case starts. Otherwise one of their texts
    // could be taken for the answer of the action under test.
    ASSERT_EQ(got(), (std::vector<std::string>{"done", "result true"})) << c.what;
    clearGot();
    c.start();
    // The error comes twice and is followed by a done, so a project that did not mark the action
    // as answered would show a second text.
    f.queueError(IXV2_ERROR_IXP);
    f.queueError(IXV2_ERROR_IXP);
    f.queueDownloadDone();
    pump();
    EXPECT_EQ(answers(), c.answer) << c.what;
    clearGot();
  }
}

TEST_F(Projects, PurifyFromTheScriptAnswersAFailureThroughItsOptionalErrorCallback)
{
  // This test goes through the script's own call with its optional last argument, so the natives
  // have to be known to the VM first.
  registerLauncherNatives();
  auto failed = [](fakedl::FakeProject &f) {
    f.queueError(IXV2_ERROR_FILE_LOCKED);
    f.queueError(IXV2_ERROR_FILE_LOCKED);
    f.queuePurifyDone(); // a stray done after the failure is no second answer
  };
  auto filesStayed = [](fakedl::FakeProject &f) { f.queueBrokenFiles({"bin/locked.dll"}); };
  auto done = [](fakedl::FakeProject &f) { f.queuePurifyDone(); };
  // the call the page has always made, and the one with the error callback after the done callback
  const std::string without = "purifyGame(\"" + dir.path + "\", \"game\", \"*.tmp\", null, onDone)";
  const std::string with = "purifyGame(\"" + dir.path + "\", \"game\", [\"*.tmp\"], null, onDone, onError)";
  struct Case
  {
    const std::string &call;
    std::function<void(fakedl::FakeProject &)> outcome;
    std::vector<std::string> answer;
    // Files that stayed behind show an alert in either form of the call, even when the page gave
    // no error callback and so hears nothing.
    size_t alerts;
  } cases[] = {
    {without, done, {"done"}, 0},
    {without, failed, {}, 0},
    {without, filesStayed, {}, 1},
    {with, done, {"done"}, 0},
    {with, failed, {"error 7"}, 0},
    {with, filesStayed, {"error 1"}, 1},
  };
  for (const Case &c : cases)
  {
    clearGot();
    g_errorAlerts.clear();
    const char *err = run_console_buffer(c.call.c_str());
    ASSERT_EQ(err, nullptr) << c.call << ": " << err;
    fakedl::FakeProject &f = fake();
    EXPECT_TRUE(f.called("purify *.tmp|")) << c.call;
    c.outcome(f);
    pump();
    EXPECT_EQ(answers(), c.answer) << c.call;
    EXPECT_EQ(g_errorAlerts.size(), c.alerts) << c.call;
    // Without this, the purify recorded for one case would satisfy the check of the next.
    f.clearCalls();
  }
}

TEST_F(Projects, AnAnswerQueuedBeforeTheNextActionStartsReachesItsOwnAction)
{
  LorrowObject table;
  // The callbacks of the update write texts of their own, so an answer that went to the wrong
  // action would be visible in "got". The other callbacks are missing from the table, which the
  // update accepts.
  ASSERT_EQ(run_console_buffer("return { done = function() { ::got.append(\"update done\") }, "
                               "error = function(c) { ::got.append(\"update error \" + c) } }",
              &table),
    nullptr);
  uninstallGame(folder(), "game", fn("onProgress"), fn("onDone"), fn("onError"));
  fakedl::FakeProject &f = fake();
  // the removal has ended, but the main loop has not replayed it yet when the page starts an update
  f.queueUninstallDone();
  // Starting the update replaces the callbacks while the removal's done is still queued. That done
  // must reach the callback of the removal, and the error queued afterwards the callback of the
  // update.
  updateGameVersion(folder(), "game", table);
  f.queueError(IXV2_ERROR_SPACE);
  pump();
  EXPECT_EQ(got(), (std::vector<std::string>{"done", "update error 2"}));
}

TEST_F(Projects, ALateWordOfAReplacedActionReachesNoCallback)
{
  // Action A still runs (or was stopped) when the page starts B; what A sends after that is the word of an
  // action nobody waits for. B answers once, with its own outcome, and the log says once what was dropped.
  auto check = [&] { checkFilesFast(folder(), "game", fn("onProgress"), fn("onResult"), fn("onBroken")); };
  auto install = [&] { startDownload(); };
  auto remove = [&] { uninstallGame(folder(), "game", fn("onProgress"), fn("onDone"), fn("onError")); };
  auto purify = [&] { project().purify(fn("onDone"), {"*.tmp"}, {}, fn("onError")); };
  auto error = [](Ixvane2Error code) {
    // The lambda keeps its own copy of the code, since the notification is replayed long after
    // error() has returned.
    return fakedl::Notification([code](IIxvane2DownloaderProjectCB *cb) { cb->onError(code); });
  };
  fakedl::Notification checkDone = [](IIxvane2DownloaderProjectCB *cb) { cb->onCheckDone(); };
  // A null list stands for broken files without names, which is enough to test where the answer
  // goes.
  fakedl::Notification broken = [](IIxvane2DownloaderProjectCB *cb) { cb->onBrokenFiles(nullptr); };
  fakedl::Notification downloadDone = [](IIxvane2DownloaderProjectCB *cb) { cb->onDownloadDone(); };
  fakedl::Notification uninstallDone = [](IIxvane2DownloaderProjectCB *cb) { cb->onUninstallDone(); };
  fakedl::Notification purifyDone = [](IIxvane2DownloaderProjectCB *cb) { cb->onPurifyDone(); };
  struct Case
  {
    // In each case A is started, and stopped if stopA is set; then B is started. LATE is sent
    // under A's number and OWN under B's, and ANSWER is what the page may hear of the two.
    const char *what;
    std::function<void()> a;
    bool stopA;
    fakedl::Notification late;
    std::string dropped; // the log line's start
    std::function<void()> b;
    fakedl::Notification own;
    std::vector<std::string> answer;
  } cases[] = {
    {"remove, then check", remove, false, error(IXV2_ERROR_IXP), "Error 4", check, checkDone, {"result true"}},
    {"check, then install", check, false, broken, "Broken files", install, downloadDone, {"done"}},
    {"install, then remove", install, false, downloadDone, "Downloading done", remove, error(IXV2_ERROR_DISK), {"error 5"}},
    // the old download's no-source notice is no notice of the new one
    {"install, then install", install, false, error(IXV2_ERROR_NETWORK), "Error 8", install, downloadDone, {"done"}},
    {"remove, then purify", remove, false, uninstallDone, "Uninstall done", purify, purifyDone, {"done"}},
    {"check, then check", check, false, checkDone, "Files check done", check, broken, {"broken"}},
    {"install stopped, then check", install, true, error(IXV2_ERROR_DISK), "Error 5", check, checkDone, {"result true"}},
    {"remove stopped, then install", remove, true, uninstallDone, "Uninstall done", install, error(IXV2_ERROR_SPACE),
      {"error 2"}},
  };
  project();
  for (const Case &c : cases)
  {
    fakedl::FakeProject &f = fake();
    c.a();
    // The number under which the fake queued last belongs to A at this point. It has to be read
    // before B starts.
    uint32_t a = f.lastQueuedAction();
    if (c.stopA)
      project().stop();
    // Replays what A itself left behind, such as the state change from being stopped, so that LATE
    // is the one old notification that meets B.
    pump();
    clearGot();
    testutil::LogLines::clear();
    c.b();
    // Numbers grow from action to action, which is how a notification of a replaced action can be
    // told from one of the current action.
    ASSERT_GT(f.lastQueuedAction(), a) << c.what;
    // What is queued next carries A's number, until sendAs(0) goes back to the fake's own
    // numbering. LATE is queued ahead of OWN, so if it were not dropped it would take B's answer.
    f.sendAs(a);
    f.queue(c.late);
    f.sendAs(0);
    f.queue(c.own);
    pump();
    EXPECT_EQ(answers(), c.answer) << c.what;
    EXPECT_EQ(logCount(c.dropped + " from replaced action " + std::to_string(a) + " dropped"), 1) << c.what;
    int dropped = 0, alarms = 0;
    for (const std::string &l : logLines())
    {
      dropped += l.find("from replaced action") != std::string::npos;
      // Takes the code after the last space of DROPPED: "Error 4" looks for the line "An error 4
      // occured". For the other texts this builds a line that is not logged, and the count is
      // checked only for errors.
      alarms += l == "An error " + c.dropped.substr(c.dropped.rfind(' ') + 1) + " occured";
    }
    EXPECT_EQ(dropped, 1) << c.what;
    if (c.dropped.rfind("Error", 0) == 0)
    {
      EXPECT_EQ(alarms, 0) << c.what; // a dropped error is no failure of this run
    }
    // the next action starts clean: nothing is left over for it
    project().stop();
    pump();
    clearGot();
  }
}

// The native is a plain function without access to the fixture, so the test hands it its work
// through this global.
std::function<void()> g_startRepair;
SQInteger startRepairNative(SQVM *)
{
  g_startRepair();
  // Tells the VM that the native left no return value on the stack.
  return 0;
}

TEST_F(Projects, AnAnswerMayStartTheNextAction)
{
  // the page's usual road: a check that finds broken files starts the repair from its callback
  g_startRepair = [this] {
    fn("got").ArrayAppend("broken");
    startDownload();
  };
  SQVM *v = get_script_vm();
  // With the name and the closure pushed, the root table lies at -3. sq_newslot() takes the two
  // off the stack again, and the last sq_pop() removes the table, so the stack ends as it began.
  sq_pushroottable(v);
  sq_pushstring(v, "startRepair", -1);
  sq_newclosure(v, startRepairNative, 0);
  sq_newslot(v, -3, SQFalse);
  sq_pop(v, 1);
  ASSERT_EQ(run_console_buffer("::repair <- function() { startRepair() }"), nullptr);
  checkFilesFast(folder(), "game", fn("onProgress"), fn("onResult"), fn("repair"));
  fakedl::FakeProject &f = fake();
  f.queueBrokenFiles({"a"});
  pump();
  // The repair has begun inside the callback of the check. Whatever the project still does to
  // finish the check must leave the new action and its callbacks alone, and the error that follows
  // shows that they are still in place.
  EXPECT_EQ(project().actionKind, DownloaderProject::ACTION_DOWNLOAD);
  f.queueError(IXV2_ERROR_SPACE);
  pump();
  EXPECT_EQ(got(), (std::vector<std::string>{"broken", "error 2"}));
  // The function holds a pointer to this fixture, so it must not outlive the test.
  g_startRepair = nullptr;
}

TEST_F(Projects, PackCompleteCallsThePackCallbackForANamedPack)
{
  startDownload();
  fakedl::FakeProject &f = fake();
  // A pack without a name is logged, which explains the two spaces in the expected line, but is
  // not told to the page. The callback is not used up by a pack: "hq" is reported twice and told
  // twice.
  f.queuePackComplete("");
  f.queuePackComplete("hq");
  f.queuePackComplete("hq");
  pump();
  EXPECT_EQ(got(), (std::vector<std::string>{"pack hq", "pack hq"}));
  EXPECT_EQ(logCount("Content pack  complete"), 1);
  EXPECT_EQ(logCount("Content pack hq complete"), 2);
}

TEST_F(Projects, ProjectMapKeysOnNameAndPathWithoutCase)
{
  std::string upper = dir.path;
  for (char &c : upper)
    c = char(toupper(c));
  DownloaderProject &a = DownloaderProject::get("game", folder());
  // The path is compared without case and without its trailing slash, so this finds the first
  // project. The name is compared with case, so "Game" at the same path is a second project with
  // an opening of its own in the downloader.
  DownloaderProject &b = DownloaderProject::get("game", (upper + "/").c_str());
  DownloaderProject &c = DownloaderProject::get("Game", folder());
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
  EXPECT_EQ(root.projects().size(), 2u);
  EXPECT_EQ(logCount("Created downloader project for game at " + dir.path), 1);
  EXPECT_EQ(logCount("Created downloader project for Game at " + dir.path), 1);
  EXPECT_EQ(a.stats.prefix, "game.production");
  EXPECT_TRUE(fake().called("ignoreRunningExe morvane_downloader.exe"));
  EXPECT_TRUE(root.called("wantsPolling 1"));
  // the first state change came inside openProject and found the project idle
  EXPECT_TRUE(a.idleEvent.isSet());
  EXPECT_EQ(a.projectId().size(), 32u);
  // The id is built from the path alone. It is a 16-byte digest written as hexadecimal digits,
  // hence the 32 characters.
  EXPECT_EQ(a.projectId(), hash16ToHex(dir.path.c_str()));
}

TEST_F(Projects, StatusServerReadsTheProjectMapByName)
{
  // The server's document is shared between tests, so it is reset before and after this one.
  StatWebServer::resetDocument();
  std::string out;
  ASSERT_TRUE(StatWebServer::writeDownloadState(StatWebServer::projectSource(), out));
  EXPECT_EQ(out, "null\n");
  // Opened in the reverse of their alphabetical order, so the order of the list below can only
  // come from sorting by name.
  project("zeta");
  project("alpha");
  fake("zeta").setState(IXV2_STATE_CHECKING);
  fake("alpha").setState(IXV2_STATE_SEEDING);
  std::vector<StatProject> list = StatWebServer::projectSource();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "alpha");
  EXPECT_EQ(list[0].project, &fake("alpha"));
  EXPECT_EQ(list[1].name, "zeta");
  ASSERT_TRUE(StatWebServer::writeDownloadState(list, out));
  EXPECT_EQ(out.rfind("[{", 0), 0u) << out;
  EXPECT_NE(out.find("\"state\":\"Seeding\""), std::string::npos) << out;
  EXPECT_NE(out.find("},{\"state\":\"Checking\"}]"), std::string::npos) << out;
  StatWebServer::resetDocument();
}

TEST_F(Projects, ForcedSeedingKeepsOnlyTheStatusCallback)
{
  startDownload();
  // Seeding names no callback but the one for the status, and the callbacks of the download are
  // dropped. Otherwise seeding could still answer for an action it has replaced.
  forceSeeding(folder(), "game", fn("onStatusTable"));
  DownloaderProject &p = project();
  EXPECT_EQ(p.actionKind, DownloaderProject::ACTION_SEED);
  EXPECT_TRUE(p.statusCb);
  for (LorrowObject *h : {p.progressCb.get(), p.doneCb.get(), p.errorCb.get(), p.stateCb.get(), p.packCb.get(),
         p.checkResultCb.get(), p.checkBrokenCb.get()})
    EXPECT_EQ(h, nullptr);
  checkFilesFast(folder(), "game", fn("onProgress"), fn("onResult"), fn("onBroken"));
  EXPECT_EQ(p.actionKind, DownloaderProject::ACTION_CHECK_FAST);
  EXPECT_TRUE(p.progressCb);
  EXPECT_TRUE(p.checkResultCb);
  EXPECT_TRUE(p.checkBrokenCb);
  EXPECT_TRUE(p.statusCb); // not named by the check: stays
  for (LorrowObject *h : {p.doneCb.get(), p.errorCb.get(), p.stateCb.get(), p.packCb.get()})
    EXPECT_EQ(h, nullptr);
  // A done notification arrives while a check is running. The done callback is empty, so it is
  // logged as a call to none and does not end up at the result callback of the check.
  fake().queueDownloadDone();
  pump();
  EXPECT_EQ(logCount("Trying to call NULL script callback!"), 1);
  // Each start is preceded by a cancel, so the downloader is not asked to run two actions of one
  // project at once.
  EXPECT_EQ(fake().calls(), (std::vector<std::string>{"ignoreRunningExe morvane_downloader.exe", "cancel", "download", "cancel",
                              "seed", "cancel", "checkFast"}));
}

TEST_F(Projects, ActionsSetKindCancelFirstAndResetProgress)
{
  DownloaderProject &p = project();
  fakedl::FakeProject &f = fake();
  struct Case
  {
    std::function<void()> start;
    int32_t kind;
    const char *call;
    // Says whether the action makes the folders of the game bundle due for emptying again.
    // Download and update do, while the others must leave the marks as they are.
    bool cleanedOff;
  } cases[] = {
    {[&] { startDownload(); }, DownloaderProject::ACTION_DOWNLOAD, "download", true},
    {[&] {
       LorrowObject t = LorrowVM::CreateTable();
       t.SetValue("progress", fn("onProgress"));
       t.SetValue("done", fn("onDone"));
       updateGameVersion(folder(), "game", t);
     },
      DownloaderProject::ACTION_UPDATE, "update", true},
    {[&] { uninstallGame(folder(), "game", fn("onProgress"), fn("onDone"), fn("onError")); }, DownloaderProject::ACTION_UNINSTALL,
      "uninstall", false},
    {[&] { purifyGame(folder(), "game", LorrowVM::CreateArray(0), LorrowObject(), fn("onDone")); },
      DownloaderProject::ACTION_UNINSTALL, "purify |", false},
    {[&] { checkFilesFast(folder(), "game", fn("onProgress"), fn("onResult"), fn("onBroken")); },
      DownloaderProject::ACTION_CHECK_FAST, "checkFast", false},
    {[&] { updateIxp(folder(), "game", "", fn("onProgress"), fn("onState"), fn("onDone"), fn("onError")); },
      DownloaderProject::ACTION_UPDATE_IXP, nullptr, false},
  };
  for (const Case &c : cases)
  {
    // A value other than -1, so that the reset by the action can be seen. Without the reset, a new
    // action whose first report equals the last one of the old action would stay silent.
    p.lastProgress = 50;
    // finish() sets the three marks that say a folder needs no more emptying. An action with
    // cleanedOff must clear them, so load() gives false for it and true for the others.
    p.bundleCleaning.finish();
    f.clearCalls();
    c.start();
    EXPECT_EQ(p.actionKind, c.kind);
    EXPECT_EQ(p.lastProgress.load(), -1);
    EXPECT_EQ(p.bundleCleaning.frameworks.load(), !c.cleanedOff);
    EXPECT_EQ(p.bundleCleaning.macos.load(), !c.cleanedOff);
    EXPECT_EQ(p.bundleCleaning.contents.load(), !c.cleanedOff);
    std::vector<std::string> calls = f.calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0], "cancel");
    // For the package update CALL is null, and only the leading cancel is checked.
    if (c.call)
    {
      EXPECT_EQ(calls.back(), c.call);
    }
  }
  // the update's table lacked "pack" and more: null callbacks, and the update still started
  EXPECT_EQ(logCount("Update files"), 1);
  EXPECT_EQ(logCount("Update .ixp"), 1);
}

TEST_F(Projects, NativesWithEmptyTextsAndMaskLists)
{
  checkFilesFast("", "p", fn("onProgress"), fn("onResult"), fn("onBroken"));
  checkFilesFast(folder(), "", fn("onProgress"), fn("onResult"), fn("onBroken"));
  int at = logIndex("Fast files check");
  EXPECT_GE(at, 0);
  // The refusal must be the very next line after the name of the action, so nothing was logged,
  // and no project was opened, in between.
  EXPECT_EQ(logIndex("Wrong function parameters", at), at + 1);
  ignoreFileTimeInFastCheck("", "game");
  EXPECT_EQ(logCount("Wrong function parameters"), 3);
  addCleanupMask("", "game", LorrowObject());
  ixpSectionZipHandler(folder(), "game", "", "m", fn("onDone"));
  EXPECT_FALSE(ixpHandleZipSection("", "game"));
  forceWin32(folder(), "");
  // None of these calls may leave a project behind, since an empty name or path would become a key
  // in the map.
  EXPECT_TRUE(root.projects().empty());

  LorrowObject withNumber = LorrowVM::CreateArray(0);
  withNumber.ArrayAppend("*.tmp");
  // One number makes the whole list invalid for a purify, which then does not run at all. The
  // cleanup masks in the next test are more lenient and skip such an entry.
  withNumber.ArrayAppend(int32_t(1));
  LorrowObject masks = LorrowVM::CreateArray(0);
  masks.ArrayAppend("*.tmp");
  masks.ArrayAppend("*.log");
  struct Case
  {
    LorrowObject files, ignore;
    const char *line;   // logged, or null
    const char *purify; // the project's call, or null for none
  } cases[] = {
    {withNumber, LorrowObject(), "File mask must be string", nullptr},
    {LorrowObject(), LorrowObject(), "Ignore mask must be array or string", nullptr},
    {LorrowVM::CreateTable(), LorrowObject(), "Ignore mask must be array or string", nullptr},
    {masks, LorrowVM::CreateTable(), "Ignore mask must be array or string or null", nullptr},
    {masks, LorrowObject(), nullptr, "purify *.tmp,*.log|"},
    {LorrowObject(), LorrowObject(), nullptr, nullptr},
  };
  // The last case is completed by its index, so a case added in front of it has to move these
  // lines along. "got" serves as an empty array because no callback has run in this test.
  cases[5].files = LorrowVM::GetRootTable().GetValue("got"); // an empty array
  cases[5].ignore = masks;
  cases[5].purify = "purify |*.tmp,*.log";
  for (const Case &c : cases)
  {
    testutil::LogLines::clear();
    // The project may not exist until a case passes the checks, so the fake can be null here and
    // is looked up again after the call.
    fakedl::FakeProject *f = root.project("game", dir.path);
    if (f)
      f->clearCalls();
    purifyGame(folder(), "game", c.files, c.ignore, fn("onDone"));
    EXPECT_EQ(logIndex("Purify"), 0);
    if (c.line)
    {
      EXPECT_EQ(logCount(c.line), 1) << c.line;
    }
    f = root.project("game", dir.path);
    bool purified = false;
    for (const std::string &call : f ? f->calls() : std::vector<std::string>{})
      purified = purified || call.rfind("purify", 0) == 0;
    if (c.purify)
    {
      EXPECT_TRUE(f && f->called(c.purify)) << c.purify;
    }
    else
    {
      EXPECT_FALSE(purified) << (c.line ? c.line : "");
    }
  }
}

TEST_F(Projects, ForwardingNatives)
{
  DownloaderProject &p = project();
  fakedl::FakeProject &f = fake();
  // Drops the call recorded when the project was opened, so that the list below starts with the
  // first native.
  f.clearCalls();
  LorrowObject list = LorrowVM::CreateArray(0);
  list.ArrayAppend("a*");
  list.ArrayAppend(int32_t(3)); // skipped
  list.ArrayAppend("b*");
  addCleanupMask(folder(), "game", list);
  addCleanupMask(folder(), "game", LorrowVM::CreateTable());
  addCleanupIgnoreMask(folder(), "game", LorrowObject());
  LorrowObject one = LorrowVM::CreateArray(0);
  one.ArrayAppend("c*");
  // Gives the mask as a script string taken out of the array, since one string is accepted in
  // place of a list. The table and the null before it add nothing.
  addCleanupIgnoreMask(folder(), "game", one.GetValue(SQInteger(0)));
  ignoreRunningExe(folder(), "game", "");
  ignoreRunningExe(folder(), "game", "x.exe");
  ignoreFileTimeInFastCheck(folder(), "game");
  forceFileTimeInFastCheck(folder(), "game");
  forceWin32(folder(), "game");
  // The empty program name is missing here, because it was not passed on. Ignoring the file time
  // gives mode 1, and forcing it gives mode 2.
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"addCleanupMask a*", "addCleanupMask b*", "addCleanupIgnoreMask c*",
                         "ignoreRunningExe x.exe", "setFileTimeCheckMode 1", "setFileTimeCheckMode 2", "forceWin32"}));
  // No handler has been set for the project yet, so there is nothing to handle and the answer is
  // false.
  EXPECT_FALSE(ixpHandleZipSection(folder(), "game"));
  ixpSectionZipHandler(folder(), "game", "sec", "mnt", fn("onDone"));
  ASSERT_EQ(p.zipSectionHandlers.count("sec"), 1u);
  EXPECT_EQ(p.zipSectionHandlers["sec"]->mount, "mnt");

  f.packSizes["hq"] = 5000000000LL;
  f.packSizes["sd"] = 7;
  // A size beyond 32 bits must come back whole, alone and in the sum: 5000000000 + 7 = 5000000007.
  EXPECT_EQ(p.getPackFilesSize("hq"), 5000000000LL);
  EXPECT_EQ(p.getPacksFilesSize({"sd", "hq"}), 5000000007LL);
  EXPECT_TRUE(f.called("getPacksFilesSize hq,sd"));
  DownloaderProject &other = project("other");
  p.copySettingsFrom(other);
  EXPECT_TRUE(f.called("copySettingsFrom other"));
}

TEST_F(Projects, ContentPackNatives)
{
  // Empty texts, or packs that are no array: nothing is asked and no project is made.
  enableContentPack("", "game", "hq");
  enableContentPack(folder(), "game", "");
  enableContentPacks(folder(), "");
  setPackPriority(folder(), "", "hq", 1);
  EXPECT_EQ(getPackFilesSize(folder(), "game", ""), 0);
  EXPECT_EQ(getPacksFilesSize("", "game", LorrowVM::CreateArray(0)), 0);
  LorrowObject one = LorrowVM::CreateArray(0);
  one.ArrayAppend("hq");
  // A single string is no list of packs here, unlike with the masks, and the size is 0.
  EXPECT_EQ(getPacksFilesSize(folder(), "game", one.GetValue(SQInteger(0))), 0);
  EXPECT_FALSE(ixpExist(folder(), ""));
  setSeedingOn(true); // before any project: nothing to switch
  EXPECT_TRUE(root.projects().empty());

  DownloaderProject &p = project();
  fakedl::FakeProject &f = fake();
  f.packSizes["hq"] = 5000000000LL;
  f.packSizes["sd"] = 7;
  f.clearCalls();
  LorrowObject packs = LorrowVM::CreateArray(0);
  // The list holds a repeated name, an empty one and then a number. What is left is "hq,sd", so 7
  // is added once.
  for (const char *name : {"sd", "hq", "sd", ""})
    packs.ArrayAppend(name);
  packs.ArrayAppend(int32_t(3));
  // A pack named twice counts once; the names reach the project in byte order.
  EXPECT_EQ(getPacksFilesSize(folder(), "game", packs), 5000000007LL);
  EXPECT_EQ(getPackFilesSize(folder(), "game", "hq"), 5000000000LL);
  enableContentPack(folder(), "game", "hq");
  setPackPriority(folder(), "game", "hq", -2);
  // Sets the launcher's bundle, under whose Contents/Resources the game folder's "content" is
  // looked for. Both settings are global and are undone right after the call.
  setBundlePathForTests(dir / "L.app");
  launcher().values.gameFolder = "game";
  enableContentPacks(folder(), "game"); // "content" need not exist
  launcher().values.gameFolder.clear();
  setBundlePathForTests("");
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"getPacksFilesSize hq,sd", "getPackFilesSize hq", "enablePack hq",
                         "setPackPriority hq -2", "findContentPackRequests " + (dir / "L.app/Contents/Resources/game/content")}));

  EXPECT_FALSE(ixpExist(folder(), "game"));
  dir.file("game.ixp", "d3:ixpdee");
  EXPECT_TRUE(ixpExist(folder(), "game"));
  // The switch that was turned on before any project existed left no mark: a project opened later
  // still starts with seeding off.
  EXPECT_FALSE(p.seedingOn);
  setSeedingOn(true);
  EXPECT_TRUE(p.seedingOn);
  EXPECT_EQ(root.projects().size(), 1u);
}

TEST_F(Projects, UnpackedEntriesGoToTheGameBundleEmptyingOncePerDownload)
{
  DownloaderProject &p = project();
  fakedl::FakeProject &f = fake();
  // A null answer means that the entry goes to the default place. A string that is returned
  // belongs to the caller, who has to release it.
  auto place = [&](const char *entry, uint32_t type) {
    IIxvane2String *s = p.unpackIntoBundle("/default/place", entry, type);
    std::string r = s ? s->getText() : "<default>";
    if (s)
      s->release();
    return r;
  };
  EXPECT_EQ(place("a.dylib", 1), "<default>"); // no game bundle: the launcher's own is never written

  setBundlePathForTests(dir / "L.app");
  // The path holds a step up on purpose: "game/../Game.app" must be folded to "Game.app" before
  // the folder is built, as the expected path shows.
  launcher().values.gameBundlePath = "game/../Game.app";
  std::string frameworks = dir / "L.app/Contents/Resources/Game.app/Contents/Frameworks";
  std::string old = dir.file("L.app/Contents/Resources/Game.app/Contents/Frameworks/old.dylib", "x");
  startDownload();
  // The first entry placed after a download has started empties the folder, which removes
  // old.dylib. Starting the download does not do so itself: further down, a download that fails
  // before placing anything leaves the old file there.
  EXPECT_EQ(place("a.dylib", 1), frameworks + "/a.dylib");
  EXPECT_FALSE(IxFs::exists(IxPath(old)));
  // An entry that would climb out of the folder gets no place in the bundle and falls back to the
  // default.
  EXPECT_EQ(place("../x", 0), "<default>");

  // The download's end makes later unpacking (a check, an uninstall) keep what is there.
  f.queueDownloadDone();
  pump();
  old = dir.file("L.app/Contents/Resources/Game.app/Contents/Frameworks/old.dylib", "x");
  EXPECT_EQ(place("b.dylib", 1), frameworks + "/b.dylib");
  EXPECT_TRUE(IxFs::exists(IxPath(old)));

  startDownload();
  // A failed download ends the permission to empty the folder just as a finished one does, so an
  // entry that comes later is added beside the old file.
  f.queueError(IXV2_ERROR_IXP);
  pump();
  EXPECT_EQ(place("c.dylib", 1), frameworks + "/c.dylib");
  EXPECT_TRUE(IxFs::exists(IxPath(old)));
  launcher().values.gameBundlePath.clear();
  setBundlePathForTests("");
}

TEST_F(Projects, SynchronousFastCheck)
{
  // Writes each completion down as "ok value", so the tests below can check its content and that
  // it came once.
  struct Recorded : IScriptCall
  {
    std::vector<std::string> calls;
    void complete(bool ok, int value) override { calls.push_back(std::to_string(ok) + " " + std::to_string(value)); }
  } observer;
  // Empty texts answer 0 at once, without opening a project and without calling the observer.
  EXPECT_EQ(check_game_files_fast("", "game"), 0);
  EXPECT_EQ(check_game_files_fast(folder(), "", &observer), 0);
  EXPECT_TRUE(root.projects().empty());
  EXPECT_TRUE(observer.calls.empty());

  DownloaderProject &p = project();
  fakedl::FakeProject &f = fake();
  using N = fakedl::Notification;
  struct Case
  {
    std::vector<N> script;
    // 1 means that all files are good, 0 that some are broken and 2 that the check itself failed.
    int result;
  } cases[] = {
    {{[](IIxvane2DownloaderProjectCB *cb) { cb->onCheckDone(); }}, 1},
    {{[](IIxvane2DownloaderProjectCB *cb) { cb->onBrokenFiles(nullptr); }}, 0},
    {{[](IIxvane2DownloaderProjectCB *cb) { cb->onError(IXV2_ERROR_IXP); }}, 2},
  };
  for (const Case &c : cases)
  {
    // Gives the fake the notifications to send when the check starts. Without an observer the call
    // replays them itself until it has an outcome, so no pump() is needed here.
    f.onAction("checkFast", c.script);
    EXPECT_EQ(check_game_files_fast(folder(), "game"), c.result);
    EXPECT_EQ(p.checkObserver, nullptr);
  }

  // With a completion it answers at once; the outcome comes with the notification.
  f.onAction("checkFast", cases[0].script);
  EXPECT_EQ(check_game_files_fast(folder(), "game", &observer), 0);
  EXPECT_TRUE(observer.calls.empty());
  pump();
  EXPECT_EQ(observer.calls, std::vector<std::string>{"1 1"});
  // A check replaced by another action, or stopped, still answers, once.
  f.onAction("checkFast", {});
  for (auto end : std::vector<std::function<void()>>{[&] { startDownload(); }, [&] { p.stop(); }})
  {
    observer.calls.clear();
    check_game_files_fast(folder(), "game", &observer);
    end();
    pump();
    EXPECT_EQ(observer.calls, std::vector<std::string>{"0 0"});
  }
  // A project the downloader did not open cannot check: failed at once, no wait.
  launcher().process.downloader = nullptr;
  // Uses another path, because the project at the first one is already open in the downloader and
  // would be found in the map.
  EXPECT_EQ(check_game_files_fast((dir / "other").c_str(), "game"), 2);
  launcher().process.downloader = &root;
}

TEST_F(Projects, PauseResumeStopAndErrorText)
{
  // empty texts still find (and make) a project
  EXPECT_FALSE(pauseDownload("", ""));
  EXPECT_TRUE(resumeDownload("", ""));
  EXPECT_STREQ(getErrorDesc("", ""), "");
  stopDownload("", "");
  // The four calls with empty texts share a single project instead of making one each.
  EXPECT_EQ(DownloaderProject::all().size(), 1u);

  project();
  fakedl::FakeProject &f = fake();
  EXPECT_FALSE(pauseDownload(folder(), "game"));
  f.setState(IXV2_STATE_DOWNLOADING);
  EXPECT_TRUE(pauseDownload(folder(), "game"));
  EXPECT_TRUE(resumeDownload(folder(), "game"));
  f.setLastErrorText("disk full");
  EXPECT_STREQ(getErrorDesc(folder(), "game"), "disk full");
  stopDownload(folder(), "game");
  EXPECT_STREQ(getErrorDesc(folder(), "game"), "");
  EXPECT_TRUE(f.called("cancelAndReset"));
  // The stop has only queued the change to idle. The project counts as busy until that
  // notification has been replayed.
  EXPECT_FALSE(DownloaderProject::allIdle());
  pump();
  EXPECT_TRUE(DownloaderProject::allIdle());
}

TEST_F(Projects, ObsoleteFilesAreJoinedAndKeptOnceWithoutCase)
{
  DownloaderProject &p = project();
  struct List final : IIxvane2Strings
  {
    std::vector<std::string> v{"a/B.txt", "A/b.TXT", "c"};
    void release() override {}
    uint32_t getCount() override { return uint32_t(v.size()); }
    const char *getItem(uint32_t i) override { return i < v.size() ? v[i].c_str() : nullptr; }
  } list;
  p.onCompareDone(&list);
  EXPECT_TRUE(p.obsoleteEvent.isSet());
  EXPECT_EQ(p.obsoleteFiles.size(), 2u);
  // The first two entries differ only in case and become one of the two files kept. The project's
  // folder is put in front of each name, and the lookup works whatever the case.
  EXPECT_EQ(p.obsoleteFiles.count(dir.path + "/a/b.txt"), 1u);
  // Reset by hand, so that the next check shows the event being set by the second call. A null
  // list replaces the old one with an empty one, and the waiter is still woken.
  p.obsoleteEvent.reset();
  p.onObsoleteFiles(nullptr);
  EXPECT_TRUE(p.obsoleteEvent.isSet());
  EXPECT_TRUE(p.obsoleteFiles.empty());
}

TEST_F(Projects, ShutdownOfAnIdleProjectDoesNotWait)
{
  int clockReads = 0;
  // Counts how often the clock is read. The wait needs the clock to know when to give up, so no
  // read means that it did not begin.
  DownloaderProject::shutdownClockMs = [&] { return uint32_t(++clockReads); };
  DownloaderProject &p = project();
  ixpSectionZipHandler(folder(), "game", "sec", "mnt", fn("onDone"));
  startDownload();
  stats.clear();
  DownloaderProject::shutdownAll();
  EXPECT_EQ(clockReads, 0);
  EXPECT_TRUE(fake().called("cancelAndReset"));
  EXPECT_FALSE(p.progressCb);
  // The callbacks and the zip section handlers hold script objects, so shutting down releases them
  // although the projects themselves stay in the map.
  EXPECT_FALSE(p.statusCb);
  EXPECT_TRUE(p.zipSectionHandlers.empty());
  EXPECT_EQ(stats, (std::vector<Stat>{{"on_shutdown.occurences", 1, StatRecord::COUNTER}}));
  EXPECT_TRUE(g_questAlerts.empty());
  EXPECT_EQ(DownloaderProject::all().size(), 1u); // projects stay
}

TEST_F(Projects, ShutdownWaitsForIdleByReplayingNotifications)
{
  startDownload();
  fakedl::FakeProject &f = fake();
  f.queueStatus(IXV2_STATE_DOWNLOADING, IXV2_STATE_PREPARING);
  pump();
  clearGot();
  // The project is still downloading at this point, so unlike in the test before there is
  // something to wait for. Nobody calls pump() here: the wait has to replay the notifications
  // itself, or it would run into its time limit.
  DownloaderProject::get("game", folder()).shutdown();
  // the cancel queued the change to idle; the wait replayed it (its posted state callback stays queued)
  EXPECT_TRUE(project().idleEvent.isSet());
  EXPECT_TRUE(g_questAlerts.empty());
  EXPECT_EQ(scriptCbQueue().size(), 0u); // the holder went with the callbacks
}

TEST_F(Projects, ShutdownThatNeverEndsTimesOutAndAsks)
{
  for (bool yes : {false, true})
  {
    // The first read gives 4294967000 and the second wraps around to 6704. Taken modulo 2^32 the
    // difference is still 7000, so the wait ends by its limit and not because of the wrap.
    uint32_t now = 4294960000u; // the difference is taken modulo 2^32
    DownloaderProject::shutdownClockMs = [&] { return now += 7000; };
    // A project of its own for each answer, since the first one has already been shut down.
    std::string name = yes ? "yes" : "no";
    DownloaderProject &p = project(name.c_str());
    fakedl::FakeProject &f = fake(name.c_str());
    f.neverStops = true;
    f.setState(IXV2_STATE_DOWNLOADING);
    launcher().values.runOnExitProgram = "/bin/true";
    launcher().values.runOnExitArguments = "-x";
    g_questAnswer = yes;
    g_questAlerts.clear();
    launcher().process.restartPending = false;
    stats.clear();
    p.shutdown();
    EXPECT_FALSE(p.idleEvent.isSet());
    // After a timeout the program meant to run on exit is dropped, whatever the user answers. The
    // answer decides only whether a restart is pending.
    EXPECT_FALSE(launcher().values.runOnExitProgram.has_value());
    EXPECT_FALSE(launcher().values.runOnExitArguments.has_value());
    // shutdown() of one project sends just the timeout. The general on_shutdown record in the
    // earlier test comes from shutdownAll().
    EXPECT_EQ(stats, (std::vector<Stat>{{"on_shutdown.err_timeout.occurences", 1, StatRecord::COUNTER}}));
    ASSERT_EQ(g_questAlerts.size(), 1u);
    EXPECT_EQ(g_questAlerts[0].first, "ixvane/err_torrent_stop_timeout");
    EXPECT_EQ(g_questAlerts[0].second, "ixvane/err_torrent_stop_timeout_caption");
    EXPECT_EQ(launcher().process.restartPending, yes);
    EXPECT_FALSE(p.stateCb);
  }
  launcher().process.restartPending = false;
}

TEST_F(Projects, FileNativesMayChangeTheGameFoldersOfOpenProjects)
{
  // The fixture's folder is under the test's temporary folder; a private one makes it lie outside.
  testutil::PrivateTmpdir tmp;
  installLauncherNatives();
  std::string file = dir.path + "/content/a.bin", other = dir.path + "-other/a.bin";
  std::string linked = std::string(tmp.path()) + "/link";
  // The link lies in the private folder and points into the game folder, so a path through it must
  // be judged by where it leads.
  ASSERT_EQ(symlink(dir.path.c_str(), linked.c_str()), 0);
  // Until a project is open the folder is foreign to the launcher, and both the direct path and
  // the one through the link are refused.
  EXPECT_FALSE(insideLauncherFolders("test", file));
  EXPECT_FALSE(insideLauncherFolders("test", linked + "/content/a.bin"));

  project();
  struct
  {
    std::string path;
    bool allowed;
  } cases[] = {
    {dir.path, true},
    {file, true},
    {linked + "/content/a.bin", true}, // a link into the game folder
    {dir.path + "/../" + IxPath::fileName(dir.path).str() + "/x", true},
    {other, false}, // a sibling whose name begins with the game folder's
    {dir.path + "/..", false},
  };
  for (auto &c : cases)
    EXPECT_EQ(insideLauncherFolders("test", c.path), c.allowed) << c.path;
  // A project in the home folder itself opens nothing below it.
  std::string home = IxFs::homeFolder().str();
  DownloaderProject::get("game", home.c_str());
  // A project placed directly in the home folder must not open everything the user has there. The
  // project opened before it keeps its own folder open.
  EXPECT_FALSE(insideLauncherFolders("test", home + "/sk_not_a_game_file"));
  EXPECT_TRUE(insideLauncherFolders("test", file));
  DownloaderProject::destroyAll();
  // The permission lasts as long as the project: once the projects are gone, the same file is
  // refused again.
  EXPECT_FALSE(insideLauncherFolders("test", file));
  launcher().hooks.launcherFolders = nullptr;
}
