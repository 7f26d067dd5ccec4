// The engine members the downloader reaches (ixdLtEngine.h) read on real connections and torrents on
// 127.0.0.1 beside what the engine's public interface reports of the same thing at the same moment (a
// plugin hook) or in a state that holds still (a paused or finished torrent, read by blocking handle calls
// from the test's thread). A member that moved in another engine build reads as other bytes and fails here.
#include "tests/ixvane/downloader/download/engineSeeder.h"

#include "ixvane/downloader/transfer/ixdLtDownloadSeam.h"
#include "tests/testUtil/loopbackSocket.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <future>

using namespace dltest;

namespace
{
// What the probes saw on the network thread; checked on the test's thread.
struct Seen
{
  std::mutex m;
  std::vector<std::string> faults; // readings that disagree with the engine's own report
  int peerPieces = 0, webPieces = 0, webAnswersMatched = 0, webHeadsMatched = 0;
  int peerQueue = -1; // the BitTorrent connection's request queue, as first read
  bool queueSetChecked = false;
  std::map<std::string, std::string> webSeedRecords; // a web connection's URL -> its seed record's

  void fault(const std::string &f)
  {
    std::lock_guard<std::mutex> l(m);
    if (faults.size() < 20)
      faults.push_back(f);
  }
};

// The engine's queues of connection C against its peer_info, taken in one hook.
void compareQueues(const lt::peer_connection_handle &pc, const IxdLtConnection &c, Seen &seen, const char *what)
{
  lt::peer_info info;
  pc.get_peer_info(info);
  const size_t awaited = c.blocksAwaited(), picked = c.blocksPicked();
  // the block that has just come is still awaited while its hook runs
  if (awaited < 1 || int(awaited + picked) != info.download_queue_length)
    seen.fault(std::string(what) + ": awaited " + std::to_string(awaited) + " + picked " + std::to_string(picked) +
               ", the engine reports " + std::to_string(info.download_queue_length) + " requests");
}

class PeerProbe final : public lt::peer_plugin
{
public:
  PeerProbe(const lt::peer_connection_handle &pc, std::shared_ptr<Seen> seen) : pc(pc), c(pc), seen(std::move(seen)) {}

  bool on_piece(const lt::peer_request &, lt::span<const char>) override
  {
    compareQueues(pc, c, *seen, "peer");
    const int queue = c.requestQueue();
    lt::peer_info before;
    pc.get_peer_info(before);
    // the engine's target for the queue is its own member outside the end game and a snub
    const bool ownTarget = !(before.flags & (lt::peer_info::endgame_mode | lt::peer_info::snubbed));
    bool checked = false;
    if (!setChecked && ownTarget && before.target_dl_queue_length >= 2)
    {
      c.setRequestQueue(1);
      lt::peer_info after;
      pc.get_peer_info(after);
      if (c.requestQueue() != 1 || after.target_dl_queue_length != 1)
        seen->fault("peer: the queue set to 1 reads " + std::to_string(c.requestQueue()) + ", the engine's target " +
                    std::to_string(after.target_dl_queue_length));
      c.setRequestQueue(queue);
      checked = setChecked = true;
    }
    std::lock_guard<std::mutex> l(seen->m);
    if (seen->peerQueue < 0)
      seen->peerQueue = queue;
    seen->queueSetChecked = seen->queueSetChecked || checked;
    seen->peerPieces++;
    return false;
  }

private:
  lt::peer_connection_handle pc;
  IxdLtConnection c;
  std::shared_ptr<Seen> seen;
  bool setChecked = false; // once: the queue of one block slows the connection down until the engine's next tick
};

class WebProbe final : public lt::peer_plugin
{
public:
  WebProbe(const lt::peer_connection_handle &pc, const lt::file_storage &files, std::shared_ptr<Seen> seen) :
    pc(pc), c(pc), files(files), seen(std::move(seen))
  {
    std::lock_guard<std::mutex> l(this->seen->m);
    this->seen->webSeedRecords[c.url()] = c.seedRecordUrl();
  }

  // The engine asks the seed for each file's part of the range, in order.
  bool write_request(const lt::peer_request &r) override
  {
    for (const lt::file_slice &s : files.map_block(r.piece, r.start, r.length))
      asked.push_back({int(s.file_index), s.offset, s.size});
    return false;
  }

  bool on_piece(const lt::peer_request &, lt::span<const char>) override
  {
    compareQueues(pc, c, *seen, "web seed");
    const std::optional<IxdLtWebConnection::FileRange> r = c.answering();
    const IxdLtWebConnection::ReplyHead head = c.replyHead();
    bool matched = false, headMatched = false;
    if (!r)
      seen->fault("web seed: no range being answered while a block comes");
    else
    {
      for (const IxdLtWebConnection::FileRange &a : asked)
        matched = matched || (a.file == r->file && a.start == r->start && a.length == r->length);
      if (!matched)
        seen->fault("web seed: answers file " + std::to_string(r->file) + " bytes " + std::to_string(r->start) + "+" +
                    std::to_string(r->length) + ", which it was never asked for");
      // between two replies (a block whose last bytes ended one) the parser waits for the next head
      const std::string range = std::to_string(r->start) + "-" + std::to_string(r->start + r->length - 1);
      headMatched = head.finished && head.protocol.rfind("HTTP/1.", 0) == 0 && head.status == 206 &&
                    head.contentLength == std::to_string(r->length) && head.rangeFirst == r->start &&
                    head.rangeLast == r->start + r->length - 1 && head.bodyLength == r->length;
      if (head.finished && !headMatched)
        seen->fault("web seed: the reply head for bytes " + range + " reads " + head.protocol + " " +
                    std::to_string(head.status) + ", Content-Length " + head.contentLength + ", Content-Range " +
                    std::to_string(head.rangeFirst) + "-" + std::to_string(head.rangeLast) + ", body " +
                    std::to_string(head.bodyLength));
    }
    std::lock_guard<std::mutex> l(seen->m);
    seen->webPieces++;
    seen->webAnswersMatched += matched;
    seen->webHeadsMatched += headMatched;
    return false;
  }

private:
  lt::peer_connection_handle pc;
  IxdLtWebConnection c;
  const lt::file_storage &files;
  std::shared_ptr<Seen> seen;
  std::vector<IxdLtWebConnection::FileRange> asked;
};

class Probe final : public lt::torrent_plugin
{
public:
  Probe(std::shared_ptr<const lt::torrent_info> info, std::shared_ptr<Seen> seen) : info(std::move(info)), seen(std::move(seen))
  {}
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &pc) override
  {
    if (pc.type() == lt::connection_type::bittorrent)
      return std::make_shared<PeerProbe>(pc, seen);
    if (pc.type() == lt::connection_type::url_seed)
      return std::make_shared<WebProbe>(pc, info->files(), seen);
    return nullptr;
  }

private:
  std::shared_ptr<const lt::torrent_info> info;
  std::shared_ptr<Seen> seen;
};

// Runs F with H's engine torrent on the network thread, where the engine runs a new extension's maker;
// whether it ran. F keeps what it writes alive itself: it may run after a time-out.
template <class F>
bool onNetworkThread(lt::torrent_handle h, F f)
{
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  h.add_extension([f, done](const lt::torrent_handle &th, lt::client_data_t) mutable {
    IxdLtTorrent t(th);
    f(t);
    done->set_value();
    return std::make_shared<lt::torrent_plugin>(); // does nothing
  });
  return ran.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// What the engine's torrent reads as through our interface.
struct TorrentReading
{
  bool paused = false;
  lt::torrent_status::state_t state{};
  std::set<std::string> urlSeeds;
  int64_t payload = -1;
  int underWay = -1;
  bool freeBlocks = false;
};

TorrentReading readTorrent(const lt::torrent_handle &h)
{
  auto r = std::make_shared<TorrentReading>();
  EXPECT_TRUE(onNetworkThread(h, [r](IxdLtTorrent &t) {
    r->paused = t.paused();
    r->state = t.state();
    for (const std::string &u : t.urlSeeds())
      r->urlSeeds.insert(u);
    r->payload = t.payloadReceived();
    r->underWay = t.piecesUnderWay();
    r->freeBlocks = t.freeBlocks();
  }));
  return *r;
}

// The pieces H has in flight once that number holds still for a while (blocks being written settle).
int settledDownloadQueue(const lt::torrent_handle &h)
{
  int last = -1;
  for (int i = 0; i < 100; i++)
  {
    const int n = int(h.get_download_queue().size());
    if (n == last)
      return n;
    last = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return last;
}

lt::settings_pack downloaderSettings()
{
  lt::settings_pack p = loopbackSettings();
  p.set_int(lt::settings_pack::alert_mask,
    int(static_cast<uint32_t>(lt::alert_category::error | lt::alert_category::connect | lt::alert_category::peer)));
  p.set_int(lt::settings_pack::urlseed_wait_retry, 1);
  return p;
}

// A request queue that no engine default gives: what the seeder's handshake names.
constexpr int SEEDER_QUEUE = 321;
// Slow sources, so that the download is under way long enough to be paused in the middle.
constexpr int SOURCE_BYTES_PER_S = 150000;
} // namespace

TEST(EngineLayout, MembersReadAsTheEngineReportsThem)
{
  Package pkg;
  pkg.pieceSize = 65536;
  pkg.files["a.bin"] = content(1200000, 81);
  pkg.files["b.bin"] = content(400000, 82);
  ASSERT_TRUE(pkg.build());
  Seeder seeder(pkg);
  ASSERT_GT(seeder.port, 0);
  {
    lt::settings_pack p;
    p.set_int(lt::settings_pack::max_allowed_in_request_queue, SEEDER_QUEUE);
    seeder.ses->apply_settings(std::move(p));
    seeder.limitUpload(SOURCE_BYTES_PER_S);
  }
  webstub::Server web;
  web.serveFolder(pkg.www, SOURCE_BYTES_PER_S);
  ASSERT_GT(web.start(), 0);
  const std::string seedUrl = web.url("/" + pkg.project + "/" + pkg.version + "/");
  const std::string otherSeed = "http://127.0.0.1:9/other/", removedSeed = "http://127.0.0.1:9/removed/";

  lt::session ses(downloaderSettings());
  auto info = std::make_shared<lt::torrent_info>(pkg.ixp);
  lt::add_torrent_params a;
  a.ti = info;
  a.save_path = pkg.dir / "down";
  a.url_seeds = {removedSeed};
  lt::torrent_handle h = ses.add_torrent(std::move(a));
  auto seen = std::make_shared<Seen>();
  h.add_extension([info, seen](const lt::torrent_handle &, lt::client_data_t) { return std::make_shared<Probe>(info, seen); });
  h.connect_peer(lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"), uint16_t(seeder.port)));
  // the peer alone first: with the web seed its ranges soon cover what is left, and the engine's end game
  // sets its own target for the queue
  ASSERT_TRUE(waitUntil(
    [&] {
      std::lock_guard<std::mutex> l(seen->m);
      return seen->peerPieces >= 4 && seen->queueSetChecked;
    },
    60000))
    << "peer blocks " << seen->peerPieces;
  h.add_url_seed(seedUrl);
  h.add_url_seed(otherSeed);
  h.remove_url_seed(removedSeed);
  ASSERT_TRUE(waitUntil(
    [&] {
      std::lock_guard<std::mutex> l(seen->m);
      return seen->webPieces >= 4;
    },
    60000))
    << "web seed blocks " << seen->webPieces;
  h.pause();
  ASSERT_TRUE(waitUntil(
    [&] {
      lt::torrent_status s = h.status();
      return (s.flags & lt::torrent_flags::paused) && s.num_peers == 0;
    },
    30000));
  const int underWay = settledDownloadQueue(h);
  const lt::torrent_status paused = h.status();
  ASSERT_FALSE(paused.is_finished) << "the sources outran the test: nothing left to pause in the middle";
  TorrentReading r = readTorrent(h);
  EXPECT_TRUE(r.paused);
  EXPECT_EQ(r.state, paused.state);
  const std::set<std::string> reported = h.url_seeds();
  EXPECT_EQ(r.urlSeeds, reported);
  EXPECT_EQ(r.urlSeeds.count(seedUrl), 1u);
  EXPECT_EQ(r.urlSeeds.count(removedSeed), 0u);
  EXPECT_EQ(r.payload, paused.total_payload_download);
  EXPECT_GT(r.payload, 0);
  EXPECT_EQ(r.underWay, underWay);
  EXPECT_TRUE(r.freeBlocks); // paused: nothing is asked of anyone, and pieces are missing

  h.resume();
  ASSERT_TRUE(waitUntil([&] { return h.status().is_seeding; }, 120000));
  const lt::torrent_status done = h.status();
  r = readTorrent(h);
  EXPECT_FALSE(r.paused);
  EXPECT_EQ(r.state, done.state);
  EXPECT_EQ(r.payload, done.total_payload_download);
  EXPECT_EQ(r.underWay, 0);
  EXPECT_FALSE(r.freeBlocks);

  std::lock_guard<std::mutex> l(seen->m);
  for (const std::string &f : seen->faults)
    ADD_FAILURE() << f;
  EXPECT_EQ(seen->peerQueue, SEEDER_QUEUE);
  EXPECT_EQ(seen->webSeedRecords[seedUrl], seedUrl);
  for (const auto &[url, record] : seen->webSeedRecords)
    EXPECT_EQ(record, url);
  EXPECT_GT(seen->webAnswersMatched, 0);
  EXPECT_GT(seen->webHeadsMatched, 0);
}

TEST(EngineLayout, PeerRecordReadsAsTheEngineReportsIt)
{
  Package pkg;
  pkg.files["a.bin"] = content(100000, 83);
  ASSERT_TRUE(pkg.build());
  uint16_t port = 0;
  int fd = testutil::bindLoopback(SOCK_STREAM, port);
  ASSERT_GE(fd, 0);
  close(fd); // connections to it are refused now
  const lt::tcp::endpoint refusing(lt::make_address_v4("127.0.0.1"), port);

  lt::session ses(downloaderSettings());
  lt::add_torrent_params a;
  a.ti = std::make_shared<lt::torrent_info>(pkg.ixp);
  a.save_path = pkg.dir / "down";
  lt::torrent_handle h = ses.add_torrent(std::move(a)); // no source: it stays downloading

  // The refusals the engine reports for the endpoint, as alerts.
  int refusals = 0;
  auto countRefusals = [&] {
    std::vector<lt::alert *> alerts;
    ses.pop_alerts(&alerts);
    for (lt::alert *al : alerts)
      if (auto *d = lt::alert_cast<lt::peer_disconnected_alert>(al); d && d->endpoint == refusing)
        refusals++;
    return refusals;
  };
  // The engine's record of the endpoint, read after FORGIVE was applied to it when asked, in the same call.
  auto record = [&](bool forgive) {
    auto rec = std::make_shared<IxdLtTorrent::PeerRecord>();
    EXPECT_TRUE(onNetworkThread(h, [rec, refusing, forgive](IxdLtTorrent &t) {
      if (forgive)
        t.forgivePeer(refusing);
      *rec = t.peer(refusing);
    }));
    return *rec;
  };

  h.connect_peer(refusing);
  ASSERT_TRUE(waitUntil([&] { return countRefusals() >= 1; }, 30000));
  IxdLtTorrent::PeerRecord rec = record(false);
  EXPECT_TRUE(rec.listed);
  EXPECT_FALSE(rec.connected);
  EXPECT_EQ(rec.failcount, unsigned(countRefusals()));

  // forgiven, the engine tries it again at once instead of after the minutes its failure costs; the wait
  // stays under the 60 s (min_reconnect_time) an unforgiven record would need even with no failure counted
  rec = record(true);
  EXPECT_TRUE(rec.listed);
  EXPECT_EQ(rec.failcount, 0u);
  ASSERT_TRUE(waitUntil([&] { return countRefusals() >= 2; }, 55000));
  rec = record(false);
  EXPECT_TRUE(rec.listed);
  EXPECT_FALSE(rec.connected);
  EXPECT_EQ(rec.failcount, 1u);
}
