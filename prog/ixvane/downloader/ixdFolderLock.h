#pragma once
// One writer per installation folder across processes: an advisory lock on a small file in the shared
// installations registry folder (never inside the game folder, which purify would clean). Holders in one
// process share the lock, so the action manager's own rules decide between them.
#include "ixvane/base/ixPath.h"

#include <string>

class IxdFolderLock
{
public:
  IxdFolderLock() = default;
  ~IxdFolderLock() { release(); }
  IxdFolderLock(const IxdFolderLock &) = delete;
  IxdFolderLock &operator=(const IxdFolderLock &) = delete;

  // Takes the lock of FOLDER in REGISTRY without waiting. False, with ERROR naming the folder and the
  // holding process, when another process holds it. Without a registry folder, or when the lock file
  // cannot be used, the folder stays unguarded (logged) and the answer is true.
  bool acquire(const IxPath &registry, const std::string &folder, std::string &error);
  void release();
  bool held() const { return !key.empty(); }

  // REGISTRY / (SHA-1 of the resolved absolute folder) + ".lock".
  static IxPath lockFile(const IxPath &registry, const std::string &folder);
  // FOLDER made absolute with its existing part resolved through links, so that every name of one
  // folder gives one lock.
  static std::string resolvedFolder(const std::string &folder);

private:
  std::string key;
};
