// Piece-hash check of local files. A piece's bytes in pad files are zeros; a missing file or a
// short read only clears flags, nothing here is an error.
#include "ixvane/downloader/ixdHashCheck.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/ixdResume.h"
#include <chrono>
#include <cstring>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

// Keeps only a reference to the torrent, which must outlive the checker. The buffer holds one full
// piece and is reused for each check.
IxdPieceChecker::IxdPieceChecker(const lt::torrent_info &torrent, const IxPath &root) :
  torrent(torrent), root(root), buffer(size_t(std::max(torrent.piece_length(), 0)), 0)
{}

// Drops the torrent's own top folder, because root already stands for it: "Game/data/a.bin"
// becomes "data/a.bin".
IxPath IxdPieceChecker::filePath(int layoutIndex) const
{
  return IxPath::withoutFirstComponent(IxPath(torrent.files().file_path(lt::file_index_t(layoutIndex))).str());
}

bool IxdPieceChecker::openFile(int layoutIndex)
{
  // Neighbouring pieces mostly lie in one file, so the reader stays open between calls and is
  // reopened only when the index changes.
  if (layoutIndex == openIndex)
    return true;
  const lt::file_storage &fs = torrent.files();
  // Cleared before the attempt, so that a failed open cannot leave the old index looking current.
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

bool IxdPieceChecker::hash(int piece, size_t bytesRead)
{
  // Piece hashes of a v1 torrent, 20 bytes each in piece order.
  size_t tableSize = size_t(torrent.num_pieces()) * 20;
  // With 3 pieces the table has 60 bytes: piece 2 ends at 60 and passes, piece 3 would end at 80
  // and is refused.
  if (piece < 0 || size_t(piece) * 20 + 20 > tableSize)
  {
    IxLog::printf("Piece #%u lays out of %zu bytes piece hash", unsigned(piece), tableSize);
    return false;
  }
  size_t pieceSize = size_t(torrent.files().piece_size(lt::piece_index_t(piece)));
  // When fewer bytes were read than the piece holds, the rest is hashed as zeros, which is how a
  // trailing pad file gets in without being read.
  IxBytes digest = bytesRead == pieceSize ? sha1OfBuffer(buffer.data(), bytesRead)
                                          : sha1OfPaddedBuffer(buffer.data(), bytesRead, pieceSize);
  lt::sha1_hash want = torrent.hash_for_piece(lt::piece_index_t(piece));
  return memcmp(digest.data(), want.data(), 20) == 0;
}

// Maps the piece to its file slices and hashes them together. Files that share the piece are read
// whether selected or not, so an absent neighbour makes the piece fail.
bool IxdPieceChecker::checkPiece(int piece)
{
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
  // One file, optionally followed by padding, needs a single read. For a 16384-byte piece with
  // 10000 file bytes and 6384 of padding, 10000 are read and hash() supplies the zeros.
  bool single = slices.size() == 1 || (slices.size() == 2 && fs.pad_file_at(slices[1].file_index));
  if (single)
  {
    const lt::file_slice &s = slices[0];
    int index = int(static_cast<int>(s.file_index));
    if (fs.pad_file_at(s.file_index))
    {
      std::memset(buffer.data(), 0, buffer.size());
      return hash(piece, 0);
    }
    if (!openFile(index))
      return false;
    std::memset(buffer.data() + s.size, 0, buffer.size() - size_t(s.size));
    if (!reader.readAt(buffer.data(), s.offset, size_t(s.size)))
      return false;
    return hash(piece, size_t(s.size));
  }
  // Slices are laid end to end in the buffer: 5000 bytes of one file, 3000 of padding and 8384 of
  // another start at 0, 5000 and 8000, and offset ends at the full 16384.
  size_t offset = 0;
  for (const lt::file_slice &s : slices)
  {
    if (fs.pad_file_at(s.file_index))
    {
      std::memset(buffer.data() + offset, 0, size_t(s.size));
      offset += size_t(s.size);
      continue;
    }
    if (!openFile(int(static_cast<int>(s.file_index))))
      return false;
    if (offset == 0)
      std::memset(buffer.data() + s.size, 0, buffer.size() - size_t(s.size));
    if (!reader.readAt(buffer.data() + offset, s.offset, size_t(s.size)))
      return false;
    offset += size_t(s.size);
  }
  return hash(piece, offset);
}

static void setFlag(std::vector<bool> &flags, size_t i, bool v)
{
  if (i < flags.size())
    flags[i] = v;
}

// Sums the selected sizes for the progress figure, then checks each selected file's pieces in
// layout order. A piece shared by two selected files is checked for both, and the later result
// stands in verified.
bool checkSelectedFiles(IxdProject::Action &action, const lt::torrent_info &torrent, std::vector<bool> &complete,
  std::vector<bool> &verified, std::vector<bool> &partly)
{
  IxdProject *project = action.project;
  const lt::file_storage &fs = torrent.files();
  size_t selected = 0;
  for (uint64_t i = 0; i < action.selectionCount; i++)
    selected += action.isSelected(i);
  IxLog::printf("Checking %zu of %zu files...", selected, size_t(action.selectionCount));
  auto start = std::chrono::steady_clock::now();

  IxdPieceChecker checker(torrent, project->folder);
  IxPath parent = IxPath::folder(project->folder.str());
  int64_t total = 0, done = 0;
  for (lt::file_index_t i : fs.file_range())
    if (!fs.pad_file_at(i) && action.isSelected(packageIndexOfTorrentFile(int(static_cast<int>(i)), fs)))
      total += fs.file_size(i);

  for (lt::file_index_t i : fs.file_range())
  {
    if (fs.pad_file_at(i))
      continue;
    uint32_t b = packageIndexOfTorrentFile(int(static_cast<int>(i)), fs);
    if (!action.isSelected(b))
      continue;
    // Counts the bytes of files already finished, so it moves once per file: 300 of 1200 bytes
    // gives 25.
    project->notifyProgress(total ? float(double(done) * 100 / double(total)) : 0.f);
    IxPath path = IxPath::join(parent, fs.file_path(i));
    int64_t size = fs.file_size(i);
    int first = int(static_cast<int>(fs.map_file(i, 0, 0).piece));
    // In 16384-byte pieces, a file of 20000 bytes starting at 10000 ends at byte 29999 and spans
    // pieces 0 to 1. An empty file gets last = first - 1, so the piece loops do not run.
    int last = size > 0 ? int(static_cast<int>(fs.map_file(i, size - 1, 1).piece)) : first - 1;
    if (!IxFs::exists(path))
    {
      setFlag(complete, b, false);
      setFlag(partly, b, false);
      // Pieces shared with neighbouring files are cleared too, since they cannot be whole without
      // this file.
      for (int p = first; p <= last; p++)
        setFlag(verified, size_t(p), false);
    }
    else
    {
      bool all = true, any = false;
      for (int p = first; p <= last; p++)
      {
        // Tested before each piece, so a stop need not wait for a large file to end. Flags set so
        // far remain.
        if (action.stopEvent.isSet())
        {
          checker.closeFile();
          return false;
        }
        bool ok = checker.checkPiece(p);
        setFlag(verified, size_t(p), ok);
        all = all && ok;
        any = any || ok;
      }
      // Also reached by an existing empty file, for which any stays false: it ends complete but
      // not partly.
      if (all)
      {
        checker.closeFile();
        // Matching hashes cover only the first size bytes, so a longer file passes them too; it
        // counts as complete only once its length is settled. The reader is closed first.
        if (truncateToSize(path, size))
        {
          setFlag(partly, b, any);
          setFlag(complete, b, true);
        }
        else
        {
          // Gives up the last piece so the file is not taken as finished. The test spares an empty
          // file, whose last would be the piece before its own.
          if (last >= first)
            setFlag(verified, size_t(last), false);
          // With pieces 4 to 6, 4 and 5 still count, so the file is partly there; with a single
          // piece nothing is left.
          setFlag(partly, b, first != last);
          setFlag(complete, b, false);
        }
      }
      else
      {
        setFlag(partly, b, any);
        setFlag(complete, b, false);
      }
    }
    done += size;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  IxLog::printf("Files checked for %u.%03u seconds", unsigned(ms / 1000), unsigned(ms % 1000));
  // The loop reports only before each file, so the end has to be reported here.
  project->notifyProgress(100);
  return true;
}
