// Web seeds whose replies are wrong, each run through ixd as a player runs it: beside a good seed the
// download finishes byte for byte; alone it gives up with an error line within its time; SIGTERM ends it
// within 5 s with its resume data saved; and none of it takes much memory. All runs go at once.
#include "tests/ixvane/downloader/download/downloadFixture.h"
#include "tests/ixvane/downloader/download/hostileSeed.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

using namespace dltest;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int GIVE_UP_S = 4;
constexpr long MAX_RSS_KIB = testutil::BOUNDED_RSS_KIB;
constexpr int STOP_LIMIT_MS = 5000;
// What a loaded machine adds to a bound measured from outside the child.
constexpr int MARGIN_MS = 5000;

// The give-up of a seed that lies with every connection: long enough that the engine drops it, takes it
// again and gets more good bytes from it before each lie.
constexpr int RETAKEN_GIVE_UP_S = 25;
constexpr int RETAKEN_NO_SOURCE_S = 10;

enum class Mode
{
  Alone,   // the hostile seed only: gives up
  Beside,  // and a good seed: finishes
  Stopped, // and a slow good seed: SIGTERM once bytes came
  Retaken, // alone, and given the time to be dropped and taken again: gives up all the same
};
const char *modeName(Mode m)
{
  return m == Mode::Alone ? "alone" : m == Mode::Beside ? "beside a good seed" : m == Mode::Stopped ? "stopped" : "retaken";
}

// Faults the downloader itself can tell from the reply, and names.
bool named(Hostile h)
{
  return h == Hostile::HugeLength || h == Hostile::LengthOffRange || h == Hostile::RangeOffRange || h == Hostile::LongBody;
}

struct HostileRun
{
  Hostile how;
  Mode mode;
  std::string folder;
  std::unique_ptr<HostileSeed> hostile;
  std::unique_ptr<Child> ixd;
  std::thread reader;
  std::vector<std::string> lines;
  std::atomic<pid_t> pid{0}; // while it runs
  std::atomic<int> rc{-2};
  std::atomic<long> rssKiB{0};
  int64_t quietToExitMs = -1; // from the transfer's start or its last kibibyte, whichever came later, to the exit
  int64_t startToExitMs = -1; // from the transfer's start to the exit
  int64_t termToExitMs = -1;
  bool terminated = false;
};

// The highest resident memory of process PID so far, or 0.
long peakRssKiB(pid_t pid)
{
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f)
    return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof(line), f))
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
      break;
  fclose(f);
  return kib;
}

// PAYLOAD_RECEIVED of a net line, or -1.
long long received(const std::string &l)
{
  if (l.rfind("net ", 0) != 0)
    return -1;
  double pct;
  long long left, got, sent;
  int peers, seeds;
  long long p2p, http;
  if (sscanf(l.c_str(), "net %lf %lld %d %d %lld %lld %lld %lld", &pct, &left, &peers, &seeds, &p2p, &http, &got, &sent) != 8)
    return -1;
  return got;
}

std::string tail(const std::vector<std::string> &lines)
{
  std::string t;
  for (size_t k = lines.size() > 8 ? lines.size() - 8 : 0; k < lines.size(); k++)
    t += "\n  " + lines[k];
  return t;
}
} // namespace

TEST(HostileWebSeeds, AloneBesideAGoodSeedAndStopped)
{
  Package pkg;
  pkg.files["a.bin"] = content(1500000, 71);
  pkg.files["b.bin"] = content(300000, 72);
  pkg.files["c/d.bin"] = content(5000, 73);
  ASSERT_TRUE(pkg.build());
  webstub::Server good;
  good.serveFolder(pkg.www);
  ASSERT_GT(good.start(), 0);
  webstub::Server slow; // long enough a download to stop in the middle
  slow.serveFolder(pkg.www, 150000);
  ASSERT_GT(slow.start(), 0);

  const Hostile all[] = {Hostile::WrongBytes, Hostile::ShortBody, Hostile::Trickle, Hostile::Silence, Hostile::Redirect,
    Hostile::ErrorThenGood, Hostile::HugeLength, Hostile::LengthOffRange, Hostile::RangeOffRange, Hostile::LongBody};
  std::vector<std::unique_ptr<HostileRun>> runs;
  std::mt19937 rng{uint32_t(getpid())};
  const int base = 20000 + int(rng() % 30000);
  std::vector<std::pair<Hostile, Mode>> table;
  for (Hostile h : all)
    for (Mode m : {Mode::Alone, Mode::Beside, Mode::Stopped})
      table.emplace_back(h, m);
  // good bytes before every lie: each time the seed is taken again the download moves on a little
  table.emplace_back(Hostile::HugeLength, Mode::Retaken);
  for (auto [h, m] : table)
  {
    auto r = std::make_unique<HostileRun>();
    r->how = h;
    r->mode = m;
    r->folder = pkg.install("inst/" + std::to_string(runs.size()) + "/game");
    r->hostile = std::make_unique<HostileSeed>(pkg.www, h);
    ASSERT_GT(r->hostile->port(), 0);
    std::vector<std::string> args = {"--seed-url", r->hostile->url()};
    if (m == Mode::Beside || m == Mode::Stopped)
      args.insert(args.end(), {"--seed-url", (m == Mode::Beside ? good : slow).url("")});
    const int giveUp = m == Mode::Alone ? GIVE_UP_S : m == Mode::Retaken ? RETAKEN_GIVE_UP_S : 120;
    args.insert(args.end(), {"--no-source-after", m == Mode::Retaken ? std::to_string(RETAKEN_NO_SOURCE_S) : "30", "--give-up",
                              std::to_string(giveUp), "download", "game", r->folder});
    const int ports = base + 10 * int(runs.size());
    r->ixd = std::make_unique<Child>(
      ixdArgs(pkg.dir / ("reg" + std::to_string(runs.size())), std::to_string(ports) + "-" + std::to_string(ports + 9), args));
    r->pid = r->ixd->pid;
    runs.push_back(std::move(r));
  }
  // The peak of each process since it began (ixd, not the test's fork of itself before it).
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling)
    {
      for (auto &rp : runs)
        if (pid_t pid = rp->pid; pid > 0)
          rp->rssKiB = std::max(rp->rssKiB.load(), peakRssKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (auto &rp : runs)
  {
    HostileRun &r = *rp;
    r.reader = std::thread([&r] {
      Clock::time_point lastBytes{}, term{}, start{};
      long long got = 0;
      std::string l;
      while (r.ixd->line(l))
      {
        r.lines.push_back(l);
        if (lastBytes == Clock::time_point{} && l.rfind("status 4 ", 0) == 0)
          start = lastBytes = Clock::now();
        if (received(l) >= got + 1024)
        {
          got = received(l);
          lastBytes = Clock::now();
        }
        if (r.mode == Mode::Stopped && !r.terminated && received(l) > 50000)
        {
          term = Clock::now();
          kill(r.ixd->pid, SIGTERM);
          r.terminated = true;
        }
      }
      const int rc = r.ixd->wait();
      r.pid = 0;
      r.rc = rc;
      auto now = Clock::now();
      if (lastBytes != Clock::time_point{})
        r.quietToExitMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastBytes).count();
      if (start != Clock::time_point{})
        r.startToExitMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      if (r.terminated)
        r.termToExitMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - term).count();
    });
  }
  // A run that never ends is ended here, and fails below.
  auto deadline = Clock::now() + std::chrono::seconds(90);
  for (auto &rp : runs)
  {
    while (rp->rc == -2 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (pid_t pid = rp->pid; rp->rc == -2 && pid > 0)
      kill(pid, SIGKILL);
  }
  for (auto &rp : runs)
    rp->reader.join();
  sampling = false;
  sampler.join();

  for (auto &rp : runs)
  {
    HostileRun &r = *rp;
    SCOPED_TRACE(std::string(hostileName(r.how)) + ", " + modeName(r.mode) + "; the output ends:" + tail(r.lines));
    EXPECT_LT(r.rssKiB.load(), MAX_RSS_KIB);
    EXPECT_GT(r.hostile->requests(), 0);
    switch (r.mode)
    {
      case Mode::Beside:
        EXPECT_EQ(r.rc.load(), 0);
        EXPECT_TRUE(pkg.identical(r.folder));
        break;
      case Mode::Alone:
      {
        EXPECT_EQ(r.rc.load(), 1);
        const std::string giveUp = "error 8 no usable source answered for " + std::to_string(GIVE_UP_S) + " seconds";
        std::vector<std::string> said = withPrefix(r.lines, giveUp);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].substr(said[0].size() - 11), "; giving up");
        if (named(r.how))
        {
          EXPECT_NE(said[0].find(" (the last dropped: web seed " + r.hostile->url() + "game/1.0/ "), std::string::npos);
        }
        // the clock runs from the last bytes that came; the stop takes a moment more
        EXPECT_LE(r.quietToExitMs, GIVE_UP_S * 1000 + STOP_LIMIT_MS);
        EXPECT_FALSE(pkg.identical(r.folder));
        break;
      }
      case Mode::Retaken:
      {
        // Its good bytes do not count as a source once it was dropped for a lie: the run gives up as though
        // nothing came after the first connection's bytes. The clock runs from those; the transfer's start
        // is a moment before them.
        EXPECT_EQ(r.rc.load(), 1);
        const std::string giveUp = "error 8 no usable source answered for " + std::to_string(RETAKEN_GIVE_UP_S) + " seconds";
        std::vector<std::string> said = withPrefix(r.lines, giveUp);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find(" (the last dropped: web seed " + r.hostile->url() + "game/1.0/ "), std::string::npos);
        EXPECT_EQ(r.lines.back(), said[0]);
        EXPECT_LE(r.startToExitMs, RETAKEN_GIVE_UP_S * 1000 + STOP_LIMIT_MS + MARGIN_MS);
        // once told, the notice is not told again and again
        EXPECT_EQ(withPrefix(r.lines, "error 8 no usable source for ").size(), 1u);
        EXPECT_FALSE(pkg.identical(r.folder));
        break;
      }
      case Mode::Stopped:
        ASSERT_TRUE(r.terminated);
        EXPECT_EQ(r.rc.load(), 1);
        // ixd ends itself within its stop limit; seen from here, a loaded machine adds its lag
        EXPECT_LE(r.termToExitMs, STOP_LIMIT_MS + MARGIN_MS);
        EXPECT_TRUE(fs::exists(r.folder + "/game.ixp.resume"));
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back().rfind("status 0 ", 0), 0u);
        break;
    }
  }
}

// A seed that lies in every reply, given back to the download at once each time (the engine's retry
// and the no-source watch's): after its third drop it is named once and not asked again.
TEST(HostileWebSeeds, ALyingSeedIsNotAskedAgainAfterItsThirdDrop)
{
  LogCapture log;
  Package pkg;
  pkg.files["a.bin"] = content(1500000, 81);
  pkg.files["b.bin"] = content(300000, 82);
  ASSERT_TRUE(pkg.build());
  HostileSeed liar(pkg.www, Hostile::HugeLength);
  ASSERT_GT(liar.port(), 0);
  Install r(pkg);
  r.loader->release();
  r.loader = makeLoader(pkg.dir.path + "/quick", false, 2);
  retryWebSeedsSoon(r.loader);
  r.loader->addHttpSeed(liar.url().c_str(), 1);
  ASSERT_TRUE(r.open());
  r.project->download();
  const std::string banned = "Couldn't use web seed " + liar.url() + "game/1.0/ any more: it was dropped 3 times";
  auto bans = [&] {
    size_t n = 0;
    for (const std::string &l : LogCapture::lines())
      n += l.rfind(banned, 0) == 0;
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return bans() > 0; }, 60000));
  // a request on its way when the ban came may still arrive
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int asked = liar.requests();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(liar.requests(), asked);
  EXPECT_EQ(bans(), 1u);
  EXPECT_FALSE(pkg.identical(r.folder));
}
