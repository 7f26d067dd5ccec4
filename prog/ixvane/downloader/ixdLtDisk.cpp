// pread/pwrite disk I/O over the engine's own: block reads and writes go to open descriptors kept per
// file, and piece hashes are computed on a worker thread. The engine's pread/pwrite back end opens
// and closes the file for every 16 KiB block and hashes on the network thread, which then carries
// a whole download. Everything else stays the engine's: blocks touching skipped files, and the
// files check, priorities, moves, renames and deletes, which first wait for the hashes in flight
// and close our descriptors.
#include "ixvane/downloader/ixdLt.h"

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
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

// The engine's web connection can hand over a request it has already taken off its queue (seen
// with pad files completing a piece): the request may lie in memory just freed, whose bytes glibc
// leaves as they were. It is read once, before anything here allocates, and unchecked by the
// address sanitizer, as the engine's own reads of it are.
__attribute__((no_sanitize("address"), noinline)) lt::peer_request takeRequest(const lt::peer_request &r)
{
  return r;
}

class FileDiskIo final : public lt::disk_interface, public lt::buffer_allocator_interface
{
public:
  FileDiskIo(lt::io_context &ioc, const lt::settings_interface &s, lt::counters &c) :
    ioc(ioc), settings(s), inner(lt::posix_disk_io_constructor(ioc, s, c)), worker([this] { work(); })
  {
    readSettings();
  }

  ~FileDiskIo() override { stopWorker(); }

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

  // Calls already waiting for the hashes still find the storage; the engine gives the index out
  // again only once the erase has given it back.
  void remove_torrent(lt::storage_index_t idx) override
  {
    queue([this, idx] { boost::asio::post(ioc, [this, idx] { storages.erase(idx); }); });
  }

  void async_read(lt::storage_index_t st, const lt::peer_request &request,
    std::function<void(lt::disk_buffer_holder, const lt::storage_error &)> handler, lt::disk_job_flags_t flags) override
  {
    const lt::peer_request r = takeRequest(request);
    Storage *s = find(st);
    std::vector<Slice> slices;
    lt::storage_error error;
    if (!s || !ours(*s, r.piece, r.start, r.length, slices))
      return inner->async_read(st, r, std::move(handler), flags);
    char *buf = new char[size_t(r.length)];
    if (open(*s, slices, false, error))
      readSlices(slices, buf, error);
    lt::disk_buffer_holder holder(*this, buf, r.length);
    if (error)
      holder.reset();
    boost::asio::post(ioc, [h = std::move(handler), b = std::move(holder), error]() mutable { h(std::move(b), error); });
  }

  bool async_write(lt::storage_index_t st, const lt::peer_request &request, const char *buf,
    std::shared_ptr<lt::disk_observer> o, std::function<void(const lt::storage_error &)> handler,
    lt::disk_job_flags_t flags) override
  {
    const lt::peer_request r = takeRequest(request);
    Storage *s = find(st);
    std::vector<Slice> slices;
    if (!s || !ours(*s, r.piece, r.start, r.length, slices))
      return inner->async_write(st, r, buf, std::move(o), std::move(handler), flags);
    lt::storage_error error;
    if (open(*s, slices, true, error))
      writeSlices(slices, buf, error);
    boost::asio::post(ioc, [h = std::move(handler), error] { h(error); });
    return false;
  }

  void async_hash(lt::storage_index_t st, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2, lt::disk_job_flags_t flags,
    std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> handler) override
  {
    Storage *s = find(st);
    std::vector<Slice> slices;
    if (!s || !v2.empty() || !(flags & lt::disk_interface::v1_hash) ||
        !ours(*s, piece, 0, s->files.piece_size(piece), slices))
      return inner->async_hash(st, piece, v2, flags, std::move(handler));
    lt::storage_error error;
    if (!open(*s, slices, false, error))
    {
      boost::asio::post(ioc, [h = std::move(handler), piece, error] { h(piece, lt::sha1_hash(), error); });
      return;
    }
    queue([this, piece, slices = std::move(slices), h = std::move(handler)]() mutable {
      lt::storage_error e;
      lt::sha1_hash hash = hashSlices(slices, e);
      boost::asio::post(ioc, [h = std::move(h), piece, hash, e] { h(piece, hash, e); });
    });
  }

  void async_hash2(lt::storage_index_t s, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
    std::function<void(lt::piece_index_t, const lt::sha256_hash &, const lt::storage_error &)> handler) override
  {
    inner->async_hash2(s, piece, offset, flags, std::move(handler));
  }

  void async_move_storage(lt::storage_index_t st, std::string p, lt::move_flags_t flags,
    std::function<void(lt::status_t, const std::string &, const lt::storage_error &)> handler) override
  {
    afterHashes(st, [this, st, p = std::move(p), flags, h = std::move(handler)]() mutable {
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
    afterHashes(st, [this, st, h = std::move(handler)]() mutable { inner->async_release_files(st, std::move(h)); });
  }

  void async_check_files(lt::storage_index_t st, const lt::add_torrent_params *resume,
    lt::aux::vector<std::string, lt::file_index_t> links,
    std::function<void(lt::status_t, const lt::storage_error &)> handler) override
  {
    if (Storage *s = find(st))
      s->open.clear();
    inner->async_check_files(st, resume, std::move(links), std::move(handler));
  }

  void async_stop_torrent(lt::storage_index_t st, std::function<void()> handler) override
  {
    afterHashes(st, [this, st, h = std::move(handler)]() mutable { inner->async_stop_torrent(st, std::move(h)); });
  }

  void async_rename_file(lt::storage_index_t st, lt::file_index_t index, std::string name,
    std::function<void(const std::string &, lt::file_index_t, const lt::storage_error &)> handler) override
  {
    afterHashes(st, [this, st, index, name = std::move(name), h = std::move(handler)]() mutable {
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
    afterHashes(st, [this, st, options, h = std::move(handler)]() mutable {
      inner->async_delete_files(st, options, std::move(h));
    });
  }

  void async_set_file_priority(lt::storage_index_t st, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
    std::function<void(const lt::storage_error &, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> handler)
    override
  {
    // The engine may move data of a file whose priority changes: our writes go by the new priorities
    // only once the engine has them.
    afterHashes(st, [this, st, prio = std::move(prio), h = std::move(handler)]() mutable {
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
    afterHashes(st, [this, st, index, h = std::move(handler)]() mutable {
      inner->async_clear_piece(st, index, std::move(h));
    });
  }

  void update_stats_counters(lt::counters &c) const override { inner->update_stats_counters(c); }
  std::vector<lt::open_file_state> get_status(lt::storage_index_t s) const override { return inner->get_status(s); }

  void abort(bool wait) override
  {
    stopWorker();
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
  struct Storage
  {
    lt::storage_holder inner;
    lt::file_storage files; // where the files are on disk
    std::string path;
    lt::storage_mode_t mode = lt::storage_mode_sparse;
    std::vector<lt::download_priority_t> priorities;
    std::map<lt::file_index_t, std::shared_ptr<Fd>> open;
  };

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

  // worker thread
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

  // Runs THEN on the network thread once every hash queued before has been posted, with the
  // storage's descriptors closed.
  void afterHashes(lt::storage_index_t st, std::function<void()> then)
  {
    queue([this, st, then = std::move(then)]() mutable {
      boost::asio::post(ioc, [this, st, then = std::move(then)] {
        if (Storage *s = find(st))
          s->open.clear();
        then();
      });
    });
  }

  void queue(std::function<void()> job)
  {
    {
      std::lock_guard<std::mutex> l(lock);
      if (!stopping)
      {
        jobs.push_back(std::move(job));
        wake.notify_one();
        return;
      }
    }
    job(); // after abort: nothing is in flight any more
  }

  void work()
  {
    std::unique_lock<std::mutex> l(lock);
    for (;;)
    {
      wake.wait(l, [&] { return stopping || !jobs.empty(); });
      if (jobs.empty())
        return;
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }

  void stopWorker()
  {
    {
      std::lock_guard<std::mutex> l(lock);
      stopping = true;
      wake.notify_one();
    }
    if (worker.joinable())
      worker.join();
  }

  void readSettings() { maxOpen = size_t(std::max(settings.get_int(lt::settings_pack::file_pool_size), 1)); }

  static constexpr int64_t BLOCK = 256 * 1024;

  lt::io_context &ioc;
  const lt::settings_interface &settings;
  size_t maxOpen = 1; // descriptors kept per storage: the session's file pool size
  std::unique_ptr<lt::disk_interface> inner;
  std::map<lt::storage_index_t, Storage> storages; // network thread only
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread worker;
};
} // namespace

lt::disk_io_constructor_type ixdFileDiskIoConstructor()
{
  return [](lt::io_context &ioc, const lt::settings_interface &s, lt::counters &c) {
    return std::unique_ptr<lt::disk_interface>(new FileDiskIo(ioc, s, c));
  };
}
