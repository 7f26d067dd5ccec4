// System, process and locale natives: the screen sizes, the log line of debug, the clock of getTimeDiff,
// localisation look-ups, parameter splitting, the program run on exit and the fixed answers.
#include "launcher/scriptApi/systemNatives.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/systemShellNatives.h"

#include "engine2/base/debugLog.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"
#include "platform/app/platformApp.h"
#include "tests/testUtil/logLines.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Turns a script array into plain strings, so that one comparison with an expected list checks
// count, order and duplicates together.
std::vector<std::string> texts(const LorrowObject &a)
{
  std::vector<std::string> r;
  for (SQInteger i = 0; i < a.Len(); i++)
    r.push_back(a.GetValue(i).ToString());
  return r;
}
} // namespace

TEST(SystemNatives, Resolutions)
{
  init_script_vm(0);
  // The screen is state of the whole process. A full copy is kept here and put back at the end, so
  // that later tests don't see the made-up modes.
  platapp::Screen saved = platapp::screen();
  // The modes are given unsorted and with 1280 x 800 twice; the expected lists have each size
  // once, by rising width and then height.
  platapp::screen().modes = {{1280, 800}, {1920, 1080}, {1280, 800}, {800, 600}, {1280, 720}};
  struct Case
  {
    // Both minimums must hold: with 1280 and 760, 800 x 600 fails on width and 1280 x 720 on
    // height (720 < 760). When no mode is large enough, the answer is the minimum itself as a
    // single entry, not an empty list.
    int minW, minH;
    std::vector<std::string> expect;
  } cases[] = {
    {0, 0, {"800 x 600", "1280 x 720", "1280 x 800", "1920 x 1080"}},
    {1280, 760, {"1280 x 800", "1920 x 1080"}},
    {100000, 100000, {"100000 x 100000"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(texts(getResolutions(c.minW, c.minH)), c.expect) << c.minW;
  EXPECT_STREQ(getDefResolution(), "1920 x 1080");
  platapp::screen() = saved;
  shutdown_script_vm();
}

TEST(SystemNatives, DebugLineTakesTheTextAsItsFormat)
{
  // Held in an optional so that the capture can be ended before the checks; the lines are copied
  // out first because the reset destroys the object.
  std::optional<testutil::LogLines> log(std::in_place);
  // The text itself is the format and there is no argument for its %d, so the placeholder is
  // written out marked instead of being filled in.
  debugNative("100%d");
  const std::vector<std::string> lines = log->lines();
  log.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "100~(%d)~");
}

TEST(SystemNatives, TimeDiffCountsFromItsFirstOrRestartingCall)
{
  // Static because the clock seam is a plain function pointer: only a lambda without captures
  // converts to one, and such a lambda can't reach a local variable that isn't static.
  static int64_t now;
  now = 1000;
  int64_t (*clock)() = launcher().seams.timeDiffClock;
  launcher().seams.timeDiffClock = [] { return now; };
  // only the process's first call starts the count by itself: a repeated run restarts it
  static bool firstRun = true;
  EXPECT_EQ(getTimeDiff(!firstRun), 0);
  firstRun = false;
  now += 5;
  // The count began at 1000, so 1005 gives 5. The next call restarts it at 1005 and gives 0, after
  // which 1007 gives 2.
  EXPECT_EQ(getTimeDiff(false), 5);
  EXPECT_EQ(getTimeDiff(true), 0);
  now += 2;
  EXPECT_EQ(getTimeDiff(false), 2);
  launcher().seams.timeDiffClock = clock;
}

TEST(SystemNatives, LocalisationAndFixedAnswers)
{
  // An unknown key comes back as the key itself, even though a fallback text is passed.
  EXPECT_STREQ(getLocTextEx("no/such/key", "fallback"), "no/such/key");
  EXPECT_STREQ(getLocText("no/such/key2"), "no/such/key2");
  EXPECT_STREQ(getSystemLang(), "en");
  EXPECT_FALSE(addLocalizationWithLang("", "English"));
  EXPECT_FALSE(addLocalizationWithLang("missing.csv", "English"));
  EXPECT_STREQ(getRegString(1, "k", "n", "dflt"), "dflt");
  EXPECT_EQ(getRegInt(1, "k", "n", 42), 42);
  EXPECT_TRUE(haveSSE41());
  EXPECT_FALSE(shellExecuteAsync("/bin/true", "", "", LorrowObject()));
  EXPECT_STREQ(getGpuNameUnderscore(), "unknown");
  // The value depends on the machine, so the test only asks that two calls agree.
  EXPECT_EQ(getSystemIdInt(), getSystemIdInt());
}

TEST(SystemNatives, ParametersSplitAtBlanksKeepingQuotedParts)
{
  struct Case
  {
    // Runs of blanks split once, and quotes are dropped while their blanks stay. $HOME;rm passes
    // through untouched, as no shell reads it. An empty text gives no parameter, but a pair of
    // quotes gives one empty parameter.
    const char *params;
    std::vector<std::string> expect;
  } cases[] = {
    {"", {}},
    {"a  b", {"a", "b"}},
    {"-x \"two words\" $HOME;rm", {"-x", "two words", "$HOME;rm"}},
    {"\"\"", {""}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(splitShellParameters(c.params), c.expect) << c.params;
}

TEST(SystemNatives, ProgramRunOnExit)
{
  testutil::TempFolder tmp;
  std::string mark = tmp.path + "/ran";
  // The double quotes keep the whole touch command as one parameter after -c, and the single
  // quotes protect the path inside the shell.
  std::string args = "-c \"touch '" + mark + "'\"";
  struct Case
  {
    const char *program;
    bool allowed;
    // Only a program that is both named and allowed may leave the mark file.
    bool runs;
  } cases[] = {{"", true, false}, {"/bin/sh", false, false}, {"/bin/sh", true, true}};
  for (const Case &c : cases)
  {
    // Without this a mark left by an earlier case would count as a run.
    unlink(mark.c_str());
    setRunExeOnExit(c.program, args.c_str(), c.allowed, "");
    runExeOnExit();
    bool ran = false;
    // The program runs as a process of its own, so the mark may come late: up to 3000 waits of 10
    // ms, about 30 seconds. Cases that must not run check without sleeping.
    for (int i = 0; i < 3000 && !ran; i++)
    {
      struct stat st;
      ran = stat(mark.c_str(), &st) == 0;
      if (!ran && c.runs)
        usleep(10000);
    }
    EXPECT_EQ(ran, c.runs) << c.program << c.allowed;
  }
  clearRunOnExit();
  EXPECT_FALSE(launcher().values.runOnExitProgram.has_value());
  EXPECT_FALSE(launcher().values.runOnExitArguments.has_value());
  EXPECT_FALSE(shellExecute("", "", "", 0));
}
