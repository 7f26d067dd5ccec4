#pragma once
// Test seam of the downloader's actions floor (tests include it; the launcher and tools use the face).
// Verifies installed files against the torrent's piece hashes, piece by piece, so that a
// download can start from what is already right on disk.
#include "ixvane/downloader/project/ixdProject.h"
#include "ixvane/downloader/package/ixdUnpack.h"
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

  // The two halves of checkPiece, so that hashing can run on other threads. readPiece fills
  // out (a full piece length) and answers the bytes that count, zeros after them; false when
  // the piece has no slices or a file could not be read. hashIndexValid logs a piece outside
  // the hash table; pieceMatches needs no checker state and may run on any thread.
  bool readPiece(int piece, uint8_t *out, size_t &bytesRead);
  bool hashIndexValid(int piece) const;
  static bool pieceMatches(const lt::torrent_info &torrent, int piece, const uint8_t *data, size_t bytesRead);
  size_t pieceBufferSize() const { return buffer.size(); }

private:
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
// Threads that read and hash pieces in a files check on cpus usable CPUs; 1 means the checking
// thread does it itself.
unsigned checkHashThreads(unsigned cpus);
