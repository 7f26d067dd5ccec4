#pragma once
// Test seam of the downloader's actions floor (tests include it; the launcher and tools use the face).
// Resume data the downloader builds for a torrent it adds, and the mapping from torrent layout
// files to package entries. Rule: no piece is claimed present that the files on disk do not hold.
#include "ixvane/base/ixPath.h"
#include <cstdint>
#include <libtorrent/fwd.hpp>
#include <vector>

class IxEvent;

// Block size of the engine's requests; "blocks per piece" is counted in it.
constexpr int IXD_BLOCK_SIZE = 16384;

// The package entry of each layout file and the layout file of each entry, made once per layout: a
// lookup that walks the file list makes a tree of many small files quadratic in its file count.
class IxdLayoutIndex
{
public:
  IxdLayoutIndex() = default;
  explicit IxdLayoutIndex(const lt::file_storage &layout);
  // The number of non-padding layout files before LAYOUT_INDEX (0 and a log line for a bad index).
  uint32_t packageIndex(int layoutIndex) const;
  // The layout file of package entry PACKAGE_INDEX; -1 past the last entry.
  int layoutIndex(size_t packageIndex) const;

private:
  std::vector<uint32_t> entryBefore; // per layout file, and one past the last
  std::vector<int> layoutOf;         // per package entry
};

// Fills out with resume data for the torrent. selection: the action's flags (four to a word,
// Action::testBit) over selectionCount entries. present: a flag per piece, or empty to derive
// the pieces from the selected files found complete on disk. False when stop was set.
bool buildResumeEntry(lt::entry &out, const IxPath &projectFolder, const lt::torrent_info &torrent,
  const lt::file_storage &layout, const std::vector<uint32_t> &selection, uint64_t selectionCount,
  const std::vector<bool> &present, IxEvent *stop);
