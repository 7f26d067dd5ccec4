#pragma once
// A downloader root for launcher tests, for what the real downloader cannot be made to produce on cue.
// Its projects replay a scripted list of notifications, one per poll, and every call the root and its
// projects get is recorded as one line of text ("setDownloadLimit 100", "purify a,b|c").
// Thread-safe: actions and refresh threads may call projects while the main thread polls.
#include "ixvane/base/ixPath.h"
#include "ixvane/downloader/ixvane2Downloader.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fakedl
{
// One file of the package snapshot getIxpStatus gives.
struct FakeFile
{
  std::string path;
  int64_t size = 0;
  int32_t status = 0;
  std::vector<std::string> tags;
  std::string hash;
};

// One scripted notification: what it does to the receiver.
using Notification = std::function<void(IIxvane2DownloaderProjectCB *)>;

class FakeProject final : public IIxvane2DownloaderProject
{
public:
  FakeProject(std::string name, std::string folder, IIxvane2DownloaderProjectCB *cb);

  // ---- script: notifications the polls replay, oldest first
  void queue(Notification n);
  // State changes also set the state the project reports, just before the receiver hears of them.
  void queueStatus(int32_t newState, int32_t oldState);
  void queueProgress(float percent);
  void queueNetStatus(const IxdNetStatus &status);
  void queuePackComplete(const std::string &pack);
  void queueTerminated();
  void queueBrokenFiles(const std::vector<std::string> &files);
  void queueCheckDone();
  void queueDownloadDone();
  void queueUninstallDone();
  void queuePurifyDone();
  void queueError(Ixvane2Error code);
  void queueTorrentPause(bool paused);
  // Both notifications of a file list, as the downloader delivers them together.
  void queueFilesToDownload(const std::vector<std::string> &files, uint64_t missing, uint64_t total);
  size_t queued();
  // Notifications queued whenever the project gets the call NAME ("download", "checkFast", ...).
  void onAction(const std::string &name, std::vector<Notification> script);
  // Each action call is numbered as the downloader numbers its actions. What is queued comes from the action
  // called last, or, after sendAs with a number, from that action (a late word of one replaced since).
  void sendAs(uint32_t action);

  // What cancel and cancelAndReset do while the project is not idle: by default they queue the change
  // to IXV2_STATE_UNKNOWN. With neverStops they queue nothing, so the project never becomes idle.
  bool neverStops = false;
  // A package snapshot of these files; none when hasIxp is false.
  bool hasIxp = true;
  std::vector<FakeFile> files;
  std::string ixpProject = "game", ixpVersion = "1.0";
  IxdNetStatus net{};
  bool netStatusOk = false;
  // getPeers gives a snapshot of these; none when empty.
  std::vector<IxdPeerRecord> peers;
  std::map<std::string, int64_t> packSizes;

  void setState(Ixvane2State s);
  void setPaused(bool p);
  void setLastErrorText(const std::string &text);
  // Every call this project got, in order.
  std::vector<std::string> calls();
  void clearCalls();
  bool called(const std::string &line);
  int count(const std::string &line);

  const std::string name, folder;
  IIxvane2DownloaderProjectCB *const cb;

  // ---- IIxvane2DownloaderProject
  Ixvane2State getState() override;
  bool getNetStatus(IxdNetStatus *status) override;
  IIxvane2DownloaderPeers *getPeers() override;
  IIxvane2Ixp *getIxpStatus() override;
  const char *getIxpPath() override;
  bool poll() override;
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
  void limitToChangedFiles() override;
  void skipFilesOutsidePacks() override;
  void setFileTimeCheckMode(int32_t mode) override;
  void forceWin32() override;
  void disableSparseFiles() override;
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
  uint32_t notifyingAction() override;

  ~FakeProject() override = default;

private:
  void record(const std::string &line);
  void action(const std::string &name, const std::string &line = "");
  void stopping();

  struct Queued
  {
    uint32_t from;
    Notification n;
  };
  std::recursive_mutex lock;
  std::deque<Queued> script;
  uint32_t actions = 0, sender = 0;
  std::atomic<uint32_t> replaying{0};
  std::map<std::string, std::vector<Notification>> actionScripts;
  std::vector<std::string> log;
  Ixvane2State state = IXV2_STATE_UNKNOWN;
  bool paused = false;
  std::string lastError, ixpPath;
};

class FakeDownloader final : public IIxvane2Downloader
{
public:
  FakeDownloader() = default;
  ~FakeDownloader();

  // The receiver hears onStatus(0, 0) inside openProject, as from the real downloader.
  bool initialStatus = true;
  IxdDownloadStats stats{};
  bool statsOk = true;

  // The project of that key (name byte for byte, folder without letter case), or null.
  FakeProject *project(const std::string &name, const std::string &folder);
  // Every project in the order they were opened.
  std::vector<FakeProject *> projects();
  // Every call the root got, in order.
  std::vector<std::string> calls();
  void clearCalls();
  bool called(const std::string &line);
  // The last recorded call starting with PREFIX, "" when none.
  std::string last(const std::string &prefix);

  // ---- IIxvane2Downloader
  void release() override;
  bool getStats(IxdDownloadStats *stats) override;
  void enableStatsd(const char *prefix) override;
  void addHttpSeed(const char *url, int tier) override;
  void addHighbandHttpSeed(const char *url) override;
  void forceHttpSeed(const char *url) override;
  void setListenPorts(uint16_t first, uint16_t last) override;
  void addTrackers(const char *const *urls, uint32_t count) override;
  void addLocalTrackers(const char *const *urls, uint32_t count) override;
  void addSeedTrackers(const char *const *urls, uint32_t count) override;
  void setBalancerSpeeds(int32_t minimal, int32_t desired) override;
  void setForeignCdnTimeout(int32_t seconds) override;
  void setHighbandCheckInterval(uint32_t seconds) override;
  void setSilentMode(bool on) override;
  void setSilentLimits(int32_t rateLimit, int32_t connectionLimit) override;
  void forceAddPeer(const char *host, int port) override;
  void setDht(bool on) override;
  void setLsd(bool on) override;
  void setPeerExchange(bool on) override;
  void setMetadataExchange(bool on) override;
  void setTrackerExchange(bool on) override;
  void setUtp(bool on) override;
  void setIncomingEncryption(bool required) override;
  void setOutgoingEncryption(bool required) override;
  void setEncryptionLevel(int32_t level) override;
  void setPreferRc4(bool on) override;
  void setDownloadLimit(uint32_t bytesPerSecond) override;
  void setUploadLimit(uint32_t bytesPerSecond) override;
  IIxvane2DownloaderProject *openProject(const char *name, const char *folder, IIxvane2DownloaderProjectCB *cb) override;

  bool released = false;
  // Runs inside release, before it is recorded (a release that takes its time).
  std::function<void()> onRelease;

private:
  void record(const std::string &line);

  struct Key
  {
    std::string name;
    IxPath folder;
    bool operator<(const Key &o) const;
  };
  std::recursive_mutex lock;
  std::map<Key, std::unique_ptr<FakeProject>> byKey;
  std::vector<FakeProject *> order;
  std::vector<std::string> log;
};

// "a,b,c" of a text array; absent entries are written as "(null)".
std::string joined(const char *const *texts, uint32_t count);
} // namespace fakedl
