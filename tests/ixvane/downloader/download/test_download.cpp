// Downloads over the real engine on 127.0.0.1: from the web seed, from a seeder, resumed,
// copied from another installation.
#include "tests/ixvane/downloader/download/engineSeeder.h"

#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/transfer/ixdLtDownloadSeam.h"
#include "ixvane/downloader/engine/ixdSession.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <functional>
#include <algorithm>
#include <mutex>
#include <sys/stat.h>
#include <memory>
#include <thread>

using namespace dltest;

namespace
{
constexpr int LONG_MS = 20000;

void smallPackage(Package &pkg)
{
  pkg.files["a.bin"] = content(300000, 1);
  pkg.files["sub/b.dat"] = content(100000, 2);
  pkg.files["c.txt"] = "hello\n";
  ASSERT_TRUE(pkg.build());
}

void expectFreshRun(Install &r)
{
  std::vector<std::string> want = {"status 0 0", "status 2 0", "status 1 2", "status 4 1", "status 5 4", "status 6 5"};
  std::vector<std::string> got = r.states();
  got.resize(std::min(got.size(), want.size()));
  EXPECT_EQ(got, want);
  auto lines = r.rec.lines();
  auto list = std::find(lines.begin(), lines.end(), "to-download 3|a.bin|c.txt|sub/b.dat");
  ASSERT_NE(list, lines.end());
  ASSERT_NE(list + 1, lines.end());
  std::string total = std::to_string(r.pkg.totalSize());
  EXPECT_EQ(*(list + 1), "files-to-download " + total + " " + total);
  EXPECT_EQ(r.rec.count("done download"), 1u);
  EXPECT_TRUE(r.pkg.identical(r.folder));
}

// Downloads PKG from SEED, which serves it, into a new installation, which comes out whole.
void downloadWhole(Package &pkg, webstub::Server &seed)
{
  Install r(pkg);
  r.loader->addHttpSeed(seed.url("").c_str(), 1);
  ASSERT_TRUE(r.open());
  r.project->download();
  ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS));
  EXPECT_TRUE(pkg.identical(r.folder));
}

// Serves R's package from two servers at RATE bytes per second each and starts the download from both.
void downloadFromTwo(webstub::Server &first, webstub::Server &second, uint64_t rate, Install &r)
{
  for (webstub::Server *s : {&first, &second})
  {
    s->serveFolder(r.pkg.www, rate);
    ASSERT_GT(s->start(), 0);
    r.loader->addHttpSeed(s->url("").c_str(), 1);
  }
  ASSERT_TRUE(r.open());
  r.project->download();
}
} // namespace

TEST(Download, FreshFromWebSeed)
{
  LogCapture log;
  Package pkg;
  smallPackage(pkg);
  webstub::Server seed;
  seed.serveFolder(pkg.www, 200000); // about two seconds, so the transfer can be watched
  ASSERT_GT(seed.start(), 0);
  Install r(pkg);
  r.loader->addHttpSeed(seed.url("").c_str(), 1);
  ASSERT_TRUE(r.open());
  r.project->download();
  bool netSeen = false;
  ASSERT_TRUE(waitUntil(
    [&] {
      IxdNetStatus ns;
      if (r.project->getState() == IXV2_STATE_DOWNLOADING && r.project->getNetStatus(&ns))
        netSeen = true;
      return r.rec.count("done download") > 0;
    },
    LONG_MS));
  EXPECT_TRUE(netSeen);
  EXPECT_TRUE(r.rec.waitFor("status 6 5"));
  EXPECT_TRUE(LogCapture::has("HTTP seed " + seed.url("") + "game/1.0 added") ||
              LogCapture::has("HTTP seed " + seed.url("") + "/game/1.0 added"));
  expectFreshRun(r);
  EXPECT_GE(seed.bytesServed(), pkg.totalSize());
  EXPECT_TRUE(LogCapture::has("Cache flushed due to torrent complete"));
}

// The engine asks a web seed of a torrent of one file for that file at the seed's own URL; ours
// serve folders, so it is given the file's URL under the seed's folder: a seed of the registry, or
// one the package names ("/" at its end).
TEST(Download, PackageOfOneFileFromWebSeed)
{
  for (bool own : {false, true})
    for (const char *name : {"a.bin", "sub/one file+100%.bin"})
    {
      SCOPED_TRACE(std::string(name) + (own ? ", the package's own seed" : ", a registry seed"));
      Package pkg;
      pkg.files[name] = content(200000, 3);
      webstub::Server seed;
      fs::create_directories(pkg.dir / "www"); // the package is built once the seed's URL is known
      seed.serveFolder(pkg.dir / "www");
      ASSERT_GT(seed.start(), 0);
      if (own)
        pkg.webSeeds = {seed.url("/game/1.0/")};
      ASSERT_TRUE(pkg.build());
      Install r(pkg);
      if (!own)
        r.loader->addHttpSeed(seed.url("").c_str(), 1);
      ASSERT_TRUE(r.open());
      r.project->download();
      ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS));
      EXPECT_TRUE(pkg.identical(r.folder));
      EXPECT_GE(seed.bytesServed(), pkg.totalSize());
    }
}

TEST(Download, FreshFromSeeder)
{
  LogCapture log;
  Package pkg;
  smallPackage(pkg);
  Seeder seeder(pkg);
  ASSERT_GT(seeder.port, 0);
  // The download lists what it lacks when it starts downloading: the seeder trickles until then, so
  // that no piece lands before the list.
  seeder.limitUpload(1000);
  Install r(pkg);
  r.loader->forceAddPeer("127.0.0.1", seeder.port);
  ASSERT_TRUE(r.open());
  r.project->download();
  EXPECT_TRUE(r.rec.waitFor("to-download 3|a.bin|c.txt|sub/b.dat", LONG_MS));
  seeder.limitUpload(0);
  ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS));
  EXPECT_TRUE(r.rec.waitFor("status 6 5"));
  EXPECT_TRUE(LogCapture::has("Forced peer 127.0.0.1:" + std::to_string(seeder.port)));
  expectFreshRun(r);
}

// A package of one 3 MB file, a seeder that takes uTP too, and an installation that has it as a forced
// peer with uTP on (the engine tries uTP first with every peer).
class NearbyPeer : public ::testing::Test
{
protected:
  void SetUp() override
  {
    pkg.files["a.bin"] = content(3000000, 5);
    ASSERT_TRUE(pkg.build());
    seeder = std::make_unique<Seeder>(pkg, true);
    ASSERT_GT(seeder->port, 0);
    r = std::make_unique<Install>(pkg);
    r->loader->setUtp(true);
    r->loader->forceAddPeer("127.0.0.1", seeder->port);
    ASSERT_TRUE(r->open());
  }
  // The transports of the connections that came in, added to KINDS; whether there are N at least.
  bool incoming(std::vector<std::string> &kinds, size_t n = 0)
  {
    for (const std::string &k : seeder->incoming())
      kinds.push_back(k);
    return kinds.size() >= n;
  }

  LogCapture log;
  Package pkg;
  std::unique_ptr<Seeder> seeder;
  std::unique_ptr<Install> r;
};

// A peer on the machine or its network is reached over TCP although both ends take uTP, and uTP comes
// back for other peers.
TEST_F(NearbyPeer, IsReachedOverTcp)
{
  r->project->download();
  ASSERT_TRUE(r->rec.waitFor("done download", LONG_MS));
  std::vector<std::string> kinds;
  incoming(kinds);
  ASSERT_FALSE(kinds.empty());
  for (const std::string &k : kinds)
    EXPECT_EQ(k, "TCP");
  EXPECT_TRUE(pkg.identical(r->folder));
  // other peers are still tried over uTP
  EXPECT_TRUE(waitUntil(
    [&] {
      bool on = false;
      return r->loader->getSession().boolSetting("enable_outgoing_utp", on) && on;
    },
    LONG_MS));
}

// ... and again once its connection was lost: the first connection ends the hold on uTP, and the engine
// would try uTP first when it connects again.
TEST_F(NearbyPeer, IsReachedOverTcpAgainAfterALostConnection)
{
  seeder->limitUpload(20000);
  r->project->download();
  std::vector<std::string> kinds;
  ASSERT_TRUE(waitUntil([&] { return incoming(kinds, 1); }, LONG_MS));
  // the seeder closes every connection, then takes them again
  seeder->handle.pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  seeder->handle.resume();
  ASSERT_TRUE(waitUntil([&] { return incoming(kinds, 2); }, LONG_MS));
  seeder->limitUpload(0);
  ASSERT_TRUE(r->rec.waitFor("done download", LONG_MS));
  incoming(kinds);
  for (const std::string &k : kinds)
    EXPECT_EQ(k, "TCP");
  EXPECT_TRUE(pkg.identical(r->folder));
}

// A first install from web seeds (the torrent's own and the registry's: the same folder of one
// server, named with and without the closing slash) fetches every byte once.
TEST(Download, FirstInstallFromWebSeedsFetchesEachByteOnce)
{
  LogCapture log;
  Package pkg;
  pkg.pieceSize = 65536;
  pkg.files["readme.txt"] = "demo\n";
  pkg.files["data/world.bin"] = content(1048576, 6);
  pkg.files["data/sounds.bin"] = content(262144, 7);
  webstub::Server seed;
  fs::create_directories(pkg.dir / "www");
  seed.serveFolder(pkg.dir / "www", 1000000);
  ASSERT_GT(seed.start(), 0);
  pkg.webSeeds = {seed.url("/game/1.0/")};
  ASSERT_TRUE(pkg.build());
  downloadWhole(pkg, seed);
  EXPECT_LE(double(seed.bytesServed()), 1.01 * double(pkg.totalSize()));
}

// Two servers of the package: once every block is asked of one of them, the other one waits for
// the end instead of fetching a block that is already on its way.
TEST(Download, FirstInstallFromTwoServersFetchesEachByteOnce)
{
  LogCapture log;
  Package pkg;
  pkg.pieceSize = 65536;
  pkg.files["data/world.bin"] = content(3000000, 8);
  pkg.files["data/sounds.bin"] = content(1000000, 9);
  ASSERT_TRUE(pkg.build());
  webstub::Server first, second;
  Install r(pkg);
  ASSERT_NO_FATAL_FAILURE(downloadFromTwo(first, second, 1000000, r));
  ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS));
  EXPECT_TRUE(pkg.identical(r.folder));
  EXPECT_GT(first.bytesServed(), 0u);
  EXPECT_GT(second.bytesServed(), 0u);
  EXPECT_LE(double(first.bytesServed() + second.bytesServed()), 1.01 * double(pkg.totalSize()));
}

// One of two servers goes away at the end with blocks asked of it: the other one takes them.
TEST(Download, ServerThatGoesAwayLeavesItsBlocksToTheOther)
{
  LogCapture log;
  Package pkg;
  pkg.pieceSize = 262144;
  // larger than one web range, so that both servers get blocks of their own
  pkg.files["data/world.bin"] = content(24000000, 10);
  pkg.files["readme.txt"] = "demo\n";
  ASSERT_TRUE(pkg.build());
  webstub::Server first, second;
  Install r(pkg);
  ASSERT_NO_FATAL_FAILURE(downloadFromTwo(first, second, 2000000, r));
  // Once every block is asked for, a server that still owes some goes: the engine's own queues say so,
  // at the moment it happens. Whether the other is held at the end then or already asks for busy
  // blocks is the pacing's choice of the moment.
  lt::session &ses = ixdLtSession(r.loader->getSession());
  auto everyBlockAsked = [](const lt::torrent_handle &h) {
    const lt::torrent_status st = h.status(lt::torrent_handle::query_pieces);
    std::vector<lt::partial_piece_info> underWay;
    h.get_download_queue(underWay);
    std::vector<bool> asked(size_t(st.pieces.size()), false);
    for (const lt::partial_piece_info &p : underWay)
      asked[size_t(static_cast<int>(p.piece_index))] = std::none_of(p.blocks, p.blocks + p.blocks_in_piece,
        [](const lt::block_info &b) { return b.state == lt::block_info::none; });
    for (int i = 0; i < st.pieces.size(); i++)
      if (!st.pieces[lt::piece_index_t(i)] && !asked[size_t(i)])
        return false;
    return true;
  };
  webstub::Server *sending = nullptr;
  ASSERT_TRUE(waitUntil(
    [&] {
      for (const lt::torrent_handle &h : ses.get_torrents())
      {
        std::vector<lt::peer_info> peers;
        h.get_peer_info(peers);
        auto queue = [&](const webstub::Server &s) {
          for (const lt::peer_info &p : peers)
            if (p.connection_type == lt::peer_info::web_seed && p.ip.port() == s.port())
              return p.download_queue_length;
          return -1; // not connected
        };
        const int a = queue(first), b = queue(second);
        if (a >= 0 && b > 0)
          sending = &second;
        else if (b >= 0 && a > 0)
          sending = &first;
        if (sending && !everyBlockAsked(h))
          sending = nullptr;
      }
      return sending != nullptr || r.rec.count("done download") > 0;
    },
    3 * LONG_MS, 5));
  ASSERT_NE(sending, nullptr) << "the download ended before every block was asked with both servers connected";
  ASSERT_GT(first.bytesServed(), 0u);
  ASSERT_GT(second.bytesServed(), 0u);
  sending->stop();
  ASSERT_TRUE(r.rec.waitFor("done download", 3 * LONG_MS));
  EXPECT_TRUE(pkg.identical(r.folder));
}

// A cut download resumes with what it lacks. Sparse files take disk space as their bytes arrive;
// allocated ones reserve their whole size at the first write.
TEST(Download, CancelledDownloadResumesWithTheRest)
{
  for (bool sparse : {true, false})
  {
    SCOPED_TRACE(sparse ? "sparse" : "allocated");
    LogCapture log;
    Package pkg;
    pkg.files["a.bin"] = content(2000000, 3);
    pkg.files["b.bin"] = content(200000, 4);
    ASSERT_TRUE(pkg.build());
    webstub::Server seed;
    seed.serveFolder(pkg.www, 300000);
    ASSERT_GT(seed.start(), 0);
    auto start = [&](Install &r) {
      r.loader->addHttpSeed(seed.url("").c_str(), 1);
      ASSERT_TRUE(r.open());
      if (!sparse)
        r.project->disableSparseFiles();
      r.project->download();
    };
    std::string resume;
    {
      Install r(pkg);
      start(r);
      ASSERT_TRUE(waitUntil([&] { return seed.bytesServed() > 250000; }, LONG_MS));
      r.close();
      resume = r.folder + "/game.ixp.resume";
      EXPECT_TRUE(LogCapture::has("Resume info has been saved into " + resume));
      EXPECT_EQ(r.rec.count("done download"), 0u);
      struct stat st;
      ASSERT_EQ(stat((r.folder + "/a.bin").c_str(), &st), 0);
      int64_t reserved = int64_t(st.st_blocks) * 512;
      if (sparse)
        EXPECT_LT(reserved, 1000000);
      else
        EXPECT_GE(reserved, 2000000);
    }
    uint64_t firstBytes = seed.bytesServed();
    ASSERT_TRUE(ixdtest::exists(resume));
    LogCapture::clear();
    seed.setRate(0);
    Install r(pkg);
    start(r);
    ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS));
    EXPECT_TRUE(LogCapture::has("Resume data used"));
    EXPECT_FALSE(LogCapture::hasPrefix("Checking "));
    EXPECT_TRUE(pkg.identical(r.folder));
    // The second run fetched only what the first did not verify: at most a piece more per file.
    EXPECT_LE(seed.bytesServed() - firstBytes, pkg.totalSize() - firstBytes + 2 * 16384 + 2 * 16384);
  }
}

// The limit of the moment the download started must not stay with the torrent: at 2000 B/s the
// package would take minutes, so only a lifted limit lets it finish.
TEST(Download, LimitLiftedWhileDownloadingReachesTheTorrent)
{
  LogCapture log;
  Package pkg;
  pkg.files["a.bin"] = content(300000, 5);
  pkg.files["b.bin"] = content(100000, 6);
  ASSERT_TRUE(pkg.build());
  webstub::Server seed;
  seed.serveFolder(pkg.www);
  ASSERT_GT(seed.start(), 0);
  Install r(pkg);
  r.loader->setDownloadLimit(2000);
  r.loader->addHttpSeed(seed.url("").c_str(), 1);
  ASSERT_TRUE(r.open());
  r.project->download();
  ASSERT_TRUE(waitUntil([&] { return seed.bytesServed() > 0; }, LONG_MS));
  EXPECT_EQ(r.rec.count("done download"), 0u);
  r.loader->setDownloadLimit(0);
  ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS));
  EXPECT_TRUE(pkg.identical(r.folder));
}

// The launcher hands over its web seeds when the content servers' configuration comes, which may be
// after an action it started at once has set up its torrent: the download takes them then, with no
// balancer speeds set (the balancer would never add one).
TEST(Download, ASeedHandedOverAfterTheSetUpIsTaken)
{
  LogCapture log;
  Package pkg;
  smallPackage(pkg);
  webstub::Server seed;
  seed.serveFolder(pkg.www);
  ASSERT_GT(seed.start(), 0);
  Install r(pkg);
  ASSERT_TRUE(r.open());
  r.project->download();
  ASSERT_TRUE(r.rec.waitFor("status 4 1", LONG_MS)); // set up and downloading, from no source
  EXPECT_EQ(seed.bytesServed(), 0u);
  r.loader->addHttpSeed(seed.url("").c_str(), 1);
  ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS));
  EXPECT_TRUE(pkg.identical(r.folder));
  EXPECT_TRUE(LogCapture::has("HTTP seed " + seed.url("") + "game/1.0 added") ||
              LogCapture::has("HTTP seed " + seed.url("") + "/game/1.0 added"));
}

// A new limit reaches a web connection made under the old one: its ranges follow the limit (an
// eighth of it). The engine grants a range whole, so ranges of a high limit kept after a switch to
// a low one (silent mode) come seconds at a time.
TEST(Download, WebRangesFollowANewLimit)
{
  LogCapture log;
  Package pkg;
  pkg.pieceSize = 262144;
  pkg.files["a.bin"] = content(32 << 20, 7);
  pkg.files["b.bin"] = content(1000, 8); // two files: the web seed's address is a folder
  ASSERT_TRUE(pkg.build());
  std::mutex lock;
  std::vector<uint64_t> ranges; // bytes of each whole response, in order; the server's thread adds
  webstub::Server seed;         // to it until the server is gone
  seed.onServed([&](const std::string &, uint64_t, uint64_t sent, bool cut) {
    std::lock_guard<std::mutex> g(lock);
    if (!cut)
      ranges.push_back(sent);
  });
  seed.serveFolder(pkg.www);
  ASSERT_GT(seed.start(), 0);
  Install r(pkg);
  r.loader->setDownloadLimit(8 << 20); // ranges of 1 MiB
  r.loader->addHttpSeed(seed.url("").c_str(), 1);
  ASSERT_TRUE(r.open());
  r.project->download();
  auto largestFrom = [&](size_t from) {
    std::lock_guard<std::mutex> g(lock);
    uint64_t most = 0;
    for (size_t i = from; i < ranges.size(); i++)
      most = std::max(most, ranges[i]);
    return most;
  };
  auto served = [&] {
    std::lock_guard<std::mutex> g(lock);
    return ranges.size();
  };
  ASSERT_TRUE(waitUntil([&] { return served() >= 2; }, LONG_MS));
  EXPECT_GT(largestFrom(0), 131072u);
  EXPECT_LE(largestFrom(0), 1u << 20);
  r.loader->setDownloadLimit(1 << 20); // ranges of 128 KiB
  size_t before = served();
  // the ranges asked for before the switch are served first, then those of the new limit
  bool followed = waitUntil(
    [&] {
      std::lock_guard<std::mutex> g(lock);
      for (size_t i = before; i + 3 < ranges.size(); i++)
        if (std::all_of(ranges.begin() + long(i), ranges.begin() + long(i) + 4, [](uint64_t b) { return b <= 131072; }))
          return true;
      return false;
    },
    LONG_MS);
  EXPECT_TRUE(followed) << "largest range after the switch: " << largestFrom(before);
}

// What the connections have asked for and not yet been sent stays within an eighth of a second of
// the limit on this machine: a web connection's two ranges, or that shared with a peer downloading
// beside it. A source sends all it was asked for at once and the engine grants it all together, so
// a queue of the engine's own (a second of the rate, up to 8 MiB per connection) comes seconds
// ahead of the limit and makes its seconds uneven.
TEST(Download, ConnectionsAskForAnEighthOfASecondUnderALimit)
{
  const int limit = 4 << 20;
  for (bool withPeer : {false, true})
  {
    SCOPED_TRACE(withPeer ? "web seed and peer" : "web seed");
    LogCapture log;
    Package pkg;
    pkg.pieceSize = 262144;
    // 6 s to the half at the limit: on a loaded machine the peer may join a few seconds in
    pkg.files["a.bin"] = content(48 << 20, 9);
    pkg.files["b.bin"] = content(1000, 10);
    ASSERT_TRUE(pkg.build());
    Seeder seeder(pkg);
    webstub::Server seed;
    // With a peer, the web seed and the peer trickle until both download: however late a loaded
    // machine lets one join, the half is not reached without it.
    const uint64_t trickle = 65536;
    seed.serveFolder(pkg.www, withPeer ? trickle : 0);
    ASSERT_GT(seed.start(), 0);
    Install r(pkg);
    r.loader->setDownloadLimit(limit);
    r.loader->addHttpSeed(seed.url("").c_str(), 1);
    if (withPeer)
    {
      // the peer trickles too, so neither source takes the download before the other has begun
      seeder.handle.set_upload_limit(int(trickle));
      r.loader->forceAddPeer("127.0.0.1", seeder.port);
    }
    ASSERT_TRUE(r.open());
    r.project->download();
    lt::session &ses = ixdLtSession(r.loader->getSession());
    int most = 0;  // blocks asked for and not yet sent, all connections together, the most seen
    int kinds = 0; // bit 1: a web connection downloaded, bit 2: a peer did
    // A connection learns of another with its next block; the last blocks of a download are all
    // asked for at once, so only the first half of what is left when both download counts.
    auto now = std::chrono::steady_clock::now;
    // Both sources trickle until both download, so the half lies minutes away: a loaded machine may take
    // long to let the peer join, and the wait for it ends on the join.
    auto until = now() + std::chrono::seconds(120), settled = until;
    bool half = false;
    uint64_t done = 0, doneAtOpen = 0;
    while (now() < until && !half)
    {
      if (kinds == (withPeer ? 3 : 1) && settled == until)
      {
        seed.setRate(0);
        seeder.handle.set_upload_limit(0);
        doneAtOpen = done;
        // what the trickle held back arrives first
        settled = now() + std::chrono::milliseconds(withPeer ? 1500 : 500);
        until = settled + std::chrono::seconds(2);
      }
      int sum = 0;
      for (const lt::torrent_handle &h : ses.get_torrents())
      {
        done = uint64_t(h.status().total_wanted_done);
        half = half || (done - std::min(done, doneAtOpen)) * 2 > pkg.totalSize() - std::min(pkg.totalSize(), doneAtOpen);
        std::vector<lt::peer_info> peers;
        h.get_peer_info(peers);
        for (const lt::peer_info &p : peers)
          if (p.connection_type == lt::peer_info::web_seed)
          {
            sum += p.download_queue_length;
            kinds |= p.download_queue_length > 0 ? 1 : 0;
          }
      }
      // A peer's queue as the seeder sees it: the engine also counts the blocks it has picked
      // for the peer and not asked for yet.
      std::vector<lt::peer_info> asking;
      seeder.handle.get_peer_info(asking);
      for (const lt::peer_info &p : asking)
      {
        sum += p.upload_queue_length;
        kinds |= p.upload_queue_length > 0 ? 2 : 0;
      }
      if (now() >= settled && !half)
        most = std::max(most, sum);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(kinds, withPeer ? 3 : 1);
    EXPECT_GT(most, 0);
    EXPECT_LE(most, limit / 8 / 16384);
  }
}

TEST(Download, ResumeFileDisagreeingWithTheDiskOrSelectionIsNotUsed)
{
  LogCapture log;
  Package pkg;
  smallPackage(pkg);
  Seeder seeder(pkg);
  {
    Install r(pkg);
    r.loader->forceAddPeer("127.0.0.1", seeder.port);
    ASSERT_TRUE(r.open());
    r.project->download();
    ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS));
  }
  // A resume file as the engine writes it, then spoiled two ways.
  std::string folder = pkg.dir / "inst/game", path = folder + "/game.ixp.resume";
  struct Case
  {
    const char *what;
    std::function<void(lt::entry &)> spoil;
    std::string line;
  };
  const Case cases[] = {
    {"priority", [](lt::entry &e) { e["file_priority"].list()[0] = 0; },
      "File a.bin resume info priority mismatch (download vs skip in resume)"},
    {"size", [](lt::entry &e) { e["file sizes"].list()[0].list()[0] = 5; },
      "File " + folder + "/a.bin resume info size or time mismatch"},
  };
  for (const Case &c : cases)
  {
    lt::entry e = lt::entry::dictionary_type();
    lt::entry::list_type prios, mapped, sizes;
    for (const char *f : {"a.bin", "c.txt", "sub/b.dat"})
    {
      prios.emplace_back(1);
      mapped.emplace_back(std::string("game/") + f);
      std::string p = folder + "/" + f;
      lt::entry::list_type pair;
      pair.emplace_back(int64_t(fs::file_size(p)));
      struct stat st;
      stat(p.c_str(), &st);
      pair.emplace_back(int64_t(st.st_mtime));
      sizes.emplace_back(pair);
    }
    e["file_priority"] = prios;
    e["mapped_files"] = mapped;
    e["file sizes"] = sizes;
    c.spoil(e);
    std::string bytes;
    lt::bencode(std::back_inserter(bytes), e);
    ASSERT_TRUE(ixdtest::writeFile(path, bytes));
    LogCapture::clear();
    Install r(pkg);
    r.loader->forceAddPeer("127.0.0.1", seeder.port);
    ASSERT_TRUE(r.open());
    r.project->download();
    ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS)) << c.what;
    EXPECT_TRUE(LogCapture::has(c.line)) << c.what;
    EXPECT_TRUE(LogCapture::has("Checking 3 of 3 files...")) << c.what;
    EXPECT_FALSE(LogCapture::has("Resume data used")) << c.what;
    EXPECT_TRUE(pkg.identical(r.folder));
  }
}

TEST(Download, IdenticalFileOfAnotherInstallationIsCopiedNotFetched)
{
  LogCapture log;
  Package pkg;
  smallPackage(pkg);
  Seeder seeder(pkg);
  Install first(pkg, "one/game");
  first.loader->forceAddPeer("127.0.0.1", seeder.port);
  ASSERT_TRUE(first.open());
  first.project->download();
  ASSERT_TRUE(first.rec.waitFor("done download", LONG_MS));
  // One torrent runs in one download at a time: the first one stops seeding.
  first.project->cancelAndReset();
  ASSERT_TRUE(waitUntil([&] { return first.project->getState() == IXV2_STATE_UNKNOWN && first.project->isIdle(); }, LONG_MS));
  // A second installation on the same root, with no source at all: everything comes from the first.
  std::string second = pkg.install("two/game");
  ixdtest::Recorder rec;
  auto *p = static_cast<IxdProject *>(first.loader->openProject(pkg.project.c_str(), second.c_str(), &rec));
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitUntil([&] { return first.loader->storage().idle(); }, LONG_MS));
  LogCapture::clear();
  p->download();
  ASSERT_TRUE(rec.waitFor("done download", LONG_MS));
  EXPECT_TRUE(LogCapture::has("Copied " + first.folder + "/a.bin to " + second + "/a.bin"));
  EXPECT_EQ(rec.count("status 3 2"), 1u);
  EXPECT_TRUE(pkg.identical(second));
  p->cancelAndReset();
  waitUntil([&] { return p->getState() == IXV2_STATE_UNKNOWN && p->isIdle(); }, LONG_MS);
}

// An install folder named unlike the torrent's top folder: the files land in the install folder,
// and web seeds are asked for the torrent's own paths, also by a resumed run. The files check of a
// later run finds them there too.
TEST(Download, InstallFolderNamedUnlikeTheTorrent)
{
  struct Case
  {
    const char *what;
    bool webSeed, mapped;
  };
  const Case cases[] = {{"web seed", true, false}, {"web seed, memory-mapped", true, true}, {"seeder", false, false}};
  for (const Case &c : cases)
  {
    LogCapture log;
    Package pkg;
    smallPackage(pkg);
    webstub::Server seed;
    seed.serveFolder(pkg.www, c.webSeed ? 200000 : 0);
    ASSERT_GT(seed.start(), 0);
    std::unique_ptr<Seeder> seeder;
    if (!c.webSeed)
      seeder = std::make_unique<Seeder>(pkg);
    auto start = [&](Install &r) {
      r.loader->release();
      r.loader = makeLoader(pkg.dir, c.mapped);
      if (c.webSeed)
        r.loader->addHttpSeed(seed.url("").c_str(), 1);
      else
        r.loader->forceAddPeer("127.0.0.1", seeder->port);
      ASSERT_TRUE(r.open());
      r.project->download();
    };
    std::string folder;
    if (c.webSeed)
    {
      Install r(pkg, "inst/Skarnhold");
      start(r);
      ASSERT_TRUE(waitUntil([&] { return seed.bytesServed() > 150000; }, LONG_MS)) << c.what;
      r.close();
      EXPECT_TRUE(LogCapture::hasPrefix("Resume info has been saved into ")) << c.what;
      seed.setRate(0);
    }
    {
      Install r(pkg, "inst/Skarnhold");
      start(r);
      ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS)) << c.what;
      if (c.webSeed)
      {
        EXPECT_TRUE(LogCapture::has("Resume data used")) << c.what;
      }
      EXPECT_TRUE(pkg.identical(r.folder)) << c.what;
      folder = r.folder;
    }
    EXPECT_FALSE(fs::exists(pkg.dir / "inst/game")) << c.what;
    if (c.webSeed)
    {
      EXPECT_GE(seed.bytesServed(), pkg.totalSize()) << c.what;
      EXPECT_FALSE(seed.requests().empty()) << c.what;
      for (const webstub::Recorded &q : seed.requests())
        EXPECT_EQ(q.path.rfind("/game/1.0/game/", 0), 0u) << c.what << ": " << q.path;
    }
    // Without the resume file the next run checks the files where they are and fetches only what is gone.
    fs::remove(folder + "/game.ixp.resume");
    fs::remove(folder + "/sub/b.dat");
    uint64_t before = seed.bytesServed();
    LogCapture::clear();
    Install r(pkg, "inst/Skarnhold");
    start(r);
    ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS)) << c.what;
    EXPECT_TRUE(LogCapture::has("Checking 3 of 3 files...")) << c.what;
    EXPECT_TRUE(pkg.identical(folder)) << c.what;
    if (c.webSeed)
    {
      EXPECT_LE(seed.bytesServed() - before, 100000u + 2 * 16384) << c.what;
    }
  }
}

// More files than the storage keeps open: pieces written and hashed across the descriptor pool's
// turnover still come out whole.
TEST(Download, MoreFilesThanOpenDescriptors)
{
  LogCapture log;
  Package pkg;
  for (uint32_t i = 0; i < 60; i++)
    pkg.files["f" + std::to_string(i) + ".bin"] = content(1000 + 37 * i, 100 + i);
  ASSERT_TRUE(pkg.build(1));
  webstub::Server seed;
  seed.serveFolder(pkg.www);
  ASSERT_GT(seed.start(), 0);
  downloadWhole(pkg, seed);
}
