// Forced peers are tried again within seconds. The engine waits (failures + 1) minutes before it
// tries a peer that refused again, and drops it after three failures; a forced peer is one the player
// or the launcher named, such as a seeder on the local network that starts after the download.
#include "ixvane/downloader/ixdLt.h"
#include "ixvane/downloader/ixdLtMembers.h"

#include "ixvane/base/ixLog.h"

#include <libtorrent/peer_list.hpp>
#include <libtorrent/torrent.hpp>
#include <libtorrent/torrent_peer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace
{
struct PeerListTag
{
  using type = std::unique_ptr<lt::peer_list> lt::torrent_hot_members::*;
  friend type member(PeerListTag);
};

// The engine exports no reader of this member (ixdLtMembers.h).
template struct IxdLtMember<PeerListTag, &lt::torrent_hot_members::m_peer_list>;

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
    handle(h), torrent(h.native_handle()), peers(std::move(peers))
  {}

  void tick() override
  {
    std::shared_ptr<lt::torrent> t = torrent.lock();
    if (!t)
      return;
    // (the member's class is a private base: only a C-style cast reaches it)
    lt::peer_list *list = (((lt::torrent_hot_members &)*t).*member(PeerListTag{})).get();
    const auto now = Clock::now();
    for (const lt::tcp::endpoint &ep : peers->endpoints())
    {
      lt::torrent_peer *found = nullptr;
      if (list && ep.address().is_v4()) // forced peers are IPv4
        for (lt::torrent_peer *p : *list)
          if (!p->is_v6_addr && !p->is_i2p_addr && p->port == ep.port() &&
              static_cast<lt::ipv4_peer *>(p)->addr == ep.address().to_v4())
            found = p;
      if (found && (found->connection || found->failcount == 0))
        continue; // connected, being connected, or not refused yet: the engine's own
      auto &next = nextTry[ep];
      if (now < next)
        continue;
      next = now + RETRY;
      if (!found)
      {
        handle.connect_peer(ep, {}, lt::pex_encryption); // the engine dropped it
        continue;
      }
      if (found->failcount >= ENGINE_MAX_FAILCOUNT)
        continue;
      if (told.insert(ep).second)
        IxLog::printf("Forced peer %s:%d refused the connection; tried again every %d seconds", ep.address().to_string().c_str(),
          int(ep.port()), int(RETRY.count()));
      // an attempt due now, as if it had not failed
      found->failcount = 0;
      found->last_connected = 0;
    }
  }

private:
  lt::torrent_handle handle;
  std::weak_ptr<lt::torrent> torrent;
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
