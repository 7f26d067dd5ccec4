// CDN configuration: the reply read into the downloader, the script's review and its answer, failures.
#include "tests/launcher/fakeDownloader/fakeDownloader.h"
#include "tests/launcher/fixture/testPki.h"
#include "launcher/base/caBundle.h"
#include "launcher/content/cdnConfig.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"
#include "ixvane/base/ixSys.h"
#include "ixvane/http/ixHttp.h"
#include "tests/launcher/scriptApi/launcherLogLines.h"
#include "tests/testUtil/tempFolder.h"
#include "tests/testUtil/waitUntil.h"
#include "tools/webstub/webStub.h"

#include <gtest/gtest.h>

using launcher_test::LogLines;

namespace
{
const webstub::Pki &pki() { return launcher_test::testPki(); }

// One reply carries the odd inputs the tests trace: a tracker named twice and an empty one, seeds
// with tier 0, a negative tier and no tier, an entry with no url, "https" given once as 1 and once
// as true, a speed with trailing letters, and a nested "silent" object.
const char *const SEEDS_REPLY = R"({"status":"OK","ip":"10.0.0.1","country":"nl",
  "trackers":["udp://b","udp://a","","udp://b"],"local_trackers":["udp://l"],"seed_trackers":["udp://s"],
  "seeds":[{"url":"http://s0/","tier":0},{"url":"http://s1/","tier":-3},{"url":"http://s2/"},{"tier":5},
           {"url":"http://s3/","tier":2,"https":1},{"url":"http://s4/","tier":2,"https":true}],
  "high_seeds":["http://h/"],"force_seeds":["http://f/"],"speed_min":-5,"speed_good":"700x","hb_check":30,
  "silent":{"conn":7}})";

class CdnTest : public ::testing::Test
{
protected:
  webstub::Server master{pki().serverCert, pki().serverKey};
  fakedl::FakeDownloader downloader;
  // Must be filled before setupCDN() sends its request: the route takes replies[min(i, size() -
  // 1)], and size() - 1 wraps around when the list is empty.
  std::vector<webstub::Reply> replies;
  std::atomic<size_t> requests{0};

  void SetUp() override
  {
    master.route("GET", "/launcher/cdn_conf.php", [this](const webstub::Recorded &) {
      size_t i = requests++;
      // The last reply repeats for every further request. With one reply, the second request has i
      // = 1 and gets replies[min(1, 0)], the same text again.
      return replies[std::min(i, replies.size() - 1)];
    });
    ASSERT_GT(master.start(), 0);
    IxHttp::instance().setCaBundle("localhost", pki().caCert);
    launcher().values.ixpmasterUrl = "https://localhost:" + std::to_string(master.port());
    launcherBuildSettings().ixpmasterFailback = "127.0.0.1:" + std::to_string(master.port());
    launcher().process.downloader = &downloader;
    LorrowVM::Init(0);
  }
  void TearDown() override
  {
    // A request's thread runs on past the line a test waited for (it ends by posting the release of the
    // script's callback): it must end before the queue does.
    IxHttp::cancelAll(IxHttp::instance());
    // The queue is emptied while the VM still runs, since what is queued can hold script objects.
    // The downloader is a member of the fixture, so the global pointer to it is cleared before the
    // fixture goes.
    scriptCbQueue().clear();
    LorrowVM::Shutdown();
    launcher().process.downloader = nullptr;
  }
  // EXPECT is used since a function that returns a value cannot use ASSERT. When compiling or
  // running fails, the test is marked failed and goes on with the result as it stands.
  LorrowObject run(const char *code)
  {
    LorrowObject closure, result;
    EXPECT_TRUE(LorrowVM::CompileBuffer(code, closure, "test"));
    EXPECT_TRUE(LorrowVM::RunScript(closure, result));
    return result;
  }
  // Pumps the queue until LINE is logged (a deadline a loaded sanitizer run stays far within).
  bool pumpUntil(const std::string &line, int ms = 120000)
  {
    // Only the sleeps count toward the limit, not the time the callbacks take: 120000 ms is 24000
    // rounds of 5 ms.
    for (int waited = 0; waited < ms; waited += 5)
    {
      // The queue is drained before the log is looked at, because the awaited line may be written
      // only after the worker has its answer from a callback that runs here.
      while (scriptCbQueue().processOne())
      {}
      if (LogLines::has(line))
        return true;
      IxSys::sleepMs(5);
    }
    return false;
  }
  // The table the script was offered, as "key=value" lines in key order.
  std::vector<std::string> offered()
  {
    std::vector<std::string> out;
    LorrowObject t = LorrowVM::GetRootTable().GetValue("offered");
    // The keys are sorted in the script, since a table's own order is not fixed and the tests
    // compare the whole list. The script callback under test must have stored its argument in
    // ::offered first.
    LorrowObject keys = run("local k = []; foreach (key, v in ::offered) k.append(key); k.sort(); return k");
    for (SQInteger i = 0; i < keys.Len(); i++)
    {
      const char *k = keys.GetValue(i).ToString();
      out.push_back(std::string(k) + "=" + t.GetValue(k).ToString());
    }
    return out;
  }
};
} // namespace

TEST_F(CdnTest, StatusAloneHandsOverOnlyTheSpeeds)
{
  replies = {webstub::Reply::text(R"({"status":"OK"})")};
  LogLines log;
  ASSERT_TRUE(setupCDN("x", "proj", "", LorrowObject()));
  ASSERT_TRUE(pumpUntil("HTTP seeds balancer speeds: 0 min; 0 desired"));
  EXPECT_TRUE(log.has("Our IP , country code "));
  // The three settings are handed over even when the reply names none of them, each as 0. The
  // empty tracker and seed lists lead to no call at all.
  EXPECT_EQ(downloader.calls(),
    (std::vector<std::string>{"setBalancerSpeeds 0 0", "setHighbandCheckInterval 0", "setSilentLimits 0 0"}));
  EXPECT_EQ(master.requests()[0].query, "proj=proj"); // no tag field for an empty tag
  EXPECT_FALSE(setupCDN("", "proj", "t", LorrowObject()));
  EXPECT_FALSE(setupCDN("x", "", "t", LorrowObject()));
}

TEST_F(CdnTest, ReplyWithoutScript)
{
  replies = {webstub::Reply::text(SEEDS_REPLY)};
  LogLines log;
  ASSERT_TRUE(setupCDN("x", "proj", "tag", LorrowObject()));
  // The log prints the minimum as an unsigned 32-bit number, so -5 shows as 4294967296 - 5 =
  // 4294967291, while the downloader below still gets -5. "700x" is read up to its first letter,
  // as 700.
  ASSERT_TRUE(pumpUntil("HTTP seeds balancer speeds: 4294967291 min; 700 desired"));
  EXPECT_TRUE(log.has("Our IP 10.0.0.1, country code nl"));
  EXPECT_EQ(downloader.calls(),
    (std::vector<std::string>{"addTrackers udp://a,udp://b", "addLocalTrackers udp://l", "addSeedTrackers udp://s",
      "addHttpSeed http://s0/ 1", "addHttpSeed http://s1/ 1", "addHttpSeed http://s2/ 1", "addHttpSeed http://s3/ 2",
      "addHttpSeed http://s4/ 2", "addHighbandHttpSeed http://h/", "forceHttpSeed http://f/", "setBalancerSpeeds -5 700",
      "setHighbandCheckInterval 30", "setSilentLimits 0 7"}));
  EXPECT_EQ(master.requests()[0].query, "proj=proj&tag=tag");
}

TEST_F(CdnTest, ScriptReviewsTheTable)
{
  replies = {webstub::Reply::text(SEEDS_REPLY)};
  LogLines log;
  // The answer is merged into the offered values by key, and a key it leaves out keeps its value.
  // http_seed_10_3 adds a seed of tier 3, http_seed_2_x has no number for its tier and gets 1, and
  // hb_check = true counts as 1.
  LorrowObject cb = run("return function(t) { ::offered <- t; return {min_speed = 1000, tracker_0 = \"\","
                        " http_seed_10_3 = \"http://ten/\", http_seed_2_x = \"http://two/\", hb_check = true} }");
  ASSERT_TRUE(setupCDN("x", "proj", "", cb));
  ASSERT_TRUE(pumpUntil("HTTP seeds balancer speeds: 1000 min; 700 desired"));
  // The script sees the trackers raw, with the empty and the repeated one. Seed keys are
  // http_seed_<index>_<tier>, with the tier already raised to 1. The entry without a url uses up
  // no index, while "https":1 adds a second entry under https: s3 takes 3 and 4, so s4 is 5. For
  // s4 "https":true adds none.
  EXPECT_EQ(offered(), (std::vector<std::string>{"country=nl", "good_speed=700", "hb_check=30", "http_seed_0_1=http://s0/",
                         "http_seed_1_1=http://s1/", "http_seed_2_1=http://s2/", "http_seed_3_2=http://s3/",
                         "http_seed_4_2=https://s3/", "http_seed_5_2=http://s4/", "local_tracker_0=udp://l", "min_speed=-5",
                         "tracker_0=udp://b", "tracker_1=udp://a", "tracker_2=", "tracker_3=udp://b"}));
  // Seeds in byte order of their keys ("_10_3" before "_1_1" and "_2_1"); tracker_0's copy of udp://b is gone, tracker_3 keeps it.
  EXPECT_EQ(downloader.calls(),
    (std::vector<std::string>{"addTrackers udp://a,udp://b", "addLocalTrackers udp://l", "addSeedTrackers udp://s",
      "addHttpSeed http://s0/ 1", "addHttpSeed http://ten/ 3", "addHttpSeed http://s1/ 1", "addHttpSeed http://s2/ 1",
      "addHttpSeed http://two/ 1", "addHttpSeed http://s3/ 2", "addHttpSeed https://s3/ 2", "addHttpSeed http://s4/ 2",
      "addHighbandHttpSeed http://h/", "forceHttpSeed http://f/", "setBalancerSpeeds 1000 700", "setHighbandCheckInterval 1",
      "setSilentLimits 0 7"}));
}

TEST_F(CdnTest, Failures)
{
  LogLines log;
  // The status is compared with case: "ok" is not "OK", so this reply is an error and its "error"
  // text goes into the log line.
  replies = {webstub::Reply::text(R"({"status":"ok","error":"maintenance"})")};
  LorrowObject cb = run("return function(t) { ::offered <- t }");
  ASSERT_TRUE(setupCDN("x", "proj", "", cb));
  ASSERT_TRUE(pumpUntil("CDN config error: ok (maintenance)"));
  // A wrongly posted review gets 50 ms to reach the queue and is then run, so the missing
  // ::offered shows that the script was not asked.
  IxSys::sleepMs(50);
  while (scriptCbQueue().processOne())
  {}
  EXPECT_FALSE(LorrowVM::GetRootTable().Exists("offered"));
  EXPECT_TRUE(downloader.calls().empty());

  // The counter starts again, so that the 2 expected below are the main call and the fail-back
  // call of this part alone.
  requests = 0;
  replies = {webstub::Reply::text("not json")};
  ASSERT_TRUE(setupCDN("x", "proj", "", cb));
  // The first reply and the fail-back's are both refused; the second refusal is the last step.
  EXPECT_TRUE(log.waitForCount("Couldn't parse CDN config", 2));
  EXPECT_EQ(requests.load(), 2u);
  EXPECT_EQ(log.count("Couldn't parse CDN config"), 2u);
  std::string url = launcher().values.ixpmasterUrl + "/launcher/cdn_conf.php";
  EXPECT_EQ(log.count("Couldn't work with " + url + ", doing failback call"), 1u);
  EXPECT_TRUE(downloader.calls().empty());
}

TEST_F(CdnTest, ShutdownDuringTheReview)
{
  replies = {webstub::Reply::text(SEEDS_REPLY)};
  LogLines log;
  LorrowObject cb = run("return function(t) { ::offered <- t }");
  ASSERT_TRUE(setupCDN("x", "proj", "", cb));
  EXPECT_TRUE(log.waitFor("Our IP 10.0.0.1, country code nl", 120000));
  // The review is posted and waits; nobody pumps the queue.
  EXPECT_TRUE(testutil::waitUntil([] { return scriptCbQueue().size() == 1; }, 120000));
  launcher().script.shutdownEvent.set();
  bool ended = log.waitFor("CDN config terminated due to application stop", 120000);
  // The event belongs to the global launcher context and is reset before the check, so that a
  // failure here does not leave later tests in a stopping launcher.
  launcher().script.shutdownEvent.reset();
  EXPECT_TRUE(ended);
  // The worker gets 100 ms after its last log line, in which a wrong hand-over to the downloader
  // would show up in calls().
  IxSys::sleepMs(100);
  EXPECT_TRUE(downloader.calls().empty());
}
