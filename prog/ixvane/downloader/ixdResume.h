#pragma once
// Resume data the downloader builds for a torrent it adds, and the mapping from torrent layout
// files to package entries. Rule: no piece is claimed present that the files on disk do not hold.
#include "ixvane/base/ixPath.h"
#include <cstdint>
#include <libtorrent/fwd.hpp>
#include <vector>

class IxEvent;

// Block size of the engine's requests; "blocks per piece" is counted in it.
constexpr int IXD_BLOCK_SIZE = 16384;

// The number of non-padding layout files before index (0 and a log line for a bad index).
uint32_t packageIndexOfTorrentFile(int index, const lt::file_storage &layout);

// Fills out with resume data for the torrent. selection: the action's flags (four to a word,
// Action::testBit) over selectionCount entries. present: a flag per piece, or empty to derive
// the pieces from the selected files found complete on disk. False when stop was set.
bool buildResumeEntry(lt::entry &out, const IxPath &projectFolder, const lt::torrent_info &torrent,
  const lt::file_storage &layout, const std::vector<uint32_t> &selection, uint64_t selectionCount,
  const std::vector<bool> &present, IxEvent *stop);
