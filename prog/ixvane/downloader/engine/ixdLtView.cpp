// The real torrent view: reads the engine's torrent on the network thread. Every blocking torrent_handle
// call would wait for that same thread, so the connections are those the plugin hooks announced, the rest
// is read from the engine's own torrent (ixdLtEngine.h), and changes go through the handle's queued calls;
// the view overlays the changes it queued until the torrent shows them.
#include "ixvane/downloader/engine/ixdLt.h"
#include "ixvane/downloader/engine/ixdLtEngine.h"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>

namespace
{
// "/" and the path of a torrent's only file as the torrent names it (not as laid out), as a URL path.
std::string onlyFileSuffix(const lt::torrent_info &ti)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string r = "/";
  for (unsigned char c : ti.orig_files().file_path(lt::file_index_t(0), ""))
  {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~' || c == '/')
      r += char(c);
    else
    {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

} // namespace

std::string ixdEngineSeedUrl(const lt::torrent_info &ti, const std::string &folder)
{
  if (ti.num_files() != 1 || folder.empty())
    return folder;
  std::string u = folder;
  while (!u.empty() && u.back() == '/')
    u.pop_back();
  return u + onlyFileSuffix(ti);
}

std::string ixdFolderSeedUrl(const lt::torrent_info &ti, const std::string &engineUrl)
{
  if (ti.num_files() != 1)
    return engineUrl;
  const std::string suffix = onlyFileSuffix(ti);
  if (engineUrl.size() > suffix.size() && engineUrl.compare(engineUrl.size() - suffix.size(), suffix.size(), suffix) == 0)
    return engineUrl.substr(0, engineUrl.size() - suffix.size());
  return engineUrl;
}

namespace
{
// URL-seed changes queued through the handle and not yet visible in the torrent.
struct Pending
{
  std::set<std::string> added, removed;
};

// A connection of the torrent, from the engine's new_connection to its disconnect.
struct Seen
{
  lt::peer_connection_handle pc;
  IxdTorrentView::ConnKind kind = IxdTorrentView::ConnKind::Peer;
  std::string engineUrl; // a web seed's, as the engine connects it
  bool gone = false;     // disconnected: the torrent no longer counts it, and PC may be dead
};

// Tells SEEN when its connection goes; a connection outlives its plugins.
class SeenConnection final : public lt::peer_plugin
{
public:
  explicit SeenConnection(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
  ~SeenConnection() override { seen->gone = true; }
  void on_disconnect(const lt::error_code &) override { seen->gone = true; }

private:
  std::shared_ptr<Seen> seen;
};

class LtTorrentView final : public IxdTorrentView
{
public:
  LtTorrentView(const IxdLtTorrent &t, const lt::torrent_info &ti, const lt::torrent_handle &h,
    const std::vector<std::shared_ptr<Seen>> &seen, Pending &p) :
    t(t),
    ti(ti), h(h), seen(seen), pending(p)
  {}

  State state() override
  {
    if (t.paused())
      return State::Other;
    switch (t.state())
    {
      case lt::torrent_status::downloading: return State::Downloading;
      case lt::torrent_status::finished:
      case lt::torrent_status::seeding: return State::Seeding;
      default: return State::Other;
    }
  }

  void connections(std::vector<Connection> &out) override
  {
    out.clear();
    for (const std::shared_ptr<Seen> &s : seen)
    {
      if (s->gone)
        continue;
      lt::peer_info info;
      s->pc.get_peer_info(info);
      Connection c;
      c.payloadRate = uint64_t(std::max(0, info.payload_down_speed));
      c.kind = s->kind;
      if (c.kind != ConnKind::Peer)
        c.seedUrl = ixdFolderSeedUrl(ti, s->engineUrl);
      out.push_back(std::move(c));
    }
  }

  std::set<std::string> urlSeeds() override
  {
    std::set<std::string> seeds;
    for (const std::string &url : t.urlSeeds())
      seeds.insert(ixdFolderSeedUrl(ti, url));
    // forget queued changes the torrent now shows
    for (auto it = pending.added.begin(); it != pending.added.end();)
      it = seeds.count(*it) ? pending.added.erase(it) : std::next(it);
    for (auto it = pending.removed.begin(); it != pending.removed.end();)
      it = !seeds.count(*it) ? pending.removed.erase(it) : std::next(it);
    for (const std::string &u : pending.added)
      seeds.insert(u);
    for (const std::string &u : pending.removed)
      seeds.erase(u);
    return seeds;
  }
  void addUrlSeed(const std::string &url) override
  {
    pending.removed.erase(url);
    pending.added.insert(url);
    h.add_url_seed(ixdEngineSeedUrl(ti, url));
  }
  void removeUrlSeed(const std::string &url) override
  {
    pending.added.erase(url);
    pending.removed.insert(url);
    h.remove_url_seed(ixdEngineSeedUrl(ti, url));
  }
  void addTracker(const std::string &url) override { h.add_tracker(lt::announce_entry(url)); }

private:
  const IxdLtTorrent &t;
  const lt::torrent_info &ti;
  const lt::torrent_handle &h;
  const std::vector<std::shared_ptr<Seen>> &seen;
  Pending &pending;
};

class TickerPlugin final : public lt::torrent_plugin
{
public:
  TickerPlugin(const lt::torrent_handle &h, std::shared_ptr<IxdTorrentTicker> k) : handle(h), torrent(h), ticker(std::move(k)) {}

  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &pc) override
  {
    auto s = std::make_shared<Seen>(Seen{pc});
    switch (pc.type())
    {
      case lt::connection_type::url_seed: s->kind = IxdTorrentView::ConnKind::UrlSeed; break;
      case lt::connection_type::http_seed: s->kind = IxdTorrentView::ConnKind::HttpSeed; break;
      default: s->kind = IxdTorrentView::ConnKind::Peer; break;
    }
    if (s->kind != IxdTorrentView::ConnKind::Peer)
      if (IxdLtWebConnection w(pc); w)
        s->engineUrl = w.url();
    seen.push_back(s);
    return std::make_shared<SeenConnection>(std::move(s));
  }

  void tick() override
  {
    seen.erase(std::remove_if(seen.begin(), seen.end(), [](const std::shared_ptr<Seen> &s) { return s->gone; }), seen.end());
    const lt::torrent_info *ti = torrent.info();
    if (!ti || !ticker)
      return;
    LtTorrentView view(torrent, *ti, handle, seen, pending);
    ticker->tick(view);
  }

private:
  lt::torrent_handle handle;
  IxdLtTorrent torrent;
  std::shared_ptr<IxdTorrentTicker> ticker;
  std::vector<std::shared_ptr<Seen>> seen; // in the order the engine made them
  Pending pending;
};
} // namespace

std::shared_ptr<lt::torrent_plugin> ixdLtTickerPlugin(const lt::torrent_handle &h, std::shared_ptr<IxdTorrentTicker> ticker)
{
  return std::make_shared<TickerPlugin>(h, std::move(ticker));
}
