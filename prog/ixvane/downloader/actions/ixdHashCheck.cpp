// Piece-hash check of local files. A piece's bytes in pad files are zeros; a missing file or a
// short read only clears flags, nothing here is an error.
#include "ixvane/downloader/actions/ixdHashCheck.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixSys.h"
#include "ixvane/downloader/actions/ixdResume.h"
#include "ixvane/downloader/package/ixdSha1Lanes.h"
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>
#include <mutex>
#include <sys/stat.h>
#include <thread>

IxdPieceChecker::IxdPieceChecker(const lt::torrent_info &torrent, const IxPath &root) :
  torrent(torrent), root(root), buffer(size_t(std::max(torrent.piece_length(), 0)), 0)
{}

IxPath IxdPieceChecker::filePath(int layoutIndex) const
{
  return IxPath::withoutFirstComponent(IxPath(torrent.files().file_path(lt::file_index_t(layoutIndex))).str());
}

bool IxdPieceChecker::openFile(int layoutIndex)
{
  if (layoutIndex == openIndex)
    return true;
  const lt::file_storage &fs = torrent.files();
  openIndex = -1;
  if (!reader.open(IxPath::join(root, filePath(layoutIndex).str()), fs.file_size(lt::file_index_t(layoutIndex)), 0))
    return false;
  openIndex = layoutIndex;
  return true;
}

void IxdPieceChecker::closeFile()
{
  reader.close();
  openIndex = -1;
}

bool IxdPieceChecker::hashIndexValid(int piece) const
{
  // Piece hashes of a v1 torrent, 20 bytes each in piece order.
  size_t tableSize = size_t(torrent.num_pieces()) * 20;
  if (piece < 0 || size_t(piece) * 20 + 20 > tableSize)
  {
    IxLog::printf("Piece #%u lays out of %zu bytes piece hash", unsigned(piece), tableSize);
    return false;
  }
  return true;
}

bool IxdPieceChecker::pieceMatches(const lt::torrent_info &torrent, int piece, const uint8_t *data, size_t bytesRead)
{
  size_t pieceSize = size_t(torrent.files().piece_size(lt::piece_index_t(piece)));
  IxBytes digest = bytesRead == pieceSize ? sha1OfBuffer(data, bytesRead) : sha1OfPaddedBuffer(data, bytesRead, pieceSize);
  lt::sha1_hash want = torrent.hash_for_piece(lt::piece_index_t(piece));
  return memcmp(digest.data(), want.data(), 20) == 0;
}

bool IxdPieceChecker::readPiece(int piece, uint8_t *out, size_t &bytesRead)
{
  bytesRead = 0;
  const lt::file_storage &fs = torrent.files();
  if (piece < 0 || piece >= fs.num_pieces())
  {
    IxLog::printf("Wrong piece id %u", unsigned(piece));
    return false;
  }
  int pieceSize = fs.piece_size(lt::piece_index_t(piece));
  std::vector<lt::file_slice> slices = fs.map_block(lt::piece_index_t(piece), 0, pieceSize);
  if (slices.empty())
  {
    IxLog::printf("Wrong piece id %u", unsigned(piece));
    return false;
  }
  size_t full = buffer.size();
  bool single = slices.size() == 1 || (slices.size() == 2 && fs.pad_file_at(slices[1].file_index));
  if (single)
  {
    const lt::file_slice &s = slices[0];
    int index = int(static_cast<int>(s.file_index));
    if (fs.pad_file_at(s.file_index))
    {
      std::memset(out, 0, full);
      return true;
    }
    if (!openFile(index))
      return false;
    std::memset(out + s.size, 0, full - size_t(s.size));
    if (!reader.readAt(out, s.offset, size_t(s.size)))
      return false;
    bytesRead = size_t(s.size);
    return true;
  }
  size_t offset = 0;
  for (const lt::file_slice &s : slices)
  {
    if (fs.pad_file_at(s.file_index))
    {
      std::memset(out + offset, 0, size_t(s.size));
      offset += size_t(s.size);
      continue;
    }
    if (!openFile(int(static_cast<int>(s.file_index))))
      return false;
    if (offset == 0)
      std::memset(out + s.size, 0, full - size_t(s.size));
    if (!reader.readAt(out + offset, s.offset, size_t(s.size)))
      return false;
    offset += size_t(s.size);
  }
  bytesRead = offset;
  return true;
}

bool IxdPieceChecker::checkPiece(int piece)
{
  size_t bytesRead = 0;
  if (!readPiece(piece, buffer.data(), bytesRead))
    return false;
  return hashIndexValid(piece) && pieceMatches(torrent, piece, buffer.data(), bytesRead);
}

static void setFlag(std::vector<bool> &flags, size_t i, bool v)
{
  if (i < flags.size())
    flags[i] = v;
}

namespace
{
// One piece in flight: read and hashed by a worker.
struct HashSlot
{
  enum State
  {
    Free,
    Queued,
    Done
  };
  std::vector<uint8_t> data;
  int piece = 0;
  size_t bytes = 0;
  size_t file = 0; // index into the run of files still waiting for verdicts
  bool ok = false;
  State state = Free;
};

// Reads and hashes slots on a few threads, each with its own reader: one reader alone cannot keep
// several hash threads busy. The checking thread hands out the pieces in layout order and takes the
// verdicts back in that order. A thread takes a batch of pieces, reads them all and hashes them
// together, one per vector lane; it waits for a whole batch unless the checking thread is waiting
// itself. With one hash thread the checking thread reads and hashes each batch itself: a pinned
// process then runs no threads that only take turns with it on the same CPU.
class HashWorkers
{
public:
  HashWorkers(const lt::torrent_info &torrent, const IxPath &root, unsigned threads, size_t batch) :
    torrent(torrent), root(root), batch(std::max<size_t>(batch, 1))
  {
    if (threads <= 1)
      inlineReader = std::make_unique<IxdPieceChecker>(torrent, root);
    else
      for (unsigned i = 0; i < threads; i++)
        workers.emplace_back([this] { work(); });
  }
  ~HashWorkers()
  {
    {
      std::lock_guard<std::mutex> l(lock);
      quit = true;
    }
    wake.notify_all();
    for (std::thread &t : workers)
      t.join();
  }

  void post(HashSlot &s)
  {
    if (inlineReader)
    {
      s.state = HashSlot::Queued;
      queue.push_back(&s);
      if (queue.size() >= batch)
        hashInline();
      return;
    }
    bool full;
    {
      std::lock_guard<std::mutex> l(lock);
      s.state = HashSlot::Queued;
      queue.push_back(&s);
      full = queue.size() >= batch;
    }
    if (full)
      wake.notify_one();
  }
  void waitDone(HashSlot &s)
  {
    if (inlineReader)
    {
      if (s.state != HashSlot::Done)
        hashInline();
      return;
    }
    std::unique_lock<std::mutex> l(lock);
    if (s.state == HashSlot::Done)
      return;
    // no more pieces come until this one is back: a part batch goes now
    waiting = true;
    wake.notify_all();
    done.wait(l, [&] { return s.state == HashSlot::Done; });
    waiting = false;
  }

private:
  void hashInline()
  {
    std::vector<HashSlot *> taken(queue.begin(), queue.end());
    queue.clear();
    hash(*inlineReader, taken);
    for (HashSlot *s : taken)
      s->state = HashSlot::Done;
  }
  void hash(IxdPieceChecker &reader, std::vector<HashSlot *> &slots)
  {
    const lt::file_storage &fs = torrent.files();
    std::vector<IxdSha1Job> jobs;
    std::vector<std::array<uint8_t, 20>> digests(slots.size());
    std::vector<HashSlot *> hashed;
    for (size_t i = 0; i < slots.size(); i++)
    {
      HashSlot &s = *slots[i];
      s.ok = false;
      if (s.data.size() != reader.pieceBufferSize())
        s.data.resize(reader.pieceBufferSize());
      if (!reader.readPiece(s.piece, s.data.data(), s.bytes) || !reader.hashIndexValid(s.piece))
        continue;
      // past what was read the buffer holds zeros, which is what the piece's pad files hold
      size_t pieceSize = size_t(fs.piece_size(lt::piece_index_t(s.piece)));
      jobs.push_back(IxdSha1Job{s.data.data(), pieceSize, digests[hashed.size()].data()});
      hashed.push_back(&s);
    }
    sha1Many(jobs.data(), jobs.size());
    for (size_t i = 0; i < hashed.size(); i++)
    {
      lt::sha1_hash want = torrent.hash_for_piece(lt::piece_index_t(hashed[i]->piece));
      hashed[i]->ok = memcmp(digests[i].data(), want.data(), 20) == 0;
    }
  }
  void work()
  {
    IxdPieceChecker reader(torrent, root);
    std::vector<HashSlot *> taken;
    std::unique_lock<std::mutex> l(lock);
    for (;;)
    {
      wake.wait(l, [&] { return quit || queue.size() >= batch || (waiting && !queue.empty()); });
      if (queue.empty())
        return;
      taken.clear();
      while (!queue.empty() && taken.size() < batch)
      {
        taken.push_back(queue.front());
        queue.pop_front();
      }
      if (queue.size() >= batch)
        wake.notify_one();
      l.unlock();
      hash(reader, taken);
      l.lock();
      for (HashSlot *s : taken)
        s->state = HashSlot::Done;
      done.notify_all();
    }
  }

  const lt::torrent_info &torrent;
  IxPath root;
  size_t batch;
  std::unique_ptr<IxdPieceChecker> inlineReader;
  std::mutex lock;
  std::condition_variable wake, done;
  std::deque<HashSlot *> queue;
  bool quit = false, waiting = false;
  std::vector<std::thread> workers;
};

// A selected file whose verdicts are still coming; settled in layout order once its last piece
// is back, so the flags are written in the order a one-piece-at-a-time check writes them.
struct PendingFile
{
  uint32_t entry = 0;
  IxPath path;
  int64_t size = 0;
  int first = 0, last = -1;
  bool exists = false;
  int left = 0; // pieces not yet back
  bool all = true, any = false;
};

// A file the check can read. A dangling link or a folder where the file goes holds none of its pieces:
// it reads as missing instead of failing (and being logged) piece by piece.
bool readableFile(const IxPath &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Pieces read ahead of their verdicts at most, in bytes.
static constexpr size_t CHECK_READ_AHEAD_BYTES = size_t(96) << 20;

unsigned checkHashThreads(unsigned cpus)
{
  // Beside the hash threads the checking thread only hands out pieces and settles files; more
  // than eight readers gain nothing on one disk.
  return cpus <= 1 ? 1 : std::clamp(cpus - 1, 2u, 8u);
}

bool checkSelectedFiles(IxdProject::Action &action, const lt::torrent_info &torrent, std::vector<bool> &complete,
  std::vector<bool> &verified, std::vector<bool> &partly)
{
  IxdProject *project = action.project;
  const lt::file_storage &fs = torrent.files();
  const IxdLayoutIndex index(fs);
  size_t selected = 0;
  for (uint64_t i = 0; i < action.selectionCount; i++)
    selected += action.isSelected(i);
  IxLog::printf("Checking %zu of %zu files...", selected, size_t(action.selectionCount));
  auto start = std::chrono::steady_clock::now();

  IxdPieceChecker checker(torrent, project->folder);
  IxPath parent = IxPath::folder(project->folder.str());
  int64_t total = 0, done = 0;
  for (lt::file_index_t i : fs.file_range())
    if (!fs.pad_file_at(i) && action.isSelected(index.packageIndex(static_cast<int>(i))))
      total += fs.file_size(i);

  // Pieces are handed out in layout order, read and hashed on the workers in batches of a piece
  // per vector lane; the ring of slots bounds the read-ahead (and its memory) to a batch and a
  // little more per worker.
  unsigned threads = checkHashThreads(IxSys::usableCpus());
  IxLog::printf("Hashing pieces on %u thread%s", threads, threads == 1 ? "" : "s");
  size_t pieceBytes = std::max<size_t>(checker.pieceBufferSize(), 1);
  size_t batch = std::clamp<size_t>(CHECK_READ_AHEAD_BYTES / pieceBytes / (threads + 1), 1, sha1Lanes());
  size_t ringSize = threads == 1 ? batch : std::clamp<size_t>(CHECK_READ_AHEAD_BYTES / pieceBytes, 2, threads * (batch + 1) + 2);
  std::vector<HashSlot> ring(ringSize);
  std::deque<PendingFile> files;
  size_t settledFiles = 0; // files popped off the front so far; slot.file counts from the start
  uint64_t posted = 0, taken = 0;

  auto settle = [&](PendingFile &f) {
    if (!f.exists)
    {
      setFlag(complete, f.entry, false);
      setFlag(partly, f.entry, false);
      for (int p = f.first; p <= f.last; p++)
        setFlag(verified, size_t(p), false);
      return;
    }
    if (!f.all)
    {
      setFlag(partly, f.entry, f.any);
      setFlag(complete, f.entry, false);
      return;
    }
    if (truncateToSize(f.path, f.size))
    {
      setFlag(partly, f.entry, f.any);
      setFlag(complete, f.entry, true);
    }
    else
    {
      if (f.last >= f.first)
        setFlag(verified, size_t(f.last), false);
      setFlag(partly, f.entry, f.first != f.last);
      setFlag(complete, f.entry, false);
    }
  };
  auto settleReady = [&] {
    while (!files.empty() && files.front().left == 0)
    {
      settle(files.front());
      files.pop_front();
      settledFiles++;
    }
  };

  bool stopped = false;
  {
    HashWorkers workers(torrent, project->folder, threads, batch);
    auto takeOne = [&] {
      HashSlot &s = ring[taken % ringSize];
      workers.waitDone(s);
      PendingFile &f = files[s.file - settledFiles];
      setFlag(verified, size_t(s.piece), s.ok);
      f.all = f.all && s.ok;
      f.any = f.any || s.ok;
      f.left--;
      s.state = HashSlot::Free;
      taken++;
      settleReady();
    };

    for (lt::file_index_t i : fs.file_range())
    {
      if (fs.pad_file_at(i))
        continue;
      uint32_t b = index.packageIndex(static_cast<int>(i));
      if (!action.isSelected(b))
        continue;
      project->notifyProgress(total ? float(double(done) * 100 / double(total)) : 0.f);
      PendingFile f;
      f.entry = b;
      f.path = IxPath::join(parent, fs.file_path(i));
      f.size = fs.file_size(i);
      f.first = int(static_cast<int>(fs.map_file(i, 0, 0).piece));
      f.last = f.size > 0 ? int(static_cast<int>(fs.map_file(i, f.size - 1, 1).piece)) : f.first - 1;
      f.exists = readableFile(f.path);
      f.left = f.exists ? std::max(f.last - f.first + 1, 0) : 0;
      files.push_back(f);
      size_t fileNumber = settledFiles + files.size() - 1;
      settleReady();
      if (f.exists)
        for (int p = f.first; p <= f.last; p++)
        {
          if (action.stopEvent.isSet())
          {
            stopped = true;
            break;
          }
          if (posted - taken == ringSize)
            takeOne();
          HashSlot &s = ring[posted % ringSize];
          s.piece = p;
          s.file = fileNumber;
          posted++;
          workers.post(s);
        }
      if (stopped)
        break;
      done += f.size;
    }
    if (!stopped)
      while (taken < posted)
        takeOne();
    else
      while (taken < posted)
        workers.waitDone(ring[taken++ % ringSize]);
  }
  checker.closeFile();
  if (stopped)
    return false;
  settleReady();

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  IxLog::printf("Files checked for %u.%03u seconds", unsigned(ms / 1000), unsigned(ms % 1000));
  project->notifyProgress(100);
  return true;
}
