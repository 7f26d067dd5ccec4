#pragma once
// One writer per installation folder across processes: an advisory lock on a small file in the shared
// installations registry folder (never inside the game folder, which purify would clean). The actions of one
// process share the lock, so the action manager's own rules decide between them; so do the writes outside
// the actions (files the scripts save or remove), but an action that writes the folder and such a write
// exclude each other. An action that only reads it (a download while it seeds) admits them.
#include "ixvane/base/ixPath.h"

#include <atomic>
#include <string>

class IxdFolderLock
{
public:
  IxdFolderLock() = default;
  ~IxdFolderLock() { release(); }
  IxdFolderLock(const IxdFolderLock &) = delete;
  IxdFolderLock &operator=(const IxdFolderLock &) = delete;

  // Who holds the lock in this process.
  enum Holder
  {
    ACTION,
    FILE_WRITE,
  };

  // Takes the lock of FOLDER in REGISTRY without waiting. False, with ERROR naming the folder and the
  // holding process, when another process holds it, or when holders of the other kind of this process do.
  // Without a registry folder the folder stays unguarded (logged) and the answer is true; a registry that
  // cannot hold the lock file (not a folder, not writable) answers false with ERROR naming it.
  bool acquire(const IxPath &registry, const std::string &folder, std::string &error, Holder as = ACTION);
  void release();
  bool held() const { return !key.empty(); }

  // An action holder that now only reads the folder: file writes of this process are admitted beside it.
  // Another process is still refused.
  void markReading();
  // Back to writing: no new file write is admitted, and those under way are waited for, up to WAIT_MS.
  // False, still reading, with ERROR naming the folder, when they have not ended by then. True at once for
  // a holder that is not reading (or holds nothing).
  bool markWriting(int waitMs, std::string &error);
  bool reading() const { return readOnly.load(); }

  // REGISTRY / (SHA-1 of the resolved absolute folder) + ".lock".
  static IxPath lockFile(const IxPath &registry, const std::string &folder);
  // FOLDER made absolute with its existing part resolved through links, so that every name of one
  // folder gives one lock.
  static std::string resolvedFolder(const std::string &folder);

private:
  std::string key;
  std::string name; // the folder as the holder named it, for refusals
  Holder kind = ACTION;
  std::atomic<bool> readOnly{false};
};
