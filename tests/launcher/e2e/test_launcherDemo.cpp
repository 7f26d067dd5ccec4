// The launcher end to end on the demo page (prog/launcher/demo): the real launcher headless in a temporary
// bundle, its real downloader, a package master over HTTPS and a web seed, all on 127.0.0.1. The page's
// buttons are pressed through the control FIFO; the page logs its status lines ("Page: ...").
#include "launcher/fixture/launcherFixture.h"
#include "tools/ixpbuild/ixpBuild.h"
#include "tools/webstub/webStub.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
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

std::string readFile(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Files = std::map<std::string, std::string>; // path in the game -> bytes

// Version 1.0.1 keeps the world, changes the sounds and the readme and adds music; every file but the readme
// fills whole pieces, and each file starts on a piece boundary (the package builder pads them).
const Files &version(const std::string &v)
{
  static const Files v100 = {
    {"readme.txt", "Skarnhold demo game 1.0.0\n"},
    {"data/world.bin", bytes(12 * PIECE, 1)},
    {"data/sounds.bin", bytes(4 * PIECE, 2)},
  };
  static const Files v101 = [] {
    Files f = v100;
    f["readme.txt"] = "Skarnhold demo game 1.0.1\n";
    f["data/sounds.bin"] = bytes(4 * PIECE, 3);
    f["data/music.bin"] = bytes(2 * PIECE, 4);
    return f;
  }();
  return v == "1.0.0" ? v100 : v101;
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
  std::string game, www;
  std::map<std::string, std::string> ixp; // version -> package file bytes
  webstub::Pki pki;
  std::unique_ptr<webstub::Server> master;
  webstub::Server seed;
  std::mutex lock;
  std::string offered = "1.0.0";
  std::vector<Served> served;

  bool make(uint64_t seedRate = 0)
  {
    game = bundle.tmp / "game";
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
      return webstub::Reply::text(md5Hex(ixp[offered]) + "\n" + master->urlFor("localhost", "/files/game-" + offered + ".ixp"));
    });
    for (const auto &[v, file] : ixp)
      master->route("GET", "/files/game-" + v + ".ixp", webstub::Reply::text(file, 200, "application/octet-stream"));
    std::string seedUrl = "http://127.0.0.1:" + std::to_string(seed.port());
    master->route("GET", "/launcher/cdn_conf.php",
      webstub::Reply::text(R"({"status":"OK","ip":"127.0.0.1","country":"nl","seeds":[{"url":")" + seedUrl +
                             R"(","tier":1}],"speed_min":100000,"speed_good":1000000})",
        200, "application/json"));
    if (!master->start())
      return false;
    bundle.file("Contents/Resources/ca-bundle.crt", readFile(pki.caCert));

    std::map<std::string, std::string> package;
    for (const char *f : {"settings.blk", "main.html", "script.nut"})
      package[f] = readFile(std::string(SK_SOURCE_DIR) + "/prog/launcher/demo/" + f);
    package["demo.json"] = "{\"ixpmaster\": \"https://localhost:" + std::to_string(master->port()) +
                           "\", \"project\": \"game\", \"folder\": \"" + game + "\"}\n";
    return bundle.writePackage(package);
  }

  void publish(const std::string &v)
  {
    std::lock_guard<std::mutex> l(lock);
    offered = v;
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
} // namespace

TEST(LauncherDemo, PageInstallsChecksUpdatesAndRemovesTheGame)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  ASSERT_TRUE(demo.make());
  LauncherProcess p(demo.bundle, {});
  Follow follow{p};
  startUp(p, follow);

  // The page shows the master's version, and the installed package file is that version.
  Follow page{p};
  ASSERT_TRUE(page("Page: master version 1.0.0")) << p.currentLog();
  ASSERT_TRUE(Follow{p}("Page: The game is current")) << p.currentLog();
  p.send("dump");
  ASSERT_TRUE(Follow{p}("Master version 1.0.0</div>")) << p.currentLog();

  p.send("click #gameInstall");
  ASSERT_TRUE(follow("Page: Game installed")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.0")));
  // The web seed came from the CDN configuration: the package names none.
  EXPECT_NE(p.currentLog().find("HTTP seed " + demo.seedUrl() + "/game/1.0.0 added"), std::string::npos) << p.currentLog();
  EXPECT_FALSE(demo.takeServed().empty());

  p.send("click #gameCheck");
  ASSERT_TRUE(follow("Page: Game files are fine")) << p.currentLog();
  EXPECT_TRUE(demo.takeServed().empty());

  demo.publish("1.0.1");
  Follow check{p, follow.at};
  p.send("click #gameCheck");
  ASSERT_TRUE(check("Page: A new game version is available")) << p.currentLog();
  ASSERT_TRUE(follow("Page: Game files are fine")) << p.currentLog();

  p.send("click #gameUpdate");
  ASSERT_TRUE(follow("Page: Game updated to 1.0.1")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, version("1.0.1")));
  EXPECT_TRUE(fs::exists(demo.game + "/game_old.ixp"));
  // Only the changed and the new files were fetched, each from the new version's folder.
  std::set<std::string> fetched;
  for (const Served &s : demo.takeServed())
    fetched.insert(s.path);
  EXPECT_EQ(fetched, (std::set<std::string>{"/game/1.0.1/game/data/music.bin", "/game/1.0.1/game/data/sounds.bin",
                       "/game/1.0.1/game/readme.txt"}));
  ASSERT_TRUE(follow("Page: The game is current")) << p.currentLog();

  p.send("click #gameRemove");
  ASSERT_TRUE(follow("Page: Game removed")) << p.currentLog();
  for (const auto &f : version("1.0.1"))
    EXPECT_FALSE(fs::exists(demo.game + "/" + f.first)) << f.first;

  p.send("quit");
  RunResult r = p.wait(LONG_S);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.log;
}

TEST(LauncherDemo, InstallKilledMidwayFinishesAfterARestartFetchingOnlyWhatIsMissing)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  const Files &files = version("1.0.0");
  uint64_t total = 0;
  for (const auto &f : files)
    total += f.second.size();
  ASSERT_TRUE(demo.make(total / 3)); // about three seconds for the whole game
  {
    LauncherProcess p(demo.bundle, {});
    Follow follow{p};
    startUp(p, follow);
    p.send("click #gameInstall");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(int(LONG_S));
    while (demo.seed.bytesServed() < total / 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(demo.seed.bytesServed(), total / 2) << p.currentLog();
    // The page's progress line comes from the transfer table ("<percent>% at <speed> <unit>/s").
    Follow dump{p, follow.at};
    p.send("dump");
    ASSERT_TRUE(dump("<span id=\"gamestate\">")) << p.currentLog();
    std::string log = p.currentLog();
    std::string shown = log.substr(dump.at, log.find('<', dump.at) - dump.at);
    EXPECT_NE(shown.find("% at "), std::string::npos) << shown;
    p.signal(SIGKILL);
    RunResult r = p.wait(LONG_S);
    ASSERT_EQ(r.status, 128 + SIGKILL);
    ASSERT_EQ(r.log.find("Page: Game installed"), std::string::npos) << "the install ended before the kill";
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
  p.send("click #gameInstall");
  ASSERT_TRUE(follow("Page: Game installed")) << p.currentLog();
  EXPECT_TRUE(sameFiles(demo.game, files));
  // The reply the first run was getting ends as cut once the seed notices the dead peer: only whole replies
  // are the second run's.
  uint64_t served = 0;
  for (const Served &s : demo.takeServed())
    if (!s.cut)
      served += s.bytes;
  uint64_t connections = demo.seed.connectionsAccepted() - connectionsBefore;
  EXPECT_GE(served, missing);
  EXPECT_LE(served, missing + PIECE * connections) << connections << " connections";
  p.send("quit");
  EXPECT_EQ(p.wait(LONG_S).status, 0);
}

TEST(LauncherDemo, QuitDuringAnInstallEndsCleanly)
{
  SKIP_WITHOUT_TEST_KEY();
  Demo demo;
  uint64_t total = 0;
  for (const auto &f : version("1.0.0"))
    total += f.second.size();
  ASSERT_TRUE(demo.make(total / 3));
  LauncherProcess p(demo.bundle, {});
  Follow follow{p};
  startUp(p, follow);
  p.send("click #gameInstall");
  ASSERT_TRUE(follow("Downloading state 4")) << p.currentLog();
  p.send("quit");
  RunResult r = p.wait(LONG_S);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.log;
  size_t stop = r.log.find("Stopping ixload...");
  EXPECT_NE(stop, std::string::npos) << r.log;
  EXPECT_NE(r.log.find("Stopped for ", stop), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Page: Game installed"), std::string::npos) << r.log;
}
