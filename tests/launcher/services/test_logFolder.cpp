// Run log file name, the log folder option and the removal of old run logs.
#include "launcher/services/logFolder.h"
#include "engine2/base/debugLog.h"
#include "ixvane/base/ixFs.h"
#include "tests/testUtil/privateTmpdir.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

TEST(LogFolder, FileName)
{
  // The expected names are UTC times, so the process's zone is set first; tzset makes the C
  // library take up the new TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1 June 2021 12:30:45 UTC
  EXPECT_EQ(makeLogFileName("txt", "", 1622550645), "2021_06_01_12_30_45_" + std::to_string(getpid()) + ".txt");
  // The prefix goes in front as given: no separator is added, "p_" brings its own underscore.
  EXPECT_EQ(makeLogFileName("log", "p_", 1622550645), "p_2021_06_01_12_30_45_" + std::to_string(getpid()) + ".log");
}

TEST(LogFolder, OldRunLogsGoOtherFilesStay)
{
  testutil::TempFolder dir("sk_logs");
  std::string old_log = dir.file("2020_01_02_03_04_05_77.txt", "x");
  std::string notes = dir.file("notes.txt", "keep");
  std::string other_ext = dir.file("2020_01_02_03_04_05_77.log", "keep");
  std::string sub = dir.file("sub/2020_01_02_03_04_05_78.txt", "keep");
  time_t now = time(nullptr);
  // The name says 2020 but the file was just made. That it stays five seconds short of the limit
  // shows that age comes from the file's time, not from its name.
  removeOldLogs(IxPath(dir.path), "txt", now + LOG_MAX_AGE_SECONDS - 5);
  EXPECT_TRUE(IxFs::exists(IxPath(old_log)));
  // old_log was written before now was taken, so here its age is at least three seconds over the
  // limit.
  removeOldLogs(IxPath(dir.path), "txt", now + LOG_MAX_AGE_SECONDS + 1 + 2);
  EXPECT_FALSE(IxFs::exists(IxPath(old_log)));
  // These are as old as the removed file. They stay for lack of a date in the name, for another
  // extension, and for lying in a subfolder.
  for (const std::string &kept : {notes, other_ext, sub})
    EXPECT_TRUE(IxFs::exists(IxPath(kept))) << kept;
}

// Which names count as run logs of extension "txt": only those go once old enough.
TEST(LogFolder, RunLogNames)
{
  // A run log's stem is digit groups of 4, 2, 2, 2, 2 and 2, then one or more digits, joined by
  // underscores. The values are not checked as a date: month 99 counts. A prefix such as p_ takes
  // a name out of the pattern.
  struct Case
  {
    const char *name;
    bool runLog;
  } cases[] = {
    {"2020_01_02_03_04_05_77.txt", true},
    {"0000_00_00_00_00_00_0.txt", true},
    {"9999_99_99_99_99_99_1234567890123.txt", true},
    {"2020_01_02_03_04_05_.txt", false},
    {"2020_01_02_03_04_05.txt", false},
    {"202_01_02_03_04_05_77.txt", false},
    {"20200_01_02_03_04_05_77.txt", false},
    {"2020_1_02_03_04_05_77.txt", false},
    {"2020_01_02_03_04_005_77.txt", false},
    {"2020-01-02_03_04_05_77.txt", false},
    {"2020_01_02_03_04_05_7a.txt", false},
    {"2020_01_02_03_04_05_77_1.txt", false},
    {"2020_01_02_03_04_05_-7.txt", false},
    {"x2020_01_02_03_04_05_77.txt", false},
    {"p_2020_01_02_03_04_05_77.txt", false},
    {"2020_01_02_03_04_05_77 .txt", false},
    {"2020_01_02_03_04_05_77..txt", false},
    {"2020_01_02_03_04_05_\xd9\xa7.txt", false}, // a digit outside ASCII
    {"2020_01_02_03_04_06_77.TXT", false},       // the listing ignores case: a stem of its own
    {"2020_01_02_03_04_05_77.txt.gz", false},
    {"2020_01_02_03_04_05_77.log", false},
    {"2020_01_02_03_04_05_77txt", false},
    {"2020_01_02_03_04_05_77.", false},
    {".txt", false},
    {"txt", false},
  };
  testutil::TempFolder dir("sk_logs");
  for (const Case &c : cases)
    dir.file(c.name, "x");
  // Every file is past the age limit at this time, so whatever stays does so by its name alone.
  removeOldLogs(IxPath(dir.path), "txt", time(nullptr) + LOG_MAX_AGE_SECONDS + 60);
  for (const Case &c : cases)
    EXPECT_EQ(IxFs::exists(IxPath(dir / c.name)), !c.runLog) << c.name;
}

TEST(LogFolder, LogDirOptionMakesTheFolderAndTheRunFile)
{
  testutil::TempFolder dir("sk_logs");
  std::string t = dir / "a/b";
  const char *argv[] = {"launcher", "-log_dir", t.c_str()};
  // The folder is the word after -log_dir. Neither a nor a/b exists yet, so both levels have to be
  // made.
  IxPath path = setupLogFolder("SkarnholdLauncherLogs", "txt", 3, argv);
  EXPECT_EQ(std::string(getLauncherLogPath()), path.str());
  debug("a line");
  flushDebugFile();
  close_debug_log();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(IxPath::folder(path.str()).str(), t);
  EXPECT_TRUE(std::regex_match(IxPath::fileName(path.str()).str(),
    std::regex("[0-9]{4}(_[0-9]{2}){5}_" + std::to_string(getpid()) + "\\.txt")));
  EXPECT_TRUE(IxFs::exists(path));
}

TEST(LogFolder, AFolderThatCannotBeWrittenGivesWayToOneInTheTemporaryFolder)
{
  // The fallback folder is made in the temporary folder, so a private one has to be in place
  // before the first setupLogFolder call.
  testutil::PrivateTmpdir tmp;
  testutil::TempFolder dir("sk_logs");
  std::string file = dir.file("plain.txt", "x");
  std::string fallback = tmp.path() + "/SkarnholdLauncherLogs";
  struct Case
  {
    const char *what;
    // Nothing can be created below plain.txt because it is a file. /proc/self exists but takes no
    // new files, even from root.
    std::string logDir;
    bool fallbackTaken; // SkarnholdLauncherLogs in the temporary folder is a file: a new folder beside it
  } cases[] = {
    {"below a plain file", file + "/logs", false},
    {"a folder nobody may write", "/proc/self", false},
    {"the temporary one taken too", file + "/logs", true},
  };
  for (const Case &c : cases)
  {
    if (c.fallbackTaken)
    {
      // The earlier cases left a folder here. A plain file takes its place, so the usual fallback
      // name cannot become a folder either.
      std::filesystem::remove_all(fallback);
      std::ofstream(fallback) << "not a folder";
    }
    const char *argv[] = {"launcher", "-log_dir", c.logDir.c_str()};
    IxPath path = setupLogFolder("SkarnholdLauncherLogs", "txt", 3, argv);
    debug("a line");
    flushDebugFile();
    // The log is shared by the whole process: closing it ends this case's file before it is read
    // and before the next case sets up its own.
    close_debug_log();
    ASSERT_FALSE(path.empty()) << c.what;
    std::string folder = IxPath::folder(path.str()).str();
    // rfind from position 0 can match only at the start, so this asks for the fallback path, a dot
    // and any suffix.
    if (c.fallbackTaken)
      EXPECT_EQ(folder.rfind(fallback + ".", 0), 0u) << c.what << ": " << folder;
    else
      EXPECT_EQ(folder, fallback) << c.what;
    std::string text = testutil::readFile(path.str());
    // The new file itself must tell which folder failed and which was taken, though the failure
    // came before that file existed.
    EXPECT_NE(text.find("Couldn't write the log folder " + c.logDir + ": logging to " + folder), std::string::npos)
      << c.what << ": " << text;
    EXPECT_NE(text.find("a line"), std::string::npos) << c.what;
  }
}
