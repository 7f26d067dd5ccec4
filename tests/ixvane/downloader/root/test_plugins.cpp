// Speed history, the statistics plugin (statsd lines on a loopback UDP socket) and the peer balancer, driven
// through a fake torrent view.
#include "tests/ixvane/downloader/root/fakeTorrent.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/engine/ixdHttpSeeds.h"
#include "ixvane/downloader/engine/ixdPeerBalancer.h"
#include "ixvane/downloader/ixdSpeedHistory.h"
#include "ixvane/downloader/engine/ixdStatsPlugin.h"

#include "engine2/osApiWrappers/sockets.h"
#include "gameLibs/statsd/statsd.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <iterator>

namespace
{
// Drives the speed history, the statistics plugin, the peer balancer and the HTTP seed registry
// without a network torrent. Each plugin test sets connections and state on a FakeTorrent, then
// advances it by a number of ticks, which stand for seconds, and checks what changed at an exact
// tick. Results are read from the torrent's seeds and trackers, the seed ledger, captured log
// lines, or datagrams caught by StatsdSink. The statsd client is global, so a sink must exist
// before a plugin sends and ends the client when it goes.
struct NullLogger : statsd::ILogger
{
  void logError(const char *, va_list) override {}
  void logInfo(const char *, va_list) override {}
} g_statsd_log;

// statsd lines sent to 127.0.0.1 on an ephemeral port.
class StatsdSink
{
public:
  // Port 0 lets the system choose a free port; getsockname reads the choice back, and init_statsd
  // gets it in host byte order. A test should look at ok first, since without a client no line
  // would ever arrive.
  StatsdSink()
  {
    fd = sock_open(SOCK_KIND_IPV4, SOCK_TYPE_DGRAM);
    sockaddr_in a;
    sock_addr_from_string(SOCK_KIND_IPV4, "127.0.0.1:0", (sockaddr *)&a, sizeof(a));
    sock_bind_fd(fd, (sockaddr *)&a, sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &l);
    const char *parts[] = {"sk", nullptr}; // the client's own prefix
    ok = init_statsd(&g_statsd_log, parts, "127.0.0.1", sock_ntohs(a.sin_port));
  }
  ~StatsdSink()
  {
    // The client is shut down while its target socket is still open, and the next test's sink can
    // then start it again with another port.
    statsd::shutdown();
    sock_close_fd(fd);
  }
  // Every line that arrived by now.
  std::vector<std::string> drain()
  {
    std::vector<std::string> out;
    // A wait that finds nothing ends the loop, so every call, even on an empty socket, lasts at
    // least one such wait. An empty result means that nothing came within it.
    while (sock_wait_readable(fd, 0, 50000) > 0)
    {
      char buf[2048];
      int n = sock_recvfrom_fd(fd, buf, sizeof(buf), 0, nullptr, nullptr);
      if (n <= 0)
        break;
      out.emplace_back(buf, size_t(n));
    }
    return out;
  }
  bool ok = false;

private:
  int fd = -1;
};

// Matches from the start of a datagram only. Leaving out the value, as in "sk.dl.p2p.seeder",
// accepts any value, while a full "...:1|c" cannot be mistaken for ":10|c".
bool has_line(const std::vector<std::string> &lines, const std::string &prefix)
{
  for (auto &l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0)
      return true;
  return false;
}
} // namespace

TEST(IxdSpeedHistory, BoundedAverageAndPeaks)
{
  IxdSpeedHistory h(60);
  EXPECT_EQ(h.average(), (IxdSpeedSample{0, 0}));
  // One sample more than the capacity of 60, so the first one, {1, 2}, is pushed out.
  for (uint64_t i = 1; i <= 61; i++)
    h.add(i, 2 * i);
  EXPECT_EQ(h.size(), 60);
  // newest 60 are 2..61
  EXPECT_EQ(h.average(), (IxdSpeedSample{(2 + 61) * 60 / 2 / 60, (4 + 122) * 60 / 2 / 60}));
  // The newest ten are 52..61, so the p2p average is 113 / 2 = 56 after integer division, and http
  // gives 226 / 2 = 113.
  EXPECT_EQ(h.average(10), (IxdSpeedSample{(52 + 61) / 2, (104 + 122) / 2}));
  // A window longer than the history and a window of 0 both mean all samples.
  EXPECT_EQ(h.average(1000), h.average(0));

  IxdSpeedHistory p(60);
  p.add(5, 0);
  p.add(7, 0);
  // With no http traffic at all the peak is an all-zero sample, not the newest tie {7, 0}, so p2p
  // speed is not reported along with a peak that never happened.
  EXPECT_EQ(p.peakHttp(), (IxdSpeedSample{0, 0}));
  EXPECT_EQ(p.peakP2p(), (IxdSpeedSample{7, 0}));
  p.add(1, 9);
  p.add(2, 9); // ties keep the newest
  EXPECT_EQ(p.peakHttp(), (IxdSpeedSample{2, 9}));
  EXPECT_EQ(p.peakHttp(1), (IxdSpeedSample{2, 9}));
}

// A download session's history as the launcher keeps it: averages over the samples used, lowest and
// highest of each channel, and a full history that forgets its oldest samples.
TEST(IxdSpeedHistory, LowestPeaksAndALongSession)
{
  const int session = 43200;
  IxdSpeedHistory h(session);
  EXPECT_EQ(h.average(60).p2p, 0u);
  EXPECT_EQ(h.peakHttp().http, 0u);
  EXPECT_EQ(h.lowestP2p(), (IxdSpeedSample{0, 0}));
  for (uint64_t i = 1; i <= 10; i++)
    h.add(i * 10, i);
  EXPECT_EQ(h.average(60).p2p, 55u); // 550 / 10
  EXPECT_EQ(h.average(2).p2p, 95u);  // the newest two: 100, 90
  // The newest three are 80, 90 and 100; the lower, older samples lie outside the window.
  EXPECT_EQ(h.lowestP2p(3).p2p, 80u);
  // Both channels of one sample are returned together: http is lowest in the first sample, and its
  // p2p of 10 comes along.
  EXPECT_EQ(h.lowestHttp(), (IxdSpeedSample{10, 1}));
  EXPECT_EQ(h.peakHttp().http, 10u);
  for (int i = 0; i < session; i++)
    h.add(7, 7);
  EXPECT_EQ(h.size(), session);
  EXPECT_EQ(h.peakP2p().p2p, 7u); // the first ten are gone
  h.add(1000, 0);
  EXPECT_EQ(h.peakP2p(1).p2p, 1000u);
  EXPECT_EQ(h.lowestHttp().http, 0u);
  h.add(3, 0); // ties keep the newest
  EXPECT_EQ(h.lowestHttp(), (IxdSpeedSample{3, 0}));
  h.clear();
  EXPECT_EQ(h.size(), 0);
  EXPECT_EQ(h.lowestHttp(), (IxdSpeedSample{0, 0}));
}

// The one reading both plugins sample: an HTTP seed's rate counts as p2p yet still belongs to its
// seed; a seed without a connection reads 0; a seed's first connection gives its rate.
TEST(IxdSpeedReading, SumsAndSeedRates)
{
  using K = IxdTorrentView::ConnKind;
  FakeTorrent t;
  t.peer(100);
  t.seed("http://a/", 10);
  t.conns.push_back({K::UrlSeed, "http://a/", 7});
  t.conns.push_back({K::HttpSeed, "http://h/", 40});
  t.seeds.insert("http://h/");
  t.seeds.insert("http://idle/");
  t.conns.push_back({K::UrlSeed, "http://gone/", 5}); // no longer one of the torrent's seeds

  IxdSpeedReading r = ixdReadSpeeds(t);
  EXPECT_EQ(r.total, (IxdSpeedSample{140, 22}));
  struct Row
  {
    const char *url;
    bool connected;
    uint64_t rate;
  } rows[] = {{"http://a/", true, 10}, {"http://h/", true, 40}, {"http://idle/", false, 0}};
  ASSERT_EQ(r.seeds.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++)
  {
    SCOPED_TRACE(rows[i].url);
    EXPECT_EQ(r.seeds[i].url, rows[i].url);
    EXPECT_EQ(r.seeds[i].connected, rows[i].connected);
    EXPECT_EQ(r.seeds[i].rate, rows[i].rate);
  }
}

TEST(IxdStatsPlugin, PrefixGetsItsDot)
{
  EXPECT_EQ(IxdStatsPlugin({}, "dl").prefix(), "dl.");
  EXPECT_EQ(IxdStatsPlugin({}, "dl.").prefix(), "dl.");
  // An empty prefix must not become ".", because an empty one is what switches sending off.
  EXPECT_EQ(IxdStatsPlugin({}, "").prefix(), "");
}

TEST(IxdStatsPlugin, StuckMinuteIsReported)
{
  StatsdSink sink;
  ASSERT_TRUE(sink.ok);
  struct Case
  {
    // The limit is 1024 bytes per second on average: a minute at 1023 counts as stuck, one at
    // exactly 1024 does not.
    uint64_t rate;
    bool stuck;
  } cases[] = {{1023, true}, {1024, false}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.rate);
    IxdStatsPlugin s({}, "dl");
    FakeTorrent t;
    t.peer(c.rate);
    // Lines from the first 59 ticks are thrown away, so a match afterwards can only come from the
    // 60th.
    t.ticks(s, 59);
    sink.drain();
    t.ticks(s, 1);
    EXPECT_EQ(has_line(sink.drain(), "sk.dl.error.stuck:1|c"), c.stuck);
  }
}

TEST(IxdStatsPlugin, HostSpeedGauges)
{
  StatsdSink sink;
  LogCapture log;
  IxdStatsPlugin s({}, "dl");
  FakeTorrent t;
  // Gauges are in whole units of 1024 bytes: 2048 gives 2, and 1023 is cut down to 0 but still
  // sent. Dots in the host become underscores, since a dot separates name levels in statsd.
  t.seed("http://cdn.a.b/game/1.0", 2048);
  t.seed("http://slow.c/game/1.0", 1023);
  t.ticks(s, 60);
  auto lines = sink.drain();
  EXPECT_TRUE(has_line(lines, "sk.dl.http.hosts.cdn_a_b.speed:+2|g")) << (lines.empty() ? "" : lines[0]);
  EXPECT_TRUE(has_line(lines, "sk.dl.http.hosts.slow_c.speed:+0|g"));
  EXPECT_TRUE(log.has("Stats \"dl.http.hosts.cdn_a_b.speed\" 2 sent"));

  // a host that stops delivering is reported until a whole history of zeros, then forgotten
  t.conns.clear();
  // The host stays known although its seed has left the torrent. After 59 silent ticks one old
  // nonzero sample is still in its 60-sample history; the next tick pushes that out and the host
  // goes.
  t.seeds.clear();
  t.ticks(s, 59);
  EXPECT_EQ(s.hosts().count("cdn.a.b"), 1u);
  t.ticks(s, 1);
  EXPECT_EQ(s.hosts().count("cdn.a.b"), 0u);
}

TEST(IxdStatsPlugin, SeedTrackersAndSeederCounter)
{
  StatsdSink sink;
  LogCapture log;
  IxdStatsPlugin s({"udp://t1:1/announce", "udp://t2:2/announce"}, "dl");
  FakeTorrent t;
  t.st = IxdTorrentView::State::Seeding;
  // Seeding lasts 299 + 299 ticks here, but the tick in another state between them resets the
  // count, so the 300 ticks in a row are not reached until one tick later.
  t.ticks(s, 299);
  t.st = IxdTorrentView::State::Other; // a pause restarts the count
  t.ticks(s, 1);
  t.st = IxdTorrentView::State::Seeding;
  t.ticks(s, 299);
  EXPECT_TRUE(t.trackers.empty());
  EXPECT_FALSE(has_line(sink.drain(), "sk.dl.p2p.seeder"));
  t.ticks(s, 1);
  EXPECT_EQ(t.trackers, (std::vector<std::string>{"udp://t1:1/announce", "udp://t2:2/announce"}));
  EXPECT_TRUE(log.has("Using seed tracker udp://t1:1/announce"));
  EXPECT_TRUE(has_line(sink.drain(), "sk.dl.p2p.seeder:1|c"));
  // After the first report the counter repeats every 60 ticks, while the trackers are added just
  // once.
  t.ticks(s, 59);
  EXPECT_FALSE(has_line(sink.drain(), "sk.dl.p2p.seeder"));
  t.ticks(s, 1);
  EXPECT_TRUE(has_line(sink.drain(), "sk.dl.p2p.seeder:1|c"));
  EXPECT_EQ(t.trackers.size(), 2u);
}

TEST(IxdStatsPlugin, EmptyPrefixSendsNothingButAddsTrackers)
{
  StatsdSink sink;
  LogCapture log;
  IxdStatsPlugin s({"udp://t1:1/announce"}, "");
  FakeTorrent t;
  // 10 + 5 = 15 bytes per second would be a stuck minute and give host gauges under a real prefix,
  // so the silence below is due to the empty one. Seed trackers do not depend on it.
  t.peer(10);
  t.seed("http://cdn.a.b/x", 5);
  t.ticks(s, 120);
  s.sendCounter("error.disk");
  t.st = IxdTorrentView::State::Seeding;
  t.ticks(s, 300);
  EXPECT_TRUE(sink.drain().empty());
  EXPECT_FALSE(log.contains("Stats \""));
  EXPECT_EQ(t.trackers.size(), 1u);
}

TEST(IxdStatsPlugin, SendCounterLogsTheFullName)
{
  StatsdSink sink;
  LogCapture log;
  IxdStatsPlugin s({}, "dl");
  s.sendCounter("error.finish");
  EXPECT_TRUE(has_line(sink.drain(), "sk.dl.error.finish:1|c"));
  EXPECT_TRUE(log.has("Stats \"dl.error.finish\" sent"));
}

TEST(IxdBalancerSettings, DownloadLimitCapsTheSpeeds)
{
  struct Case
  {
    // A limit of 100 lowers both speeds, 300 lowers only the good speed of 500, and 0 means no
    // limit.
    int32_t limit;
    uint64_t min, good;
  } cases[] = {{100, 100, 100}, {0, 200, 500}, {300, 200, 300}};
  for (const Case &c : cases)
  {
    IxdBalancerSettings s = IxdBalancerSettings::make(200, 500, c.limit, 300, 0);
    EXPECT_EQ(s.minSpeed, c.min) << c.limit;
    EXPECT_EQ(s.goodSpeed, c.good) << c.limit;
    // The last argument of make was 0, which falls back to a check at 60 seconds.
    EXPECT_EQ(s.earlyCheckAt, 60u);
    EXPECT_EQ(s.highbandDelay, 300u);
  }
}

namespace
{
// What a balancer works on: the registry it takes seeds from, the ledger that records its changes,
// and the torrent. seedUrls keeps the seeds in the order they were taken.
struct BalancerRig
{
  IxdHttpSeeds registry;
  IxdSeedLedger ledger;
  FakeTorrent t;
  std::vector<std::string> seedUrls;

  // N casual seeds already on the torrent, each delivering RATE bytes per second (the first one the slowest).
  void seeds(int n, uint64_t rate, int spare)
  {
    // The spare hosts are registered but not taken, so the balancer has something to add.
    for (int i = 0; i < n + spare; i++)
      registry.addCasual("http://cdn" + std::to_string(i) + ".x", 1);
    for (int i = 0; i < n; i++)
    {
      std::string url = registry.takeCasual("game", "1.0");
      seedUrls.push_back(url);
      t.seed(url, 0);
    }
    // Rates rise with the index: for 3 seeds at 400 they are 400, 401 and 402, which makes the
    // slowest seed unambiguous.
    for (size_t i = 0; i < t.conns.size(); i++)
      t.conns[i].payloadRate = rate + i;
  }
};
} // namespace

TEST(IxdPeerBalancer, SeedRotationBelowTheDesiredSpeed)
{
  struct Case
  {
    // With 8 seeds one is dropped and one added, so 8 remain. With 9 the slowest goes without a
    // replacement. With 3 nothing is dropped and one is added.
    int seeds;
    size_t after;
    int added;
  } cases[] = {{8, 8, 1}, {9, 8, 0}, {3, 4, 1}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.seeds);
    LogCapture log;
    BalancerRig r;
    r.seeds(c.seeds, 10, 2);
    IxdBalancerSettings s = IxdBalancerSettings::make(0, 1000000, 0, 300, 0);
    IxdPeerBalancer b(r.registry, "game", "1.0", s, &r.ledger);
    std::string slowest;
    for (auto &u : r.seedUrls)
      if (r.t.conns[0].seedUrl == u)
        slowest = u;
    r.t.ticks(b, 60);
    EXPECT_EQ(r.t.seeds.size(), c.after);
    int added = 0;
    // Ledger events start with '+' for an added seed and '-' for a dropped one.
    for (auto &e : r.ledger.events())
      added += e[0] == '+';
    EXPECT_EQ(added, c.added);
    bool dropped = c.seeds >= 8;
    EXPECT_EQ(r.t.seeds.count(slowest) == 0, dropped);
    // The registry knows hosts without the project path, so "/game/1.0" is cut off for the tier
    // lookup. All hosts were in tier 1, hence the demoted one lands in 2.
    if (dropped)
    {
      EXPECT_TRUE(log.hasPrefix("Slowest HTTP seed " + slowest + " with average speed"));
      EXPECT_TRUE(log.has("HTTP seed " + slowest + " removed"));
      // demoted behind every tier
      EXPECT_EQ(r.registry.tierOf(slowest.substr(0, slowest.size() - std::string("/game/1.0").size())), 2);
    }
  }
}

TEST(IxdPeerBalancer, FastMinuteDropsTheSlowestSeed)
{
  BalancerRig r;
  // 400 + 401 + 402 = 1203 is above the good speed of 1000, so HTTP help can shrink: one seed goes
  // and none replaces it.
  r.seeds(3, 400, 0);
  IxdPeerBalancer b(r.registry, "game", "1.0", IxdBalancerSettings::make(100, 1000, 0, 300, 0), &r.ledger);
  r.t.ticks(b, 60);
  EXPECT_EQ(r.t.seeds.size(), 2u);
  EXPECT_EQ(r.t.seeds.count(r.seedUrls[0]), 0u);
  EXPECT_EQ(r.ledger.events(), (std::vector<std::string>{"-" + r.seedUrls[0]}));
}

TEST(IxdPeerBalancer, EarlyCheckPicksTheBetterPeak)
{
  LogCapture log;
  IxdHttpSeeds reg;
  reg.addHighband("http://hb.x");
  FakeTorrent t;
  IxdPeerBalancer b(reg, "game", "1.0", IxdBalancerSettings::make(150, 0, 0, 300, 30), nullptr);
  // One second of p2p at 100, one of http at 150, then 28 idle ones. The average would be only 250
  // / 30 = 8, but the early check compares peaks and logs the sample of the higher one, so p2p
  // shows 0. A peak equal to the minimum still counts as low.
  t.conns = {{IxdTorrentView::ConnKind::Peer, "", 100}};
  t.ticks(b, 1);
  t.conns = {{IxdTorrentView::ConnKind::UrlSeed, "http://x/", 150}};
  t.ticks(b, 1);
  t.conns.clear();
  t.ticks(b, 28);
  EXPECT_TRUE(log.has("After 30 sec downloading max p2p: 0.0B/s; http: 150.0B/s; total: 150.0B/s that is less than minimal "
                      "150.0B/s"))
    << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_TRUE(log.has("Turned on highband HTTP seed usage"));
  EXPECT_TRUE(b.lowSpeed());
  EXPECT_TRUE(b.highbandOn());
  // the same second adds the highband seed
  EXPECT_EQ(b.highbandSeed(), "http://hb.x/game/1.0");
  EXPECT_EQ(t.seeds.count("http://hb.x/game/1.0"), 1u);
}

TEST(IxdPeerBalancer, HighbandAfterTheDelay)
{
  struct Case
  {
    int32_t delay;
    bool on;
  } cases[] = {{300, true}, {0, false}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.delay);
    LogCapture log;
    IxdHttpSeeds reg;
    reg.addHighband("http://hb.x");
    FakeTorrent t;
    t.peer(10);
    IxdPeerBalancer b(reg, "game", "1.0", IxdBalancerSettings::make(100, 0, 0, c.delay, 0), nullptr);
    t.ticks(b, 60); // the low minute
    EXPECT_TRUE(b.lowSpeed());
    // The delay runs from the low minute at tick 60: nothing happens through tick 359, and tick
    // 360 turns highband on. With a delay of 0 it stays off.
    t.ticks(b, 299);
    EXPECT_FALSE(b.highbandOn());
    EXPECT_TRUE(t.seeds.empty());
    t.ticks(b, 1);
    EXPECT_EQ(b.highbandOn(), c.on);
    EXPECT_EQ(t.seeds.count("http://hb.x/game/1.0"), c.on ? 1u : 0u);
    EXPECT_EQ(log.contains("Couldn't reach average 100.0B/s and turned on highband HTTP seed"), c.on);
  }
}

TEST(IxdPeerBalancer, HighbandSeedLeavesWhenTheSpeedIsGoodAgain)
{
  LogCapture log;
  IxdHttpSeeds reg;
  reg.addHighband("http://hb.x");
  FakeTorrent t;
  t.peer(10);
  IxdSeedLedger ledger;
  IxdPeerBalancer b(reg, "game", "1.0", IxdBalancerSettings::make(100, 500, 0, 60, 0), &ledger);
  t.ticks(b, 120); // low at 60, highband on at 120 with its seed
  ASSERT_TRUE(b.highbandOn());
  ASSERT_FALSE(b.highbandSeed().empty());
  // Replacing the connections also removes the highband seed's own, so the good minute comes from
  // the peer alone.
  t.conns = {{IxdTorrentView::ConnKind::Peer, "", 5000}};
  t.ticks(b, 60); // the minute at 180 is good
  EXPECT_FALSE(b.lowSpeed());
  t.ticks(b, 300); // the next 300-second step drops it
  EXPECT_FALSE(b.highbandOn());
  EXPECT_TRUE(log.has("Highband HTTP seed http://hb.x/game/1.0 removed"));
  // Dropping the seed must clear it in both places: the ledger no longer holds it, and the
  // registry can hand it out again.
  EXPECT_TRUE(ledger.held().empty());
  EXPECT_EQ(reg.takeHighband("game", "1.0"), "http://hb.x/game/1.0"); // released
}

TEST(IxdPeerBalancer, NoSpeedsOnlyLogTheAverage)
{
  LogCapture log;
  BalancerRig r;
  r.seeds(8, 10, 2);
  IxdPeerBalancer b(r.registry, "game", "1.0", IxdBalancerSettings::make(0, 0, 0, 300, 0), &r.ledger);
  // The same seeds as in the rotation case, but with both speeds 0 there is no target: two minutes
  // give two log lines and no change of seeds.
  r.t.ticks(b, 120);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.hasPrefix("Avg speed: p2p: 0.0B/s; http: "));
  EXPECT_TRUE(log.contains(". Desired speed: n/a"));
  EXPECT_TRUE(r.ledger.events().empty());
  EXPECT_EQ(r.t.seeds.size(), 8u);
}

TEST(IxdPeerBalancer, CountersStopOutsideDownloading)
{
  IxdHttpSeeds reg;
  FakeTorrent t;
  IxdPeerBalancer b(reg, "game", "1.0", IxdBalancerSettings::make(100, 0, 0, 300, 0), nullptr);
  // Ticks outside downloading are not counted at all, so the counter starts from 0 when
  // downloading begins.
  t.st = IxdTorrentView::State::Other;
  t.ticks(b, 100);
  EXPECT_EQ(b.ticks(), 0u);
  t.st = IxdTorrentView::State::Downloading;
  t.ticks(b, 3);
  EXPECT_EQ(b.ticks(), 3u);
}

TEST(IxdHttpSeeds, PrefixMatchStopsAtAPathBoundary)
{
  IxdHttpSeeds reg;
  reg.addHighband("http://cdn1");
  reg.addCasual("http://cdn10", 1);
  EXPECT_TRUE(reg.isHighband("http://cdn1/game/1.0"));
  EXPECT_TRUE(reg.isHighband("http://cdn1"));
  EXPECT_FALSE(reg.isHighband("http://cdn10/game/1.0"));
  std::string u = reg.takeCasual("game", "1.0");
  EXPECT_EQ(u, "http://cdn10/game/1.0");
  // release returns the tier of the host, here 1.
  EXPECT_EQ(reg.release(u), 1);
  reg.addHighband("http://hb/");
  EXPECT_TRUE(reg.isHighband("http://hb/game"));
}

TEST(IxdHttpSeeds, DemotedForcedSeedNeverBecomesHighband)
{
  LogCapture log;
  IxdHttpSeeds reg;
  reg.add("forced.x", IxdHttpSeeds::TIER_FORCED);
  reg.addCasual("casual.x", 0);
  EXPECT_EQ(reg.tierOf("http://forced.x"), -1);
  EXPECT_EQ(reg.tierOf("http://casual.x"), 1);
  EXPECT_EQ(reg.maxTier(), 1);
  std::string f = reg.takeCasual("p", "");
  EXPECT_EQ(f, "http://forced.x/p");
  // Demotion puts the host one past the highest tier, 1 + 1 = 2, instead of raising -1 by one,
  // which would give 0.
  reg.demote(f);
  EXPECT_EQ(reg.tierOf("http://forced.x"), 2);
  EXPECT_FALSE(reg.isHighband(f));
  reg.demote("http://unknown/");
  EXPECT_TRUE(log.has("Unknown HTTP seed http://unknown/"));
  reg.addCasual("a.x:8080", 3);
  EXPECT_EQ(reg.tierOf("a.x:8080"), 3);
  // The lowest tier wins: casual.x in 1 comes before the demoted forced.x in 2 and a.x in 3.
  // Demoting it then gives 3 + 1 = 4.
  std::string c = reg.takeCasual("p", "v");
  EXPECT_EQ(c, "http://casual.x/p/v");
  reg.demote(c);
  EXPECT_EQ(reg.tierOf("http://casual.x"), 4);
}
