// Package file refresh end to end on 127.0.0.1: a real session fetching from a package master, the real
// downloader comparing layouts, packages from ixpbuild (both file-list layouts) carrying resource patch images
// and zip sections, and the resource pack patcher on packs from respackbuild.
#include "tests/ixvane/downloader/download/downloadFixture.h"
#include "ixvane/http/ixHttp.h"
#include "ixvane/session/ixSession.h"
#include "tests/launcher/fixture/testPki.h"
#include "launcher/content/contentNatives.h"
#include "launcher/base/fileManager.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/content/contentNativeSlots.h"
#include "launcher/content/downloaderProject.h"
#include "launcher/base/launcherContext.h"
#include "tests/testUtil/logLines.h"
#include "tests/testUtil/readFile.h"
#include "tools/respackbuild/resPackBuild.h"
#include "tools/zipsign/zipSigner.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/coreUtil/delayedAction.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

using namespace dltest;

namespace
{
bool logged(const std::string &line) { return testutil::LogLines::has(line); }

std::string md5Hex(const std::string &s)
{
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; i++)
    hex += IxStr::format("%02x", d[i]);
  return hex;
}

const webstub::Pki &pki() { return launcher_test::testPki(); }

const char *SCRIPT = R"(
got <- []
::onProgress <- function onProgress(v) { ::got.append("progress " + v) }
::onState <- function onState(s) { ::got.append("state " + s) }
::onDone <- function onDone() { ::got.append("done") }
::onError <- function onError(c) { ::got.append("error " + c) }
::onSigned <- function onSigned(ok) { ::got.append("signed " + ok) }
::onPlain <- function onPlain(ok) { ::got.append("plain " + ok) }
::onAbsent <- function onAbsent(ok) { ::got.append("absent " + ok) }
)";

std::string contentOf(MemGeneralLoadCB *r) { return r ? std::string((const char *)r->getData(), r->dataSize()) : "<none>"; }

// Installed packs: "a.grp" with a resource that stays and one that goes; the update keeps the first and adds one.
ResFolderBuild oldResources()
{
  ResFolderBuild f;
  f.grp.push_back({"a.grp", {{"same", std::string(100, 's')}, {"gone", std::string(10, 'g')}}});
  return f;
}
ResFolderBuild newResources()
{
  ResFolderBuild f;
  f.grp.push_back({"a.grp", {{"same", std::string(100, 's')}, {"fresh", std::string(30, 'f')}}});
  return f;
}

struct RefreshReal : ::testing::Test
{
  testutil::TempFolder dir{"sk_refreshx"};
  webstub::Server master{pki().serverCert, pki().serverKey};
  std::mutex servedLock;
  std::string served;
  IxdLoader *loader = nullptr;
  std::optional<testutil::LogLines> log;
  int mainThreadMounts = 0; // passes in which the main thread ran delayed actions for a worker

  void SetUp() override
  {
    remember_main_thread();
    log.emplace();
    master.route("GET", "/ixitem/get_ixp.php", [this](const webstub::Recorded &) {
      std::lock_guard<std::mutex> l(servedLock);
      return webstub::Reply::text(md5Hex(served) + "\n" + master.url("/mirror/game.ixp"));
    });
    master.route("GET", "/mirror/game.ixp", [this](const webstub::Recorded &) {
      std::lock_guard<std::mutex> l(servedLock);
      return webstub::Reply::text(served);
    });
    ASSERT_GT(master.start(), 0);
    IxHttp::instance().setCaBundle("*", pki().caCert);
    launcher().process.session = IxSession::create(nullptr);
    launcher().process.session->setOptionString(10, master.url("/ixitem/get_ixp.php").c_str());
    launcher().process.session->setOptionString(19, "127.0.0.1");
    init_script_vm(0);
    ASSERT_EQ(run_console_buffer(SCRIPT), nullptr);
    loader = makeLoader(dir);
    launcher().process.downloader = loader;
    installContentNatives();
  }
  void TearDown() override
  {
    DownloaderProject::shutdownAll();
    scriptCbQueue().clear();
    loader->release();
    launcher().process.downloader = nullptr;
    DownloaderProject::destroyAll();
    while (delayed_actions_pending() > 0)
      perform_delayed_actions();
    launcherFileManager().unmountAll();
    shutdown_script_vm();
    launcher().process.session->release();
    launcher().process.session = nullptr;
    IxHttp::instance().setCaBundle("*", "");
    log.reset();
    if (HasFailure())
    {
      for (auto &l : LogCapture::lines())
        fprintf(stderr, "ixlog: %s\n", l.c_str());
      for (auto &l : testutil::LogLines::lines())
        fprintf(stderr, "log: %s\n", l.c_str());
    }
  }

  void serve(const std::string &bytes)
  {
    std::lock_guard<std::mutex> l(servedLock);
    served = bytes;
  }
  LorrowObject fn(const char *name) { return LorrowVM::GetRootTable().GetValue(name); }
  // The callbacks of the refresh itself: the comparison's own progress and states left out.
  std::vector<std::string> got()
  {
    std::vector<std::string> r;
    LorrowObject a = fn("got");
    for (SQInteger i = 0; i < a.Len(); i++)
    {
      std::string g = a.GetValue(i).ToString();
      if (g.rfind("progress ", 0) == 0)
        continue;
      if (g.rfind("state ", 0) == 0 && std::stoi(g.substr(6)) < 7)
        continue;
      r.push_back(g);
    }
    return r;
  }
  bool gotRaw(const std::string &s)
  {
    LorrowObject a = fn("got");
    for (SQInteger i = 0; i < a.Len(); i++)
      if (s == a.GetValue(i).ToString())
        return true;
    return false;
  }
  void clearGot() { fn("got").ArrayResize(0); }
  // The main thread's part until the last callback is LAST.
  std::vector<std::string> until(const std::string &last)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end)
    {
      bool work = DownloaderProject::pollAll();
      work = scriptCbQueue().processOne() || work;
      if (delayed_actions_pending() > 0)
      {
        mainThreadMounts++;
        perform_delayed_actions();
        work = true;
      }
      std::vector<std::string> g = got();
      if (!g.empty() && g.back() == last)
        return g;
      if (!work)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got();
  }

  // A package of FOLDER (a folder named "game") with resource patches and sections.
  std::string build(const std::string &folder, const std::string &version, int layout,
    const std::vector<IxpBuildOptions::ResPatch> &patches, const std::vector<std::pair<std::string, std::string>> &sections)
  {
    IxpBuildOptions o;
    o.folder = folder;
    o.out = folder + "-" + version + ".ixp";
    o.project = "game";
    o.version = version;
    o.pieceSize = 16384;
    o.layout = layout;
    o.resPatches = patches;
    o.sections = sections;
    std::string error;
    EXPECT_TRUE(ixpbuild(o, error)) << error;
    return testutil::readFile(o.out);
  }
  std::string image(const ResFolderBuild &f, const std::string &path)
  {
    std::string img, err;
    EXPECT_TRUE(build_res_header_image(f, img, &err)) << err;
    EXPECT_TRUE(ixdtest::writeFile(path, img));
    return img;
  }
  // A zip of one file, signed with the launcher's test key when SIGNED.
  std::string zip(const std::string &name, bool sign)
  {
    std::string src = dir / ("zip-" + name);
    EXPECT_TRUE(ixdtest::writeFile(src + "/" + name + ".txt", name));
    std::string out = dir / (name + ".zip"), error;
    EXPECT_TRUE(packZipFolder(src, out, error)) << error;
    if (sign)
    {
      EXPECT_GT(signZipFile(out.c_str(), SK_LAUNCHER_TEST_PRIVKEY), 0u);
    }
    return out;
  }
  void refresh(DownloaderProject &p, const std::string &folder)
  {
    p.updateIxp(IxPath(folder + "/game.ixp"), "game", "", fn("onProgress"), fn("onDone"), fn("onError"), fn("onState"));
  }
};
} // namespace

TEST_F(RefreshReal, CleanInstallThenUpdateWithPatchesAndSections)
{
  if (!*SK_LAUNCHER_TEST_PRIVKEY)
    GTEST_SKIP() << "no test key for signed sections";
  for (int layout : {1, 2})
  {
    SCOPED_TRACE("layout " + std::to_string(layout));
    clearGot();
    std::string base = dir / ("l" + std::to_string(layout));
    // Version 1: what is installed; its own patch image must not be applied on a clean install.
    std::string v1 = base + "/v1/game", v2 = base + "/v2/game", inst = base + "/inst/game";
    std::string err;
    ASSERT_TRUE(write_res_folder(oldResources(), v1 + "/res", true, &err)) << err;
    ASSERT_TRUE(ixdtest::writeFile(v1 + "/data.bin", content(20000, 1)));
    image(newResources(), base + "/v1.img");
    std::string pkg1 = build(v1, "1.0", layout, {{{"res"}, base + "/v1.img"}}, {});
    ASSERT_TRUE(write_res_folder(newResources(), v2 + "/res", true, &err)) << err;
    ASSERT_TRUE(ixdtest::writeFile(v2 + "/data.bin", content(20000, 1)));
    std::string img2 = image(newResources(), base + "/v2.img");
    std::string pkg2 = build(v2, "2.0", layout, {{{"res", "../x", "missing"}, base + "/v2.img"}},
      {{"signed", zip("signed", true)}, {"plain", zip("plain", false)}});
    fs::create_directories(base + "/inst");
    fs::copy(v1, inst, fs::copy_options::recursive);
    fs::create_directories(base + "/inst/x/res"); // outside the project: never patched
    std::string oldPack = testutil::readFile(inst + "/res/a.grp");

    DownloaderProject &p = DownloaderProject::get("game", inst.c_str());
    LogCapture ixlog;
    serve(pkg1);
    refresh(p, inst);
    EXPECT_EQ(until("done"), (std::vector<std::string>{"state 7", "done"}));
    EXPECT_TRUE(ixlog.has("No previous .ixp file found, so it is clean install"));
    EXPECT_EQ(testutil::readFile(inst + "/game.ixp"), pkg1);
    EXPECT_EQ(testutil::readFile(inst + "/res/a.grp"), oldPack); // no patch on a clean install
    EXPECT_FALSE(logged("Patching res"));

    clearGot();
    p.setZipSectionHandler("signed", "sec", fn("onSigned"));
    p.setZipSectionHandler("plain", "raw", fn("onPlain"));
    p.setZipSectionHandler("absent", "none", fn("onAbsent"));
    mainThreadMounts = 0;
    serve(pkg2);
    refresh(p, inst);
    // Sections in name order, then the patcher's four stages.
    EXPECT_EQ(until("done"), (std::vector<std::string>{"state 7", "absent false", "plain false", "signed true", "state 8",
                               "state 9", "state 10", "state 11", "done"}));
    EXPECT_TRUE(gotRaw("progress 100"));
    // The refresh thread's mounts ran on this thread; the second can be queued while the pass that ran the
    // first is still going, so both may come in one pass.
    EXPECT_GE(mainThreadMounts, 1);
    EXPECT_EQ(contentOf(launcherFileManager().getFile("sec/signed.txt")), "signed");
    EXPECT_EQ(launcherFileManager().getFile("raw/plain.txt"), nullptr);
    EXPECT_EQ(testutil::readFile(inst + "/game.ixp"), pkg2);
    EXPECT_EQ(testutil::readFile(inst + "/game_old.ixp"), pkg1);
    EXPECT_FALSE(fs::exists(inst + "/game.ixp.tmp"));
    EXPECT_TRUE(logged("Resource patch target ../x is outside the project, skipped"));
    EXPECT_TRUE(logged("Resource patch target " + inst + "/missing doesn't exist"));
    // The pack was rebuilt for the new layout and the header image replaced.
    std::string rebuilt = testutil::readFile(inst + "/res/a.grp");
    EXPECT_NE(rebuilt, oldPack);
    EXPECT_EQ(rebuilt.size(), build_grp2(newResources().grp[0]).size());
    EXPECT_EQ(testutil::readFile(inst + "/res/grp_hdr.vromfs.bin"), img2);
    EXPECT_FALSE(fs::exists(base + "/inst/x/res/grp_hdr.vromfs.bin"));

    // Asked by a script on the main thread: mounted at once, the same outcomes.
    clearGot();
    mainThreadMounts = 0;
    EXPECT_TRUE(ixpHandleZipSection(inst.c_str(), "game"));
    while (scriptCbQueue().processOne())
    {}
    EXPECT_EQ(got(), (std::vector<std::string>{"absent false", "plain false", "signed true"}));
    EXPECT_EQ(delayed_actions_pending(), 0);
    DownloaderProject::shutdownAll();
    DownloaderProject::destroyAll();
  }
}

TEST_F(RefreshReal, MainThreadBusyWhileASectionMountWaitsForIt)
{
  std::string src = dir / "v1/game", inst = dir / "inst/game";
  ASSERT_TRUE(ixdtest::writeFile(src + "/data.bin", content(1000, 3)));
  std::string pkg = build(src, "1.0", 2, {}, {{"sec", zip("plain", false)}});
  fs::create_directories(inst);
  DownloaderProject &p = DownloaderProject::get("game", inst.c_str());
  serve(pkg);
  // Runs the polls and callbacks, not the delayed actions, until the refresh thread waits for a mount.
  auto untilMountWaits = [&] {
    for (int i = 0; i < 6000 && delayed_actions_pending() == 0; i++)
    {
      while (DownloaderProject::pollAll() || scriptCbQueue().processOne())
      {}
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return delayed_actions_pending() > 0;
  };

  // The script registers the section again meanwhile: the refresh still calls the callback it copied.
  p.setZipSectionHandler("sec", "first", fn("onPlain"));
  refresh(p, inst);
  ASSERT_TRUE(untilMountWaits());
  p.setZipSectionHandler("sec", "second", fn("onSigned"));
  EXPECT_EQ(until("done"), (std::vector<std::string>{"state 7", "plain false", "done"}));
  EXPECT_EQ(p.zipSectionHandlers["sec"]->mount, "second");

  // Another action stops the refresh while its mount waits: the stop must not wait for this thread.
  clearGot();
  refresh(p, inst);
  ASSERT_TRUE(untilMountWaits());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    p.stopAsyncAction();
    stopped = true;
  });
  for (int i = 0; i < 1000 && !stopped; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(stopped.load());
  while (!stopped)
    perform_delayed_actions(); // a stop that waits for this thread ends the test cleanly all the same
  stopper.join();
  while (DownloaderProject::pollAll() || scriptCbQueue().processOne())
  {}
  EXPECT_EQ(got(), std::vector<std::string>{"state 7"});
}
