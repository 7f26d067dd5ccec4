// Run log file name, the log folder option and the removal of old run logs.
#include "launcher/shell/logFolder.h"
#include "engine2/base/debugLog.h"
#include "ixvane/base/ixFs.h"
#include "testUtil/tempFolder.h"

#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

TEST(LogFolder, FileName)
{
  // The expected names hold fixed clock times, so the zone must not depend on the machine; tzset
  // makes the C library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1 June 2021 12:30:45 UTC
  EXPECT_EQ(makeLogFileName("txt", "", 1622550645), "2021_06_01_12_30_45_" + std::to_string(getpid()) + ".txt");
  EXPECT_EQ(makeLogFileName("log", "p_", 1622550645), "p_2021_06_01_12_30_45_" + std::to_string(getpid()) + ".log");
}

TEST(LogFolder, OldRunLogsGoOtherFilesStay)
{
  testutil::TempFolder dir("sk_logs");
  // Of the four files only this one has a run log's name, the asked extension and a place directly
  // in the folder. Each of the others misses one of these.
  std::string old_log = dir.file("2020_01_02_03_04_05_77.txt", "x");
  std::string notes = dir.file("notes.txt", "keep");
  std::string other_ext = dir.file("2020_01_02_03_04_05_77.log", "keep");
  std::string sub = dir.file("sub/2020_01_02_03_04_05_78.txt", "keep");
  time_t now = time(nullptr);
  // The files are brand new, so the test moves "now" forward instead of ageing them: 5 seconds
  // short of the limit keeps the log, 3 seconds past it removes the log.
  removeOldLogs(IxPath(dir.path), "txt", now + LOG_MAX_AGE_SECONDS - 5);
  EXPECT_TRUE(IxFs::exists(IxPath(old_log)));
  removeOldLogs(IxPath(dir.path), "txt", now + LOG_MAX_AGE_SECONDS + 1 + 2);
  EXPECT_FALSE(IxFs::exists(IxPath(old_log)));
  for (const std::string &kept : {notes, other_ext, sub})
    EXPECT_TRUE(IxFs::exists(IxPath(kept))) << kept;
}

TEST(LogFolder, LogDirOptionMakesTheFolderAndTheRunFile)
{
  testutil::TempFolder dir("sk_logs");
  // Neither a nor b exists yet, so the set-up has to create both levels.
  std::string t = dir / "a/b";
  const char *argv[] = {"launcher", "-log_dir", t.c_str()};
  IxPath path = setupLogFolder("SkarnholdLauncherLogs", "txt", 3, argv);
  EXPECT_EQ(std::string(getLauncherLogPath()), path.str());
  debug("a line");
  flushDebugFile();
  // The log is closed while the temporary folder still exists, and the checks below then look at
  // the finished file.
  close_debug_log();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(IxPath::folder(path.str()).str(), t);
  EXPECT_TRUE(std::regex_match(IxPath::fileName(path.str()).str(),
    std::regex("[0-9]{4}(_[0-9]{2}){5}_" + std::to_string(getpid()) + "\\.txt")));
  EXPECT_TRUE(IxFs::exists(path));
}
