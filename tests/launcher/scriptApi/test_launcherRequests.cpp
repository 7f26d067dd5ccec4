// The launcher's own requests: the version query, JSON bodies and posts, the news fetch, the shutdown's
// wait for waitable posts, and the disk jobs reaching their callbacks through the queue.
#include "engine2/base/platformInfo.h"
#include "engine2/coreUtil/delayedAction.h"
#include "tests/engine2/engineLogLines.h"
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/downloader/folderHolder.h"
#include "ixvane/downloader/ixdFolderLock.h"
#include "launcher/base/launcherFolders.h"
#include "launcher/base/caBundle.h"
#include "tests/launcher/scriptApi/caRegistrations.h"
#include "launcher/scriptApi/fileNatives.h"
#include "launcher/scriptApi/ixpmasterRequest.h"
#include "launcher/scriptApi/jsonPost.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/scriptApi/launcherUpdate.h"
#include "launcher/base/launcherContext.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/scriptApi/scriptMachine.h"
#include "launcher/scriptApi/scriptLoading.h"
#include "tests/launcher/scriptApi/launcherLogLines.h"
#include "tests/launcher/scriptApi/scriptTestVm.h"
#include "tests/launcher/fixture/zipTestUtil.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"
#include "tools/webstub/webStub.h"
#include "tests/testUtil/unprivileged.h"

#include <gtest/gtest.h>

#include <iostream>
#include <openssl/evp.h>
#include <set>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using launcher_test::pumpUntil;
using launcher_test::recorded;
using launcher_test::recorder;
using launcher_test::runScript;
using Vm = launcher_test::ScriptVm;

// Runs the script text for its value and turns that value into a post body. "<false>" stands for a
// refusal, so it differs from any body the table below expects, including "{}" and "[]".
std::string body(const char *script)
{
  std::string out;
  return jsonPostBody(runScript(script), out) ? out : "<false>";
}
} // namespace

TEST(LauncherRequests, JsonBodies)
{
  Vm vm;
  engine_test::LogCapture log;
  // Keys come out in sorted order and every scalar becomes a JSON string, so 5 is sent as "5". A
  // script string is taken as a finished body and passed on unchanged. An inner array is written
  // like a table keyed by index: [["v"]] gives [{"0":"v"}]. A table nested in a table is dropped
  // while the rest is kept, but an array element that is a plain text refuses the whole body.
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
  // The refused cases and the dropped key must leave their reason in the log, since the result
  // alone does not give it.
  EXPECT_TRUE(log.has("Unsupported JSON object type " + std::to_string(int(OT_INTEGER))));
  EXPECT_TRUE(log.has("Couldn't iterate JSON object"));
  EXPECT_TRUE(log.has("Skipped JSON value of key nested"));
}

TEST(LauncherRequests, VersionQuery)
{
  Vm vm;
  webstub::Server srv;
  // The route reads both variables by reference on each request, so one server can serve all
  // cases. They are changed only between calls, after the previous call has been awaited.
  std::string reply;
  int status = 200;
  srv.route("GET", "/launcher/version.php", [&](const webstub::Recorded &) { return webstub::Reply::text(reply, status); });
  ASSERT_GT(srv.start(), 0);
  launcher().values.ixpmasterUrl = srv.url("");
  // The request path starts with its own slash, so one at the end of the base address would double
  // it and miss the route.
  if (!launcher().values.ixpmasterUrl.empty() && launcher().values.ixpmasterUrl.back() == '/')
    launcher().values.ixpmasterUrl.pop_back();
  // The fail-back leads to the same server, so a second try shows up as a second request there.
  launcherBuildSettings().ixpmasterFailback = "127.0.0.1:" + std::to_string(srv.port());
  launcher().values.id = "KH";
  launcher().values.settings.launcherVersion = "1.2.3";
  // Versions are compared for being different, not for being newer: both 1.2.4 and 1.2.2 count as
  // outdated against 1.2.3. An empty reply with status 200 fails without a fail-back, hence one
  // request, while status 500 causes the second try, hence two.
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
    // Without this the counts of the earlier cases would add up, and reqs[0] would be the first
    // case's request.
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
  LorrowObject cb = recorder();
  // Here the outcome reaches the script as a boolean through the queue: 2.0 differs from 1.2.3, so
  // the callback gets true.
  checkLauncherUpdates(cb);
  EXPECT_EQ(pumpUntil(1), 1);
  EXPECT_EQ(recorded(0), "true");
}

TEST(LauncherRequests, JsonPostsCallBackOnce)
{
  Vm vm;
  webstub::Server srv;
  // Sends back the content type and the body it received, so the callback's argument shows what
  // went over the wire.
  srv.route("POST", "/echo",
    [](const webstub::Recorded &r) { return webstub::Reply::text(r.header("Content-Type") + "|" + r.body); });
  srv.route("POST", "/empty", webstub::Reply::text(""));
  srv.route("POST", "/missing", webstub::Reply::text("nope", 404));
  ASSERT_GT(srv.start(), 0);
  engine_test::LogCapture log;
  LorrowObject cb = recorder();
  LorrowObject data = runScript("return {b=\"2\", a=\"1\"}");
  // True says only that the post was taken on. The reply comes later through the callback queue,
  // which pumpUntil empties on this thread.
  EXPECT_TRUE(httpPostJson(srv.url("/echo").c_str(), data, cb));
  EXPECT_EQ(pumpUntil(1), 1);
  EXPECT_EQ(recorded(0), "application/json|{\"a\":\"1\",\"b\":\"2\"}");

  EXPECT_TRUE(httpPostJson(srv.url("/empty").c_str(), data, cb));
  EXPECT_EQ(pumpUntil(2), 2);
  // An empty reply arrives as an empty string and a failed request as null, so a script can tell
  // the two apart.
  EXPECT_EQ(recorded(1), "");

  EXPECT_TRUE(httpPostJson((srv.url("/missing") + "?secret=1").c_str(), data, cb));
  EXPECT_EQ(pumpUntil(3), 3);
  EXPECT_EQ(recorded(2), "null");
  // A second callback for the same post could still be on its way. After 200 ms the queue is
  // emptied again, and a double call would raise the count above 3.
  usleep(200000);
  while (scriptCbQueue().processOne())
  {}
  EXPECT_EQ(LorrowVM::GetRootTable().GetInt("calls", 0), 3);
  // The log names the address without its query, because a query may carry private values; the
  // next check makes sure that none of it was written.
  EXPECT_TRUE(log.has("HTTP request to " + srv.url("/missing") + " failed, error 22"));
  EXPECT_FALSE(log.has("secret"));

  LorrowObject n;
  n = 5;
  // Data that gives no JSON body and an empty URL are reported by the return value.
  EXPECT_FALSE(httpPostJson(srv.url("/echo").c_str(), n, cb));
  EXPECT_FALSE(httpPostJson("", data, cb));
}

// A server, started, whose one route answers "ok" after MS milliseconds; PORT 0 when it could not start.
struct SlowServer
{
  webstub::Server srv;
  int port = 0;
  // Starts the server while constructing. A constructor cannot use ASSERT, which returns from the
  // function, so the port is kept for the test to check before it goes on.
  SlowServer(const std::string &method, const std::string &path, int ms)
  {
    webstub::Reply slow = webstub::Reply::text("ok");
    slow.delayMs = ms;
    srv.route(method, path, slow);
    port = srv.start();
  }
};

TEST(LauncherRequests, SyncPostIsAwaitedAtShutdown)
{
  Vm vm;
  SlowServer slow("POST", "/slow", 300);
  ASSERT_GT(slow.port, 0);
  webstub::Server &srv = slow.srv;
  engine_test::LogCapture log;
  LorrowObject data = runScript("return {a=\"1\"}");
  // The null callback is accepted here, unlike in the news fetch: the post matters even when
  // nobody wants its answer.
  EXPECT_TRUE(httpPostJsonSync(srv.url("/slow").c_str(), data, LorrowObject()));
  EXPECT_TRUE(log.has("Created waitable event #0 for JSON sender"));
  EXPECT_EQ(srv.count("/slow"), 0u); // answered before the reply
  // Blocks until the post has finished; without this wait the launcher could quit with the post
  // still under way. The list of events is empty afterwards, so another wait would have nothing
  // left to wait for.
  waitForWaitableEvents();
  EXPECT_EQ(srv.count("/slow"), 1u);
  EXPECT_TRUE(log.has("Waiting for 1 waitable events..."));
  EXPECT_TRUE(log.has("All waitable events occured"));
  EXPECT_TRUE(launcher().script.waitableEvents.empty());
}

TEST(LauncherRequests, DiskJobsCallBack)
{
  testutil::TempFolder outside("sk_out"); // made before the VM's private temporary folder: outside it
  Vm vm;
  testutil::TempFolder t;
  t.file("tree/a/b.txt", "b");
  t.file("tree/c.txt", "c");
  t.file("src/x.txt", "x");
  t.folder("emptySrc");
  std::string torrent = t.file("f.torrent", std::string("d1:a3:x\0y1:bli1ei2eee", 21));
  // One recorder serves all five jobs below, so calls counts them together and got mixes their
  // results in order of arrival.
  LorrowObject cb = recorder();
  removeTree((t / "tree").c_str(), cb);
  zipFolder((t / "src").c_str(), (t / "out.zip").c_str(), cb);
  zipFolder((t / "emptySrc").c_str(), (t / "e.zip").c_str(), cb);
  // The source is allowed but the target lies in the current folder, outside the launcher's
  // folders, so no archive may appear there.
  zipFolder((t / "src").c_str(), (IxFs::currentFolder().str() + "/out_of_bounds.zip").c_str(), cb);
  // A folder outside the launcher's folders is kept; the script still hears back.
  std::string kept = outside.file("kept.txt", "k");
  launcher_test::LogLines log;
  removeTree(outside.path.c_str(), cb);
  // Five callbacks: two from removeTree and three from zipFolder. The refused jobs call back as
  // well, so a script that waits for an answer does not hang.
  EXPECT_EQ(pumpUntil(5), 5);
  EXPECT_TRUE(log.has("Refused removeTree: " + outside.path + " is outside the launcher's folders"));
  EXPECT_TRUE(IxFs::exists(kept));
  EXPECT_TRUE(IxFs::isFolder(t / "tree"));
  // removeTree empties the folder it is given but leaves the folder itself in place.
  EXPECT_TRUE(IxFs::isFolderEmpty(t / "tree"));
  EXPECT_TRUE(IxFs::exists(t / "out.zip"));
  EXPECT_FALSE(IxFs::exists(IxFs::currentFolder().str() + "/out_of_bounds.zip"));
  // The jobs may finish in any order, so the results are compared without regard to it. True
  // belongs to out.zip; the two false ones belong to the empty source folder and the target
  // outside.
  std::multiset<std::string> results;
  for (int i = 0; i < 3; i++)
    results.insert(recorded(i));
  EXPECT_EQ(results, (std::multiset<std::string>{"true", "false", "false"})); // removeTree passes nothing

  // The count starts again at 0 for the next pumpUntil. The slot tbl is created here because the
  // callback assigns to it with a plain "=", which needs an existing slot.
  runScript("calls <- 0; got <- []; tbl <- null");
  LorrowObject bcb = runScript("return function(t) { calls++; tbl = t }");
  bdecodeFile(torrent.c_str(), bcb);
  bdecodeFile((t / "none.torrent").c_str(), bcb);
  EXPECT_EQ(pumpUntil(2), 2);
  LorrowObject tbl = LorrowVM::GetRootTable().GetValue("tbl");
  EXPECT_EQ(tbl.GetType(), OT_TABLE);
}

// Writes into a game folder outside the content actions take its lock as the actions do: while an action of
// this launcher, or another process, works on the folder they are refused, logged, and leave it as it was.
TEST(LauncherRequests, DiskJobsInAGameFolderWaitForNoActionThere)
{
  ixdtest::holdFolderWhenAsked();
  Vm vm;
  testutil::TempFolder t;
  std::string registry = t.folder("registry"), game = t.folder("game"), other = t.folder("other");
  std::string keep = t.file("game/keep.txt", "k"), inSub = t.file("game/sub/s.txt", "s");
  t.file("src/x.txt", "x");
  // The launcher's disk jobs and both lock holders below use this one registry folder. With
  // different registries they would not see each other's locks.
  launcher().process.registryFolder = registry;
  // The hook is a lambda without captures, which cannot reach a local variable of the test, so the
  // folder's name has to be static.
  static std::string gameFolder;
  gameFolder = game;
  launcher().hooks.gameFolders = [](std::vector<std::string> &out) { out.push_back(gameFolder); };
  LorrowObject cb = recorder();
  // The recorder's count is never reset in this test, so each pumpUntil needs the total so far: 2
  // after the first round, 3 after the removal that follows it, 5 after the second round.
  int heard = 0;

  // Every disk job that would change the game folder, and one beside it that never waits; true when it did
  // its work.
  auto tryAll = [&](const std::string &holder) {
    // Runs one round and answers four flags in a fixed order: save, remove a file, remove a tree,
    // zip. The argument is the holder's text as the log words it; an empty one means that no
    // refusal is expected.
    launcher_test::LogLines log;
    std::vector<bool> did;
    unlink((game + "/new.txt").c_str());
    did.push_back(saveFile((game + "/new.txt").c_str(), runScript("return \"n\"")));
    did.push_back(removeFile(keep.c_str()));
    removeTree((game + "/sub").c_str(), cb);
    zipFolder((t / "src").c_str(), (game + "/out.zip").c_str(), cb);
    // saveFile and removeFile answer directly, but the other two jobs work in the background.
    // Their effect on the disk may be looked at only after both callbacks have come.
    EXPECT_EQ(pumpUntil(heard + 2), heard + 2) << holder;
    heard += 2;
    did.push_back(!IxFs::exists(inSub));
    did.push_back(IxFs::exists(game + "/out.zip"));
    // This folder is not among the game folders, so a lock on the game folder must not stop a
    // write here.
    EXPECT_TRUE(saveFile((other + "/free.txt").c_str(), runScript("return \"f\""))) << holder;
    if (!holder.empty())
    {
      for (const std::string &line : {"Couldn't save " + game + "/new.txt: Folder " + game + " is in use by " + holder,
             "Couldn't remove " + keep + ": Folder " + game + " is in use by " + holder,
             "Couldn't remove " + game + "/sub: Folder " + game + " is in use by " + holder,
             "Couldn't write " + game + "/out.zip: Folder " + game + " is in use by " + holder})
        EXPECT_TRUE(log.has(line)) << line;
    }
    return did;
  };

  // An action of this launcher holds the folder.
  {
    IxdFolderLock action;
    std::string err;
    ASSERT_TRUE(action.acquire(IxPath(registry), game, err)) << err;
    EXPECT_EQ(tryAll("a running action of this process"), (std::vector<bool>{false, false, false, false}));
    // The flags say that the jobs reported failure; the content shows that the file really was
    // left as it was.
    EXPECT_EQ(testutil::readFile(keep), "k");
    // nor may a removal of a folder that holds the game folder go on
    removeTree(t.path.c_str(), cb);
    EXPECT_EQ(pumpUntil(heard + 1), heard + 1);
    heard++;
    EXPECT_TRUE(IxFs::exists(keep));
  }
  // Another process holds it.
  {
    ixdtest::FolderHolder holder(registry, game, t / "ready");
    ASSERT_GT(holder.pid(), 0);
    EXPECT_EQ(tryAll("another process (pid " + std::to_string(holder.pid()) + ")"),
      (std::vector<bool>{false, false, false, false}));
    // The process must have let go of the folder before the next round, which expects it to be
    // free.
    holder.stop();
  }
  // Free again: every job does its work, and an action may take the folder after them.
  EXPECT_EQ(tryAll(""), (std::vector<bool>{true, true, true, true}));
  IxdFolderLock after;
  std::string err;
  EXPECT_TRUE(after.acquire(IxPath(registry), game, err)) << err;
  // An action that only reads the folder (a seeding download) lets every job do its work.
  after.markReading();
  // The round before removed these files and left an archive behind. They are put back and the
  // archive is deleted, so the flags of the next round show its own work.
  t.file("game/keep.txt", "k");
  t.file("game/sub/s.txt", "s");
  unlink((game + "/out.zip").c_str());
  // The lock is still held here, but marked as reading only, so the jobs are expected to succeed
  // beside it.
  EXPECT_EQ(tryAll(""), (std::vector<bool>{true, true, true, true}));
  // The registry folder and the hook belong to the whole process. Left set, they would lead later
  // tests to folders that vanish with this test.
  launcher().process.registryFolder.clear();
  launcher().hooks.gameFolders = nullptr;
}

TEST(LauncherRequests, UpdateDownload)
{
  Vm vm;
  testutil::TempFolder t;
  webstub::Server srv;
  std::string pkg = "PACKAGE BYTES", md5;
  // The master answers with two lines, the package's digest and its address. The digest is read by
  // reference, so the test can change it between the two updates.
  srv.route("GET", "/launcher/update.php",
    [&](const webstub::Recorded &) { return webstub::Reply::text(md5 + "\n" + srv.url("/files/upd.bin")); });
  srv.route("GET", "/files/upd.bin",
    [&](const webstub::Recorded &) { return webstub::Reply::text(pkg, 200, "application/octet-stream"); });
  ASSERT_GT(srv.start(), 0);
  launcher().values.ixpmasterUrl = srv.url("");
  if (!launcher().values.ixpmasterUrl.empty() && launcher().values.ixpmasterUrl.back() == '/')
    launcher().values.ixpmasterUrl.pop_back();
  launcherBuildSettings().ixpmasterFailback.clear();
  launcher().values.id = "KH";
  launcher().values.settings.launcherVersion = "1.0";
  // A leftover of an earlier update. It must be gone even when the new download fails, as the
  // first update here does.
  std::string old = t.file("launcher_upd/old.exe", "old");
  runScript("calls <- 0; got <- []; done <- 0; errors <- 0");
  LorrowObject progress = runScript("return function(p) {}");
  LorrowObject done = runScript("return function() { calls++; done++ }");
  LorrowObject error = runScript("return function() { calls++; errors++ }");
  engine_test::LogCapture log;

  md5 = "0123456789abcdef0123456789abcdef"; // never matches: every try fails
  updateLauncher(t.path.c_str(), progress, done, error);
  EXPECT_EQ(pumpUntil(1), 1);
  EXPECT_EQ(LorrowVM::GetRootTable().GetInt("errors", 0), 1);
  EXPECT_TRUE(log.has("Update error 95 ("));
  EXPECT_EQ(access(old.c_str(), F_OK), -1); // emptied first

  // The 16 bytes of the digest become 32 lower-case hex digits, the form in which the master sends
  // it. The buffer b holds two digits and the closing zero.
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
  // Exactly one file means that neither the failed first update nor the download itself left a
  // partial file behind.
  ASSERT_EQ(files.size(), 1u);
  std::string name = IxPath::fileName(*files.begin()).str();
  // The name is the id, the version and "_upd", then eight varying letters and ".exe".
  // "KH_1.0_upd" takes the first 10 characters, so the letters stand at 10 to 17 and are checked
  // one by one.
  ASSERT_EQ(name.size(), std::string("KH_1.0_updAAAAAAAA.exe").size()) << name;
  EXPECT_EQ(name.substr(0, 10), "KH_1.0_upd");
  for (char c : name.substr(10, 8))
    EXPECT_TRUE(c >= 'A' && c <= 'Y') << name;
  struct stat st;
  ASSERT_EQ(stat(files.begin()->c_str(), &st), 0);
  // The package is run as a program, so no other user of the computer may read or change it before
  // that.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.has("Full updater command line: " + *files.begin() + " /DIR=\"" + t.path + "\" /SILENT"));
}

namespace
{
// A package master on 127.0.0.1 serving one launcher update package with its digest.
struct UpdateMaster
{
  webstub::Server srv;
  std::string pkg;
  // Copied for each request, so a test can set delays and slice sizes after construction, as long
  // as it does so before the update starts.
  webstub::Reply file;

  explicit UpdateMaster(const std::string &bytes) : pkg(bytes)
  {
    file = webstub::Reply::text(pkg, 200, "application/octet-stream");
    // The digest is worked out from pkg when the request comes, so it matches the package bytes.
    // The routes hold this, so the object must stay in place while the server runs.
    srv.route("GET", "/launcher/update.php", [this](const webstub::Recorded &) {
      unsigned char d[16];
      unsigned int n = 0;
      EVP_Digest(pkg.data(), pkg.size(), d, &n, EVP_md5(), nullptr);
      std::string md5;
      for (unsigned i = 0; i < n; i++)
      {
        char b[3];
        snprintf(b, sizeof(b), "%02x", d[i]);
        md5 += b;
      }
      return webstub::Reply::text(md5 + "\n" + srv.url("/files/upd.bin"));
    });
    srv.route("GET", "/files/upd.bin", [this](const webstub::Recorded &) { return file; });
    EXPECT_GT(srv.start(), 0);
    // The constructor changes launcher-wide settings: the master's address, the fail-back and the
    // version. A test that needs other values has to set them after this object is made, or they
    // are overwritten.
    launcher().values.ixpmasterUrl = srv.url("");
    if (!launcher().values.ixpmasterUrl.empty() && launcher().values.ixpmasterUrl.back() == '/')
      launcher().values.ixpmasterUrl.pop_back();
    launcherBuildSettings().ixpmasterFailback.clear();
    launcher().values.settings.launcherVersion = "1.0";
  }
};
} // namespace

TEST(LauncherRequests, UpdateProgressPostsEachNewPercentOnce)
{
  Vm vm;
  testutil::TempFolder t;
  UpdateMaster m(std::string(64 * 1024, 'p'));
  // Slices with pauses: the transfer reports its percent many times, most of them unchanged.
  m.file.delayMs = 100;
  m.file.chunkSize = 4096;
  m.file.chunkDelayMs = 10;
  launcher().values.id = "KH";
  runScript("calls <- 0; percents <- []");
  LorrowObject progress = runScript("return function(p) { percents.append(p) }");
  LorrowObject done = runScript("return function() { calls++ }");
  updateLauncher(t.path.c_str(), progress, done, LorrowObject());
  ASSERT_EQ(pumpUntil(1), 1);
  // Progress posted late, after the done callback, would still be collected here and would break
  // the check that the last value is 100.
  launcher_test::pumpFor(100);
  LorrowObject a = LorrowVM::GetRootTable().GetValue("percents");
  std::vector<int> percents;
  for (SQInteger i = 0; i < a.Len(); i++)
    percents.push_back(int(a.GetValue(i).ToInteger()));
  // Guards the checks that follow: front and back need an entry, and the comparison of neighbours
  // would pass without testing anything if there were just one.
  ASSERT_GE(percents.size(), 2u);
  // The first 0 equals the start value: never posted; each later value differs from the one before.
  EXPECT_NE(percents.front(), 0);
  for (size_t i = 1; i < percents.size(); i++)
    EXPECT_NE(percents[i], percents[i - 1]) << i;
  EXPECT_EQ(percents.back(), 100);
}

TEST(LauncherRequests, UpdateThatCannotBeSavedAlertsAndCallsTheErrorCallback)
{
  if (!testutil::runsUnprivileged()) // a folder's mode does not stop the superuser
    return;
  Vm vm;
  // The alert is handed to the main thread as a delayed action, so this thread is named as that
  // one before the update starts.
  remember_main_thread();
  UpdateMaster m("PACKAGE BYTES");
  struct
  {
    const char *name;
    bool readOnlyFolder;
    std::string id;
  } cases[] = {
    // a file name longer than the file system allows: fails for root too
    {"name too long", false, std::string(300, 'K')},
    {"read-only folder", true, "KH"},
  };
  for (auto &c : cases)
  {
    testutil::TempFolder t;
    if (c.readOnlyFolder)
    {
      // The folder is made beforehand so that its write permission can be taken away; with mode
      // 0555 no file can be created in it.
      t.folder("launcher_upd");
      chmod((t / "launcher_upd").c_str(), 0555);
    }
    launcher().values.id = c.id;
    runScript("calls <- 0; done <- 0; errors <- 0");
    LorrowObject progress = runScript("return function(p) {}");
    LorrowObject done = runScript("return function() { calls++; done++ }");
    LorrowObject error = runScript("return function() { calls++; errors++ }");
    launcher_test::LogLines log;
    updateLauncher(t.path.c_str(), progress, done, error);
    EXPECT_EQ(pumpUntil(1), 1) << c.name;
    // Gives a second or a wrong callback time to arrive, so the exact counts below mean something.
    launcher_test::pumpFor(100);
    perform_delayed_actions(); // the alert is the main thread's, and nobody waits for it
    EXPECT_EQ(LorrowVM::GetRootTable().GetInt("errors", 0), 1) << c.name;
    EXPECT_EQ(LorrowVM::GetRootTable().GetInt("done", 0), 0) << c.name;
    EXPECT_TRUE(log.contains("[alert] ixvane/launcher_upd_caption | ixvane/err_save_file")) << c.name;
    // This line is written on the way to running the package, which must not happen when the file
    // could not be saved.
    EXPECT_FALSE(log.contains("Full updater command line")) << c.name;
    IxStringSetNoCase files;
    // The listing includes subfolders, so a partial file left anywhere below would be found.
    IxFs::listFiles(files, t / "launcher_upd", "*", true);
    EXPECT_TRUE(files.empty()) << c.name;
  }
  // The id is launcher-wide; the 300 letters must not end up in the file names or queries of later
  // tests.
  launcher().values.id = "KH";
}

TEST(LauncherRequests, GameNewsOverHttpsWithTheLaunchersCaBundle)
{
  Vm vm;
  testutil::TempFolder dir("sk_newspki");
  webstub::Pki pki;
  // A CA made for this test alone, so no registration from another test can make the fetch
  // succeed.
  ASSERT_TRUE(webstub::makeTestPki(dir.path, pki));
  webstub::Server srv(pki.serverCert, pki.serverKey);
  srv.route("GET", "/news", webstub::Reply::text("<p>news</p>"));
  srv.route("GET", "/gone", webstub::Reply::text("nope", 404));
  ASSERT_GT(srv.start(), 0);
  launcher_test::CaRegistrationsRestored restored("127.0.0.1"); // registered by this test's bundle
  // Must come before the first fetch: a host is registered once, with the bundle path that is set
  // at that moment.
  setCaBundleFilePath(pki.caCert);
  launcher_test::LogLines log;
  LorrowObject cb = recorder();
  // Only the launcher's CA bundle knows the test CA: the fetch succeeds only when it was registered.
  getGameNews((srv.url("/news") + "?lang=en").c_str(), cb);
  ASSERT_EQ(pumpUntil(1), 1);
  EXPECT_EQ(recorded(0), "<p>news</p>");
  // The query is passed on to the server in full, although the log leaves it out.
  EXPECT_EQ(srv.requests().at(0).query, "lang=en");

  getGameNews((srv.url("/gone") + "?token=s3").c_str(), cb);
  ASSERT_EQ(pumpUntil(2), 2);
  EXPECT_EQ(recorded(1), "null");
  launcher_test::pumpFor(100);
  EXPECT_EQ(launcher_test::recordedCalls(), 2); // once
  EXPECT_TRUE(log.has("HTTP request to " + srv.url("/gone") + " failed, error 22"));
  EXPECT_FALSE(log.contains("s3"));

  // Without a callback nobody could receive the news, and without a URL there is nothing to fetch;
  // both calls must return quietly.
  getGameNews(srv.url("/news").c_str(), LorrowObject());
  getGameNews(nullptr, cb);
  // During the script shutdown nothing is fetched or posted.
  launcher().script.shutdownEvent.set();
  getGameNews(srv.url("/news").c_str(), cb);
  launcher_test::pumpFor(300);
  // Reset before the checks, because the event is launcher-wide and later tests need requests to
  // work.
  launcher().script.shutdownEvent.reset();
  EXPECT_EQ(launcher_test::recordedCalls(), 2);
  // Only the very first fetch reached the server: the one without a callback and the one made
  // during the shutdown sent nothing.
  EXPECT_EQ(srv.count("/news"), 1u);
}

// A request still waiting for its reply when the launcher quits is stopped (the transfer logs it as
// terminated): it is no failure, and the script does not hear of it.
TEST(LauncherRequests, RequestStoppedAtQuitIsNoFailure)
{
  Vm vm;
  // The reply takes 3 s, much longer than the steps up to the cancel, so the request is still open
  // when it is stopped.
  SlowServer slow("GET", "/slow", 3000);
  ASSERT_GT(slow.port, 0);
  LorrowObject cb = recorder();
  launcher_test::LogLines log;
  getGameNews(slow.srv.url("/slow").c_str(), cb);
  // Waits up to 5 s for the request to reach the server; stopping it earlier would test a request
  // that was never sent.
  for (int i = 0; i < 500 && slow.srv.count("/slow") == 0; i++)
    usleep(10000);
  // The event is set before the cancel, so the shutdown is already on when the request ends. In
  // the other order the stopped request could be taken for a failed one and reach the script.
  launcher().script.shutdownEvent.set();
  IxHttp::cancelAll(IxHttp::instance());
  launcher_test::pumpFor(1500); // the transfer notices the stop within a second
  launcher().script.shutdownEvent.reset();
  EXPECT_FALSE(log.contains("failed")) << "a stopped request logged as a failure";
  EXPECT_EQ(launcher_test::recordedCalls(), 0);
}

TEST(LauncherRequests, UpdateDownloadFailsBackKeepingTheHost)
{
  Vm vm;
  testutil::TempFolder t;
  int closedPort;
  {
    // Started and destroyed at once to learn a port on which nothing listens any more. Connecting
    // to it is refused immediately, so the fail-back begins without waiting for a timeout.
    webstub::Server gone;
    closedPort = gone.start();
    ASSERT_GT(closedPort, 0);
  }
  UpdateMaster m("PACKAGE BYTES");
  // The configured master refuses connections; the fail-back address is the stand-in.
  std::string configured = "http://127.0.0.1:" + std::to_string(closedPort);
  // Set after the UpdateMaster is made, since its constructor puts its own address here and clears
  // the fail-back.
  launcher().values.ixpmasterUrl = configured;
  launcherBuildSettings().ixpmasterFailback = "127.0.0.1:" + std::to_string(m.srv.port());
  launcher().values.id = "KH";
  runScript("calls <- 0; done <- 0; errors <- 0");
  LorrowObject progress = runScript("return function(p) {}");
  LorrowObject done = runScript("return function() { calls++; done++ }");
  LorrowObject error = runScript("return function() { calls++; errors++ }");
  updateLauncher(t.path.c_str(), progress, done, error);
  ASSERT_EQ(pumpUntil(1), 1);
  EXPECT_EQ(LorrowVM::GetRootTable().GetInt("done", 0), 1);
  std::vector<webstub::Recorded> master;
  // The same server also delivers the package, so only the requests to the master's path are
  // picked out.
  for (const auto &r : m.srv.requests())
    if (r.path == "/launcher/update.php")
      master.push_back(r);
  // The first try went to the closed port and left no trace here; the single request is the
  // fail-back.
  ASSERT_EQ(master.size(), 1u);
  EXPECT_EQ(master[0].header("Host"), "127.0.0.1:" + std::to_string(closedPort)); // the URL's host kept
  EXPECT_NE(master[0].query.find("app_id=KH"), std::string::npos);
  EXPECT_NE(master[0].query.find("consist=1"), std::string::npos);
  // The setting outlives the test, and its port dies with m, so it is cleared for the tests that
  // follow.
  launcherBuildSettings().ixpmasterFailback.clear();
}
