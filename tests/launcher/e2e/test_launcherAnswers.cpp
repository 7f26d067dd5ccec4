// Every content action the page starts answers it exactly once, through its done (or check-result) callback
// or its error callback, also when the action fails in its set-up. The launcher runs headless on a page of
// its own whose callbacks log one line each ("Answer: ACTION WHAT"), so that any skin's look stays out of it.
#include "tests/launcher/fixture/launcherFixture.h"
#include "tests/testUtil/waitUntil.h"
#include "tools/ixpbuild/ixpBuild.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace launchertest;
namespace fs = std::filesystem;

namespace
{
constexpr double ANSWER_S = 10; // what the page may wait for an answer
constexpr double LONG_S = 60;

// Each callback logs its action and what it was told; the buttons keep the page's element ids.
const char *const ANSWER_SCRIPT = R"(
::cfg <- includeJson("answers.json")
::answer <- function(action, what) { debug("Answer: " + action + " " + what) }
::onInitComplete <- function() { debug("Page: Ready") }
::onCheck <- function() {
  checkFilesFast(cfg.folder, cfg.project, null,
    function(ok) { answer("check", ok ? "fine" : "not fine") },
    function() { answer("check", "broken") })
}
::onInstall <- function() {
  downloadFiles(cfg.folder, cfg.project, null, null,
    function() { answer("install", "done") },
    function(code) { answer("install", "error " + code) }, null, null)
}
::onUpdate <- function() {
  updateGameVersion(cfg.folder, cfg.project, {
    done = function() { answer("update", "done") },
    error = function(code) { answer("update", "error " + code) } })
}
::onRemove <- function() {
  uninstallGame(cfg.folder, cfg.project, null,
    function() { answer("remove", "done") },
    function(code) { answer("remove", "error " + code) })
}
::onPurify <- function() {
  purifyGame(cfg.folder, cfg.project, "*.tmp", null,
    function() { answer("purify", "done") },
    function(code) { answer("purify", "error " + code) })
}
)";

const char *const ANSWER_PAGE = R"(<html><body>
<button id="gameCheck" onClick="onCheck">Check</button>
<button id="gameInstall" onClick="onInstall">Install</button>
<button id="gameUpdate" onClick="onUpdate">Update</button>
<button id="gameRemove" onClick="onRemove">Remove</button>
<button id="gamePurify" onClick="onPurify">Purify</button>
</body></html>
)";

// A bundle with the answer page and a game folder holding a small game and its package file.
struct AnswerBundle
{
  LauncherBundle bundle;
  std::string game;

  bool make()
  {
    game = bundle.tmp / "game";
    std::string src = bundle.tmp / "src/game";
    writeFile(src + "/readme.txt", "answers\n");
    writeFile(src + "/data/a.bin", std::string(40000, 'a'));
    IxpBuildOptions o;
    o.folder = src;
    o.out = game + "/game.ixp";
    o.project = "game";
    o.version = "1.0.0";
    o.pieceSize = 16384;
    fs::create_directories(game);
    std::string error;
    if (!ixpbuild(o, error))
    {
      ADD_FAILURE() << error;
      return false;
    }
    // the game's files in place, as after an install
    fs::copy(src, game, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // a copy gets the time of the copying, an install the package's time: a second boundary between the
    // build and the copy would make the fast check find every file changed
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(src))
      if (e.is_regular_file())
        fs::last_write_time(fs::path(game) / fs::relative(e.path(), src), e.last_write_time());
    auto package = minimalPackage();
    package["script.nut"] = ANSWER_SCRIPT;
    package["main.html"] = ANSWER_PAGE;
    package["answers.json"] = "{\"project\": \"game\", \"folder\": \"" + game + "\"}\n";
    return bundle.writePackage(package);
  }
};

std::vector<std::string> answersIn(const std::string &log, const std::string &action)
{
  std::vector<std::string> out;
  std::regex line("Answer: " + action + " ([^\\n]*)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Presses BUTTON and waits for its action's first answer after the ones before; then waits a little
// longer, so that a second answer would have arrived too. Answers every answer the action got.
std::vector<std::string> pressAndCollect(LauncherProcess &p, const std::string &button, const std::string &action)
{
  size_t before = answersIn(p.currentLog(), action).size();
  p.send("click #" + button);
  testutil::waitUntil([&] { return answersIn(p.currentLog(), action).size() != before; }, int(ANSWER_S * 1000), 20);
  // a late second answer: the project's notifications are replayed within a few loop passes
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::vector<std::string> all = answersIn(p.currentLog(), action);
  return std::vector<std::string>(all.begin() + long(before), all.end());
}

std::string joined(const std::vector<std::string> &v)
{
  std::string s;
  for (const std::string &x : v)
    s += (s.empty() ? "" : " | ") + x;
  return s;
}
} // namespace

TEST(LauncherAnswers, GameFolderRemovedWhileRunningEachActionAnswersOneError)
{
  SKIP_WITHOUT_TEST_KEY();
  struct Case
  {
    const char *button, *action;
  } cases[] = {{"gameCheck", "check"}, {"gameInstall", "install"}, {"gameUpdate", "update"}, {"gameRemove", "remove"},
    {"gamePurify", "purify"}};
  for (const Case &c : cases)
  {
    AnswerBundle b;
    ASSERT_TRUE(b.make());
    LauncherProcess p(b.bundle, {});
    ASSERT_TRUE(p.waitLog("Page: Ready", LONG_S)) << p.currentLog();
    fs::remove_all(b.game);
    std::vector<std::string> got = pressAndCollect(p, c.button, c.action);
    ASSERT_EQ(got.size(), 1u) << c.action << ": " << joined(got) << "\n" << p.currentLog();
    if (std::string(c.action) == "check")
      EXPECT_EQ(got[0], "broken");
    else
      EXPECT_EQ(got[0], "error 4") << c.action;
    p.send("quit");
    EXPECT_EQ(p.wait(LONG_S).status, 0);
  }
}

TEST(LauncherAnswers, CheckAfterRemoveAndRepeatedFailuresAnswerOnceEach)
{
  SKIP_WITHOUT_TEST_KEY();
  AnswerBundle b;
  ASSERT_TRUE(b.make());
  LauncherProcess p(b.bundle, {});
  ASSERT_TRUE(p.waitLog("Page: Ready", LONG_S)) << p.currentLog();
  std::vector<std::string> got = pressAndCollect(p, "gameCheck", "check");
  EXPECT_EQ(got, std::vector<std::string>{"fine"}) << p.currentLog();
  got = pressAndCollect(p, "gameRemove", "remove");
  EXPECT_EQ(got, std::vector<std::string>{"done"}) << p.currentLog();
  EXPECT_FALSE(fs::exists(b.game + "/data/a.bin"));
  // the removal's callbacks stay out of the check that follows
  got = pressAndCollect(p, "gameCheck", "check");
  EXPECT_EQ(got, std::vector<std::string>{"broken"}) << p.currentLog();
  EXPECT_TRUE(answersIn(p.currentLog(), "remove").size() == 1) << p.currentLog();

  // the same failure twice in a row: each action hears of it
  fs::remove_all(b.game);
  for (int i = 0; i < 2; i++)
  {
    got = pressAndCollect(p, "gameInstall", "install");
    EXPECT_EQ(got, std::vector<std::string>{"error 4"}) << i << "\n" << p.currentLog();
  }
  for (int i = 0; i < 2; i++)
  {
    got = pressAndCollect(p, "gameCheck", "check");
    EXPECT_EQ(got, std::vector<std::string>{"broken"}) << i << "\n" << p.currentLog();
  }
  p.send("quit");
  EXPECT_EQ(p.wait(LONG_S).status, 0);
}

namespace
{
// ixd on the launcher's own installations registry (the fixture's "--ixd-local" folder).
std::vector<std::string> ixdOn(const AnswerBundle &b, const std::vector<std::string> &rest)
{
  std::vector<std::string> a = {std::string(SK_BIN_DIR) + "/ixd", "--registry", b.bundle.tmp / "ixd", "--local", "--no-utp"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// Runs ARGS to the end; answers the exit status and everything it printed.
int runTool(const std::vector<std::string> &args, std::string &out)
{
  std::string cmd;
  for (const std::string &a : args)
    cmd += "'" + a + "' ";
  FILE *p = popen((cmd + "2>&1").c_str(), "r");
  if (!p)
    return -1;
  char buf[4096];
  out.clear();
  while (fgets(buf, sizeof(buf), p))
    out += buf;
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
} // namespace

// The launcher and ixd on one game folder: whichever comes second is refused, naming the folder and the
// process that has it; the page hears of it as an error answer.
TEST(LauncherAnswers, LauncherAndIxdOnOneFolderRefuseTheSecond)
{
  SKIP_WITHOUT_TEST_KEY();
  AnswerBundle b;
  ASSERT_TRUE(b.make());
  fs::remove(b.game + "/data/a.bin"); // nothing serves it: a download waits for a source and keeps the folder
  LauncherProcess p(b.bundle, {});
  ASSERT_TRUE(p.waitLog("Page: Ready", LONG_S)) << p.currentLog();

  // The launcher first: its install holds the folder.
  p.send("click #gameInstall");
  ASSERT_TRUE(p.waitLog("Downloading state 4", LONG_S)) << p.currentLog();
  std::string out;
  EXPECT_EQ(runTool(ixdOn(b, {"check", "game", b.game}), out), 1) << out;
  EXPECT_NE(out.find("Folder " + b.game + " is in use by another process (pid " + std::to_string(p.pid) + ")"), std::string::npos)
    << out;
  EXPECT_TRUE(answersIn(p.currentLog(), "install").empty()) << p.currentLog(); // still running, untouched
  p.send("quit");
  EXPECT_EQ(p.wait(LONG_S).status, 0);

  // ixd first: its download holds the folder until it is ended.
  std::vector<std::string> args = ixdOn(b, {"--ports", "41270-41279", "download", "game", b.game});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t tool = fork();
  if (tool == 0)
  {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (!freopen("/dev/null", "w", stderr))
      _exit(127);
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  FILE *toolOut = fdopen(fds[0], "r");
  char line[4096];
  bool downloading = false;
  while (!downloading && fgets(line, sizeof(line), toolOut))
    downloading = strncmp(line, "status 4 ", 9) == 0;
  ASSERT_TRUE(downloading);

  LauncherProcess second(b.bundle, {"-log_dir", b.bundle.tmp / "logs2"});
  ASSERT_TRUE(second.waitLog("Page: Ready", LONG_S)) << second.currentLog();
  for (const char *button : {"gameInstall", "gameRemove", "gamePurify"})
  {
    std::string action = std::string(button) == "gameInstall"  ? "install"
                         : std::string(button) == "gameRemove" ? "remove"
                                                               : "purify";
    std::vector<std::string> got = pressAndCollect(second, button, action);
    EXPECT_EQ(got, std::vector<std::string>{"error 7"}) << action << "\n" << second.currentLog();
  }
  EXPECT_NE(second.currentLog().find("Folder " + b.game + " is in use by another process (pid " + std::to_string(tool) + ")"),
    std::string::npos)
    << second.currentLog();

  kill(tool, SIGTERM);
  waitpid(tool, nullptr, 0);
  fclose(toolOut);
  // The folder is free again.
  EXPECT_EQ(pressAndCollect(second, "gameRemove", "remove"), std::vector<std::string>{"done"}) << second.currentLog();
  second.send("quit");
  EXPECT_EQ(second.wait(LONG_S).status, 0);
}
