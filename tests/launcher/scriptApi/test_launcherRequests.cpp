// The launcher's own requests: the version query, JSON bodies and posts, the news fetch, the shutdown's
// wait for waitable posts, and the disk jobs reaching their callbacks through the queue.
#include "engine2/engineLogLines.h"
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixFs.h"
#include "launcher/scriptApi/fileNatives.h"
#include "launcher/scriptApi/ixpmasterRequest.h"
#include "launcher/scriptApi/jsonPost.h"
#include "launcher/scriptApi/launcherBuildSettings.h"
#include "launcher/scriptApi/launcherUpdate.h"
#include "launcher/scriptApi/launcherValues.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/scriptApi/scriptMachine.h"
#include "launcher/scriptApi/scriptLoading.h"
#include "launcher/scriptApi/scriptState.h"
#include "testUtil/tempFolder.h"
#include "tools/webstub/webStub.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
struct Vm
{
  Vm()
  {
    // A private folder, so that a build tree under /tmp is still outside the launcher's temporary folder.
    static char tmp[] = "/tmp/sk_launcher_tmp.XXXXXX";
    static const bool made = [] {
      bool ok = mkdtemp(tmp) != nullptr;
      if (ok)
        atexit([] { rmdir(tmp); });
      return ok;
    }();
    setenv("TMPDIR", made ? tmp : "/tmp", 1);
    LorrowVM::Init();
  }
  ~Vm()
  {
    scriptCbQueue().clear();
    LorrowVM::Shutdown();
  }
};

LorrowObject compile(const char *text)
{
  LorrowObject closure, result;
  EXPECT_TRUE(LorrowVM::CompileBuffer(text, closure, "test"));
  EXPECT_TRUE(LorrowVM::RunScript(closure, result, &LorrowVM::GetRootTable()));
  return result;
}

// Runs queued callbacks until the root table's "calls" reaches N or 5 s pass.
int pumpUntil(int n)
{
  for (int i = 0; i < 500; i++)
  {
    while (scriptCbQueue().processOne())
    {
    }
    scriptCbQueue().processOne();
    if (LorrowVM::GetRootTable().GetInt("calls", 0) >= n)
      break;
    usleep(10000);
  }
  return int(LorrowVM::GetRootTable().GetInt("calls", 0));
}

const char *RECORDER = "calls <- 0; got <- []; return function(...) { calls++; got.extend(vargv) }";

std::string got(SQInteger i)
{
  LorrowObject v = LorrowVM::GetRootTable().GetValue("got").GetValue(i);
  return v.IsNull() ? "null" : v.GetType() == OT_BOOL ? (v.ToBool() ? "true" : "false") : v.ToString();
}

std::string body(const char *script)
{
  std::string out;
  return jsonPostBody(compile(script), out) ? out : "<false>";
}
} // namespace

TEST(LauncherRequests, JsonBodies)
{
  Vm vm;
  engine_test::LogCapture log;
  struct
  {
    const char *data, *json;
  } cases[] = {
    {"return {b=\"2\", a=\"1\"}", "{\"a\":\"1\",\"b\":\"2\"}"},
    {"return {p=\"a/b\"}", "{\"p\":\"a\\/b\"}"},
    {"return {c=\"\\x01\\t\"}", "{\"c\":\"\\u0001\\t\"}"},
    {"return {u=\"\xc3\xa9\"}", "{\"u\":\"\xc3\xa9\"}"},
    {"return {}", "{}"},
    {"return [{a=\"1\"}, {}]", "[{\"a\":\"1\"},{}]"},
    {"return [{}, {a=\"1\"}]", "[{},{\"a\":\"1\"}]"},
    {"return []", "[]"},
    {"return \"{\\\"raw\\\":1}\"", "{\"raw\":1}"},
    {"return {n=5, f=1.5, t=true, x=false}", "{\"f\":\"1.5\",\"n\":\"5\",\"t\":\"true\",\"x\":\"false\"}"},
    {"return [[\"v\"]]", "[{\"0\":\"v\"}]"},
    {"return {a=\"1\", nested={b=\"2\"}}", "{\"a\":\"1\"}"},
    {"return 5", "<false>"},
    {"return [{a=\"1\"}, \"text\"]", "<false>"},
  };
  for (auto &c : cases)
    EXPECT_EQ(body(c.data), c.json) << c.data;
  EXPECT_TRUE(log.has("Unsupported JSON object type " + std::to_string(int(OT_INTEGER))));
  EXPECT_TRUE(log.has("Couldn't iterate JSON object"));
  EXPECT_TRUE(log.has("Skipped JSON value of key nested"));
}

TEST(LauncherRequests, VersionQuery)
{
  Vm vm;
  webstub::Server srv;
  std::string reply;
  int status = 200;
  srv.route("GET", "/launcher/version.php", [&](const webstub::Recorded &) { return webstub::Reply::text(reply, status); });
  ASSERT_GT(srv.start(), 0);
  ixpmasterUrl = srv.url("");
  if (!ixpmasterUrl.empty() && ixpmasterUrl.back() == '/')
    ixpmasterUrl.pop_back();
  launcherBuildSettings().ixpmasterFailback = "127.0.0.1:" + std::to_string(srv.port());
  launcherId = "KH";
  launcherSettings.launcherVersion = "1.2.3";
  struct
  {
    std::string reply;
    int status;
    int result; // SyncScriptCall: 1 outdated, 0 current, 2 failed
    size_t requests;
  } cases[] = {
    {"1.2.3", 200, 0, 1},
    {"1.2.4", 200, 1, 1},
    {"1.2.2", 200, 1, 1}, // a rolled-back release is an update too
    {"", 200, 2, 1},
    {"x", 500, 2, 2},
  };
  for (auto &c : cases)
  {
    reply = c.reply;
    status = c.status;
    srv.clearRequests();
    SyncScriptCall call;
    check_launcher_update(&call);
    ASSERT_TRUE(call.done.wait(10000));
    EXPECT_EQ(call.result, c.result) << c.reply << " " << c.status;
    EXPECT_EQ(srv.count("/launcher/version.php"), c.requests);
    auto reqs = srv.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs[0].query.find("app_id=KH"), std::string::npos);
    EXPECT_NE(reqs[0].query.find("ver=1"), std::string::npos) << reqs[0].query;
  }

  // Through the script callback.
  reply = "2.0";
  status = 200;
  LorrowObject cb = compile(RECORDER);
  checkLauncherUpdates(cb);
  EXPECT_EQ(pumpUntil(1), 1);
  EXPECT_EQ(got(0), "true");
}

TEST(LauncherRequests, JsonPostsCallBackOnce)
{
  Vm vm;
  webstub::Server srv;
  srv.route("POST", "/echo", [](const webstub::Recorded &r) {
    return webstub::Reply::text(r.header("Content-Type") + "|" + r.body);
  });
  srv.route("POST", "/empty", webstub::Reply::text(""));
  srv.route("POST", "/missing", webstub::Reply::text("nope", 404));
  ASSERT_GT(srv.start(), 0);
  engine_test::LogCapture log;
  LorrowObject cb = compile(RECORDER);
  LorrowObject data = compile("return {b=\"2\", a=\"1\"}");
  EXPECT_TRUE(httpPostJson(srv.url("/echo").c_str(), data, cb));
  EXPECT_EQ(pumpUntil(1), 1);
  EXPECT_EQ(got(0), "application/json|{\"a\":\"1\",\"b\":\"2\"}");

  EXPECT_TRUE(httpPostJson(srv.url("/empty").c_str(), data, cb));
  EXPECT_EQ(pumpUntil(2), 2);
  EXPECT_EQ(got(1), "");

  EXPECT_TRUE(httpPostJson((srv.url("/missing") + "?secret=1").c_str(), data, cb));
  EXPECT_EQ(pumpUntil(3), 3);
  EXPECT_EQ(got(2), "null");
  usleep(200000);
  while (scriptCbQueue().processOne())
  {
  }
  EXPECT_EQ(LorrowVM::GetRootTable().GetInt("calls", 0), 3);
  EXPECT_TRUE(log.has("HTTP request to " + srv.url("/missing") + " failed, error 22"));
  EXPECT_FALSE(log.has("secret"));

  LorrowObject n;
  n = 5;
  EXPECT_FALSE(httpPostJson(srv.url("/echo").c_str(), n, cb));
  EXPECT_FALSE(httpPostJson("", data, cb));
}

TEST(LauncherRequests, SyncPostIsAwaitedAtShutdown)
{
  Vm vm;
  webstub::Server srv;
  webstub::Reply slow = webstub::Reply::text("ok");
  slow.delayMs = 300;
  srv.route("POST", "/slow", slow);
  ASSERT_GT(srv.start(), 0);
  engine_test::LogCapture log;
  LorrowObject data = compile("return {a=\"1\"}");
  EXPECT_TRUE(httpPostJsonSync(srv.url("/slow").c_str(), data, LorrowObject()));
  EXPECT_TRUE(log.has("Created waitable event #0 for JSON sender"));
  EXPECT_EQ(srv.count("/slow"), 0u); // answered before the reply
  waitForWaitableEvents();
  EXPECT_EQ(srv.count("/slow"), 1u);
  EXPECT_TRUE(log.has("Waiting for 1 waitable events..."));
  EXPECT_TRUE(log.has("All waitable events occured"));
  EXPECT_TRUE(waitableEvents.empty());
}

TEST(LauncherRequests, DiskJobsCallBack)
{
  Vm vm;
  testutil::TempFolder t;
  t.file("tree/a/b.txt", "b");
  t.file("tree/c.txt", "c");
  t.file("src/x.txt", "x");
  t.folder("emptySrc");
  std::string torrent = t.file("f.torrent", std::string("d1:a3:x\0y1:bli1ei2eee", 21));
  LorrowObject cb = compile(RECORDER);
  removeTree((t / "tree").c_str(), cb);
  zipFolder((t / "src").c_str(), (t / "out.zip").c_str(), cb);
  zipFolder((t / "emptySrc").c_str(), (t / "e.zip").c_str(), cb);
  zipFolder((t / "src").c_str(), (IxFs::currentFolder().str() + "/out_of_bounds.zip").c_str(), cb);
  EXPECT_EQ(pumpUntil(4), 4);
  EXPECT_TRUE(IxFs::isFolder(t / "tree"));
  EXPECT_TRUE(IxFs::isFolderEmpty(t / "tree"));
  EXPECT_TRUE(IxFs::exists(t / "out.zip"));
  EXPECT_FALSE(IxFs::exists(IxFs::currentFolder().str() + "/out_of_bounds.zip"));
  std::multiset<std::string> results;
  for (int i = 0; i < 3; i++)
    results.insert(got(i));
  EXPECT_EQ(results, (std::multiset<std::string>{"true", "false", "false"})); // removeTree passes nothing

  compile("calls <- 0; got <- []; tbl <- null");
  LorrowObject bcb = compile("return function(t) { calls++; tbl = t }");
  bdecodeFile(torrent.c_str(), bcb);
  bdecodeFile((t / "none.torrent").c_str(), bcb);
  EXPECT_EQ(pumpUntil(2), 2);
  LorrowObject tbl = LorrowVM::GetRootTable().GetValue("tbl");
  EXPECT_EQ(tbl.GetType(), OT_TABLE);
}

TEST(LauncherRequests, UpdateDownload)
{
  Vm vm;
  testutil::TempFolder t;
  webstub::Server srv;
  std::string pkg = "PACKAGE BYTES", md5;
  srv.route("GET", "/launcher/update.php", [&](const webstub::Recorded &) {
    return webstub::Reply::text(md5 + "\n" + srv.url("/files/upd.bin"));
  });
  srv.route("GET", "/files/upd.bin", [&](const webstub::Recorded &) { return webstub::Reply::text(pkg, 200, "application/octet-stream"); });
  ASSERT_GT(srv.start(), 0);
  ixpmasterUrl = srv.url("");
  if (!ixpmasterUrl.empty() && ixpmasterUrl.back() == '/')
    ixpmasterUrl.pop_back();
  launcherBuildSettings().ixpmasterFailback.clear();
  launcherId = "KH";
  launcherSettings.launcherVersion = "1.0";
  std::string old = t.file("launcher_upd/old.exe", "old");
  compile("calls <- 0; got <- []; done <- 0; errors <- 0");
  LorrowObject progress = compile("return function(p) {}");
  LorrowObject done = compile("return function() { calls++; done++ }");
  LorrowObject error = compile("return function() { calls++; errors++ }");
  engine_test::LogCapture log;

  md5 = "0123456789abcdef0123456789abcdef"; // never matches: every try fails
  updateLauncher(t.path.c_str(), progress, done, error);
  EXPECT_EQ(pumpUntil(1), 1);
  EXPECT_EQ(LorrowVM::GetRootTable().GetInt("errors", 0), 1);
  EXPECT_TRUE(log.has("Update error 95 ("));
  EXPECT_EQ(access(old.c_str(), F_OK), -1); // emptied first

  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(pkg.data(), pkg.size(), d, &n, EVP_md5(), nullptr);
  md5.clear();
  for (unsigned i = 0; i < n; i++)
  {
    char b[3];
    snprintf(b, sizeof(b), "%02x", d[i]);
    md5 += b;
  }
  updateLauncher(t.path.c_str(), progress, done, error);
  EXPECT_EQ(pumpUntil(2), 2);
  EXPECT_EQ(LorrowVM::GetRootTable().GetInt("done", 0), 1);
  IxStringSetNoCase files;
  IxFs::listFiles(files, t / "launcher_upd", "*", false);
  ASSERT_EQ(files.size(), 1u);
  std::string name = IxPath::fileName(*files.begin()).str();
  ASSERT_EQ(name.size(), std::string("KH_1.0_updAAAAAAAA.exe").size()) << name;
  EXPECT_EQ(name.substr(0, 10), "KH_1.0_upd");
  for (char c : name.substr(10, 8))
    EXPECT_TRUE(c >= 'A' && c <= 'Y') << name;
  struct stat st;
  ASSERT_EQ(stat(files.begin()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.has("Full updater command line: " + *files.begin() + " /DIR=\"" + t.path + "\" /SILENT"));
}
