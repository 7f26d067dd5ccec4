// The real torrent view: reads the engine's own torrent object on the network thread. Every blocking
// torrent_handle call would wait for that same thread, so reads go to the object and changes go through the
// handle's queued calls; the view overlays the changes it queued until the torrent shows them.
#include "ixvane/downloader/ixdLt.h"
#include "ixvane/downloader/ixdLtMembers.h"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/torrent.hpp>
#include <libtorrent/web_connection_base.hpp>

#include <list>

namespace
{
// The engine exports no reader of a torrent's current web seeds that may run on its own thread; the member
// is reached through an explicit instantiation, where access checks do not apply.
struct WebSeedsTag
{
  using type = std::list<lt::web_seed_t> lt::torrent::*;
  friend type member(WebSeedsTag);
};
template struct IxdLtMember<WebSeedsTag, &lt::torrent::m_web_seeds>;

const std::list<lt::web_seed_t> &web_seeds_of(lt::torrent &t) { return t.*member(WebSeedsTag{}); }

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

class LtTorrentView final : public IxdTorrentView
{
public:
  LtTorrentView(lt::torrent &t, const lt::torrent_handle &h, Pending &p) : t(t), h(h), pending(p) {}

  State state() override
  {
    if (t.is_torrent_paused())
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
    for (lt::peer_connection *p : t)
    {
      if (!p)
        continue;
      Connection c;
      c.payloadRate = uint64_t(p->statistics().download_payload_rate());
      switch (p->type())
      {
        case lt::connection_type::url_seed: c.kind = ConnKind::UrlSeed; break;
        case lt::connection_type::http_seed: c.kind = ConnKind::HttpSeed; break;
        default: c.kind = ConnKind::Peer; break;
      }
      if (c.kind != ConnKind::Peer)
        c.seedUrl = ixdFolderSeedUrl(t.torrent_file(), static_cast<lt::web_connection_base *>(p)->url());
      out.push_back(std::move(c));
    }
  }

  std::set<std::string> urlSeeds() override
  {
    std::set<std::string> seeds;
    for (const lt::web_seed_t &w : web_seeds_of(t))
      if (w.type == lt::web_seed_entry::url_seed && !w.removed)
        seeds.insert(ixdFolderSeedUrl(t.torrent_file(), w.url));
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
    h.add_url_seed(ixdEngineSeedUrl(t.torrent_file(), url));
  }
  void removeUrlSeed(const std::string &url) override
  {
    pending.added.erase(url);
    pending.removed.insert(url);
    h.remove_url_seed(ixdEngineSeedUrl(t.torrent_file(), url));
  }
  void addTracker(const std::string &url) override { h.add_tracker(lt::announce_entry(url)); }

private:
  lt::torrent &t;
  const lt::torrent_handle &h;
  Pending &pending;
};

class TickerPlugin final : public lt::torrent_plugin
{
public:
  TickerPlugin(const lt::torrent_handle &h, std::shared_ptr<IxdTorrentTicker> k) :
    handle(h), torrent(h.native_handle()), ticker(std::move(k))
  {}
  void tick() override
  {
    std::shared_ptr<lt::torrent> t = torrent.lock();
    if (!t || !ticker)
      return;
    LtTorrentView view(*t, handle, pending);
    ticker->tick(view);
  }

private:
  lt::torrent_handle handle;
  std::weak_ptr<lt::torrent> torrent;
  std::shared_ptr<IxdTorrentTicker> ticker;
  Pending pending;
};
} // namespace

std::shared_ptr<lt::torrent_plugin> ixdLtTickerPlugin(const lt::torrent_handle &h, std::shared_ptr<IxdTorrentTicker> ticker)
{
  return std::make_shared<TickerPlugin>(h, std::move(ticker));
}
