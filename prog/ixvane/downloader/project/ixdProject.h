#pragma once
// Test seam of the downloader's project floor (tests include it; the launcher and tools use the face).
// One installed copy of a content project: its package record, the settings that choose its
// files, its state and last error, and the action-manager thread that runs one action at a time.
// Locks: the manager's lock (running and pending action), ixpLock (record, packs, tags) and, in a
// polling project, the queue lock, taken in that order only (IxdProjectLockHold checks it).
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/base/ixThread.h"
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/ixdIxp.h"
#include "ixvane/downloader/project/ixdProjectLock.h"
#include "ixvane/downloader/ixvane2Downloader.h"
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class IxdFolderLock;
class IxdLoader;
struct zip_file;
struct zip_stat;

// Home-made type query of actions and queued notifications.
class IxdRtti
{
public:
  // Kind numbers.
  static constexpr int DOWNLOAD = 0;      // download, update, seed, uninstall
  static constexpr int POLL_PROGRESS = 1; // a queued progress message

  virtual IxdRtti *castTo(int kind) { return nullptr; }
  virtual ~IxdRtti() = default;
};

// A TCP endpoint of a hand-connected peer: IPv4 address in host byte order and port.
struct IxdPeerEndpoint
{
  uint32_t address = 0;
  uint16_t port = 0;
  bool operator<(const IxdPeerEndpoint &o) const { return address != o.address ? address < o.address : port < o.port; }
  bool operator==(const IxdPeerEndpoint &o) const { return address == o.address && port == o.port; }
};
using IxdPeerEndpointSet = std::set<IxdPeerEndpoint>;

// Snapshot of a download's peers; the receiver ends it with release.
class IxdPeersInfo final : public IIxvane2DownloaderPeers
{
public:
  uint32_t count() override { return uint32_t(peers.size()); }
  const IxdPeerRecord *item(uint32_t index) override { return index < peers.size() ? &peers[index] : nullptr; }
  void release() override { delete this; }
  std::vector<IxdPeerRecord> peers;
};

class IxdProject : public IIxvane2DownloaderProject
{
public:
  class Action;
  class ActionManager;
  class ClearObsolete;
  class Purify;
  class DownloadKind;
  class CheckFast;
  class IxpCompare;
  class Uninstall;
  class Update;
  class Seed;
  class Download;

  IxdProject(IxdLoader *loader, const std::string &name, const std::string &folder, IIxvane2DownloaderProjectCB *cb);
  ~IxdProject() override;
  IxdProject(const IxdProject &) = delete;
  IxdProject &operator=(const IxdProject &) = delete;

  // IIxvane2DownloaderProject
  Ixvane2State getState() override { return Ixvane2State(state.load()); }
  bool getNetStatus(IxdNetStatus *status) override;
  IIxvane2DownloaderPeers *getPeers() override;
  IIxvane2Ixp *getIxpStatus() override;
  const char *getIxpPath() override { return ixpPath.c_str(); }
  bool poll() override { return false; }
  void cancelAndReset() override;
  void cancel() override;
  bool pause() override;
  bool resume() override;
  bool isPaused() override;
  void checkFast() override;
  void download() override;
  void update() override;
  void seed() override;
  void uninstall() override;
  void purify(const char *const *keep, uint32_t count) override;
  void purify(const char *const *masks, uint32_t maskCount, const char *const *ignoreMasks, uint32_t ignoreCount) override;
  void setContentsCacheFolder(const char *folder) override;
  void findContentPackRequests(const char *folder) override;
  void enablePack(const char *pack) override;
  void enableTag(const char *tag) override;
  void enableAllPacks() override;
  void setPackPriority(const char *pack, int32_t priority) override;
  int64_t getPackFilesSize(const char *pack) override;
  int64_t getPacksFilesSize(const char *const *packs, uint32_t count) override;
  void limitToChangedFiles() override { changedFilesOnly = true; }
  void skipFilesOutsidePacks() override;
  void setFileTimeCheckMode(int32_t mode) override;
  void forceWin32() override;
  void disableSparseFiles() override { sparseFiles = false; }
  void addPlatformKey(const char *key) override;
  void setPreviousIxpPath(const char *path) override;
  void addExtraFile(const char *path) override;
  void copySettingsFrom(IIxvane2DownloaderProject *other) override;
  void addCleanupMask(const char *mask) override;
  void addCleanupIgnoreMask(const char *mask) override;
  const char *getLastErrorText() override;
  void compareIxp() override;
  void ignoreRunningExe(const char *path) override;
  uint32_t lastQueuedAction() override;
  // The action running now: its notifications reach the callback on its own thread.
  uint32_t notifyingAction() override { return sendingAction.load(); }
  IxStringSetNoCase ignoredRunningExes();

  // Internal operations of the actions.
  void setState(int32_t newState, bool force);
  void setError(int32_t code);
  // No last error and no error text; nothing is sent.
  void resetError();
  // Withdraws error CODE when it is the last one (its cause went away), so that it is sent again
  // when it comes back; the last error text goes with it.
  void clearError(int32_t code);
  // Seconds the running download has gone without a usable source; 0 without a running download.
  int64_t secondsWithoutSource();
  // The running download's last web seed dropped for a reply that cannot be right; empty when none.
  std::string lastSourceFault();
  // Whether the running download is making its no-source notice (asking https seeds why they refuse),
  // which it then sends: a host that ends at its quiet time waits for it, or its end would come first.
  bool tellingNoSource();
  void resetStatus();
  bool loadIxp(int mode); // 0 reuse, 1 reuse and forget entry results, 2 always reload
  // After a failed loadIxp: the package path and what is wrong with it, as one sentence.
  std::string ixpProblem;
  void applyAllPacks();
  bool isFileWanted(const IxdIxpEntry &entry);
  IIxvane2String *unpackSection(const char *target, const char *entry, uint32_t kind);
  void addForcedPeers(const IxdPeerEndpointSet &peers);
  void stopActions();
  // Takes this folder's lock against other processes for ACTION; a refusal is logged and reported as
  // IXV2_ERROR_FILE_LOCKED with the holder in the last error text.
  bool lockFolder(IxdFolderLock &lock, const std::string &action);
  // Queues an action (the project takes it); the launchers use it, and so may tests.
  void launch(Action *action);
  bool isIdle();
  // The last error text is written by actions and cleared by the host.
  void setLastErrorText(const std::string &text);
  void appendLastErrorText(const std::string &text);
  std::string lastErrorTextCopy();

  // Notification relays; the polling project queues them instead.
  virtual void notifyStatus(int32_t newState, int32_t oldState);
  virtual void notifyProgress(float percent);
  virtual void notifyError(int32_t code);
  virtual void notifyNetStatus(const IxdNetStatus *status);
  virtual void notifyTerminated();
  virtual void notifyCheckDone(IIxvane2Strings *list);
  virtual void notifyDownloadDone();
  virtual void notifyUninstallDone();
  virtual void notifyPurifyDone();
  virtual void notifyFilesToDownload(IIxvane2Strings *list, uint64_t missing, uint64_t total);
  virtual void notifyPackComplete(const char *pack);
  virtual void notifyTorrentPause(bool paused);
  virtual void notifyCompareDone(IIxvane2Strings *list);

  // Read by the actions. Fixed at construction: callback, loader, name, folder. Under ixpLock: the package
  // record (ixp and its file's size and time) and the pack selection (packRequestFolder, enabledPacks,
  // enabledTags, packPriorities, skippedFilesLogged). The settings below them are set by the host's thread
  // before it starts an action and read by that action's thread.
  IIxvane2DownloaderProjectCB *const callback; // the host's; a polling project's queue replays to it
  IxdLoader *const loader;                     // the root that opened the project (null in some tests)
  const std::string name;                      // the project's name, as the package file's
  IxdIxpData ixp;                              // the package file's record as loadIxp read it; ixpLock
  int64_t ixpFileSize = 0;                     // the package file's size and time when read; ixpLock
  int64_t ixpFileTime = 0;
  IxdProjectMutex ixpLock{IxdProjectMutex::PACKAGE}; // guards the package record and the pack selection
  // A copy of the package's entries, taken under ixpLock.
  std::vector<IxdIxpEntry> entriesSnapshot()
  {
    IxdProjectLockHold l(ixpLock);
    return ixp.entries;
  }
  const IxPath folder;                                              // the installation folder
  IxPath ixpPath;                                                   // the package file in it ("<name>.ixp")
  IxPath previousIxpFile;                                           // set by setPreviousIxpPath; empty: the default name
  std::atomic<int32_t> state{IXV2_STATE_UNKNOWN};                   // the last state sent; any thread reads it
  int32_t lastError = IXV2_ERROR_NONE;                              // the last error code sent; errorLock
  std::string lastErrorText;                                        // the sentence of the last error; errorLock
  std::string contentsCacheFolder;                                  // where the package file's contents are cached; empty: none
  IxPath packRequestFolder;                                         // where ".rq2" pack requests are looked for; ixpLock
  IxStringSetNoCase enabledPacks;                                   // the packs selected; ixpLock
  IxStringSetNoCase enabledTags;                                    // the tags selected (a pack's own tag with it); ixpLock
  std::map<std::string, int32_t, IxStr::LessNoCase> packPriorities; // by pack, as the host set them; ixpLock
  bool allPacks = false;                                            // every pack of the package, applied before each action
  bool changedFilesOnly = false;                                    // only what changed since the previous package file
  bool skipOutsidePacks = false;                                    // files of no pack are not wanted
  bool skippedFilesLogged = false;                                  // the skipped files were logged for this selection; ixpLock
  bool sparseFiles = true;                                          // new files may stay sparse until written
  int32_t fileTimeCheckMode = 0;                                    // how the fast check weighs file times (setFileTimeCheckMode)
  bool fileTimeRounding = false;                                    // file times compare to the whole second
  IxStringSetNoCase extraFiles;                                     // full paths the cleanup keeps beside the package's files
  IxStringSet cleanupMasks;                                         // what the cleanup removes beside the package's files
  IxStringSet cleanupIgnoreMasks;                                   // what it leaves

  // The previous package file the changed-files selection and the layout compare read.
  IxPath previousIxpPathOrDefault() const;

  // Process-wide byte set by forceWin32; nothing reads it on this platform.
  static std::atomic<uint8_t> forceWin32Flag;

  // Number of the action whose notifications are sent now (set by the action thread); 0 between actions.
  std::atomic<uint32_t> sendingAction{0};

protected:
  // Stops the action and joins both threads; the destructors call it, the derived one first so
  // that no relay of a half-destroyed subclass can run.
  void shutdownThreads();
  // Queues what MAKE builds (all packs applied first); a null MAKE or action is logged as not available.
  void launchNew(Action *(*make)(IxdProject *), const char *what);
  void launchMade(Action *action, const char *what);

  ActionManager *actionManager = nullptr;   // the project's action thread; made and deleted with the project
  ClearObsolete *obsoleteCleaner = nullptr; // the one-time ".obsolete" cleaner; actions wait for it
  IxMutex errorLock;                        // guards lastError and lastErrorText
  std::string hostErrorText;                // what getLastErrorText handed out last; the host's thread only
  // Running programs to ignore; nothing on this platform looks for running programs.
  IxMutex exeLock;
  IxStringSetNoCase ignoredExes; // full paths; exeLock
};

// The base of every project action. Runs init, then run, on the project's action thread.
class IxdProject::Action : public IxdRtti
{
public:
  Action(IxdProject *project, const std::string &name);
  ~Action() override;

  virtual bool init();
  virtual void run() = 0;
  virtual void addForcedPeers(const IxdPeerEndpointSet &peers) {}
  virtual void pause() {}
  virtual void resume() {}
  virtual bool isPaused() { return false; }
  virtual void setPackPriority(const std::string &pack, int32_t priority) {}
  // One usable entry of an archive; false stops the walk.
  virtual bool onArchiveEntry(zip_file *&entry, const IxPath &target, const struct zip_stat &stat, int32_t kind) { return false; }
  virtual void stop();
  // Said just before the action's last word (done, the failures, the error): it writes nothing more in its
  // folder, and the host's own file writes that the word starts must not find the folder still held.
  void writesDone();

  bool selectFiles();
  bool selectChangedFiles(std::vector<uint32_t> &bits, uint64_t &bitCount, IxdIxpData *previous);
  bool loadPreviousIxp(IxdIxpData &out);
  bool processArchive(const IxPath &path, int32_t kind);
  bool mayChangeFiles() { return true; }

  // Selection: four flags to a 32-bit word, entry i at bit i % 4 of word i / 4.
  static void setBit(std::vector<uint32_t> &bits, uint64_t i) { bits[i / 4] |= 1u << (i % 4); }
  static void clearBit(std::vector<uint32_t> &bits, uint64_t i) { bits[i / 4] &= ~(1u << (i % 4)); }
  static bool testBit(const std::vector<uint32_t> &bits, uint64_t count, uint64_t i)
  {
    return i < count && (bits[i / 4] >> (i % 4)) & 1u;
  }
  static void resizeBits(std::vector<uint32_t> &bits, uint64_t &count, uint64_t n);
  bool isSelected(uint64_t i) const { return testBit(selection, selectionCount, i); }

  IxdProject *const project;
  // Given when the action is queued, from 1 on.
  uint32_t number = 0;
  std::vector<uint32_t> selection;
  uint64_t selectionCount = 0;
  IxEvent stopEvent;
  const std::string name;
  // The folder's lock while the action runs (null when none is taken); set under the manager's lock.
  IxdFolderLock *folderLock = nullptr;
};

// What a download-kind action (castTo DOWNLOAD) gives the host while it runs; called under the
// action manager's lock.
class IxdProject::DownloadKind : public IxdProject::Action
{
public:
  using Action::Action;
  IxdRtti *castTo(int kind) override { return kind == IxdRtti::DOWNLOAD ? this : nullptr; }
  virtual void refreshNetStatus(IxdNetStatus &out) = 0;
  virtual IxdPeersInfo *peersSnapshot() = 0;
  // Whole seconds the transfer has gone without a usable source; 0 while one delivers.
  virtual int64_t secondsWithoutSource() { return 0; }
  // The last web seed dropped for a reply that cannot be right, as a sentence; empty when none was.
  virtual std::string lastSourceFault() { return {}; }
  virtual bool tellingNoSource() { return false; }
};

class IxdProject::ActionManager : public IxBetterThread, public IxdRtti
{
public:
  ActionManager(IxdProject *project, const std::string &projectName);
  ~ActionManager() override;

  void setPending(Action *action);
  void cancel();
  void pause();
  void resume();
  bool isPaused();
  void setPackPriority(const std::string &pack, int32_t priority);
  void addForcedPeers(const IxdPeerEndpointSet &peers);
  // The running action's castTo, under the manager's lock: callers hold lockForRunning() while
  // they use the answer, so the action cannot be deleted meanwhile.
  IxdRtti *castRunning(int kind);
  IxdRtti *castTo(int kind) override { return castRunning(kind); }
  // No action waits or runs (a host stand-in uses it to notice an action that ended unreported).
  bool isIdle();
  IxdProjectMutex &lockForRunning() { return lock; }
  // The number the action queued last was given; 0 before any.
  uint32_t lastQueued();

  void run() override;

private:
  void cancelPending();
  void takeNext();

  IxdProject *project;                            // the project it runs actions for; outlives the manager
  IxdProjectMutex lock{IxdProjectMutex::MANAGER}; // guards running, pending, lastNumber; never held while an action runs
  IxEvent wakeEvent;                              // set when an action is queued
  Action *running = nullptr;                      // the action the thread prepares or runs, owned; lock
  Action *pending = nullptr;                      // the one queued after it, owned; a newer one replaces it; lock
  uint32_t lastNumber = 0;                        // the number given to the action queued last; lock
};

// Empties the project's ".obsolete" folder once.
class IxdProject::ClearObsolete : public IxBetterThread
{
public:
  explicit ClearObsolete(const IxPath &folder) : IxBetterThread("Clear .obsolete"), folder(folder) {}
  ~ClearObsolete() override;
  void run() override;

  // Called on the cleaner's thread before it clears; tests make the cleaning late with it.
  static inline void (*beforeClearing)() = nullptr;

private:
  IxPath folder;
};

// The actions the floors above the project define, one slot each: those floors fill their slots at start-up
// (ixdInstallActions, ixvane/downloader/ixdDownloader.h), and a slot left empty makes its operation log that
// the action is not available.
struct IxdActionFactories
{
  IxdProject::Action *(*fastCheck)(IxdProject *project) = nullptr;
  IxdProject::Action *(*compare)(IxdProject *project) = nullptr;
  IxdProject::Action *(*purifyKeeping)(IxdProject *project, const IxStringSetNoCase &keep) = nullptr;
  IxdProject::Action *(*purifyMasks)(IxdProject *project, const IxStringSet &masks, const IxStringSet &ignore) = nullptr;
  IxdProject::Action *(*download)(IxdProject *project) = nullptr;
  IxdProject::Action *(*update)(IxdProject *project) = nullptr;
  IxdProject::Action *(*seed)(IxdProject *project) = nullptr;
  IxdProject::Action *(*uninstall)(IxdProject *project) = nullptr;
};
// Written by start-up before the first project opens; only read after that.
extern IxdActionFactories ixdActionFactories;
