// The session adapter over the BitTorrent engine. Settings go by their engine names: a name this engine lacks
// is logged once and skipped, never fatal.
#include "ixvane/downloader/engine/ixdLt.h"
#include "ixvane/downloader/engine/ixdLtEngine.h"

#include "ixvane/base/ixLog.h"

#include <libtorrent/extensions/smart_ban.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/extensions/ut_pex.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/session_status.hpp>
#include <libtorrent/settings_pack.hpp>

#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>

#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace
{
void report_missing(const char *name)
{
  static std::mutex m;
  static std::set<std::string> logged;
  std::lock_guard<std::mutex> l(m);
  if (logged.insert(name).second)
    IxLog::printf("Couldn't apply LT setting %s", name);
}

// Sets an int or bool setting by name.
void set_named(lt::settings_pack &p, const char *name, int value)
{
  int idx = lt::setting_by_name(name);
  if (idx < 0)
  {
    report_missing(name);
    return;
  }
  if ((idx & lt::settings_pack::type_mask) == lt::settings_pack::bool_type_base)
    p.set_bool(idx, value != 0);
  else if ((idx & lt::settings_pack::type_mask) == lt::settings_pack::int_type_base)
    p.set_int(idx, value);
  else
    report_missing(name);
}

void set_named_str(lt::settings_pack &p, const char *name, const std::string &value)
{
  int idx = lt::setting_by_name(name);
  if (idx < 0 || (idx & lt::settings_pack::type_mask) != lt::settings_pack::string_type_base)
  {
    report_missing(name);
    return;
  }
  p.set_str(idx, value);
}

int policy(bool required) { return required ? lt::settings_pack::pe_forced : lt::settings_pack::pe_enabled; }

void set_encryption(lt::settings_pack &p, bool out_required, bool in_required, int level, bool rc4)
{
  set_named(p, "out_enc_policy", policy(out_required));
  set_named(p, "in_enc_policy", policy(in_required));
  set_named(p, "allowed_enc_level", level);
  set_named(p, "prefer_rc4", rc4);
}

// The download limit and what keeps it smooth. The engine grants a connection its whole outstanding
// request at once: a peer's request queue (the seconds of request_queue_time at the current rate)
// or a web seed's pipelined HTTP ranges (up to urlseed_max_request_bytes each, 16 MiB by default).
// Under a limit those come in bursts of several seconds' worth, so the queue is held to one second
// and a web-seed range to an eighth of the limit (our peer plugin holds both
// further, ixdLtPacing.cpp); without a limit the engine's defaults stand.
void set_download_limit(lt::settings_pack &p, int32_t limit)
{
  set_named(p, "download_rate_limit", limit);
  set_named(p, "urlseed_max_request_bytes", ixdWebRangeBytes(limit));
  set_named(p, "request_queue_time", limit > 0 ? 1 : 3);
}

// The most a connection's receive buffer grows to. When a read fills the buffer the engine takes in
// all the socket holds at once, past this limit; its next growth then cuts the buffer back to the limit
// below the bytes it still holds, and the read after lands beyond its end. Bytes wait there only as a
// reply header or part of a block, a few KiB, or as a web seed's bytes that form no header, which the
// web-seed guard drops past 64 KiB: at this limit no growth cuts. The engine grows by three halves in
// int, which holds up to here.
constexpr int MAX_RECEIVE_BUFFER_BYTES = 512 * 1048576;

} // namespace

// The engine tries uTP first with every peer it connects to, and a peer on the machine or its network
// should be reached over TCP: while a connection to such a peer is being made, outgoing uTP is
// off (for at most HOLD), and it comes back once that peer's TCP connection is made.
class UtpHold final : public lt::plugin
{
public:
  explicit UtpHold(bool utp) : utp(utp), applied(utp) {}

  lt::feature_flags_t implemented_features() override { return tick_feature; }
  void added(const lt::session_handle &h) override
  {
    std::lock_guard<std::mutex> l(lock);
    ses = h;
    apply();
  }

  void setUtp(bool on)
  {
    std::lock_guard<std::mutex> l(lock);
    utp = on;
    apply();
  }

  void hold(const lt::tcp::endpoint &peer)
  {
    std::lock_guard<std::mutex> l(lock);
    pending[peer] = std::chrono::steady_clock::now() + HOLD;
    apply();
  }

  void connected(const lt::tcp::endpoint &peer)
  {
    std::lock_guard<std::mutex> l(lock);
    if (pending.erase(peer))
      apply();
  }

  void on_tick() override
  {
    std::lock_guard<std::mutex> l(lock);
    auto now = std::chrono::steady_clock::now();
    size_t before = pending.size();
    for (auto it = pending.begin(); it != pending.end();)
      it = it->second <= now ? pending.erase(it) : std::next(it);
    if (pending.size() != before)
      apply();
  }

  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle &, lt::client_data_t) override;

private:
  static constexpr std::chrono::seconds HOLD{20};

  void apply()
  {
    bool out = utp && pending.empty();
    if (!ses.is_valid())
      return;
    if (out != applied)
    {
      lt::settings_pack p;
      p.set_bool(lt::settings_pack::enable_outgoing_utp, out);
      p.set_bool(lt::settings_pack::enable_incoming_utp, utp);
      ses.apply_settings(std::move(p));
    }
    applied = out;
  }

  std::mutex lock;
  lt::session_handle ses;
  bool utp;
  bool applied; // outgoing uTP as the session has it
  std::map<lt::tcp::endpoint, std::chrono::steady_clock::time_point> pending;
};

namespace
{
// An outgoing TCP connection: the hold for its peer ends once it is connected, and the peer is kept to
// TCP, so that the engine does not try uTP first when it connects again (the connection lost, the
// peer dropped as a duplicate), with the hold over.
struct UtpHoldPeer final : lt::peer_plugin
{
  UtpHoldPeer(UtpHold &hold, const lt::peer_connection_handle &pc) : hold(hold), c(pc), peer(pc.remote()) {}
  void on_connected() override
  {
    if (c)
      c.keepToTcp();
    hold.connected(peer);
  }
  UtpHold &hold;
  IxdLtConnection c;
  lt::tcp::endpoint peer;
};

struct UtpHoldTorrent final : lt::torrent_plugin
{
  explicit UtpHoldTorrent(UtpHold &hold) : hold(hold) {}
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &pc) override
  {
    // (the engine's peer information of an incoming connection is not ready here)
    if (pc.type() != lt::connection_type::bittorrent || !pc.is_outgoing())
      return nullptr;
    lt::peer_info pi;
    pc.get_peer_info(pi);
    if (pi.flags & lt::peer_info::utp_socket)
      return nullptr;
    return std::make_shared<UtpHoldPeer>(hold, pc);
  }
  UtpHold &hold;
};
} // namespace

std::shared_ptr<lt::torrent_plugin> UtpHold::new_torrent(const lt::torrent_handle &, lt::client_data_t)
{
  return std::make_shared<UtpHoldTorrent>(*this);
}

namespace
{
std::string listen_interfaces(uint16_t port)
{
  std::string p = std::to_string(port);
  return "0.0.0.0:" + p + ",[::]:" + p;
}

lt::session_params make_params(const IxdSessionConfig &c)
{
  lt::settings_pack p;
  p.set_str(lt::settings_pack::user_agent, IxdSession::USER_AGENT);
  set_named_str(p, "peer_fingerprint", lt::generate_fingerprint("ix", 3, 3, 1, 1));

  struct Row
  {
    const char *name;
    int value;
  };
  const Row rows[] = {
    {"mixed_mode_algorithm", 0},
    {"urlseed_wait_retry", 128},
    {"announce_to_all_trackers", 1},
    {"announce_to_all_tiers", 1},
    {"torrent_connect_boost", 16},
    {"peer_timeout", 90},
    {"peer_connect_timeout", 10},
    {"inactivity_timeout", 60},
    {"suggest_mode", 1},
    {"handshake_timeout", 7},
    {"send_buffer_low_watermark", 2097152},
    {"send_buffer_watermark", 8388608},
    {"send_buffer_watermark_factor", 100},
    {"seed_choking_algorithm", 1},
    {"connection_speed", 10},
    {"max_http_recv_buffer_size", 8388608},
    {"max_peer_recv_buffer_size", MAX_RECEIVE_BUFFER_BYTES},
    {"max_suggest_pieces", 15},
    {"dht_announce_interval", 600},
    {"unchoke_slots_limit", 16},
    {"connections_slack", 15},
    {"anonymous_mode", 0},
    {"strict_end_game_mode", 0},
    {"alert_queue_size", 10000},
    {"file_pool_size", 20},
    {"upload_rate_limit", c.uploadLimit},
    {"enable_outgoing_utp", c.utp},
    {"enable_incoming_utp", c.utp},
    {"connections_limit", c.connectionsLimit},
    // Quota goes out each tick: a tenth of a second keeps a second's traffic close to the limit.
    {"tick_interval", 100},
  };
  for (const Row &r : rows)
    set_named(p, r.name, r.value);
  set_download_limit(p, c.downloadLimit);

  set_encryption(p, c.outgoingEncryptionRequired, c.incomingEncryptionRequired, c.encryptionLevel, c.preferRc4);
  p.set_int(lt::settings_pack::alert_mask, int(IxdSession::ALERT_MASK));

  // The engine listens on one port per interface and walks up from the first when it is taken.
  uint16_t last = c.listenPortLast >= c.listenPortFirst ? c.listenPortLast : c.listenPortFirst;
  p.set_str(lt::settings_pack::listen_interfaces, listen_interfaces(c.listenPortFirst));
  set_named(p, "max_retry_port_bind", last - c.listenPortFirst);

  p.set_bool(lt::settings_pack::enable_dht, c.dht);
  p.set_str(lt::settings_pack::dht_bootstrap_nodes, c.dht ? c.dhtBootstrap : std::string());
  p.set_bool(lt::settings_pack::enable_lsd, c.lsd);
  p.set_bool(lt::settings_pack::enable_upnp, c.portMapping);
  p.set_bool(lt::settings_pack::enable_natpmp, c.portMapping);

  // The engine's memory-mapped storage writes on one thread, in the order blocks arrive, as our own
  // storage does: on a full volume the pieces that came first are the ones on disk.
  if (c.mappedStorage)
    p.set_int(lt::settings_pack::aio_threads, 1);

  // no default extensions: the configured ones are added after the session starts
  lt::session_params params(std::move(p), std::vector<std::shared_ptr<lt::plugin>>{});
  // Our pread/pwrite storage by default: it costs about half the CPU per byte of memory-mapped storage.
  params.disk_io_constructor = c.mappedStorage ? lt::disk_io_constructor_type(lt::mmap_disk_io_constructor)
                                               : ixdFileDiskIoConstructor();
  return params;
}

// A download moves its bytes through buffers of 64 KiB to a few MiB (the engine's receive buffers,
// our piece buffers), which malloc by default maps afresh, or gives back as the heap's top shrinks:
// the network thread, which carries the whole download, then faults in every page again, a tenth of
// its time. Held up to 64 MiB free, they are used again.
void keepBufferPages()
{
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20); // the most malloc takes
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
#endif
}
} // namespace

IxdSession::IxdSession(const IxdSessionConfig &c) : d(std::make_unique<Impl>(make_params(c)))
{
  keepBufferPages(); // before the first transfer
  d->utpHold = std::make_shared<UtpHold>(c.utp);
  d->ses.add_extension(d->utpHold);
  d->pacing = std::make_shared<IxdPacing>(c.downloadLimit);
  d->ses.add_extension(d->pacing);
  if (c.peerExchange)
    d->ses.add_extension(&lt::create_ut_pex_plugin);
  if (c.metadataExchange)
    d->ses.add_extension(&lt::create_ut_metadata_plugin);
  if (c.trackerExchange)
    IxLog::printf("Couldn't add tracker exchange extension: not available");
  d->ses.add_extension(&lt::create_smart_ban_plugin);
  d->ses.add_extension(ixdWebRequestsPlugin());
  // The engine puts peers and web seeds of the local network in a class free of the session's
  // rate limits: the player's limit and silent mode must hold for them too.
  lt::ip_filter classes;
  uint32_t global = 1u << static_cast<uint32_t>(lt::session::global_peer_class_id);
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
  d->ses.set_peer_class_filter(classes);
}

IxdSession::~IxdSession() = default;

lt::session &ixdLtSession(IxdSession &s) { return s.impl().ses; }

void IxdSession::setDownloadLimit(int32_t v)
{
  lt::settings_pack p;
  set_download_limit(p, v);
  d->ses.apply_settings(std::move(p));
  d->pacing->setDownloadLimit(v);
}

void IxdSession::setUploadLimit(int32_t v)
{
  lt::settings_pack p;
  set_named(p, "upload_rate_limit", v);
  d->ses.apply_settings(std::move(p));
}

void IxdSession::setLimits(int32_t connections, int32_t download)
{
  lt::settings_pack p;
  set_named(p, "connections_limit", connections);
  set_download_limit(p, download);
  d->ses.apply_settings(std::move(p));
  d->pacing->setDownloadLimit(download);
}

void IxdSession::setUtp(bool on) { d->utpHold->setUtp(on); }

void ixdConnectNearbyPeer(IxdSession &s, const lt::torrent_handle &h, const lt::tcp::endpoint &peer)
{
  s.impl().utpHold->hold(peer);
  h.connect_peer(peer, {}, lt::pex_encryption);
}

void IxdSession::setEncryption(bool out_required, bool in_required, int32_t level, bool rc4)
{
  lt::settings_pack p;
  set_encryption(p, out_required, in_required, level, rc4);
  d->ses.apply_settings(std::move(p));
}

void IxdSession::setDht(bool on, const std::string &bootstrap)
{
  lt::settings_pack p;
  p.set_bool(lt::settings_pack::enable_dht, on);
  if (on)
    p.set_str(lt::settings_pack::dht_bootstrap_nodes, bootstrap);
  d->ses.apply_settings(std::move(p));
}

void IxdSession::setLsd(bool on)
{
  lt::settings_pack p;
  p.set_bool(lt::settings_pack::enable_lsd, on);
  d->ses.apply_settings(std::move(p));
}

void IxdSession::shortenTrackerTimeouts()
{
  lt::settings_pack p;
  set_named(p, "tracker_completion_timeout", 1);
  set_named(p, "tracker_receive_timeout", 1);
  set_named(p, "stop_tracker_timeout", 1);
  d->ses.apply_settings(std::move(p));
}

int IxdSession::listenPort() { return d->ses.is_listening() ? int(d->ses.listen_port()) : 0; }

void IxdSession::totals(int64_t &downloaded, int64_t &uploaded)
{
  // the engine keeps the old status call for this ABI; its counters are what the stats report
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  lt::session_status st = d->ses.status();
#pragma GCC diagnostic pop
  downloaded = st.total_payload_download;
  uploaded = st.total_payload_upload;
}

bool IxdSession::intSetting(const char *name, int &out)
{
  int idx = lt::setting_by_name(name);
  if (idx < 0 || (idx & lt::settings_pack::type_mask) != lt::settings_pack::int_type_base)
    return false;
  out = d->ses.get_settings().get_int(idx);
  return true;
}

bool IxdSession::boolSetting(const char *name, bool &out)
{
  int idx = lt::setting_by_name(name);
  if (idx < 0 || (idx & lt::settings_pack::type_mask) != lt::settings_pack::bool_type_base)
    return false;
  out = d->ses.get_settings().get_bool(idx);
  return true;
}

bool IxdSession::strSetting(const char *name, std::string &out)
{
  int idx = lt::setting_by_name(name);
  if (idx < 0 || (idx & lt::settings_pack::type_mask) != lt::settings_pack::string_type_base)
    return false;
  out = d->ses.get_settings().get_str(idx);
  return true;
}
