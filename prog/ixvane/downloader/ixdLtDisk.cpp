// pread/pwrite disk I/O over the engine's own: block reads and writes go to open descriptors kept per
// file, off the network thread, which then only does network work: writes on a writer thread in the
// order the blocks came, piece hashes and reads on a pool of workers. The engine's pread/pwrite back
// end opens and closes the file for every 16 KiB block and runs it all on the network thread, which
// then carries a whole download. Everything else stays the engine's: blocks touching skipped files,
// and the files check, priorities, moves, renames and deletes, which first wait for the jobs in
// flight and close our descriptors.
#include "ixvane/downloader/ixdLt.h"

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
struct Fd
{
  int fd = -1;
  bool writable = false;
  ~Fd()
  {
    if (fd >= 0)
      ::close(fd);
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

// The engine's web connection hands a received block to the disk I/O by a reference into its queue
// of requests, after it has taken the block off that queue (and freed the queue's chunk, every few
// dozen blocks). The request is therefore followed here by the plugin interface: each range the
// connection asks for is noted when it is written, and when a block of the connection arrives (the
// plugin's on_piece, which carries the block's bytes and comes just before the write) the next
// block of those ranges is what the write gets. A block's start may run past its piece while the
// piece length is not known here; the write folds it back.
struct Harvested
{
  const lt::disk_observer *conn = nullptr;
  lt::peer_request block;
};
thread_local Harvested harvested; // the network thread's block in hand

class WebRequests final : public lt::peer_plugin
{
public:
  explicit WebRequests(const lt::disk_observer *conn) : conn(conn) {}

  bool write_request(const lt::peer_request &r) override
  {
    ranges.push_back(r);
    return false;
  }

  bool on_piece(const lt::peer_request &, lt::span<const char> buf) override
  {
    harvested = Harvested();
    if (ranges.empty())
      return false;
    lt::peer_request &front = ranges.front();
    harvested = Harvested{conn, lt::peer_request{front.piece, front.start + taken, int(buf.size())}};
    taken += int(buf.size());
    if (taken >= front.length)
    {
      ranges.pop_front();
      taken = 0;
    }
    return false;
  }

private:
  const lt::disk_observer *conn;
  std::deque<lt::peer_request> ranges;
  int taken = 0; // bytes of the front range arrived
};

struct WebRequestsTorrent final : lt::torrent_plugin
{
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &pc) override
  {
    if (pc.type() != lt::connection_type::url_seed)
      return nullptr;
    std::shared_ptr<lt::peer_connection> c = pc.native_handle();
    return c ? std::make_shared<WebRequests>(c.get()) : nullptr;
  }
};

struct WebRequestsPlugin final : lt::plugin
{
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle &, lt::client_data_t) override
  {
    return std::make_shared<WebRequestsTorrent>();
  }
};

class FileDiskIo final : public lt::disk_interface, public lt::buffer_allocator_interface
{
public:
  FileDiskIo(lt::io_context &ioc, const lt::settings_interface &s, lt::counters &c) :
    ioc(ioc), settings(s), inner(lt::posix_disk_io_constructor(ioc, s, c))
  {
    readSettings();
    // one writer and at least one worker for hashes and reads
    int n = std::clamp(s.get_int(lt::settings_pack::aio_threads), 2, std::max(int(std::thread::hardware_concurrency()), 2));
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
    afterJobs(idx, [this, idx] { storages.erase(idx); });
  }

  void async_read(lt::storage_index_t st, const lt::peer_request &r,
    std::function<void(lt::disk_buffer_holder, const lt::storage_error &)> handler, lt::disk_job_flags_t flags) override
  {
    Storage *s = find(st);
    std::vector<Slice> slices;
    lt::storage_error error;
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

  // The engine's buffer lives only for this call: the block is copied and written by the writer.
  // Above the high-water mark of queued bytes the engine is told to stop reading from its
  // peers until the queue has drained to half of it.
  bool async_write(lt::storage_index_t st, const lt::peer_request &request, const char *buf,
    std::shared_ptr<lt::disk_observer> o, std::function<void(const lt::storage_error &)> handler,
    lt::disk_job_flags_t flags) override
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
    std::vector<Slice> slices;
    if (!s || !ours(*s, r.piece, r.start, r.length, slices))
      return inner->async_write(st, r, buf, std::move(o), std::move(handler), flags);
    lt::storage_error error;
    if (!open(*s, slices, true, error))
    {
      boost::asio::post(ioc, [h = std::move(handler), error] { h(error); });
      return false;
    }
    int64_t length = r.length;
    std::shared_ptr<char[]> copy(new char[size_t(length)]);
    std::memcpy(copy.get(), buf, size_t(length));
    keep(*s, r, copy);
    queuedBytes += length;
    push(writer(), [this, slices = std::move(slices), copy = std::move(copy), length, h = std::move(handler)]() mutable {
      lt::storage_error e;
      writeSlices(slices, copy.get(), e);
      copy.reset();
      boost::asio::post(ioc, [h = std::move(h), e] { h(e); });
      if (queuedBytes.fetch_sub(length) - length <= highWater / 2 && observersWaiting.exchange(false))
        boost::asio::post(ioc, [this] { wakeObservers(); });
    });
    if (queuedBytes.load() <= highWater)
      return false;
    observers.push_back(std::move(o));
    observersWaiting = true;
    // the workers may have drained the queue meanwhile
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
      afterWrites([this, st, piece, flags, h = std::move(handler)]() mutable {
        inner->async_hash(st, piece, {}, flags, std::move(h));
      });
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
    std::vector<Kept> blocks = takeKept(*s, piece);
    push(writer(), [this, st, piece, slices = std::move(slices), blocks = std::move(blocks), h = std::move(handler)]() mutable {
      push(worker(st, piece), [this, piece, slices = std::move(slices), blocks = std::move(blocks), h = std::move(h)]() mutable {
        lt::storage_error e;
        lt::sha1_hash hash = blocks.empty() ? hashSlices(slices, e) : hashKept(blocks);
        boost::asio::post(ioc, [h = std::move(h), piece, hash, e] { h(piece, hash, e); });
      });
    });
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
    afterJobs(st, [this, st, options, h = std::move(handler)]() mutable {
      inner->async_delete_files(st, options, std::move(h));
    });
  }

  void async_set_file_priority(lt::storage_index_t st, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
    std::function<void(const lt::storage_error &, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> handler)
    override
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
    afterJobs(st, [this, st, index, h = std::move(handler)]() mutable {
      inner->async_clear_piece(st, index, std::move(h));
    });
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
  // A block as it came, kept for its piece's hash.
  struct Kept
  {
    std::shared_ptr<char[]> data;
    int length = 0;
  };

  struct Storage
  {
    lt::storage_holder inner;
    std::map<lt::piece_index_t, std::map<int, Kept>> kept; // piece -> its blocks by offset
    lt::file_storage files; // where the files are on disk
    std::string path;
    lt::storage_mode_t mode = lt::storage_mode_sparse;
    std::vector<lt::download_priority_t> priorities;
    std::map<lt::file_index_t, std::shared_ptr<Fd>> open;
  };

  // The blocks written are kept until their piece is hashed, so that the hash need not read them
  // back, up to KEEP_MAX bytes (blocks of many partial pieces at once are read back instead).
  void keep(Storage &s, const lt::peer_request &r, const std::shared_ptr<char[]> &data)
  {
    if (keptBytes + r.length > KEEP_MAX)
      return;
    Kept &k = s.kept[r.piece][r.start];
    keptBytes += r.length - k.length;
    k = Kept{data, r.length};
  }

  void forget(Storage &s, lt::piece_index_t piece)
  {
    auto it = s.kept.find(piece);
    if (it == s.kept.end())
      return;
    for (const auto &b : it->second)
      keptBytes -= b.second.length;
    s.kept.erase(it);
  }

  void forgetAll(lt::storage_index_t st)
  {
    if (Storage *s = find(st))
      while (!s->kept.empty())
        forget(*s, s->kept.begin()->first);
  }

  // The piece's blocks when they cover it whole, in order; empty otherwise. The piece is forgotten.
  std::vector<Kept> takeKept(Storage &s, lt::piece_index_t piece)
  {
    std::vector<Kept> out;
    auto it = s.kept.find(piece);
    if (it == s.kept.end())
      return out;
    int64_t at = 0;
    for (const auto &[start, b] : it->second)
    {
      if (start != at)
        break;
      out.push_back(b);
      at += b.length;
    }
    if (at != s.files.piece_size(piece))
      out.clear();
    forget(s, piece);
    return out;
  }

  static lt::sha1_hash hashKept(const std::vector<Kept> &blocks)
  {
    lt::hasher h;
    for (const Kept &b : blocks)
      h.update(b.data.get(), b.length);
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
    fd->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (write ? O_CREAT : 0), 0666);
    if (fd->fd < 0 && errno == ENOENT && write)
    {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
      fd->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }
    fd->writable = fd->fd >= 0;
    if (fd->fd < 0 && !write && (errno == EACCES || errno == EPERM || errno == EROFS))
      fd->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd->fd < 0)
    {
      error = lt::storage_error(errnoCode(errno), f, lt::operation_t::file_open);
      return nullptr;
    }
    // Allocated storage reserves each file's whole size before its first byte is written.
    struct stat st;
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
  // disk in the order they arrived, so a volume that fills up, or a process that is killed, keeps
  // the pieces that came first. The others hash pieces (each after the writes queued before it)
  // and read blocks.
  struct Lane
  {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
  };

  Lane &writer() { return *lanes[0]; }
  Lane &worker(lt::storage_index_t st, lt::piece_index_t piece)
  {
    size_t k = size_t(static_cast<int>(st)) * 7919u + size_t(static_cast<int>(piece));
    return *lanes[1 + k % (lanes.size() - 1)];
  }

  void push(Lane &l, std::function<void()> job)
  {
    {
      std::lock_guard<std::mutex> g(l.lock);
      if (!l.stopping)
      {
        l.jobs.push_back(std::move(job));
        l.wake.notify_one();
        return;
      }
    }
    job(); // after abort: nothing is in flight any more
  }

  // Runs THEN on the network thread once the writes queued before it are done.
  void afterWrites(std::function<void()> then)
  {
    push(writer(), [this, then = std::move(then)]() mutable { boost::asio::post(ioc, std::move(then)); });
  }

  // Runs THEN on the network thread once every job queued before it is done (the hashes the writer
  // hands on included), with the storage's descriptors closed.
  void afterJobs(lt::storage_index_t st, std::function<void()> then)
  {
    auto last = std::make_shared<std::function<void()>>(std::move(then));
    push(writer(), [this, st, last] {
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
    for (;;)
    {
      l.wake.wait(g, [&] { return l.stopping || !l.jobs.empty(); });
      if (l.jobs.empty())
        return;
      std::function<void()> job = std::move(l.jobs.front());
      l.jobs.pop_front();
      g.unlock();
      job();
      g.lock();
    }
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
    highWater = std::max<int64_t>(settings.get_int(lt::settings_pack::max_queued_disk_bytes), 8 << 20);
  }

  static constexpr int64_t BLOCK = 256 * 1024;

  lt::io_context &ioc;
  const lt::settings_interface &settings;
  size_t maxOpen = 1;  // descriptors kept per storage: the session's file pool size
  int64_t highWater = 0; // queued bytes of writes above which the engine waits
  static constexpr int64_t KEEP_MAX = 64 << 20;
  int64_t keptBytes = 0; // of blocks kept for their hash (network thread)
  std::unique_ptr<lt::disk_interface> inner;
  std::map<lt::storage_index_t, Storage> storages; // network thread only
  std::vector<std::shared_ptr<lt::disk_observer>> observers; // network thread only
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
