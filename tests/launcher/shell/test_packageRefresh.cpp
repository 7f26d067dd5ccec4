// Package file refresh over a real session and a package master on 127.0.0.1; the downloader's project is
// the scripted fake.
#include "launcher/fakeDownloader/fakeDownloader.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/scriptApi/scriptState.h"
#include "launcher/shell/downloaderProject.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixSys.h"
#include "ixvane/base/logCapture.h"
#include "ixvane/http/ixHttp.h"
#include "ixvane/session/ixSession.h"
#include "ixvane/session/ixSessionResults.h"
#include "testUtil/tempFolder.h"
#include "tools/webstub/webStub.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/typedFormat.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace
{
// Guards g_lines: the hook adds to it and logged() searches it, possibly from different threads.
std::mutex g_lock;
std::vector<std::string> g_lines;
int capture(int, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  char buf[4096];
  format_typed(buf, sizeof(buf), fmt, args, count);
  std::lock_guard<std::mutex> l(g_lock);
  g_lines.push_back(buf);
  return 0;
}
// Compares whole lines, not parts of them, so the expected text must be the complete formatted
// message.
bool logged(const std::string &line)
{
  std::lock_guard<std::mutex> l(g_lock);
  return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end();
}

// The function statics create the keys and certificates once per process, and the tests share
// them. The folder is declared first, so it is destroyed last and outlives the object made from
// it.
const webstub::Pki &pki()
{
  static testutil::TempFolder dir("sk_l5rpki");
  static webstub::Pki p;
  static bool made = webstub::makeTestPki(dir.path, p);
  EXPECT_TRUE(made);
  return p;
}

// Builds a bencoded package file, where each string carries its length. Version 1.0 gives
// d3:ixpd7:project4:game7:version3:1.0ee: the value's 3 is counted here, and the two closing e's
// end the inner and the outer dictionary. An empty version leaves out the key as well as the
// value, which makes the broken package of the error test.
std::string package(const std::string &version)
{
  std::string v = version.empty() ? "" : "7:version" + std::to_string(version.size()) + ":" + version;
  return "d3:ixpd7:project4:game" + v + "ee";
}

// The four callbacks write to one array, so a single comparison checks which of them ran, with
// what value and in what order.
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
  std::string served; // the package file the master hands out; empty: NOITEM
  // How many layout comparisons have been answered so far. until() holds it against the fake's
  // call count, so that each request gets exactly one result.
  int compared = 0;
  log_hook_t prev = nullptr;

  void SetUp() override
  {
    remember_main_thread();
    prev = set_log_hook(capture);
    {
      std::lock_guard<std::mutex> l(g_lock);
      g_lines.clear();
    }
    // The handlers read served when a request arrives, so a test can swap the package between two
    // refreshes without new routes. The reply has two lines: the hash text, then the address to
    // fetch the package from.
    master.route("GET", "/ixitem/get_ixp.php", [this](const webstub::Recorded &) {
      if (served.empty())
        return webstub::Reply::text("NOITEM");
      return webstub::Reply::text(hash16ToHex(served.c_str()) + "\n" + master.url("/mirror/game.ixp"));
    });
    master.route("GET", "/mirror/game.ixp", [this](const webstub::Recorded &) { return webstub::Reply::text(served); });
    ASSERT_GT(master.start(), 0);
    // The stub's certificate comes from the test's own authority, so the client must be told to
    // accept that authority before the first request; TearDown takes the setting back.
    IxHttp::instance().setCaBundle("*", pki().caCert);
    launcherSession = IxSession::create(nullptr);
    // The session is pointed at the stub only after the stub has started, as its address is asked
    // for here.
    launcherSession->setOptionString(10, master.url("/ixitem/get_ixp.php").c_str());
    init_script_vm(0);
    ASSERT_EQ(run_console_buffer(SCRIPT), nullptr);
    launcherDownloader = &root;
  }
  void TearDown() override
  {
    // Order matters: projects go first, while the downloader and session they work with still
    // exist. The callback queue is emptied before the script machine shuts down, so that no queued
    // call is left for a machine that is gone. The log hook is put back last and still catches the
    // lines of the shutdown.
    DownloaderProject::destroyAll();
    launcherDownloader = nullptr;
    scriptCbQueue().clear();
    shutdown_script_vm();
    launcherSession->release();
    launcherSession = nullptr;
    IxHttp::instance().setCaBundle("*", "");
    set_log_hook(prev);
  }
  LorrowObject fn(const char *name) { return LorrowVM::GetRootTable().GetValue(name); }
  std::vector<std::string> got()
  {
    std::vector<std::string> r;
    LorrowObject a = fn("got");
    for (SQInteger i = 0; i < a.Len(); i++)
      r.push_back(a.GetValue(i).ToString());
    return r;
  }
  // Pumps until the last callback is LAST; answers the callbacks seen.
  std::vector<std::string> until(const std::string &last, DownloaderProject &p)
  {
    // At least 15 seconds in all (3000 rounds of 5 ms). On a timeout the caller gets what has
    // arrived so far, so its comparison fails and shows the incomplete list.
    for (int i = 0; i < 3000; i++)
    {
      // Drains both sources before looking at the results: a callback is run only when polling has
      // nothing more to do, and the loop ends once both answer false.
      while (DownloaderProject::pollAll() || scriptCbQueue().processOne())
      {
      }
      // The fake project does not compare layouts: deliver the comparison's (empty) result.
      fakedl::FakeProject *fp = root.project("game", dir.path);
      if (fp && fp->count("compareIxp") > compared)
      {
        compared++;
        IIxvane2Strings *none = new IxSessionStrings();
        p.onObsoleteFiles(none);
        // The test gives up its own reference once the list has been delivered.
        none->release();
      }
      std::vector<std::string> g = got();
      // Only the newest entry is compared. A test that refreshes twice must clear the script's
      // array in between, or the old "done" would end the wait at once.
      if (!g.empty() && g.back() == last)
        return g;
      IxSys::sleepMs(5);
    }
    return got();
  }
  void refresh(DownloaderProject &p)
  {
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
  std::ifstream in(dir / "game.ixp");
  // The installed file must match the served package byte for byte.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), served);

  run_console_buffer("::got.clear()");
  served = package("1.1");
  refresh(p);
  EXPECT_EQ(until("done", p), (std::vector<std::string>{"state 7", "done"}));
  // The first refresh left a game.ixp behind, so this one counts as an update and moves that file
  // to game_old.ixp.
  EXPECT_FALSE(p.cleanInstall.load());
  EXPECT_TRUE(ixlog.has("File " + (dir / "game.ixp") + " has been renamed to " + (dir / "game_old.ixp")));
  EXPECT_TRUE(IxFs::exists(IxPath(dir / "game_old.ixp")));
}

TEST_F(Refresh, BrokenOrMissingPackagesPostTheirErrors)
{
  DownloaderProject &p = DownloaderProject::get("game", dir.path.c_str());
  // A valid older package is already in place, so the test can show that a broken download neither
  // replaces it nor makes a backup of it.
  std::string old = dir.file("game.ixp", package("0.9"));
  served = package(""); // no "version"
  refresh(p);
  EXPECT_EQ(until("error 4", p), (std::vector<std::string>{"state 7", "error 4"}));
  EXPECT_TRUE(logged(".ixp file format error"));
  std::ifstream in(old);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package("0.9"));
  EXPECT_FALSE(IxFs::exists(IxPath(dir / "game_old.ixp")));

  run_console_buffer("::got.clear()");
  served.clear(); // the master has no such item
  refresh(p);
  EXPECT_EQ(until("error 10", p), (std::vector<std::string>{"state 7", "error 10"}));
  EXPECT_TRUE(logged("Couldn't perform ixvane2 action, status 5"));
}
