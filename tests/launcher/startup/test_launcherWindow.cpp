// The launcher's window as a process shows it: the page engine's loading failures, the window sized from
// "settings.blk" and the page, and the page's control commands.
#include "tests/launcher/fixture/launcherFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace launchertest;

#define NEED_KEY() \
  if (!*testPrivateKey()) \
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
    "Reposition window to 560x229", "Message loop started", "<button id=\"play\">Play</button><!--c-->", "rect #play 0 0 0 0",
    "No element matches nothing-here", "Quit command received"};
  size_t at = 0;
  for (const char *line : order)
  {
    size_t next = r.log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << r.log;
    at = next;
  }
}

namespace
{
// A page whose elements name the functions of its script; each function prints what it saw.
const char EVENT_PAGE[] = "<html><body>"
                          "<div id=box onClick=onBox><span id=inner>x</span></div>"
                          "<div id=pad onMouseDown=onDown onMouseUp=onUp>pad</div>"
                          "<select id=sel onChange=onSel><option value=a onChange=onOption>A</option>"
                          "<option value=b>B</option></select>"
                          "<input type=checkbox id=cb onClick=onCbClick onChange=onCb>"
                          "<input id=ed onChange=onEdit>"
                          "<button id=play onClick=onPlay>Play</button>"
                          "</body></html>";
const char EVENT_SCRIPT[] = R"(
::onBox <- @() print("called onBox")
::onDown <- @() print("called onDown")
::onUp <- @() print("called onUp")
::onSel <- @() print("called onSel " + getValue("sel"))
::onOption <- @() print("called onOption")
::onCbClick <- @() print("called onCbClick")
::onCb <- @() print("called onCb " + isChecked("cb"))
::onEdit <- @() print("called onEdit " + getValueStr("ed", "?"))
::onPlay <- @() print("called onPlay")
)";
} // namespace

// The control commands act as the user would, and the page's attributes reach the script's functions.
TEST(LauncherWindow, PageEventsCallTheScriptsFunctionsOnce)
{
  NEED_KEY();
  LauncherBundle b;
  std::map<std::string, std::string> files = minimalPackage();
  files["main.html"] = EVENT_PAGE;
  files["script.nut"] = EVENT_SCRIPT;
  ASSERT_TRUE(b.writePackage(files));
  LauncherProcess p(b, {});
  ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
  struct Case
  {
    const char *command;
    const char *calls; // the "called ..." lines it gives, in order, "|" between them
  } cases[] = {
    {"click #inner", "onBox"},
    {"click #inner 2", ""},
    {"down #pad 2", ""},
    {"down #pad 3", ""},
    {"down #pad", "onDown"},
    {"up #pad", "onUp"},
    {"select #sel b", "onSel b"},
    {"input #ed hello", "onEdit hello"},
    {"dump", ""},
    {"click #cb", "onCbClick|onCb true"},
    {"click #play", "onPlay"},
    {"dump", ""},
  };
  std::vector<std::string> dumps;
  int n = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.command);
    size_t from = p.currentLog().size();
    ASSERT_TRUE(p.send(c.command));
    // a marker of its own after each command: what lies between is that command's doing
    std::string marker = "No element matches #after" + std::to_string(++n) + "\n";
    ASSERT_TRUE(p.send("rect #after" + std::to_string(n)));
    ASSERT_TRUE(p.waitLog(marker, 10)) << p.currentLog();
    std::string log = p.currentLog();
    std::string part = log.substr(from, log.find(marker, from) - from);
    std::string got;
    for (size_t at = part.find("called "); at != std::string::npos; at = part.find("called ", at + 1))
      got += (got.empty() ? "" : "|") + part.substr(at + 7, part.find('\n', at) - at - 7);
    EXPECT_EQ(got, c.calls) << part;
    if (std::string(c.command) == "dump")
      dumps.push_back(part);
  }
  // A button's click parks the focus on one input put first into the document; the checkbox's change did so
  // already, the button's click adds no second one.
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_NE(dumps[0].find("<html><head></head><body>"), std::string::npos) << dumps[0];
  EXPECT_NE(dumps[1].find("<html><input><head></head><body>"), std::string::npos) << dumps[1];
  EXPECT_EQ(countLines(dumps[1], "<input>"), 1) << dumps[1];
  p.send("quit");
  RunResult r = p.wait(20);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.log.find("called onOption"), std::string::npos);
}

// The menu's "Reload Skin" (shown with "-reload") mounts the package again, keeps the page and runs the
// scripts anew: the script finds the text its first run left in the page.
TEST(LauncherWindow, ReloadSkinKeepsThePageAndRestartsTheScripts)
{
  NEED_KEY();
  LauncherBundle b;
  std::map<std::string, std::string> files = minimalPackage();
  files["script.nut"] = R"(
::onWindowCreated <- @() print("window created")
::onInitComplete <- function() {
  setText("t", getValueStr("t", "") + "+")
  print("page text " + getValueStr("t", ""))
}
)";
  ASSERT_TRUE(b.writePackage(files));
  LauncherProcess p(b, {"-reload"});
  ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
  ASSERT_TRUE(p.send("menu Reload Skin"));
  ASSERT_TRUE(p.waitLog("Reload complete", 20)) << p.currentLog();
  p.send("quit");
  RunResult r = p.wait(20);
  EXPECT_EQ(r.status, 0) << r.log;
  const char *order[] = {"Loaded skin main.html", "window created", "page text test+\n", "Message loop started", "Reloading...",
    "Window size 800x600", "Sciter content size", "window created", "page text test++\n", "Reload complete",
    "Quit command received"};
  size_t at = 0;
  for (const char *line : order)
  {
    size_t next = r.log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << r.log;
    at = next;
  }
  EXPECT_EQ(countLines(r.log, "Loaded skin main.html"), 1) << r.log;
}
