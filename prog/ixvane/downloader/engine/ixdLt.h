#pragma once
// Private to the downloader's ixdLt*.cpp files: the BitTorrent engine's objects behind IxdSession and the
// torrent plugins (tests and fuzz targets reach what they may through ixdLtSeam.h).
#include "ixvane/downloader/engine/ixdLtSeam.h"
#include "ixvane/downloader/engine/ixdSession.h"
#include "ixvane/downloader/engine/ixdTorrentView.h"

#include <libtorrent/extensions.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class IxdAlertRouter;
IxdAlertRouter *ixdNewAlertRouter(lt::session &s);
void ixdDeleteAlertRouter(IxdAlertRouter *r);

// What the web-reply guard found wrong with a torrent's web seeds, and what their connections brought:
// written on the network thread, read by the download.
class IxdWebSeedFaults
{
public:
  // A connection from EP of the seed the engine names URL was dropped for a reply that cannot be right,
  // FAULT saying why ("answered ..."); answers the seed's drops so far.
  size_t add(const std::string &url, const lt::tcp::endpoint &ep, const std::string &fault);
  // A connection of the seed URL received BYTES of payload more.
  void received(const std::string &url, int64_t bytes);
  std::string last() const; // "web seed URL answered ...", empty while none
  size_t count() const;
  // Payload bytes that seeds dropped at least once brought, before and after.
  int64_t droppedSeedsBytes() const;
  // Whether a seed dropped at least once was reached at EP.
  bool droppedSeedAt(const lt::tcp::endpoint &ep) const;
  // The seeds dropped at least DROPS times: engine URL to the last fault.
  std::map<std::string, std::string> droppedAtLeast(size_t drops) const;

private:
  struct Seed
  {
    size_t drops = 0;
    int64_t bytes = 0;
    std::string fault;
  };
  mutable std::mutex lock;
  std::map<std::string, Seed> seeds;
  std::set<lt::tcp::endpoint> droppedEndpoints;
  std::string lastText;
  size_t n = 0;
};
// The forced peers of a download, as its forced-peer retry sees them (set by the download, read on
// the network thread).
class IxdForcedPeers
{
public:
  void set(std::vector<lt::tcp::endpoint> list);
  std::vector<lt::tcp::endpoint> endpoints() const;

private:
  mutable std::mutex lock;
  std::vector<lt::tcp::endpoint> all;
};
// A torrent plugin that has a forced peer that refused tried again within seconds (ixdLtForcedPeers.cpp).
std::shared_ptr<lt::torrent_plugin> ixdForcedPeerRetry(const lt::torrent_handle &h, std::shared_ptr<IxdForcedPeers> peers);

// A torrent plugin that drops web connections whose replies cannot be right, telling FAULTS why
// (ixdLtWebGuard.cpp); INFO names the files.
std::shared_ptr<lt::torrent_plugin> ixdWebReplyGuard(std::shared_ptr<const lt::torrent_info> info,
  std::shared_ptr<IxdWebSeedFaults> faults);

class UtpHold;

// Paces the requests of the session's connections to its download limit (ixdLtPacing.cpp).
// The longest HTTP range a web seed is asked for at download limit LIMIT (0: none): an eighth of the
// limit under one, since the engine grants a web connection a whole range at once.
inline int ixdWebRangeBytes(int32_t limit) { return limit > 0 ? std::clamp(limit / 8, 65536, 16 * 1048576) : 16 * 1048576; }

class IxdPacedTorrent;
class IxdPacing final : public lt::plugin
{
public:
  explicit IxdPacing(int32_t downloadLimit) : limit(downloadLimit) {}
  void setDownloadLimit(int32_t v) { limit = v; }
  int32_t downloadLimit() const { return limit; }
  // How many connections download under the limit now; they share its queue (network thread).
  const std::shared_ptr<int> &downloading() const { return active; }
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle &h, lt::client_data_t) override;
  lt::feature_flags_t implemented_features() override { return tick_feature; }
  // The torrents' own ticks come once a second, too seldom to let a held connection go at the end.
  void on_tick() override;

private:
  std::atomic<int32_t> limit;
  std::shared_ptr<int> active = std::make_shared<int>(0);
  std::vector<std::weak_ptr<IxdPacedTorrent>> torrents; // network thread
};

struct IxdSession::Impl
{
  lt::session ses;
  std::shared_ptr<UtpHold> utpHold; // outgoing uTP held off while nearby peers are connected
  std::shared_ptr<IxdPacing> pacing;
  // Alerts reach the download whose torrent they carry (ixdLtAlerts.cpp).
  std::unique_ptr<IxdAlertRouter, void (*)(IxdAlertRouter *)> alerts;
  explicit Impl(lt::session_params &&p) : ses(std::move(p)), alerts(ixdNewAlertRouter(ses), ixdDeleteAlertRouter) {}
};

// Connects H to a peer of the machine or its network over TCP (ixdLtSession.cpp).
void ixdConnectNearbyPeer(IxdSession &s, const lt::torrent_handle &h, const lt::tcp::endpoint &peer);

// Our web seeds are folders: a file's URL is the seed's URL, "/" and the file's path in the torrent.
// The engine asks a seed of a torrent of one file for the seed's URL itself, as that file's, so for
// such a torrent it is given the file's URL, and the folder is read back from what it shows
// (ixdLtView.cpp). Other torrents take and show the folder as it is.
std::string ixdEngineSeedUrl(const lt::torrent_info &ti, const std::string &folder);
std::string ixdFolderSeedUrl(const lt::torrent_info &ti, const std::string &engineUrl);
