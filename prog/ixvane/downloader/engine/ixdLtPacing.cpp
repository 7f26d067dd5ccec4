// How the engine's connections ask for data: a peer's request queue sized to the download limit, web
// ranges sized to what their source sends, and web connections kept off blocks another source is already
// fetching, unless that source is much slower.
#include "ixvane/downloader/engine/ixdLt.h"
#include "ixvane/downloader/engine/ixdLtEngine.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace
{
constexpr int BLOCK = 16384;
using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// What a connection has received since it was made, by its own count: the engine's rates come once a
// second, too late for the end of a download of a few seconds.
class Flow
{
public:
  explicit Flow(const IxdLtConnection &c) : c(c) {}

  void received(int bytes) { got += bytes; }
  int64_t bytes() const { return got; }

  // Its rate since it was made, over a second at least: a server that sends its first bytes at once and
  // then slowly (a rate limit that grants its first second ahead) is not taken for fast on them.
  double steadyRate(Clock::time_point now) const { return double(got) / std::max(1.0, secondsBetween(since, now)); }
  // Its rate since it was made.
  double rate(Clock::time_point now) const { return double(got) / std::max(0.05, secondsBetween(since, now)); }
  // The most it can be sending at: as if a block were about to come whole.
  double bestRate(Clock::time_point now) const { return double(got + BLOCK) / std::max(0.05, secondsBetween(since, now)); }
  // The bytes it has asked for or picked and not received.
  int64_t awaited() const { return int64_t(c.blocksAwaited() + c.blocksPicked()) * BLOCK; }

private:
  IxdLtConnection c;
  Clock::time_point since = Clock::now();
  int64_t got = 0;
};

// The flows of a torrent's connections (the network thread's only).
class Flows
{
public:
  std::shared_ptr<Flow> add(const IxdLtConnection &c)
  {
    auto f = std::make_shared<Flow>(c);
    all.erase(std::remove_if(all.begin(), all.end(), [](const std::weak_ptr<Flow> &w) { return w.expired(); }), all.end());
    all.push_back(f);
    return f;
  }

  // Whether another connection holds blocks that SELF, now idle, would have sooner: at its best rate it
  // needs more than twice the time SELF would, and a quarter of a second more. Blocks both ask for are
  // paid twice, so a source about as fast is waited for.
  bool slowerHolds(const Flow &self) const
  {
    const Clock::time_point now = Clock::now();
    const double fast = self.rate(now);
    if (fast <= 0)
      return false;
    for (const auto &w : all)
    {
      auto f = w.lock();
      if (!f || f.get() == &self)
        continue;
      const int64_t awaited = f->awaited();
      if (awaited > 0 && double(awaited) / f->bestRate(now) > 2 * double(awaited) / fast + MARGIN_S)
        return true;
    }
    return false;
  }

private:
  static constexpr double MARGIN_S = 0.25;
  std::vector<std::weak_ptr<Flow>> all;
};

// The bytes a web range of FLOW's connection spans: about a second of what it brought, once it brought
// the first range's worth. A slow source asks for little at once, so that at the end of a download a
// faster one has little to take over (the ranges it asked for cannot be cut).
int webRange(const Flow &flow)
{
  constexpr int FIRST = 256 * 1024;
  if (flow.bytes() < FIRST)
    return FIRST;
  return int(std::clamp(flow.steadyRate(Clock::now()), double(ixdWebRangeBytes(1)), double(ixdWebRangeBytes(0))));
}

// The request queue of a connection under a limit. The engine grants a connection its quota for
// all the bytes it has asked for at once; the connection then reads them from the socket in one go
// and asks for as many again, which the source sends at once: the transfer comes in bursts of the
// queue, and a second holds one burst more or less. Its own queue (a second at the current rate)
// passes the limit in one second and leaves the next one empty. An eighth of a second at the limit,
// or twice the round trip where that is longer (else the queue could not keep the link busy),
// keeps a second within about an eighth of the limit. Connections that download together share it,
// since their grants come together. Without a limit the engine's own queue stands.
class QueueCap
{
public:
  QueueCap(const lt::peer_connection_handle &pc, const IxdLtConnection &c, const IxdPacing &pacing) :
    pc(pc), c(c), active(pacing.downloading()), own(c.requestQueue())
  {}
  ~QueueCap()
  {
    if (counted)
      --*active;
  }
  QueueCap(const QueueCap &) = delete;
  QueueCap &operator=(const QueueCap &) = delete;

  // Counts the connection in or out of those downloading under LIMIT; how many share it.
  int share(int32_t limit)
  {
    bool on = downloads(limit);
    if (on != counted)
      *active += on ? 1 : -1;
    counted = on;
    shared = std::max(1, *active);
    return shared;
  }

  // Whether the queue is to be set again: the engine set it (a peer's handshake names its queue),
  // or this connection or another began or stopped downloading.
  bool stale(int32_t limit) const
  {
    return c.requestQueue() != set || downloads(limit) != counted || std::max(1, *active) != shared;
  }

  // The engine's round trip of the connection, the least seen (once a tick): under a limit a
  // single reading also holds the time a block waited for its grant.
  void sampleRoundTrip()
  {
    if (!counted)
      return;
    lt::peer_info info;
    pc.get_peer_info(info);
    if (info.rtt >= 0 && (rttMs < 0 || info.rtt < rttMs))
      rttMs = info.rtt;
  }

  // The bytes this connection may have asked for under LIMIT (0 without one); counts it in or out
  // of those downloading.
  int quota(int32_t limit)
  {
    int n = share(limit);
    double seconds = std::max(0.125, 2 * std::max(0, rttMs) / 1000.0);
    return int(std::min(double(limit) * seconds / n, 1e9));
  }

  // Q: the bytes this connection may have asked for under LIMIT.
  void apply(int32_t limit, int q)
  {
    const int queue = c.requestQueue();
    if (queue != set)
      own = queue;
    const int want = limit > 0 ? std::clamp(q / BLOCK, 4, own) : own;
    c.setRequestQueue(want);
    set = want;
  }

private:
  bool downloads(int32_t limit) const { return limit > 0 && pc.is_interesting() && !pc.has_peer_choked(); }

  lt::peer_connection_handle pc;
  IxdLtConnection c;
  std::shared_ptr<int> active;
  int own; // the queue the engine chose, in blocks
  int set = 0;
  bool counted = false;
  int shared = 1;
  int rttMs = -1; // not known yet
};

// A peer connection: a new limit applies with the next block, so that the queue of the old one is
// not refilled.
class PacedPeer final : public lt::peer_plugin
{
public:
  PacedPeer(const lt::peer_connection_handle &pc, const IxdLtConnection &c, const IxdPacing &pacing, std::shared_ptr<Flow> flow) :
    queue(pc, c, pacing), pacing(pacing), flow(std::move(flow))
  {
    apply();
  }

  void tick() override
  {
    queue.sampleRoundTrip();
    apply();
  }

  // The handshake's queue would stand until the next tick, a second in which the engine's slow
  // start grows the queue to hundreds of blocks.
  bool on_extension_handshake(const lt::bdecode_node &) override
  {
    apply();
    return true;
  }

  bool on_piece(const lt::peer_request &, lt::span<const char> block) override
  {
    flow->received(static_cast<int>(block.size()));
    if (pacing.downloadLimit() != limit || queue.stale(limit))
      apply();
    return false;
  }

private:
  void apply()
  {
    limit = pacing.downloadLimit();
    queue.apply(limit, queue.quota(limit));
  }

  QueueCap queue;
  const IxdPacing &pacing;
  std::shared_ptr<Flow> flow;
  int32_t limit = 0;
};

// A web connection: its ranges cannot be cut once asked for, so a block it fetches that another
// connection has asked for too is paid twice. At the end of a download the engine has an idle
// connection take such a block; the connection is held instead while every wanted block is on its
// way, and let go once blocks are free again or nothing has arrived for a while (a stalled source).
// It is not held while a much slower source has blocks it would have sooner: then the engine has it
// ask for them too, one at a time, and the slow copy of each is ignored when it comes.
//
// The engine sizes a web connection's ranges once, when it makes the connection (16 MiB without a
// limit: a slow source would hold that much to the end); here they follow what the source sends, about
// a second of it, and a new limit sizes them again (with the next block), and so does a connection
// that begins or stops downloading beside it. Else after a switch to silent mode the ranges of the old
// limit, or of none, are granted whole, seconds of the new limit at a time. Under a limit the
// connection's queue is split in two ranges, so that the next range is asked for while one comes.
class HeldWebPeer final : public lt::peer_plugin
{
public:
  HeldWebPeer(const lt::peer_connection_handle &pc, const IxdLtConnection &c, const IxdLtTorrent &t, const IxdPacing &pacing,
    std::shared_ptr<Flows> flows) :
    pc(pc),
    c(c), t(t), pacing(pacing), queue(pc, c, pacing), flows(std::move(flows)), flow(this->flows->add(c))
  {
    applyRange();
  }

  void tick() override
  {
    queue.sampleRoundTrip();
    applyRange();
  }

  // The block's length is the span's: on a web connection the engine's request may point at freed
  // memory (see the storage's notes on harvested blocks).
  bool on_piece(const lt::peer_request &, lt::span<const char> block) override
  {
    flow->received(static_cast<int>(block.size()));
    if (pacing.downloadLimit() != limit || queue.stale(limit) || webRange(*flow) != rateRange)
      applyRange();
    // this block is its last one, and its last pick found no free block
    if (allowed && isLastBlockInEndgame() && !t.freeBlocks() && !flows->slowerHolds(*flow))
    {
      c.holdDownloads(true);
      held = true;
    }
    return false;
  }

  void release()
  {
    if (!held)
      return;
    held = false;
    c.holdDownloads(false);
  }

  void mayHold(bool on) { allowed = on; }
  bool isHeld() const { return held; }
  // Whether a much slower source holds blocks this connection, held, would have sooner.
  bool slowerHolds() const { return flows->slowerHolds(*flow); }

private:
  void applyRange()
  {
    limit = pacing.downloadLimit();
    rateRange = webRange(*flow);
    int range = ixdWebRangeBytes(limit), q = queue.quota(limit); // counted out without a limit
    if (limit > 0)
      range = std::clamp(q / 2, ixdWebRangeBytes(1), range);
    range = std::min(range, rateRange);
    c.preferContiguousBlocks(range / BLOCK);
    queue.apply(limit, std::max(range, q - range));
  }

  // Whether the connection awaits or has picked one block at most, and the engine is in its end game (it
  // picks blocks other connections have asked for too).
  bool isLastBlockInEndgame() const { return c.blocksAwaited() + c.blocksPicked() <= 1 && c.inEndgame(); }

  lt::peer_connection_handle pc;
  IxdLtConnection c;
  IxdLtTorrent t;
  const IxdPacing &pacing;
  QueueCap queue;
  std::shared_ptr<Flows> flows;
  std::shared_ptr<Flow> flow;
  int32_t limit = 0;
  int rateRange = 0; // the range its rate asked for when last sized
  bool held = false;
  bool allowed = true;
};

} // namespace

class IxdPacedTorrent final : public lt::torrent_plugin
{
public:
  IxdPacedTorrent(const lt::torrent_handle &h, const IxdPacing &p) : torrent(h), pacing(p) {}

  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &pc) override
  {
    IxdLtConnection c(pc);
    if (!c || !torrent.live())
      return nullptr;
    if (pc.type() == lt::connection_type::bittorrent)
      return std::make_shared<PacedPeer>(pc, c, pacing, flows->add(c));
    if (pc.type() != lt::connection_type::url_seed)
      return nullptr;
    auto p = std::make_shared<HeldWebPeer>(pc, c, torrent, pacing, flows);
    p->mayHold(!stalled);
    web.push_back(p);
    return p;
  }

  void tick() override
  {
    if (!torrent.live())
      return;
    web.erase(std::remove_if(web.begin(), web.end(), [](const std::weak_ptr<HeldWebPeer> &w) { return w.expired(); }), web.end());
    bool held = false;
    for (auto &w : web)
      if (auto p = w.lock())
        held = held || p->isHeld();
    // a source that stalls while the others wait for it: the engine's own end takes over for good
    auto now = std::chrono::steady_clock::now();
    int64_t got = torrent.payloadReceived();
    if (!held || got - gotAtMark >= BLOCK || got < gotAtMark)
    {
      gotAtMark = got;
      mark = now;
    }
    stalled = stalled || now - mark >= STALL;
    if (!held)
      return;
    if (!stalled && !torrent.freeBlocks())
    {
      look();
      return;
    }
    for (auto &w : web)
      if (auto p = w.lock())
      {
        p->mayHold(!stalled);
        p->release();
      }
  }

  // Lets a held connection go once a source became much slower than it since it was held, or blocks
  // are free again (each session tick).
  void look()
  {
    if (!torrent.live())
      return;
    bool free = false, asked = false;
    for (auto &w : web)
      if (auto p = w.lock(); p && p->isHeld())
      {
        if (!asked)
          free = torrent.freeBlocks(), asked = true;
        if (free || p->slowerHolds())
          p->release();
      }
  }

private:
  static constexpr std::chrono::seconds STALL{5};

  IxdLtTorrent torrent;
  const IxdPacing &pacing;
  std::shared_ptr<Flows> flows = std::make_shared<Flows>();
  std::vector<std::weak_ptr<HeldWebPeer>> web;
  int64_t gotAtMark = 0;
  std::chrono::steady_clock::time_point mark =
    std::chrono::steady_clock::now(); // since a hold began, when a block's worth last arrived
  bool stalled = false;
};

std::shared_ptr<lt::torrent_plugin> IxdPacing::new_torrent(const lt::torrent_handle &h, lt::client_data_t)
{
  auto t = std::make_shared<IxdPacedTorrent>(h, *this);
  torrents.erase(std::remove_if(torrents.begin(), torrents.end(), [](const auto &w) { return w.expired(); }), torrents.end());
  torrents.push_back(t);
  return t;
}

void IxdPacing::on_tick()
{
  for (auto &w : torrents)
    if (auto t = w.lock())
      t->look();
}
