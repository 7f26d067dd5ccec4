// Resume data. Derived pieces are conservative: a piece counts as present only when every real
// file it touches is selected and has its full size on disk, so a piece shared with a missing
// or foreign file is left for the engine to fetch or check.
#include "ixvane/downloader/actions/ixdResume.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/downloader/project/ixdProject.h"
#include <algorithm>
#include <climits>
#include <libtorrent/entry.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

// Prepares libtorrent resume data from a torrent's layout and the files on disk. IxdLayoutIndex
// numbers the non-padding files, which gives the positions used in the selection flags.
// buildResumeEntry walks the layout once to fill its per-file lists, and derives the pieces when
// the caller passes no flags. It returns false as soon as it sees the stop event set, leaving out
// only partly filled.
IxdLayoutIndex::IxdLayoutIndex(const lt::file_storage &layout)
{
  entryBefore.reserve(size_t(layout.num_files()) + 1);
  for (lt::file_index_t i : layout.file_range())
  {
    // For the files A, padding, B, entryBefore ends as 0, 1, 1, 2 and layoutOf as 0, 2. A padding
    // file thus shares the number of the next real file.
    entryBefore.push_back(uint32_t(layoutOf.size()));
    if (!layout.pad_file_at(i))
      layoutOf.push_back(static_cast<int>(i));
  }
  entryBefore.push_back(uint32_t(layoutOf.size()));
}

uint32_t IxdLayoutIndex::packageIndex(int layoutIndex) const
{
  // An index equal to the file count is accepted and gives the number of package entries.
  if (layoutIndex < 0 || size_t(layoutIndex) >= entryBefore.size())
  {
    IxLog::printf("Wrong torrent file index %d", layoutIndex);
    return 0;
  }
  return entryBefore[size_t(layoutIndex)];
}

int IxdLayoutIndex::layoutIndex(size_t packageIndex) const
{
  return packageIndex < layoutOf.size() ? layoutOf[packageIndex] : -1;
}

// Pieces [first, last] that the byte range [offset, offset + size) of file i covers.
static bool pieceRange(const lt::file_storage &layout, lt::file_index_t i, int64_t size, int &first, int &last)
{
  if (size <= 0)
    return false;
  int64_t start = layout.file_offset(i);
  first = int(start / layout.piece_length());
  // The end is exclusive, hence the - 1: with 16384-byte pieces, offset 0 and size 32768 give
  // pieces 0 to 1, not 2.
  last = int((start + size - 1) / layout.piece_length());
  return true;
}

bool buildResumeEntry(lt::entry &out, const IxPath &projectFolder, const lt::torrent_info &torrent,
  const lt::file_storage &layout, const std::vector<uint32_t> &selection, uint64_t selectionCount,
  const std::vector<bool> &present, IxEvent *stop)
{
  const int pieces = layout.num_pieces();
  const bool derive = present.empty();
  std::vector<bool> held(derive ? size_t(pieces) : 0, false), vetoed(derive ? size_t(pieces) : 0, false);

  out = lt::entry::dictionary_type();
  out["file-format"] = "libtorrent resume file";
  out["file-version"] = 1;
  out["info-hash"] = torrent.info_hashes().v1.to_string();
  out["libtorrent-version"] = "1.1.13.0";
  for (const char *key : {"total_uploaded", "total_downloaded", "active_time", "finished_time", "seeding_time", "num_seeds",
         "num_downloaders", "upload_rate_limit", "download_rate_limit"})
    out[key] = 0;
  out["max_connections"] = INT_MAX;
  out["max_uploads"] = INT_MAX;
  for (const char *key : {"sequential_download", "paused", "auto_managed", "seed_mode", "super_seeding"})
    out[key] = 0;
  int pieceLength = layout.piece_length();
  // Pieces of 65536 bytes give 4, and pieces shorter than a block give 1.
  out["blocks per piece"] = pieceLength > 0 ? pieceLength / std::min(pieceLength, IXD_BLOCK_SIZE) : 0;
  out["trackers"] = lt::entry::list_type();

  // Layout paths start with a component for the project folder itself, so they are joined to its
  // parent.
  IxPath saveFolder = IxPath::folder(projectFolder.str());
  if (stop && stop->isSet())
    return false;

  // One element per layout file, padding included, so that list positions match file indexes.
  lt::entry::list_type mapped, priorities, sizes;
  const IxdLayoutIndex index(layout);
  for (lt::file_index_t i : layout.file_range())
  {
    uint32_t p = index.packageIndex(static_cast<int>(i));
    std::string path = layout.file_path(i);
    mapped.emplace_back(path);
    bool pad = layout.pad_file_at(i);
    int64_t size = 0, mtime = 0;
    if (pad)
    {
      size = layout.file_size(i);
      mtime = int64_t(layout.mtime(i));
    }
    else
    {
      IxPath onDisk = IxPath::join(saveFolder, path);
      // A file that is not there keeps size 0 and time 0 in the list.
      int64_t s = IxFs::exists(onDisk) ? IxFs::fileSize(onDisk) : -1;
      if (s >= 0)
      {
        size = s;
        mtime = int64_t(IxFs::fileTime(onDisk));
      }
    }
    lt::entry::list_type pair;
    pair.emplace_back(size);
    pair.emplace_back(mtime);
    sizes.emplace_back(pair);

    // Padding is ruled out first, because its p would pick the flag of the next real file.
    bool selected = !pad && IxdProject::Action::testBit(selection, selectionCount, p);
    priorities.emplace_back(selected ? 1 : 0);
    if (derive && !pad)
    {
      int first, last;
      bool complete = selected && size == layout.file_size(i);
      // Neighbouring files can share a piece. If one is complete and the other missing, the piece
      // is marked in both vectors, and the veto wins below.
      if (pieceRange(layout, i, layout.file_size(i), first, last))
        for (int k = first; k <= last && k < pieces; k++)
          (complete ? held : vetoed)[size_t(k)] = true;
    }
    if (stop && stop->isSet())
      return false;
  }
  out["mapped_files"] = mapped;
  out["file_priority"] = priorities;
  out["file sizes"] = sizes;
  std::string bits(size_t(std::max(pieces, 0)), '\0');
  for (int k = 0; k < pieces; k++)
  {
    // Pieces past the end of present count as absent, and so does a derived piece that no real
    // file touches.
    bool on = derive ? held[size_t(k)] && !vetoed[size_t(k)] : size_t(k) < present.size() && present[size_t(k)];
    bits[size_t(k)] = on ? 3 : 0;
  }
  out["pieces"] = bits;
  return true;
}
