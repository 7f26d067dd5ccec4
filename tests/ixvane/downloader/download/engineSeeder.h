#pragma once
// A second engine session seeding a package on 127.0.0.1, with DHT, local discovery and port mapping off.
#include "tests/ixvane/downloader/download/downloadFixture.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

namespace dltest
{
// A plain engine session's settings: TCP on 127.0.0.1 only; no DHT, local discovery or port mapping.
inline lt::settings_pack loopbackSettings()
{
  lt::settings_pack p;
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  p.set_bool(lt::settings_pack::enable_incoming_utp, false);
  p.set_int(lt::settings_pack::alert_mask, int(static_cast<uint32_t>(lt::alert_category::error)));
  return p;
}

// A second engine session seeding the package from its source folder.
class Seeder
{
public:
  // UTP: the seeder also takes uTP connections, and reports every incoming connection.
  explicit Seeder(const Package &pkg, bool utp = false)
  {
    lt::settings_pack p = loopbackSettings();
    if (utp)
    {
      p.set_bool(lt::settings_pack::enable_outgoing_utp, true);
      p.set_bool(lt::settings_pack::enable_incoming_utp, true);
      p.set_int(lt::settings_pack::alert_mask,
        int(static_cast<uint32_t>(lt::alert_category::error | lt::alert_category::peer | lt::alert_category::connect)));
    }
    ses = std::make_unique<lt::session>(std::move(p));
    lt::add_torrent_params a;
    a.ti = std::make_shared<lt::torrent_info>(pkg.ixp);
    a.save_path = fs::path(pkg.src).parent_path().string();
    a.flags = lt::torrent_flags::seed_mode;
    handle = ses->add_torrent(std::move(a));
    for (int i = 0; i < 500 && !ses->listen_port(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = ses->listen_port();
  }
  // Holds its upload to BPS (0: none), connections from 127.0.0.1 too (the engine exempts the local
  // peer class by default).
  void limitUpload(int bps)
  {
    lt::settings_pack limit;
    limit.set_int(lt::settings_pack::upload_rate_limit, bps);
    ses->apply_settings(limit);
    lt::ip_filter classes;
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
      1u << static_cast<uint32_t>(lt::session::global_peer_class_id));
    ses->set_peer_class_filter(classes);
  }
  // The transports of the connections that came in since the last call ("TCP", "uTP", "other").
  std::vector<std::string> incoming()
  {
    std::vector<lt::alert *> alerts;
    ses->pop_alerts(&alerts);
    std::vector<std::string> out;
    for (lt::alert *a : alerts)
      if (auto *c = lt::alert_cast<lt::incoming_connection_alert>(a))
        out.push_back(c->socket_type == lt::socket_type_t::tcp   ? "TCP"
                      : c->socket_type == lt::socket_type_t::utp ? "uTP"
                                                                 : "other");
    return out;
  }
  std::unique_ptr<lt::session> ses;
  lt::torrent_handle handle;
  int port = 0;
};
} // namespace dltest
