// The launcher's own "script.nut" using the natives of scripts, JSON, files, the game folder, the news
// fetch and JSON posts, as a page would: results reach it through the message loop.
#include "tests/launcher/fixture/launcherFixture.h"
#include "tools/webstub/webStub.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace launchertest;

namespace
{
// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would end the helper and let the test go on.
#define NEED_KEY() \
  if (!*testPrivateKey()) \
  GTEST_SKIP() << "the build checks packages against an outside key"

// The prints at the top level run while the script loads. Calls that answer through a callback
// wait for onInitComplete, since their results arrive through the message loop. The launcher runs
// in another process, so the printed lines are how the test sees each native's result.
const char SCRIPT[] = R"(
let { getenv } = require("system")
let stub = getenv("SK_TEST_STUB_URL")
print("include " + includeScript("extra.nut") + " " + ::extraValue + " missing " + includeScript("missing.nut"))
let compiled = compileScript("later.nut")
print("compiled " + typeof compiled + " ran " + ("ranLater" in getroottable()))
print("json " + includeJson("data.json").a + " missing " + includeJson("missing.json").len())
print("path " + makeFullPath("a/b", "../c") + " full " + isFullPath("~/x") + " folder " + getFolder("a/b/c.txt"))
let res = getGameDir()
print("game dir " + res)
setMacGameFolder("G.app", "game", "G")
print("game dir now " + getGameDir())
print("fallback " + selfUpdateFallback() + " version " + getLauncherVersion())
print("saved " + saveFile(res + "/notes/a.txt", "x\r\ny") + " " + saveFile("/etc/sk_never_written.txt", "x") + " " +
  saveFile(res + "/n.txt", 5))
print("lines " + loadTextFile(res + "/notes/a.txt").len())
::onInitComplete <- function() {
  removeTree(res + "/notes", @() print("tree emptied " + fileExists(res + "/notes") + " " + findAllFiles(res + "/notes/*").len()))
  getGameNews(stub + "/news?lang=en", @(t) print("news " + t))
  getGameNews(stub + "/gone", @(t) print("gone " + t))
  httpPostJson(stub + "/echo", {b="2", a="1"}, @(r) print("posted " + r))
  httpPostJsonSync(stub + "/slow", [{a="1"}, {}], null)
}
)";
} // namespace

TEST(LauncherFileNatives, ScriptUsesFilesJsonAndPosts)
{
  NEED_KEY();
  webstub::Server srv;
  srv.route("GET", "/news", webstub::Reply::text("fresh"));
  // The body of a failed request must not reach the page: the script's callback gets null, which
  // is logged as "gone null".
  srv.route("GET", "/gone", webstub::Reply::text("no", 404));
  // Sends back the content type and body it received, so the page's own print shows what went over
  // the wire. The table {b="2", a="1"} arrives as {"a":"1","b":"2"}, with its keys in order.
  srv.route("POST", "/echo",
    [](const webstub::Recorded &r) { return webstub::Reply::text(r.header("Content-Type") + " " + r.body); });
  webstub::Reply slow = webstub::Reply::text("ok");
  slow.delayMs = 1000; // still running at the quit
  srv.route("POST", "/slow", slow);
  ASSERT_GT(srv.start(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port());
  // Must be set before the launcher starts, because a child process gets its environment at the
  // start; the script reads it with getenv.
  setenv("SK_TEST_STUB_URL", url.c_str(), 1);

  LauncherBundle b;
  std::map<std::string, std::string> files = minimalPackage();
  files["script.nut"] = SCRIPT;
  files["extra.nut"] = "::extraValue <- 42";
  // Running this file would create ranLater. The script only compiles it, so "compiled function
  // ran false" shows that compiling alone has no effect.
  files["later.nut"] = "::ranLater <- true";
  files["data.json"] = "{\"a\": \"from json\"}";
  ASSERT_TRUE(b.writePackage(files));
  LauncherProcess p(b, {});
  ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
  // The folder itself stays and only its content goes: it still exists ("true") and holds 0 files.
  EXPECT_TRUE(p.waitLog("tree emptied true 0", 10)) << p.currentLog();
  EXPECT_TRUE(p.waitLog("news fresh", 10)) << p.currentLog();
  EXPECT_TRUE(p.waitLog("gone null", 10)) << p.currentLog();
  EXPECT_TRUE(p.waitLog("posted application/json {\"a\":\"1\",\"b\":\"2\"}", 10)) << p.currentLog();
  // The quit is sent only after the answers above have been waited for; the slow post is the one
  // meant to be still open.
  p.send("quit");
  RunResult r = p.wait(30);
  unsetenv("SK_TEST_STUB_URL");
  EXPECT_EQ(r.status, 0) << r.log;
  for (const std::string &line : {
         std::string("include true 42 missing false"),
         std::string("couldn't include script missing.nut"),
         std::string("compiled function ran false"),
         std::string("json from json missing 0"),
         std::string("path a/c full true folder a/b"),
         "game dir " + b.resources,
         "game dir now " + b.app + "/Contents/G.app/Contents/Resources/game",
         std::string("fallback true version "),
         std::string("saved true false false"),
         std::string("Refused saveFile: /etc/sk_never_written.txt is outside the launcher's folders"),
         std::string("lines 2"),
         "HTTP request to " + url + "/gone failed, error 22",
         std::string("Created waitable event #0 for JSON sender"),
       })
    EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
  // The quit waited for the post that was still running.
  size_t waiting = r.log.find("Waiting for 1 waitable events..."), all = r.log.find("All waitable events occured");
  EXPECT_NE(waiting, std::string::npos) << r.log;
  EXPECT_NE(all, std::string::npos);
  EXPECT_LT(waiting, all);
  EXPECT_LT(all, r.log.find("Exit with code 0"));
  // The post is neither dropped nor repeated because of the quit.
  EXPECT_EQ(srv.count("/slow"), 1u);
  auto reqs = srv.requests();
  for (const auto &q : reqs)
    if (q.path == "/slow")
    {
      // The array goes out as one body, and its empty table stays as an empty object.
      EXPECT_EQ(q.body, "[{\"a\":\"1\"},{}]");
    }
}
