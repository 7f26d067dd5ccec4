// The launcher's window as a process shows it: the page engine's loading failures, the window sized from
// "settings.blk" and the page, and the page's control commands.
#include "launcher/fixture/launcherFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace launchertest;

#define NEED_KEY()                                                          \
  if (!*testPrivateKey())                                                   \
  GTEST_SKIP() << "the build checks packages against an outside key"

TEST(LauncherWindow, MissingEngineEndsTheProcessWithItsReason)
{
  NEED_KEY();
  struct Case
  {
    const char *what;
    const char *replacement; // put in place of the engine library; null: none there
    const char *line;
  } cases[] = {
    {"no library", nullptr, "[SAPI] Unable to load library: sciter-linux-64.so"},
    {"a library without the entry", "/lib/x86_64-linux-gnu/libz.so.1", "[SAPI] Unable to get symbol: SciterAPI"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    if (c.replacement && access(c.replacement, R_OK) != 0)
    {
      ADD_FAILURE() << c.replacement << " missing";
      continue;
    }
    LauncherBundle b;
    ASSERT_TRUE(b.writePackage(minimalPackage()));
    ASSERT_EQ(unlink(b.engineLibrary.c_str()), 0);
    if (c.replacement)
    {
      ASSERT_EQ(symlink(c.replacement, b.engineLibrary.c_str()), 0);
    }
    RunResult r = runLauncher(b, {});
    EXPECT_EQ(r.status, 1) << r.log;
    size_t init = r.log.find("Initializing Sciter...");
    ASSERT_NE(init, std::string::npos) << r.log;
    EXPECT_NE(r.log.find(c.line, init), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Sciter successfully initialized"), std::string::npos);
    EXPECT_EQ(r.log.find("Message loop started"), std::string::npos);
  }
}

TEST(LauncherWindow, SizedFromSettingsAndPageAndAnswersControlCommands)
{
  NEED_KEY();
  LauncherBundle b;
  std::map<std::string, std::string> files = minimalPackage();
  files["settings.blk"] = "appIdMac:t=\"TEST\"\nsize:ip2=640,480\n";
  files["main.html"] = "<html style='width:800px;height:600px'><body><div id=menu class=menu>"
                       "<button id=play>Play</button><!--c--></div></body></html>";
  ASSERT_TRUE(b.writePackage(files));
  LauncherProcess p(b, {});
  ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
  p.send("dump");
  p.send("rect #play");
  p.send("click nothing-here");
  p.send("quit");
  RunResult r = p.wait(20);
  EXPECT_EQ(r.status, 0) << r.log;
  // The fake screen is 1920x1080 with a 22 pixel title bar.
  const char *order[] = {"Loaded skin main.html", "Window size 640x480", "Sciter content size 800x600",
    "Reposition window to 560x229", "Message loop started",
    "<button id=\"play\">Play</button><!--c-->", "rect #play 0 0 0 0", "No element matches nothing-here",
    "Quit command received"};
  size_t at = 0;
  for (const char *line : order)
  {
    size_t next = r.log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << r.log;
    at = next;
  }
}
