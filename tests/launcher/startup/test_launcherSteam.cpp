// The launcher started by the store client: the bundle's library initialised, the window-ready call once
// the window exists, the library shut down at quit.
#include "tests/launcher/fixture/launcherFixture.h"
#include "tests/testUtil/readFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace launchertest;

TEST(LauncherSteam, StartedByTheStoreClient)
{
  if (!*testPrivateKey())
    GTEST_SKIP() << "the build checks packages against an outside key";
  LauncherBundle b;
  ASSERT_TRUE(b.writePackage(minimalPackage()));
  ASSERT_EQ(symlink(SK_STEAM_FAKE, (b.app + "/Contents/Frameworks/libsteam_api.dylib").c_str()), 0);
  std::string calls = b.tmp / "steam.log";
  setenv("SteamAppId", "480", 1);
  setenv("SKSTEAMFAKE_LOG", calls.c_str(), 1);
  LauncherProcess p(b, {});
  unsetenv("SteamAppId");
  unsetenv("SKSTEAMFAKE_LOG");
  ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
  EXPECT_TRUE(p.waitLog("Steam API initialized", 10)) << p.currentLog();
  p.send("quit");
  RunResult r = p.wait(20);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testutil::readFile(calls), "SteamAPI_Init\nSteamUtils\nwindowReady 1\nSteamAPI_Shutdown\n");
}
