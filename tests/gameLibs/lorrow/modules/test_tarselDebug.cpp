// tarsel.debug with its standard-output copy switched on (the launcher and the host pass false).
#include "gameLibs/lorrow/nativeModules/lorbindTarselDebug.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "tests/gameLibs/lorrow/modulesTestVm.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/typedFormat.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
std::vector<std::string> lines;
// Records each log line as its level, a space and the formatted text.
int capture(int level, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  char buf[4096];
  format_typed(buf, sizeof(buf), fmt, args, count);
  // Five zeroed bytes, so one letter or a four-character code is terminated either way.
  char tag[5] = {};
  // Levels 0 to 4 pick a letter, 1 giving "E". Any other level is read as four characters packed
  // into the integer, lowest byte first, which is how "LRWS" appears.
  if (level >= 0 && level <= 4)
    tag[0] = "FEWDR"[level];
  else
    for (int i = 0; i < 4; i++)
      tag[i] = char((uint32_t(level) >> (i * 8)) & 0xFF);
  lines.push_back(std::string(tag) + " " + buf);
  return 0;
}

using Src = OneTextFiles;

TEST(TarselDebug, EchoCopiesTheTextsToStandardOutputBeforeLogging)
{
  lines.clear();
  log_hook_t before = set_log_hook(capture);
  SQVM *vm = sq_open(1024);
  sqstd_seterrorhandlers(vm);
  Src src;
  {
    // The inner scope destroys the manager before sq_close.
    SqModules mgr(vm, false);
    mgr.setFileSystemOverride(&src);
    bindlorrow::bind_tarsel_debug(&mgr, true);
    src.text = R"(
      let dbg = require("tarsel.debug")
      dbg.debug("d")
      dbg.logerr("e")
      dbg.screenlog("s")
      dbg.console_print("c")
      dbg.assert(true, "not shown")
    )";
    Lorbind::Object exports;
    DynString error;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mgr.requireModule("echo.nut", true, true, "__main__", exports, error)) << error.str();
    std::string out = testing::internal::GetCapturedStdout();
    // console_print is not copied, and an assert that holds prints nothing.
    EXPECT_EQ(out, "[SQ]: d\n[SQ] Error: e\nSCREENLOG: s\n");
    bindlorrow::bind_tarsel_debug(&mgr, false); // the switch is process-wide: the last one given
  }
  sq_close(vm);
  // Put back before the ASSERT below, which could leave the test early.
  set_log_hook(before);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "LRWS d");
  EXPECT_EQ(lines[1], "E [SQ]: e");
  // logerr makes two log lines: the message, then the call stack at debug level.
  EXPECT_EQ(lines[2].rfind("D \nCALLSTACK", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "D VISUALLOG: s");
  EXPECT_EQ(lines[4], "D CONSOLE: c\n");
}
} // namespace
