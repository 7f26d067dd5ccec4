#pragma once
// Private to the downloader's ixdLt*.cpp files: what they need of the BitTorrent engine's own objects (its
// torrent, connections, piece picker and peer list) that its public interface has no form of usable on its
// network thread. Only ixdLtEngine.cpp reaches those objects. It is written for libtorrent-rasterbar 2.0.8:
// configuring refuses another version, and the EngineLayout tests read each member beside what the
// engine's public interface reports of the same thing. Every call is for the network thread only (a
// plugin hook, or a function the engine runs there).
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace libtorrent
{
struct peer_connection;
struct torrent;
} // namespace libtorrent

// A connection's engine object, taken from its handle in a torrent plugin's new_connection. The connection
// outlives its plugins, which may keep this.
class IxdLtConnection
{
public:
  explicit IxdLtConnection(const lt::peer_connection_handle &pc);
  // False when the handle's connection was gone; nothing else may be called then.
  explicit operator bool() const { return c != nullptr; }

  // Blocks asked of the source and not received (the engine's download queue).
  size_t blocksAwaited() const;
  // Blocks picked for the connection and not asked for yet (its request queue).
  size_t blocksPicked() const;
  // Whether the engine is in its end game on the connection: it picks blocks others have asked for too.
  bool inEndgame() const;
  // The payload bytes received on the connection, the engine's own count. Read per block: the engine's
  // peer information asks the socket for its address each time.
  int64_t payloadReceived() const;
  // The most blocks the connection may have asked for: the engine's choice (a peer's handshake names it)
  // until setRequestQueue.
  int requestQueue() const;
  // Sets that to BLOCKS, and the engine's target for the queue to no more (the engine recomputes the target
  // once a second).
  void setRequestQueue(int blocks);
  // While ON, the engine picks no blocks for the connection.
  void holdDownloads(bool on);
  // The engine reaches the connection's peer over TCP from now on: it would try uTP first again
  // should the connection be lost.
  void keepToTcp();
  // How many blocks in a row the engine picks for the connection at once.
  void preferContiguousBlocks(int blocks);
  // The connection as the disk interface's writes name it.
  const lt::disk_observer *diskObserver() const;

protected:
  lt::peer_connection *c;
};

// A web seed's connection (url_seed or http_seed).
class IxdLtWebConnection : public IxdLtConnection
{
public:
  explicit IxdLtWebConnection(const lt::peer_connection_handle &pc);

  // The URL the engine connects the seed by.
  std::string url() const;

  // What the engine's parser has of the reply it reads now.
  struct ReplyHead
  {
    bool finished = false; // the whole header came; nothing below holds before
    std::string protocol;
    int status = 0;
    std::string contentLength;             // the header's own text (the last one), empty without one
    int64_t rangeFirst = 0, rangeLast = 0; // Content-Range
    int64_t bodyLength = -1;               // the length the parser takes for the body
  };
  ReplyHead replyHead() const;

  // The file range a url_seed connection's reply being read answers (the first the engine asked for and
  // has not had whole); none while nothing is asked, or for http_seed connections.
  struct FileRange
  {
    int file = -1;
    int64_t start = 0;
    int64_t length = 0;
  };
  std::optional<FileRange> answering() const;

  // The URL of the web seed's record the connection takes a partial block from, empty without one.
  std::string seedRecordUrl() const;
  // Has a url_seed connection ask for whole blocks: the engine keeps the part of a block that an earlier
  // connection to the seed was receiving when it closed (ours closing it, the engine's time-out or the
  // seed), and puts that part together with the rest wrongly: pieces fail their hash, and the seed is
  // banned.
  void forgetPartialBlock();

  // Closes the connection with EC from the network thread's queue, not from inside the engine's receive
  // loop, which goes on with the connection after a plugin hook.
  void postDisconnect(const lt::error_code &ec);

private:
  bool urlSeed;
};

// A torrent's engine object, taken from its handle by a torrent plugin. Every reading is empty once the
// torrent is gone.
class IxdLtTorrent
{
public:
  explicit IxdLtTorrent(const lt::torrent_handle &h);

  bool live() const;
  bool paused() const;
  lt::torrent_status::state_t state() const;
  // The torrent's metadata; valid through the hook that asked (the engine destroys torrents on this thread).
  const lt::torrent_info *info() const;
  // The URLs of its URL seeds now, as the engine has them (those being removed left out).
  std::vector<std::string> urlSeeds() const;
  // Payload bytes received since it was added.
  int64_t payloadReceived() const;

  // Whether a block the torrent wants is neither received nor asked of any connection.
  bool freeBlocks() const;
  // The pieces the piece picker has in flight: partly asked, all asked, all received, or being written.
  int piecesUnderWay() const;

  // What the engine's peer list holds of IPv4 peer EP.
  struct PeerRecord
  {
    bool listed = false;
    bool connected = false; // connected or being connected
    unsigned failcount = 0;
  };
  PeerRecord peer(const lt::tcp::endpoint &ep) const;
  // Has the engine try EP now, as if it had not failed.
  void forgivePeer(const lt::tcp::endpoint &ep);

private:
  std::weak_ptr<lt::torrent> t;
};
