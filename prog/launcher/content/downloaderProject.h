#pragma once
// The launcher's object for one game content project: one installation folder of one named project of the
// downloader. It owns the script callbacks of the action running on the project, receives the project's
// notifications (replayed on the main thread by poll), refreshes the package file on a thread of its own and
// mounts the package's zip sections. Main thread only, except where a member says otherwise.
#include "launcher/services/bundleUnpack.h"
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/base/ixThread.h"
#include "ixvane/downloader/ixvane2Downloader.h"
#include "launcher/content/downloadProgress.h"
#include "launcher/content/projectStats.h"
#include "launcher/scriptApi/scriptCallbacks.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class IScriptCall;
class ScriptCbBase;
class LorrowObject;

class DownloaderProject final : public IIxvane2DownloaderProjectCB
{
public:
  // The downloader's project, owned by the downloader root; null when the root refused to open it.
  IIxvane2DownloaderProject *project = nullptr;

  enum ActionKind : int32_t
  {
    ACTION_NONE = 0,
    ACTION_CHECK_FAST = 1,
    ACTION_DOWNLOAD = 2,
    ACTION_UPDATE = 3,
    ACTION_UNINSTALL = 4, // also purify
    ACTION_SEED = 5,
    ACTION_UPDATE_IXP = 7,
  };

  // Base of the project's worker threads (the package refresh).
  class AsyncAction : public IxBetterThread
  {
  public:
    using IxBetterThread::IxBetterThread;
  };

  struct ZipSectionHandler
  {
    std::string mount;
    ScriptClosure closure;
    ~ZipSectionHandler();
  };

  // ---- the projects of the process
  static DownloaderProject &get(const char *name, const char *path);
  // One queued notification per project, in map order; true when any project still has queued ones.
  static bool pollAll();
  static void shutdownAll();
  // At process exit: deletes every project.
  static void destroyAll();
  static void setSeedingOnAll(bool on);
  static bool allIdle();
  // Projects in map order (tests, diagnostics).
  static std::vector<DownloaderProject *> all();

  // ---- injection points (tests); the defaults are the production clocks
  // Monotonic milliseconds of the shutdown's wait.
  static std::function<uint32_t()> shutdownClockMs;
  // Wall-clock seconds of the download sessions.
  static std::function<uint32_t()> wallClockSeconds;
  // The message boxes of the broken-files report and the shutdown time-out (the page's alerts), filled by
  // the application; none: nothing is shown and the question is answered no.
  struct Alerts
  {
    void (*error)(const char *text, const char *caption) = nullptr;
    bool (*quest)(const char *text, const char *caption) = nullptr;
  };
  static Alerts alerts;
  // What a project reads of the page, filled by the application; none: what a page without the element
  // answers (seeding off, the "production" circuit).
  struct PageReads
  {
    // The seeding switch a new project starts with.
    bool (*seedingOn)() = nullptr;
    // The circuit the project's statistics are named after.
    const char *(*circuit)() = nullptr;
  };
  static PageReads page;

  // ---- actions
  void checkFast(const LorrowObject &progress, const LorrowObject &checkResult, const LorrowObject &checkBroken);
  // The fast check with OBSERVER told the outcome once: (true, 1) intact, (true, 0) broken files, (false, 0)
  // an error, or the check stopped or replaced before it ended.
  void checkFastWithObserver(IScriptCall *observer);
  // The script callbacks of a download or update, by name: each a null object when the script gave none.
  struct TransferCallbacks
  {
    LorrowObject progress, state, done, error, status, pack;
  };
  void download(const TransferCallbacks &callbacks);
  void update(const TransferCallbacks &callbacks);
  void seed(const LorrowObject &status);
  void uninstall(const LorrowObject &progress, const LorrowObject &done, const LorrowObject &error);
  // Without an error callback a failed purify answers nothing (its broken files still show the message box).
  void purify(const LorrowObject &done, const std::vector<std::string> &masks, const std::vector<std::string> &ignoreMasks,
    const LorrowObject &error);
  void updateIxp(const IxPath &ixpPath, const char *name, const char *tag, const LorrowObject &progress, const LorrowObject &done,
    const LorrowObject &error, const LorrowObject &state);
  void stop();
  bool poll();
  void stopAsyncAction();
  void releaseCallbacks();
  void dumpIxpStatus();
  void shutdown();

  // ---- forwarded to the downloader's project
  void ignoreRunningExe(const char *exe);
  void enablePack(const char *pack);
  void findContentPackRequests(const char *folder);
  void setPackPriority(const char *pack, int32_t priority);
  int64_t getPackFilesSize(const char *pack);
  int64_t getPacksFilesSize(const std::set<std::string> &packs);
  void forceWin32();
  void ignoreFileTimeInFastCheck();
  void forceFileTimeInFastCheck();
  void addCleanupMask(const char *mask);
  void addCleanupIgnoreMask(const char *mask);
  void copySettingsFrom(DownloaderProject &other);

  // 32 hexadecimal digits of the MD5 of the project path.
  std::string projectId() const;

  // ---- zip sections and the application bundle (package refresh side)
  void setZipSectionHandler(const char *section, const char *mount, const LorrowObject &callback);
  bool ixpExists();
  bool handleZipSectionsIfReady();
  // STOP (the refresh thread's stop event): the mounts give up waiting for the main thread and nothing more
  // is posted once it is set.
  void handleZipSections(IxEvent *stop = nullptr);
  // Action thread: where an archive entry of the game's bundle is written; null keeps the default.
  IIxvane2String *unpackIntoBundle(const char *target, const char *entry, uint32_t unpackType);

  // ---- notifications (IIxvane2DownloaderProjectCB); all but the last three replayed by poll
  void onStatus(int32_t newState, int32_t oldState) override;
  void onProgress(float percent) override;
  void onNetStatus(const IxdNetStatus *status) override;
  void onPackComplete(const char *pack) override;
  void onTerminated() override;
  void onBrokenFiles(IIxvane2Strings *files) override;
  void onCheckDone() override;
  void onDownloadDone() override;
  void onUninstallDone() override;
  void onPurifyDone() override;
  void onError(Ixvane2Error code) override;
  void onTorrentPause(bool paused) override;
  void onFilesToDownload(IIxvane2Strings *files) override;
  void onFilesToDownload(uint64_t missing, uint64_t total) override { onDownloadSize(missing, total); }
  void onDownloadSize(uint64_t missing, uint64_t total);
  // Action thread.
  void onCompareDone(IIxvane2Strings *files) override { onObsoleteFiles(files); }
  void onObsoleteFiles(IIxvane2Strings *files);
  IIxvane2String *unpackSection(const char *target, const char *entry, uint32_t archiveKind) override
  {
    return unpackIntoBundle(target, entry, archiveKind);
  }
  bool wantsPolling() override { return true; }

  // Text of the broken-files message: the first five paths, then MORE formatted with the rest's count.
  static std::string buildBrokenFilesText(IIxvane2Strings *files, const char *more);

  // ---- fields
  bool seedingOn = false;
  ScriptClosure doneCb;
  ScriptClosure checkResultCb;
  ScriptClosure errorCb;
  ScriptClosure progressCb;
  ScriptClosure stateCb;
  ScriptClosure checkBrokenCb;
  ScriptClosure packCb;
  ScriptClosure statusCb;
  IScriptCall *checkObserver = nullptr;
  std::map<std::string, std::unique_ptr<ZipSectionHandler>> zipSectionHandlers;
  // The refresh thread copies the handlers under this lock; a handler replaced while a refresh runs is kept
  // here until that refresh has ended, as the copy may still post to its callback.
  IxMutex zipHandlersLock;
  std::vector<std::unique_ptr<ZipSectionHandler>> retiredZipHandlers;
  // Written by the refresh thread as well.
  std::atomic<int32_t> lastProgress{-1};
  int32_t actionKind = ACTION_NONE;
  AsyncAction *asyncAction = nullptr;
  IxThreadGroup threadGroup;
  const std::string name;
  const std::string path;
  IxEvent idleEvent;
  std::atomic<bool> cleanInstall{false};
  // Handed over from the action thread: written under obsoleteLock, then obsoleteEvent set.
  IxEvent obsoleteEvent;
  IxMutex obsoleteLock;
  IxStringSetNoCase obsoleteFiles;
  // Which bundle folders this download or update has emptied (Frameworks, MacOS, Contents); written by the
  // action thread (unpackIntoBundle) and the main thread.
  BundleCleaning bundleCleaning;

  // The project's statistics records.
  ProjectStats stats;
  // The running action's transfer figures for the page.
  ActionTransfer transfer;

  DownloaderProject(const std::string &name, const std::string &path, bool seedingOn);
  ~DownloaderProject();
  DownloaderProject(const DownloaderProject &) = delete;
  DownloaderProject &operator=(const DownloaderProject &) = delete;

private:
  // A waiting check observer hears (false, 0): its check will not answer any more.
  void dropCheckObserver();
  // The common first steps of every action; STOP_AND_DUMP adds the status dump of update and refresh.
  void beginAction(bool dump);
  void startTransfer(bool is_update, const TransferCallbacks &callbacks);
  // Takes the done callback and runs it; an empty holder is logged. The action has answered.
  void takeAndRunDone();
  // Drops the one-shot answer callbacks (done, error, check result, broken files).
  void releaseAnswers();
  // The one failure answer of the action: its error callback with CODE, else a check's broken-files
  // callback, else its check-result callback with false; then no other answer follows.
  void answerFailure(int32_t code);
  // Runs CB (null: none) as the action's answer, the other answers dropped before.
  void runAnswer(ScriptCbBase *cb);
  // A new action is replaying what the one before has queued (its callbacks may start another).
  bool draining = false;
  // The downloader's actions up to this number were queued for actions the page has replaced since.
  uint32_t replacedUpTo = 0;
  // True, with one log line, when the notification being replayed comes from such an action: its word is
  // for callbacks no longer held, and none held now may hear it.
  bool fromReplacedAction(const std::string &what);
};

// The synchronous fast files check (main thread; no native calls it). With COMPLETION it starts the check of
// the project (made when missing) with COMPLETION as its observer and answers 0. Without, it waits, replaying
// the project's notifications, and answers 1 when the files are intact, 0 when some are broken, 2 when the check
// failed, was stopped or the scripts shut down. Empty texts: 0, nothing started, COMPLETION not called.
int check_game_files_fast(const char *folder, const char *project, IScriptCall *completion = nullptr);
