// Forced peers are tried again within seconds. The engine waits (failures + 1) minutes before it
// tries a peer that refused again, and drops it after three failures; a forced peer is one the player
// or the launcher named, such as a seeder on the local network that starts after the download.
#include "ixvane/downloader/engine/ixdLt.h"
#include "ixvane/downloader/engine/ixdLtEngine.h"

#include "ixvane/base/ixLog.h"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// How long a forced peer that refused waits for the next try.
constexpr std::chrono::seconds RETRY{3};
// The engine's max_failcount, which the session keeps: a peer at it is no longer counted as one to
// connect to, so its count is never touched past it.
constexpr unsigned ENGINE_MAX_FAILCOUNT = 3;

class ForcedPeerRetry final : public lt::torrent_plugin
{
public:
  ForcedPeerRetry(const lt::torrent_handle &h, std::shared_ptr<IxdForcedPeers> peers) :
    handle(h), torrent(h), peers(std::move(peers))
  {}

  void tick() override
  {
    if (!torrent.live())
      return;
    const auto now = Clock::now();
    for (const lt::tcp::endpoint &ep : peers->endpoints()) // forced peers are IPv4
    {
      const IxdLtTorrent::PeerRecord found = torrent.peer(ep);
      if (found.listed && (found.connected || found.failcount == 0))
        continue; // connected, being connected, or not refused yet: the engine's own
      auto &next = nextTry[ep];
      if (now < next)
        continue;
      next = now + RETRY;
      if (!found.listed)
      {
        handle.connect_peer(ep, {}, lt::pex_encryption); // the engine dropped it
        continue;
      }
      if (found.failcount >= ENGINE_MAX_FAILCOUNT)
        continue;
      if (told.insert(ep).second)
        IxLog::printf("Forced peer %s:%d refused the connection; tried again every %d seconds", ep.address().to_string().c_str(),
          int(ep.port()), int(RETRY.count()));
      torrent.forgivePeer(ep); // an attempt due now
    }
  }

private:
  lt::torrent_handle handle;
  IxdLtTorrent torrent;
  std::shared_ptr<IxdForcedPeers> peers;
  std::map<lt::tcp::endpoint, Clock::time_point> nextTry;
  std::set<lt::tcp::endpoint> told;
};
} // namespace

void IxdForcedPeers::set(std::vector<lt::tcp::endpoint> list)
{
  std::lock_guard<std::mutex> l(lock);
  all = std::move(list);
}

std::vector<lt::tcp::endpoint> IxdForcedPeers::endpoints() const
{
  std::lock_guard<std::mutex> l(lock);
  return all;
}

std::shared_ptr<lt::torrent_plugin> ixdForcedPeerRetry(const lt::torrent_handle &h, std::shared_ptr<IxdForcedPeers> peers)
{
  return std::make_shared<ForcedPeerRetry>(h, std::move(peers));
}
