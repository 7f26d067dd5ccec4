// The downloader root over one real session on loopback: settings read back from the engine, live changes,
// silent limits, forced peers, release order.
#include "tests/ixvane/downloader/root/countingCallback.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/ixdLoader.h"
#include "ixvane/downloader/ixdProjectPoll.h"
#include "ixvane/downloader/engine/ixdSession.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tests/ixvane/downloader/root/packageFixture.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <sys/stat.h>

using namespace ixdtest;

namespace
{
// A TCP socket listening on 0.0.0.0 at an ephemeral port.
struct Listener
{
  int fd = -1;
  int port = 0;
  Listener()
  {
    // The zeroed address leaves sin_port at 0, so bind lets the kernel choose a port and
    // getsockname must read it back.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, (sockaddr *)&a, sizeof(a));
    listen(fd, 1);
    socklen_t l = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &l);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

// A free port with the next one free too (closed again before use).
int free_port_pair()
{
  for (int tries = 0; tries < 50; tries++)
  {
    int p;
    {
      // The inner scope closes the listener before its port is handed out; otherwise the caller
      // could not bind it.
      Listener l;
      p = l.port;
    }
    // Without this, port 65535 plus one would wrap to 0 in the uint16_t cast below, and binding
    // port 0 succeeds on whatever port is free.
    if (p >= 65534)
      continue;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(p + 1));
    bool ok = bind(fd, (sockaddr *)&a, sizeof(a)) == 0;
    close(fd);
    if (ok)
      return p;
  }
  // Zero means that 50 tries found no pair, so callers have to check for it before use.
  return 0;
}

class Loader : public ::testing::Test
{
protected:
  TempFolder tmp;
  IxdLoader *loader = nullptr;
  void SetUp() override
  {
    // Port mapping, DHT and LSD are switched off before the session exists, as getSession creates
    // it on first use. Tests can therefore still set ports or limits that shape its creation.
    IxdLoader::Options o;
    o.registryRoot = tmp / "reg";
    o.portMapping = false;
    o.dhtBootstrap = "";
    loader = IxdLoader::create(o);
    loader->setDht(false);
    loader->setLsd(false);
  }
  void TearDown() override
  {
    // A test that releases the loader itself must set the pointer to null, or it would be released
    // a second time here.
    if (loader)
      loader->release();
  }
  int intSetting(const char *name)
  {
    // Reading a setting goes through getSession and so starts the session if there is none yet.
    // The odd start value shows up in the failure message if the call leaves v unwritten.
    int v = -12345;
    EXPECT_TRUE(loader->getSession().intSetting(name, v)) << name;
    return v;
  }
  bool boolSetting(const char *name)
  {
    bool v = false;
    EXPECT_TRUE(loader->getSession().boolSetting(name, v)) << name;
    return v;
  }
};
} // namespace

TEST_F(Loader, SessionSettingsReadBack)
{
  int port = free_port_pair();
  ASSERT_NE(port, 0);
  // Must come before getSession so that the session starts on these ports. The range spans three
  // ports beyond the first, which is the 3 expected for max_retry_port_bind below.
  loader->setListenPorts(uint16_t(port), uint16_t(port + 3));
  IxdSession &s = loader->getSession();
  std::string text;
  ASSERT_TRUE(s.strSetting("user_agent", text));
  EXPECT_EQ(text, "ixload/3.3.11");
  ASSERT_TRUE(s.strSetting("peer_fingerprint", text));
  EXPECT_EQ(text, "-ix3311-");
  EXPECT_EQ(intSetting("alert_mask"), 0x20025b);
  struct Row
  {
    const char *name;
    int value;
  } rows[] = {
    {"urlseed_wait_retry", 128},
    {"peer_timeout", 90},
    {"send_buffer_watermark", 8388608},
    {"alert_queue_size", 10000},
    {"file_pool_size", 20},
    {"connections_limit", 50},
    {"max_retry_port_bind", 3},
    {"allowed_enc_level", 3},
  };
  for (const Row &r : rows)
    EXPECT_EQ(intSetting(r.name), r.value) << r.name;
  EXPECT_FALSE(boolSetting("enable_upnp"));
  EXPECT_FALSE(boolSetting("enable_natpmp"));
  EXPECT_FALSE(boolSetting("enable_dht"));
  EXPECT_FALSE(boolSetting("enable_lsd"));
  EXPECT_TRUE(boolSetting("enable_outgoing_utp"));
  // The first port of the range was free a moment ago, so no retry should have moved the session
  // off it.
  EXPECT_EQ(loader->listenPort(), port);

  // From here on the session is running, so these calls test that a change reaches the live engine
  // and not just the stored options.
  loader->setEncryptionLevel(2);
  loader->setOutgoingEncryption(true);
  EXPECT_EQ(intSetting("allowed_enc_level"), 2);
  EXPECT_EQ(intSetting("out_enc_policy"), 0); // forced
  EXPECT_EQ(intSetting("in_enc_policy"), 1);  // enabled
  loader->setUtp(false);
  EXPECT_FALSE(boolSetting("enable_outgoing_utp"));
  EXPECT_FALSE(boolSetting("enable_incoming_utp"));
}

TEST_F(Loader, TakenFirstPortMovesToTheNext)
{
  // Stays in scope for the whole test, keeping the first port of the range occupied while the
  // session tries to bind.
  Listener taken;
  loader->setListenPorts(uint16_t(taken.port), uint16_t(taken.port + 4));
  loader->getSession();
  int got = 0;
  // The port reads 0 until the engine is listening, so this polls every 10 ms for up to about 30
  // seconds.
  for (int i = 0; i < 3000 && !got; i++)
  {
    got = loader->listenPort();
    if (!got)
      usleep(10000);
  }
  EXPECT_GT(got, taken.port);
  EXPECT_LE(got, taken.port + 4);
}

TEST_F(Loader, SilentLimits)
{
  LogCapture log;
  // The logged figure divides by 1048576: 3145728 / 1048576 = 3.00.
  loader->setDownloadLimit(3145728);
  EXPECT_TRUE(log.has("Set download limit to 3145728 (3.00 MB/sec)"));
  // Silent limits can tighten but not loosen: a rate of 0 leaves 3145728 in force, and 80
  // connections do not raise the normal 50.
  loader->setSilentLimits(0, 80);
  loader->setSilentMode(true);
  EXPECT_EQ(intSetting("connections_limit"), 50);
  EXPECT_EQ(intSetting("download_rate_limit"), 3145728);

  loader->setSilentLimits(8192, 10);
  // Silent mode is already on here; setting it again has to bring the new pair of limits into the
  // engine.
  loader->setSilentMode(true);
  EXPECT_TRUE(log.has("Silent mode on"));
  EXPECT_EQ(intSetting("connections_limit"), 10);
  EXPECT_EQ(intSetting("download_rate_limit"), 8192);
  // The normal limits return without being set again, so silent mode must not overwrite the
  // loader's stored values.
  loader->setSilentMode(false);
  EXPECT_TRUE(log.has("Silent mode off"));
  EXPECT_EQ(intSetting("connections_limit"), 50);
  EXPECT_EQ(intSetting("download_rate_limit"), 3145728);

  loader->setDownloadLimit(1000);
  EXPECT_EQ(intSetting("download_rate_limit"), 1000);
  loader->setUploadLimit(2000);
  EXPECT_TRUE(log.has("Set upload limit to 2000 (0.00 MB/sec)"));
  EXPECT_EQ(intSetting("upload_rate_limit"), 2000);
}

// Under a limit the engine's grants must stay small against it (a web-seed range an eighth of the
// limit, a peer's request queue one second), or a second's traffic comes as one burst; silent mode
// changes the limit and so the grants with it.
TEST_F(Loader, LimitSetsHowMuchTheEngineGrantsAtOnce)
{
  // The rows run in order on one loader and build on each other: "silent off" expects the 20971520
  // that the "limit" row set.
  struct Row
  {
    const char *how;
    std::function<void(IxdLoader *)> act;
    int limit, range, queueSeconds;
  } rows[] = {
    {"no limit", [](IxdLoader *) {}, 0, 16777216, 3},
    {"limit", [](IxdLoader *l) { l->setDownloadLimit(20971520); }, 20971520, 2621440, 1},
    {"silent",
      [](IxdLoader *l) {
        l->setSilentLimits(5242880, 50);
        l->setSilentMode(true);
      },
      5242880, 655360, 1},
    {"silent off", [](IxdLoader *l) { l->setSilentMode(false); }, 20971520, 2621440, 1},
    {"small limit", [](IxdLoader *l) { l->setDownloadLimit(100000); }, 100000, 65536, 1},
    {"lifted", [](IxdLoader *l) { l->setDownloadLimit(0); }, 0, 16777216, 3},
  };
  // This first read also creates the session, so each row below is a change to a running engine.
  EXPECT_EQ(intSetting("tick_interval"), 100);
  for (const Row &r : rows)
  {
    r.act(loader);
    EXPECT_EQ(intSetting("download_rate_limit"), r.limit) << r.how;
    // An eighth of 20971520 is 2621440, but an eighth of 100000 is 12500, which is raised to the
    // floor of 65536. With no limit the range is 16777216.
    EXPECT_EQ(intSetting("urlseed_max_request_bytes"), r.range) << r.how;
    EXPECT_EQ(intSetting("request_queue_time"), r.queueSeconds) << r.how;
  }
}

TEST_F(Loader, SilentModeBeforeTheSessionShapesIt)
{
  loader->setSilentLimits(4096, 20);
  loader->setSilentMode(true);
  // Has to be checked before the first intSetting, which would create the session. The limits set
  // above are thus stored and applied at creation; 4096 / 8 = 512 again ends at the 65536 floor.
  EXPECT_FALSE(loader->hasSession());
  EXPECT_EQ(intSetting("connections_limit"), 20);
  EXPECT_EQ(intSetting("download_rate_limit"), 4096);
  EXPECT_EQ(intSetting("urlseed_max_request_bytes"), 65536);
  EXPECT_EQ(intSetting("request_queue_time"), 1);
}

TEST_F(Loader, StoredValues)
{
  // Zero is not taken as an interval: 60 is read back, whereas 30 is kept as given.
  loader->setHighbandCheckInterval(0);
  EXPECT_EQ(loader->highbandCheckInterval(), 60);
  loader->setHighbandCheckInterval(30);
  EXPECT_EQ(loader->highbandCheckInterval(), 30);
  IxdDownloadStats st{};
  // There are no statistics before a session exists, and a null target is refused even once there
  // is one.
  EXPECT_FALSE(loader->getStats(&st));
  loader->getSession();
  EXPECT_FALSE(loader->getStats(nullptr));
  EXPECT_TRUE(loader->getStats(&st));
  EXPECT_EQ(st.downloaded, 0);
  EXPECT_GE(st.seconds, 0);

  const char *trackers[] = {"udp://a/announce", nullptr, "udp://a/announce", "udp://b/announce"};
  // The count of 4 includes a null and a duplicate; the null is skipped and the set folds the
  // duplicate, leaving two.
  loader->addSeedTrackers(trackers, 4);
  EXPECT_EQ(loader->seedTrackers(), (std::set<std::string>{"udp://a/announce", "udp://b/announce"}));
  LogCapture log;
  loader->enableStatsd("");
  loader->enableStatsd("dl");
  EXPECT_EQ(loader->statsdPrefix(), "dl");
  EXPECT_TRUE(log.has("Enabled statsd with prefix dl"));

  loader->setBalancerSpeeds(200, 500);
  loader->setDownloadLimit(300);
  // The good speed of 500 is capped by the download limit of 300, while the minimum of 200 lies
  // below the limit and stays.
  IxdBalancerSettings b = loader->balancerSettings();
  EXPECT_EQ(b.minSpeed, 200u);
  EXPECT_EQ(b.goodSpeed, 300u);
  EXPECT_EQ(b.highbandDelay, 300u);

  loader->addHttpSeed("cdn.x", 0);
  loader->addHttpSeed(nullptr, 1);
  loader->forceHttpSeed("");
  EXPECT_EQ(loader->httpSeeds().urlList(), std::vector<std::string>{"http://cdn.x"});
  EXPECT_EQ(loader->httpSeeds().tierOf("http://cdn.x"), 1);
}

TEST_F(Loader, TrackerExchangeIsNotAvailable)
{
  LogCapture log;
  // The wish is stored and reads back as true; the session's creation is what reports that the
  // extension can't be added.
  loader->setTrackerExchange(true);
  EXPECT_TRUE(loader->trackerExchange());
  loader->getSession();
  EXPECT_TRUE(log.has("Couldn't add tracker exchange extension: not available"));
}

TEST_F(Loader, ForcedPeers)
{
  LogCapture log;
  loader->forceAddPeer("127.0.0.1", 6000);
  loader->forceAddPeer(nullptr, 1);
  ASSERT_EQ(loader->forcedPeers().size(), 1u);
  EXPECT_EQ(loader->forcedPeers().begin()->address, 0x7f000001u);
  // The name lookup happens inside forceAddPeer, so the caller waits for it. The .invalid domain
  // is reserved and does not resolve; the bound keeps that wait short.
  auto t0 = std::chrono::steady_clock::now();
  loader->forceAddPeer("no-such-peer.invalid", 6001);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  EXPECT_TRUE(log.has("Couldn't resolve peer no-such-peer.invalid"));
  EXPECT_EQ(loader->forcedPeers().size(), 1u);
}

TEST_F(Loader, OpenProjectRefusesMissingArguments)
{
  struct Case
  {
    const char *name, *folder;
    bool cb;
  } cases[] = {{nullptr, "/g", true}, {"", "/g", true}, {"game", nullptr, true}, {"game", "", true}, {"game", "/g", false}};
  CountingCallback cb;
  for (const Case &c : cases)
    EXPECT_EQ(loader->openProject(c.name, c.folder, c.cb ? &cb : nullptr), nullptr);
  // Arguments are checked before the callback is used: wantsPolling isn't asked and the
  // constructor's first onStatus isn't sent.
  EXPECT_EQ(cb.pollingAsked, 0);
  EXPECT_EQ(cb.statuses, 0);
}

TEST_F(Loader, ReleaseEndsWithTheSession)
{
  // Created before the capture starts, so that the lines of the session's creation stay out of the
  // log examined below.
  loader->getSession();
  LogCapture log;
  loader->release();
  loader = nullptr;
  // The shared registry's own thread may log at any moment; it takes no part in the release.
  std::vector<std::string> lines;
  for (const std::string &l : log.lines())
    if (l.rfind("Thread \"Shared projects loader\"", 0) != 0)
      lines.push_back(l);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Releasing LT session...");
  EXPECT_EQ(lines.back(), "LT session deleted");
}

TEST(LoaderDht, BootstrapRouterComesFromTheOptions)
{
  // Builds its own loader because the fixture turns DHT off and empties the bootstrap option. A
  // loopback router keeps the bootstrap off the public network.
  TempFolder tmp;
  IxdLoader::Options o;
  o.registryRoot = tmp / "reg";
  o.portMapping = false;
  o.dhtBootstrap = "127.0.0.1:6881";
  IxdLoader *loader = IxdLoader::create(o);
  loader->setLsd(false);
  IxdSession &s = loader->getSession();
  bool on = false;
  std::string nodes;
  ASSERT_TRUE(s.boolSetting("enable_dht", on));
  EXPECT_TRUE(on);
  ASSERT_TRUE(s.strSetting("dht_bootstrap_nodes", nodes));
  EXPECT_EQ(nodes, "127.0.0.1:6881");
  loader->setDht(false);
  ASSERT_TRUE(s.boolSetting("enable_dht", on));
  EXPECT_FALSE(on);
  int v = 0;
  EXPECT_FALSE(s.intSetting("no_such_setting", v));
  loader->release();
  EXPECT_STREQ(IXD_DEFAULT_DHT_BOOTSTRAP, "router.bittorrent.com:6881");
}

namespace
{
// An action that records the forced peers it is given and runs until stopped.
class PeerAction : public IxdProject::Action
{
public:
  explicit PeerAction(IxdProject *p) : Action(p, "peer test") {}
  bool init() override { return true; }
  void run() override
  {
    started = true;
    stopEvent.wait(-1);
    // ReleaseStopsRunningProjectsBeforeTheSession looks for this line to learn when run() ended,
    // so the text must match there.
    IxLog::printf("peer test action ended");
  }
  void addForcedPeers(const IxdPeerEndpointSet &peers) override
  {
    // The peers may be delivered on one thread and read by the test on another, so both sides take
    // the lock and peers() returns a copy.
    std::lock_guard<std::mutex> l(m);
    got = peers;
  }
  IxdPeerEndpointSet peers()
  {
    std::lock_guard<std::mutex> l(m);
    return got;
  }
  std::atomic<bool> started{false};

private:
  std::mutex m;
  IxdPeerEndpointSet got;
};

bool wait_for(const std::function<bool()> &f, int ms = 30000)
{
  // Counts the sleeps, not the time spent in f, so a slow condition can stretch the wait beyond
  // ms. False means it did not come true in time.
  for (int waited = 0; waited < ms; waited += 5)
  {
    if (f())
      return true;
    usleep(5000);
  }
  return false;
}

mode_t mode_of(const std::string &p)
{
  struct stat st;
  // A missing path gives 0, which fails a comparison with 0700 instead of passing unnoticed; the
  // mask drops the file type bits.
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}
} // namespace

TEST_F(Loader, OpenProjectPicksTheClassOnceAndKeysFoldersWithoutCase)
{
  // a loadable package, so the background scan keeps the registry files
  writeFile(tmp / "A/Game/game.ixp", package("game", {{"a.bin", std::string(40, 'a'), 1, 1}}));
  writeFile(tmp / "A/Game/tools.ixp", package("tools", {{"a.bin", std::string(40, 'a'), 1, 1}}));
  CountingCallback plain(false), second(true), polled(true);
  IIxvane2DownloaderProject *a = loader->openProject("game", (tmp / "A/Game").c_str(), &plain);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(plain.pollingAsked, 1);
  EXPECT_EQ(plain.statuses, 1); // the constructor's first onStatus (0, 0)
  EXPECT_EQ(dynamic_cast<IxdProjectPoll *>(a), nullptr);
  // A folder differing only in case finds the open project, so the second callback is neither
  // asked about polling nor given a status.
  EXPECT_EQ(loader->openProject("game", (tmp / "a/game").c_str(), &second), a);
  EXPECT_EQ(second.pollingAsked, 0);
  EXPECT_EQ(second.statuses, 0);

  // The same folder under another name is a separate project, and this callback's true answer
  // selects the polling class.
  IIxvane2DownloaderProject *b = loader->openProject("tools", (tmp / "A/Game").c_str(), &polled);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_NE(dynamic_cast<IxdProjectPoll *>(b), nullptr);
  EXPECT_EQ(polled.pollingAsked, 1);

  // one registry file in each name's sub-folder, private to the user
  IxdStorage &s = loader->storage();
  EXPECT_TRUE(exists(s.registryFile(tmp / "A/Game", "game").str()));
  EXPECT_TRUE(exists(s.registryFile(tmp / "A/Game", "tools").str()));
  EXPECT_EQ(mode_of(tmp / "reg/game"), 0700u);
  EXPECT_EQ(mode_of(tmp / "reg/tools"), 0700u);
}

TEST_F(Loader, ForcedPeerReachesEveryOpenProject)
{
  makeFolders(tmp / "one");
  makeFolders(tmp / "two");
  CountingCallback c1, c2;
  auto *p1 = static_cast<IxdProject *>(loader->openProject("game", (tmp / "one").c_str(), &c1));
  auto *p2 = static_cast<IxdProject *>(loader->openProject("game", (tmp / "two").c_str(), &c2));
  auto *a1 = new PeerAction(p1);
  auto *a2 = new PeerAction(p2);
  p1->launch(a1);
  p2->launch(a2);
  // Both actions must be running before the peer is forced, or there might be nothing to receive
  // it.
  ASSERT_TRUE(wait_for([&] { return a1->started && a2->started; }));
  loader->forceAddPeer("127.0.0.1", 6881);
  IxdPeerEndpoint e;
  e.address = 0x7f000001u;
  e.port = 6881;
  // Checked without waiting: forceAddPeer has to have handed the peers to both running actions by
  // the time it returns.
  EXPECT_EQ(a1->peers(), IxdPeerEndpointSet{e});
  EXPECT_EQ(a2->peers(), IxdPeerEndpointSet{e});
}

TEST_F(Loader, ReleaseStopsRunningProjectsBeforeTheSession)
{
  makeFolders(tmp / "one");
  CountingCallback cb;
  auto *p = static_cast<IxdProject *>(loader->openProject("game", (tmp / "one").c_str(), &cb));
  auto *a = new PeerAction(p);
  p->launch(a);
  // Makes sure there is a running action for release to stop; otherwise its end line might be
  // absent from the log.
  ASSERT_TRUE(wait_for([&] { return a->started.load(); }));
  loader->getSession();
  LogCapture log;
  loader->release();
  loader = nullptr;
  auto lines = log.lines();
  // Gives the index of the first line starting with the prefix, or -1 if none does.
  auto at = [&](const std::string &prefix) {
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].compare(0, prefix.size(), prefix) == 0)
        return int(i);
    return -1;
  };
  int stopped = at("peer test action ended"), releasing = at("Releasing LT session...");
  // The shared registry's own thread may still log after the release; only the order matters here.
  int deleted = at("LT session deleted");
  // Needed before the order checks: a missing end line gives -1, and any found index would count
  // as later than that.
  EXPECT_GE(stopped, 0) << lines.size();
  EXPECT_GT(releasing, stopped);
  EXPECT_GT(deleted, releasing);
}
