// Web seed replies that cannot be right are dropped here, whatever the engine makes of them. The
// engine checks a reply's Content-Range against the range it asked for, but takes the range's length
// for the Content-Length, and reads whatever follows an answer as the next reply's header, without
// bound: a seed that sends more than it was asked for keeps the network thread scanning a growing
// buffer, and every call into the engine waits behind it.
#include "ixvane/downloader/ixdLt.h"
#include "ixvane/downloader/ixdLtMembers.h"

#include "ixvane/base/ixLog.h"

#include <libtorrent/aux_/receive_buffer.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/http_parser.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/torrent.hpp>
#include <libtorrent/web_connection_base.hpp>
#include <libtorrent/web_peer_connection.hpp>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{
struct ParserTag
{
  using type = lt::http_parser lt::web_connection_base::*;
  friend type member(ParserTag);
};
struct ReceivedTag
{
  using type = lt::aux::receive_buffer lt::peer_connection::*;
  friend type member(ReceivedTag);
};
struct ContextTag
{
  using type = lt::io_context &(lt::peer_connection::*)();
  friend type member(ContextTag);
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

// The engine exports no reader of these members (ixdLtMembers.h).
template struct IxdLtMember<ParserTag, &lt::web_connection_base::m_parser>;
template struct IxdLtMember<ReceivedTag, &lt::peer_connection::m_recv_buffer>;
template struct IxdLtMember<ContextTag, &lt::peer_connection::get_context>;
template struct IxdLtAnyMember<FileRequestsTag, &lt::web_peer_connection::m_file_requests>;
template struct IxdLtMember<SeedTag, &lt::web_peer_connection::m_web>;

// A reply header is a few hundred bytes; what is still no header past this is not one.
constexpr int MAX_REPLY_HEAD_BYTES = 65536;

class WebReplyGuard final : public lt::peer_plugin
{
public:
  WebReplyGuard(lt::peer_connection &c, std::shared_ptr<const lt::torrent_info> info, std::shared_ptr<IxdWebSeedFaults> faults) :
    c(static_cast<lt::web_peer_connection &>(c)), info(std::move(info)), faults(std::move(faults))
  {}

  void tick() override { look(); }

  bool on_piece(const lt::peer_request &, lt::span<const char>) override
  {
    look();
    return false;
  }

  // The engine drops a reply whose range is wrong, or that is no HTTP, on its own: said here by what it was.
  void on_disconnect(const lt::error_code &ec) override
  {
    if (dropped)
      return;
    std::string fault = replyFault();
    if (fault.empty() && ec == lt::errors::http_parse_error)
      fault = "sent bytes that are no HTTP reply";
    if (fault.empty())
      return;
    dropped = true;
    tell(fault);
  }

private:
  const lt::http_parser &parser() const { return c.*member(ParserTag{}); }

  // What is wrong with the reply whose header came, for the range it answers; empty when nothing is.
  std::string replyFault() const
  {
    const lt::http_parser &p = parser();
    if (!p.header_finished())
      return {};
    // what follows an answer is read as the next reply: more bytes than were asked for
    if (p.protocol().rfind("HTTP/", 0) != 0 || p.status_code() < 100)
      return "sent bytes that are no HTTP reply (more than it was asked for)";
    const auto &asked = c.*member(FileRequestsTag{});
    if (p.status_code() / 100 != 2 || asked.empty())
      return {}; // errors and redirects are the engine's
    const auto &r = asked.front();
    const long long first = r.start, last = r.start + r.length - 1;
    const std::string range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + " of " +
                              fileName(int(r.file_index));
    // the engine's parser takes a Content-Range's length for the Content-Length: the header itself says
    std::string lengthText;
    for (const auto &[name, value] : p.headers()) // names in lower case
      if (name == "content-length")
        lengthText = value;
    if (!lengthText.empty())
    {
      errno = 0;
      char *end = nullptr;
      long long length = strtoll(lengthText.c_str(), &end, 10);
      if (errno || !end || *end || length != r.length)
        return "answered " + range + " with Content-Length " + lengthText;
    }
    if (p.status_code() == 206)
    {
      auto [a, b] = p.content_range();
      if (a != first || b != last)
        return "answered " + range + " with Content-Range bytes " + std::to_string(a) + "-" + std::to_string(b);
    }
    else if (first != 0 || p.content_length() != r.length)
      return "answered " + range + " with the whole file (status " + std::to_string(p.status_code()) + ")";
    return {};
  }

  std::string fileName(int index) const
  {
    if (!info || index < 0 || index >= info->files().num_files())
      return "the torrent";
    return info->files().file_path(lt::file_index_t(index));
  }

  void look()
  {
    if (dropped)
      return;
    std::string fault = replyFault();
    if (fault.empty() && !parser().header_finished())
    {
      // bytes past the end of an answer are read as the next reply's header
      int held = (static_cast<lt::peer_connection &>(c).*member(ReceivedTag{})).pos();
      if (held > MAX_REPLY_HEAD_BYTES)
        fault = "sent " + std::to_string(held) + " bytes that are no reply header (more than it was asked for)";
    }
    if (fault.empty())
      return;
    dropped = true;
    tell(fault);
    // Not from inside the engine's receive loop, which goes on with the connection after this hook.
    std::weak_ptr<lt::peer_connection> w = c.self();
    lt::peer_connection &base = c;
    boost::asio::post((base.*member(ContextTag{}))(), [w] {
      if (auto p = w.lock())
        p->disconnect(lt::errors::invalid_range, lt::operation_t::bittorrent, lt::peer_connection_interface::peer_error);
    });
  }

  void tell(const std::string &fault)
  {
    const std::string text = "web seed " + c.url() + " " + fault;
    IxLog::printf("Couldn't use %s; dropped", text.c_str());
    faults->add(text);
  }

  lt::web_peer_connection &c;
  std::shared_ptr<const lt::torrent_info> info;
  std::shared_ptr<IxdWebSeedFaults> faults;
  bool dropped = false;
};

struct WebGuardTorrent final : lt::torrent_plugin
{
  WebGuardTorrent(std::shared_ptr<const lt::torrent_info> info, std::shared_ptr<IxdWebSeedFaults> faults) :
    info(std::move(info)), faults(std::move(faults))
  {}
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &pc) override
  {
    if (pc.type() != lt::connection_type::url_seed)
      return nullptr;
    std::shared_ptr<lt::peer_connection> c = pc.native_handle();
    return c ? std::make_shared<WebReplyGuard>(*c, info, faults) : nullptr;
  }
  std::shared_ptr<const lt::torrent_info> info;
  std::shared_ptr<IxdWebSeedFaults> faults;
};
} // namespace

void IxdWebSeedFaults::add(const std::string &text)
{
  std::lock_guard<std::mutex> l(lock);
  lastText = text;
  n++;
}

std::string IxdWebSeedFaults::last() const
{
  std::lock_guard<std::mutex> l(lock);
  return lastText;
}

size_t IxdWebSeedFaults::count() const
{
  std::lock_guard<std::mutex> l(lock);
  return n;
}

std::shared_ptr<lt::torrent_plugin> ixdWebReplyGuard(std::shared_ptr<const lt::torrent_info> info,
  std::shared_ptr<IxdWebSeedFaults> faults)
{
  return std::make_shared<WebGuardTorrent>(std::move(info), std::move(faults));
}

void ixdLtForgetPartialBlock(lt::peer_connection &c)
{
  if (lt::web_seed_t *seed = static_cast<lt::web_peer_connection &>(c).*member(SeedTag{}))
  {
    seed->restart_request = lt::peer_request{lt::piece_index_t(-1), -1, -1};
    seed->restart_piece.clear();
  }
}
