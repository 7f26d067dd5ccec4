// Game version natives against a real session and a package master on 127.0.0.1.
#include "tests/launcher/fixture/testPki.h"
#include "launcher/base/caBundle.h"
#include "tests/launcher/scriptApi/caRegistrations.h"
#include "launcher/content/gameVersion.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"
#include "ixvane/base/ixSys.h"
#include "ixvane/session/ixSession.h"
#include "tests/launcher/scriptApi/launcherLogLines.h"
#include "tests/testUtil/tempFolder.h"
#include "tools/webstub/webStub.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <fstream>

using launcher_test::LogLines;

namespace
{
const webstub::Pki &pki() { return launcher_test::testPki(); }

std::string queryValue(const std::string &query, const std::string &key)
{
  for (const std::string &kv : IxStr::split(query, '&'))
    if (kv.compare(0, key.size() + 1, key + "=") == 0)
      return kv.substr(key.size() + 1);
  return "";
}

class VersionTest : public ::testing::Test
{
protected:
  launcher_test::CaRegistrationsRestored restored{"127.0.0.1"}; // registered by the test CA's bundle
  webstub::Server master{pki().serverCert, pki().serverKey};
  std::map<std::string, webstub::Reply> versions; // by tag
  std::atomic<int> versionRequests{0};
  std::atomic<int> replyDelayMs{0};
  testutil::TempFolder dir{"sk_l5ver"};

  void SetUp() override
  {
    master.route("GET", "/ixitem/get_version.php", [this](const webstub::Recorded &r) {
      versionRequests++;
      IxSys::sleepMs(replyDelayMs.load());
      auto it = versions.find(queryValue(r.query, "tag"));
      return it == versions.end() ? webstub::Reply::text("NOITEM") : it->second;
    });
    ASSERT_GT(master.start(), 0);
    setCaBundleFilePath(pki().caCert);
    launcher().process.session = IxSession::create(nullptr);
    launcher().process.session->setOptionString(19, "127.0.0.1"); // the session's own fail-back reaches this master too
    LorrowVM::Init(0);
    run("::results <- []");
    overrideIxpmaster(("https://127.0.0.1:" + std::to_string(master.port())).c_str());
  }
  void TearDown() override
  {
    launcher().script.shutdownEvent.set();
    launcher().script.threads.stopAll();
    scriptCbQueue().clear();
    launcher().script.shutdownEvent.reset();
    LorrowVM::Shutdown();
    launcher().process.session->release();
    launcher().process.session = nullptr;
  }
  LorrowObject run(const char *code)
  {
    LorrowObject closure, result;
    EXPECT_TRUE(LorrowVM::CompileBuffer(code, closure, "test"));
    EXPECT_TRUE(LorrowVM::RunScript(closure, result));
    return result;
  }
  LorrowObject recorder() { return run("return function(v) { ::results.append(v) }"); }
  // Until the session's last request has ended on its thread: the result reaches the script before that, and
  // a check meeting a running one is refused.
  void sessionIdle()
  {
    IxSession *s = static_cast<IxSession *>(launcher().process.session);
    for (int i = 0; i < 2000; i++)
    {
      s->reapFinishedActions();
      {
        IxMutexLock l(s->sessionLock);
        if (std::all_of(std::begin(s->actions), std::end(s->actions), [](const void *a) { return !a; }))
          return;
      }
      IxSys::sleepMs(5);
    }
    ADD_FAILURE() << "the session's request never ended";
  }
  // The script values received, as text ("null", "true", "1"), after pumping the queue until N arrived.
  std::vector<std::string> results(size_t n, int ms = 15000)
  {
    std::vector<std::string> out;
    for (int waited = 0;; waited += 5)
    {
      while (scriptCbQueue().processOne())
      {}
      LorrowObject list = LorrowVM::GetRootTable().GetValue("results");
      if (size_t(list.Len()) >= n || waited > ms)
      {
        for (SQInteger i = 0; i < list.Len(); i++)
        {
          LorrowObject v = list.GetValue(i);
          out.push_back(v.IsNull()               ? "null"
                        : v.GetType() == OT_BOOL ? (v.ToBool() ? "true" : "false")
                                                 : std::to_string(v.ToInteger()));
        }
        return out;
      }
      IxSys::sleepMs(5);
    }
  }
  std::string package(const char *project, const char *version)
  {
    std::string path = dir / (std::string(project) + ".ixp");
    std::string v = version;
    std::ofstream(path) << "d3:ixpd7:project" << strlen(project) << ":" << project << "7:version" << v.size() << ":" << v << "ee";
    return path;
  }
};
} // namespace

TEST_F(VersionTest, CompareGameVersions)
{
  versions["a"] = webstub::Reply::text("1.2.10");
  versions["b"] = webstub::Reply::text("1.2.9");
  LogLines log;
  compareGameVersions("proj", "same", "same", recorder());
  EXPECT_EQ(results(1), std::vector<std::string>{"0"});
  EXPECT_TRUE(log.has("Tags are equal for project proj, nothing to compare"));
  EXPECT_EQ(versionRequests.load(), 0);

  compareGameVersions("proj", "a", "b", recorder());
  EXPECT_EQ(results(2), (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(log.has("Project proj tag a version 1.2.10"));
  EXPECT_EQ(versionRequests.load(), 2);

  compareGameVersions("proj", "unknown", "a", recorder());
  EXPECT_EQ(results(3), (std::vector<std::string>{"0", "1", "0"}));
  EXPECT_TRUE(log.has("Couldn't get version for project proj tag unknown"));
  EXPECT_EQ(versionRequests.load(), 3); // one request only

  compareGameVersions("", "a", "b", recorder());
  compareGameVersions("proj", "a", "b", LorrowObject());
  EXPECT_EQ(results(4, 300).size(), 3u);
}

TEST_F(VersionTest, CheckGameVersion)
{
  LogLines log;
  // No package file: true during the call, no request.
  checkGameVersion(dir.path.c_str(), "proj", "", recorder(), 0);
  EXPECT_TRUE(log.has(dir / "proj.ixp not found"));
  EXPECT_EQ(results(1, 0), std::vector<std::string>{"true"});
  EXPECT_EQ(versionRequests.load(), 0);

  package("proj", "1.0");
  versions[""] = webstub::Reply::text("1.0");
  versions["new"] = webstub::Reply::text("2.0");
  checkGameVersion(dir.path.c_str(), "proj", "", recorder(), 0);
  EXPECT_EQ(results(2), (std::vector<std::string>{"true", "false"}));
  sessionIdle();
  checkGameVersion(dir.path.c_str(), "proj", "new", recorder(), 0);
  EXPECT_EQ(results(3), (std::vector<std::string>{"true", "false", "true"}));

  // A master failing twice (first and fail-back): null, not "no update".
  sessionIdle();
  versions[""] = webstub::Reply::text("x", 500);
  launcherBuildSettings().ixpmasterFailback = "127.0.0.1:" + std::to_string(master.port());
  checkGameVersion(dir.path.c_str(), "proj", "", recorder(), 0);
  EXPECT_EQ(results(4), (std::vector<std::string>{"true", "false", "true", "null"}));
  EXPECT_TRUE(log.contains("Couldn't check version of project proj, status "));
  sessionIdle();
  EXPECT_EQ(check_game_update(dir.path.c_str(), "proj", "", nullptr), 2);
  sessionIdle();

  // The periodic checker starts once.
  checkGameVersion(dir.path.c_str(), "proj", "new", recorder(), 60);
  checkGameVersion(dir.path.c_str(), "proj", "new", recorder(), 60);
  EXPECT_EQ(results(6).size(), 6u);
  int checkers = 0;
  for (IxBetterThread *t : launcher().script.threads.members())
    checkers += t->getName() == "Periodic version check";
  EXPECT_EQ(checkers, 1);
}

// A check asked while the session runs another (a version check, the fetch of an offered package) waits
// for it: failed at once, the page read it as "no update" and showed Play until the next check.
TEST_F(VersionTest, ACheckMeetingARunningOneWaitsForIt)
{
  LogLines log;
  package("proj", "1.0");
  versions[""] = webstub::Reply::text("1.0");
  versions["new"] = webstub::Reply::text("2.0");
  replyDelayMs = 500; // the first is still on its way when the second is asked
  checkGameVersion(dir.path.c_str(), "proj", "", recorder(), 0);
  checkGameVersion(dir.path.c_str(), "proj", "new", recorder(), 0);
  EXPECT_EQ(results(2, 120000), (std::vector<std::string>{"false", "true"}));
  EXPECT_EQ(versionRequests.load(), 2);
  EXPECT_FALSE(log.contains("Couldn't check version"));
  sessionIdle();
}

// A check that ends once the shutdown began (the launcher stops every request then) failed nothing: the
// log says it was stopped and holds no alarm.
TEST_F(VersionTest, ACheckEndingInTheShutdownIsNoAlarm)
{
  LogLines log;
  package("proj", "1.0");
  versions[""] = webstub::Reply::text("x", 500);
  launcherBuildSettings().ixpmasterFailback = "127.0.0.1:" + std::to_string(master.port());
  launcher().script.shutdownEvent.set();
  checkGameVersion(dir.path.c_str(), "proj", "", recorder(), 0);
  EXPECT_TRUE(log.waitFor("Version check of project proj stopped by the shutdown"));
  sessionIdle();
  EXPECT_FALSE(log.contains("Couldn't check version"));
  EXPECT_TRUE(results(1, 200).empty()); // and no script call after the shutdown
}

TEST_F(VersionTest, OverrideIxpmasterTakesOnlyHttpsOfAllowedHosts)
{
  LogLines log;
  std::string before = launcher().values.ixpmasterUrl;
  for (const char *bad : {"http://127.0.0.1:1", "https://evil.example", "https://user@127.0.0.1", "https://127.0.0.1/x",
         "https://127.0.0.1:1?q", "HTTPS://127.0.0.1", "https://127.0.0.1:0", "https://127.0.0.1:99999"})
  {
    overrideIxpmaster(bad);
    EXPECT_TRUE(log.has(std::string("Couldn't override package master with ") + bad + ": not an https URL of an allowed host"))
      << bad;
    EXPECT_EQ(launcher().values.ixpmasterUrl, before) << bad;
  }
  // Neither session endpoint moved either.
  IxSession *session = static_cast<IxSession *>(launcher().process.session);
  EXPECT_EQ(session->field(&IxSession::versionUrl), before + "/ixitem/get_version.php");
  EXPECT_EQ(session->field(&IxSession::ixpUrl), before + "/ixitem/get_ixp.php");
  overrideIxpmaster("https://localhost:8443");
  EXPECT_EQ(launcher().values.ixpmasterUrl, "https://localhost:8443");
  overrideIxpmaster("");
  EXPECT_EQ(launcher().values.ixpmasterUrl, "");
  EXPECT_EQ(session->field(&IxSession::versionUrl), "/ixitem/get_version.php");
  EXPECT_EQ(session->field(&IxSession::ixpUrl), "/ixitem/get_ixp.php");
}

TEST_F(VersionTest, LocalVersion)
{
  EXPECT_STREQ(getLocalGameVersion(dir.path.c_str(), "proj"), "");
  package("proj", "3.1");
  EXPECT_STREQ(getLocalGameVersion(dir.path.c_str(), "proj"), "3.1");
  EXPECT_STREQ(getLocalGameVersion("", "proj"), "");
}
