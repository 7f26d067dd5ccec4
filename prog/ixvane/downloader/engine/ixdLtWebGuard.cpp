// Web seed replies that cannot be right are dropped here, whatever the engine makes of them. The
// engine checks a reply's Content-Range against the range it asked for, but takes the range's length
// for the Content-Length, and reads whatever follows an answer as the next reply's header, without
// bound: a seed that sends more than it was asked for keeps the network thread scanning a growing
// buffer, and every call into the engine waits behind it.
#include "ixvane/downloader/engine/ixdLt.h"
#include "ixvane/downloader/engine/ixdLtEngine.h"

#include "ixvane/base/ixLog.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{
// A reply header is a few hundred bytes; what is still no header past this is not one.
constexpr int MAX_REPLY_HEAD_BYTES = 65536;

class WebReplyGuard final : public lt::peer_plugin
{
public:
  WebReplyGuard(const lt::peer_connection_handle &pc, const IxdLtWebConnection &c, std::shared_ptr<const lt::torrent_info> info,
    std::shared_ptr<IxdWebSeedFaults> faults) :
    pc(pc),
    c(c), info(std::move(info)), faults(std::move(faults))
  {}

  void tick() override
  {
    countBytes();
    look();
  }

  bool on_piece(const lt::peer_request &, lt::span<const char>) override
  {
    countBytes();
    look();
    return false;
  }

  // The engine drops a reply whose range is wrong, or that is no HTTP, on its own: said here by what it was.
  void on_disconnect(const lt::error_code &ec) override
  {
    countBytes();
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
  // What is wrong with the reply whose header came, for the range it answers; empty when nothing is.
  std::string replyFault() const { return replyFault(c.replyHead()); }

  std::string replyFault(const IxdLtWebConnection::ReplyHead &p) const
  {
    if (!p.finished)
      return {};
    // what follows an answer is read as the next reply: more bytes than were asked for
    if (p.protocol.rfind("HTTP/", 0) != 0 || p.status < 100)
      return "sent bytes that are no HTTP reply (more than it was asked for)";
    const std::optional<IxdLtWebConnection::FileRange> asked = c.answering();
    if (p.status / 100 != 2 || !asked)
      return {}; // errors and redirects are the engine's
    const IxdLtWebConnection::FileRange &r = *asked;
    const long long first = r.start, last = r.start + r.length - 1;
    // (the words only for a fault: this runs for every block)
    const auto range = [&] { return "bytes " + std::to_string(first) + "-" + std::to_string(last) + " of " + fileName(r.file); };
    // the engine's parser takes a Content-Range's length for the Content-Length: the header itself says
    const std::string &lengthText = p.contentLength;
    if (!lengthText.empty())
    {
      errno = 0;
      char *end = nullptr;
      long long length = strtoll(lengthText.c_str(), &end, 10);
      if (errno || !end || *end || length != r.length)
        return "answered " + range() + " with Content-Length " + lengthText;
    }
    if (p.status == 206)
    {
      const int64_t a = p.rangeFirst, b = p.rangeLast;
      if (a != first || b != last)
        return "answered " + range() + " with Content-Range bytes " + std::to_string(a) + "-" + std::to_string(b);
    }
    else if (first != 0 || p.bodyLength != r.length)
      return "answered " + range() + " with the whole file (status " + std::to_string(p.status) + ")";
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
    const IxdLtWebConnection::ReplyHead head = c.replyHead();
    std::string fault = replyFault(head);
    if (fault.empty() && !head.finished)
    {
      // bytes past the end of an answer are read as the next reply's header
      lt::peer_info peer;
      pc.get_peer_info(peer);
      const int held = peer.used_receive_buffer;
      if (held > MAX_REPLY_HEAD_BYTES)
        fault = "sent " + std::to_string(held) + " bytes that are no reply header (more than it was asked for)";
    }
    if (fault.empty())
      return;
    dropped = true;
    tell(fault);
    c.postDisconnect(lt::errors::invalid_range);
  }

  void tell(const std::string &fault)
  {
    IxLog::printf("Couldn't use web seed %s %s; dropped", c.url().c_str(), fault.c_str());
    faults->add(c.url(), pc.remote(), fault);
  }

  // What the connection received, told by the engine's own count: the bytes of a seed dropped for a lie
  // do not make it a source.
  void countBytes()
  {
    const int64_t received = c.payloadReceived();
    if (received > counted)
    {
      faults->received(c.url(), received - counted);
      counted = received;
    }
  }

  lt::peer_connection_handle pc;
  IxdLtWebConnection c;
  std::shared_ptr<const lt::torrent_info> info;
  std::shared_ptr<IxdWebSeedFaults> faults;
  bool dropped = false;
  int64_t counted = 0; // payload bytes told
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
    IxdLtWebConnection c(pc);
    return c ? std::make_shared<WebReplyGuard>(pc, c, info, faults) : nullptr;
  }
  std::shared_ptr<const lt::torrent_info> info;
  std::shared_ptr<IxdWebSeedFaults> faults;
};
} // namespace

size_t IxdWebSeedFaults::add(const std::string &url, const lt::tcp::endpoint &ep, const std::string &fault)
{
  std::lock_guard<std::mutex> l(lock);
  lastText = "web seed " + url + " " + fault;
  n++;
  Seed &s = seeds[url];
  s.fault = fault;
  droppedEndpoints.insert(ep);
  return ++s.drops;
}

void IxdWebSeedFaults::received(const std::string &url, int64_t bytes)
{
  std::lock_guard<std::mutex> l(lock);
  seeds[url].bytes += bytes;
}

int64_t IxdWebSeedFaults::droppedSeedsBytes() const
{
  std::lock_guard<std::mutex> l(lock);
  int64_t all = 0;
  for (const auto &[url, s] : seeds)
    if (s.drops)
      all += s.bytes;
  return all;
}

bool IxdWebSeedFaults::droppedSeedAt(const lt::tcp::endpoint &ep) const
{
  std::lock_guard<std::mutex> l(lock);
  return droppedEndpoints.count(ep) > 0;
}

std::map<std::string, std::string> IxdWebSeedFaults::droppedAtLeast(size_t drops) const
{
  std::lock_guard<std::mutex> l(lock);
  std::map<std::string, std::string> out;
  for (const auto &[url, s] : seeds)
    if (s.drops >= drops)
      out[url] = s.fault;
  return out;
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
