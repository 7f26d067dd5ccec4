// The launcher as a process: start-up lines and failures, the log file, the quit paths and the restart
// request of the self-updater.
#include "tests/launcher/fixture/launcherFixture.h"
#include "tests/testUtil/privateTmpdir.h"
#include "tests/testUtil/readFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace launchertest;

namespace
{
// Starts the launcher, waits for its loop, quits it through the FIFO and answers the run.
RunResult runToLoopAndQuit(const LauncherBundle &b, const std::vector<std::string> &args = {})
{
  LauncherProcess p(b, args);
  // EXPECT, not ASSERT: gtest's ASSERT macros return without a value and so can't stand in a
  // function that returns a RunResult. After a failed wait the quit is still sent and the run
  // still collected, so the caller's checks get a log to show.
  EXPECT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
  p.send("quit");
  return p.wait(20);
}

// A macro, not a function: GTEST_SKIP returns from the function it stands in, so it has to expand
// inside the test body itself. An empty key means the test cannot sign a package the launcher
// would accept. The caller supplies the closing semicolon.
#define NEED_KEY() \
  if (!*testPrivateKey()) \
  GTEST_SKIP() << "the build checks packages against an outside key"
} // namespace

// Three -data values name two folders. Each folder gets one refusal line, and as nothing is
// mounted the run must then end over the missing settings.blk, without reaching the message loop.
TEST(LauncherProcess, DataOptionMountsNothingAndFails)
{
  LauncherBundle b;
  // Relative values lie below the bundle's resources; two that differ only in case are one folder.
  // The folders exist: a missing one is reported as missing instead.
  b.file("Contents/Resources/x/settings.blk", "");
  // On a file system that ignores case this lands in the folder made above; on one that doesn't,
  // both spellings exist. Either way no value is reported as missing.
  b.file("Contents/Resources/X/settings.blk", "");
  ASSERT_EQ(mkdir((b.tmp / "abs").c_str(), 0755), 0);
  RunResult r = runLauncher(b, {"-data", "x", "-data", "X", "-data", b.tmp / "abs"});
  EXPECT_EQ(r.status, 1);
  // The sum allows either spelling but not both: x reported once and X not at all gives 1, while a
  // launcher that treated them as two folders would give 2.
  EXPECT_EQ(countLines(r.log, "Couldn't mount folder " + b.resources + "/x: folder mounts are off") +
              countLines(r.log, "Couldn't mount folder " + b.resources + "/X: folder mounts are off"),
    1)
    << r.log;
  EXPECT_EQ(countLines(r.log, "Couldn't mount folder " + b.tmp / "abs" + ": folder mounts are off"), 1) << r.log;
  // The total guards against a refusal under some other path: three values, one of them a repeat,
  // leave two lines.
  EXPECT_EQ(countLines(r.log, "Couldn't mount folder "), 2) << r.log;
  size_t notFound = r.log.find("settings.blk not found");
  size_t couldnt = r.log.find("Couldn't init Launcher");
  size_t exitLine = r.log.find("Exit with code 1");
  ASSERT_NE(notFound, std::string::npos) << r.log;
  // A missing "Couldn't init Launcher" would be npos, the largest size_t, so it would pass here
  // but fail the next comparison, where nothing can be larger.
  EXPECT_LT(notFound, couldnt);
  EXPECT_LT(couldnt, exitLine);
  EXPECT_EQ(r.log.find("Message loop started"), std::string::npos);
}

TEST(LauncherProcess, LogFileAndCommandLine)
{
  LauncherBundle b;
  RunResult r = runLauncher(b, {"-auth_token", "x", "-login=bob", "-plain", "v"});
  // ASSERT, because the next line indexes the first entry.
  ASSERT_EQ(r.logFiles.size(), 1u);
  std::string name = r.logFiles[0].substr(r.logFiles[0].rfind('/') + 1);
  // regex_match has to cover the whole name: six digit fields of fixed width, a last one of any
  // length, then ".txt".
  EXPECT_TRUE(std::regex_match(name, std::regex("\\d{4}_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d+\\.txt"))) << name;
  EXPECT_NE(r.log.find("Executable version 0.9.4.253"), std::string::npos);
  // Each argument is logged on its own line, and the "\n" pins its end. A secret is masked in both
  // forms: as the argument after -auth_token, and as the part after the equals sign in -login=bob.
  // -plain and its value v show that other arguments stay readable. --headless and -log_dir are
  // not in this test's list but must be logged too.
  for (const char *arg : {"--headless", "-log_dir", "-auth_token", "<redacted>", "-login=<redacted>", "-plain", "v"})
    EXPECT_NE(r.log.find(std::string("Command line argument: ") + arg + "\n"), std::string::npos) << arg;
  // The whole line is searched for, since a bare "x" would turn up in other text; "bob" is
  // distinct enough to be banned from the entire log.
  EXPECT_EQ(r.log.find("Command line argument: x\n"), std::string::npos);
  EXPECT_EQ(r.log.find("bob"), std::string::npos);
  // No package in the bundle: nothing mounted, the start-up fails.
  EXPECT_NE(r.log.find("settings.blk not found"), std::string::npos);
  EXPECT_EQ(r.status, 1);
}

TEST(LauncherProcess, LauncherIdAndVersion)
{
  NEED_KEY();
  struct Case
  {
    const char *what;
    const char *settings;
    const char *version; // null: no "version.txt"
    const char *id, *shownVersion;
  } cases[] = {
    {"id and version", "appIdMac:t=\"KH\"\n", "1.2.3 beta\n", "KH", "1.2.3"},
    {"leading blanks skipped", "appIdMac:t=\"KH\"\n", "  \t2.0\n", "KH", "2.0"},
    {"no id, no version file", "size:ip2=100,100\n", nullptr, "-", "0.9.4.253"},
    {"empty version file", "", "", "-", "0.9.4.253"},
    {"white space only: an empty version", "", "\n \n", "-", ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    LauncherBundle b;
    std::map<std::string, std::string> files = minimalPackage();
    files["settings.blk"] = c.settings;
    // Null leaves the file out of the package while "" packs an empty one; the two are separate
    // cases with the same expected fallback.
    if (c.version)
      files["version.txt"] = c.version;
    ASSERT_TRUE(b.writePackage(files));
    RunResult r = runToLoopAndQuit(b);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find(std::string("Launcher ID: ") + c.id + "\n"), std::string::npos) << r.log;
    // The newline after the value makes this an exact match: "1.2.3 beta" in the log would fail
    // the first row, and the last row needs nothing at all between the blank and the line end.
    EXPECT_NE(r.log.find(std::string("Launcher version: ") + c.shownVersion + "\n"), std::string::npos) << r.log;
  }
}

// Two settings work together: config names a file in the resources folder and releaseSuffix names
// the key to read from it. With suffix "Dev" the ID KH becomes KHDev. A missing or broken config
// file is only logged, so every row still reaches the loop and exits with 0.
TEST(LauncherProcess, ReleaseSuffixFromConfig)
{
  NEED_KEY();
  struct Case
  {
    const char *what;
    const char *settings;   // after appIdMac "KH"
    const char *configFile; // written as Contents/Resources/release.blk; null: none
    const char *line;       // a line with %s for the config path; null: none
  } cases[] = {
    {"suffix appended", "config:t=\"release.blk\"\nreleaseSuffix:t=\"suffix\"\n", "suffix:t=\"Dev\"\n",
      "Launcher ID changed to KHDev due to suffix in %s"},
    {"config file missing", "config:t=\"release.blk\"\nreleaseSuffix:t=\"suffix\"\n", nullptr, "%s doesn't exist"},
    {"config file broken", "config:t=\"release.blk\"\nreleaseSuffix:t=\"suffix\"\n", "suffix:t=\"Dev\n{{{", "Couldn't parse %s"},
    {"no releaseSuffix: the config is not read", "config:t=\"release.blk\"\n", nullptr, nullptr},
    {"empty suffix text", "config:t=\"release.blk\"\nreleaseSuffix:t=\"suffix\"\n", "suffix:t=\"\"\n", nullptr},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    LauncherBundle b;
    std::string config = b.resources + "/release.blk";
    if (c.configFile)
      b.file("Contents/Resources/release.blk", c.configFile);
    std::map<std::string, std::string> files = minimalPackage();
    files["settings.blk"] = std::string("appIdMac:t=\"KH\"\n") + c.settings;
    ASSERT_TRUE(b.writePackage(files));
    RunResult r = runToLoopAndQuit(b);
    EXPECT_EQ(r.status, 0) << r.log;
    for (const char *l : {"Launcher ID changed to ", " doesn't exist", "Couldn't parse "})
    {
      std::string expected;
      if (c.line)
      {
        expected = c.line;
        // The 2 is the length of "%s". A line given in the table must contain it, or find answers
        // npos and replace throws.
        expected.replace(expected.find("%s"), 2, config);
      }
      // Picks which of the three messages belongs to this row. For the missing config file the
      // expected text is the config path plus " doesn't exist", so only the second fragment is
      // wanted and the full line is searched for. A row with a null line leaves expected empty,
      // and none is wanted.
      bool wanted = !expected.empty() && expected.find(l) != std::string::npos;
      EXPECT_EQ(r.log.find(wanted ? expected : std::string(l) + config) != std::string::npos, wanted) << l << "\n" << r.log;
    }
  }
}

// The FIFO command and SIGTERM must take the same orderly shutdown, with the same log lines in the
// same order and exit code 0.
TEST(LauncherProcess, QuitPaths)
{
  NEED_KEY();
  for (bool bySignal : {false, true})
  {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "quit on the FIFO");
    LauncherBundle b;
    ASSERT_TRUE(b.writePackage(minimalPackage()));
    LauncherProcess p(b, {});
    ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
    if (bySignal)
      p.signal(SIGTERM);
    else
      p.send("quit");
    RunResult r = p.wait(20);
    EXPECT_EQ(r.status, 0);
    const char *order[] = {"Message loop started", "Quit command received", "Stopping ixload...", "Stopped for ",
      "Message loop stopped", "Exit with code 0"};
    size_t at = 0;
    for (const char *line : order)
    {
      // Each search starts where the previous line was found, so a line that appears only earlier
      // in the log counts as missing.
      size_t next = r.log.find(line, at);
      ASSERT_NE(next, std::string::npos) << line << "\n" << r.log;
      at = next;
    }
    EXPECT_TRUE(std::regex_search(r.log, std::regex("Stopped for \\d+\\.\\d{3} seconds"))) << r.log;
    EXPECT_EQ(countLines(r.log, "Quit command received"), 1);
    EXPECT_EQ(countLines(r.log, "Exit with code"), 1) << r.log;
  }
}

// The script's answer cannot veto the quit: false only adds a log line, and the exit code stays 0
// in all three rows.
TEST(LauncherProcess, OnApplicationExitResult)
{
  NEED_KEY();
  struct Case
  {
    const char *what, *script;
    bool line;
  } cases[] = {
    {"no such function", "\n", false},
    {"returns true", "::onApplicationExit <- function() { return true }\n", false},
    {"returns false: logged, the quit goes on", "::onApplicationExit <- function() { return false }\n", true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    LauncherBundle b;
    std::map<std::string, std::string> files = minimalPackage();
    files["script.nut"] = c.script;
    ASSERT_TRUE(b.writePackage(files));
    RunResult r = runToLoopAndQuit(b);
    EXPECT_EQ(r.status, 0) << r.log;
    size_t returned = r.log.find("onApplicationExit() returned false");
    EXPECT_EQ(returned != std::string::npos, c.line) << r.log;
    if (c.line)
    {
      // The script function has to run before ixload is stopped, not after.
      EXPECT_LT(returned, r.log.find("Stopping ixload...")) << r.log;
    }
    EXPECT_NE(r.log.find("Exit with code 0"), std::string::npos) << r.log;
  }
}

// Sends a key press instead of the quit command; it must end in the same "Quit command received"
// path.
TEST(LauncherProcess, MenuQuitThroughItsKeyEquivalent)
{
  NEED_KEY();
  LauncherBundle b;
  ASSERT_TRUE(b.writePackage(minimalPackage()));
  LauncherProcess p(b, {});
  ASSERT_TRUE(p.waitLog("Message loop started", 20));
  p.send("key q ctrl");
  RunResult r = p.wait(20);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.log.find("Quit command received"), std::string::npos) << r.log;
}

TEST(LauncherProcess, RestartRequestFoundOnce)
{
  NEED_KEY();
  LauncherBundle b;
  ASSERT_TRUE(b.writePackage(minimalPackage()));
  std::string updater = b.file("Contents/MacOS/morvane_selfupdater", "#!/bin/sh\nexit 0\n");
  chmod(updater.c_str(), 0644);                        // start-up adds the execute bits
  b.file("Contents/MacOS/launcher_restart.rq", "old"); // left from an earlier run: removed first
  LauncherProcess p(b, {});
  ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
  // A snapshot taken once the loop runs, so the checks below see the start-up lines before the new
  // request is written.
  std::string log = p.currentLog();
  EXPECT_NE(log.find("Set eXecutable " + updater), std::string::npos) << log;
  EXPECT_NE(log.find("Startapp command line  " + updater +
                     " -appid TEST -localversion 0.9.4.253 -execpath Skarnhold "
                     "-notify_user_about_failure"),
    std::string::npos)
    << log;
  EXPECT_EQ(log.find("Running with no startapp"), std::string::npos);
  // Written only now because start-up deletes a request it finds. The file is empty: its presence
  // alone is the request.
  b.file("Contents/MacOS/launcher_restart.rq", "");
  // Looked for every 3 s; the wait leaves room for a busy machine.
  EXPECT_TRUE(p.waitLog("Launcher restart request found", 20)) << p.currentLog();
  // Longer than the 3 s between looks, so at least one more look happens before the quit. A
  // request that was not used up would be found again and make the count 2.
  usleep(3500 * 1000);
  p.send("quit");
  RunResult r = p.wait(20);
  EXPECT_EQ(countLines(r.log, "Launcher restart request found"), 1);
}

// The bundle gets the marker of a failed update but no updater, and the launcher must log both
// facts and run on without it.
TEST(LauncherProcess, FailedUpdaterMarker)
{
  NEED_KEY();
  LauncherBundle b;
  ASSERT_TRUE(b.writePackage(minimalPackage()));
  std::string marker = b.file("Contents/MacOS/startapp.failed", "");
  LauncherProcess p(b, {});
  ASSERT_TRUE(p.waitLog("Message loop started", 20)) << p.currentLog();
  // Without the self-updater nobody asks for a restart: a request file is not looked for.
  std::string request = b.file("Contents/MacOS/launcher_restart.rq", "");
  // The 4 s exceed the 3 s interval at which a request would be looked for; a pass always takes
  // the full wait.
  EXPECT_FALSE(p.waitLog("Launcher restart request found", 4));
  p.send("quit");
  RunResult r = p.wait(20);
  std::string updater = b.macos + "/morvane_selfupdater";
  EXPECT_NE(r.log.find(updater + " doesn't exist"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(updater + " seems failed last time because " + marker + " exist"), std::string::npos);
  EXPECT_NE(r.log.find("Running with no startapp"), std::string::npos);
  EXPECT_EQ(r.log.find("Launcher restart request found"), std::string::npos);
  // The marker must be gone after the run, so it counts against one start only.
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(access(request.c_str(), F_OK), 0); // left alone
}

TEST(LauncherProcess, WorkingFolderIsTheBundlesGameFolder)
{
  LauncherBundle b;
  // A relative log folder lands below the working folder.
  RunResult r = runLauncher(b, {"-log_dir", "rel_logs"});
  EXPECT_EQ(r.status, 1);
  // The folder is checked after a failed run: the working folder is set and the log opened before
  // the missing package ends the start-up.
  EXPECT_EQ(access((b.resources + "/game/rel_logs").c_str(), F_OK), 0);
}

TEST(LauncherProcess, DamagedLauncherFilesAreShownAndEndTheRun)
{
  NEED_KEY();
  struct Case
  {
    const char *what;
    // Called after the package is signed and before the launcher starts. An ASSERT inside one of
    // these leaves only the lambda, not the test.
    std::function<void(const std::string &package)> spoil;
    const char *fault;  // in the message, after the package path
    const char *detail; // the log's own line about it
  } cases[] = {
    {"missing", [](const std::string &f) { unlink(f.c_str()); }, " is missing", "doesn't exist"},
    {"cut short", [](const std::string &f) { ASSERT_EQ(truncate(f.c_str(), 200), 0); }, " is damaged", "Couldn't"},
    {"changed after signing",
      [](const std::string &f) {
        // in together with out opens the existing file without emptying it. One byte is then
        // overwritten in place, so the length stays right and only the verification can notice.
        std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(40);
        io.put('\x7f');
      },
      " is damaged", "Couldn't verify"},
  };
  for (const Case &c : cases)
  {
    LauncherBundle b;
    ASSERT_TRUE(b.writePackage(minimalPackage()));
    std::string package = b.resources + "/launcherr.dat";
    c.spoil(package);
    RunResult r = runLauncher(b, {});
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.log;
    std::string message = "The launcher's files are damaged: " + package + c.fault;
    EXPECT_EQ(countLines(r.log, "[alert] Skarnhold Launcher | " + message), 1) << c.what << "\n" << r.log;
    EXPECT_NE(r.log.find(c.detail), std::string::npos) << c.what << "\n" << r.log;
    // A damaged package is not mounted, so the start-up goes on to fail as if it were absent.
    EXPECT_NE(r.log.find("settings.blk not found"), std::string::npos) << c.what;
    // one line on the terminal, naming what to do
    EXPECT_EQ(countLines(r.err, "\n"), 1) << c.what << ": " << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("Skarnhold: " + message, 0), 0u) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("Please reinstall the launcher."), std::string::npos) << r.err;
  }
}

// Exit codes tell the outcomes apart: 0 for help, 2 for a bad option, 1 for a start-up that
// failed. A bad option outranks --help wherever it stands, and all bad options are reported before
// the usage text, as the last row shows with two.
TEST(LauncherProcess, FrontEndOptionsAndUsage)
{
  struct Case
  {
    std::vector<std::string> args;
    int status;
    const char *out, *err; // each a text the stream must hold; "" for an empty stream
  } cases[] = {
    {{"--help"}, 0, "Usage: Skarnhold [options]", ""},
    {{"-h"}, 0, "Usage: Skarnhold [options]", ""},
    {{"--bogus"}, 2, "", "Skarnhold: unknown option --bogus\nUsage: Skarnhold"},
    {{"--alert-answer", "9", "--headless"}, 2, "",
      "Skarnhold: option --alert-answer needs a button number 1 to 3, not \"9\"\nUsage:"},
    {{"--control"}, 2, "", "Skarnhold: option --control needs a value\nUsage:"},
    {{"--help", "--bogus"}, 2, "", "Skarnhold: unknown option --bogus\nUsage: Skarnhold"},
    {{"--watchdog-limits", "0", "--bogus"}, 2, "", "from 1 to 86400, not \"0\"\nSkarnhold: unknown option --bogus\nUsage:"},
  };
  for (const Case &c : cases)
  {
    LauncherBundle b;
    RunResult r = runLauncher(b, c.args);
    std::string what = c.args[0];
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    // An empty text needs its own branch: find("") succeeds on any stream, so it could not show
    // that nothing was printed.
    if (*c.out)
      EXPECT_NE(r.out.find(c.out), std::string::npos) << what << ": " << r.out;
    else
      EXPECT_EQ(r.out, "") << what;
    if (*c.err)
      EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
    else
      EXPECT_EQ(r.err, "") << what;
    // nothing started: no log
    EXPECT_TRUE(r.logFiles.empty()) << what;
  }
  // The launcher's own options keep working, also with two dashes: this run starts and fails on its files.
  LauncherBundle b;
  // Status 1 instead of 2 shows that both options passed the option check. macOS may add a -psn_
  // argument itself when it starts an application.
  RunResult r = runLauncher(b, {"--reload", "-psn_0_42"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.log.find("Command line argument: --reload"), std::string::npos) << r.log;
}

// A run asked to be steered through a control FIFO it cannot read is refused, not left running out of reach.
TEST(LauncherProcess, ControlFifoThatCannotBeReadEndsTheRun)
{
  for (bool plain : {false, true})
  {
    LauncherBundle b; // a log folder of its own
    // The plain file holds a valid command, so a launcher that read it anyway would not end with
    // the refusal's status 2. The other path is never created.
    std::string path = plain ? b.tmp.file("plain.txt", "quit\n") : b.tmp / "none.fifo";
    std::string fault = plain ? " is not a FIFO" : " can't be opened (No such file or directory)";
    RunResult r = runLauncher(b, {"--control", path}, 20);
    EXPECT_EQ(r.status, 2) << path << "\n" << r.log;
    // Compared whole, so no usage text or second message may follow.
    EXPECT_EQ(r.err, "Skarnhold: option --control: " + path + fault + "\n");
    EXPECT_TRUE(r.logFiles.empty()) << r.log; // judged before anything is written
  }
}

// The downloader's registry folder of --ixd-local is made at start; one that cannot be ends the run.
TEST(LauncherProcess, RegistryFolderThatCannotBeMadeEndsTheRun)
{
  LauncherBundle b;
  // A folder cannot be made below a regular file, which makes the failure certain whatever the
  // user's rights.
  std::string plain = b.tmp.file("plain.txt", "x");
  RunResult r = runLauncher(b, {"--ixd-local", plain + "/ixd"}, 20);
  EXPECT_EQ(r.status, 2) << r.log;
  // The prefix stops at the bracket because the system's reason follows it.
  EXPECT_EQ(r.err.rfind("Skarnhold: option --ixd-local: couldn't make or write the folder " + plain + "/ixd (", 0), 0u) << r.err;
  EXPECT_EQ(countLines(r.err, "\n"), 1) << r.err;
  EXPECT_TRUE(r.logFiles.empty()) << r.log; // judged before anything is written
}

TEST(LauncherProcess, UnwritableLogFolderLogsUnderTheTemporaryFolder)
{
  // Declared before the bundle so that it is in place when the launcher starts and is destroyed
  // last. Being private, it holds no logs of other runs, which the count of one file below relies
  // on.
  testutil::PrivateTmpdir tmp; // the launcher inherits it
  LauncherBundle b;
  std::string plain = b.tmp.file("plain.txt", "x");
  RunResult r = runLauncher(b, {"-log_dir", plain + "/logs"});
  EXPECT_EQ(r.status, 1); // no package in the bundle
  std::string fallback = tmp.path() + "/SkarnholdLauncherLogs";
  EXPECT_NE(r.err.find("Skarnhold: couldn't write the log folder " + plain + "/logs: this run's log is in " + fallback + "\n"),
    std::string::npos)
    << r.err;
  // The notice is given once, not for each failed write.
  EXPECT_EQ(countLines(r.err, "log folder"), 1) << r.err;
  std::vector<std::string> logs;
  for (const auto &e : std::filesystem::directory_iterator(fallback))
    logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  // Read from the fallback folder itself, to show that the run's real log landed there and not
  // just an empty file.
  std::string text = testutil::readFile(logs[0]);
  EXPECT_NE(text.find("settings.blk not found"), std::string::npos) << text;
}
