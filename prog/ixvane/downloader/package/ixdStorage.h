#pragma once
// Test seam of the downloader's package floor (tests include it; the launcher and tools use the face).
// The shared installations registry: one small file per known installation folder of a project, and the files
// of every registered installation by hash, so a download can copy an identical file instead of fetching it.
// The registry folder is private to the user (0700, files 0600): nobody else may plant installations.
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/base/ixThread.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>

struct IxdSharedFile
{
  std::string folder;
  std::string path;
  int64_t mtime = 0;
  // folder, then path, both without regard to case
  bool operator<(const IxdSharedFile &o) const;
};

class IxdStorage
{
public:
  // REGISTRY_ROOT empty: home / "My Games" / "Morvane" / "downloads".
  explicit IxdStorage(const std::string &registry_root = std::string());
  ~IxdStorage();
  IxdStorage(const IxdStorage &) = delete;
  IxdStorage &operator=(const IxdStorage &) = delete;

  void registerProject(const std::string &folder, const std::string &name);
  void queueScan(const std::string &name);
  // Path of an existing copy with this hash, size and time outside EXCLUDE_FOLDER, or "".
  std::string findCopy(const std::string &hash, const std::string &exclude_folder, int64_t size);
  void stop();
  size_t countFiles();

  const IxPath &registryFolder() const { return folder; }
  // The registry folder a storage made with REGISTRY_ROOT uses (not created here).
  static IxPath folderFor(const std::string &registry_root);
  // Makes FOLDER (and the folders above it) if missing, private to the user either way.
  static bool makeRegistryFolder(const IxPath &folder);
  // The registry file of FOLDER under NAME.
  IxPath registryFile(const std::string &folder, const std::string &name) const;
  // Scans one name now, on the caller's thread.
  void scanProject(const std::string &name);
  // True once the loader's queue is empty and no scan runs (for tests and shutdown).
  bool idle();

  static constexpr int LOADER_IDLE_MS = 5000;

private:
  class ProjectLoader : public IxBetterThread
  {
  public:
    explicit ProjectLoader(IxdStorage &s) : IxBetterThread("Shared projects loader"), storage(s) {}
    ~ProjectLoader() override;
    void run() override;
    void push(const std::string &name);
    bool idle();
    bool onItsThread() const { return std::this_thread::get_id() == thread.load(); }
    // Ends the wait for work (a push, or the stop).
    IxEvent wake;

  private:
    IxdStorage &storage;                   // the registry it scans for; outlives the loader
    IxMutex queueLock;                     // guards queue and scanning
    std::deque<std::string> queue;         // project names waiting for a scan; any thread pushes
    bool scanning = false;                 // a name was taken and its scan has not ended
    std::atomic<std::thread::id> thread{}; // the loader's own, once it runs
  };

  IxPath folder;                                        // the registry folder, fixed at construction (empty: none)
  std::map<std::string, std::set<IxdSharedFile>> files; // known copies by file hash; under lock
  IxMutex lock;                                         // guards files only, never held while a package parses
  ProjectLoader projectsLoader;                         // scans queued names on its own thread
  // The thread that made the storage: the one that stops and destroys it (the loader's owner).
  const std::thread::id owner = std::this_thread::get_id();
};
