// Start-up helpers of the launcher in process: arguments in the log, base paths and working folder,
// starting programs and bundles, the country code, the updater files and statistics.
#include "engine2/base/platformInfo.h"
#include "tests/engine2/engineLogLines.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/startup/commandLine.h"
#include "ixvane/downloader/ixdFolderLock.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/appBundle.h"
#include "platform/app/platformApp.h"
#include "engine2/msgbox/msgBox.h"
#include "launcher/app/frontEnd.h"
#include "launcher/app/launcherStartup.h"
#include "launcher/services/launcherStats.h"
#include "launcher/services/macPlatform.h"
#include "launcher/services/selfUpdater.h"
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

// An empty file reads the same as a missing one here, so the writer must leave some content. A
// timeout is not reported; the caller's own comparison of the content fails then.
void waitForFile(const std::string &p)
{
  testutil::waitUntil([&] { return !readFile(p).empty(); }, 30000);
}
} // namespace

TEST(LauncherShell, SecretArgumentsAreRedacted)
{
  // Each case gives a whole command line and the index of the entry to print, because whether an
  // entry is hidden can depend on the one before it: "x" is redacted after -auth_token but printed
  // after -data. A value joined by = or : is cut out of its own entry, and the option's name
  // stays. Names match whole and without regard to case in --Password: -login hides its value,
  // -loginname does not.
  struct Case
  {
    std::vector<std::string> args;
    size_t index;
    const char *logged;
  } cases[] = {
    {{"-auth_token", "x"}, 1, "<redacted>"},
    {{"-auth_token", "x"}, 0, "-auth_token"},
    {{"--Password", "p"}, 1, "<redacted>"},
    {{"-client_secret=s"}, 0, "-client_secret=<redacted>"},
    {{"-jwt:abc"}, 0, "-jwt:<redacted>"},
    {{"-login", "bob"}, 1, "<redacted>"},
    {{"-loginname", "bob"}, 1, "bob"},
    {{"-data", "x"}, 1, "x"},
    {{"-auth", "-data"}, 1, "-data"},
    {{"x"}, 0, "x"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(loggedArgument(c.args, c.index), c.logged) << c.args[0] << " " << c.index;
}

TEST(LauncherShell, BasePathsAndWorkingFolder)
{
  const char *argv[] = {"/x/l", "-addpath", "rel/dir", "-addpath", "", "-addpath", "/abs/dir", nullptr};
  // The count of 7 leaves out the closing null. The command line must be stored first, as
  // add_command_line_base_paths is handed only the working folder and takes the -addpath values
  // from the stored arguments.
  store_command_line_args(7, const_cast<char **>(argv));
  clear_base_paths();
  add_command_line_base_paths("/cwd/");
  std::vector<std::string> got;
  int idx = 0;
  while (const char *p = next_base_path(&idx))
    got.push_back(p);
  // The relative folder gets "/cwd/" in front, the absolute one does not, and both gain a closing
  // slash. The empty path comes last, although the empty -addpath stood between the two folders.
  EXPECT_EQ(got, (std::vector<std::string>{"/cwd/rel/dir/", "/abs/dir/", ""}));
  // The base paths are process-wide, so they are emptied again for the tests that follow.
  clear_base_paths();

  // An executable inside a bundle gives the bundle's Contents/Resources/game/, with the working
  // folder put before a relative argv0. Outside a bundle it is the executable's own folder. A
  // given rootdir wins over both and comes back as it is, with neither the working folder nor a
  // closing slash added.
  struct Case
  {
    const char *argv0, *rootdir, *folder;
  } cases[] = {
    {"/b/X.app/Contents/MacOS/X", nullptr, "/b/X.app/Contents/Resources/game/"},
    {"bin/X.app/Contents/MacOS/X", nullptr, "/cwd/bin/X.app/Contents/Resources/game/"},
    {"/opt/bin/launcher", nullptr, "/opt/bin/"},
    {"/opt/bin/launcher", "some/where", "some/where"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(workingFolderFor("/cwd/", c.argv0, c.rootdir), c.folder) << c.argv0;
}

TEST(LauncherShell, RunProcessPassesArgumentsUnchanged)
{
  testutil::TempFolder t;
  std::string out = t / "args.txt";
  engine_test::LogCapture log;
  // With sh -c, the argument after the script becomes $0, here the output path, and the rest
  // become "$@". The space and the quote in the second argument would come out split or changed if
  // the arguments were joined into one shell line. The script writes to a .tmp name and renames
  // it, so the wait below cannot see a half-written file.
  ASSERT_TRUE(runProcess("/bin/sh", {"-c", "printf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out, "a b\"c", "d"},
    false, false));
  waitForFile(out);
  EXPECT_EQ(readFile(out), "a b\"c\nd\n");
  EXPECT_TRUE(log.has("Forked child process with pid "));

  // A plain program that is missing is logged with its errno, 2 for ENOENT; a bundle that is
  // missing gets a line of its own without a number.
  struct Case
  {
    std::string path;
    bool bundle;
    std::string line;
  } failures[] = {
    {t / "missing", false, "Couldn't run " + (t / "missing") + ", error 2"},
    {t / "None.app", true, "Application " + (t / "None.app") + " not executed"},
  };
  for (const Case &c : failures)
  {
    // Drops the lines of the earlier runs, so that a match below can only come from this case.
    engine_test::g_lines.clear();
    EXPECT_FALSE(runProcess(c.path, {"x"}, c.bundle, true)) << c.path;
    EXPECT_TRUE(log.has(c.line)) << c.line;
  }

  // A bundle runs its Contents/MacOS/<name>, without the arguments.
  std::string bundleOut = t / "bundle.txt";
  // The script writes its argument count, so "0" in the file shows that "ignored" never reached
  // it.
  std::string exe = t.file("Y.app/Contents/MacOS/Y",
    "#!/bin/sh\necho \"$#\" > " + bundleOut + ".tmp && mv " + bundleOut + ".tmp " + bundleOut + "\n");
  chmod(exe.c_str(), 0755);
  engine_test::g_lines.clear();
  EXPECT_TRUE(runProcess(t / "Y.app", {"ignored"}, true, true));
  waitForFile(bundleOut);
  EXPECT_EQ(readFile(bundleOut), "0\n");
  // The arguments are logged even though the bundle is not given them, each followed by a space,
  // hence the blank at the end.
  EXPECT_TRUE(log.has("Running new instance of bundle " + (t / "Y.app") + " ignored "));
  EXPECT_TRUE(log.has("Application " + (t / "Y.app") + " successfuly executed"));
  // Reaps the children that have already exited without blocking: waitpid gives 0 while the
  // remaining ones still run and -1 when there are none, and either ends the loop.
  while (waitpid(-1, nullptr, WNOHANG) > 0)
  {}
}

TEST(LauncherShell, CountryCode)
{
  // The code is the territory in lower case, not the language: en_US.UTF-8 gives "us". A locale
  // without a territory, or with one of a single letter as in pt_B, falls back to "en".
  struct Case
  {
    const char *lang, *code;
  } cases[] = {{"en_US.UTF-8", "us"}, {"C", "en"}, {"de_DE@euro", "de"}, {"pt_B", "en"}};
  // Both variables outrank LANG in the POSIX locale order, so a value inherited from the shell
  // could hide the one each case sets.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  for (const Case &c : cases)
  {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(getSystemCountryCode(), c.code) << c.lang;
  }
  unsetenv("LANG");
}

TEST(LauncherShell, UpdaterPathsAndMarker)
{
  testutil::TempFolder t;
  launcher().seams.updaterFolder = t.path;
  std::string u, m, r;
  // Any of the three outputs may be null, so a caller can ask for just the paths it needs; two
  // calls together fill all three here.
  getUpdaterPaths(&u, &m, nullptr);
  getUpdaterPaths(nullptr, nullptr, &r);
  EXPECT_EQ(u, t / "morvane_selfupdater");
  EXPECT_EQ(m, t / "startapp.failed");
  EXPECT_EQ(r, t / "launcher_restart.rq");

  engine_test::LogCapture log;
  // Starts from false, so the true seen after the call must have been set by startSelfUpdater when
  // it found no updater file.
  launcher().values.noStartapp = false;
  startSelfUpdater();
  EXPECT_TRUE(launcher().values.noStartapp);
  EXPECT_TRUE(log.has(u + " doesn't exist"));
  EXPECT_FALSE(log.has("seems failed"));

  // Present without execute bits, and a request left from before: made executable, request removed.
  t.file("morvane_selfupdater", "#!/bin/sh\nexit 0\n");
  t.file("launcher_restart.rq", "");
  launcher().values.id = "-";
  // With no version, nothing stands between the blanks around it, which is why the expected
  // command line has two spaces after -localversion.
  launcher().values.settings.launcherVersion.clear();
  engine_test::g_lines.clear();
  startSelfUpdater();
  // The flag was still true from the first call, so a successful start has to clear it, not merely
  // leave it alone.
  EXPECT_FALSE(launcher().values.noStartapp);
  EXPECT_NE(access(r.c_str(), F_OK), 0);
  EXPECT_TRUE(log.has("Set eXecutable " + u));
  EXPECT_TRUE(log.has("Startapp command line  " + u + " -appid - -localversion  -execpath "));
  EXPECT_TRUE(log.has("Forked child process with pid "));
  // Blocks until no child is left, so the updater script has ended before the test returns.
  while (waitpid(-1, nullptr, 0) > 0)
  {}
  // The launcher context is shared between tests, and its updater folder points into this test's
  // temporary folder.
  launcher().reset();
}

TEST(LauncherShell, StatsGoOutOnlyWhileConnected)
{
  // Only the exact id "KHDev" gives "dev" here; a missing prefix or a different case counts as
  // production.
  EXPECT_STREQ(statsEnvironment("KHDev"), "dev");
  EXPECT_STREQ(statsEnvironment("Dev"), "production");
  EXPECT_STREQ(statsEnvironment("KHdev"), "production");
  std::vector<std::string> seen;
  auto record = [&](const StatRecord &r) { seen.push_back(r.bucket + "=" + std::to_string(r.value)); };
  LauncherStats.recorder = record;
  // A recorder alone is not enough: the process-wide record is not connected, so the count is
  // dropped before it reaches the recorder.
  statsdCount("before");
  EXPECT_TRUE(seen.empty());
  // The recorder refers to the local vector, which must not be reachable from the process-wide
  // record once this test has returned.
  LauncherStats.recorder = nullptr;
  LauncherStatsRecord rec;
  rec.recorder = record;
  launcher().values.id.clear();
  // The statistics host is a build setting; tests point it at this machine.
  launcherBuildSettings().statsdHost = "127.0.0.1";
  initStats(rec);
  ASSERT_TRUE(rec.connected);
  EXPECT_EQ(rec.prefix, "production.launcher.win");
  // The recorder sees the bare bucket names, without the prefix, and records of every kind given
  // here, the value 9 included.
  sendStats(rec, {StatRecord{"a", 1, 0}, StatRecord{"b", 250, 1}, StatRecord{"c", 2, 9}});
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=250", "c=2"}));
  shutdownStats(rec);
  seen.clear();
  sendStats(rec, {StatRecord{"after", 1, 0}});
  EXPECT_TRUE(seen.empty());
}

TEST(LauncherShell, StatisticsAreOffWhenTheBuildNamesNoHost)
{
  // The reserved names example, invalid and test count only as the last whole label:
  // stats.example.net and mytest are real hosts. The port is split off first, so x.invalid:20010
  // is judged as x.invalid.
  struct Case
  {
    const char *setting;
    bool named;
  } cases[] = {{"", false}, {"stats.skarnhold.example", false}, {"example", false}, {"x.invalid:20010", false}, {"a.test", false},
    {"127.0.0.1", true}, {"stats.example.net", true}, {"mytest", true}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.setting);
    std::string host;
    int port;
    splitStatsdHost(c.setting, host, port);
    EXPECT_EQ(isNamedStatsdHost(host), c.named);
  }
  LauncherStatsRecord rec;
  launcherBuildSettings().statsdHost = "stats.skarnhold.example";
  {
    engine_test::LogCapture log;
    initStats(rec);
    // The second call must stay silent: the count below expects one notice for two calls.
    initStats(rec);
    EXPECT_FALSE(rec.connected);
    EXPECT_FALSE(log.has("bad statsd address"));
    int off = 0;
    for (const std::string &l : engine_test::g_lines)
      off += l.find("Statistics are off: the build names no statistics host") != std::string::npos;
    EXPECT_EQ(off, 1);
  }
  launcherBuildSettings().statsdHost = LauncherBuildSettings::built().statsdHost;
}

TEST(LauncherShell, MainMenuItemsAndTheReloadOption)
{
  using platapp::MenuItem;
  // One line an item: title, action, key equivalent as a number, mask; "-" a separator.
  auto lines = [](const platapp::Menu &m) {
    // Flattens a menu into strings so that a mismatch prints readably. An empty key equivalent
    // leaves its field blank, as in "Show All|unhideAllApplications:||" followed by the mask.
    std::vector<std::string> out;
    for (const MenuItem &i : m.items)
      out.push_back(i.separator
                      ? std::string("-")
                      : i.title + "|" + i.action + "|" + (i.keyEquivalent.empty() ? "" : std::to_string(i.keyEquivalent[0])) +
                          "|" + std::to_string(i.keyMask));
    return out;
  };
  std::string cmd = std::to_string(platapp::MOD_COMMAND), optCmd = std::to_string(platapp::MOD_OPTION | platapp::MOD_COMMAND);
  for (bool reload : {false, true})
  {
    SCOPED_TRACE(reload ? "reload" : "no reload");
    // Must be set before the menu is built, since the flag decides which items go in.
    launcher().process.reloadEnabled = reload;
    buildMainMenu();
    platapp::Menu *menu = platapp::Application::shared().mainMenu();
    ASSERT_TRUE(menu);
    // On the second pass this also shows that building again replaces the menu and does not append
    // to it.
    ASSERT_EQ(menu->items.size(), 2u);
    ASSERT_TRUE(menu->items[0].submenu && menu->items[1].submenu);
    std::string name = getApplicationName();
    // The keys are character codes: 104 is h and 113 is q. Both Hide items use h and differ only
    // in the mask.
    EXPECT_EQ(lines(*menu->items[0].submenu),
      (std::vector<std::string>{"Hide " + name + "|hide:|104|" + cmd, "Hide Others|hideOtherApplications:|104|" + optCmd,
        "Show All|unhideAllApplications:||" + cmd, "-", "Quit " + name + "|terminate:|113|" + cmd}));
    EXPECT_EQ(menu->items[1].submenu->title, "Window");
    std::vector<std::string> window = {"Minimize|minimizeWindow:|109|" + cmd, "-"};
    // The reload item and its separator go between Minimize's separator and Show; F5 works without
    // a modifier, so its mask is 0.
    if (reload)
      window.insert(window.end(), {"Reload Skin|reloadSkin:|" + std::to_string(platapp::KEY_F5) + "|0", "-"});
    window.push_back("Show|showWindow:|111|" + cmd);
    EXPECT_EQ(lines(*menu->items[1].submenu), window);
  }
  launcher().process.reloadEnabled = false;
}

TEST(LauncherShell, FatalErrorHookShowsAnErrorBox)
{
  // Static, because the presenter below is a lambda without captures and could not reach ordinary
  // locals.
  static std::string shown;
  static int style = -1;
  remember_main_thread();
  // Stands in for the real box and answers at once, so nothing waits for a user. The previous
  // presenter is kept and put back after the call.
  msgbox_presenter_t old = set_msgbox_presenter([](const MsgBoxRequest &r) {
    shown = std::string(r.message) + "|" + r.informative;
    style = r.style;
    return 1;
  });
  engine_test::LogCapture log;
  messagebox_win_report_fatal_error("FATAL ERROR", "disk gone", "at f()");
  set_msgbox_presenter(old);
  // The call stack is left out of the box and appears only in the log line checked below.
  EXPECT_EQ(shown, "FATAL ERROR|disk gone");
  EXPECT_EQ(style, int(MSGBOX_STYLE_CRITICAL));
  EXPECT_TRUE(launcher().process.alertActive);
  EXPECT_TRUE(platapp::Application::shared().alertActive);
  std::string all;
  for (const std::string &l : engine_test::g_lines)
    all += l + "\n";
  // Each search starts where the last line was found, so the three lines must appear in this
  // order, not just somewhere in the log.
  size_t at = 0;
  for (const char *line : {"messagebox_win_report_fatal_error, title=FATAL ERROR, msg=disk gone, call_stack=at f()",
         "macosx_hide_windows_on_alert, releaseGPU=0", "messagebox_win_report_fatal_error, releaseGPU=0"})
  {
    size_t next = all.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << all;
    at = next;
  }
  EXPECT_TRUE(mbox_user_allows_abort("m", "s"));
  EXPECT_TRUE(log.has("mbox_user_allows_abort, msg=m, call_stack=s"));
}

TEST(LauncherShell, GameBundleGetsTheIconAndPropertyListOnce)
{
  struct Case
  {
    const char *what;
    bool sources, present, folderBlocked;
    const char *line; // with %s for the game folder; null: none
    bool result;
    // Cases that leave out the last two fields get a bundle named "Game" and no running action.
    const char *name = "Game"; // the game bundle's name; "": the scripts named none
    bool actionRuns = false;   // an action of the launcher works on the game folder meanwhile
  } cases[] = {
    {"both copied", true, false, false, nullptr, true},
    {"present ones are kept", false, true, false, nullptr, true},
    {"icon missing", false, false, false, "Couldn't copy ", false},
    {"game folder cannot be made", true, false, true, "Couldn't create folder %s", false},
    {"no game bundle named", false, false, false, nullptr, true, ""},
    {"an action works on the game folder", true, false, false,
      "Couldn't complete the game bundle %s/Game.app: Folder %s is in use by a running action of this process", false, "Game",
      true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    testutil::TempFolder t("sk_gamebundle");
    setBundlePathForTests(t / "L.app");
    std::string res = t.folder("L.app/Contents/Resources");
    launcher().values.gameBundlePath = "game/Game.app";
    launcher().values.gameFolder = "game";
    launcher().values.gameBundleName = c.name;
    if (c.sources)
    {
      // The sources lie in Resources/Game and the targets in Resources/game, so the test needs a
      // file system that tells case apart.
      t.file("L.app/Contents/Resources/Game/Game.icns", "icon");
      t.file("L.app/Contents/Resources/Game/Game.plist", "plist");
    }
    // No sources exist in this case, yet it succeeds: a target that is already there is kept and
    // its source is not needed.
    if (c.present)
    {
      t.file("L.app/Contents/Resources/game/Game.app/Contents/Resources/Game.icns", "old icon");
      t.file("L.app/Contents/Resources/game/Game.app/Contents/Info.plist", "old plist");
    }
    // A plain file in the folder's place makes creating it fail, while the sources are there, so
    // nothing else can be the cause.
    if (c.folderBlocked)
      t.file("L.app/Contents/Resources/game", "a file where the folder goes");
    launcher().process.registryFolder = t.folder("registry");
    // Declared outside the branch so that the lock is still held while the copy runs.
    IxdFolderLock action;
    std::string err;
    if (c.actionRuns)
    {
      // The lock must use the same registry folder and the same game folder path as the copy does,
      // or the two would not meet.
      ASSERT_TRUE(action.acquire(IxPath(launcher().process.registryFolder), res + "/game", err)) << err;
    }
    engine_test::LogCapture log;
    EXPECT_EQ(copyBundleIconAndPlist(), c.result);
    launcher().process.registryFolder.clear();
    // Checks both ways: the copy error must appear in the case that expects it and in no other.
    // The 13 characters compared are "Couldn't copy", enough to tell it from "Couldn't complete"
    // and "Couldn't create".
    EXPECT_EQ(log.has("Couldn't copy "), c.line && strncmp(c.line, "Couldn't copy", 13) == 0);
    if (c.line)
    {
      std::string l = c.line;
      for (size_t p; (p = l.find("%s")) != std::string::npos;)
        l.replace(p, 2, res + "/game");
      EXPECT_TRUE(log.has(l)) << l;
    }
    std::string icon = readFile(res + "/game/Game.app/Contents/Resources/Game.icns");
    std::string plist = readFile(res + "/game/Game.app/Contents/Info.plist");
    // Success alone does not mean that files were written: with an empty bundle name the call
    // returns true and copies nothing, so both files are expected to read as empty.
    bool copied = c.result && *c.name;
    EXPECT_EQ(icon, c.present ? "old icon" : copied ? "icon" : "");
    EXPECT_EQ(plist, c.present ? "old plist" : copied ? "plist" : "");
  }
  setBundlePathForTests("");
  launcher().values.gameBundlePath.clear();
  launcher().values.gameFolder.clear();
  launcher().values.gameBundleName.clear();
}
