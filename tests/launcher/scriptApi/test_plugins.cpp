// Plug-in packages against a package master on 127.0.0.1: immediate mounts, version checks, updates of
// the wrong type or without a signature, and failed downloads.
#include "engine2/coreUtil/delayedAction.h"
#include "tests/engine2/engineLogLines.h"
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixFs.h"
#include "launcher/base/bundlePaths.h"
#include "launcher/base/fileManager.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/scriptApi/pluginUpdater.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"
#include "tools/webstub/webStub.h"
#include "tools/zipsign/zipSigner.h"
#include "tests/launcher/scriptApi/launcherLogLines.h"
#include "tests/launcher/fixture/zipTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <openssl/evp.h>
#include <unistd.h>

namespace
{
// Runs mountPlugin() against a local HTTP server that answers the version query, names a package
// with its MD5 and URL, and serves the package. PluginWorld points process-wide state (bundle
// path, file manager, build settings, script VM) at a temporary folder and that server, so only
// one may exist at a time. A test sets the world's fields and any local package first, then calls
// mountPlugin() with the closure from recorder(). Results are collected in a script array, and
// pump() runs the queued work on the test's thread until they arrive.
std::string md5Hex(const std::string &s)
{
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++)
  {
    // High half first, then the low half: the byte 0x3a adds "3" and then "a". An MD5 digest has
    // 16 bytes, so the result has 32 characters.
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

struct PluginWorld
{
  testutil::TempFolder t;
  webstub::Server srv;
  FileManager fm{true, false};
  // The routes read this and the fields below when a request comes in, so a test can still change
  // them after construction, but should do so before mountPlugin().
  std::string version = "1";
  std::string updateBody, updateType = "application/zip";
  int updateStatus = 200;

  PluginWorld()
  {
    LorrowVM::Init();
    setBundlePathForTests(t / "L.app");
    launcher().process.fileManager = &fm;
    srv.route("GET", "/launcher/version.php", [this](const webstub::Recorded &) { return webstub::Reply::text(version); });
    // The reply is the MD5, a newline and the URL. The sum is taken from the body being served, so
    // it matches in every case and a rejected update has another cause. The URL is built inside
    // the handler because the port is not known before start().
    srv.route("GET", "/launcher/update.php",
      [this](const webstub::Recorded &) { return webstub::Reply::text(md5Hex(updateBody) + "\n" + srv.url("/files/plug.zip")); });
    srv.route("GET", "/files/plug.zip",
      [this](const webstub::Recorded &) { return webstub::Reply::text(updateBody, updateStatus, updateType); });
    srv.start();
    std::string base = srv.url("");
    if (!base.empty() && base.back() == '/')
      base.pop_back();
    // The trailing slash is dropped so that appending "/launcher/version.php" doesn't produce two
    // in a row.
    launcherBuildSettings().ixpmasterUrl = base;
    // Host and port without a scheme, unlike the address above. Both lead to the same server
    // unless a test replaces one.
    launcherBuildSettings().ixpmasterFailback = "127.0.0.1:" + std::to_string(srv.port());
  }
  ~PluginWorld()
  {
    // The order matters: the event tells running work to give up, stopAll() ends the threads, and
    // only then is the queue cleared, because a live thread could still add to it. The VM goes
    // down last, when no thread or queued callback can reach it.
    launcher().script.shutdownEvent.set();
    launcher().script.threads.stopAll();
    scriptCbQueue().clear();
    // Without the reset, the next world in this process would start with the shutdown event
    // already set.
    launcher().script.shutdownEvent.reset();
    launcher().process.fileManager = nullptr;
    fm.unmountAll();
    LorrowVM::Shutdown();
    setBundlePathForTests("");
  }

  // A signed package with version.txt VERSION and one file.
  std::string package(const std::string &ver, const std::string &file, bool sign = true)
  {
    // Version and file name are both part of the path: "1" with "a.txt" gives pkg1a.txt.zip, so
    // two packages in one world don't overwrite each other.
    std::string z = t / ("pkg" + ver + file + ".zip");
    ziptest::writeZip(z, {{"version.txt", ver}, {file, "x"}});
    if (sign)
      signZipFile(z.c_str(), SK_LAUNCHER_TEST_PRIVKEY);
    // Returns the bytes, not the path: callers either write them to the local package path or
    // serve them as updateBody.
    return testutil::readFile(z);
  }

  // Each call puts a new empty array into the root table's calls, so results from earlier
  // recorders are gone. Keep the returned closure in a variable declared after the world, so that
  // it is released before the VM shuts down.
  LorrowObject recorder()
  {
    LorrowObject closure, result;
    LorrowVM::CompileBuffer("calls <- []; return function(r) { calls.append(r) }", closure, "test");
    LorrowVM::RunScript(closure, result, &LorrowVM::GetRootTable());
    return result;
  }
  std::vector<int> calls()
  {
    LorrowObject c = LorrowVM::GetRootTable().GetValue("calls");
    std::vector<int> out;
    for (SQInteger i = 0; i < c.Len(); i++)
      out.push_back(int(c.GetValue(i).ToInteger()));
    return out;
  }
  // Pumps the main thread's work until the callback has N calls, then a little more.
  std::vector<int> pump(size_t n)
  {
    // Waits at most 3000 rounds of 10 ms, about 30 seconds, so a callback that never comes ends in
    // a failed comparison and not in a hang. With N = 0 this loop is skipped.
    for (int i = 0; i < 3000 && calls().size() < n; i++)
    {
      perform_delayed_actions();
      while (scriptCbQueue().processOne())
      {}
      usleep(10000);
    }
    // About 300 ms more, so that an unwanted second callback has time to arrive and shows up in
    // the returned list.
    for (int i = 0; i < 30; i++)
    {
      perform_delayed_actions();
      scriptCbQueue().processOne();
      usleep(10000);
    }
    return calls();
  }
};

// GTEST_SKIP() returns from the enclosing function, so this has to stand directly in the test
// body, ahead of any work that needs a signed package.
#define NEED_KEY() \
  if (!*SK_LAUNCHER_TEST_PRIVKEY) \
  GTEST_SKIP() << "the build checks packages against an outside key"
} // namespace

TEST(Plugins, PackagePath)
{
  testutil::TempFolder t;
  setBundlePathForTests(t / "L.app");
  // The part after the dot is not used in the file name: "a.b" gives a.zip.
  EXPECT_EQ(pluginPackagePath("a.b"), t / "L.app/Contents/Resources/launcher_plug/a.zip");
  EXPECT_EQ(pluginPackagePath("news"), t / "L.app/Contents/Resources/launcher_plug/news.zip");
  // Asking for the path also creates the folder, which lets other tests write a local package
  // straight to it.
  EXPECT_TRUE(IxFs::isFolder(t / "L.app/Contents/Resources/launcher_plug"));
  setBundlePathForTests("");
}

// A plug-in id is a name: one that is empty or holds a separator or ".." is refused at once with
// MOUNT_FAIL, and nothing is asked for, written or mounted.
TEST(Plugins, IdThatIsNoNameIsRefused)
{
  PluginWorld w;
  engine_test::LogCapture log;
  for (const char *id : {"../x", "a/b", "", "..", ".", "a\\b"})
  {
    SCOPED_TRACE(id);
    LorrowObject cb = w.recorder();
    mountPlugin("plug/", id, true, cb);
    // The world has not been pumped yet, so this result can only come from a direct call inside
    // mountPlugin().
    EXPECT_EQ(w.calls(), std::vector<int>{MOUNT_FAIL}); // before mountPlugin returned
    EXPECT_EQ(w.pump(1), std::vector<int>{MOUNT_FAIL}); // and nothing later
    EXPECT_TRUE(log.has(std::string("Couldn't mount plugin \"") + id + "\": a plug-in id is a name, not a path"));
    EXPECT_EQ(pluginPackagePath(id), "");
  }
  EXPECT_TRUE(w.srv.requests().empty());
  std::vector<std::string> written;
  // This test builds no package, so any file found here was written by mountPlugin() or
  // pluginPackagePath(). Folders are allowed.
  for (auto &e : std::filesystem::recursive_directory_iterator(w.t.path))
    if (!e.is_directory())
      written.push_back(e.path().string());
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(written.empty()) << written.front();
}

TEST(Plugins, CurrentLocalPackageIsMountedOnce)
{
  NEED_KEY();
  PluginWorld w;
  ziptest::writeAll(pluginPackagePath("news"), w.package("1", "a.txt"));
  LorrowObject cb = w.recorder();
  mountPlugin("plug/", "news", true, cb);
  EXPECT_EQ(w.calls(), std::vector<int>{MOUNT_LOCAL}); // before mountPlugin returned
  EXPECT_NE(w.fm.getFile("plug/a.txt"), nullptr);
  // Waits until the version query has reached the server. Otherwise the check for a second call
  // could pass before the background check had begun.
  for (int i = 0; i < 3000 && w.srv.count("/launcher/version.php") == 0; i++)
    usleep(10000);
  EXPECT_EQ(w.pump(1), std::vector<int>{MOUNT_LOCAL}); // no second call
  // Local and offered version are both "1", so no update is requested.
  EXPECT_EQ(w.srv.count("/launcher/update.php"), 0u);
}

TEST(Plugins, Updates)
{
  NEED_KEY();
  struct
  {
    const char *name;
    bool local;
    bool signedUpdate;
    const char *type;
    int status;
    // MOUNT_UPDATE doesn't prove that the new package was taken: a wrong type or a missing
    // signature gives the same code with the old package mounted. The file in mountedFile tells
    // them apart, a.txt being the old package and b.txt the new one.
    int result;
    const char *mountedFile; // after the outcome
    const char *line;
  } cases[] = {
    {"new package", true, true, "application/zip", 200, MOUNT_UPDATE, "plug/b.txt", nullptr},
    {"wrong type", true, true, "application/octet-stream", 200, MOUNT_UPDATE, "plug/a.txt",
      "Received plugin update of unexpected type application/octet-stream"},
    {"unsigned", true, false, "application/zip", 200, MOUNT_UPDATE, "plug/a.txt", "Couldn't verify plugin news update"},
    {"nothing local, failed download", false, true, "application/zip", 404, MOUNT_FAIL, nullptr,
      "Couldn't get plugin news update, error "},
  };
  for (auto &c : cases)
  {
    PluginWorld w;
    engine_test::LogCapture log;
    if (c.local)
      ziptest::writeAll(pluginPackagePath("news"), w.package("1", "a.txt"));
    // Differs from the "1" in the local package, which is what makes the update be requested.
    w.version = "2";
    w.updateBody = w.package("2", "b.txt", c.signedUpdate);
    w.updateType = c.type;
    w.updateStatus = c.status;
    LorrowObject cb = w.recorder();
    mountPlugin("plug/", "news", false, cb);
    EXPECT_EQ(w.pump(1), std::vector<int>{c.result}) << c.name;
    if (c.mountedFile)
    {
      EXPECT_NE(w.fm.getFile(c.mountedFile), nullptr) << c.name;
    }
    if (c.line)
    {
      EXPECT_TRUE(log.has(c.line)) << c.name;
    }
    // Picks the cases where the update was refused. The row with a null mountedFile has
    // MOUNT_FAIL, so the result check stops the condition before std::string would be built from
    // null.
    if (c.local && c.result == MOUNT_UPDATE && std::string(c.mountedFile) == "plug/a.txt")
    {
      EXPECT_EQ(w.fm.getFile("plug/b.txt"), nullptr) << c.name; // the old package stays
    }
  }
}

TEST(Plugins, CurrentLocalPackageWithoutImmediateMountIsReportedOnceLater)
{
  NEED_KEY();
  PluginWorld w;
  ziptest::writeAll(pluginPackagePath("news"), w.package("1", "a.txt"));
  LorrowObject cb = w.recorder();
  mountPlugin("plug/", "news", false, cb);
  EXPECT_TRUE(w.calls().empty());
  // Without the immediate mount, a current local package is reported as MOUNT_UPDATE and not
  // MOUNT_LOCAL, although nothing was downloaded.
  EXPECT_EQ(w.pump(1), std::vector<int>{MOUNT_UPDATE});
  EXPECT_NE(w.fm.getFile("plug/a.txt"), nullptr);
  EXPECT_EQ(w.srv.count("/launcher/update.php"), 0u);
}

TEST(Plugins, VersionQueryFailsBackOnceKeepingTheHost)
{
  NEED_KEY();
  // The built-in master refuses connections; the fail-back address is the stand-in.
  int closedPort;
  {
    // Started only to obtain a port number. The server is gone at the end of the block, so
    // connections to that port are refused.
    webstub::Server gone;
    closedPort = gone.start();
    ASSERT_GT(closedPort, 0);
  }
  PluginWorld w;
  std::string builtIn = "http://127.0.0.1:" + std::to_string(closedPort);
  // Replaces just the main address set by the constructor. The fail-back address still leads to
  // w.srv.
  launcherBuildSettings().ixpmasterUrl = builtIn;
  launcher_test::LogLines log;
  ziptest::writeAll(pluginPackagePath("news"), w.package("1", "a.txt"));
  LorrowObject cb = w.recorder();
  mountPlugin("plug/", "news", false, cb);
  EXPECT_EQ(w.pump(1), std::vector<int>{MOUNT_UPDATE});
  EXPECT_TRUE(log.contains("Couldn't work with " + builtIn + "/launcher/version.php"));
  EXPECT_TRUE(log.contains("doing failback call"));
  auto reqs = w.srv.requests();
  ASSERT_EQ(reqs.size(), 1u); // one query at the fail-back address, for the built-in host
  // The request arrives at the fail-back port but still names the closed port in its Host header.
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(closedPort));
  EXPECT_NE(reqs[0].query.find("app_id=news"), std::string::npos);
}

TEST(Plugins, CancelledVersionQueryIsNotRepeated)
{
  NEED_KEY();
  PluginWorld w;
  webstub::Reply slow = webstub::Reply::text("1");
  // Holds the reply back for 1.5 seconds, so the query is still running when the shutdown below
  // begins.
  slow.delayMs = 1500;
  w.srv.route("GET", "/launcher/version.php", slow);
  launcher_test::LogLines log;
  LorrowObject cb = w.recorder();
  mountPlugin("plug/", "news", false, cb);
  for (int i = 0; i < 3000 && w.srv.count("/launcher/version.php") == 0; i++)
    usleep(10000);
  ASSERT_EQ(w.srv.count("/launcher/version.php"), 1u);
  // The script side shuts down: the running query is cancelled (42) and not sent again.
  launcher().script.shutdownEvent.set();
  launcher().script.threads.stopAll();
  EXPECT_TRUE(log.contains("Couldn't check plugin news version, error 42"));
  EXPECT_FALSE(log.contains("doing failback call"));
  // Both addresses lead to this server, so a repeated query would be counted here whichever one it
  // used.
  EXPECT_EQ(w.srv.count("/launcher/version.php"), 1u);
  // Pumping for 0 calls skips the wait and spends just the extra rounds: a cancelled check must
  // not report any result to the script.
  EXPECT_TRUE(w.pump(0).empty());
}
