// The launcher crashing as a process: the dump in its log folder, the report of the bundle's reporter with
// the launcher's product texts and arguments, exit status 1 and no second launcher.
#include "tests/launcher/fixture/launcherFixture.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/waitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

using namespace launchertest;

namespace
{
std::vector<std::string> filesEnding(const std::string &folder, const std::string &suffix)
{
  std::vector<std::string> out;
  if (DIR *d = opendir(folder.c_str()))
  {
    while (dirent *e = readdir(d))
    {
      std::string n = e->d_name;
      if (n[0] != '.' && n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(folder + "/" + n);
    }
    closedir(d);
  }
  return out;
}
} // namespace

// Rows: how the launcher comes to crash. Each ends with one dump, the bundle's reporter started with the
// launcher's product texts and arguments, exit status 1 and no second launcher.
TEST(LauncherCrash, CrashesAreDumpedReportedAndEndTheLauncher)
{
  if (!*testPrivateKey())
    GTEST_SKIP() << "the build checks packages against an outside key";
  struct Row
  {
    const char *name;
    const char *script;             // script.nut
    const char *watchdog;           // --watchdog-limits value, "" for the built-in limits
    int signal;                     // sent once the message loop runs, 0 for none
    const char *dumpSignal;         // the dump's signal line
    const char *logFirst, *logThen; // lines of the run log, in this order
  } rows[] = {
    {"SIGSEGV from outside", "\n", "", SIGSEGV, "\nsignal 11\n", "Launcher ID: TEST", "Message loop started"},
    // The page script blocks the main thread past the watchdog's limit: the watchdog traps.
    {"script sleep past the watchdog", "::onInitComplete <- function() { debug(\"sleeping\"); sleep(8000) }\n", "2", 0,
      "\nsignal 4\n", "sleeping", "Watchdog hasn't been pinged for 3 seconds"},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    LauncherBundle b;
    std::map<std::string, std::string> package = minimalPackage();
    package["script.nut"] = row.script;
    ASSERT_TRUE(b.writePackage(package));
    std::string extra = b.tmp.file("extra.txt", "x");
    std::vector<std::string> args = {"-add_file_to_report", extra, "-folder", "/my games"};
    if (*row.watchdog)
      args.push_back(std::string("--watchdog-limits=") + row.watchdog);
    LauncherProcess p(b, args);
    if (row.signal)
    {
      ASSERT_TRUE(p.waitLog("Message loop started", 30)) << p.currentLog();
      p.signal(row.signal);
    }
    RunResult r = p.wait(30);
    EXPECT_EQ(r.status, 1) << r.log;
    size_t first = r.log.find(row.logFirst);
    EXPECT_NE(first, std::string::npos) << r.log;
    EXPECT_NE(findFrom(r.log, row.logThen, first), std::string::npos) << r.log;
    std::vector<std::string> dumps = filesEnding(b.logs, ".dmp");
    ASSERT_EQ(dumps.size(), 1u) << r.log;
    EXPECT_NE(testutil::readFile(dumps[0]).find(row.dumpSignal), std::string::npos) << testutil::readFile(dumps[0]);
    // the run log names the dump once
    EXPECT_EQ(countLines(r.log, "Crash dump " + dumps[0] + " written\n"), 1) << r.log;
    // The launcher does not wait for its reporter.
    std::string reportPath = dumps[0].substr(0, dumps[0].size() - 4) + ".report.json";
    testutil::waitUntil([&] { return access(reportPath.c_str(), F_OK) == 0; }, 30000);
    std::string report = testutil::readFile(reportPath);
    // Product texts after settings.blk ("TEST") and no version.txt; the arguments after "--", blank-wrapped.
    for (const char *part : {"\"ProductName\": \"TEST\"", "\"Version\": \"0.9.4.253\"", "\"Hang\": \"0\"", "\"silent\": \"0\"",
           "\"useragent\": \"KH\"", "\"crashtype\": \"Exception\"", "\"lang\": \"en-US\"", "\"uid\": \"0\"",
           "\"systemid\": \"mac_", "\"\\\\\\\"/my games\\\\\\\"\""})
      EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    EXPECT_NE(report.find(extra), std::string::npos);
    // No new launcher: the one run log stays the only one.
    usleep(300000);
    std::vector<std::string> all = filesEnding(b.logs, "");
    size_t runLogs = 0;
    for (const std::string &f : all)
      runLogs += f.find(".dmp") == std::string::npos && f.find(".report.json") == std::string::npos;
    EXPECT_EQ(runLogs, 1u);
  }
}
