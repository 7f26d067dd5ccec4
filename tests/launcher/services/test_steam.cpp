// The store client integration over the fake library: the environment natives, each way the library can
// fail, the window-ready call in either order, and a quit while the library still initialises.
#include "tests/engine2/engineLogLines.h"
#include "ixvane/base/ixThread.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/steam.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace
{
using testutil::readFile;

// Gives each script thread up to 10 seconds to end. steamInit leaves the library's start to such a
// thread, so its outcome can be checked only after this.
void waitScriptThreads()
{
  for (IxBetterThread *t : launcher().script.threads.members())
    t->waitDone(10000);
}

// A bundle with the fake library, the process under the store client, the fake's MODE and DELAY.
struct SteamRun
{
  testutil::TempFolder tmp{"sk_steam"};
  std::string log;
  SteamRun(const char *mode, int delay_ms = 0)
  {
    std::string frameworks = tmp.folder("B.app/Contents/Frameworks");
    // The fake is linked in under the name and folder where steamInit looks for the library in a
    // bundle.
    EXPECT_EQ(symlink(SK_STEAM_FAKE, (frameworks + "/libsteam_api.dylib").c_str()), 0);
    launcher().seams.steamBundle = tmp / "B.app";
    log = tmp / "fake.log";
    setenv("SteamAppId", "480", 1);
    setenv("SKSTEAMFAKE_MODE", mode, 1);
    setenv("SKSTEAMFAKE_LOG", log.c_str(), 1);
    setenv("SKSTEAMFAKE_DELAY_MS", std::to_string(delay_ms).c_str(), 1);
  }
  ~SteamRun()
  {
    // The thread has to end before the shutdown, and both come before the bundle path and the
    // variables are cleared. tmp, a member, is removed last.
    waitScriptThreads();
    steamShutdown();
    launcher().seams.steamBundle.clear();
    for (const char *v : {"SteamAppId", "SKSTEAMFAKE_MODE", "SKSTEAMFAKE_LOG", "SKSTEAMFAKE_DELAY_MS"})
      unsetenv(v);
  }
  // The fake's log so far. It grows over the run, so later expectations repeat the earlier calls.
  std::string calls() const { return readFile(log); }
};
} // namespace

TEST(Steam, EnvironmentNatives)
{
  // A variable whose name begins with SteamAppId is enough to count as launched, but the id is
  // read from SteamAppId itself. Its leading digits count: "12ab" gives 12. SteamAppI is one
  // letter short and does nothing.
  struct Case
  {
    std::vector<std::pair<const char *, const char *>> env;
    bool launched;
    int appId;
  } cases[] = {
    {{}, false, 0},
    {{{"SteamAppIdFoo", "1"}}, true, 0},
    {{{"SteamAppId", "480"}}, true, 480},
    {{{"SteamAppId", "12ab"}}, true, 12},
    {{{"SteamAppIdFoo", "1"}, {"SteamAppId", "7"}}, true, 7},
    {{{"SteamAppI", "1"}}, false, 0},
  };
  for (const Case &c : cases)
  {
    for (const auto &e : c.env)
      setenv(e.first, e.second, 1);
    EXPECT_EQ(is_launched_from_steam(), c.launched) << c.env.size();
    EXPECT_EQ(get_steam_appid(), c.appId) << c.env.size();
    // A variable left behind would make the next case count as launched.
    for (const auto &e : c.env)
      unsetenv(e.first);
  }
}

TEST(Steam, WithoutTheStoreClientOrItsLibraryNothingLoads)
{
  engine_test::LogCapture cap(true);
  // Three refusals, each one step further than the last: no store client variable, no library
  // file, and a file that cannot be loaded. Each returns false with a log line of its own.
  EXPECT_FALSE(steamInit());
  EXPECT_TRUE(cap.has("Not using Steam API because isn't running under Steam"));
  testutil::TempFolder tmp("sk_steam");
  launcher().seams.steamBundle = tmp / "B.app";
  setenv("SteamAppId", "480", 1);
  EXPECT_FALSE(steamInit());
  EXPECT_TRUE(cap.has(tmp.path + "/B.app/Contents/Frameworks/libsteam_api.dylib not found, Steam API inaccessible"));
  tmp.file("B.app/Contents/Frameworks/libsteam_api.dylib", "not a library");
  EXPECT_FALSE(steamInit());
  EXPECT_TRUE(cap.has("Couldn't load " + tmp.path + "/B.app/Contents/Frameworks/libsteam_api.dylib, Steam API inaccessible"));
  unsetenv("SteamAppId");
  launcher().seams.steamBundle.clear();
}

TEST(Steam, EachLibraryFaceAndFailure)
{
  struct Case
  {
    const char *mode;
    const char *line;  // the log line of the outcome
    const char *calls; // what the library saw up to the window-ready call
    bool ready;
  } cases[] = {
    {"utils", "Steam API initialized", "SteamAPI_Init\nSteamUtils\n", true},
    {"client", "Steam API initialized",
      "SteamAPI_Init\nSteamInternal_CreateInterface SteamClient017\nSteamAPI_GetHSteamPipe\nGetISteamUtils SteamUtils009 7\n",
      true},
    {"init_false", "SteamAPI_Init() returned false", "SteamAPI_Init\n", false},
    {"utils_null", "SteamUtils() returned NULL", "SteamAPI_Init\nSteamUtils\n", false},
    {"none", "Both SteamUtils() and SteamInternal_CreateInterface() not found in steam_api.dll", "SteamAPI_Init\n", false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.mode);
    engine_test::LogCapture cap(true);
    SteamRun run(c.mode);
    // True means only that the start is under way, so it holds for the failing modes too. Success
    // shows later, in steamReady and the log.
    ASSERT_TRUE(steamInit());
    waitScriptThreads();
    EXPECT_TRUE(cap.has(c.line));
    EXPECT_EQ(steamReady(), c.ready);
    EXPECT_EQ(run.calls(), c.calls);
    // Called after failed starts as well, where it must not reach the library.
    steamOnWindowReady();
    steamShutdown();
    // A failed start closes the library without its shutdown; a ready one gets both calls once.
    EXPECT_EQ(run.calls(), std::string(c.calls) + (c.ready ? "windowReady 1\nSteamAPI_Shutdown\n" : ""));
    EXPECT_FALSE(steamReady());
  }
}

TEST(Steam, WindowReadyCallHappensOnceInEitherOrder)
{
  for (bool windowFirst : {true, false})
  {
    SCOPED_TRACE(windowFirst ? "window first" : "thread first");
    engine_test::LogCapture cap(true);
    // With 200 ms of delay the window is ready while the library still starts, so the call has to
    // be kept until the start is done. Without delay the thread is waited for and the window call
    // comes last.
    SteamRun run("utils", windowFirst ? 200 : 0);
    ASSERT_TRUE(steamInit());
    if (windowFirst)
      steamOnWindowReady();
    waitScriptThreads();
    if (!windowFirst)
      steamOnWindowReady();
    EXPECT_EQ(run.calls(), "SteamAPI_Init\nSteamUtils\nwindowReady 1\n");
    steamShutdown();
    // The second shutdown must add nothing to the fake's log.
    steamShutdown();
    EXPECT_EQ(run.calls(), "SteamAPI_Init\nSteamUtils\nwindowReady 1\nSteamAPI_Shutdown\n");
  }
}

TEST(Steam, QuitDuringASlowInitMakesNoShutdownCall)
{
  engine_test::LogCapture cap(true);
  SteamRun run("utils", 300);
  ASSERT_TRUE(steamInit());
  steamOnWindowReady();
  // After 50 ms the thread is inside the library's init, with about 250 of the 300 ms still to go
  // when it is told to stop.
  usleep(50000);
  launcher().script.threads.stopAll();
  EXPECT_FALSE(steamReady());
  steamShutdown();
  // The stopped start goes no further than init: no SteamUtils, no window call although the window
  // was ready, and no shutdown for a library that never became ready.
  EXPECT_EQ(run.calls(), "SteamAPI_Init\n");
}
