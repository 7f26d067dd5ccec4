#pragma once
// Verifies installed files against the torrent's piece hashes, piece by piece, so that a
// download can start from what is already right on disk.
#include "ixvane/downloader/ixdProject.h"
#include "ixvane/downloader/ixdUnpack.h"
#include <libtorrent/fwd.hpp>
#include <vector>

class IxdPieceChecker
{
public:
  // root: the project folder; a layout file lives at root + its layout path less the first component.
  IxdPieceChecker(const lt::torrent_info &torrent, const IxPath &root);
  ~IxdPieceChecker() { closeFile(); }
  IxdPieceChecker(const IxdPieceChecker &) = delete;
  IxdPieceChecker &operator=(const IxdPieceChecker &) = delete;

  bool checkPiece(int piece);
  bool openFile(int layoutIndex);
  void closeFile();
  IxPath filePath(int layoutIndex) const;

private:
  bool hash(int piece, size_t bytesRead);

  const lt::torrent_info &torrent;
  IxPath root;
  IxdFileReader reader;
  int openIndex = -1;
  std::vector<uint8_t> buffer;
};

// The files check of a download: verifies every selected file of the action's project.
// complete and partly hold a flag per package entry, verified a flag per piece; flags past a
// set's size are never written. False only when the action's stop event interrupted it.
bool checkSelectedFiles(IxdProject::Action &action, const lt::torrent_info &torrent, std::vector<bool> &complete,
  std::vector<bool> &verified, std::vector<bool> &partly);
