// One game content project of the launcher and the process's map of them. An action's answers reach
// its own callbacks only: what an earlier action still sends never reaches the next one's.
#include "launcher/content/downloaderProject.h"
#include "launcher/content/projectStats.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "engine2/base/typedFormat.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/startup/localization.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixWatchdog.h"
#include "launcher/scriptApi/ixpmasterRequest.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"
#include "launcher/scriptApi/systemNatives.h"
#include "launcher/services/selfUpdater.h"
#include "engine2/ioSys/digest.h"
#include "launcher/content/downloadProgress.h"
#include "launcher/scriptApi/scriptCallbackKinds.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

namespace
{
// Identifies a project by its name and folder. Names that differ only in letter case are two
// projects, while the same name at "D:/Game" and "d:/game" is one, because the path is compared
// without case.
struct ProjectKey
{
  std::string name;
  IxPath path;
  // names byte by byte, then the paths without letter case
  bool operator<(const ProjectKey &o) const
  {
    // The path decides only between equal names. Both comparisons have to stay in this order for
    // the map to find an existing entry again.
    if (name != o.name)
      return name < o.name;
    return IxStr::lessNoCase(path.str(), o.path.str());
  }
};

// Every project of the launcher is reached through it, on the main thread only.
std::map<ProjectKey, DownloaderProject *> &projectMap()
{
  // The map has no lock of its own, so this check is what keeps lookups, insertions and loops over
  // it on one thread.
  SK_ASSERT(onLauncherMainThread());
  static std::map<ProjectKey, DownloaderProject *> map;
  return map;
}

// A localisation key's text; a missing key stands for itself.
std::string localized(const char *key)
{
  const char *t = loc_text_of(get_loc_text_handle(key));
  return *t ? t : key;
}

// A 32-bit count of milliseconds that wraps after about 49.7 days. Only differences between two
// readings mean anything, and they must be taken in uint32_t as shutdown() does: from 4294967290
// to 10 is 16 ms.
uint32_t steadyMs()
{
  return uint32_t(
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

uint32_t wallSeconds()
{
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void watchdogEnabled(bool on)
{
  if (launcher().process.watchdog)
    launcher().process.watchdog->enabled = on;
}

// Turns a negative figure into 0. A plain cast would make -1 the largest 64-bit number, and the
// sizes and speeds built from it would be absurd.
uint64_t nonNegative(int64_t v) { return v < 0 ? 0 : uint64_t(v); }

// A project's shutdown waits IXV2_SHUTDOWN_WAIT_MS for the downloader to go idle, and pauses this long
// between two empty polls of a wait.
constexpr int IDLE_POLL_MS = 10;

} // namespace

std::function<uint32_t()> DownloaderProject::shutdownClockMs = steadyMs;
std::function<uint32_t()> DownloaderProject::wallClockSeconds = wallSeconds;
DownloaderProject::Alerts DownloaderProject::alerts;
DownloaderProject::PageReads DownloaderProject::page;

// ---- the projects of the process

DownloaderProject::ZipSectionHandler::~ZipSectionHandler() { closure.release(); }

// Finds the project of this name and folder or creates it on the first request. A null argument
// counts as an empty string. The map owns the object, so the reference holds until destroyAll(),
// and callers must not delete it.
DownloaderProject &DownloaderProject::get(const char *name, const char *path)
{
  ProjectKey key{name ? name : "", IxPath(path ? path : "")};
  auto &map = projectMap();
  auto it = map.find(key);
  if (it != map.end())
    return *it->second;
  bool seeding = page.seedingOn && page.seedingOn();
  // The constructor reads the key's strings, so the key may be moved into the map only after it
  // has returned. The project is therefore not yet in the map while its downloader project is
  // being opened.
  DownloaderProject *p = new DownloaderProject(key.name, key.path.str(), seeding);
  map.emplace(std::move(key), p);
  return *p;
}

// Polls each project once, even after one has reported work, so a busy project can't starve the
// others. A callback run from here may add a project through get(), since inserting into a
// std::map keeps the loop's iterator valid. Calling destroyAll() from a callback would break the
// loop.
bool DownloaderProject::pollAll()
{
  bool more = false;
  for (auto &[key, p] : projectMap())
    if (p->poll())
      more = true;
  return more;
}

// The projects shut down one after another, so their waits add up: with three that never go idle,
// the timeout passes three times before the statistics are closed.
void DownloaderProject::shutdownAll()
{
  for (auto &[key, p] : projectMap())
    p->shutdown();
  ProjectStats::shutdownDone();
}

// Deletes the projects and then empties the map. Pointers from all() and references from get() are
// dangling after this.
void DownloaderProject::destroyAll()
{
  auto &map = projectMap();
  for (auto &[key, p] : map)
    delete p;
  map.clear();
}

void DownloaderProject::setSeedingOnAll(bool on)
{
  for (auto &[key, p] : projectMap())
    p->seedingOn = on;
}

// A project that has no downloader project counts as idle, as do finished and seeding ones. One
// project in another state is enough for the answer false.
bool DownloaderProject::allIdle()
{
  for (auto &[key, p] : projectMap())
  {
    Ixvane2State s = p->project ? p->project->getState() : IXV2_STATE_UNKNOWN;
    if (s != IXV2_STATE_UNKNOWN && s != IXV2_STATE_DONE && s != IXV2_STATE_SEEDING)
      return false;
  }
  return true;
}

std::vector<DownloaderProject *> DownloaderProject::all()
{
  std::vector<DownloaderProject *> out;
  for (auto &[key, p] : projectMap())
    out.push_back(p);
  return out;
}

DownloaderProject::DownloaderProject(const std::string &name, const std::string &path, bool seeding) :
  seedingOn(seeding), threadGroup(0), name(name), path(path)
{
  SK_ASSERT(onLauncherMainThread());
  // The downloader's first state change arrives inside openProject, before project is set.
  IIxvane2Downloader *downloader = launcher().process.downloader;
  // With no downloader, or when opening fails, the object still exists with a null project. That
  // is why the methods test project before they forward a call, and why onStatus() must tolerate
  // null while openProject runs.
  project = downloader ? downloader->openProject(name.c_str(), path.c_str(), this) : nullptr;
  debug("Created downloader project for %s at %s", name.c_str(), path.c_str());
  if (!project)
    debug("Couldn't open downloader project %s at %s", name.c_str(), path.c_str());
  stats.prefix = name + "." + (page.circuit ? page.circuit() : "production");
  if (project)
    project->ignoreRunningExe("morvane_downloader.exe");
}

// The threads end first because a running action holds a reference to this object and may still
// use its handlers and callbacks. Releasing the callbacks also answers a waiting check observer
// with a failure.
DownloaderProject::~DownloaderProject()
{
  threadGroup.stopAll();
  zipSectionHandlers.clear();
  retiredZipHandlers.clear();
  releaseCallbacks();
}

// ---- actions

void DownloaderProject::dropCheckObserver()
{
  if (IScriptCall *o = checkObserver)
  {
    // The pointer is cleared before the call, so that an observer which starts another check from
    // complete() neither gets a second answer nor has its new registration wiped.
    checkObserver = nullptr;
    o->complete(false, 0);
  }
}

// Clears the way for a new action and must run before the caller stores its callbacks, because it
// releases the answer callbacks and the check observer. The mark taken at the end has to precede
// the caller's own request to the downloader, or the new action's answers would be dropped as
// well.
void DownloaderProject::beginAction(bool dump)
{
  // What the action before has already sent still reaches its own callbacks, not the next action's.
  if (!draining)
  {
    // A callback run by this loop may itself start an action and come back here. The flag makes
    // that inner call skip the draining, which would otherwise nest. The inner action is then
    // replaced in its turn when the outer call goes on.
    draining = true;
    while (poll())
    {}
    draining = false;
  }
  dropCheckObserver();
  stopAsyncAction();
  retiredZipHandlers.clear();
  // A folder without a package file (a first install) has no status to dump: the downloader's lines about
  // the missing file would read as alarms.
  if (dump && ixpExists())
    dumpIxpStatus();
  // No percent shown is -1, so the first report of the new action gets through even when it is 0
  // or equals the last one of the action before.
  lastProgress = -1;
  transfer.reset();
  if (project)
    project->cancel();
  // The answers of the action before belong to it: a later action's outcome never reaches them.
  releaseAnswers();
  // Nor does what that action still sends reach the next one's.
  replacedUpTo = project ? project->lastQueuedAction() : 0;
}

// Compares the number of the action now notifying with the mark set by beginAction(). With a mark
// of 7, an answer from action 7 is dropped and one from action 8 passes. A number of 0 names no
// action and is let through.
bool DownloaderProject::fromReplacedAction(const std::string &what)
{
  uint32_t from = project ? project->notifyingAction() : 0;
  if (!from || from > replacedUpTo)
    return false;
  debug("%s from replaced action %u dropped", what.c_str(), from);
  return true;
}

// Empties only the callbacks that end an action. Those for progress, state, transfer status and
// packs stay, so a check started after a download still reports state changes to the download's
// callback.
void DownloaderProject::releaseAnswers()
{
  doneCb.release();
  errorCb.release();
  checkResultCb.release();
  checkBrokenCb.release();
}

static bool holdsCallback(const ScriptClosure &holder) { return holder && !holder.get()->IsNull(); }

// Picks one callback to tell the failure to: the error callback with the code, else the
// broken-files one, else the check result as false. The callback object is made before runAnswer()
// empties the holders, so it must not depend on them. With none held, the holders are still
// released.
void DownloaderProject::answerFailure(int32_t code)
{
  std::unique_ptr<ScriptCbBase> cb;
  if (holdsCallback(errorCb))
    cb.reset(new ScriptCbOwnerInt(errorCb, code));
  else if (holdsCallback(checkBrokenCb))
    cb.reset(new ScriptCbOwnerVoid(checkBrokenCb));
  else if (holdsCallback(checkResultCb))
    cb.reset(new ScriptCbOwnerBool(checkResultCb, false));
  runAnswer(cb.get());
}

void DownloaderProject::runAnswer(ScriptCbBase *cb)
{
  // The other answers go first: the callback may start the next action, whose callbacks stay.
  releaseAnswers();
  if (cb)
    runScriptCb(*cb);
}

void DownloaderProject::checkFast(const LorrowObject &progress, const LorrowObject &checkResult, const LorrowObject &checkBroken)
{
  beginAction(false);
  progressCb.assign(progress);
  checkResultCb.assign(checkResult);
  checkBrokenCb.assign(checkBroken);
  actionKind = ACTION_CHECK_FAST;
  if (project)
    project->checkFast();
}

// The observer is stored only after beginAction(), which would otherwise answer it as the observer
// of the action before. It gets one answer, from the check's end, an error, or whatever replaces
// or stops the check.
void DownloaderProject::checkFastWithObserver(IScriptCall *observer)
{
  beginAction(false);
  checkObserver = observer;
  actionKind = ACTION_CHECK_FAST;
  if (project)
    project->checkFast();
  else
    dropCheckObserver(); // no downloader project: nothing would ever answer
}

void DownloaderProject::download(const TransferCallbacks &callbacks) { startTransfer(false, callbacks); }

void DownloaderProject::update(const TransferCallbacks &callbacks) { startTransfer(true, callbacks); }

// Download and update differ only in the dump of the package status first and the downloader's action.
void DownloaderProject::startTransfer(bool is_update, const TransferCallbacks &callbacks)
{
  // The callbacks and the action kind are set between this call and the downloader's request:
  // earlier they would be released, later a notification could find them missing.
  beginAction(is_update);
  progressCb.assign(callbacks.progress);
  doneCb.assign(callbacks.done);
  errorCb.assign(callbacks.error);
  stateCb.assign(callbacks.state);
  statusCb.assign(callbacks.status);
  packCb.assign(callbacks.pack);
  bundleCleaning.start();
  actionKind = is_update ? ACTION_UPDATE : ACTION_DOWNLOAD;
  if (project)
  {
    if (is_update)
      project->update();
    else
      project->download();
  }
}

void DownloaderProject::seed(const LorrowObject &status)
{
  // Unlike the other actions, seeding drops the progress, state and pack callbacks too, so
  // afterwards only the transfer status is reported.
  beginAction(false);
  releaseCallbacks();
  statusCb.assign(status);
  actionKind = ACTION_SEED;
  if (project)
    project->seed();
}

void DownloaderProject::uninstall(const LorrowObject &progress, const LorrowObject &done, const LorrowObject &error)
{
  beginAction(false);
  progressCb.assign(progress);
  doneCb.assign(done);
  errorCb.assign(error);
  actionKind = ACTION_UNINSTALL;
  if (project)
    project->uninstall();
}

void DownloaderProject::purify(const LorrowObject &done, const std::vector<std::string> &masks,
  const std::vector<std::string> &ignoreMasks, const LorrowObject &error)
{
  beginAction(false);
  doneCb.assign(done);
  errorCb.assign(error);
  // Shares the uninstall kind, so that files which could not be removed take the same path in
  // onBrokenFiles(): an alert and then a failure.
  actionKind = ACTION_UNINSTALL;
  // These arrays only point into the caller's strings. They are valid for the length of the purify
  // call and no longer.
  std::vector<const char *> m, ig;
  for (const std::string &s : masks)
    m.push_back(s.c_str());
  for (const std::string &s : ignoreMasks)
    ig.push_back(s.c_str());
  if (project)
    project->purify(m.data(), uint32_t(m.size()), ig.data(), uint32_t(ig.size()));
}

// Answers a waiting check observer but leaves the script callbacks in place, so the downloader's
// last notifications can still reach them. They go with the next action or at shutdown.
void DownloaderProject::stop()
{
  dropCheckObserver();
  stopAsyncAction();
  if (project)
    project->cancelAndReset();
}

bool DownloaderProject::poll()
{
  SK_ASSERT(onLauncherMainThread()); // the notifications call into the scripts
  return project && project->poll();
}

// Blocks the calling thread until the action has ended, so an action has to look at its stop event
// often. After the return its thread no longer touches the project, which the callers rely on when
// they release handlers or start something new.
void DownloaderProject::stopAsyncAction()
{
  if (!asyncAction)
    return;
  asyncAction->stopEvent.set();
  asyncAction->waitDone(-1);
  asyncAction = nullptr;
}

void DownloaderProject::releaseCallbacks()
{
  progressCb.release();
  doneCb.release();
  checkResultCb.release();
  errorCb.release();
  checkBrokenCb.release();
  stateCb.release();
  statusCb.release();
  packCb.release();
  dropCheckObserver();
}

void DownloaderProject::dumpIxpStatus()
{
  // For the project "base" in "D:/game" this gives "D:/game/content/base.blk".
  IxPath file = IxPath::join(IxPath::join(IxPath(path), "content"), name);
  IxPath::setExtension(file, "blk");
  IIxvane2Ixp *ixp = project ? project->getIxpStatus() : nullptr;
  if (!ixp)
  {
    debug("Couldn't get .ixp status for project %s", name.c_str());
    return;
  }
  DataBlock blk;
  std::map<int32_t, uint32_t> perStatus;
  for (uint32_t i = 0, n = ixp->getFileCount(); i < n; i++)
  {
    IIxvane2IxpFile *f = ixp->getFile(i);
    if (!f)
      continue;
    std::string p = f->getPath() ? f->getPath() : "";
    for (char &c : p)
      if (c == '\\')
        c = '/';
    DataBlock *b = blk.addNewBlock("file");
    b->addStr("path", p.c_str());
    b->addInt64("size", f->getSize());
    int32_t status = f->getStatus();
    b->addInt("status", status);
    if (uint32_t tags = f->getTagCount())
    {
      DataBlock *t = b->addNewBlock("tags");
      for (uint32_t k = 0; k < tags; k++)
        t->addStr("tag", f->getTag(k) ? f->getTag(k) : "");
    }
    perStatus[status]++;
  }
  // The status object is let go only here, after its paths, tags and counts have been copied into
  // the block and the map. Nothing below may use it or its files.
  ixp->release();
  // a fresh installation has no "content" folder yet
  IxFs::createFolders(IxPath::folder(file.str()));
  if (DataBlock::saveToTextFile(blk, file.c_str()))
    debug("%s saved", file.c_str());
  for (auto &[status, count] : perStatus)
    debug("%u files with status %d", count, status);
}

// Asks the downloader to stop and keeps delivering its notifications until it reports the idle
// state or the time is up. The polling is essential: the idle event is set by onStatus(), which
// runs on this same thread, so simply waiting on the event would never end early.
void DownloaderProject::shutdown()
{
  if (project && project->getState() != IXV2_STATE_UNKNOWN)
  {
    // Cleared before the cancel, so an idle report that comes during it is not lost.
    idleEvent.reset();
    stopAsyncAction();
    project->cancelAndReset();
    // The main thread stays in this loop and would look hung to the watchdog. It is switched off
    // again below while the question waits for the user.
    watchdogEnabled(false);
    uint32_t start = shutdownClockMs();
    for (;;)
    {
      if (idleEvent.isSet())
        break;
      if (uint32_t(shutdownClockMs() - start) >= uint32_t(IXV2_SHUTDOWN_WAIT_MS))
        break;
      // Sleeps only after an empty poll, so a queue of notifications is worked off without pauses
      // between them.
      if (!poll() && !idleEvent.isSet())
        std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_POLL_MS));
    }
    watchdogEnabled(true);
    if (!idleEvent.isSet())
    {
      clearRunOnExit();
      ProjectStats::shutdownTimedOut();
      watchdogEnabled(false);
      std::string text = localized("ixvane/err_torrent_stop_timeout");
      std::string caption = localized("ixvane/err_torrent_stop_timeout_caption");
      bool yes = alerts.quest && alerts.quest(text.c_str(), caption.c_str());
      watchdogEnabled(true);
      if (yes)
        markRestartPending();
    }
  }
  else
  {
    stopAsyncAction();
    if (project)
      project->cancelAndReset();
  }
  // Released last, because the polls of the wait above can still run these callbacks.
  releaseCallbacks();
  zipSectionHandlers.clear();
}

// ---- forwarded

void DownloaderProject::ignoreRunningExe(const char *exe)
{
  if (project)
    project->ignoreRunningExe(exe);
}

void DownloaderProject::enablePack(const char *pack)
{
  if (project)
    project->enablePack(pack);
}

void DownloaderProject::findContentPackRequests(const char *folder)
{
  if (project)
    project->findContentPackRequests(folder);
}

void DownloaderProject::setPackPriority(const char *pack, int32_t priority)
{
  if (project)
    project->setPackPriority(pack, priority);
}

int64_t DownloaderProject::getPackFilesSize(const char *pack) { return project ? project->getPackFilesSize(pack) : 0; }

int64_t DownloaderProject::getPacksFilesSize(const std::set<std::string> &packs)
{
  std::vector<const char *> list;
  for (const std::string &p : packs)
    list.push_back(p.c_str());
  return project ? project->getPacksFilesSize(list.data(), uint32_t(list.size())) : 0;
}

void DownloaderProject::forceWin32()
{
  if (project)
    project->forceWin32();
}

void DownloaderProject::ignoreFileTimeInFastCheck()
{
  if (project)
    project->setFileTimeCheckMode(1);
}

void DownloaderProject::forceFileTimeInFastCheck()
{
  if (project)
    project->setFileTimeCheckMode(2);
}

void DownloaderProject::addCleanupMask(const char *mask)
{
  if (project)
    project->addCleanupMask(mask);
}

void DownloaderProject::addCleanupIgnoreMask(const char *mask)
{
  if (project)
    project->addCleanupIgnoreMask(mask);
}

void DownloaderProject::copySettingsFrom(DownloaderProject &other)
{
  if (project)
    project->copySettingsFrom(other.project);
}

// Built from the folder alone: two projects with different names in one folder have the same id.
std::string DownloaderProject::projectId() const { return hash16ToHex(path.c_str()); }

// ---- notifications

void DownloaderProject::onStatus(int32_t newState, int32_t oldState)
{
  uint32_t now = wallClockSeconds();
  stats.firstState(now);
  debug("Downloading state %d", newState);
  if (newState != IXV2_STATE_UNKNOWN)
  {
    idleEvent.reset();
    if (newState == IXV2_STATE_DOWNLOADING)
    {
      stats.sessionStarted(now);
      dumpIxpStatus();
      debug("%s start", name.c_str());
    }
    else if (newState == IXV2_STATE_SEEDING)
    {
      // Reaching the seeding state without leave to seed ends the transfer here. The state
      // callback below is told about the seeding state all the same.
      if (!seedingOn)
      {
        stopAsyncAction();
        if (project)
          project->cancelAndReset();
      }
      debug("%s done", name.c_str());
    }
  }
  if (oldState == IXV2_STATE_DOWNLOADING)
    stats.sessionEnded(name, newState, now);
  // The state is posted for later, whereas progress and transfer status run at once. Its last
  // argument keeps duplicates from replacing each other, so a quick run of states arrives whole.
  if (stateCb)
    postScriptCb(std::make_unique<ScriptCbCalleeInt>(stateCb.get(), newState, false));
  if (newState == IXV2_STATE_UNKNOWN)
    idleEvent.set();
}

void DownloaderProject::onProgress(float percent)
{
  if (!std::isfinite(percent))
    return;
  // Cuts toward zero, so 41.9 gives 41 and a following 41.2 is not reported again. The limits are
  // tested first because converting a float outside the int32_t range is undefined.
  int32_t v = percent >= 2147483647.f ? 2147483647 : percent <= -2147483648.f ? int32_t(-2147483647 - 1) : int32_t(percent);
  if (v == lastProgress.load())
    return;
  lastProgress = v;
  if (progressCb)
  {
    ScriptCbCalleeInt cb(progressCb.get(), v, true);
    runScriptCb(cb);
  }
}

void DownloaderProject::onNetStatus(const IxdNetStatus *status)
{
  if (!status)
    return;
  stats.transferReport(*status, project);
  const uint64_t nowMs = uint64_t(
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  // Fed even without a status callback, so that the rate has its history once one is set. The
  // first report fixes the total: 750 bytes left at a progress of 0.25 make 1000 to fetch, 250 of
  // them done.
  const ActionTransfer::Figures action = transfer.report(nowMs, nonNegative(status->bytesLeft), nonNegative(status->downloaded),
    status->progress);
  if (statusCb)
  {
    DownloadTransferFigures f;
    f.remaining = nonNegative(status->bytesLeft);
    f.total = nonNegative(status->bytesWanted);
    f.downloaded = nonNegative(status->downloaded);
    f.peerSeeds = uint32_t(status->p2pPeers);
    f.httpSeeds = uint32_t(status->httpSeeds);
    f.uploadSpeed = nonNegative(status->uploadSpeed);
    f.peerDownloadSpeed = nonNegative(status->p2pSpeed);
    f.httpDownloadSpeed = nonNegative(status->httpSpeed);
    f.eta = int32_t(status->secondsLeft);
    f.active = int32_t(status->activeTime);
    ScriptCbCalleeNetwork cb(statusCb.get(), f, true, action);
    runScriptCb(cb);
  }
}

void DownloaderProject::onPackComplete(const char *pack)
{
  debug("Content pack %s complete", pack ? pack : "");
  if (!pack || !*pack)
    return;
  dumpIxpStatus();
  if (packCb)
  {
    ScriptCbCalleeString cb(packCb.get(), pack, true);
    runScriptCb(cb);
  }
}

void DownloaderProject::onTerminated() { debug("Current action has been terminated"); }

// The end of a check that found damage, or of a removal that left files behind. An observer gets a
// completed call with result 0, which differs from the failed call it gets when the check is
// dropped.
void DownloaderProject::onBrokenFiles(IIxvane2Strings *files)
{
  if (fromReplacedAction("Broken files"))
    return;
  debug("Broken files");
  dumpIxpStatus();
  if (checkObserver)
  {
    // the observer waits for one answer and may be gone after it
    IScriptCall *o = checkObserver;
    checkObserver = nullptr;
    o->complete(true, 0);
  }
  // A check answers once: the broken-files callback when the page gave one, else the result false.
  if (checkBrokenCb || checkResultCb)
  {
    // A check holds no error callback, since beginAction() released it, so the code is not passed
    // on: the broken-files callback takes no argument and the result callback gets false.
    answerFailure(IXV2_ERROR_UNKNOWN);
    return;
  }
  if (!files || actionKind != ACTION_UNINSTALL)
    return;
  std::string text = localized("ixvane/uninstall_fail") + "\n\n" +
                     buildBrokenFilesText(files, localized("ixvane/uninstall_more").c_str());
  if (alerts.error)
    alerts.error(text.c_str(), localized("ixvane/uninstall").c_str());
  // Files that stayed: the removal or purify failed (without an error callback it answers nothing more).
  answerFailure(IXV2_ERROR_ACCESS_RIGHTS);
}

// Lists at most five files, one per line, and puts the number of the others into the given text.
// Eight files give five names and a line with 3; five files give no such line.
std::string DownloaderProject::buildBrokenFilesText(IIxvane2Strings *files, const char *more)
{
  std::string out;
  if (!files)
    return out;
  uint32_t n = files->getCount();
  for (uint32_t i = 0; i < n && i < 5; i++)
  {
    const char *item = files->getItem(i);
    out += item ? item : "";
    out += "\n";
  }
  if (n >= 6 && more)
  {
    int rest = int(n - 5);
    auto args = pack_fmt_args(rest);
    // The length is asked for first. The buffer has one character more for the terminating zero,
    // which the resize then takes off again.
    int len = format_typed_length(more, args.data(), args.count);
    if (len > 0)
    {
      std::string line(size_t(len) + 1, '\0');
      format_typed(line.data(), len + 1, more, args.data(), args.count);
      line.resize(size_t(len));
      out += line;
    }
    out += "\n";
  }
  return out;
}

void DownloaderProject::onCheckDone()
{
  if (fromReplacedAction("Files check done"))
    return;
  debug("Files check done");
  dumpIxpStatus();
  if (checkObserver)
  {
    IScriptCall *o = checkObserver;
    checkObserver = nullptr;
    o->complete(true, 1);
  }
  std::unique_ptr<ScriptCbBase> cb;
  if (checkResultCb)
    cb.reset(new ScriptCbOwnerBool(checkResultCb, true));
  runAnswer(cb.get());
}

void DownloaderProject::takeAndRunDone()
{
  std::unique_ptr<ScriptCbBase> cb;
  if (!doneCb)
    debug("Trying to call NULL script callback!");
  else
    cb.reset(new ScriptCbOwnerVoid(doneCb));
  runAnswer(cb.get());
}

void DownloaderProject::onDownloadDone()
{
  if (fromReplacedAction("Downloading done"))
    return;
  debug("Downloading done");
  dumpIxpStatus();
  // Comes before the callback, which may start the next transfer and with it a new round of bundle
  // cleaning that must not be finished here.
  bundleCleaning.finish();
  takeAndRunDone();
}

void DownloaderProject::onUninstallDone()
{
  if (fromReplacedAction("Uninstall done"))
    return;
  debug("Uninstall done");
  takeAndRunDone();
}

void DownloaderProject::onPurifyDone()
{
  if (fromReplacedAction("Purify done"))
    return;
  debug("Purify done");
  takeAndRunDone();
}

// Sorts errors into passing and final ones. A network error is told to the page and leaves the
// answer callbacks in place; any other code ends the action, its bundle cleaning and its observer.
void DownloaderProject::onError(Ixvane2Error code)
{
  if (fromReplacedAction("Error " + std::to_string(int32_t(code))))
    return;
  debug("An error %d occured", int32_t(code));
  if (code == IXV2_ERROR_NETWORK)
  {
    // No usable source for a while: the download goes on and still answers; the page is told meanwhile.
    if (holdsCallback(errorCb))
    {
      // a copy: the callback may start another action, which drops the holder
      LorrowObject keep(*errorCb.get());
      ScriptCbCalleeInt cb(&keep, int32_t(code), false);
      runScriptCb(cb);
    }
    return;
  }
  if (checkObserver)
  {
    IScriptCall *o = checkObserver;
    checkObserver = nullptr;
    o->complete(false, 0);
  }
  bundleCleaning.finish();
  if (actionKind == ACTION_UPDATE_IXP && asyncAction && !asyncAction->isDone())
  {
    // The refresh waits for the project's compare, which will not come now: it ends without an answer of
    // its own, the project's error is the answer.
    stopAsyncAction();
  }
  // A failure is never told as a success: without an error callback (a purify may have none) it answers nothing.
  answerFailure(int32_t(code));
}

void DownloaderProject::onTorrentPause(bool) {}
void DownloaderProject::onFilesToDownload(IIxvane2Strings *) {}
void DownloaderProject::onDownloadSize(uint64_t, uint64_t) {}

void DownloaderProject::onObsoleteFiles(IIxvane2Strings *files)
{
  {
    IxMutexLock l(obsoleteLock);
    obsoleteFiles.clear();
    for (uint32_t i = 0, n = files ? files->getCount() : 0; i < n; i++)
      if (const char *item = files->getItem(i))
        obsoleteFiles.insert(IxPath::join(IxPath(path), item).str());
  }
  // Set after the list is complete and the lock is free, and also when the list is null, so
  // whoever waits for the comparison wakes to a full or an empty set.
  obsoleteEvent.set();
}

// Checks a game folder either in the background or while the caller waits. With a completion
// object it returns 0 at once, which says nothing about the files. Without one it polls until the
// answer is there, and returns 2 if the launcher shuts down first.
int check_game_files_fast(const char *folder, const char *project, IScriptCall *completion)
{
  if (!folder || !*folder || !project || !*project)
    return 0;
  DownloaderProject &p = DownloaderProject::get(project, folder);
  if (completion)
  {
    p.checkFastWithObserver(completion);
    return 0;
  }
  // The answer comes from the project's notifications, which only this thread replays.
  SyncScriptCall own;
  p.checkFastWithObserver(&own);
  while (!own.done.isSet())
  {
    if (launcher().script.shutdownEvent.isSet())
    {
      // The observer lives on this function's stack. It must be detached before returning, or a
      // later notification would write to an object that is gone.
      if (p.checkObserver == &own)
        p.checkObserver = nullptr;
      return 2;
    }
    if (!p.poll())
      std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_POLL_MS));
  }
  return own.result;
}
