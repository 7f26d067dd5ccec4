// The launcher end to end on the demo page (prog/launcher/demo): the real launcher headless in a temporary
// bundle, its real downloader, a package master over HTTPS and a web seed, all on 127.0.0.1. The page's
// buttons are pressed through the control FIFO; the page logs its state line with the primary button's
// label ("Page: Not installed [Install]") and its notices ("Page: The game is installed.").
#include "tests/launcher/fixture/launcherFixture.h"
#include "tests/testUtil/loopbackSocket.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/waitUntil.h"
#include "tools/ixpbuild/ixpBuild.h"
#include "tools/webstub/webStub.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <vector>

using namespace launchertest;
namespace fs = std::filesystem;

namespace
{
constexpr int PIECE = 16384;
constexpr double LONG_S = 60; // bounds of waits that end on an event long before

std::string bytes(size_t size, uint32_t seed)
{
  std::string s(size, '\0');
  std::mt19937 g(seed);
  for (char &c : s)
    c = char(g() >> 24);
  return s;
}

std::string md5Hex(const std::string &data)
{
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; i++)
    hex += "0123456789abcdef"[d[i] >> 4], hex += "0123456789abcdef"[d[i] & 15];
  return hex;
}

using testutil::readFile;

using Files = std::map<std::string, std::string>; // path in the game -> bytes

// The demo game's program, as tools/demo.d makes it: one line into the file it is given.
std::string gameProgram(const std::string &v)
{
  return "#!/bin/sh\nline=\"Skarnhold demo game " + v +
         " ran\"\nif [ -n \"$1\" ]; then echo \"$line\" >>\"$1\"; else echo \"$line\"; fi\n";
}

// Version 1.0.1 keeps the world, changes the sounds and the readme and adds music; every file but the readme
// fills whole pieces, and each file starts on a piece boundary (the package builder pads them).
const Files &version(const std::string &v)
{
  static const Files v100 = {
    {"readme.txt", "Skarnhold demo game 1.0.0\n"},
    {"play.sh", gameProgram("1.0.0")},
    {"data/world.bin", bytes(12 * PIECE, 1)},
    {"data/sounds.bin", bytes(4 * PIECE, 2)},
  };
  static const Files v101 = [] {
    Files f = v100;
    f["readme.txt"] = "Skarnhold demo game 1.0.1\n";
    f["play.sh"] = gameProgram("1.0.1");
    f["data/sounds.bin"] = bytes(4 * PIECE, 3);
    f["data/music.bin"] = bytes(2 * PIECE, 4);
    return f;
  }();
  return v == "1.0.0" ? v100 : v101;
}

uint64_t bytesOf(const Files &files)
{
  uint64_t total = 0;
  for (const auto &f : files)
    total += f.second.size();
  return total;
}

::testing::AssertionResult sameFiles(const std::string &folder, const Files &files)
{
  for (const auto &[path, content] : files)
  {
    std::string got = readFile(folder + "/" + path);
    if (got != content)
      return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, not the package's " << content.size();
  }
  return ::testing::AssertionSuccess();
}

struct Served
{
  std::string path;
  uint64_t offset, bytes;
  bool cut;
};

// A temporary demo: the bundle with the demo page, the game folder with the 1.0.0 package file, the web seed
// serving both versions at <seed>/game/<version>/game/, the package master offering one version.
struct Demo
{
  LauncherBundle bundle;
  std::string game, www, played;
  std::map<std::string, std::string> ixp; // version -> package file bytes
  webstub::Pki pki;
  std::unique_ptr<webstub::Server> master;
  webstub::Server seed;
  std::mutex lock;
  std::string offered = "1.0.0";
  bool badPackage = false; // the package request answers an MD5 the file does not have
  std::string gameAt;      // the game folder when not "<tmp>/game" (set before make)
  std::vector<Served> served;

  // The servers' threads call into the members above (the served list, the lock, the offer): they stop
  // before any of those goes.
  ~Demo()
  {
    seed.stop();
    if (master)
      master->stop();
  }

  bool make(uint64_t seedRate = 0)
  {
    game = gameAt.empty() ? bundle.tmp / "game" : gameAt;
    www = bundle.tmp / "www";
    for (const std::string v : {"1.0.0", "1.0.1"})
    {
      std::string src = www + "/game/" + v + "/game";
      for (const auto &[path, content] : version(v))
        writeFile(src + "/" + path, content);
      IxpBuildOptions o;
      o.folder = src;
      o.out = bundle.tmp / ("game-" + v + ".ixp");
      o.project = "game"; // also the torrent's top folder, named like the game folder
      o.version = v;
      o.pieceSize = PIECE;
      std::string error;
      if (!ixpbuild(o, error))
      {
        ADD_FAILURE() << error;
        return false;
      }
      ixp[v] = readFile(o.out);
    }
    writeFile(game + "/game.ixp", ixp["1.0.0"]);

    seed.serveFolder(www, seedRate);
    seed.onServed([this](const std::string &path, uint64_t offset, uint64_t n, bool cut) {
      std::lock_guard<std::mutex> l(lock);
      served.push_back({path, offset, n, cut});
    });
    if (!seed.start())
      return false;

    if (!webstub::makeTestPki(bundle.tmp / "pki", pki))
      return false;
    master = std::make_unique<webstub::Server>(pki.serverCert, pki.serverKey);
    master->route("GET", "/ixitem/get_version.php", [this](const webstub::Recorded &) {
      std::lock_guard<std::mutex> l(lock);
      return webstub::Reply::text(offered);
    });
    // The package request answers the file's MD5 and where to fetch it.
    master->route("GET", "/ixitem/get_ixp.php", [this](const webstub::Recorded &) {
      std::lock_guard<std::mutex> l(lock);
      std::string md5 = badPackage ? std::string(32, '0') : md5Hex(ixp[offered]);
      return webstub::Reply::text(md5 + "\n" + master->urlFor("localhost", "/files/game-" + offered + ".ixp"));
    });
    for (const auto &[v, file] : ixp)
      master->route("GET", "/files/game-" + v + ".ixp", webstub::Reply::text(file, 200, "application/octet-stream"));
    std::string seedUrl = "http://127.0.0.1:" + std::to_string(seed.port());
    master->route("GET", "/launcher/news.txt", webstub::Reply::text("First news|Said <b>plainly</b> & safely\n\nSecond\n"));
    master->route("GET", "/launcher/cdn_conf.php",
      webstub::Reply::text(R"({"status":"OK","ip":"127.0.0.1","country":"nl","seeds":[{"url":")" + seedUrl +
                             R"(","tier":1}],"speed_min":100000,"speed_good":1000000})",
        200, "application/json"));
    if (!master->start())
      return false;
    bundle.file("Contents/Resources/ca-bundle.crt", readFile(pki.caCert));

    std::map<std::string, std::string> package;
    for (const auto &e : fs::directory_iterator(std::string(SK_SOURCE_DIR) + "/prog/launcher/demo"))
      package[e.path().filename()] = readFile(e.path());
    played = bundle.tmp / "played.txt";
    package["demo.json"] = "{\"ixpmaster\": \"https://localhost:" + std::to_string(master->port()) +
                           "\", \"project\": \"game\", \"folder\": \"" + game + "\", \"playlog\": \"" + played + "\"}\n";
    return bundle.writePackage(package);
  }

  void publish(const std::string &v, bool bad = false)
  {
    std::lock_guard<std::mutex> l(lock);
    offered = v;
    badPackage = bad;
  }
  std::vector<Served> takeServed()
  {
    std::lock_guard<std::mutex> l(lock);
    return std::move(served);
  }
  std::string seedUrl() const { return "http://127.0.0.1:" + std::to_string(seed.port()); }
};

// Follows one launcher's log: each wait looks only after what the previous one found.
struct Follow
{
  LauncherProcess &p;
  size_t at = 0;
  bool operator()(const std::string &text, double seconds = LONG_S)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;)
    {
      // an ended process has written its whole log: one more look, then give up
      siginfo_t info{};
      bool ended = waitid(P_PID, id_t(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == p.pid;
      size_t found = p.currentLog().find(text, at);
      if (found != std::string::npos)
      {
        at = found + text.size();
        return true;
      }
      if (ended || std::chrono::steady_clock::now() >= end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// The launcher up with the page ready and the CDN configuration applied.
void startUp(LauncherProcess &p, Follow &follow)
{
  ASSERT_TRUE(follow("Page: Ready")) << p.currentLog();
  ASSERT_TRUE(follow("HTTP seeds balancer speeds: 100000 min; 1000000 desired")) << p.currentLog();
}

// The launcher up with nothing installed, and Install pressed.
void startInstall(LauncherProcess &p, Follow &follow)
{
  startUp(p, follow);
  ASSERT_TRUE(Follow{p}("Page: Not installed [Install]")) << p.currentLog();
  p.send("click #primary");
}

// The demo launcher up with version 1.0.0 installed through the page.
class LauncherDemoInstalled : public ::testing::Test
{
protected:
  void SetUp() override
  {
    SKIP_WITHOUT_TEST_KEY();
    ASSERT_TRUE(demo.make());
    launcher = std::make_unique<LauncherProcess>(demo.bundle, std::vector<std::string>{});
    follow = std::make_unique<Follow>(Follow{*launcher});
    startInstall(*launcher, *follow);
    ASSERT_TRUE((*follow)("Page: Installed, version 1.0.0 [Play]")) << launcher->currentLog();
    ASSERT_TRUE((*follow)("Page: The game is installed.")) << launcher->currentLog();
  }

  Demo demo;
  std::unique_ptr<LauncherProcess> launcher;
  std::unique_ptr<Follow> follow;
};

// The texts of page elements by id, from one dump of the page.
std::map<std::string, std::string> shown(LauncherProcess &p, const std::vector<std::string> &ids)
{
  size_t from = p.currentLog().size();
  p.send("dump");
  Follow dump{p, from};
  std::map<std::string, std::string> out;
  if (!dump("</html>"))
    return out;
  std::string log = p.currentLog().substr(from);
  for (const std::string &id : ids)
  {
    size_t at = log.find("id=\"" + id + "\"");
    if (at == std::string::npos)
      continue;
    at = log.find('>', at) + 1;
    out[id] = log.substr(at, log.find('<', at) - at);
  }
  return out;
}

// Lines of LOG that read as an alarm: an error, a failure, something that could not be done.
std::vector<std::string> alarms(const std::string &log)
{
  static const std::regex alarm("error|fail|couldn't", std::regex::icase);
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, alarm))
      out.push_back(line);
  return out;
}

std::string played(const Demo &demo) { return readFile(demo.played); }

// Quits the launcher and waits for its end, which must be a clean one.
RunResult quit(LauncherProcess &p)
{
  p.send("quit");
  RunResult r = p.wait(LONG_S);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.log;
  return r;
}

// BYTES as the page writes a size: in the unit that keeps it below 1000, one decimal below 100, none above.
std::string pageSize(double bytes)
{
  static const char *const units[] = {"B", "KiB", "MiB", "GiB"};
  int u = 0;
  double v = bytes;
  for (; u < 3 && v >= 999.5; u++)
    v /= 1024;
  char text[48];
  if (u == 0 || v >= 99.95)
    snprintf(text, sizeof(text), "%d %s", int(v + 0.5), units[u]);
  else
    snprintf(text, sizeof(text), "%.1f %s", std::floor(v * 10 + 0.5) / 10, units[u]);
  return text;
}
} // namespace

// The seed's whole replies since CONNECTIONS_BEFORE hold every byte of NEEDED and at most one piece more
// per connection it accepted (a reply to a peer that died ends cut and does not count).
static ::testing::AssertionResult fetchedOnce(Demo &demo, uint64_t needed, uint64_t connectionsBefore)
{
  uint64_t served = 0;
  for (const Served &s : demo.takeServed())
    if (!s.cut)
      served += s.bytes;
  uint64_t connections = demo.seed.connectionsAccepted() - connectionsBefore;
  if (served >= needed && served <= needed + PIECE * connections)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << served << " bytes served for " << needed << " over " << connections << " connections";
}

TEST(LauncherDemo, PageFollowsTheGameFromInstallToRemoveAndPlaysIt)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  ASSERT_TRUE(demo.make());
  LauncherProcess p(demo.bundle, {});
  Follow follow{p};
  startUp(p, follow);

  // Nothing installed: the page offers Install, not Play; Remove does nothing.
  ASSERT_TRUE(Follow{p}("Page: Not installed [Install]")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: news shown")) << p.currentLog();
  // the version and the news are two replies: either may come first
  ASSERT_TRUE(Follow{p}("Page: the master offers 1.0.0")) << p.currentLog();
  auto page = shown(p, {"primary", "gamestate", "masterversion", "news"});
  EXPECT_EQ(page["primary"], "Install");
  EXPECT_EQ(page["gamestate"], "Not installed");
  EXPECT_EQ(page["masterversion"], "1.0.0");
  EXPECT_EQ(page["news"], "") << "the news are markup of the page's own";
  EXPECT_NE(p.currentLog().find("<div class=\"text\">Said &lt;b&gt;plainly&lt;/b&gt; &amp; safely</div>"), std::string::npos)
    << p.currentLog();
  p.send("click #gameRemove");

  p.send("click #primary");
  ASSERT_TRUE(follow("Page: Installing\u2026 [busy]")) << p.currentLog();
  ASSERT_TRUE(follow("Page: Installed, version 1.0.0 [Play]")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.0")));
  EXPECT_FALSE(fs::exists(demo.played)) << "the game ran before it was installed";
  EXPECT_EQ(p.currentLog().find("Page: Removing"), std::string::npos) << "Remove worked with nothing installed";
  // The web seed came from the CDN configuration: the package names none.
  EXPECT_NE(p.currentLog().find("HTTP seed " + demo.seedUrl() + "/game/1.0.0 added"), std::string::npos) << p.currentLog();
  uint64_t installServed = 0;
  for (const Served &s : demo.takeServed())
    installServed += s.bytes;
  EXPECT_GT(installServed, 0u);
  page = shown(p, {"primary", "gamestate", "localversion", "gamesize"});
  EXPECT_EQ(page["primary"], "Play");
  EXPECT_EQ(page["gamestate"], "Installed, version 1.0.0");
  EXPECT_EQ(page["localversion"], "1.0.0");
  EXPECT_EQ(page["gamesize"].substr(page["gamesize"].size() - 4), " KiB") << page["gamesize"];

  // Play starts the game's program once.
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: Skarnhold is starting.")) << p.currentLog();
  testutil::waitUntil([&] { return !played(demo).empty(); }, 30000);
  EXPECT_EQ(played(demo), "Skarnhold demo game 1.0.0 ran\n");

  p.send("click #gameCheck");
  ASSERT_TRUE(follow("Page: Checking files\u2026 [busy]")) << p.currentLog();
  ASSERT_TRUE(follow("Page: All game files are fine.")) << p.currentLog();
  EXPECT_TRUE(demo.takeServed().empty());

  // A newer version on the master: the primary action becomes Update.
  demo.publish("1.0.1");
  p.send("click #gameCheck");
  ASSERT_TRUE(follow("Page: Update available: 1.0.1 [Update]")) << p.currentLog();
  EXPECT_EQ(shown(p, {"primary"})["primary"], "Update");

  p.send("click #primary");
  ASSERT_TRUE(follow("Page: Updating\u2026 [busy]")) << p.currentLog();
  ASSERT_TRUE(follow("Page: Installed, version 1.0.1 [Play]")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: The game is updated to 1.0.1.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.1")));
  EXPECT_TRUE(fs::exists(demo.game + "/game_old.ixp"));
  // Only the changed and the new files were fetched, each from the new version's folder.
  std::set<std::string> fetched;
  uint64_t updateServed = 0;
  for (const Served &s : demo.takeServed())
    fetched.insert(s.path), updateServed += s.bytes;
  EXPECT_EQ(fetched, (std::set<std::string>{"/game/1.0.1/game/data/music.bin", "/game/1.0.1/game/data/sounds.bin",
                       "/game/1.0.1/game/play.sh", "/game/1.0.1/game/readme.txt"}));

  // Remove asks first: No keeps every file, Yes (the default answer) removes them.
  p.send("answer 2");
  p.send("click #gameRemove");
  ASSERT_TRUE(follow("[alert] Remove the game's files from " + demo.game + "?")) << p.currentLog();
  ASSERT_TRUE(follow("Page: The game is kept.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.1")));
  p.send("click #gameRemove");
  ASSERT_TRUE(follow("Page: Removing\u2026 [busy]")) << p.currentLog();
  ASSERT_TRUE(follow("Page: Not installed [Install]")) << p.currentLog();
  for (const auto &f : version("1.0.1"))
    EXPECT_FALSE(fs::exists(demo.game + "/" + f.first)) << f.first;
  EXPECT_EQ(shown(p, {"primary"})["primary"], "Install");

  p.send("quit");
  RunResult r = p.wait(LONG_S);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.log;
  // The log of the whole road: no false alarm, no raw bytes, one exit line.
  EXPECT_EQ(alarms(r.log), std::vector<std::string>{}) << r.log;
  EXPECT_EQ(std::find_if(r.log.begin(), r.log.end(), [](char c) { return (unsigned char)c < 0x09; }), r.log.end());
  EXPECT_EQ(countLines(r.log, "Exit with code"), 1) << r.log;
  // Each download session counts what it fetched: the 1.0.0 install and the 1.0.1 files.
  std::regex session("Downloaded this session (\\d+) KiB");
  std::vector<int> kib;
  for (std::sregex_iterator m(r.log.begin(), r.log.end(), session), e; m != e; ++m)
    kib.push_back(std::stoi((*m)[1]));
  ASSERT_EQ(kib.size(), 2u) << r.log;
  EXPECT_EQ(kib[0], int(installServed / 1024)) << r.log;
  EXPECT_EQ(kib[1], int(updateServed / 1024)) << r.log;
}

TEST(LauncherDemo, ButtonsWaitWhileAnInstallRunsAndCancelStopsIt)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  uint64_t total = bytesOf(version("1.0.0"));
  ASSERT_TRUE(demo.make(total / 4)); // about four seconds for the whole game
  LauncherProcess p(demo.bundle, {});
  Follow follow{p};
  startInstall(p, follow);
  ASSERT_TRUE(follow("Downloading state 4")) << p.currentLog();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(int(LONG_S));
  while (demo.seed.bytesServed() < total / 8 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Busy: the other actions do not start, and the line shows the download in words.
  p.send("click #gameCheck");
  p.send("click #gameRemove");
  p.send("click #primary");
  // the first transfer report comes a moment after the download starts
  std::map<std::string, std::string> page;
  // the rate once two reports have measured it, the time left once it has settled
  std::regex words("Downloading [0-9.]+ of ([0-9.]+ KiB)( \u2014 [0-9.]+ (B|KiB|MiB)/s( \u2014 about [0-9]+ (s|min) left)?)?");
  while (std::chrono::steady_clock::now() < end)
  {
    page = shown(p, {"gamestate", "progressline", "gamesize"});
    if (page["progressline"] != "Downloading\u2026")
      break;
  }
  EXPECT_EQ(page["gamestate"], "Installing\u2026");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(page["progressline"], m, words)) << page["progressline"];
  // the whole game's files: the size beside the line is the same figure
  EXPECT_EQ(page["gamesize"], m[1].str() + " to download") << page["progressline"];
  EXPECT_EQ(m[1].str(), pageSize(double(bytesOf(version("1.0.0"))))) << page["progressline"];

  p.send("click #cancel");
  ASSERT_TRUE(follow("Page: The install is incomplete [Continue]")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: The install was cancelled.")) << p.currentLog();
  std::string log = p.currentLog();
  for (const char *never : {"Page: Checking files", "Page: Removing", "Page: The game is installed."})
    EXPECT_EQ(log.find(never), std::string::npos) << never;
  uint64_t servedAtCancel = demo.seed.bytesServed();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(demo.seed.bytesServed(), servedAtCancel + total / 4) << "the download goes on after Cancel";
  // What the cut install wrote may be removed: Remove asks (No here, the install goes on below).
  p.send("answer 2");
  p.send("click #gameRemove");
  ASSERT_TRUE(follow("[alert] Remove the game's files from " + demo.game + "?")) << p.currentLog();
  ASSERT_TRUE(follow("Page: The game is kept.")) << p.currentLog();

  // Install again: it ends, from where it stopped.
  demo.seed.setRate(0);
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: Installed, version 1.0.0 [Play]")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.0")));
  p.send("quit");
  EXPECT_EQ(p.wait(LONG_S).status, 0);
}

TEST_F(LauncherDemoInstalled, AFailedUpdateIsASentenceWithItsCode)
{
  LauncherProcess &p = *launcher;
  Follow &follow = *this->follow;
  // The master offers 1.0.1 with a package file that is not the one it names.
  demo.publish("1.0.1", true);
  p.send("click #gameCheck");
  ASSERT_TRUE(follow("Page: Update available: 1.0.1 [Update]")) << p.currentLog();
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: The update failed: ")) << p.currentLog();
  std::string log = p.currentLog();
  std::string line = log.substr(follow.at, log.find('\n', follow.at) - follow.at);
  EXPECT_TRUE(std::regex_match(line, std::regex("[a-z][a-z ':,]+ \\(error \\d+\\)\\."))) << line;
  // Nothing changed: the game is the installed one and the update is still offered.
  ASSERT_TRUE(Follow{p}("Page: Update available: 1.0.1 [Update]")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.0")));
  p.send("quit");
  EXPECT_EQ(p.wait(LONG_S).status, 0);
}

TEST(LauncherDemo, InstallKilledMidwayFinishesAfterARestartFetchingOnlyWhatIsMissing)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  const Files &files = version("1.0.0");
  uint64_t total = bytesOf(files);
  ASSERT_TRUE(demo.make(total / 3)); // about three seconds for the whole game
  {
    LauncherProcess p(demo.bundle, {});
    Follow follow{p};
    startInstall(p, follow);
    testutil::waitUntil([&] { return demo.seed.bytesServed() >= total / 2; }, int(LONG_S * 1000));
    ASSERT_GE(demo.seed.bytesServed(), total / 2) << p.currentLog();
    p.signal(SIGKILL);
    RunResult r = p.wait(LONG_S);
    ASSERT_EQ(r.status, 128 + SIGKILL);
    ASSERT_EQ(r.log.find("Page: The game is installed."), std::string::npos) << "the install ended before the kill";
  }

  // What a restart cannot take from the disk: every piece whose bytes there are not the package's. Each
  // file starts on a piece boundary.
  uint64_t missing = 0;
  for (const auto &[path, content] : files)
  {
    std::string got = readFile(demo.game + "/" + path);
    for (size_t at = 0; at < content.size(); at += PIECE)
    {
      size_t n = std::min<size_t>(PIECE, content.size() - at);
      if (got.size() < at + n || got.compare(at, n, content, at, n) != 0)
        missing += n;
    }
  }
  EXPECT_GT(missing, 0u);
  EXPECT_LT(missing, total);

  demo.seed.setRate(0);
  demo.takeServed();
  uint64_t connectionsBefore = demo.seed.connectionsAccepted();
  LauncherProcess p(demo.bundle, {"-log_dir", demo.bundle.tmp / "logs2"});
  Follow follow{p};
  startUp(p, follow);
  // What the killed install left is no damage: the install is incomplete, and the primary button continues it.
  ASSERT_TRUE(Follow{p}("Page: The install is incomplete [Continue]")) << p.currentLog();
  EXPECT_EQ(shown(p, {"primary"})["primary"], "Continue");
  EXPECT_EQ(p.currentLog().find("damaged"), std::string::npos) << p.currentLog();
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: The game is installed.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, files));
  // The reply the first run was getting ends as cut once the seed notices the dead peer: only whole replies
  // are the second run's.
  EXPECT_TRUE(fetchedOnce(demo, missing, connectionsBefore));
  p.send("quit");
  EXPECT_EQ(p.wait(LONG_S).status, 0);
}

TEST(LauncherDemo, QuitDuringAnInstallEndsCleanly)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  uint64_t total = bytesOf(version("1.0.0"));
  ASSERT_TRUE(demo.make(total / 3));
  LauncherProcess p(demo.bundle, {});
  Follow follow{p};
  startInstall(p, follow);
  ASSERT_TRUE(follow("Downloading state 4")) << p.currentLog();
  p.send("quit");
  RunResult r = p.wait(LONG_S);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.log;
  size_t stop = r.log.find("Stopping ixload...");
  EXPECT_NE(stop, std::string::npos) << r.log;
  EXPECT_NE(r.log.find("Stopped for ", stop), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Page: The game is installed."), std::string::npos) << r.log;
}

// A second start of the bundle while the first installs hands over and ends: only the first fetches the game.
TEST(LauncherDemo, SecondStartDuringAnInstallHandsOverAndOnlyTheFirstFetches)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  const Files &files = version("1.0.0");
  uint64_t total = bytesOf(files);
  ASSERT_TRUE(demo.make(total / 3));
  LauncherProcess p(demo.bundle, {});
  Follow follow{p};
  startUp(p, follow);
  ASSERT_TRUE(Follow{p}("Page: Not installed [Install]")) << p.currentLog();
  demo.takeServed();
  uint64_t connectionsBefore = demo.seed.connectionsAccepted();
  p.send("click #primary");
  ASSERT_TRUE(follow("Downloading state 4")) << p.currentLog();

  LauncherProcess second(demo.bundle, {"-log_dir", demo.bundle.tmp / "logs2"}, false);
  RunResult r = second.wait(LONG_S);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.log.find("Page:"), std::string::npos) << r.log;
  EXPECT_TRUE(Follow{p}("Activation request from pid " + std::to_string(second.pid))) << p.currentLog();

  ASSERT_TRUE(follow("Page: Installed, version 1.0.0 [Play]")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, files));
  EXPECT_TRUE(fetchedOnce(demo, total, connectionsBefore));
  p.send("quit");
  EXPECT_EQ(p.wait(LONG_S).status, 0);
}

// The game folder removed by hand, package file and all: a check finds the game not installed, and
// Install fetches the package from the master into a new folder before the files. Only the package file
// removed: Repair fetches it, then what else is missing.
TEST_F(LauncherDemoInstalled, AGameFolderRemovedByHandIsInstalledAgainFromTheMaster)
{
  LauncherProcess &p = *launcher;
  Follow &follow = *this->follow;

  // the launcher may be writing its status file there just now (through a temporary file)
  std::error_code ec;
  for (int i = 0; i < 100 && (fs::remove_all(demo.game, ec), ec || fs::exists(demo.game)); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(fs::exists(demo.game)) << ec.message();
  p.send("click #gameCheck");
  ASSERT_TRUE(follow("Page: Not installed [Install]")) << p.currentLog();
  ASSERT_TRUE(follow("Page: The game's files are gone from its folder: install it again.")) << p.currentLog();
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: The game is installed.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.0")));

  fs::remove(demo.game + "/game.ixp");
  fs::remove(demo.game + "/readme.txt");
  p.send("click #gameCheck");
  ASSERT_TRUE(follow("Page: Some game files are missing or damaged [Repair]")) << p.currentLog();
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: The game is repaired.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.0")));
  EXPECT_EQ(readFile(demo.game + "/game.ixp"), demo.ixp["1.0.0"]);
  p.send("quit");
  RunResult r = p.wait(LONG_S);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.log.find("failed"), std::string::npos) << r.log;
}

namespace
{
// A size as the page writes it ("12.5 KiB") in bytes; -1 when it is none.
double sizeBytes(const std::string &number, const std::string &unit)
{
  static const std::map<std::string, double> scale = {{"B", 1}, {"KiB", 1024}, {"MiB", 1048576}, {"GiB", 1073741824}};
  auto s = scale.find(unit);
  return s == scale.end() ? -1 : std::stod(number) * s->second;
}
} // namespace

// A continued install fetches what the cut one left: its total never falls while it runs, what is done
// never passes it, and the size beside the line is the same figure. The time left, once shown, is near
// the truth: the install's end in the launcher's own log times.
TEST(LauncherDemo, AContinuedInstallsFiguresHoldWhileItRuns)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  uint64_t total = bytesOf(version("1.0.0"));
  ASSERT_TRUE(demo.make(total / 4));
  LauncherProcess p(demo.bundle, {});
  Follow follow{p};
  startInstall(p, follow);
  ASSERT_TRUE(follow("Downloading state 4")) << p.currentLog();
  testutil::waitUntil([&] { return demo.seed.bytesServed() >= total / 3; }, int(LONG_S * 1000));
  p.send("click #cancel");
  ASSERT_TRUE(follow("Page: The install is incomplete [Continue]")) << p.currentLog();
  demo.seed.setRate(total / 24); // the rest in about fifteen seconds
  p.send("click #primary");
  ASSERT_TRUE(follow("Downloading state 4")) << p.currentLog();
  std::regex words("Downloading ([0-9.]+) of ([0-9.]+) (B|KiB|MiB)( \u2014 .*)?");
  std::vector<std::string> lines;
  double last = -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(int(LONG_S));
  while (std::chrono::steady_clock::now() < end &&
         p.currentLog().find("Page: Installed, version 1.0.0", follow.at) == std::string::npos)
  {
    auto page = shown(p, {"progressline", "gamesize"});
    std::smatch m;
    if (!std::regex_match(page["progressline"], m, words))
      continue;
    if (lines.empty() || lines.back() != page["progressline"])
      lines.push_back(page["progressline"]);
    double done = sizeBytes(m[1], m[3]), all = sizeBytes(m[2], m[3]);
    EXPECT_GE(all, last) << "the total fell: " << ::testing::PrintToString(lines);
    EXPECT_LE(done, all) << page["progressline"];
    EXPECT_EQ(page["gamesize"], m[2].str() + " " + m[3].str() + " to download") << page["progressline"];
    last = all;
  }
  ASSERT_TRUE(follow("Page: Installed, version 1.0.0 [Play]")) << p.currentLog();
  EXPECT_GE(lines.size(), 4u) << "the continued install was not seen running";
  EXPECT_LT(last, double(total)) << "a continued install fetches only what is missing";
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.0")));

  // Each dump's time in the log, the time left it showed, and the time the last byte came.
  std::istringstream log(p.currentLog());
  std::regex dumped("\\s*([0-9.]+) \\[D\\]\\s+<html.*"), left(".*id=\"progressline\"[^<]* about ([0-9]+) s left<.*");
  std::regex ended("\\s*([0-9.]+) \\[D\\]\\s+Downloading state 5");
  double at = -1, endAt = -1;
  std::vector<std::pair<double, int>> shownLeft;
  for (std::string line; std::getline(log, line);)
  {
    std::smatch m;
    if (std::regex_match(line, m, dumped))
      at = std::stod(m[1]);
    else if (at >= 0 && std::regex_match(line, m, left))
      shownLeft.emplace_back(at, std::stoi(m[1]));
    else if (std::regex_match(line, m, ended))
      endAt = std::stod(m[1]);
  }
  ASSERT_GT(endAt, 0) << p.currentLog();
  EXPECT_FALSE(shownLeft.empty()) << ::testing::PrintToString(lines);
  for (const auto &[when, seconds] : shownLeft)
  {
    const double truth = endAt - when;
    EXPECT_LE(std::fabs(seconds - truth), 0.25 * truth + 2)
      << "at " << when << " s: about " << seconds << " s left, " << truth << " s true; " << ::testing::PrintToString(lines);
  }
  quit(p);
}

namespace
{
// The launcher's own log time (seconds since its start) of the first line after FROM that holds TEXT;
// -1 when there is none.
double logTimeOf(const std::string &log, const std::string &text, size_t from = 0)
{
  size_t at = log.find(text, from);
  if (at == std::string::npos)
    return -1;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return std::atof(log.c_str() + start);
}
} // namespace

// A seed that stops is told within twenty seconds, as a server that does not answer and without the
// clock; the notice stays while no byte comes, and bytes flow again within ten seconds of its return.
// The bounds are read in the launcher's own log times; a dump marks when the test stopped and started it.
TEST(LauncherDemo, AStoppedSeedIsToldAndTakenUpAgainWhenItReturns)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  uint64_t total = bytesOf(version("1.0.0"));
  ASSERT_TRUE(demo.make(total / 30));
  LauncherProcess p(demo.bundle, {});
  Follow follow{p};
  startInstall(p, follow);
  ASSERT_TRUE(follow("Downloading state 4")) << p.currentLog();
  testutil::waitUntil([&] { return demo.seed.bytesServed() >= total / 5; }, int(LONG_S * 1000));
  const int port = demo.seed.port();
  demo.seed.stop();
  // Until it comes back no other socket may take its port, the launcher's own retries to it included.
  std::optional<testutil::HeldLoopbackPort> away(std::in_place, uint16_t(port));
  size_t stopMark = p.currentLog().size();
  p.send("dump");
  const std::string notice =
    "No source delivers the game's files just now: the download server does not answer; the install goes on trying.";
  ASSERT_TRUE(follow("Page: " + notice, 2 * LONG_S)) << p.currentLog();
  std::string log = p.currentLog();
  const double stoppedAt = logTimeOf(log, "<html", stopMark), toldAt = logTimeOf(log, "Page: " + notice, stopMark);
  ASSERT_GE(stoppedAt, 0) << log;
  EXPECT_LE(toldAt - stoppedAt, 20.0) << log.substr(stopMark);
  EXPECT_EQ(log.find("clock", stopMark), std::string::npos) << "no certificate was refused";
  // The notice stays while nothing comes (the reports go on every second).
  for (int k = 0; k < 3; k++)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(shown(p, {"progressline"})["progressline"], notice);
  }

  ASSERT_EQ(demo.seed.start(port), port);
  away.reset();
  size_t backMark = p.currentLog().size();
  p.send("dump");
  ASSERT_TRUE(follow("A usable source delivers again", 2 * LONG_S)) << p.currentLog();
  log = p.currentLog();
  const double backAt = logTimeOf(log, "<html", backMark), bytesAt = logTimeOf(log, "A usable source delivers again", backMark);
  ASSERT_GE(backAt, 0) << log;
  EXPECT_LE(bytesAt - backAt, 10.0) << log.substr(backMark);
  ASSERT_TRUE(follow("Page: Installed, version 1.0.0 [Play]")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.0")));
  quit(p);
}

// An update's progress counts what the update fetches, not the whole game, and the size beside it is the
// same figure.
TEST_F(LauncherDemoInstalled, AnUpdateCountsWhatItFetches)
{
  LauncherProcess &p = *launcher;
  Follow &follow = *this->follow;
  demo.publish("1.0.1");
  p.send("click #gameCheck");
  ASSERT_TRUE(follow("Page: Update available: 1.0.1 [Update]")) << p.currentLog();
  demo.takeServed();
  demo.seed.setRate(40000); // the changed files in about three seconds
  p.send("click #primary");
  ASSERT_TRUE(follow("Downloading state 4")) << p.currentLog();
  std::regex words("Downloading ([0-9.]+) of ([0-9.]+) (B|KiB|MiB) \u2014 .*");
  double total = -1;
  std::string line, size;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(int(LONG_S));
  while (
    std::chrono::steady_clock::now() < end && p.currentLog().find("Page: The game is updated", follow.at) == std::string::npos)
  {
    auto page = shown(p, {"progressline", "gamesize"});
    std::smatch m;
    if (std::regex_match(page["progressline"], m, words))
    {
      total = sizeBytes(m[2], m[3]);
      line = page["progressline"];
      size = page["gamesize"];
    }
  }
  ASSERT_TRUE(follow("Page: The game is updated to 1.0.1.")) << p.currentLog();
  ASSERT_GT(total, 0) << "no progress line seen";
  uint64_t served = 0;
  for (const Served &s : demo.takeServed())
    served += s.bytes;
  EXPECT_NEAR(total, double(served), served * 0.1) << line;
  EXPECT_LT(total, double(bytesOf(version("1.0.1"))) * 0.6) << line;
  // one figure in one rounding: the size beside the line is its total
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, words)) << line;
  EXPECT_EQ(size, m[2].str() + " " + m[3].str() + " to download") << line;
  quit(p);
}

// Remove when the game's files and its package file were deleted by hand: nothing is left to remove, which
// is a removal that succeeded; the launcher's own files in the folder go too.
TEST_F(LauncherDemoInstalled, RemovingAGameDeletedByHandSucceeds)
{
  LauncherProcess &p = *launcher;
  Follow &follow = *this->follow;
  for (const auto &f : version("1.0.0"))
    fs::remove(demo.game + "/" + f.first);
  fs::remove_all(demo.game + "/data");
  fs::remove(demo.game + "/game.ixp");
  writeFile(demo.game + "/game.ixp.resume", "d4:infoi1ee");
  writeFile(demo.game + "/game.ixp.update", "le");
  writeFile(demo.game + "/game_old.ixp", demo.ixp["1.0.0"]);
  writeFile(demo.game + "/saves/player.txt", "not the launcher's");
  p.send("click #gameRemove");
  ASSERT_TRUE(follow("Page: Removing\u2026 [busy]")) << p.currentLog();
  ASSERT_TRUE(follow("Page: Not installed [Install]")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: The game is removed.")) << p.currentLog();
  EXPECT_EQ(shown(p, {"primary"})["primary"], "Install");
  for (const char *own : {"game.ixp.resume", "game.ixp.update", "game_old.ixp", "game.ixp"})
    EXPECT_FALSE(fs::exists(demo.game + "/" + own)) << own << "\n" << p.currentLog();
  EXPECT_TRUE(fs::exists(demo.game + "/saves/player.txt"));
  RunResult r = quit(p);
  EXPECT_EQ(r.log.find("failed"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Repair]"), std::string::npos) << r.log;
}

// A cancelled install, then Remove: neither the game's files nor the launcher's stay in the folder.
TEST(LauncherDemo, RemoveAfterACancelledInstallLeavesNothingBehind)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  uint64_t total = bytesOf(version("1.0.0"));
  ASSERT_TRUE(demo.make(total / 3));
  LauncherProcess p(demo.bundle, {});
  Follow follow{p};
  startInstall(p, follow);
  testutil::waitUntil([&] { return demo.seed.bytesServed() >= total / 3; }, int(LONG_S * 1000));
  p.send("click #cancel");
  ASSERT_TRUE(follow("Page: The install is incomplete [Continue]")) << p.currentLog();
  p.send("click #gameRemove");
  ASSERT_TRUE(follow("Page: Not installed [Install]")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: The game is removed.")) << p.currentLog();
  std::vector<std::string> left;
  for (const auto &e : fs::recursive_directory_iterator(demo.game))
    if (!e.is_directory())
      left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
  quit(p);
}

// Started while the package master is down: the state line says the update service cannot be reached and
// that the launcher keeps trying; once the master answers again, the news, the CDN configuration and the
// offered version come without a click.
TEST(LauncherDemo, AMasterDownAtTheStartIsAskedAgainUntilItAnswers)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  ASSERT_TRUE(demo.make());
  int port = demo.master->port();
  demo.master->stop();
  LauncherProcess p(demo.bundle, {});
  Follow follow{p};
  ASSERT_TRUE(follow("Page: Ready")) << p.currentLog();
  const std::string offline =
    "Page: Not installed \u2014 the update service cannot be reached; the launcher keeps trying [Install]";
  ASSERT_TRUE(Follow{p}(offline, 10)) << p.currentLog();
  // the two replies come in either order
  EXPECT_TRUE(Follow{p}("Page: no news, the master did not answer")) << p.currentLog();
  EXPECT_TRUE(Follow{p}("Page: the master's version could not be fetched")) << p.currentLog();
  auto page = shown(p, {"gamestate", "masterversion"});
  EXPECT_EQ(page["gamestate"], "Not installed \u2014 the update service cannot be reached; the launcher keeps trying");
  EXPECT_EQ(page["masterversion"], "\u2013");
  ASSERT_TRUE(Follow{p}("Page: the update service cannot be reached; asking again in 6 s")) << p.currentLog();
  ASSERT_EQ(demo.master->start(port), port);
  auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(Follow{p}("Page: the update service answers again", 70)) << p.currentLog();
  EXPECT_TRUE(Follow{p}("Page: news shown", 70)) << p.currentLog();
  EXPECT_TRUE(Follow{p}("Page: the master offers 1.0.0", 70)) << p.currentLog();
  EXPECT_TRUE(Follow{p}("Page: Not installed [Install]", 70)) << p.currentLog();
  EXPECT_TRUE(Follow{p}("HTTP seeds balancer speeds: 100000 min; 1000000 desired", 70)) << p.currentLog();
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(70));
  EXPECT_EQ(shown(p, {"masterversion"})["masterversion"], "1.0.0");
  // the configuration's web seed installs the game
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: The game is installed.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.0")));
  RunResult r = quit(p);
  EXPECT_EQ(r.log.find("AN ERROR HAS OCCURRED"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("call failed"), std::string::npos) << r.log;
}

// An install into a volume too small for the game does not start: the page says how much is needed and how
// much is free, and nothing of the game is fetched or written.
TEST(LauncherDemo, AnInstallThatDoesNotFitDoesNotStart)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  std::string volume = demo.bundle.tmp / "small";
  demo.gameAt = volume + "/game";
  ASSERT_TRUE(demo.make());
  LauncherProcess p(demo.bundle, {}, true, true, SmallVolume{volume, 128 * 1024});
  Follow follow{p};
  if (!follow("Page: Ready"))
  {
    RunResult r = p.wait(LONG_S);
    if (r.status == NO_SMALL_VOLUME)
      GTEST_SKIP() << "no mount namespace for the small volume";
    FAIL() << r.log;
  }
  ASSERT_TRUE(follow("HTTP seeds balancer speeds: 100000 min; 1000000 desired")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: Not installed [Install]")) << p.currentLog();
  demo.takeServed();
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: There is not enough free disk space for the install: ")) << p.currentLog();
  std::string log = p.currentLog();
  std::string line = log.substr(follow.at, log.find('\n', follow.at) - follow.at);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("([0-9.]+) (B|KiB|MiB) needed, ([0-9.]+) (B|KiB|MiB) free\\."))) << line;
  EXPECT_EQ(m[1].str() + " " + m[2].str(), pageSize(double(bytesOf(version("1.0.0"))))) << line;
  EXPECT_LE(sizeBytes(m[3], m[4]), 128 * 1024) << line;
  ASSERT_TRUE(Follow{p}("Page: Not installed [Install]")) << p.currentLog();
  // nothing of the game from the seed, nothing of it on the volume: only the package file fetched first
  for (const Served &s : demo.takeServed())
    ADD_FAILURE() << "served " << s.path;
  std::vector<std::string> onVolume;
  for (const auto &e : fs::recursive_directory_iterator(p.onVolume(demo.game)))
    onVolume.push_back(fs::relative(e.path(), p.onVolume(demo.game)).string());
  EXPECT_EQ(onVolume, std::vector<std::string>{"game.ixp"});
  quit(p);
}

// A launcher option's missing value is a usage error, not the folder "1".
TEST(LauncherDemo, ALogFolderOptionWithoutItsValueIsAUsageError)
{
  LauncherBundle b;
  RunResult r = runLauncher(b, {"-log_dir"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err.rfind("Skarnhold: option -log_dir needs a value\n", 0), 0u) << r.err;
  EXPECT_TRUE(r.logFiles.empty());
}

namespace
{
// What a restart must still fetch to make FOLDER hold FILES: every piece whose bytes there are not the
// package's (each file starts on a piece boundary).
uint64_t missingBytes(const std::string &folder, const Files &files)
{
  uint64_t missing = 0;
  for (const auto &[path, content] : files)
  {
    std::string got = readFile(folder + "/" + path);
    for (size_t at = 0; at < content.size(); at += PIECE)
    {
      size_t n = std::min<size_t>(PIECE, content.size() - at);
      if (got.size() < at + n || got.compare(at, n, content, at, n) != 0)
        missing += n;
    }
  }
  return missing;
}

// Everything under FOLDER, folders too, relative to it. The launcher may be removing them meanwhile: an
// entry gone under the walk is no error (the path is made relative without looking at it again), and a
// walk cut short by a folder gone still names what it saw.
std::vector<std::string> entriesIn(const std::string &folder)
{
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(folder).string());
  std::sort(out.begin(), out.end());
  return out;
}
} // namespace

// An update killed midway is no missing install: after a restart the page says the update is unfinished with
// the version it came from, Check files still works, and Continue fetches only what the new version lacks.
TEST_F(LauncherDemoInstalled, AnUpdateKilledMidwayIsFinishedAfterARestart)
{
  demo.publish("1.0.1");
  launcher->send("click #gameCheck");
  ASSERT_TRUE((*follow)("Page: Update available: 1.0.1 [Update]")) << launcher->currentLog();
  const Files &files = version("1.0.1");
  uint64_t changed = 0;
  for (const auto &[path, content] : files)
    if (version("1.0.0").count(path) == 0 || version("1.0.0").at(path) != content)
      changed += content.size();
  demo.seed.setRate(changed / 4); // about four seconds for the changed files
  uint64_t before = demo.seed.bytesServed();
  launcher->send("click #primary");
  testutil::waitUntil([&] { return demo.seed.bytesServed() >= before + changed * 2 / 5; }, int(LONG_S * 1000));
  ASSERT_GE(demo.seed.bytesServed(), before + changed * 2 / 5) << launcher->currentLog();
  launcher->signal(SIGKILL);
  RunResult killed = launcher->wait(LONG_S);
  ASSERT_EQ(killed.status, 128 + SIGKILL);
  ASSERT_EQ(killed.log.find("Page: The game is updated"), std::string::npos) << "the update ended before the kill";
  launcher.reset();
  uint64_t missing = missingBytes(demo.game, files);
  ASSERT_GT(missing, 0u);
  ASSERT_LT(missing, changed);

  demo.seed.setRate(0);
  LauncherProcess p(demo.bundle, {"-log_dir", demo.bundle.tmp / "logs2"});
  Follow again{p};
  startUp(p, again);
  ASSERT_TRUE(Follow{p}("Page: The update to 1.0.1 is unfinished [Continue]")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: the master offers 1.0.1")) << p.currentLog();
  auto page = shown(p, {"primary", "localversion", "masterversion"});
  EXPECT_EQ(page["primary"], "Continue");
  EXPECT_EQ(page["localversion"], "1.0.0");
  EXPECT_EQ(page["masterversion"], "1.0.1");
  // Check files stays usable and finds the update still unfinished.
  p.send("click #gameCheck");
  ASSERT_TRUE(again("Page: Checking files\u2026 [busy]")) << p.currentLog();
  ASSERT_TRUE(again("Page: The update to 1.0.1 is unfinished [Continue]")) << p.currentLog();
  demo.takeServed();
  uint64_t connectionsBefore = demo.seed.connectionsAccepted();
  p.send("click #primary");
  ASSERT_TRUE(again("Page: Updating\u2026 [busy]")) << p.currentLog();
  ASSERT_TRUE(again("Page: Installed, version 1.0.1 [Play]")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: The game is updated to 1.0.1.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, files));
  EXPECT_TRUE(fetchedOnce(demo, missing, connectionsBefore));
  RunResult r = quit(p);
  for (const char *never : {"The install is incomplete", "Page: The game is installed.", "damaged"})
    EXPECT_EQ(r.log.find(never), std::string::npos) << never << "\n" << r.log;
}

// An update cut once its package was in place and the layouts compared, before the transfer began (where
// the package refresh ends): after a restart the page says the update is unfinished, not that files are
// damaged, and Continue ends it.
TEST_F(LauncherDemoInstalled, AnUpdateCutBeforeItsTransferIsUnfinishedAfterARestart)
{
  quit(*launcher);
  launcher.reset();
  demo.publish("1.0.1");
  // the refresh's first half done by the downloader's own command, beside no launcher
  const std::string command = std::string(SK_BIN_DIR) + "/ixd --registry " + (demo.bundle.tmp / "registry") + " --new-ixp " +
                              (demo.bundle.tmp / "game-1.0.1.ixp") + " compare game " + demo.game + " > " +
                              (demo.bundle.tmp / "ixd.txt") + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << readFile(demo.bundle.tmp / "ixd.txt");
  LauncherProcess p(demo.bundle, {"-log_dir", demo.bundle.tmp / "logs2"});
  Follow again{p};
  startUp(p, again);
  ASSERT_TRUE(Follow{p}("Page: The update to 1.0.1 is unfinished [Continue]")) << p.currentLog();
  auto page = shown(p, {"primary", "localversion"});
  EXPECT_EQ(page["primary"], "Continue");
  EXPECT_EQ(page["localversion"], "1.0.0");
  p.send("click #primary");
  ASSERT_TRUE(again("Page: Installed, version 1.0.1 [Play]")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: The game is updated to 1.0.1.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.1")));
  RunResult r = quit(p);
  for (const char *never : {"The install is incomplete", "damaged", "[Repair]"})
    EXPECT_EQ(r.log.find(never), std::string::npos) << never << "\n" << r.log;
}

// The game folder deleted by hand while the page shows the game installed: the page's periodic look, without
// a click, says the files are gone and offers Install, never an update to the version that was installed; the
// old notice goes with the old state.
TEST_F(LauncherDemoInstalled, AGameFolderDeletedByHandReadsAsGoneAtTheNextTick)
{
  LauncherProcess &p = *launcher;
  Follow &follow = *this->follow;
  std::error_code ec;
  for (int i = 0; i < 100 && (fs::remove_all(demo.game, ec), ec || fs::exists(demo.game)); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(fs::exists(demo.game)) << ec.message();
  size_t deleted = p.currentLog().size();
  // the look comes with the master's question, every 30 s
  ASSERT_TRUE(follow("Page: Not installed [Install]", 45)) << p.currentLog();
  ASSERT_TRUE(follow("Page: The game's files are gone from its folder: install it again.")) << p.currentLog();
  EXPECT_EQ(p.currentLog().find("Update available", deleted), std::string::npos) << p.currentLog();
  auto page = shown(p, {"primary", "localversion", "progressline"});
  EXPECT_EQ(page["primary"], "Install");
  EXPECT_EQ(page["localversion"], "\u2013");
  EXPECT_EQ(page["progressline"], "The game's files are gone from its folder: install it again.");
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: Installed, version 1.0.0 [Play]")) << p.currentLog();
  ASSERT_TRUE(follow("Page: The game is installed.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.0")));
  quit(p);
}

// Remove takes the launcher's own files and folders with the game's: nothing is left in the game folder.
TEST_F(LauncherDemoInstalled, RemoveLeavesNothingInTheGameFolder)
{
  LauncherProcess &p = *launcher;
  Follow &follow = *this->follow;
  ASSERT_TRUE(fs::is_directory(demo.game + "/content")) << "no status file: nothing shows the fault";
  p.send("click #gameRemove");
  ASSERT_TRUE(follow("Page: Not installed [Install]")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: The game is removed.")) << p.currentLog();
  testutil::waitUntil([&] { return entriesIn(demo.game).empty(); }, 10000);
  EXPECT_EQ(entriesIn(demo.game), std::vector<std::string>{}) << p.currentLog();
  RunResult r = quit(p);
  EXPECT_EQ(r.log.find("could not be removed"), std::string::npos) << r.log;
}

// Check files says how much is wrong: the counts of missing and damaged files in the state line and the
// notice, and their names while they are three at most.
TEST_F(LauncherDemoInstalled, ACheckNamesTheCountsOfMissingAndDamagedFiles)
{
  LauncherProcess &p = *launcher;
  Follow &follow = *this->follow;
  fs::remove(demo.game + "/readme.txt");
  writeFile(demo.game + "/play.sh", gameProgram("1.0.0") + "# changed\n");
  std::string world = version("1.0.0").at("data/world.bin");
  world[PIECE + 7] ^= 0x55; // same size, one byte off
  writeFile(demo.game + "/data/world.bin", world);
  p.send("click #gameCheck");
  ASSERT_TRUE(follow("Page: 1 game file is missing and 2 are damaged [Repair]")) << p.currentLog();
  ASSERT_TRUE(follow("Page: 1 game file is missing (readme.txt) and 2 are damaged (")) << p.currentLog();
  std::string log = p.currentLog();
  std::string names = log.substr(follow.at, log.find('\n', follow.at) - follow.at);
  EXPECT_TRUE(names == "data/world.bin, play.sh): repair the game." || names == "play.sh, data/world.bin): repair the game.")
    << names;
  auto page = shown(p, {"gamestate", "primary"});
  EXPECT_EQ(page["gamestate"], "1 game file is missing and 2 are damaged");
  EXPECT_EQ(page["primary"], "Repair");

  // More than three: the counts without the names.
  fs::remove(demo.game + "/data/sounds.bin");
  p.send("click #gameCheck");
  ASSERT_TRUE(follow("Page: 2 game files are missing and 2 are damaged [Repair]")) << p.currentLog();
  ASSERT_TRUE(follow("Page: 2 game files are missing and 2 are damaged: repair the game.")) << p.currentLog();
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: The game is repaired.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.0")));
  quit(p);
}

// A notice belongs to the state it was given in: Play's "starting" goes when the next state comes (here the
// master's new version, found without a click).
TEST_F(LauncherDemoInstalled, APlayNoticeGoesWhenTheNextStateComes)
{
  LauncherProcess &p = *launcher;
  Follow &follow = *this->follow;
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: Skarnhold is starting.")) << p.currentLog();
  EXPECT_EQ(shown(p, {"progressline"})["progressline"], "Skarnhold is starting.");
  demo.publish("1.0.1");
  ASSERT_TRUE(follow("Page: Update available: 1.0.1 [Update]", 45)) << p.currentLog();
  EXPECT_EQ(shown(p, {"progressline"})["progressline"], "");
  quit(p);
}

// An offered update shows its own size before Update is clicked: the files of the new package that the
// installed one lacks or holds with other bytes.
TEST_F(LauncherDemoInstalled, AnOfferedUpdateShowsItsOwnSizeBeforeTheClick)
{
  LauncherProcess &p = *launcher;
  Follow &follow = *this->follow;
  uint64_t changed = 0;
  for (const auto &[path, content] : version("1.0.1"))
    if (version("1.0.0").count(path) == 0 || version("1.0.0").at(path) != content)
      changed += content.size();
  std::string want = pageSize(double(changed)) + " to download";
  demo.publish("1.0.1");
  p.send("click #gameCheck");
  ASSERT_TRUE(follow("Page: Update available: 1.0.1 [Update]")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: the update to 1.0.1 fetches " + pageSize(double(changed)))) << p.currentLog();
  auto page = shown(p, {"gamesize", "primary"});
  EXPECT_EQ(page["gamesize"], want);
  EXPECT_EQ(page["primary"], "Update");
  // the measure changed nothing in the game's folder: the installed package is still 1.0.0's
  EXPECT_EQ(readFile(demo.game + "/game.ixp"), demo.ixp["1.0.0"]);
  EXPECT_FALSE(fs::exists(demo.game + "/game_old.ixp"));
  p.send("click #primary");
  ASSERT_TRUE(follow("Page: The game is updated to 1.0.1.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.1")));
  EXPECT_NE(shown(p, {"gamesize"})["gamesize"], want) << "the installed game's size once updated";
  quit(p);
}

// A quit during an install leaves it to the next start, which goes on with it at once and says so,
// fetching only what is missing.
TEST(LauncherDemo, AnInstallQuitMidwayGoesOnAtTheNextStart)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  const Files &files = version("1.0.0");
  uint64_t total = bytesOf(files);
  ASSERT_TRUE(demo.make(total / 3));
  {
    LauncherProcess p(demo.bundle, {});
    Follow follow{p};
    startInstall(p, follow);
    testutil::waitUntil([&] { return demo.seed.bytesServed() >= total / 3; }, int(LONG_S * 1000));
    ASSERT_GE(demo.seed.bytesServed(), total / 3) << p.currentLog();
    RunResult r = quit(p);
    ASSERT_EQ(r.log.find("Page: The game is installed."), std::string::npos) << "the install ended before the quit";
  }
  uint64_t missing = missingBytes(demo.game, files);
  ASSERT_GT(missing, 0u);
  demo.seed.setRate(0);
  demo.takeServed();
  uint64_t connectionsBefore = demo.seed.connectionsAccepted();
  LauncherProcess p(demo.bundle, {"-log_dir", demo.bundle.tmp / "logs2"});
  Follow follow{p};
  startUp(p, follow);
  ASSERT_TRUE(Follow{p}("Page: Installing\u2026 \u2014 going on where it stopped [busy]")) << p.currentLog();
  ASSERT_TRUE(follow("Page: The game is installed.")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, files));
  EXPECT_TRUE(fetchedOnce(demo, missing, connectionsBefore));
  RunResult r = quit(p);
  EXPECT_EQ(r.log.find("[Continue]"), std::string::npos) << r.log;
  // a start after a finished install goes on with nothing
  LauncherProcess third(demo.bundle, {"-log_dir", demo.bundle.tmp / "logs3"});
  Follow again{third};
  startUp(third, again);
  ASSERT_TRUE(Follow{third}("Page: Installed, version 1.0.0 [Play]")) << third.currentLog();
  RunResult last = quit(third);
  EXPECT_EQ(last.log.find("going on"), std::string::npos) << last.log;
}
