#pragma once
// The launcher's own virtual file system: names (without case) to in-memory copies of mounted files.
// No lock: mount and look up on the main thread only.
#include "engine2/ioSys/memIo.h"
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IxEvent;
class IxWatchdog;
struct zip;

class FileManager
{
public:
  struct NameLess
  {
    bool operator()(const std::string &a, const std::string &b) const { return IxStr::lessNoCase(a, b); }
  };

  FileManager(bool require_signatures, bool allow_folders);
  ~FileManager();
  FileManager(const FileManager &) = delete;
  FileManager &operator=(const FileManager &) = delete;

  // PREFIX null: refused; "" mounts at the root.
  bool mountZipFile(const char *prefix, const IxPath &path);
  bool mountZipData(const char *prefix, const std::vector<uint8_t> &bytes);
  // From a worker thread: the mount runs on the main thread as a delayed action; waits for its answer,
  // or answers false once the script shutdown event or CANCEL is set. On the main thread it mounts at once.
  bool mountZipDataFromWorker(const char *prefix, const std::vector<uint8_t> &bytes, IxEvent *cancel = nullptr);
  bool mountZipFileFromWorker(const char *prefix, const IxPath &path, IxEvent *cancel = nullptr);
  bool mountFolder(const char *prefix, const IxPath &folder);
  void unmountAll();

  // The reader, rewound, belongs to the map: valid until the map next changes.
  MemGeneralLoadCB *getFile(const char *name);
  MemGeneralLoadCB *findFile(const IxPath &name);
  // The reader's content with its "@loc:KEY@" markers expanded; the caller deletes the
  // stream, whose bytes live until the next readText.
  InPlaceMemLoadCB *readText(MemGeneralLoadCB *reader, bool quote_guard);

  void suspendWatchdog();
  void resumeWatchdog();

  bool requireSignatures;
  bool allowFolders;
  std::map<std::string, MemGeneralLoadCB *, NameLess> files;
  IxWatchdog *watchdog = nullptr;

  // Exposed for tests: the expansion of readText into locTextBuffer.
  static void expandLocMarkers(const char *text, size_t len, bool quote_guard);
  static const std::vector<char> &locText();

private:
  void mountZipEntries(const char *prefix, zip *archive);
  void mountFolderFiles(const char *prefix, const IxPath &folder);
  void store(const std::string &name, const void *data, size_t size);
};

// The launcher's one instance (signatures required, folders off).
FileManager &launcherFileManager();

// The launcher's files mounted again: the data folders when there are any, else "launcherr.dat".
void remountData();

// Natives (registered by the script machine).
bool mountDir(const char *prefix, const char *folder);
// The file's bytes, zero-terminated, in nativeTextBuffer; "" for none or an empty file.
const char *getResource(const char *name);
