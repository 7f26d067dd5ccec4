// The self-updater's start as the updater program sees it, and the launcher's own restart.
#include "tests/engine2/engineLogLines.h"
#include "engine2/startup/commandLine.h"
#include "ixvane/base/ixFs.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/selfUpdater.h"
#include "platform/app/platformApp.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"
#include "tests/testUtil/waitUntil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using testutil::readFile;

// Each entry of the recorder's argv in brackets, one a line, after the count of its arguments.
std::string recorder(const std::string &out)
{
  // The script writes under a .tmp name and renames it when done, so a reader that finds the file
  // finds all of it. "$#" leaves out the program itself: five arguments give 5 and then six
  // bracketed lines.
  return "#!/bin/sh\n{ echo \"$#\"; for a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > " + out + ".tmp && mv " + out +
         ".tmp " + out + "\n";
}

// Waits up to 30 seconds for the file and returns its text. Existence is a good enough sign only
// because recorder renames a finished file into place.
std::string waitForFile(const std::string &p)
{
  testutil::waitUntil([&] { return access(p.c_str(), F_OK) == 0; }, 30000);
  return readFile(p);
}

// Blocks until the process has no child left, when waitpid returns -1. It takes every child, not
// just those of one test.
void reapChildren()
{
  while (waitpid(-1, nullptr, 0) > 0)
  {}
}

// Points the shared launcher state at a temporary folder for one test and resets it afterwards.
// The destructor's body runs before t is destroyed, so started programs have ended before their
// folder goes.
struct UpdaterFolder
{
  testutil::TempFolder t;
  UpdaterFolder()
  {
    launcher().seams.updaterFolder = t.path;
    launcher().values.noStartapp = false;
    launcher().process.restartPending = false;
  }
  ~UpdaterFolder()
  {
    reapChildren();
    launcher().seams.updaterFolder.clear();
    launcher().values.noStartapp = false;
    launcher().process.restartPending = false;
    // An exit asks the application to end; unanswered, it would end the next test's event loop.
    platapp::Application::shared().resetForTests();
  }
};
} // namespace

TEST(SelfUpdater, GetsItsEightEntries)
{
  UpdaterFolder f;
  std::string out = f.t / "argv.txt";
  std::string updater = f.t.file("morvane_selfupdater", recorder(out));
  // 0644 has no execute bit, so the script can run only once startSelfUpdater has set the 0755
  // checked below.
  chmod(updater.c_str(), 0644);
  launcher().values.id = "-";
  // An empty version is still passed as an argument of its own, seen as [] below; dropping it
  // would make -execpath look like the version.
  launcher().values.settings.launcherVersion.clear();
  engine_test::LogCapture log;
  startSelfUpdater();
  EXPECT_FALSE(launcher().values.noStartapp);
  EXPECT_TRUE(log.has("Set eXecutable " + updater));
  EXPECT_TRUE(log.has("Forked child process with pid "));
  struct stat st;
  ASSERT_EQ(stat(updater.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string exe = IxFs::modulePath().str();
  // -execpath carries just the file name. Without a slash rfind gives npos, and npos + 1 is 0,
  // which keeps the whole string.
  exe = exe.substr(exe.rfind('/') + 1);
  EXPECT_EQ(waitForFile(out),
    "7\n[" + updater + "]\n[-appid]\n[-]\n[-localversion]\n[]\n[-execpath]\n[" + exe + "]\n[-notify_user_about_failure]\n");
}

TEST(SelfUpdater, ProgramThatCannotRun)
{
  UpdaterFolder f;
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one.
  std::string updater = f.t.file("morvane_selfupdater", std::string("\x7f"
                                                                    "ELF not a program",
                                                          17));
  chmod(updater.c_str(), 0755);
  launcher().values.id = "KH";
  launcher().values.settings.launcherVersion = "1.2";
  engine_test::LogCapture log;
  startSelfUpdater();
  // The file already has its execute bits, so no mode change is logged and the failure comes from
  // starting it.
  EXPECT_FALSE(log.has("Set eXecutable"));
  EXPECT_TRUE(log.has("Couldn't run  " + updater + " -appid KH -localversion 1.2 -execpath "));
  EXPECT_TRUE(log.has(", error 8")); // ENOEXEC, reported by the parent
  EXPECT_FALSE(log.has("Forked child process"));
}

TEST(SelfUpdater, FailedMarkerWithoutUpdater)
{
  UpdaterFolder f;
  std::string marker = f.t.file("startapp.failed", "");
  std::string request = f.t.file("launcher_restart.rq", "");
  engine_test::LogCapture log;
  startSelfUpdater();
  EXPECT_TRUE(launcher().values.noStartapp);
  EXPECT_TRUE(log.has(f.t / "morvane_selfupdater doesn't exist"));
  EXPECT_TRUE(log.has(f.t / "morvane_selfupdater seems failed last time because " + marker + " exist"));
  // The marker is used up by the start that reports it.
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // Nothing was started, so a request file is not the self-updater's: left alone.
  EXPECT_EQ(access(request.c_str(), F_OK), 0);
}

TEST(SelfUpdater, ExitToUpdateRemovesTheRequest)
{
  UpdaterFolder f;
  std::string request = f.t.file("launcher_restart.rq", "");
  engine_test::LogCapture log;
  exitToUpdateLauncher();
  EXPECT_NE(access(request.c_str(), F_OK), 0);
  EXPECT_TRUE(log.has("Removed " + request + " to let startapp restart Launcher after update"));
  EXPECT_TRUE(log.has("Exit to apply new Launcher update"));
  EXPECT_TRUE(launcher().process.restartPending);

  // No request: the exit goes on without the "Removed" line.
  engine_test::g_lines.clear();
  // The lines captured so far were just cleared; otherwise the first call's "Removed" line would
  // still be found below.
  exitToUpdateLauncher();
  EXPECT_FALSE(log.has("Removed "));
  EXPECT_TRUE(log.has("Exit to apply new Launcher update"));
}

TEST(SelfUpdater, RestartKeepsTheArguments)
{
  UpdaterFolder f;
  std::string out = f.t / "argv.txt";
  std::string program = f.t.file("launcher", recorder(out));
  chmod(program.c_str(), 0755);
  launcher().seams.newLauncherProgram = program;
  // A space, both kinds of quote, an empty argument and a backslash: what a shell would split,
  // drop or alter if the words went through one.
  std::vector<std::string> args = {"launcher", "-a", "two words", "it's \"quoted\"", "", "x\\y"};
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // argv ends in a null pointer as main's does, and the count leaves it out: seven pointers, count
  // 6. They point into args, which therefore has to outlive their use.
  store_command_line_args(int(argv.size() - 1), argv.data());

  engine_test::LogCapture log;
  restartLauncher();
  EXPECT_TRUE(launcher().process.restartPending);
  EXPECT_TRUE(runNewLauncher());
  // The logged line is for reading only: the empty argument shows as a second space and the inner
  // quotes are not escaped.
  EXPECT_TRUE(log.has("Trying to run new " + program + " -a 'two words' 'it's \"quoted\"'  x\\y "));
  // The program path replaces "launcher" as the first entry; the other five arrive unchanged.
  EXPECT_EQ(waitForFile(out), "5\n[" + program + "]\n[-a]\n[two words]\n[it's \"quoted\"]\n[]\n[x\\y]\n");
  launcher().seams.newLauncherProgram.clear();
}
