// ixd seeding in one process and downloading from it alone in another; SIGTERM ends the seed
// cleanly.
#include "tests/ixvane/downloader/download/generations.h"

#include <csignal>
#include <memory>
#include <cstdio>
#include <random>
#include <unistd.h>

using namespace dltest;

TEST(IxdSeed, DownloadFromAnotherProcessAlone)
{
  Generations g;
  const ixdtest::GenFiles files = {{"a.bin", content(200000, 7)}, {"sub/b.bin", content(70000, 8)}};
  std::string ixp = g.build("1", files);
  std::string seeding = g.install("seeding", ixp, files);
  std::string fresh = g.dir.folder("fresh");
  fs::copy_file(ixp, fresh + "/game.ixp");

  std::mt19937 rng{uint32_t(getpid())};
  int base = 30000 + int(rng() % 20000);
  std::string seedPorts = std::to_string(base) + "-" + std::to_string(base + 9);
  std::string downPorts = std::to_string(base + 10) + "-" + std::to_string(base + 19);

  Child seed(ixdArgs(g.dir / "reg-seed", seedPorts, {"seed", "game", seeding}));
  std::string l;
  int port = 0;
  bool seedingNow = false;
  while (seed.line(l))
  {
    sscanf(l.c_str(), "listen %d", &port);
    if (l.rfind("status 6 ", 0) == 0)
    {
      seedingNow = true;
      break;
    }
  }
  ASSERT_GT(port, 0);
  ASSERT_TRUE(seedingNow);

  Child down(ixdArgs(g.dir / "reg-down", downPorts, {"--peer", "127.0.0.1:" + std::to_string(port), "download", "game", fresh}));
  std::vector<std::string> lines;
  while (down.line(l))
    lines.push_back(l);
  EXPECT_EQ(down.wait(), 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "done download"), lines.end());
  EXPECT_TRUE(sameFiles(fresh, files));

  ASSERT_EQ(kill(seed.pid, SIGTERM), 0);
  std::vector<std::string> tail;
  while (seed.line(l))
    tail.push_back(l);
  EXPECT_EQ(seed.wait(), 0);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back().rfind("status 0 ", 0), 0u);
}

// A forced peer that refused the first connection (it starts seeding seconds later) is tried again
// within seconds: the engine alone would wait two minutes.
TEST(IxdSeed, LateForcedPeerIsUsedWithinSeconds)
{
  Generations g;
  const ixdtest::GenFiles files = {{"a.bin", content(300000, 9)}};
  std::string ixp = g.build("1", files);
  std::string seeding = g.install("seeding", ixp, files);
  std::string fresh = g.dir.folder("fresh");
  fs::copy_file(ixp, fresh + "/game.ixp");

  // The seed gets one port, the one the download was told of. Another process can take it in the
  // seconds between (an outgoing connection's port, another test), so a seed that had to listen
  // elsewhere is a new round on another port, never a failure of the download.
  std::mt19937 rng{uint32_t(getpid())};
  std::unique_ptr<Child> down, seed;
  std::string l, seedPort;
  for (int round = 0; round < 5 && !seed; round++)
  {
    const int base = 20000 + int(rng() % 12000); // below the ephemeral ports
    seedPort = std::to_string(base);
    const std::string downPorts = std::to_string(base + 10) + "-" + std::to_string(base + 19);
    fs::remove_all(g.dir / "reg-down");
    fs::remove_all(g.dir / "reg-seed");
    down = std::make_unique<Child>(
      ixdArgs(g.dir / "reg-down", downPorts, {"--peer", "127.0.0.1:" + seedPort, "download", "game", fresh}));
    while (down->line(l) && l.rfind("status 4 ", 0) != 0)
    {}
    ASSERT_EQ(l.rfind("status 4 ", 0), 0u);
    std::this_thread::sleep_for(std::chrono::seconds(5)); // refused meanwhile

    seed = std::make_unique<Child>(ixdArgs(g.dir / "reg-seed", seedPort + "-" + seedPort, {"seed", "game", seeding}));
    while (seed->line(l) && l.rfind("listen ", 0) != 0)
    {}
    ASSERT_EQ(l.rfind("listen ", 0), 0u);
    if (l != "listen " + seedPort)
    {
      seed.reset();
      down.reset();
    }
  }
  ASSERT_TRUE(seed) << "no round's seed got its port";
  const auto listening = std::chrono::steady_clock::now();
  bool done = false;
  while (!done && down->line(l))
    done = l == "done download";
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - listening).count();
  ASSERT_TRUE(done);
  EXPECT_LE(waited, 15);
  kill(down->pid, SIGTERM);
  EXPECT_EQ(down->wait(), 0);
  EXPECT_TRUE(sameFiles(fresh, files));
  kill(seed->pid, SIGTERM);
  EXPECT_EQ(seed->wait(), 0);
}
