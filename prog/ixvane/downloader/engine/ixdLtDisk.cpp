// pread/pwrite disk I/O over the engine's own: block reads and writes go to open descriptors kept per
// file, off the network thread, which then only does network work: writes on a writer thread in the
// order the blocks came (a few milliseconds' worth gathered into large writes, which bypass the page
// cache where they can), piece hashes and reads on a pool of workers. The engine's pread/pwrite back
// end opens and closes the file for every 16 KiB block and runs it all on the network thread, which
// then carries a whole download. Everything else stays the engine's: blocks touching skipped files,
// and the files check, priorities, moves, renames and deletes, which first wait for the jobs in
// flight and close our descriptors.
#include "ixvane/downloader/engine/ixdLt.h"
#include "ixvane/base/ixSys.h"
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/engine/ixdLtEngine.h"
#include "ixvane/downloader/package/ixdSha1Lanes.h"

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{
// A file's descriptor, and the writer's second one that bypasses the page cache: a block copied
// into the cache costs as much CPU as its hash, one written from our buffer straight to the device
// almost none.
struct Fd
{
  int fd = -1;
  bool writable = false;
  std::string path;
  int direct = -2; // not tried yet; -1: the file system has none (writer only)
  ~Fd()
  {
    if (fd >= 0)
      ::close(fd);
    if (direct >= 0)
      ::close(direct);
  }
};

// One piece of a request within one file; no descriptor for the zeros of a pad file.
struct Slice
{
  std::shared_ptr<Fd> fd;
  lt::file_index_t file{0};
  int64_t offset = 0;
  int64_t size = 0;
};

lt::error_code errnoCode(int e) { return lt::error_code(e, lt::generic_category()); }

// The engine's web connection hands a received block on by a reference into its queue of
// requests, after it has taken the block off that queue; every few dozen blocks that frees the
// queue's chunk, and the memory may be reused before the engine reads it. Its length then reads
// as anything (mostly 0, "peer sent 0 length piece"), and its piece and start too: the engine
// drops the block, as one it never asked for, and waits for it on that connection until its piece
// timeout (20 s), having turned the connection down to one request at a time well before. So the
// requests are followed here by the plugin interface: each range the connection asks for is noted
// when it is written, and each block that arrives (the plugin's on_piece, just before the write)
// is the next block of those ranges, whatever the engine makes of it. A block whose length
// disagrees is dropped here (the engine cannot place its bytes). Our storage places a block by the
// one in hand, not by the engine's reference. A block's start may run past its piece while the
// piece length is not known here; the write folds it back. The reference itself is never read: it
// may point at freed memory.
struct Harvested
{
  const lt::disk_observer *conn = nullptr;
  lt::peer_request block;
};
thread_local Harvested harvested; // the network thread's block in hand

class WebRequests final : public lt::peer_plugin
{
public:
  WebRequests(const lt::peer_connection_handle &pc, const IxdLtWebConnection &c) : pc(pc), c(c), observer(c.diskObserver())
  {
    this->c.forgetPartialBlock();
  }
  // A block the engine turned away after on_piece (a duplicate at the end, a piece it has) stays in
  // hand; once this connection is gone another one may get its address, and that one's first
  // write (a peer's, which no on_piece clears) would go to this block's place.
  ~WebRequests() override
  {
    if (harvested.conn == observer)
      harvested = Harvested();
  }

  bool write_request(const lt::peer_request &r) override
  {
    if (coming == 0)
      lastBlock = std::chrono::steady_clock::now();
    ranges.push_back(r);
    coming += (r.length + BLOCK - 1) / BLOCK;
    return false;
  }

  bool on_piece(const lt::peer_request &, lt::span<const char> buf) override
  {
    harvested = Harvested();
    if (ranges.empty())
      return false; // nothing asked for: the engine turns it away
    const lt::peer_request &front = ranges.front();
    lt::peer_request block{front.piece, front.start + taken, std::min(BLOCK, front.length - taken)};
    taken += block.length;
    coming--;
    lastBlock = std::chrono::steady_clock::now();
    if (taken >= front.length)
    {
      ranges.pop_front();
      taken = 0;
    }
    if (int(buf.size()) != block.length)
      return true;
    harvested = Harvested{observer, block};
    return false;
  }

  // Every block the engine waits for on this connection is one of those still coming, unless the
  // engine (or we) turned a block away: then the connection is closed, which gives its blocks back
  // at once, and the engine connects to the seed again within a second. So is a connection that
  // waits for blocks and got none for STALL (a reply that stopped, the connection left open),
  // before the engine's own web-seed time-out.
  void tick() override
  {
    const size_t awaited = c.blocksAwaited();
    if (awaited > size_t(coming))
      pc.disconnect(lt::errors::timed_out_no_request, lt::operation_t::bittorrent);
    else if (awaited > 0 && std::chrono::steady_clock::now() - lastBlock > STALL)
      pc.disconnect(lt::errors::timed_out_inactivity, lt::operation_t::bittorrent);
  }

private:
  static constexpr int BLOCK = lt::default_block_size; // the engine's blocks, pieces being whole blocks
  static constexpr std::chrono::seconds STALL{10};

  lt::peer_connection_handle pc;
  IxdLtWebConnection c;
  const lt::disk_observer *observer; // C as its writes name it
  std::deque<lt::peer_request> ranges;
  int taken = 0;                                   // bytes of the front range arrived
  int coming = 0;                                  // blocks of the ranges not arrived
  std::chrono::steady_clock::time_point lastBlock; // or since blocks were first awaited
};

struct WebRequestsTorrent final : lt::torrent_plugin
{
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &pc) override
  {
    if (pc.type() != lt::connection_type::url_seed)
      return nullptr;
    IxdLtWebConnection c(pc);
    return c ? std::make_shared<WebRequests>(pc, c) : nullptr;
  }
};

struct WebRequestsPlugin final : lt::plugin
{
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle &, lt::client_data_t) override
  {
    return std::make_shared<WebRequestsTorrent>();
  }
};

// Piece buffers given back are handed out again, the last one first: fresh memory for every piece
// would cost a page fault per page. Up to MAX_BYTES are held free, and none once a torrent is
// removed.
class BufferPool : public std::enable_shared_from_this<BufferPool>
{
public:
  // a page: what writes that bypass the page cache need of their memory
  static constexpr std::align_val_t ALIGN{4096};

  std::shared_ptr<char[]> get(int size)
  {
    char *b = nullptr;
    {
      std::lock_guard<std::mutex> g(lock);
      auto it = free.find(size);
      if (it != free.end())
      {
        b = it->second;
        free.erase(it);
        freeBytes -= size;
      }
    }
    if (!b)
      b = static_cast<char *>(::operator new(size_t(size), ALIGN));
    return std::shared_ptr<char[]>(b, [pool = shared_from_this(), size](char *p) { pool->put(p, size); });
  }

  void clear()
  {
    std::multimap<int, char *> f;
    {
      std::lock_guard<std::mutex> g(lock);
      f.swap(free);
      freeBytes = 0;
    }
    for (auto &[size, b] : f)
      ::operator delete(b, ALIGN);
  }

  ~BufferPool() { clear(); }

private:
  void put(char *b, int size)
  {
    {
      std::lock_guard<std::mutex> g(lock);
      if (freeBytes + size <= MAX_BYTES)
      {
        free.emplace_hint(free.lower_bound(size), size, b); // handed out first: the most likely in a cache
        freeBytes += size;
        return;
      }
    }
    ::operator delete(b, ALIGN);
  }

  static constexpr int64_t MAX_BYTES = 32 << 20;
  std::mutex lock;
  std::multimap<int, char *> free;
  int64_t freeBytes = 0;
};

class FileDiskIo final : public lt::disk_interface, public lt::buffer_allocator_interface
{
public:
  FileDiskIo(lt::io_context &ioc, const lt::settings_interface &s, lt::counters &c) :
    ioc(ioc), settings(s), inner(lt::posix_disk_io_constructor(ioc, s, c))
  {
    readSettings();
    // one writer and at least one worker for hashes and reads; no more than the CPUs this process
    // may run on, which can be fewer than the machine has
    int n = std::clamp(s.get_int(lt::settings_pack::aio_threads), 2, std::max(int(IxSys::usableCpus()), 2));
    for (int i = 0; i < n; i++)
      lanes.push_back(std::make_unique<Lane>());
    for (auto &l : lanes)
      l->thread = std::thread([this, lane = l.get()] { work(*lane); });
  }

  ~FileDiskIo() override { stopLanes(); }

  lt::storage_holder new_torrent(const lt::storage_params &p, const std::shared_ptr<void> &torrent) override
  {
    lt::storage_holder h = inner->new_torrent(p, torrent);
    lt::storage_index_t idx = h;
    Storage &s = storages[idx];
    s.inner = std::move(h);
    s.files = p.mapped_files ? *p.mapped_files : p.files;
    s.path = p.path;
    s.mode = p.mode;
    s.priorities.assign(p.priorities.begin(), p.priorities.end());
    return lt::storage_holder(idx, *this);
  }

  // Calls already queued still find the storage; the engine gives the index out again only once
  // the erase has given it back.
  void remove_torrent(lt::storage_index_t idx) override
  {
    forgetAll(idx);
    afterJobs(idx, [this, idx] {
      storages.erase(idx);
      if (storages.empty())
        pool->clear();
    });
  }

  void async_read(lt::storage_index_t st, const lt::peer_request &r,
    std::function<void(lt::disk_buffer_holder, const lt::storage_error &)> handler, lt::disk_job_flags_t flags) override
  {
    Storage *s = find(st);
    std::vector<Slice> slices;
    lt::storage_error error;
    if (keptBytes == 0 && std::chrono::steady_clock::now() - lastWrite > IDLE)
      pool->clear(); // seeding only: the buffers of the download go
    if (!s || !ours(*s, r.piece, r.start, r.length, slices))
      return inner->async_read(st, r, std::move(handler), flags);
    if (!open(*s, slices, false, error))
    {
      boost::asio::post(ioc, [h = std::move(handler), error]() mutable { h(lt::disk_buffer_holder(), error); });
      return;
    }
    int length = r.length;
    push(worker(st, r.piece), [this, slices = std::move(slices), length, h = std::move(handler)]() mutable {
      char *buf = new char[size_t(length)];
      lt::storage_error e;
      readSlices(slices, buf, e);
      if (e)
      {
        delete[] buf;
        buf = nullptr;
      }
      boost::asio::post(ioc, [this, h = std::move(h), buf, length, e]() mutable {
        h(buf ? lt::disk_buffer_holder(*this, buf, length) : lt::disk_buffer_holder(), e);
      });
    });
  }

  // The engine's buffer lives only for this call: the block is copied (into its piece's buffer,
  // kept for the hash, where there is room) and written by the writer. Above the high-water mark of
  // queued bytes the engine is told to stop reading from its peers until the queue has drained to
  // half of it.
  bool async_write(lt::storage_index_t st, const lt::peer_request &request, const char *buf, std::shared_ptr<lt::disk_observer> o,
    std::function<void(const lt::storage_error &)> handler, lt::disk_job_flags_t flags) override
  {
    Storage *s = find(st);
    lt::peer_request r;
    if (harvested.conn && harvested.conn == o.get())
    {
      r = harvested.block;
      harvested = Harvested();
      if (s && r.start >= s->files.piece_length())
      {
        r.piece = lt::piece_index_t(static_cast<int>(r.piece) + r.start / s->files.piece_length());
        r.start %= s->files.piece_length();
      }
    }
    else
      r = request; // a peer's block lies in the connection's own copy
    Write w;
    if (!s || !ours(*s, r.piece, r.start, r.length, w.slices))
      return inner->async_write(st, r, buf, std::move(o), std::move(handler), flags);
    lt::storage_error error;
    if (!open(*s, w.slices, true, error))
    {
      boost::asio::post(ioc, [h = std::move(handler), error] { h(error); });
      return false;
    }
    w.length = r.length;
    lastWrite = std::chrono::steady_clock::now();
    if (char *at = keep(*s, r, w.owner))
      w.data = at;
    else
    {
      w.owner = pool->get(int(w.length));
      w.data = w.owner.get();
    }
    std::memcpy(w.data, buf, size_t(w.length));
    w.handler = std::move(handler);
    queuedBytes += w.length;
    pushWrite(std::move(w));
    if (queuedBytes.load() <= highWater)
      return false;
    observers.push_back(std::move(o));
    observersWaiting = true;
    // the writer may have drained the queue meanwhile
    if (queuedBytes.load() <= highWater / 2 && observersWaiting.exchange(false))
      boost::asio::post(ioc, [this] { wakeObservers(); });
    return true;
  }

  void async_hash(lt::storage_index_t st, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2, lt::disk_job_flags_t flags,
    std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> handler) override
  {
    Storage *s = find(st);
    std::vector<Slice> slices;
    if (!v2.empty())
      return inner->async_hash(st, piece, v2, flags, std::move(handler));
    if (!s || !(flags & lt::disk_interface::v1_hash) || !ours(*s, piece, 0, s->files.piece_size(piece), slices))
    {
      // Some of the piece's blocks may still be in our queue.
      afterWrites(
        [this, st, piece, flags, h = std::move(handler)]() mutable { inner->async_hash(st, piece, {}, flags, std::move(h)); });
      return;
    }
    lt::storage_error error;
    if (!open(*s, slices, false, error))
    {
      boost::asio::post(ioc, [h = std::move(handler), piece, error] { h(piece, lt::sha1_hash(), error); });
      return;
    }
    // after the writes queued before it, on a worker; from the blocks kept in memory when they are
    // all there, else from the disk
    std::shared_ptr<char[]> kept = takeKept(*s, piece);
    int size = s->files.piece_size(piece);
    push(
      writer(),
      [this, st, piece, slices = std::move(slices), kept = std::move(kept), size, h = std::move(handler)]() mutable {
        if (kept && sha1Lanes() > 1)
          return queueHash(PendingHash{st, piece, std::move(kept), size, std::move(h)});
        push(worker(st, piece),
          [this, piece, slices = std::move(slices), kept = std::move(kept), size, h = std::move(h)]() mutable {
            lt::storage_error e;
            lt::sha1_hash hash = kept ? hashAhead(kept.get(), size) : hashSlices(slices, e);
            boost::asio::post(ioc, [h = std::move(h), piece, hash, e] { h(piece, hash, e); });
          });
      },
      true);
  }

  void async_hash2(lt::storage_index_t st, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
    std::function<void(lt::piece_index_t, const lt::sha256_hash &, const lt::storage_error &)> handler) override
  {
    inner->async_hash2(st, piece, offset, flags, std::move(handler));
  }

  void async_move_storage(lt::storage_index_t st, std::string p, lt::move_flags_t flags,
    std::function<void(lt::status_t, const std::string &, const lt::storage_error &)> handler) override
  {
    afterJobs(st, [this, st, p = std::move(p), flags, h = std::move(handler)]() mutable {
      inner->async_move_storage(st, std::move(p), flags,
        [this, st, h = std::move(h)](lt::status_t status, const std::string &path, const lt::storage_error &e) {
          if (Storage *s = find(st); s && !e)
            s->path = path;
          h(status, path, e);
        });
    });
  }

  void async_release_files(lt::storage_index_t st, std::function<void()> handler) override
  {
    forgetAll(st);
    afterJobs(st, [this, st, h = std::move(handler)]() mutable { inner->async_release_files(st, std::move(h)); });
  }

  // A check reads what reached the disk: a block still queued is fetched again, as one not yet
  // arrived.
  void async_check_files(lt::storage_index_t st, const lt::add_torrent_params *resume,
    lt::aux::vector<std::string, lt::file_index_t> links,
    std::function<void(lt::status_t, const lt::storage_error &)> handler) override
  {
    forgetAll(st);
    if (Storage *s = find(st))
      s->open.clear();
    inner->async_check_files(st, resume, std::move(links), std::move(handler));
  }

  void async_stop_torrent(lt::storage_index_t st, std::function<void()> handler) override
  {
    forgetAll(st);
    afterJobs(st, [this, st, h = std::move(handler)]() mutable { inner->async_stop_torrent(st, std::move(h)); });
  }

  void async_rename_file(lt::storage_index_t st, lt::file_index_t index, std::string name,
    std::function<void(const std::string &, lt::file_index_t, const lt::storage_error &)> handler) override
  {
    afterJobs(st, [this, st, index, name = std::move(name), h = std::move(handler)]() mutable {
      inner->async_rename_file(st, index, std::move(name),
        [this, st, h = std::move(h)](const std::string &n, lt::file_index_t i, const lt::storage_error &e) {
          if (Storage *s = find(st); s && !e)
          {
            s->files.rename_file(i, n);
            s->open.erase(i);
          }
          h(n, i, e);
        });
    });
  }

  void async_delete_files(lt::storage_index_t st, lt::remove_flags_t options,
    std::function<void(const lt::storage_error &)> handler) override
  {
    forgetAll(st);
    afterJobs(st,
      [this, st, options, h = std::move(handler)]() mutable { inner->async_delete_files(st, options, std::move(h)); });
  }

  void async_set_file_priority(lt::storage_index_t st, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
    std::function<void(const lt::storage_error &, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> handler) override
  {
    // The engine may move data of a file whose priority changes: our writes go by the new priorities
    // only once the engine has them.
    afterJobs(st, [this, st, prio = std::move(prio), h = std::move(handler)]() mutable {
      inner->async_set_file_priority(st, std::move(prio),
        [this, st, h = std::move(h)](const lt::storage_error &e, lt::aux::vector<lt::download_priority_t, lt::file_index_t> p) {
          if (Storage *s = find(st))
            s->priorities.assign(p.begin(), p.end());
          h(e, std::move(p));
        });
    });
  }

  void async_clear_piece(lt::storage_index_t st, lt::piece_index_t index, std::function<void(lt::piece_index_t)> handler) override
  {
    if (Storage *s = find(st))
      forget(*s, index);
    afterJobs(st, [this, st, index, h = std::move(handler)]() mutable { inner->async_clear_piece(st, index, std::move(h)); });
  }

  void update_stats_counters(lt::counters &c) const override { inner->update_stats_counters(c); }
  std::vector<lt::open_file_state> get_status(lt::storage_index_t s) const override { return inner->get_status(s); }

  void abort(bool wait) override
  {
    stopLanes();
    observers.clear();
    inner->abort(wait);
  }

  void submit_jobs() override { inner->submit_jobs(); }
  void settings_updated() override
  {
    readSettings();
    inner->settings_updated();
  }
  void free_disk_buffer(char *b) override { delete[] b; }

private:
  // The blocks of a piece as they came, at their place in one buffer, kept for the piece's hash.
  struct Kept
  {
    std::shared_ptr<char[]> data; // the piece's size
    std::map<int, int> blocks;    // start -> length, apart from each other
    int64_t bytes = 0;
  };

  // A block for the writer: its bytes (in a piece's buffer or a copy of its own) and where they go.
  struct Write
  {
    std::vector<Slice> slices;
    std::shared_ptr<char[]> owner;
    char *data = nullptr;
    int64_t length = 0;
    std::function<void(const lt::storage_error &)> handler;
  };

  struct Storage
  {
    lt::storage_holder inner;
    std::map<lt::piece_index_t, Kept> kept;
    lt::file_storage files; // where the files are on disk
    std::string path;
    lt::storage_mode_t mode = lt::storage_mode_sparse;
    std::vector<lt::download_priority_t> priorities;
    std::map<lt::file_index_t, std::shared_ptr<Fd>> open;
  };

  // The blocks written are kept in their piece's buffer until the piece is hashed, so that the hash
  // need not read them back, up to KEEP_MAX bytes of buffers (blocks of many partial pieces at once
  // are read back instead). Answers where the block goes in the buffer (OWNER then holds the
  // buffer), or null. A block that overlaps one already there (the same block again) drops the
  // piece's buffer: the disk then holds the latest bytes, which the hash reads back.
  char *keep(Storage &s, const lt::peer_request &r, std::shared_ptr<char[]> &owner)
  {
    int size = s.files.piece_size(r.piece);
    if (r.start < 0 || r.length <= 0 || r.start + r.length > size)
      return nullptr;
    auto it = s.kept.find(r.piece);
    if (it == s.kept.end())
    {
      if (keptBytes + size > KEEP_MAX)
        return nullptr;
      it = s.kept.emplace(r.piece, Kept{pool->get(size), {}, 0}).first;
      keptBytes += size;
    }
    Kept &k = it->second;
    auto next = k.blocks.lower_bound(r.start);
    bool overlaps = (next != k.blocks.end() && next->first < r.start + r.length) ||
                    (next != k.blocks.begin() && std::prev(next)->first + std::prev(next)->second > r.start);
    if (overlaps)
    {
      forget(s, r.piece);
      return nullptr;
    }
    k.blocks.emplace_hint(next, r.start, r.length);
    k.bytes += r.length;
    owner = k.data;
    return k.data.get() + r.start;
  }

  void forget(Storage &s, lt::piece_index_t piece)
  {
    auto it = s.kept.find(piece);
    if (it == s.kept.end())
      return;
    keptBytes -= s.files.piece_size(piece);
    s.kept.erase(it);
  }

  void forgetAll(lt::storage_index_t st)
  {
    if (Storage *s = find(st))
      while (!s->kept.empty())
        forget(*s, s->kept.begin()->first);
  }

  // The piece's buffer when its blocks cover it whole; null otherwise. The piece is forgotten.
  std::shared_ptr<char[]> takeKept(Storage &s, lt::piece_index_t piece)
  {
    std::shared_ptr<char[]> out;
    auto it = s.kept.find(piece);
    if (it == s.kept.end())
      return out;
    if (it->second.bytes == s.files.piece_size(piece))
      out = it->second.data;
    forget(s, piece);
    return out;
  }

  // The hash of a piece in memory, a page at a time with the pages a little ahead asked of memory
  // first: the processor's own prefetching stops at each page, and the piece's bytes are seldom in
  // this core's cache (they came on another one).
  static lt::sha1_hash hashAhead(const char *data, int64_t length)
  {
    constexpr int64_t STEP = 4096, AHEAD = 4 * STEP, LINE = 64;
    for (int64_t p = 0; p < std::min(AHEAD, length); p += LINE)
      __builtin_prefetch(data + p);
    lt::hasher h;
    for (int64_t at = 0; at < length; at += STEP)
    {
      for (int64_t p = at + AHEAD; p < std::min(at + AHEAD + STEP, length); p += LINE)
        __builtin_prefetch(data + p);
      h.update(data + at, int(std::min(STEP, length - at)));
    }
    return h.final();
  }

  Storage *find(lt::storage_index_t idx)
  {
    auto it = storages.find(idx);
    return it == storages.end() ? nullptr : &it->second;
  }

  lt::download_priority_t priority(const Storage &s, lt::file_index_t f) const
  {
    size_t i = size_t(static_cast<int>(f));
    return i < s.priorities.size() ? s.priorities[i] : lt::default_priority;
  }

  // The request's slices when we serve all of it: blocks touching a skipped file stay the
  // engine's, which keeps its own rules for them.
  bool ours(const Storage &s, lt::piece_index_t piece, int start, int length, std::vector<Slice> &out) const
  {
    if (length <= 0 || piece < lt::piece_index_t(0) || piece >= s.files.end_piece())
      return false;
    for (const lt::file_slice &fs : s.files.map_block(piece, start, length))
    {
      if (!s.files.pad_file_at(fs.file_index) && priority(s, fs.file_index) == lt::dont_download)
        return false;
      out.push_back(Slice{nullptr, fs.file_index, fs.offset, fs.size});
    }
    return !out.empty();
  }

  // Gives every slice of a file its descriptor (pad files none).
  bool open(Storage &s, std::vector<Slice> &slices, bool write, lt::storage_error &error)
  {
    for (Slice &sl : slices)
    {
      if (s.files.pad_file_at(sl.file))
        continue;
      auto it = s.open.find(sl.file);
      if (it == s.open.end() || (write && !it->second->writable))
      {
        if (s.open.size() >= maxOpen)
          s.open.clear(); // slices given a descriptor already hold it
        std::shared_ptr<Fd> fd = openFile(s, sl.file, write, error);
        if (!fd)
          return false;
        it = s.open.insert_or_assign(sl.file, std::move(fd)).first;
      }
      sl.fd = it->second;
    }
    return true;
  }

  std::shared_ptr<Fd> openFile(const Storage &s, lt::file_index_t f, bool write, lt::storage_error &error)
  {
    std::string path = s.files.file_path(f, s.path);
    auto fd = std::make_shared<Fd>();
    fd->path = path;
    // A link in a file's place is never written through (the download set-up replaces those that
    // stay inside the folder and refuses the others): only read, for seeding.
    fd->fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (write ? O_CREAT : 0), 0666);
    if (fd->fd < 0 && errno == ENOENT && write)
    {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
      fd->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    fd->writable = fd->fd >= 0;
    if (fd->fd < 0 && !write && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ELOOP))
      fd->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd->fd < 0)
    {
      error = lt::storage_error(errnoCode(errno), f, lt::operation_t::file_open);
      return nullptr;
    }
    struct stat st;
    if (fd->writable && !write && fstat(fd->fd, &st) == 0 && st.st_nlink > 1)
      fd->writable = false; // a write opens it again, as below
    else if (fd->writable && fstat(fd->fd, &st) == 0 && st.st_nlink > 1)
    {
      // another installation's file too: written as a file of its own (the set-up does this for
      // the files it knows will be written; this is for any other)
      ::close(fd->fd);
      int e = 0;
      fd->fd = breakHardLink(IxPath(path), e) ? ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1;
      fd->writable = fd->fd >= 0;
      if (fd->fd < 0)
      {
        error = lt::storage_error(errnoCode(e ? e : errno), f, lt::operation_t::file_open);
        return nullptr;
      }
    }
    // Allocated storage reserves each file's whole size before its first byte is written.
    int64_t size = s.files.file_size(f);
    if (write && s.mode == lt::storage_mode_allocate && fstat(fd->fd, &st) == 0 && st.st_size < size)
      if (int e = posix_fallocate(fd->fd, 0, off_t(size)); e != 0 && e != EOPNOTSUPP && e != EINVAL)
      {
        error = lt::storage_error(errnoCode(e), f, lt::operation_t::file_fallocate);
        return nullptr;
      }
    return fd;
  }

  static void writeSlices(const std::vector<Slice> &slices, const char *buf, lt::storage_error &error)
  {
    for (const Slice &sl : slices)
    {
      if (sl.fd)
        for (int64_t done = 0; done < sl.size;)
        {
          ssize_t n = ::pwrite(sl.fd->fd, buf + done, size_t(sl.size - done), off_t(sl.offset + done));
          if (n < 0 && errno == EINTR)
            continue;
          if (n <= 0)
          {
            error = lt::storage_error(errnoCode(n < 0 ? errno : ENOSPC), sl.file, lt::operation_t::file_write);
            return;
          }
          done += n;
        }
      buf += sl.size;
    }
  }

  // Bytes past the end of a file are an error, or zeros with ZEROS_PAST_END: a piece not yet all on
  // disk then fails its hash and is fetched again, as with the engine's own storage.
  static void readSlice(const Slice &sl, char *buf, lt::storage_error &error, bool zerosPastEnd)
  {
    if (!sl.fd)
    {
      std::fill(buf, buf + sl.size, 0);
      return;
    }
    for (int64_t done = 0; done < sl.size;)
    {
      ssize_t n = ::pread(sl.fd->fd, buf + done, size_t(sl.size - done), off_t(sl.offset + done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n == 0 && zerosPastEnd)
      {
        std::fill(buf + done, buf + sl.size, 0);
        return;
      }
      if (n <= 0)
      {
        error = n < 0 ? lt::storage_error(errnoCode(errno), sl.file, lt::operation_t::file_read)
                      : lt::storage_error(lt::errors::make_error_code(lt::errors::file_too_short), sl.file,
                          lt::operation_t::file_read);
        return;
      }
      done += n;
    }
  }

  static void readSlices(const std::vector<Slice> &slices, char *buf, lt::storage_error &error)
  {
    for (const Slice &sl : slices)
    {
      readSlice(sl, buf, error, false);
      if (error)
        return;
      buf += sl.size;
    }
  }

  static lt::sha1_hash hashSlices(const std::vector<Slice> &slices, lt::storage_error &error)
  {
    lt::hasher h;
    std::vector<char> buf(BLOCK);
    for (const Slice &sl : slices)
      for (int64_t done = 0; done < sl.size && !error;)
      {
        int64_t n = std::min<int64_t>(BLOCK, sl.size - done);
        readSlice(Slice{sl.fd, sl.file, sl.offset + done, n}, buf.data(), error, true);
        h.update(buf.data(), int(n));
        done += n;
      }
    return error ? lt::sha1_hash() : h.final();
  }

  // A thread and its jobs, run in the order they came. The first is the writer: blocks reach the
  // disk in the order they arrived (within the few milliseconds it gathers), so a volume that fills
  // up, or a process that is killed, keeps the pieces that came first. The others hash pieces (each after the writes queued before it)
  // and read blocks. A lane takes all its waiting jobs at once; the writer writes neighbouring
  // blocks of a file with one call and hands their completions back together.
  struct Job
  {
    std::function<void()> run; // or a block to write
    Write write;
    bool afterWrites = false; // RUN only needs the writes queued before it done: later ones may go first
  };

  struct Lane
  {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> jobs;
    int64_t writeBytes = 0; // of the blocks queued
    int barriers = 0;       // jobs queued that later writes wait for
    bool stopping = false;
    std::thread thread;
  };

  // A piece whose blocks are all in memory, waiting to be hashed with others, a piece per vector
  // lane. The writer queues them and hands them on in groups that fill the lanes: a kernel's round
  // costs as much with one lane busy as with all of them. What is left over waits for the next
  // pieces, HASH_GROUP_WAIT at most.
  struct PendingHash
  {
    lt::storage_index_t st;
    lt::piece_index_t piece;
    std::shared_ptr<char[]> kept;
    int size = 0;
    std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> handler;
    std::chrono::steady_clock::time_point queued;
  };

  void queueHash(PendingHash h)
  {
    std::lock_guard<std::mutex> g(hashLock);
    h.queued = std::chrono::steady_clock::now();
    if (pendingHashes.empty())
      hashesDue = h.queued + HASH_GROUP_WAIT;
    pendingHashes.push_back(std::move(h));
  }

  // When the writer has to hand on what waits, or max(): read by the writer alone.
  std::chrono::steady_clock::time_point hashDeadline()
  {
    std::lock_guard<std::mutex> g(hashLock);
    return pendingHashes.empty() ? std::chrono::steady_clock::time_point::max() : hashesDue;
  }

  // ALL: a job waits for every hash handed on so far, or the writer stops.
  void dispatchHashes(bool all)
  {
    auto group = std::make_shared<std::vector<PendingHash>>();
    {
      std::lock_guard<std::mutex> g(hashLock);
      if (pendingHashes.empty())
        return;
      // whole groups from the front (the oldest), and the rest once its first has waited long enough
      const size_t count = pendingHashes.size();
      size_t take = all ? count : count - count % sha1Lanes();
      if (take < count && std::chrono::steady_clock::now() >= pendingHashes[take].queued + HASH_GROUP_WAIT)
        take = count;
      if (take == 0)
        return;
      if (take == pendingHashes.size())
        group->swap(pendingHashes);
      else
      {
        auto cut = pendingHashes.begin() + std::ptrdiff_t(take);
        group->assign(std::make_move_iterator(pendingHashes.begin()), std::make_move_iterator(cut));
        pendingHashes.erase(pendingHashes.begin(), cut);
        hashesDue = pendingHashes.front().queued + HASH_GROUP_WAIT;
      }
    }
    PendingHash &first = group->front();
    push(worker(first.st, first.piece), [this, group] {
      std::vector<IxdSha1Job> jobs;
      std::vector<std::array<uint8_t, 20>> digests(group->size());
      for (size_t i = 0; i < group->size(); i++)
      {
        const PendingHash &p = (*group)[i];
        jobs.push_back(IxdSha1Job{reinterpret_cast<const uint8_t *>(p.kept.get()), size_t(p.size), digests[i].data()});
      }
      sha1Many(jobs.data(), jobs.size());
      for (size_t i = 0; i < group->size(); i++)
      {
        PendingHash &p = (*group)[i];
        p.kept.reset(); // back to the pool before the engine asks for the next piece's buffer
        lt::sha1_hash hash(reinterpret_cast<const char *>(digests[i].data()));
        boost::asio::post(ioc, [h = std::move(p.handler), piece = p.piece, hash] { h(piece, hash, lt::storage_error()); });
      }
    });
  }

  Lane &writer() { return *lanes[0]; }
  Lane &worker(lt::storage_index_t st, lt::piece_index_t piece)
  {
    size_t k = size_t(static_cast<int>(st)) * 7919u + size_t(static_cast<int>(piece));
    return *lanes[1 + k % (lanes.size() - 1)];
  }

  void push(Lane &l, Job job)
  {
    {
      std::lock_guard<std::mutex> g(l.lock);
      if (!l.stopping)
      {
        // else the lane is awake: it empties the queue before it waits, and the writer gathers
        // blocks until it has enough or a job waits for it
        bool wake = l.jobs.empty();
        if (!job.run)
        {
          wake = wake || (l.writeBytes < GATHER && l.writeBytes + job.write.length >= GATHER);
          l.writeBytes += job.write.length;
        }
        else if (!job.afterWrites)
        {
          l.barriers++;
          wake = true;
        }
        l.jobs.push_back(std::move(job));
        if (wake)
          l.wake.notify_one();
        return;
      }
    }
    // after abort: nothing is in flight any more
    std::deque<Job> one;
    one.push_back(std::move(job));
    runJobs(one);
    if (&l == &writer())
      dispatchHashes(true);
  }

  void push(Lane &l, std::function<void()> job, bool afterWrites = false) { push(l, Job{std::move(job), Write(), afterWrites}); }
  void pushWrite(Write w) { push(writer(), Job{nullptr, std::move(w), false}); }

  // Runs THEN on the network thread once the writes queued before it are done.
  void afterWrites(std::function<void()> then)
  {
    push(
      writer(), [this, then = std::move(then)]() mutable { boost::asio::post(ioc, std::move(then)); }, true);
  }

  // Runs THEN on the network thread once every job queued before it is done (the hashes the writer
  // hands on included), with the storage's descriptors closed.
  void afterJobs(lt::storage_index_t st, std::function<void()> then)
  {
    auto last = std::make_shared<std::function<void()>>(std::move(then));
    push(writer(), [this, st, last] {
      dispatchHashes(true);
      auto left = std::make_shared<std::atomic<size_t>>(lanes.size() - 1);
      for (size_t i = 1; i < lanes.size(); i++)
        push(*lanes[i], [this, st, left, last] {
          if (--*left == 0)
            boost::asio::post(ioc, [this, st, last] {
              if (Storage *s = find(st))
                s->open.clear();
              (*last)();
            });
        });
    });
  }

  void wakeObservers()
  {
    std::vector<std::shared_ptr<lt::disk_observer>> w;
    w.swap(observers);
    for (auto &o : w)
      if (o)
        o->on_disk();
  }

  void work(Lane &l)
  {
    std::unique_lock<std::mutex> g(l.lock);
    const bool isWriter = &l == &writer();
    for (;;)
    {
      auto ready = [&] { return l.stopping || !l.jobs.empty(); };
      if (!isWriter)
        l.wake.wait(g, ready);
      else if (!l.wake.wait_until(g, hashDeadline(), ready))
      {
        // the pieces left over waited long enough for others
        g.unlock();
        dispatchHashes(false);
        g.lock();
        continue;
      }
      if (l.jobs.empty())
      {
        if (isWriter)
        {
          g.unlock();
          dispatchHashes(true); // the workers run them, or this thread once they have stopped
        }
        return;
      }
      if (isWriter)
        l.wake.wait_for(g, GATHER_WAIT,
          [&] { return l.stopping || l.barriers > 0 || l.writeBytes == 0 || l.writeBytes >= GATHER; });
      std::deque<Job> jobs;
      jobs.swap(l.jobs);
      l.writeBytes = 0;
      l.barriers = 0;
      g.unlock();
      runJobs(jobs);
      if (isWriter)
        dispatchHashes(false);
      g.lock();
    }
  }

  // The writes go first, neighbours in a file together (blocks of pieces fetched side by side
  // arrive interleaved; the bytes of one place keep their order) and the files in the order they
  // came; a job that only needs the writes before it done runs after them, the others where they
  // stand.
  void runJobs(std::deque<Job> &jobs)
  {
    std::vector<Job *> writes, after;
    std::vector<const Fd *> files; // of the writes, in the order each first came
    auto flush = [&] {
      files.clear();
      std::vector<std::pair<size_t, Job *>> ranked;
      ranked.reserve(writes.size());
      for (Job *j : writes)
      {
        const Fd *f = j->write.slices[0].fd.get();
        size_t r = size_t(std::find(files.begin(), files.end(), f) - files.begin());
        if (r == files.size())
          files.push_back(f);
        ranked.emplace_back(r, j);
      }
      std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first < b.first : a.second->write.slices[0].offset < b.second->write.slices[0].offset;
      });
      for (size_t i = 0; i < ranked.size(); i++)
        writes[i] = ranked[i].second;
      for (size_t i = 0; i < writes.size();)
      {
        size_t end = i + 1;
        while (end < writes.size() && end - i < IOV_RUN && follows(writes[end - 1]->write, writes[end]->write))
          end++;
        writeRun(writes, i, end);
        i = end;
      }
      writes.clear();
      for (Job *j : after)
        j->run();
      after.clear();
    };
    for (Job &j : jobs)
    {
      if (!j.run)
        writes.push_back(&j);
      else if (j.afterWrites)
        after.push_back(&j);
      else
      {
        flush();
        j.run();
      }
    }
    flush();
  }

  // B continues A in the same file, each in one file.
  static bool follows(const Write &a, const Write &b)
  {
    if (a.slices.size() != 1 || b.slices.size() != 1)
      return false;
    const Slice &x = a.slices[0], &y = b.slices[0];
    return x.fd && x.fd == y.fd && x.offset + x.size == y.offset;
  }

  // Writes the blocks [BEGIN, END) of JOBS (one block, or neighbours in one file) and hands their
  // completions to the network thread in one go.
  void writeRun(const std::vector<Job *> &jobs, size_t begin, size_t end)
  {
    std::vector<std::pair<std::function<void(const lt::storage_error &)>, lt::storage_error>> done;
    done.reserve(end - begin);
    int64_t bytes = 0;
    bool written = false;
    const Write &head = jobs[begin]->write;
    if (head.slices.size() == 1 && head.slices[0].fd)
    {
      std::vector<iovec> iov;
      int64_t total = 0;
      bool aligned = head.slices[0].offset % PAGE == 0;
      for (size_t k = begin; k < end; k++)
      {
        const Write &w = jobs[k]->write;
        aligned = aligned && reinterpret_cast<uintptr_t>(w.data) % PAGE == 0 && w.length % PAGE == 0;
        if (!iov.empty() && static_cast<char *>(iov.back().iov_base) + iov.back().iov_len == w.data)
          iov.back().iov_len += size_t(w.length);
        else
          iov.push_back(iovec{w.data, size_t(w.length)});
        total += w.length;
      }
      Fd &fd = *head.slices[0].fd;
      // (small writes past the cache cost more than copies into it; and while the device lags
      // behind, as when it writes back other files, the cache takes the blocks without a wait)
      aligned = aligned && total % PAGE == 0 && total >= DIRECT_MIN && queuedBytes.load() <= highWater / 2;
      int e = aligned ? writeAll(directFd(fd), iov, head.slices[0].offset, total) : EINVAL;
      if (e == EINVAL && aligned && fd.direct >= 0)
      {
        ::close(fd.direct); // the file system takes no such writes of these blocks
        fd.direct = -1;
      }
      if (e == EINVAL)
        e = writeAll(fd.fd, iov, head.slices[0].offset, total);
      written = e == 0;
    }
    for (size_t k = begin; k < end; k++)
    {
      Write &w = jobs[k]->write;
      lt::storage_error e;
      if (!written)
        writeSlices(w.slices, w.data, e); // one by one, so that an error goes to its block
      bytes += w.length;
      w.owner.reset();
      done.emplace_back(std::move(w.handler), e);
    }
    boost::asio::post(ioc, [done = std::move(done)] {
      for (const auto &[h, e] : done)
        h(e);
    });
    if (queuedBytes.fetch_sub(bytes) - bytes <= highWater / 2 && observersWaiting.exchange(false))
      boost::asio::post(ioc, [this] { wakeObservers(); });
  }

  // The descriptor for writes past the page cache, opened on first use; -1 without one.
  static int directFd(Fd &fd)
  {
    if (fd.direct == -2)
    {
      fd.direct = ::open(fd.path.c_str(), O_WRONLY | O_DIRECT | O_NOFOLLOW | O_CLOEXEC);
      if (fd.direct < 0)
        fd.direct = -1;
    }
    return fd.direct;
  }

  // All of IOV at OFFSET: 0, or the error (nothing is known then of what was written); EINVAL for
  // no descriptor.
  static int writeAll(int fd, std::vector<iovec> &iov, int64_t offset, int64_t total)
  {
    if (fd < 0)
      return EINVAL;
    size_t first = 0;
    while (total > 0)
    {
      ssize_t n = ::pwritev(fd, iov.data() + first, int(std::min<size_t>(iov.size() - first, IOV_MAX)), off_t(offset));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return n < 0 ? errno : ENOSPC;
      offset += n;
      total -= n;
      for (size_t left = size_t(n); left > 0 && first < iov.size();)
      {
        if (left >= iov[first].iov_len)
        {
          left -= iov[first].iov_len;
          first++;
        }
        else
        {
          iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
          iov[first].iov_len -= left;
          left = 0;
        }
      }
    }
    return 0;
  }

  void stopLanes()
  {
    for (auto &l : lanes)
    {
      std::lock_guard<std::mutex> g(l->lock);
      l->stopping = true;
      l->wake.notify_one();
    }
    for (auto &l : lanes)
      if (l->thread.joinable())
        l->thread.join();
  }

  void readSettings()
  {
    maxOpen = size_t(std::max(settings.get_int(lt::settings_pack::file_pool_size), 1));
    highWater = std::max<int64_t>(settings.get_int(lt::settings_pack::max_queued_disk_bytes), HIGH_WATER_MIN);
  }

  static constexpr int64_t BLOCK = 256 * 1024;
  // Room for the device's pauses: writes past the page cache wait for it, and below this the engine
  // goes on receiving while they do (with less, blocks went through the cache at 1 GB/s, at a fifth
  // more CPU per byte).
  static constexpr int64_t HIGH_WATER_MIN = 32 << 20;
  static constexpr size_t IOV_RUN = 256; // blocks written with one call at most
  static constexpr int64_t PAGE = 4096;
  static constexpr int64_t DIRECT_MIN = 256 << 10; // bytes written past the page cache at once at least
  // the writer waits up to GATHER_WAIT for GATHER bytes of blocks
  static constexpr int64_t GATHER = 1 << 20;
  static constexpr std::chrono::milliseconds GATHER_WAIT{5};

  lt::io_context &ioc;
  const lt::settings_interface &settings;
  // Set on the network thread when the session's settings change, read by the workers too.
  std::atomic<size_t> maxOpen{1};    // descriptors kept per storage: the session's file pool size
  std::atomic<int64_t> highWater{0}; // queued bytes of writes above which the engine waits
  static constexpr int64_t KEEP_MAX = 64 << 20;
  static constexpr std::chrono::milliseconds HASH_GROUP_WAIT{30};
  std::mutex hashLock; // the writer's, and the network thread's after abort
  std::vector<PendingHash> pendingHashes;
  std::chrono::steady_clock::time_point hashesDue; // of the first piece waiting
  int64_t keptBytes = 0;                           // of piece buffers kept for their hash (network thread)
  std::chrono::steady_clock::time_point lastWrite; // of a block (network thread)
  static constexpr std::chrono::seconds IDLE{10};
  std::unique_ptr<lt::disk_interface> inner;
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>(); // outlives the jobs holding its buffers
  std::map<lt::storage_index_t, Storage> storages;                   // network thread only
  std::vector<std::shared_ptr<lt::disk_observer>> observers;         // network thread only
  std::atomic<int64_t> queuedBytes{0};
  std::atomic<bool> observersWaiting{false};
  std::vector<std::unique_ptr<Lane>> lanes;
};
} // namespace

std::shared_ptr<lt::plugin> ixdWebRequestsPlugin() { return std::make_shared<WebRequestsPlugin>(); }

lt::disk_io_constructor_type ixdFileDiskIoConstructor()
{
  return [](lt::io_context &ioc, const lt::settings_interface &s, lt::counters &c) {
    return std::unique_ptr<lt::disk_interface>(new FileDiskIo(ioc, s, c));
  };
}
