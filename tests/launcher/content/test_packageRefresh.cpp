// Package file refresh over a real session and a package master on 127.0.0.1; the downloader's project is
// the scripted fake.
#include "tests/launcher/fakeDownloader/fakeDownloader.h"
#include "tests/launcher/fixture/testPki.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"
#include "tests/launcher/scriptApi/scriptTestVm.h"
#include "launcher/content/downloadIxp.h"
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/downloader/folderHolder.h"
#include "ixvane/base/ixSys.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/http/ixHttp.h"
#include "ixvane/session/ixSession.h"
#include "ixvane/session/ixSessionResults.h"
#include "tests/testUtil/logLines.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"
#include "tools/webstub/webStub.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"
#include "tests/testUtil/unprivileged.h"
#include "engine2/ioSys/digest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
bool logged(const std::string &line) { return testutil::LogLines::has(line); }

const webstub::Pki &pki() { return launcher_test::testPki(); }

std::string package(const std::string &version)
{
  // Version "1.0" adds "7:version3:1.0", the length before each string as bencoding wants it. An
  // empty version drops the key altogether, which gives a well-formed file that the refresh
  // rejects.
  std::string v = version.empty() ? "" : "7:version" + std::to_string(version.size()) + ":" + version;
  return "d4:infod5:filesle12:piece lengthi16384ee3:ixpd11:ixp_versioni2e7:project4:game" + v + "ee";
}

// All four callbacks write to the same array, so a test checks their order relative to each other
// as well as their values.
const char *SCRIPT = R"(
got <- []
::onProgress <- function onProgress(v) { ::got.append("progress " + v) }
::onState <- function onState(s) { ::got.append("state " + s) }
::onDone <- function onDone() { ::got.append("done") }
::onError <- function onError(c) { ::got.append("error " + c) }
)";

struct Refresh : ::testing::Test
{
  fakedl::FakeDownloader root;
  testutil::TempFolder dir{"sk_refresh"};
  webstub::Server master{pki().serverCert, pki().serverKey};
  std::string served; // the package file the master hands out; empty: the master's status word below
  std::string status = "NOITEM";
  bool answerCompare = true; // deliver the (empty) result of each layout comparison
  // Comparisons answered so far. It is held against the fake's running count of compareIxp calls,
  // so each comparison gets one answer even when a test refreshes twice.
  int compared = 0;
  std::optional<testutil::LogLines> log;

  void SetUp() override
  {
    remember_main_thread();
    log.emplace();
    // The handler reads served and status at each request, so a test can change them between two
    // refreshes without a new route.
    master.route("GET", "/ixitem/get_ixp.php", [this](const webstub::Recorded &) {
      if (served.empty())
        return webstub::Reply::text(status);
      return webstub::Reply::text(hash16ToHex(served.c_str()) + "\n" + master.url("/mirror/game.ixp"));
    });
    master.route("GET", "/mirror/game.ixp", [this](const webstub::Recorded &) { return webstub::Reply::text(served); });
    ASSERT_GT(master.start(), 0);
    IxHttp::instance().setCaBundle("*", pki().caCert);
    launcher().process.session = IxSession::create(nullptr);
    launcher().process.session->setOptionString(10, master.url("/ixitem/get_ixp.php").c_str());
    launcher().process.session->setOptionString(19, "127.0.0.1"); // the fail-back reaches this master too
    init_script_vm(0);
    ASSERT_EQ(run_console_buffer(SCRIPT), nullptr);
    launcher().process.downloader = &root;
  }
  void TearDown() override
  {
    // Projects go first, while the downloader, the VM and the session they were used with still
    // exist. Callbacks still queued are then dropped before the VM shuts down.
    DownloaderProject::destroyAll();
    launcher().process.downloader = nullptr;
    scriptCbQueue().clear();
    shutdown_script_vm();
    launcher().process.session->release();
    launcher().process.session = nullptr;
    // The IxHttp instance is shared by the whole process, so the test CA set for every host must
    // not stay behind for later tests.
    IxHttp::instance().setCaBundle("*", "");
    log.reset();
  }
  LorrowObject fn(const char *name) { return LorrowVM::GetRootTable().GetValue(name); }
  std::vector<std::string> got() { return launcher_test::rootArrayTexts("got"); }
  // Pumps until the last callback is LAST; answers the callbacks seen.
  std::vector<std::string> until(const std::string &last, DownloaderProject &p)
  {
    // Gives up after 3000 rounds of 5 ms, at least 15 seconds, and then returns what has arrived,
    // so the caller's comparison shows the incomplete list.
    for (int i = 0; i < 3000; i++)
    {
      // Goes on until neither source has work left, since running an item from one may bring work
      // for the other.
      while (DownloaderProject::pollAll() || scriptCbQueue().processOne())
      {}
      // The fake project does not compare layouts: deliver the comparison's (empty) result.
      fakedl::FakeProject *fp = root.project("game", dir.path);
      if (answerCompare && fp && fp->count("compareIxp") > compared)
      {
        compared++;
        IIxvane2Strings *none = new IxSessionStrings();
        p.onObsoleteFiles(none);
        none->release();
      }
      std::vector<std::string> g = got();
      // Only the last entry is looked at. A "done" left from an earlier refresh would match at
      // once, which is why tests clear the array before refreshing again.
      if (!g.empty() && g.back() == last)
        return g;
      IxSys::sleepMs(5);
    }
    return got();
  }
  void refresh(DownloaderProject &p)
  {
    // The outcome arrives only through the four callbacks, so the caller has to pump with until()
    // or a loop of its own.
    p.updateIxp(IxPath(dir / "game.ixp"), "game", "", fn("onProgress"), fn("onDone"), fn("onError"), fn("onState"));
  }
};
} // namespace

TEST_F(Refresh, FirstThenSecondKeepsOneBackup)
{
  DownloaderProject &p = DownloaderProject::get("game", dir.path.c_str());
  LogCapture ixlog; // the installation's lines come through the client library's log
  served = package("1.0");
  refresh(p);
  EXPECT_EQ(until("done", p), (std::vector<std::string>{"state 7", "done"}));
  EXPECT_TRUE(ixlog.has("No previous .ixp file found, so it is clean install"));
  EXPECT_TRUE(p.cleanInstall.load());
  EXPECT_EQ(testutil::readFile(dir / "game.ixp"), served);

  run_console_buffer("::got.clear()");
  served = package("1.1");
  refresh(p);
  EXPECT_EQ(until("done", p), (std::vector<std::string>{"state 7", "done"}));
  EXPECT_FALSE(p.cleanInstall.load());
  // The first install had nothing to back up; this one finds 1.0 in place and links it under the
  // old name before 1.1 takes over.
  EXPECT_TRUE(ixlog.has("File " + (dir / "game.ixp") + " has been linked as " + (dir / "game_old.ixp")));
  EXPECT_TRUE(IxFs::exists(IxPath(dir / "game_old.ixp")));
}

// A first refresh into a folder without a package file has no status to dump and says nothing of it; the
// next one, with the package there, dumps it.
TEST_F(Refresh, AFirstRefreshDumpsNoStatusOfAPackageNotThere)
{
  DownloaderProject &p = DownloaderProject::get("game", dir.path.c_str());
  // The fake's flag is set by hand, as it does not follow the file on disk: false for the first
  // refresh, true for the second, when the dump in content/game.blk must appear.
  root.project("game", dir.path)->hasIxp = false;
  served = package("1.0");
  refresh(p);
  EXPECT_EQ(until("done", p), (std::vector<std::string>{"state 7", "done"}));
  EXPECT_FALSE(log->has("Couldn't get .ixp status for project game"));
  EXPECT_FALSE(IxFs::exists(IxPath(dir / "content/game.blk")));
  root.project("game", dir.path)->hasIxp = true;
  run_console_buffer("::got.clear()");
  refresh(p);
  EXPECT_EQ(until("done", p), (std::vector<std::string>{"state 7", "done"}));
  EXPECT_TRUE(IxFs::exists(IxPath(dir / "content/game.blk")));
}

TEST_F(Refresh, BrokenOrMissingPackagesPostTheirErrors)
{
  DownloaderProject &p = DownloaderProject::get("game", dir.path.c_str());
  std::string old = dir.file("game.ixp", package("0.9"));
  // The download itself succeeds here. The missing version is found before anything is replaced,
  // so the old package stays and no backup is made.
  served = package(""); // no "version"
  refresh(p);
  EXPECT_EQ(until("error 4", p), (std::vector<std::string>{"state 7", "error 4"}));
  EXPECT_TRUE(logged(".ixp file format error"));
  EXPECT_EQ(testutil::readFile(old), package("0.9"));
  EXPECT_FALSE(IxFs::exists(IxPath(dir / "game_old.ixp")));

  run_console_buffer("::got.clear()");
  served.clear(); // the master has no such item
  refresh(p);
  EXPECT_EQ(until("error 10", p), (std::vector<std::string>{"state 7", "error 10"}));
  EXPECT_TRUE(logged("Couldn't perform ixvane2 action, status 5"));
}

TEST_F(Refresh, EveryFailedFetchPostsNoPackageDownloaded)
{
  DownloaderProject &p = DownloaderProject::get("game", dir.path.c_str());
  struct Case
  {
    const char *masterWord; // the master's reply when nothing is served
    const char *served;     // the file the mirror hands out
    // The status shows only in the log; the script gets error 10 in all three cases. As the
    // statuses differ, a log line from an earlier case cannot satisfy a later one.
    int status;             // what the session answers
  } cases[] = {
    {"NOITEM", "", 5}, {"", "FORBIDDEN", 8}, // the file itself is a status word
    {"FORBIDDEN", "", 65535},                // the master names no file
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.status);
    run_console_buffer("::got.clear()");
    status = c.masterWord;
    // When this is not empty the master answers with a hash and an address and its status word
    // goes unused. In the second case the word FORBIDDEN therefore arrives as the file's content
    // and gives status 8, not 65535.
    served = c.served;
    refresh(p);
    EXPECT_EQ(until("error 10", p), (std::vector<std::string>{"state 7", "error 10"}));
    EXPECT_TRUE(logged("Couldn't perform ixvane2 action, status " + std::to_string(c.status)));
  }
  EXPECT_FALSE(IxFs::exists(IxPath(dir / "game.ixp")));
}

TEST_F(Refresh, PackageFileThatCannotBeSavedKeepsTheOldOne)
{
  DownloaderProject &p = DownloaderProject::get("game", dir.path.c_str());
  std::string old = dir.file("game.ixp", package("0.9"));
  served = package("1.0");
  LogCapture ixlog;
  // A folder where the new file is written first: fails for every user.
  ASSERT_EQ(mkdir((dir / "game.ixp.tmp").c_str(), 0755), 0);
  refresh(p);
  EXPECT_EQ(until("error 9", p), (std::vector<std::string>{"state 7", "error 9"}));
  EXPECT_TRUE(ixlog.has("Couldn't save file " + (dir / "game.ixp.tmp")));
  EXPECT_EQ(testutil::readFile(old), package("0.9"));
  // The backup is made only once the new file has been saved, so a failed save leaves no
  // game_old.ixp.
  EXPECT_FALSE(IxFs::exists(IxPath(dir / "game_old.ixp")));
  rmdir((dir / "game.ixp.tmp").c_str());
}

TEST_F(Refresh, UnwritableFolderKeepsTheOldFile)
{
  // Root ignores the permission bits, so the folder would stay writable and the refresh would
  // succeed.
  if (!testutil::runsUnprivileged())
    return;
  DownloaderProject &p = DownloaderProject::get("game", dir.path.c_str());
  std::string old = dir.file("game.ixp", package("0.9"));
  served = package("1.0");
  // Without write permission no file can be created or renamed in the folder. The old package has
  // to be written before this.
  ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
  refresh(p);
  // The result is kept and the folder made writable again before the checks, so a failed check
  // leaves no locked folder behind.
  std::vector<std::string> g = until("error 9", p);
  chmod(dir.path.c_str(), 0755);
  EXPECT_EQ(g, (std::vector<std::string>{"state 7", "error 9"}));
  EXPECT_EQ(testutil::readFile(old), package("0.9"));
  EXPECT_FALSE(IxFs::exists(IxPath(dir / "game_old.ixp")));
}

TEST_F(Refresh, StopDuringTheLayoutComparisonCallsNothing)
{
  DownloaderProject &p = DownloaderProject::get("game", dir.path.c_str());
  served = package("1.0");
  answerCompare = false; // the comparison never ends by itself
  refresh(p);
  fakedl::FakeProject *fp = nullptr;
  // Waits until the refresh thread has reached the comparison; stopping sooner would test another
  // stage.
  for (int i = 0; i < 3000 && !(fp && fp->count("compareIxp")); i++)
  {
    while (scriptCbQueue().processOne())
    {}
    fp = root.project("game", dir.path);
    IxSys::sleepMs(5);
  }
  ASSERT_TRUE(fp && fp->count("compareIxp"));
  p.stopAsyncAction(); // waits for the refresh thread
  // Both queues are drained after the stop, so a "done" or an error posted on the way out would
  // show up in the list.
  while (DownloaderProject::pollAll() || scriptCbQueue().processOne())
  {}
  EXPECT_EQ(got(), std::vector<std::string>{"state 7"});
  // The package is put in place before the comparison starts, and stopping does not take it back.
  EXPECT_EQ(testutil::readFile(dir / "game.ixp"), served);
}

TEST_F(Refresh, PatcherProgressStagesAndSkips)
{
  DownloaderProject &p = DownloaderProject::get("game", dir.path.c_str());
  {
    // Built directly instead of through updateIxp, so the test itself can make the reports and
    // skip queries.
    DownloadIxp r(p, IxPath(dir / "game.ixp"), "game", "", fn("onProgress"), fn("onDone"), fn("onError"), fn("onState"));
    // Each report is run before the next: queued progress reports replace each other.
    for (int thousandths : {499, 500, 505, 1000, 0})
    {
      // Thousandths become whole percent, rounded down: 499 gives 49 and 500 gives 50. 505 is 50
      // again and is not reported twice, while the fall from 1000 to 0 is.
      r.setProgress(thousandths);
      while (scriptCbQueue().processOne())
      {}
    }
    for (int stage = 0; stage < 4; stage++)
      r.setStage(stage);
    // The four stages are queued together and all arrive, as states 8 to 11; unlike progress, they
    // do not replace each other.
    while (scriptCbQueue().processOne())
    {}
    EXPECT_EQ(got(), (std::vector<std::string>{"progress 49", "progress 50", "progress 100", "progress 0", "state 8", "state 9",
                       "state 10", "state 11"}));

    EXPECT_FALSE(r.shouldSkip((dir / "res/a.grp").c_str())); // no changed files: every pack is patched
    // With one file in the set, only that pack is patched and others are skipped. The match
    // ignores letter case and takes a backslash for a slash. An empty or null name is never
    // skipped.
    r.obsoleteFiles.insert(dir / "res/a.grp");
    EXPECT_FALSE(r.shouldSkip((dir / "RES/A.GRP").c_str()));
    EXPECT_FALSE(r.shouldSkip((dir.path + "/res\\a.grp").c_str()));
    EXPECT_TRUE(r.shouldSkip((dir / "res/b.grp").c_str()));
    EXPECT_FALSE(r.shouldSkip(""));
    EXPECT_FALSE(r.shouldSkip(nullptr));
  }
}

// While another process works on the folder the new package is not put in place: the refresh answers error 7
// and the old package stays; once that process is gone the refresh goes through.
TEST_F(Refresh, FolderAnotherProcessHoldsKeepsTheOldPackage)
{
  ixdtest::holdFolderWhenAsked();
  testutil::TempFolder registry{"sk_refresh_reg"};
  ixdtest::FolderHolder held(registry.path, dir.path, registry / "ready");
  pid_t holder = held.pid();
  ASSERT_GT(holder, 0);
  // The launcher looks in the same registry folder as the holder, which is how the refresh can
  // name the holder's pid in its log line.
  launcher().process.registryFolder = registry.path;

  DownloaderProject &p = DownloaderProject::get("game", dir.path.c_str());
  std::string old = dir.file("game.ixp", package("0.9"));
  served = package("1.0");
  refresh(p);
  EXPECT_EQ(until("error 7", p), (std::vector<std::string>{"state 7", "error 7"}));
  EXPECT_EQ(testutil::readFile(old), package("0.9"));
  EXPECT_FALSE(IxFs::exists(IxPath(dir / "game_old.ixp")));
  EXPECT_TRUE(logged("Couldn't put the new package in place of " + old + ": Folder " + dir.path +
                     " is in use by another process (pid " + std::to_string(holder) + ")"));

  // Same package, same project: only the holder is gone, so the refresh that failed with error 7
  // now succeeds.
  held.stop();
  run_console_buffer("::got.clear()");
  refresh(p);
  EXPECT_EQ(until("done", p), (std::vector<std::string>{"state 7", "done"}));
  EXPECT_EQ(testutil::readFile(old), package("1.0"));
  // This setting outlives the test, while the registry folder is a local temporary one.
  launcher().process.registryFolder.clear();
}
