/*
 * Turns calls into lines of text and plays scripted notifications back to a receiver, with no
 * transfer behind either. Plain settings go straight to record, while calls such as download or
 * purify go through FakeProject::action, which also takes the next action number and appends what
 * was scripted for that name. A notification waits in the script until poll takes it and runs it
 * on the polling thread; only the first onStatus of openProject comes without a poll. The root and
 * each project have their own mutex, recursive because methods that hold it call record, queue or
 * stopping, which lock it again.
 */
#include "tests/launcher/fakeDownloader/fakeDownloader.h"
#include "ixvane/base/ixStr.h"

#include <algorithm>

namespace fakedl
{
namespace
{
// Building a std::string from a null pointer is undefined, so null gets a visible spelling that
// can go into a log line.
std::string text(const char *s) { return s ? s : "(null)"; }

// Owns copies of the texts, so item pointers stay good until release. The private destructor keeps
// it on the heap, where release is the way to end it.
class Strings final : public IIxvane2Strings
{
public:
  explicit Strings(std::vector<std::string> v) : items(std::move(v)) {}
  void release() override { delete this; }
  uint32_t getCount() override { return uint32_t(items.size()); }
  const char *getItem(uint32_t index) override { return index < items.size() ? items[index].c_str() : nullptr; }

private:
  ~Strings() = default;
  std::vector<std::string> items;
};

// A package snapshot holding copies of the given files, so later edits to FakeProject::files don't
// reach one already handed out. The caller ends it with release, which also ends every pointer got
// from it.
class Ixp final : public IIxvane2Ixp
{
public:
  // Lives by value inside the vector of the snapshot, so it has no release of its own and its
  // destructor must be reachable by the vector. The archive and pack answers are fixed and don't
  // depend on the FakeFile.
  class File final : public IIxvane2IxpFile
  {
  public:
    explicit File(const FakeFile &f) : f(f) {}
    const char *getPath() override { return f.path.c_str(); }
    const char *getHash() override { return f.hash.c_str(); }
    int64_t getSize() override { return f.size; }
    uint32_t getTagCount() override { return uint32_t(f.tags.size()); }
    const char *getTag(uint32_t index) override { return index < f.tags.size() ? f.tags[index].c_str() : nullptr; }
    bool isArchive() override { return false; }
    int32_t getArchiveKind() override { return 0; }
    bool isInPack(const char *) override { return false; }
    int32_t getStatus() override { return f.status; }
    ~File() = default;
    FakeFile f;
  };

  Ixp(std::string project, std::string version, const std::vector<FakeFile> &list) :
    project(std::move(project)), version(std::move(version))
  {
    for (const FakeFile &f : list)
      files.emplace_back(f);
  }
  const char *getProject() override { return project.c_str(); }
  const char *getVersion() override { return version.c_str(); }
  int32_t getPieceLength() override { return 16384; }
  uint32_t getFileCount() override { return uint32_t(files.size()); }
  IIxvane2IxpFile *getFile(uint32_t index) override { return index < files.size() ? &files[index] : nullptr; }
  void release() override { delete this; }

private:
  ~Ixp() = default;
  std::string project, version;
  std::vector<File> files;
};
} // namespace

// A null array is not read, yet still gives one "(null)" per counted entry: count 2 gives
// "(null),(null)", count 0 gives "". Commas inside an entry are not escaped, so {"a,b"} and {"a",
// "b"} read the same in the log.
std::string joined(const char *const *texts, uint32_t count)
{
  std::string out;
  for (uint32_t i = 0; i < count; i++)
  {
    if (i)
      out += ",";
    out += texts ? text(texts[i]) : "(null)";
  }
  return out;
}

// ---- FakeProject

FakeProject::FakeProject(std::string name, std::string folder, IIxvane2DownloaderProjectCB *cb) :
  name(std::move(name)), folder(std::move(folder)), cb(cb)
{
  // The parameters were moved from in the initializer list and hide the members of the same name,
  // so this-> is needed to read the stored values.
  IxPath p = IxPath::join(IxPath(this->folder), this->name);
  IxPath::setExtension(p, "ixp");
  ixpPath = p.str();
}

void FakeProject::queue(Notification n)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  // The action number is fixed here, at queueing time, not when the poll replays it. After
  // download and update it is 2; after sendAs(1) new entries carry 1, and sendAs(0) goes back to
  // the latest action.
  script.push_back({sender ? sender : actions, std::move(n)});
}

void FakeProject::sendAs(uint32_t action)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  sender = action;
}

uint32_t FakeProject::lastQueuedAction()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  // Gives the number of the latest action call, whatever sendAs has set; 0 before the first one.
  return actions;
}

// Meaningful from inside a callback that poll is running; otherwise 0. It is also 0 during a
// notification queued before any action without sendAs. Being atomic, it needs no lock.
uint32_t FakeProject::notifyingAction() { return replaying.load(); }

void FakeProject::queueStatus(int32_t newState, int32_t oldState)
{
  queue([this, newState, oldState](IIxvane2DownloaderProjectCB *r) {
    // Set before the callback, so a receiver that asks getState from onStatus already sees the new
    // state. Until this entry is polled, getState keeps giving the old one.
    setState(Ixvane2State(newState));
    r->onStatus(newState, oldState);
  });
}

void FakeProject::queueProgress(float percent)
{
  queue([percent](IIxvane2DownloaderProjectCB *r) { r->onProgress(percent); });
}

void FakeProject::queueNetStatus(const IxdNetStatus &status)
{
  // The status is copied into the entry, and the receiver gets a pointer to that copy, good only
  // during the callback.
  queue([status](IIxvane2DownloaderProjectCB *r) { r->onNetStatus(&status); });
}

void FakeProject::queuePackComplete(const std::string &pack)
{
  queue([pack](IIxvane2DownloaderProjectCB *r) { r->onPackComplete(pack.c_str()); });
}

void FakeProject::queueTerminated()
{
  queue([](IIxvane2DownloaderProjectCB *r) { r->onTerminated(); });
}

void FakeProject::queueBrokenFiles(const std::vector<std::string> &list)
{
  queue([list](IIxvane2DownloaderProjectCB *r) {
    // The list is made anew at each replay and released right after the callback, so the receiver
    // must not keep the pointer or release it itself.
    IIxvane2Strings *s = new Strings(list);
    r->onBrokenFiles(s);
    s->release();
  });
}

void FakeProject::queueCheckDone()
{
  queue([](IIxvane2DownloaderProjectCB *r) { r->onCheckDone(); });
}

void FakeProject::queueDownloadDone()
{
  queue([](IIxvane2DownloaderProjectCB *r) { r->onDownloadDone(); });
}

void FakeProject::queueUninstallDone()
{
  queue([](IIxvane2DownloaderProjectCB *r) { r->onUninstallDone(); });
}

void FakeProject::queuePurifyDone()
{
  queue([](IIxvane2DownloaderProjectCB *r) { r->onPurifyDone(); });
}

void FakeProject::queueError(Ixvane2Error code)
{
  queue([code](IIxvane2DownloaderProjectCB *r) { r->onError(code); });
}

void FakeProject::queueTorrentPause(bool p)
{
  queue([p](IIxvane2DownloaderProjectCB *r) { r->onTorrentPause(p); });
}

void FakeProject::queueFilesToDownload(const std::vector<std::string> &list, uint64_t missing, uint64_t total)
{
  // Both overloads run from one script entry: queued counts it as 1 and a single poll delivers the
  // list and then the sizes.
  queue([list, missing, total](IIxvane2DownloaderProjectCB *r) {
    IIxvane2Strings *s = new Strings(list);
    r->onFilesToDownload(s);
    s->release();
    r->onFilesToDownload(missing, total);
  });
}

size_t FakeProject::queued()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return script.size();
}

void FakeProject::onAction(const std::string &action, std::vector<Notification> list)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  // Replaces an earlier list for the same name; an empty list switches the scripted answer off.
  actionScripts[action] = std::move(list);
}

void FakeProject::setState(Ixvane2State s)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  state = s;
}

void FakeProject::setPaused(bool p)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  paused = p;
}

void FakeProject::setLastErrorText(const std::string &t)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  lastError = t;
}

std::vector<std::string> FakeProject::calls()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return log;
}

void FakeProject::clearCalls()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  log.clear();
}

bool FakeProject::called(const std::string &line) { return count(line) > 0; }

// Compares whole lines, arguments included: "purify" does not match a logged "purify a,b".
int FakeProject::count(const std::string &line)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return int(std::count(log.begin(), log.end(), line));
}

void FakeProject::record(const std::string &line)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  log.push_back(line);
}

// N is the key for onAction and LINE the text to log, which falls back to N when empty. This lets
// both purify overloads share one script while logging their arguments.
void FakeProject::action(const std::string &n, const std::string &line)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  log.push_back(line.empty() ? n : line);
  // Raised before the scripted entries are added, so they carry the number of this very call; the
  // first action is 1.
  ++actions;
  // The list is copied, not used up, so each further call queues it again. These entries take the
  // number of this action directly and ignore sendAs.
  auto it = actionScripts.find(n);
  if (it != actionScripts.end())
    for (const Notification &x : it->second)
      script.push_back({actions, x});
}

// Only queues the change, leaving the state as it is until a poll. Two cancels before that poll
// therefore queue two changes with the same old state.
void FakeProject::stopping()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  if (neverStops || state == IXV2_STATE_UNKNOWN)
    return;
  int32_t old = state;
  queueStatus(IXV2_STATE_UNKNOWN, old);
}

Ixvane2State FakeProject::getState()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return state;
}

bool FakeProject::getNetStatus(IxdNetStatus *status)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  // Logged before the checks, so a call that fails leaves a line too. On false the caller's struct
  // is not touched.
  record("getNetStatus");
  if (!status || !netStatusOk)
    return false;
  *status = net;
  return true;
}

namespace
{
// Holds its own copy of the records, so item pointers stay good until release, even if the peers
// of the project change meanwhile.
class PeerSnapshot final : public IIxvane2DownloaderPeers
{
public:
  explicit PeerSnapshot(std::vector<IxdPeerRecord> r) : records(std::move(r)) {}
  uint32_t count() override { return uint32_t(records.size()); }
  const IxdPeerRecord *item(uint32_t i) override { return i < records.size() ? &records[i] : nullptr; }
  void release() override { delete this; }

private:
  std::vector<IxdPeerRecord> records;
};
} // namespace

// Leaves no line in the log, unlike getNetStatus. A snapshot given here belongs to the caller, who
// must release it.
IIxvane2DownloaderPeers *FakeProject::getPeers()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return peers.empty() ? nullptr : new PeerSnapshot(peers);
}

IIxvane2Ixp *FakeProject::getIxpStatus()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  if (!hasIxp)
    return nullptr;
  return new Ixp(ixpProject, ixpVersion, files);
}

const char *FakeProject::getIxpPath() { return ixpPath.c_str(); }

bool FakeProject::poll()
{
  Queued q;
  {
    // The entry is taken out under the lock and before it runs, so a callback that polls again
    // gets the next entry, not the same one.
    std::lock_guard<std::recursive_mutex> l(lock);
    if (script.empty())
      return false;
    q = std::move(script.front());
    script.pop_front();
  }
  // replayed outside the lock, as the real queue does
  uint32_t outer = replaying.exchange(q.from);
  q.n(cb);
  replaying = outer;
  std::lock_guard<std::recursive_mutex> l(lock);
  // Tells whether more is waiting, not whether something was replayed: with two entries the polls
  // give true, then false. It is read after the callback, so entries queued by the callback count.
  return !script.empty();
}

void FakeProject::cancelAndReset()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  record("cancelAndReset");
  // Besides the log line, this is the difference from cancel, which keeps the last error text.
  lastError.clear();
  stopping();
}

void FakeProject::cancel()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  record("cancel");
  stopping();
}

bool FakeProject::pause()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  record("pause");
  // Pausing works only while downloading; in other states the call is logged but the paused flag
  // stays as it was. resume has no such condition.
  if (state != IXV2_STATE_DOWNLOADING)
    return false;
  paused = true;
  return true;
}

bool FakeProject::resume()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  record("resume");
  paused = false;
  return true;
}

bool FakeProject::isPaused()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return paused;
}

void FakeProject::checkFast() { action("checkFast"); }
void FakeProject::download() { action("download"); }
void FakeProject::update() { action("update"); }
void FakeProject::seed() { action("seed"); }
void FakeProject::uninstall() { action("uninstall"); }
void FakeProject::compareIxp() { action("compareIxp"); }

void FakeProject::purify(const char *const *keep, uint32_t count) { action("purify", "purify " + joined(keep, count)); }

void FakeProject::purify(const char *const *masks, uint32_t maskCount, const char *const *ignoreMasks, uint32_t ignoreCount)
{
  // The bar is written even when both lists are empty ("purify |"), which tells this overload from
  // the one above in the log.
  action("purify", "purify " + joined(masks, maskCount) + "|" + joined(ignoreMasks, ignoreCount));
}

void FakeProject::setContentsCacheFolder(const char *f) { record("setContentsCacheFolder " + text(f)); }
void FakeProject::findContentPackRequests(const char *f) { record("findContentPackRequests " + text(f)); }
void FakeProject::enablePack(const char *pack) { record("enablePack " + text(pack)); }
void FakeProject::enableTag(const char *tag) { record("enableTag " + text(tag)); }
void FakeProject::enableAllPacks() { record("enableAllPacks"); }

void FakeProject::setPackPriority(const char *pack, int32_t priority)
{
  record("setPackPriority " + text(pack) + " " + std::to_string(priority));
}

int64_t FakeProject::getPackFilesSize(const char *pack)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  record("getPackFilesSize " + text(pack));
  // A null pack is logged as "(null)" but looked up as "". An unknown pack has size 0.
  auto it = packSizes.find(pack ? pack : "");
  return it == packSizes.end() ? 0 : it->second;
}

int64_t FakeProject::getPacksFilesSize(const char *const *packs, uint32_t count)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  record("getPacksFilesSize " + joined(packs, count));
  int64_t sum = 0;
  // Repeated packs are added each time and unknown ones add nothing: with a = 10 and b = 5, the
  // list a, a, b, x gives 25.
  for (uint32_t i = 0; i < count; i++)
  {
    auto it = packSizes.find(packs && packs[i] ? packs[i] : "");
    if (it != packSizes.end())
      sum += it->second;
  }
  return sum;
}

void FakeProject::limitToChangedFiles() { record("limitToChangedFiles"); }
void FakeProject::skipFilesOutsidePacks() { record("skipFilesOutsidePacks"); }
void FakeProject::setFileTimeCheckMode(int32_t mode) { record("setFileTimeCheckMode " + std::to_string(mode)); }
void FakeProject::forceWin32() { record("forceWin32"); }
void FakeProject::disableSparseFiles() { record("disableSparseFiles"); }
void FakeProject::addPlatformKey(const char *key) { record("addPlatformKey " + text(key)); }
void FakeProject::setPreviousIxpPath(const char *path) { record("setPreviousIxpPath " + text(path)); }
void FakeProject::addExtraFile(const char *path) { record("addExtraFile " + text(path)); }

void FakeProject::copySettingsFrom(IIxvane2DownloaderProject *other)
{
  // Only the name of the other project is logged; no settings are taken over. A project of another
  // class fails the cast and is logged like null.
  FakeProject *o = dynamic_cast<FakeProject *>(other);
  record("copySettingsFrom " + (o ? o->name : std::string("(null)")));
}

void FakeProject::ignoreRunningExe(const char *p) { record("ignoreRunningExe " + text(p)); }
void FakeProject::addCleanupMask(const char *mask) { record("addCleanupMask " + text(mask)); }
void FakeProject::addCleanupIgnoreMask(const char *mask) { record("addCleanupIgnoreMask " + text(mask)); }

const char *FakeProject::getLastErrorText()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return lastError.c_str();
}

// ---- FakeDownloader

bool FakeDownloader::Key::operator<(const Key &o) const
{
  if (name != o.name)
    return name < o.name;
  return IxStr::lessNoCase(folder.str(), o.folder.str());
}

FakeDownloader::~FakeDownloader() = default;

FakeProject *FakeDownloader::project(const std::string &name, const std::string &folder)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  auto it = byKey.find(Key{name, IxPath(folder)});
  return it == byKey.end() ? nullptr : it->second.get();
}

std::vector<FakeProject *> FakeDownloader::projects()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  // A copy of the list, but the pointers in it still belong to the root and end with it.
  return order;
}

std::vector<std::string> FakeDownloader::calls()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return log;
}

void FakeDownloader::clearCalls()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  log.clear();
}

bool FakeDownloader::called(const std::string &line)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return std::find(log.begin(), log.end(), line) != log.end();
}

std::string FakeDownloader::last(const std::string &prefix)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  // Searches from the newest line back. The match is on plain characters, so "setDownloadLimit 1"
  // also finds "setDownloadLimit 100", and an empty prefix gives the newest line.
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (it->compare(0, prefix.size(), prefix) == 0)
      return *it;
  return "";
}

void FakeDownloader::record(const std::string &line)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  log.push_back(line);
}

static std::string flag(bool b) { return b ? "1" : "0"; }

// Doesn't delete the object, so a test can still read the log and the projects afterwards.
// onRelease runs without the lock, so other threads can use the root while it takes its time.
void FakeDownloader::release()
{
  if (onRelease)
    onRelease();
  record("release");
  released = true;
}

bool FakeDownloader::getStats(IxdDownloadStats *out)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  record("getStats");
  if (!statsOk || !out)
    return false;
  *out = stats;
  return true;
}

void FakeDownloader::enableStatsd(const char *prefix) { record("enableStatsd " + text(prefix)); }
void FakeDownloader::addHttpSeed(const char *url, int tier) { record("addHttpSeed " + text(url) + " " + std::to_string(tier)); }
void FakeDownloader::addHighbandHttpSeed(const char *url) { record("addHighbandHttpSeed " + text(url)); }
void FakeDownloader::forceHttpSeed(const char *url) { record("forceHttpSeed " + text(url)); }

void FakeDownloader::setListenPorts(uint16_t first, uint16_t lastPort)
{
  record("setListenPorts " + std::to_string(first) + " " + std::to_string(lastPort));
}

void FakeDownloader::addTrackers(const char *const *urls, uint32_t count) { record("addTrackers " + joined(urls, count)); }

void FakeDownloader::addLocalTrackers(const char *const *urls, uint32_t count)
{
  record("addLocalTrackers " + joined(urls, count));
}

void FakeDownloader::addSeedTrackers(const char *const *urls, uint32_t count)
{
  record("addSeedTrackers " + joined(urls, count));
}

void FakeDownloader::setBalancerSpeeds(int32_t minimal, int32_t desired)
{
  record("setBalancerSpeeds " + std::to_string(minimal) + " " + std::to_string(desired));
}

void FakeDownloader::setForeignCdnTimeout(int32_t seconds) { record("setForeignCdnTimeout " + std::to_string(seconds)); }

void FakeDownloader::setHighbandCheckInterval(uint32_t seconds) { record("setHighbandCheckInterval " + std::to_string(seconds)); }

void FakeDownloader::setSilentMode(bool on) { record("setSilentMode " + flag(on)); }

void FakeDownloader::setSilentLimits(int32_t rateLimit, int32_t connectionLimit)
{
  record("setSilentLimits " + std::to_string(rateLimit) + " " + std::to_string(connectionLimit));
}

void FakeDownloader::forceAddPeer(const char *host, int port)
{
  record("forceAddPeer " + text(host) + " " + std::to_string(port));
}
void FakeDownloader::setDht(bool on) { record("setDht " + flag(on)); }
void FakeDownloader::setLsd(bool on) { record("setLsd " + flag(on)); }
void FakeDownloader::setPeerExchange(bool on) { record("setPeerExchange " + flag(on)); }
void FakeDownloader::setMetadataExchange(bool on) { record("setMetadataExchange " + flag(on)); }
void FakeDownloader::setTrackerExchange(bool on) { record("setTrackerExchange " + flag(on)); }
void FakeDownloader::setUtp(bool on) { record("setUtp " + flag(on)); }
void FakeDownloader::setIncomingEncryption(bool required) { record("setIncomingEncryption " + flag(required)); }
void FakeDownloader::setOutgoingEncryption(bool required) { record("setOutgoingEncryption " + flag(required)); }
void FakeDownloader::setEncryptionLevel(int32_t level) { record("setEncryptionLevel " + std::to_string(level)); }
void FakeDownloader::setPreferRc4(bool on) { record("setPreferRc4 " + flag(on)); }
void FakeDownloader::setDownloadLimit(uint32_t bps) { record("setDownloadLimit " + std::to_string(bps)); }
void FakeDownloader::setUploadLimit(uint32_t bps) { record("setUploadLimit " + std::to_string(bps)); }

IIxvane2DownloaderProject *FakeDownloader::openProject(const char *name, const char *folder, IIxvane2DownloaderProjectCB *cb)
{
  FakeProject *p = nullptr;
  {
    std::lock_guard<std::recursive_mutex> l(lock);
    record("openProject " + text(name) + " " + text(folder));
    Key key{name ? name : "", IxPath(folder ? folder : "")};
    auto it = byKey.find(key);
    // Opening the same key again gives the existing project: the new receiver is ignored, and
    // neither wantsPolling nor the initial onStatus is called. Only the openProject line is
    // logged.
    if (it != byKey.end())
      return it->second.get();
    if (cb)
      record(std::string("wantsPolling ") + (cb->wantsPolling() ? "1" : "0"));
    // Must come before the key is moved into the map below, since it reads the name and folder
    // from it.
    auto owned = std::make_unique<FakeProject>(key.name, key.folder.str(), cb);
    p = owned.get();
    byKey.emplace(std::move(key), std::move(owned));
    // The map owns the project; this list only keeps the opening order. Projects are not removed
    // while the root lives, so the raw pointers stay good.
    order.push_back(p);
  }
  // Called after the lock is released, so a receiver that waits for another thread using the root
  // doesn't block it. The project is already registered, so project() finds it from within this
  // callback, before the caller has the pointer.
  if (initialStatus && cb)
    cb->onStatus(IXV2_STATE_UNKNOWN, IXV2_STATE_UNKNOWN);
  return p;
}
} // namespace fakedl
