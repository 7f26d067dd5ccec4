// The system natives as "script.nut" calls them through the launcher's registry: the natives with a
// fixed answer on this platform give their answer and never call the callback they are given, and the
// natives with behaviour answer as a page script sees them.
#include "tests/launcher/fixture/launcherFixture.h"

#include <gtest/gtest.h>

using namespace launchertest;

namespace
{
// Each row: a script expression and the value it must give (a script literal).
const char SCRIPT[] = R"NUT(
::called <- 0
local cb = function(...) { ::called += 1 }
local rows = [
  ["regKeyExists(1, \"k\")", false],
  ["regValueExists(1, \"k\", \"n\")", false],
  ["getRegString(1, \"k\", \"n\", \"dflt\")", "dflt"],
  ["getRegInt(1, \"k\", \"n\", 42)", 42],
  ["setRegString(1, \"k\", \"n\", \"v\")", false],
  ["setRegInt(1, \"k\", \"n\", 5)", false],
  ["deleteRegKey(1, \"k\")", false],
  ["deleteRegValue(1, \"k\", \"n\")", false],
  ["getRegPath()", ""],
  ["isWindows64()", false],
  ["isWindowsXP()", false],
  ["isWindows10OrGreater()", false],
  ["isAdmin()", false],
  ["haveSSE41()", true],
  ["dllExportExist(\"a.dll\", \"f\")", false],
  ["minimize()", null],
  ["minimizeToTray()", null],
  ["setTrayIconTooltip(\"t\")", null],
  ["displayTrayBalloon(\"a\", \"b\")", null],
  ["pingHost(\"127.0.0.1\")", false],
  ["pingHostAsync(\"127.0.0.1\", cb)", null],
  ["shellExecuteAsync(\"/bin/true\", \"\", \"\", cb)", false],
  ["executeProcess(\"/bin/true\", \"\", \"\", 1)", false],
  ["executeProcessAndWait(\"/bin/true\", \"\", \"\")", false],
  ["executeProcessAndWaitAsync(\"/bin/true\", \"\", \"\", true, cb)", false],
  ["getSystemSubLang()", ""],
  ["getDmmUserId()", ""],
  ["getDmmToken()", ""],
  ["isLaunchedFromEpic()", false],
  ["isEpicLoggedIn()", false],
  ["getEpicToken()", ""],
  ["setEpicApi(\"a\", \"b\", \"c\", \"d\", \"e\", \"f\")", null],
  ["isMandatoryLaunchFromArc()", false],
  ["isBackground()", false],
  ["backgroundComplete()", null],
  ["enableBgUpdate(true, \"a\", \"b\", \"c\", \"d\", cb)", null],
  ["bgUpdateWasUsed()", false],
  ["uninstallBgUpdate(\"x\")", null],
  ["setAutoexecution(true)", null],
  ["isNvidia()", false],
  ["getGpuInfo(cb)", null],
  ["getGpuNameUnderscore()", "unknown"],
  ["getSystemLang()", "en"],
  ["getTimeDiff(false)", 0],
  ["getLocTextEx(\"no/such/key\", \"fallback\")", "no/such/key"],
  ["getResolutions(100000, 100000).len()", 1],
  ["getResolutions(100000, 100000)[0]", "100000 x 100000"],
  ["compareStrVersion(\"1.2.10\", \"1.2.9\")", 1],
]
local env = { cb = cb }.setdelegate(getroottable())
local bad = 0
foreach (r in rows) {
  local got = compilestring("return " + r[0]).call(env)
  if (typeof got != typeof r[1] || got != r[1]) {
    debug("WRONG " + r[0] + " gave " + got)
    bad += 1
  }
}
debug("100%d")
debug("checked " + rows.len() + ", wrong " + bad)
::on3SecTick <- function() {
  debug("callbacks called " + ::called)
  exit()
}
)NUT";
} // namespace

TEST(LauncherSystemNatives, FixedAndSystemAnswersAsTheScriptSeesThem)
{
  if (!*testPrivateKey())
    GTEST_SKIP() << "the build checks packages against an outside key";
  LauncherBundle b;
  std::map<std::string, std::string> package = minimalPackage();
  package["script.nut"] = SCRIPT;
  ASSERT_TRUE(b.writePackage(package));
  RunResult r = runLauncher(b, {}, 30);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(countLines(r.log, "WRONG "), 0) << r.log;
  EXPECT_NE(r.log.find("checked 48, wrong 0"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("100~(%d)~"), std::string::npos) << r.log;
  // None of the fixed natives called back, also after the loop ran.
  EXPECT_NE(r.log.find("callbacks called 0"), std::string::npos) << r.log;
}
