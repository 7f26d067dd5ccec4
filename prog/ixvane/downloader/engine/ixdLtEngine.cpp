// The one file that reaches the BitTorrent engine's own objects, for libtorrent-rasterbar 2.0.8 only
// (CMakeLists.txt refuses another version; the EngineLayout tests catch a layout that moved). Members
// the engine exports no reader of are reached through an explicit instantiation, where access checks
// do not apply:
//   struct QueueTag { using type = std::uint16_t lt::peer_connection::*; friend type member(QueueTag); };
//   template struct Member<QueueTag, &lt::peer_connection::m_max_out_request_queue>;
// A tag whose type cannot be named (a private type of the engine) declares "friend auto member(Tag);" and
// is instantiated with AnyMember. Its public member functions that are not inline are not exported.
#include "ixvane/downloader/engine/ixdLtEngine.h"

#include <libtorrent/aux_/receive_buffer.hpp>
#include <libtorrent/http_parser.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_list.hpp>
#include <libtorrent/piece_picker.hpp>
#include <libtorrent/torrent.hpp>
#include <libtorrent/torrent_peer.hpp>
#include <libtorrent/version.hpp>
#include <libtorrent/web_connection_base.hpp>
#include <libtorrent/web_peer_connection.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <list>
#include <tuple>

// The headers compiled against are the version configuring found (CMakeLists.txt).
static_assert(LIBTORRENT_VERSION_NUM == 20008, "ixdLtEngine.cpp reaches members as libtorrent-rasterbar 2.0.8 lays them out");

// In the unnamed namespace, as the tags are: the friend a template defines belongs to its namespace.
namespace
{
template <class Tag, typename Tag::type M>
struct Member
{
  friend typename Tag::type member(Tag) { return M; }
};

template <class Tag, auto M>
struct AnyMember
{
  friend auto member(Tag) { return M; }
};

struct QueueTag
{
  using type = std::uint16_t lt::peer_connection::*;
  friend type member(QueueTag);
};
struct DesiredTag
{
  using type = std::uint16_t lt::peer_connection::*;
  friend type member(DesiredTag);
};
struct AskedTag
{
  using type = lt::aux::vector<lt::pending_block> lt::peer_connection::*;
  friend type member(AskedTag);
};
struct PickedTag
{
  using type = std::vector<lt::pending_block> lt::peer_connection::*;
  friend type member(PickedTag);
};
struct ContextTag
{
  using type = lt::io_context &(lt::peer_connection::*)();
  friend type member(ContextTag);
};
struct ParserTag
{
  using type = lt::http_parser lt::web_connection_base::*;
  friend type member(ParserTag);
};
struct FileRequestsTag
{
  friend auto member(FileRequestsTag); // the engine's own private record type
};
struct SeedTag
{
  using type = lt::web_seed_t *lt::web_peer_connection::*;
  friend type member(SeedTag);
};
struct DownloadsTag
{
  using type = lt::aux::array<lt::aux::vector<lt::piece_picker::downloading_piece>, 4, lt::download_queue_t> lt::piece_picker::*;
  friend type member(DownloadsTag);
};
struct WebSeedsTag
{
  using type = std::list<lt::web_seed_t> lt::torrent::*;
  friend type member(WebSeedsTag);
};
struct PeerListTag
{
  using type = std::unique_ptr<lt::peer_list> lt::torrent_hot_members::*;
  friend type member(PeerListTag);
};

template struct Member<QueueTag, &lt::peer_connection::m_max_out_request_queue>;
template struct Member<DesiredTag, &lt::peer_connection::m_desired_queue_size>;
template struct Member<AskedTag, &lt::peer_connection::m_download_queue>;
template struct Member<PickedTag, &lt::peer_connection::m_request_queue>;
template struct Member<ContextTag, &lt::peer_connection::get_context>;
template struct Member<ParserTag, &lt::web_connection_base::m_parser>;
template struct AnyMember<FileRequestsTag, &lt::web_peer_connection::m_file_requests>;
template struct Member<SeedTag, &lt::web_peer_connection::m_web>;
template struct Member<DownloadsTag, &lt::piece_picker::m_downloads>;
template struct Member<WebSeedsTag, &lt::torrent::m_web_seeds>;
template struct Member<PeerListTag, &lt::torrent_hot_members::m_peer_list>;

lt::peer_connection *engineConnection(const lt::peer_connection_handle &pc) { return pc.native_handle().get(); }

lt::web_connection_base &web(lt::peer_connection *c) { return *static_cast<lt::web_connection_base *>(c); }

// The record of IPv4 peer EP in T's peer list (the last, should there be more), or null.
lt::torrent_peer *findPeer(lt::torrent &t, const lt::tcp::endpoint &ep)
{
  // (the member's class is a private base: only a C-style cast reaches it)
  lt::peer_list *list = (((lt::torrent_hot_members &)t).*member(PeerListTag{})).get();
  lt::torrent_peer *found = nullptr;
  if (list && ep.address().is_v4())
    for (lt::torrent_peer *p : *list)
      if (!p->is_v6_addr && !p->is_i2p_addr && p->port == ep.port() &&
          static_cast<lt::ipv4_peer *>(p)->addr == ep.address().to_v4())
        found = p;
  return found;
}
} // namespace

// The connection stays alive while the engine calls a plugin with its handle.
IxdLtConnection::IxdLtConnection(const lt::peer_connection_handle &pc) : c(engineConnection(pc)) {}

size_t IxdLtConnection::blocksAwaited() const { return (c->*member(AskedTag{})).size(); }

size_t IxdLtConnection::blocksPicked() const { return (c->*member(PickedTag{})).size(); }

bool IxdLtConnection::inEndgame() const { return c->endgame(); }

int64_t IxdLtConnection::payloadReceived() const { return c->statistics().total_payload_download(); }

int IxdLtConnection::requestQueue() const { return c->*member(QueueTag{}); }

void IxdLtConnection::setRequestQueue(int blocks)
{
  std::uint16_t &queue = c->*member(QueueTag{});
  queue = std::uint16_t(std::clamp(blocks, 0, 65535));
  std::uint16_t &desired = c->*member(DesiredTag{});
  desired = std::min(desired, queue);
}

void IxdLtConnection::holdDownloads(bool on) { c->no_download(on); }

void IxdLtConnection::keepToTcp()
{
  if (lt::torrent_peer *p = c->peer_info_struct())
    p->supports_utp = false;
}

void IxdLtConnection::preferContiguousBlocks(int blocks) { c->prefer_contiguous_blocks(blocks); }

const lt::disk_observer *IxdLtConnection::diskObserver() const { return c; }

IxdLtWebConnection::IxdLtWebConnection(const lt::peer_connection_handle &pc) :
  IxdLtConnection(pc), urlSeed(pc.type() == lt::connection_type::url_seed)
{
  if (pc.type() != lt::connection_type::url_seed && pc.type() != lt::connection_type::http_seed)
    c = nullptr;
}

std::string IxdLtWebConnection::url() const { return web(c).url(); }

IxdLtWebConnection::ReplyHead IxdLtWebConnection::replyHead() const
{
  const lt::http_parser &p = web(c).*member(ParserTag{});
  ReplyHead h;
  h.finished = p.header_finished();
  if (!h.finished)
    return h;
  h.protocol = p.protocol();
  h.status = p.status_code();
  for (const auto &[name, value] : p.headers()) // names in lower case
    if (name == "content-length")
      h.contentLength = value;
  std::tie(h.rangeFirst, h.rangeLast) = p.content_range();
  h.bodyLength = p.content_length();
  return h;
}

std::optional<IxdLtWebConnection::FileRange> IxdLtWebConnection::answering() const
{
  if (!urlSeed)
    return std::nullopt;
  const auto &asked = static_cast<lt::web_peer_connection &>(*c).*member(FileRequestsTag{});
  if (asked.empty())
    return std::nullopt;
  const auto &r = asked.front();
  return FileRange{int(r.file_index), r.start, r.length};
}

std::string IxdLtWebConnection::seedRecordUrl() const
{
  const lt::web_seed_t *seed = urlSeed ? static_cast<lt::web_peer_connection &>(*c).*member(SeedTag{}) : nullptr;
  return seed ? seed->url : std::string();
}

void IxdLtWebConnection::forgetPartialBlock()
{
  if (lt::web_seed_t *seed = urlSeed ? static_cast<lt::web_peer_connection &>(*c).*member(SeedTag{}) : nullptr)
  {
    seed->restart_request = lt::peer_request{lt::piece_index_t(-1), -1, -1};
    seed->restart_piece.clear();
  }
}

void IxdLtWebConnection::postDisconnect(const lt::error_code &ec)
{
  std::weak_ptr<lt::peer_connection> w = c->self();
  boost::asio::post((c->*member(ContextTag{}))(), [w, ec] {
    if (auto p = w.lock())
      p->disconnect(ec, lt::operation_t::bittorrent, lt::peer_connection_interface::peer_error);
  });
}

IxdLtTorrent::IxdLtTorrent(const lt::torrent_handle &h) : t(h.native_handle()) {}

bool IxdLtTorrent::live() const { return !t.expired(); }

bool IxdLtTorrent::paused() const
{
  std::shared_ptr<lt::torrent> p = t.lock();
  return p && p->is_torrent_paused();
}

lt::torrent_status::state_t IxdLtTorrent::state() const
{
  std::shared_ptr<lt::torrent> p = t.lock();
  return p ? p->state() : lt::torrent_status::checking_files;
}

const lt::torrent_info *IxdLtTorrent::info() const
{
  std::shared_ptr<lt::torrent> p = t.lock();
  return p ? &p->torrent_file() : nullptr;
}

std::vector<std::string> IxdLtTorrent::urlSeeds() const
{
  std::vector<std::string> urls;
  if (std::shared_ptr<lt::torrent> p = t.lock())
    for (const lt::web_seed_t &w : (*p).*member(WebSeedsTag{}))
      if (w.type == lt::web_seed_entry::url_seed && !w.removed)
        urls.push_back(w.url);
  return urls;
}

int64_t IxdLtTorrent::payloadReceived() const
{
  std::shared_ptr<lt::torrent> p = t.lock();
  return p ? p->statistics().total_payload_download() : 0;
}

bool IxdLtTorrent::freeBlocks() const
{
  std::shared_ptr<lt::torrent> p = t.lock();
  if (!p || !p->has_picker())
    return false; // the engine makes the picker before the first pick
  lt::piece_picker &picker = p->picker();
  const auto &d = picker.*member(DownloadsTag{});
  // pieces being fetched with blocks nobody asked for yet, and pieces asked for in full or received
  const lt::download_queue_t partial{0}, full{1}, received{2};
  if (!d[partial].empty())
    return true;
  return picker.num_want_left() > int(d[full].size() + d[received].size());
}

int IxdLtTorrent::piecesUnderWay() const
{
  std::shared_ptr<lt::torrent> p = t.lock();
  if (!p || !p->has_picker())
    return 0;
  size_t n = 0;
  for (const auto &queue : p->picker().*member(DownloadsTag{}))
    n += queue.size();
  return int(n);
}

IxdLtTorrent::PeerRecord IxdLtTorrent::peer(const lt::tcp::endpoint &ep) const
{
  PeerRecord r;
  std::shared_ptr<lt::torrent> p = t.lock();
  if (lt::torrent_peer *found = p ? findPeer(*p, ep) : nullptr)
  {
    r.listed = true;
    r.connected = found->connection != nullptr;
    r.failcount = found->failcount;
  }
  return r;
}

void IxdLtTorrent::forgivePeer(const lt::tcp::endpoint &ep)
{
  std::shared_ptr<lt::torrent> p = t.lock();
  if (lt::torrent_peer *found = p ? findPeer(*p, ep) : nullptr)
  {
    found->failcount = 0;
    found->last_connected = 0;
  }
}
