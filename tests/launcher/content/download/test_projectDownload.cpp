// A launcher project over the real downloader: download from a web seed, fast check, a file cut short,
// uninstall, a shutdown while the download runs (from a good seed and from one whose replies cannot be
// right), and the late failure of a replaced download. Everything
// on 127.0.0.1.
#include "tests/ixvane/downloader/download/downloadFixture.h"
#include "tests/ixvane/downloader/download/hostileSeed.h"
#include "ixvane/downloader/project/ixdProject.h"
#include "launcher/content/contentNatives.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "tests/launcher/scriptApi/scriptTestVm.h"
#include "launcher/content/contentNativeSlots.h"
#include "launcher/content/downloaderProject.h"
#include "launcher/scriptApi/fileNatives.h"
#include "launcher/base/launcherFolders.h"
#include "launcher/base/launcherContext.h"
#include "tests/testUtil/logLines.h"

#include "engine2/base/platformInfo.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"

#include <gtest/gtest.h>

using namespace dltest;

namespace
{
constexpr int LONG_MS = 30000;

const char *SCRIPT = R"(
got <- []
::onProgress <- function onProgress(v) { if (v == 100) ::got.append("progress 100") }
::onState <- function onState(s) { ::got.append("state " + s) }
::onDone <- function onDone() { ::got.append("done") }
::onError <- function onError(c) { ::got.append("error " + c) }
::onResult <- function onResult(b) { ::got.append("result " + b) }
::onBroken <- function onBroken() { ::got.append("broken") }
)";

struct ProjectDownload : ::testing::Test
{
  LogCapture log;
  Package pkg;
  webstub::Server seed;
  std::string folder;
  IxdLoader *loader = nullptr;

  void SetUp() override
  {
    remember_main_thread();
    init_script_vm(0);
    const char *err = run_console_buffer(SCRIPT);
    ASSERT_EQ(err, nullptr) << err;
    pkg.files["a.bin"] = content(300000, 1);
    pkg.files["sub/b.dat"] = content(100000, 2);
    ASSERT_TRUE(pkg.build());
    folder = pkg.install("inst/game");
    loader = makeLoader(pkg.dir);
    launcher().process.downloader = loader;
    installContentNatives();
  }
  void TearDown() override
  {
    DownloaderProject::shutdownAll();
    scriptCbQueue().clear();
    if (loader)
      loader->release();
    launcher().process.downloader = nullptr;
    DownloaderProject::destroyAll();
    shutdown_script_vm();
    if (HasFailure())
    {
      for (auto &l : LogCapture::lines())
        fprintf(stderr, "log: %s\n", l.c_str());
      for (auto &g : got())
        fprintf(stderr, "got: %s\n", g.c_str());
    }
  }

  void serve(int rate = 0)
  {
    seed.serveFolder(pkg.www, rate);
    ASSERT_GT(seed.start(), 0);
    loader->addHttpSeed(seed.url("").c_str(), 1);
  }
  LorrowObject fn(const char *name) { return LorrowVM::GetRootTable().GetValue(name); }
  std::vector<std::string> got() { return launcher_test::rootArrayTexts("got"); }
  int count(const std::string &s)
  {
    int n = 0;
    for (auto &g : got())
      n += g == s;
    return n;
  }
  void clearGot() { fn("got").ArrayResize(0); }
  // Runs the main thread's part (project polls, posted callbacks) until PRED holds or MS pass.
  template <typename F>
  bool pumpUntil(F pred, int ms)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
    {
      bool work = DownloaderProject::pollAll();
      work = scriptCbQueue().processOne() || work;
      if (pred())
        return true;
      if (!work)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  void download()
  {
    downloadFiles(folder.c_str(), "game", fn("onProgress"), fn("onState"), fn("onDone"), fn("onError"), LorrowObject(),
      LorrowObject());
  }
};
} // namespace

TEST_F(ProjectDownload, DownloadCheckCutFileAndUninstall)
{
  serve();
  download();
  ASSERT_TRUE(pumpUntil([&] { return count("state 0") > 0; }, LONG_MS));
  // the state callback is posted to the queue, the others run inside the poll: compare the states alone
  std::vector<std::string> states;
  for (const std::string &g : got())
    if (g.rfind("state ", 0) == 0)
      states.push_back(g);
  EXPECT_EQ(states, (std::vector<std::string>{"state 2", "state 1", "state 4", "state 5", "state 6", "state 0"}));
  EXPECT_GE(count("progress 100"), 1);
  EXPECT_EQ(count("done"), 1);
  EXPECT_TRUE(pkg.identical(folder));

  clearGot();
  checkFilesFast(folder.c_str(), "game", fn("onProgress"), fn("onResult"), fn("onBroken"));
  ASSERT_TRUE(pumpUntil([&] { return count("result true") > 0; }, LONG_MS));
  EXPECT_EQ(count("broken"), 0);

  clearGot();
  fs::resize_file(folder + "/sub/b.dat", 1000);
  checkFilesFast(folder.c_str(), "game", fn("onProgress"), fn("onResult"), fn("onBroken"));
  ASSERT_TRUE(pumpUntil([&] { return count("broken") > 0; }, LONG_MS));
  // one answer: the broken-files callback stands for the result false
  EXPECT_EQ(count("result false"), 0);
  EXPECT_EQ(count("broken"), 1);

  clearGot();
  uninstallGame(folder.c_str(), "game", fn("onProgress"), fn("onDone"), fn("onError"));
  ASSERT_TRUE(pumpUntil([&] { return count("done") > 0; }, LONG_MS));
  EXPECT_FALSE(fs::exists(folder + "/a.bin"));
  EXPECT_FALSE(fs::exists(folder + "/sub/b.dat"));
}

// While the launcher seeds a folder its download only reads it: the page's writes there go on, and they
// still keep a new action of this launcher off the folder while they run.
TEST_F(ProjectDownload, ThePagesWritesGoOnWhileTheFolderSeeds)
{
  static std::string gameFolder;
  gameFolder = folder;
  struct Folders
  {
    void (*before)(std::vector<std::string> &) = launcher().hooks.launcherFolders;
    Folders()
    {
      launcher().hooks.launcherFolders = launcher().hooks.gameFolders = [](std::vector<std::string> &out) {
        out.push_back(gameFolder);
      };
    }
    ~Folders()
    {
      launcher().hooks.launcherFolders = before;
      launcher().hooks.gameFolders = nullptr;
      launcher().process.registryFolder.clear();
    }
  } folders;
  launcher().process.registryFolder = loader->storage().registryFolder().str();
  ASSERT_EQ(run_console_buffer("settingsText <- \"volume=3\""), nullptr);
  const std::string settings = folder + "/settings.txt";

  serve();
  download();
  DownloaderProject::setSeedingOnAll(true);
  ASSERT_TRUE(pumpUntil([&] { return LogCapture::hasPrefix("Seeding only reads folder ") && count("state 6") > 0; }, LONG_MS));
  EXPECT_EQ(count("state 0"), 0); // still seeding
  EXPECT_TRUE(saveFile(settings.c_str(), fn("settingsText")));
  EXPECT_EQ(ixdtest::readFile(settings), "volume=3");
  EXPECT_TRUE(removeFile(settings.c_str()));
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_TRUE(pkg.identical(folder));

  // A file write held while the folder seeds: a check of this launcher on the folder is refused meanwhile.
  clearGot();
  {
    GameFolderWrite write;
    std::string refusal;
    ASSERT_TRUE(write.acquire(settings, false, refusal)) << refusal;
    checkFilesFast(folder.c_str(), "game", fn("onProgress"), fn("onResult"), fn("onBroken"));
    const std::string refused = "Couldn't run action \"Fast files check\": Folder " + folder +
                                " is in use by a file operation of this process";
    EXPECT_TRUE(pumpUntil([&] { return LogCapture::has(refused); }, LONG_MS));
  }
  EXPECT_EQ(count("result true"), 0);
}

TEST_F(ProjectDownload, ShutdownDuringADownloadEndsCleanly)
{
  serve(100000); // several seconds for the whole package
  download();
  ASSERT_TRUE(pumpUntil([&] { return count("state 4") > 0; }, LONG_MS));
  DownloaderProject &p = DownloaderProject::get("game", folder.c_str());
  auto start = std::chrono::steady_clock::now();
  DownloaderProject::shutdownAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(p.idleEvent.isSet());
  EXPECT_FALSE(p.stateCb);
  EXPECT_EQ(count("done"), 0);
  EXPECT_EQ(p.project->getState(), IXV2_STATE_UNKNOWN);
}

// A web seed that answers with a Content-Length of 1 TiB and sends bytes without end is dropped, and
// the quit ends the download within seconds, as with a good seed.
TEST_F(ProjectDownload, QuitHoldsWhateverAWebSeedSends)
{
  HostileSeed hostile(pkg.www, Hostile::HugeLength);
  ASSERT_GT(hostile.port(), 0);
  loader->addHttpSeed(hostile.url().c_str(), 1);
  download();
  ASSERT_TRUE(pumpUntil([&] { return count("state 4") > 0 && hostile.requests() > 0; }, LONG_MS));
  // The range asked for follows the rate the seed was measured at, so only its start is known.
  const std::string head = "Couldn't use web seed " + hostile.url() + "game/1.0/ answered bytes 0-";
  const std::string tail = " of game/a.bin with Content-Length 1099511627776; dropped";
  auto dropped = [&] {
    for (const std::string &l : LogCapture::lines())
      if (l.starts_with(head) && l.ends_with(tail))
        return true;
    return false;
  };
  ASSERT_TRUE(pumpUntil(dropped, LONG_MS));
  DownloaderProject &p = DownloaderProject::get("game", folder.c_str());
  auto start = std::chrono::steady_clock::now();
  DownloaderProject::shutdownAll();
  // within seconds; the margin is a loaded machine's, a quit held by the seed would not end at all
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_TRUE(p.idleEvent.isSet());
  EXPECT_EQ(p.project->getState(), IXV2_STATE_UNKNOWN);
}

TEST_F(ProjectDownload, AReplacedDownloadFailingLateLeavesTheCheckItsOwnAnswer)
{
  testutil::LogLines engineLog;
  serve();
  download();
  ASSERT_TRUE(pumpUntil([&] { return count("state 0") > 0; }, LONG_MS));
  ASSERT_EQ(count("done"), 1);
  // The package file now fails the engine's parse, but keeps its size and time: the project's parsed copy
  // stays in use, so a check still passes while a download fails in its set-up (error 4).
  std::string ixp = folder + "/game.ixp";
  auto time = fs::last_write_time(ixp);
  std::string garbage(size_t(fs::file_size(ixp)), 'x');
  ASSERT_TRUE(ixdtest::writeFile(ixp, garbage));
  fs::last_write_time(ixp, time);
  DownloaderProject &p = DownloaderProject::get("game", folder.c_str());
  IxdProject *real = static_cast<IxdProject *>(p.project);
  clearGot();
  LogCapture::clear();
  {
    // The download's set-up waits for the parsed copy while the page replaces it with a check, so its
    // failure comes after the check has started.
    IxMutexLock hold(real->ixpLock);
    download();
    uint32_t replaced = p.project->lastQueuedAction();
    ASSERT_TRUE(pumpUntil([&] { return LogCapture::has("Going to action \"Files download\""); }, LONG_MS));
    checkFilesFast(folder.c_str(), "game", fn("onProgress"), fn("onResult"), fn("onBroken"));
    ASSERT_GT(p.project->lastQueuedAction(), replaced);
  }
  ASSERT_TRUE(pumpUntil([&] { return count("result true") + count("broken") + count("result false") > 0; }, LONG_MS));
  ASSERT_TRUE(pumpUntil([&] { return LogCapture::has("Delete complete action \"Fast files check\""); }, LONG_MS));
  while (DownloaderProject::pollAll() || scriptCbQueue().processOne())
  {}
  EXPECT_TRUE(LogCapture::has("Delete uninited action \"Files download\""));
  std::vector<std::string> answers;
  for (const std::string &g : got())
    if (g.rfind("progress", 0) != 0 && g.rfind("state", 0) != 0)
      answers.push_back(g);
  EXPECT_EQ(answers, std::vector<std::string>{"result true"});
  EXPECT_TRUE(engineLog.contains("Error 4 from replaced action"));
  EXPECT_FALSE(engineLog.has("An error 4 occured"));
}
