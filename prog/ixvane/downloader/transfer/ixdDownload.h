#pragma once
// Test seam of the downloader's transfer floor (tests include it; the launcher and tools use the face).
// The download action: lays the package's torrent out under the project folder, adds it to the
// downloader's session with web seeds, trackers and plugins, and drives it until it is stopped.
// Update, seed and uninstall derive from it. The engine's objects live in Torrent (ixdLtDownload.h),
// which only the ixdLt*.cpp files see.
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/base/ixTimer.h"
#include "ixvane/downloader/project/ixdCleanup.h"
#include "ixvane/downloader/project/ixdProject.h"
#include "ixvane/downloader/ixvane2Downloader.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class IxdStorage;
class IxdStatsPlugin;
class IxdPeerBalancer;
class IxdSeedLedger;
struct IxdAlert;

// A torrent's state as the BitTorrent engine numbers it (ixdLtDownload.cpp checks each value
// against the engine's own).
enum class IxdEngineState : int
{
  NONE = -1, // nothing reported yet
  CHECKING_FILES = 1,
  DOWNLOADING_METADATA = 2,
  DOWNLOADING = 3,
  FINISHED = 4,
  SEEDING = 5,
  CHECKING_RESUME_DATA = 7,
};

// Gives an existing file its owner's write permission (never the group's or others').
void makeWritable(const IxPath &path);

class IxdProject::Download : public IxdProject::DownloadKind
{
public:
  struct Torrent; // torrent info, remapped layout, handle, alert queue

  Download(IxdProject *project, IxdStorage &sharedStorage, const std::string &name = "Files download");
  ~Download() override;

  // ---- Action
  bool init() override;
  void run() override;
  void addForcedPeers(const IxdPeerEndpointSet &peers) override;
  void pause() override;
  void resume() override;
  bool isPaused() override;
  void setPackPriority(const std::string &pack, int32_t priority) override;
  bool onArchiveEntry(zip_file *&entry, const IxPath &target, const struct zip_stat &stat, int32_t kind) override;
  void stop() override;
  virtual bool takeResumeInfo(std::vector<char> &out);
  // The state the torrent is taken to have left when the first state after its start is handled.
  virtual IxdEngineState initialTorrentState() { return IxdEngineState::CHECKING_FILES; }

  // ---- DownloadKind
  void refreshNetStatus(IxdNetStatus &out) override { getNetStatus(out); }
  IxdPeersInfo *peersSnapshot() override { return getPeers(); }
  int64_t secondsWithoutSource() override;
  std::string lastSourceFault() override;
  bool tellingNoSource() override { return sources.telling; }

  // ---- no silent stall (ixdLtSources.cpp)
  // Once a second from the loop: a download with nothing left to fetch from any source for the
  // loader's limit sends IXV2_ERROR_NETWORK, makes its web seeds anew so that the engine asks them
  // again, and withdraws the error when a source delivers again.
  void watchSources();
  void sourceBack(uint64_t nowMs);
  struct SourceWatch
  {
    uint64_t sinceMs = 0;         // the last moment a source was usable, or the transfer was not running
    int64_t wantedDone = -1;      // the engine's verified wanted bytes at the last look
    int64_t failedBytes = 0;      // the engine's bytes that failed the piece hash, at the last look
    bool failedSeen = false;      // some failed after the last piece verified
    bool reported = false;        // the error was sent for this quiet spell
    uint64_t seedsRestoredMs = 0; // the last time the web seeds were made anew
    uint64_t retryMs = 128000;    // the engine's web-seed retry time, read when the spell is reported
    std::atomic<int64_t> quietSeconds{0};
    std::atomic<uint64_t> lastLookMs{0}; // when the loop last looked (steady clock)
    std::atomic<bool> watching{false};   // the transfer ran at that look
    std::atomic<bool> telling{false};    // the notice is being made, to be sent
    size_t drops = 0;                    // web seed replies dropped for a lie, at the last look
    int64_t honestBytes = 0;             // payload bytes but a liar's, when verified bytes last counted
    // The loop looks once a second; a look this late waits for the engine, and the time counts.
    static constexpr uint64_t OVERDUE_MS = 2500;
  };
  SourceWatch sources;

  // ---- pieces that failed the hash (ixdLtSources.cpp)
  // One damaged file of a web seed must not hold back the rest: the engine drops a web seed at the first
  // piece of it that fails the hash, and asks it for that piece first again. While pieces other than the
  // failed ones are wanted, the failed ones are set aside (priority 0) and a seed the engine dropped after
  // a failure is taken up again at once; a take-back after which nothing was verified doubles the wait of
  // the next, up to the engine's own retry time. With only the failed pieces left they are wanted again
  // with their files' priorities (as they are then: a pack priority set meanwhile counts), and the quiet
  // spell above goes on as for any seed that serves damaged files. A torrent the engine calls finished
  // while a failed piece is missing is not done: holdFinishForFailedPieces() wants them again and the
  // state is not taken. Resume data is saved with the files' priorities.
  void onPieceFailed(int piece);
  void followFailedPieces();
  void restoreFailedPieces();
  bool holdFinishForFailedPieces(); // true when the engine's finish is refused
  // Bytes of the pieces set aside now, which the engine no longer counts as wanted: the progress and the
  // bytes left count them still, or both would run ahead and fall back once the pieces are wanted again.
  int64_t bytesSetAside(); // prioritiesLock held, with the status it goes with
  // Bytes of the pieces the files want that are not verified yet.
  int64_t bytesNotVerified();
  void takeBackDroppedSeeds(int64_t wantedDone);
  // A web seed dropped this often for replies that cannot be right is not asked again during the download.
  static constexpr size_t BAN_DROPS = 3;
  void banLyingSeeds();
  bool isBanned(const std::string &seedUrl) const; // a registry URL
  std::set<std::string> bannedSeeds;               // engine URLs, no "/" at the end
  struct SeedTakeBack
  {
    uint64_t failures = 0;    // the hash failures seen when it was last taken back
    int64_t wantedDone = -1;  // the engine's verified wanted bytes then
    uint64_t atMs = 0;        // when (steady clock)
    uint32_t fruitless = 0;   // take-backs in a row after which nothing was verified
    bool dropCounted = false; // its drop since that take-back has been weighed
  };
  std::set<int> failedPieces;                        // pieces that failed the hash, not verified since
  uint64_t hashFailures = 0;                         // pieces that failed the hash since the start
  std::map<std::string, SeedTakeBack> seedTakeBacks; // by seed URL (as the registry names it)
  bool finishHeld = false;                           // the last finish was refused: the download goes on
  bool piecesShifted = false;                        // piece priorities were set apart from the files' at the last look
  std::atomic<bool> piecesAside{false};              // some may be set aside now (read on the caller's thread too)

  // ---- set-up
  bool setUpTorrent();
  // Moves aside what stands where a selected file needs the other kind (a file where its folder
  // goes, a folder where it goes); false when something could not go, told as the action's error.
  bool makeWayForSelectedFiles();
  // Tells the player, as the action's error, that a file could not be removed or moved aside.
  void tellNotRemoved(const IxdBlockedPath &blocked, size_t more);
  // False, with the error told, when a file the action had to remove or move aside is still there.
  bool leftNothingBehind();
  // Links standing where the package has selected files: one that stays inside the folder is
  // removed (the file takes its place, its target is never changed); those that lead out are noted
  // in linksOut. False, with the error sent, when a link cannot be removed.
  bool clearLinksInTheWay();
  std::set<size_t> linksOut; // package indices of selected files behind a link that leads out
  bool linksRemoved = false; // resume data made before the set-up no longer holds
  // With the pieces the torrent starts with (HAVE; empty: none known): refuses, with its reason,
  // a file the engine would write or re-time through a link out of the folder, a file it cannot
  // open for writing, and the whole action when the volume cannot hold what is to be written;
  // files with other hard links that will be written or re-timed get a file of their own.
  bool prepareFilesToWrite(const std::vector<bool> &have);
  struct Reservation
  {
    IxPath path;
    int64_t size = 0;     // the entry's
    int64_t oldSize = -1; // on disk; -1: no file yet
  };
  bool reserve(const std::vector<Reservation> &files);
  // The resume file when it fits the selection, else resume data from a check of the files; false
  // when the check was stopped.
  bool takeOrBuildResumeInfo(std::vector<char> &resume);
  bool addToSession(const std::vector<char> &resume, const IxPath &saveFolder);
  void applyPriorities();
  void attachPlugins(const std::string &proj, const std::string &ver);
  void addHttpSeeds(const std::string &proj, const std::string &ver);
  // A download that holds no web seed takes those handed to the registry since its set-up.
  void takeLateSeeds();
  void addFirstTrackers();
  // Web seeds one set-up takes from the registry.
  static constexpr int SET_UP_SEEDS = 4;
  bool makeResumeInfo(std::vector<char> &out, const Torrent &t, const std::vector<bool> &verified);
  bool makeResumeInfoNoPieces(std::vector<char> &out, const Torrent &t) { return makeResumeInfo(out, t, {}); }
  int torrentFileIndex(size_t packageIndex);
  void remapLayout();
  std::vector<uint8_t> makeFilePriorities();
  void dropUnwantedFiles();
  enum TrackerKind
  {
    GLOBAL_TRACKERS,
    LOCAL_TRACKERS,
    SEED_TRACKERS,
  };
  void addTrackers(TrackerKind kind);
  void connectForcedPeers();
  bool checkFiles(std::vector<bool> &complete, std::vector<bool> &verified, std::vector<bool> &partly);

  // ---- writable files and copies from other installations
  void copyFiles();
  void makeFilesWritable();
  bool copyFromSharedStorage(size_t packageIndex, const IxPath &target, bool &copied);

  // ---- transfer loop
  void getNetStatus(IxdNetStatus &out);
  IxdPeersInfo *getPeers();
  void sendError(int32_t code);
  void pauseTorrent(bool wait);
  void saveResumeInfo(bool wait);
  void removeTorrent();
  bool waitEvent(IxEvent &event, int32_t timeoutMs);
  void pumpAlerts();
  void handleAlert(const IxdAlert &alert);
  void handleStateChange(IxdEngineState s, IxdEngineState p);
  void handleFileError(int error, const std::string &file);
  void updateNetStatus();
  IxdStrings *listFilesToDownload(uint64_t &total, uint64_t &missing);
  void notifyFilesToDownload();

  // ---- completion and content packs
  void onFileCompleted(int layoutIndex, bool checked);
  // Of CANDIDATES (pack names to their package entries), the packs whose pieces are all present go to
  // their final steps: after a cache flush, or at once when CHECKED.
  void findCompletePacks(const std::map<std::string, std::vector<size_t>> &candidates, bool checked);
  // On the action's thread, before the engine's alerts are handled: the packs asked for since the last
  // call. A pack made wanted joins the selection, so that it is completed like one selected at the
  // start; one set back to 0 leaves it again, except for the files selected at the start.
  void takePackRequests();
  void completePacks();
  bool finishPack(const std::string &pack);
  void onTorrentComplete();
  bool finishTorrent();
  bool setFileTime(size_t packageIndex, const IxPath &path);
  bool checkWritableFolders();
  void flushCache();
  void cleanObsolete();
  void cleanFolder(const IxPath &folder, const IxdPathSet &keep, IxdPathSet *visited);
  // Deletes the resume file; "Obsolete resume info has been removed" when asked and it went.
  void removeResumeFile(bool logSuccess);

  // The torrent as the completion steps see it (tests replace it).
  virtual bool torrentValid();
  virtual bool torrentPieces(std::vector<bool> &have); // false on an invalid handle
  virtual void torrentFlushCache();
  virtual void torrentFilePriority(int layoutIndex, int priority);

  // The torrent's v1 info-hash (20 bytes), empty before init.
  std::string infoHash() const;

  std::unique_ptr<Torrent> t;
  bool seedMode = false;
  bool finishedSeen = false;
  bool downloadingSeen = false;
  IxdNetStatus netStatus{};
  IxMutex netStatusLock; // the loop writes netStatus while the host copies it
  // Held while piece or file priorities change and while the figures read the engine's status with
  // them: the host's thread reads the figures while the loop sets pieces aside and back, and a status
  // from before a change read with priorities from after it counts the pieces neither wanted nor aside.
  IxMutex prioritiesLock;
  std::shared_ptr<IxdStatsPlugin> statsPlugin;
  std::shared_ptr<IxdPeerBalancer> balancer;
  std::shared_ptr<IxdSeedLedger> seedLedger;
  std::set<std::string> seedsTaken; // URLs the set-up took from the registry
  // Those and the ones the balancer holds: every web seed the download may be using.
  std::set<std::string> seedsHeld() const;
  IxEvent resumeSavedEvent;
  IxEvent removedEvent;
  IxEvent pausedEvent;
  IxEvent pauseRequestEvent;
  IxTimer loopTimer;
  bool finalStepsPending = false;
  IxEvent resumedEvent;
  bool justAdded = false;
  std::set<std::string> packsDone;
  std::set<std::string> packsPending;
  std::set<std::string> packsDoneDuringFlush;
  // Per pack: its completion members (made once), and how many of them from the first are done, so
  // that a file's completion costs what it adds and not a look at the whole pack.
  std::map<std::string, std::vector<size_t>> packMembers;
  std::map<std::string, size_t> packMembersDone;
  IxMutex packRequestLock; // the caller's thread queues, the action's thread takes
  std::vector<std::pair<std::string, int32_t>> packRequests;
  std::vector<bool> selectedLate; // per package entry: in the selection only since a pack was asked for
  int32_t extractErrorCode = IXV2_ERROR_UNPACKING_ARCHIVE;
  IxdStorage &sharedStorage;
  IxdPathSet *keepSet = nullptr;
  std::vector<IxdBlockedPath> notRemoved; // removals and moves aside that failed, told at the end
  int64_t wantedAtStart = 0;
  bool globalTrackersAdded = false;
  uint32_t finishedTicks = 0;
  IxdEngineState lastEngineState = IxdEngineState::NONE; // the last state the engine reported

  // ---- the folder lock while seeding (ixdLtDownloadPacks.cpp)
  // From the loop: once the project seeds and nothing is left to fetch or unpack, the action only reads
  // its folder, and the launcher's own file writes are let in.
  void followFolderUse();
  // Before the action writes its folder again: waits, bounded, for those file writes to end. False, with
  // the refusal logged as "Couldn't WHAT: ..." and the project's error text set, when they do not.
  bool folderToWriting(const char *what);
  IxdEngineState engineNow = IxdEngineState::NONE; // the state handleStateChange last saw
  std::atomic<bool> fetchAsked{false};             // a seeding torrent was given files to fetch, not yet begun
  std::atomic<int64_t> fetchAskedMs{0};            // when (steady clock), or when the engine was last asked about it
  int32_t folderWritingWaitMs = 5000;              // the launcher's file writes are short
  // How long the engine has to begin fetching a pack asked for before it is asked whether it has it all.
  static constexpr int64_t FETCH_START_MS = 3000;

  // The transfer loop's step and its progress report period.
  static constexpr int32_t LOOP_STEP_MS = 50;
  // While the download seeds nothing needs the loop often: its wait ends early only for a stop or a pause.
  static constexpr int32_t SEEDING_LOOP_STEP_MS = 250;
  static constexpr int32_t PROGRESS_PERIOD_MS = 1000;
  // Progress reports in which the engine calls the torrent finished while the project still
  // shows it downloading, before the finish is forced.
  static constexpr uint32_t STUCK_FINISH_REPORTS = 6;
  // Waits that would otherwise be unbounded (the stop case keeps its own 5000 ms).
  static constexpr int32_t STOP_WAIT_MS = 5000;
  static constexpr int32_t LONG_WAIT_MS = 60000;
};
