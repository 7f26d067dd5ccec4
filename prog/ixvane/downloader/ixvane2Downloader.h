#pragma once
// The downloader's boundary with its host: pure interfaces, the records they exchange and the
// state and error values. Slot order and record layouts are a binary contract: never reorder.
// Objects an operation returns belong to the receiver (it calls their release); objects handed
// to a notification stay the downloader's and live only during the call.
// No BitTorrent, zip or crypto header may be included here.
#include "ixvane/base/ixvane2Values.h"
#include <cstddef>
#include <cstdint>

enum Ixvane2State : int32_t
{
  IXV2_STATE_UNKNOWN = 0,
  IXV2_STATE_CHECKING = 1,
  IXV2_STATE_PREPARING = 2,
  IXV2_STATE_COPYING = 3,
  IXV2_STATE_DOWNLOADING = 4,
  IXV2_STATE_DONE = 5,
  IXV2_STATE_SEEDING = 6,
  // Host only: the downloader itself produces 0 to 6.
  IXV2_STATE_DOWNLOADING_IXP = 7,
  IXV2_STATE_PATCH_PREPARING = 8,
  IXV2_STATE_PATCH_GAMERES = 9,
  IXV2_STATE_PATCH_TEX = 10,
  IXV2_STATE_PATCH_FINISHING = 11,
};

enum Ixvane2Error : int32_t
{
  IXV2_ERROR_NONE = -1, // no error inside a project; never sent
  IXV2_ERROR_UNKNOWN = 0,
  IXV2_ERROR_ACCESS_RIGHTS = 1,
  IXV2_ERROR_SPACE = 2,
  IXV2_ERROR_CHANGES_FORBIDDEN = 3, // never produced on this platform; not published to scripts
  IXV2_ERROR_IXP = 4,
  IXV2_ERROR_DISK = 5,
  IXV2_ERROR_UNPACKING_ARCHIVE = 6,
  IXV2_ERROR_FILE_LOCKED = 7,        // another process works on the project's folder (its pid in the error text)
  IXV2_ERROR_NETWORK = 8,            // a download without a usable source for a while; a notice, the download goes on
  IXV2_ERROR_IXP_ACCESS = 9,         // host only
  IXV2_ERROR_NO_IXP_DOWNLOADED = 10, // host only
};

// How long a host waits, after cancelAndReset, for a project to come back to IXV2_STATE_UNKNOWN
// before it gives up on it.
constexpr int32_t IXV2_SHUTDOWN_WAIT_MS = 60000;

// Transfer status of a running download. Speeds in bytes per second, times in seconds.
struct IxdNetStatus
{
  float progress; // 0.0 to 1.0 of the current transfer
  uint8_t paused;
  int64_t totalSize;   // every file of the torrent, wanted or not
  int64_t bytesLeft;   // wanted bytes not yet on disk
  int64_t bytesWanted; // every wanted file
  int64_t downloaded;  // payload since the torrent was added
  int64_t uploaded;
  int32_t peers; // every kind
  int32_t p2pPeers;
  int32_t httpSeeds;
  int64_t uploadSpeed;
  int64_t p2pSpeed;
  int64_t httpSpeed;
  int64_t secondsLeft; // -1 when nothing is coming in
  int64_t activeTime;
  int64_t finishedTime;
  int64_t seedingTime;
};

// One connected peer; zero-filled before it is written.
struct IxdPeerRecord
{
  char ip[32]; // zero-terminated, at most 31 characters
  int32_t port;
  int32_t downloadSpeed; // from this peer
  int32_t uploadSpeed;   // to this peer
  int64_t totalDownload;
  int64_t totalUpload;
  // How the peer was found, 1 or 0 each.
  uint8_t fromTracker;
  uint8_t fromDht;
  uint8_t fromPeerExchange;
  uint8_t fromLocalDiscovery;
  uint8_t fromResumeData;
  // State flags, 1 or 0 each.
  uint8_t choked;          // we choke the peer
  uint8_t remoteChoked;    // the peer chokes us
  uint8_t localConnection; // we opened the connection
  uint8_t queued;
  uint8_t connecting;
  uint8_t handshaking;
  uint8_t onParole;
  uint8_t snubbed;
  uint8_t holePunched;
  uint8_t seed;
  int32_t failCount;
  char client[512];       // zero-terminated, at most 511 characters
  int32_t connectionKind; // IXD_PEER_KIND_...
  int32_t sendQuota;
  int32_t downloadSpeedPeak;
  int32_t rttMs;
};

enum : int32_t
{
  IXD_PEER_KIND_TCP = 0,
  IXD_PEER_KIND_UTP = 1,
  IXD_PEER_KIND_WEB_SEED = 2,
  IXD_PEER_KIND_HTTP_SEED = 3,
};

struct IxdDownloadStats
{
  int64_t downloaded; // payload bytes of the whole session
  int64_t uploaded;
  int64_t seconds; // since the session was created
};

static_assert(offsetof(IxdNetStatus, paused) == 4);
static_assert(offsetof(IxdNetStatus, totalSize) == 8);
static_assert(offsetof(IxdNetStatus, peers) == 48);
static_assert(offsetof(IxdNetStatus, httpSeeds) == 56);
static_assert(offsetof(IxdNetStatus, uploadSpeed) == 64);
static_assert(offsetof(IxdNetStatus, seedingTime) == 112);
static_assert(sizeof(IxdNetStatus) == 120);
static_assert(offsetof(IxdPeerRecord, port) == 32);
static_assert(offsetof(IxdPeerRecord, totalDownload) == 48);
static_assert(offsetof(IxdPeerRecord, fromTracker) == 64);
static_assert(offsetof(IxdPeerRecord, choked) == 69);
static_assert(offsetof(IxdPeerRecord, seed) == 78);
static_assert(offsetof(IxdPeerRecord, failCount) == 80);
static_assert(offsetof(IxdPeerRecord, client) == 84);
static_assert(offsetof(IxdPeerRecord, connectionKind) == 596);
static_assert(offsetof(IxdPeerRecord, rttMs) == 608);
static_assert(sizeof(IxdPeerRecord) == 616);
static_assert(sizeof(IxdDownloadStats) == 24);

class IIxvane2DownloaderPeers
{
public:
  virtual uint32_t count() = 0;
  // Null when the index is not below the count.
  virtual const IxdPeerRecord *item(uint32_t index) = 0;
  virtual void release() = 0;

protected:
  ~IIxvane2DownloaderPeers() = default;
};

// One file of a package snapshot; belongs to its IIxvane2Ixp.
class IIxvane2IxpFile
{
public:
  virtual const char *getPath() = 0;
  virtual const char *getHash() = 0;
  virtual int64_t getSize() = 0;
  virtual uint32_t getTagCount() = 0;
  virtual const char *getTag(uint32_t index) = 0;
  virtual bool isArchive() = 0;
  virtual int32_t getArchiveKind() = 0;
  virtual bool isInPack(const char *pack) = 0;
  virtual int32_t getStatus() = 0;

protected:
  ~IIxvane2IxpFile() = default;
};

// Read-only snapshot of a parsed package file.
class IIxvane2Ixp
{
public:
  virtual const char *getProject() = 0;
  virtual const char *getVersion() = 0;
  virtual int32_t getPieceLength() = 0;
  virtual uint32_t getFileCount() = 0;
  virtual IIxvane2IxpFile *getFile(uint32_t index) = 0;
  virtual void release() = 0;

protected:
  ~IIxvane2Ixp() = default;
};

// Implemented by the host. Without polling, calls arrive on the project's action thread.
class IIxvane2DownloaderProjectCB
{
public:
  virtual void onStatus(int32_t newState, int32_t oldState) = 0;
  virtual void onProgress(float percent) = 0;
  virtual void onNetStatus(const IxdNetStatus *status) = 0;
  virtual void onPackComplete(const char *pack) = 0;
  virtual void onTerminated() = 0;
  virtual void onBrokenFiles(IIxvane2Strings *files) = 0;
  virtual void onCheckDone() = 0;
  virtual void onDownloadDone() = 0;
  virtual void onUninstallDone() = 0;
  virtual void onPurifyDone() = 0;
  virtual void onError(Ixvane2Error code) = 0;
  virtual void onTorrentPause(bool paused) = 0;
  virtual void onFilesToDownload(IIxvane2Strings *files) = 0;
  // Bytes the listed files still miss and their total, in whole pieces.
  virtual void onFilesToDownload(uint64_t missing, uint64_t total) = 0;
  virtual void onCompareDone(IIxvane2Strings *files) = 0;
  // A replacement target path for an archive entry, or null to keep the target.
  virtual IIxvane2String *unpackSection(const char *target, const char *entry, uint32_t archiveKind) = 0;
  virtual bool wantsPolling() = 0;

protected:
  ~IIxvane2DownloaderProjectCB() = default;
};

class IIxvane2DownloaderProject
{
public:
  virtual Ixvane2State getState() = 0;
  virtual bool getNetStatus(IxdNetStatus *status) = 0;
  virtual IIxvane2DownloaderPeers *getPeers() = 0;
  virtual IIxvane2Ixp *getIxpStatus() = 0;
  virtual const char *getIxpPath() = 0;
  virtual bool poll() = 0;
  virtual void cancelAndReset() = 0;
  virtual void cancel() = 0;
  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual bool isPaused() = 0;
  virtual void checkFast() = 0;
  virtual void download() = 0;
  virtual void update() = 0;
  virtual void seed() = 0;
  virtual void uninstall() = 0;
  virtual void purify(const char *const *keep, uint32_t count) = 0;
  virtual void purify(const char *const *masks, uint32_t maskCount, const char *const *ignoreMasks, uint32_t ignoreCount) = 0;
  virtual void setContentsCacheFolder(const char *folder) = 0;
  virtual void findContentPackRequests(const char *folder) = 0;
  virtual void enablePack(const char *pack) = 0;
  virtual void enableTag(const char *tag) = 0;
  virtual void enableAllPacks() = 0;
  virtual void setPackPriority(const char *pack, int32_t priority) = 0;
  virtual int64_t getPackFilesSize(const char *pack) = 0;
  virtual int64_t getPacksFilesSize(const char *const *packs, uint32_t count) = 0;
  virtual void limitToChangedFiles() = 0;
  virtual void skipFilesOutsidePacks() = 0;
  virtual void setFileTimeCheckMode(int32_t mode) = 0; // 0 check, 1 ignore, 2 force
  virtual void forceWin32() = 0;
  virtual void disableSparseFiles() = 0;
  virtual void addPlatformKey(const char *key) = 0;
  virtual void setPreviousIxpPath(const char *path) = 0;
  virtual void addExtraFile(const char *path) = 0;
  virtual void copySettingsFrom(IIxvane2DownloaderProject *other) = 0;
  virtual void addCleanupMask(const char *mask) = 0;
  virtual void addCleanupIgnoreMask(const char *mask) = 0;
  virtual const char *getLastErrorText() = 0;
  virtual void compareIxp() = 0;
  // Adds a program to the set of running programs the project ignores (relative: inside the project's
  // folder); empty ignored.
  virtual void ignoreRunningExe(const char *path) = 0;
  // Actions are numbered from 1 as the launchers queue them: the number of the one queued last, 0 before any.
  virtual uint32_t lastQueuedAction() = 0;
  // While the host hears a notification: the number of the action that sent it, 0 when none did. A host
  // that replaces actions tells a late word of the one before from its current action's.
  virtual uint32_t notifyingAction() = 0;

protected:
  // Only the downloader destroys a project.
  virtual ~IIxvane2DownloaderProject() = default;
};

class IIxvane2Downloader
{
public:
  virtual void release() = 0;
  virtual bool getStats(IxdDownloadStats *stats) = 0;
  virtual void enableStatsd(const char *prefix) = 0;
  virtual void addHttpSeed(const char *url, int tier) = 0;
  virtual void addHighbandHttpSeed(const char *url) = 0;
  virtual void forceHttpSeed(const char *url) = 0;
  virtual void setListenPorts(uint16_t first, uint16_t last) = 0;
  virtual void addTrackers(const char *const *urls, uint32_t count) = 0;
  virtual void addLocalTrackers(const char *const *urls, uint32_t count) = 0;
  virtual void addSeedTrackers(const char *const *urls, uint32_t count) = 0;
  virtual void setBalancerSpeeds(int32_t minimal, int32_t desired) = 0;
  virtual void setForeignCdnTimeout(int32_t seconds) = 0;
  virtual void setHighbandCheckInterval(uint32_t seconds) = 0;
  virtual void setSilentMode(bool on) = 0;
  virtual void setSilentLimits(int32_t rateLimit, int32_t connectionLimit) = 0;
  virtual void forceAddPeer(const char *host, int port) = 0;
  virtual void setDht(bool on) = 0;
  virtual void setLsd(bool on) = 0;
  virtual void setPeerExchange(bool on) = 0;
  virtual void setMetadataExchange(bool on) = 0;
  virtual void setTrackerExchange(bool on) = 0;
  virtual void setUtp(bool on) = 0;
  virtual void setIncomingEncryption(bool required) = 0;
  virtual void setOutgoingEncryption(bool required) = 0;
  virtual void setEncryptionLevel(int32_t level) = 0; // 1 plain text, 2 RC4, 3 either
  virtual void setPreferRc4(bool on) = 0;
  virtual void setDownloadLimit(uint32_t bytesPerSecond) = 0; // 0 unlimited
  virtual void setUploadLimit(uint32_t bytesPerSecond) = 0;
  virtual IIxvane2DownloaderProject *openProject(const char *name, const char *folder, IIxvane2DownloaderProjectCB *cb) = 0;

protected:
  ~IIxvane2Downloader() = default;
};
