// Content project: host operations, settings that choose the wanted files, state and error
// relays. The host calls the public operations on its thread; actions call the rest on the
// action-manager thread.
#include "ixvane/downloader/project/ixdProject.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/ixdFolderLock.h"
#include "ixvane/downloader/ixdLoader.h"
#include <cstring>

// Runs actions on one content folder and passes their state, progress and errors to the host's
// callback. Host calls get an action from the factories and queue it on the action manager, whose
// thread reports back through the notify methods near the end. The loaded .ixp and the enabled
// packs and tags share ixpLock, and together they decide in isFileWanted which files are handled.
// The last error and its text sit under errorLock, while the state is atomic. Shutdown cancels the
// actions and deletes their manager before it ends the cleaner thread.
std::atomic<uint8_t> IxdProject::forceWin32Flag{0};

IxdProject::IxdProject(IxdLoader *loader, const std::string &name, const std::string &folder, IIxvane2DownloaderProjectCB *cb) :
  callback(cb), loader(loader), name(name), folder(folder)
{
  // Written with this-> because the string parameter of the same name hides the path member.
  obsoleteCleaner = new ClearObsolete(this->folder);
  actionManager = new ActionManager(this, name);
  actionManager->start();
  // The package sits in the folder under the project's name: "game" in "/data" gives
  // "/data/game.ixp".
  ixpPath = IxPath::join(this->folder, name);
  IxPath::setExtension(ixpPath, "ixp");
  obsoleteCleaner->start();
  // Sent during construction, so even a polling project delivers it directly.
  state = IXV2_STATE_UNKNOWN;
  IxdProject::notifyStatus(IXV2_STATE_UNKNOWN, IXV2_STATE_UNKNOWN);
}

IxdProject::~IxdProject() { shutdownThreads(); }

// A null actionManager marks the threads as already ended, so a second call, such as the
// destructor's after an earlier one, does nothing.
void IxdProject::shutdownThreads()
{
  if (!actionManager)
    return;
  stopActions();
  {
    IxMutexLock l(errorLock);
    lastError = IXV2_ERROR_NONE;
    lastErrorText.clear();
  }
  delete actionManager;
  actionManager = nullptr;
  // The cleaner thread runs inside this object and uses its stopEvent, so it is told to stop and
  // waited for before the delete.
  obsoleteCleaner->stopEvent.set();
  obsoleteCleaner->waitDone(-1);
  delete obsoleteCleaner;
  obsoleteCleaner = nullptr;
}

// Returns false, with the status untouched, when no download is running.
bool IxdProject::getNetStatus(IxdNetStatus *status)
{
  if (!status)
    return false;
  // The pointer from castRunning belongs to the running action, so the hold lasts until its final
  // use. The same pattern serves the other download queries.
  IxdProjectLockHold l(actionManager->lockForRunning());
  IxdRtti *download = actionManager->castRunning(IxdRtti::DOWNLOAD);
  if (!download)
    return false;
  static_cast<DownloadKind *>(download)->refreshNetStatus(*status);
  return true;
}

IIxvane2DownloaderPeers *IxdProject::getPeers()
{
  IxdProjectLockHold l(actionManager->lockForRunning());
  IxdRtti *download = actionManager->castRunning(IxdRtti::DOWNLOAD);
  return download ? static_cast<DownloadKind *>(download)->peersSnapshot() : nullptr;
}

IIxvane2Ixp *IxdProject::getIxpStatus()
{
  // Held over both the load and the assign, so no other thread reloads the package in between.
  // loadIxp takes ixpLock again, which means the lock must allow nested holds by one thread.
  IxdProjectLockHold l(ixpLock);
  if (!loadIxp(0))
    return nullptr;
  IxdIxpStatus *st = new IxdIxpStatus;
  st->assign(ixp);
  return st;
}

void IxdProject::stopActions() { actionManager->cancel(); }

void IxdProject::cancel() { stopActions(); }

void IxdProject::cancelAndReset()
{
  // Cancel comes first: after a reset, an action still running could set the error again.
  stopActions();
  resetError();
}

void IxdProject::resetError()
{
  IxMutexLock l(errorLock);
  lastError = IXV2_ERROR_NONE;
  lastErrorText.clear();
}

// Refused unless the state is downloading. resume has no such check and passes the request on in
// any state.
bool IxdProject::pause()
{
  if (state != IXV2_STATE_DOWNLOADING)
    return false;
  actionManager->pause();
  return true;
}

bool IxdProject::resume()
{
  actionManager->resume();
  return true;
}

bool IxdProject::isPaused() { return actionManager->isPaused(); }

// Takes an action that is already made, so the packs applied here come too late for anything it
// read while being built; launchNew is for those.
void IxdProject::launch(Action *action)
{
  if (allPacks)
    applyAllPacks();
  actionManager->setPending(action);
}

// Makers for the actions. A null entry means the action is not available, which launchMade logs.
IxdActionFactories ixdActionFactories;

void IxdProject::launchNew(Action *(*make)(IxdProject *), const char *what)
{
  // All packs are applied before the action is made, so it sees the rebuilt tag set.
  if (allPacks)
    applyAllPacks();
  launchMade(make ? make(this) : nullptr, what);
}

// A missing action is only logged: the host gets no callback and no error is set.
void IxdProject::launchMade(Action *action, const char *what)
{
  if (action)
    actionManager->setPending(action);
  else
    IxLog::printf("Couldn't start %s: this action is not available", what);
}

// Cancels what is running and clears the old error before it queues the check; the launches below
// leave both alone.
void IxdProject::checkFast()
{
  cancelAndReset();
  launchNew(ixdActionFactories.fastCheck, "fast check");
}

void IxdProject::download() { launchNew(ixdActionFactories.download, "download"); }
void IxdProject::update() { launchNew(ixdActionFactories.update, "update"); }
void IxdProject::seed() { launchNew(ixdActionFactories.seed, "seed"); }
void IxdProject::uninstall() { launchNew(ixdActionFactories.uninstall, "uninstall"); }
void IxdProject::compareIxp() { launchNew(ixdActionFactories.compare, ".ixp compare"); }

// Also 0 once shutdownThreads has deleted the manager.
uint32_t IxdProject::lastQueuedAction() { return actionManager ? actionManager->lastQueued() : 0; }

void IxdProject::ignoreRunningExe(const char *path)
{
  if (!path || !*path)
    return;
  // A relative path is taken from the project folder: "bin/run.exe" in "/data" becomes
  // "/data/bin/run.exe".
  IxPath p = IxPath::isAbsolute(path) ? IxPath(path) : IxPath::join(folder, path);
  IxMutexLock l(exeLock);
  ignoredExes.insert(p.str());
}

IxStringSetNoCase IxdProject::ignoredRunningExes()
{
  IxMutexLock l(exeLock);
  return ignoredExes;
}

static IxStringSetNoCase toNoCaseSet(const char *const *items, uint32_t count)
{
  IxStringSetNoCase s;
  for (uint32_t i = 0; items && i < count; i++)
    if (items[i])
      s.insert(items[i]);
  return s;
}

static IxStringSet toSet(const char *const *items, uint32_t count)
{
  IxStringSet s;
  for (uint32_t i = 0; items && i < count; i++)
    if (items[i])
      s.insert(items[i]);
  return s;
}

// The host's array is copied into a set during the call, so it need not outlive it. Packs are
// applied before the action is made, as in launchNew.
void IxdProject::purify(const char *const *keep, uint32_t count)
{
  if (allPacks)
    applyAllPacks();
  auto make = ixdActionFactories.purifyKeeping;
  launchMade(make ? make(this, toNoCaseSet(keep, count)) : nullptr, "purify");
}

void IxdProject::purify(const char *const *masks, uint32_t maskCount, const char *const *ignoreMasks, uint32_t ignoreCount)
{
  if (allPacks)
    applyAllPacks();
  auto make = ixdActionFactories.purifyMasks;
  launchMade(make ? make(this, toSet(masks, maskCount), toSet(ignoreMasks, ignoreCount)) : nullptr, "purify");
}

void IxdProject::setContentsCacheFolder(const char *f)
{
  if (!f || !*f)
  {
    contentsCacheFolder.clear();
    IxLog::printf(".ixp contents caching turned off");
    return;
  }
  IxPath path = IxPath::resolve(folder, f);
  contentsCacheFolder = path.str();
  IxLog::printf("Using .ixp contents cache in %s", path.c_str());
  // A failure here is only logged; the cache folder stays set.
  if (!IxFs::isFolder(path) && !IxFs::createFolder(path))
    IxLog::printf("Couldn't create folder %s", path.c_str());
}

void IxdProject::findContentPackRequests(const char *f)
{
  if (!f || !*f)
  {
    IxdProjectLockHold l(ixpLock);
    packRequestFolder = IxPath();
    IxLog::printf("Content packs list clear");
    return;
  }
  IxdProjectLockHold l(ixpLock);
  packRequestFolder = IxPath(f);
  // With all packs on, the .ixp decides the choice, so the folder is remembered but not searched.
  if (allPacks)
    return;
  // The search replaces the earlier choice, including packs and tags enabled by hand. Calls to
  // enablePack or enableTag that should last must come after it.
  enabledPacks.clear();
  enabledTags.clear();
  skippedFilesLogged = false;
  IxLog::printf("Looking for content pack requests in %s", packRequestFolder.c_str());
  IxStringSetNoCase found;
  IxFs::listFiles(found, packRequestFolder, "*.rq2", false);
  for (const std::string &file : found)
  {
    IxLog::printf("Found pack request %s", file.c_str());
    // The file name without its extension is the pack: "maps.rq2" enables "maps".
    enablePack(IxPath::withoutExtension(IxPath::fileName(file).str()).c_str());
  }
}

// The name goes into one set and its tag into another; isFileWanted looks at the tags alone.
void IxdProject::enablePack(const char *pack)
{
  if (!pack || !*pack)
    return;
  IxdProjectLockHold l(ixpLock);
  enabledPacks.insert(pack);
  enabledTags.insert(packTag(pack));
  skippedFilesLogged = false;
  IxLog::printf("Enable pack %s", pack);
}

// The tag is used as given, without packTag, and enabledPacks does not change.
void IxdProject::enableTag(const char *tag)
{
  if (!tag || !*tag)
    return;
  IxdProjectLockHold l(ixpLock);
  enabledTags.insert(tag);
  skippedFilesLogged = false;
  IxLog::printf("Enable tag %s", tag);
}

// Only sets a flag. The packs are read from the .ixp at each later launch, and they then replace
// any packs and tags chosen before.
void IxdProject::enableAllPacks() { allPacks = true; }

void IxdProject::setPackPriority(const char *pack, int32_t priority)
{
  if (!pack || !*pack)
    return;
  {
    // The scope drops ixpLock before the manager is called, so that lock is not held while the
    // manager takes its own.
    IxdProjectLockHold l(ixpLock);
    packPriorities[pack] = priority;
  }
  actionManager->setPackPriority(pack, priority);
}

// Sums over the package as it is loaded now and does not load it, so the result is 0 before the
// first load.
int64_t IxdProject::getPackFilesSize(const char *pack)
{
  if (!pack)
    return 0;
  IxdProjectLockHold l(ixpLock);
  std::string tag = packTag(pack);
  int64_t sum = 0;
  // A file in two packs counts for each: 10 bytes shared by "a" and "b" give 10 for either one.
  // getPacksFilesSize asked for both at once also gives 10, as it visits each entry once.
  for (const IxdIxpEntry &e : ixp.entries)
    if (e.inPack && e.tags.count(tag))
      sum += e.size;
  return sum;
}

int64_t IxdProject::getPacksFilesSize(const char *const *packs, uint32_t count)
{
  IxdProjectLockHold l(ixpLock);
  loadIxp(0);
  IxStringSetNoCase tags;
  bool outside = false;
  for (uint32_t i = 0; packs && i < count; i++)
  {
    if (!packs[i])
      continue;
    // "-" stands for the files that are in no pack.
    if (!strcmp(packs[i], "-"))
      outside = true;
    else
      tags.insert(packTag(packs[i]));
  }
  int64_t sum = 0;
  // With 100 bytes in pack "a" and 30 outside, asking for "a" gives 100 and asking for "a" and "-"
  // gives 130.
  for (const IxdIxpEntry &e : ixp.entries)
    if (e.inPack ? e.hasAnyTag(tags) : outside)
      sum += e.size;
  return sum;
}

void IxdProject::skipFilesOutsidePacks()
{
  IxdProjectLockHold l(ixpLock);
  skipOutsidePacks = true;
  skippedFilesLogged = false;
}

void IxdProject::setFileTimeCheckMode(int32_t mode)
{
  fileTimeCheckMode = mode;
  static const char *const names[] = {"check", "ignore", "force"};
  // A mode outside 0 to 2 is stored as well, but logged with an empty name; the check keeps the
  // array index in range.
  IxLog::printf("File time check mode set to %s", mode >= 0 && mode <= 2 ? names[mode] : "");
}

// The flag is static, so one call affects every project in the process.
void IxdProject::forceWin32() { forceWin32Flag = 1; }

void IxdProject::addPlatformKey(const char *key)
{
  if (key && *key)
    addExtraPlatformKey(key);
}

void IxdProject::setPreviousIxpPath(const char *path)
{
  if (path)
    previousIxpFile = IxPath(path);
}

IxPath IxdProject::previousIxpPathOrDefault() const
{
  // Until the host sets a path, the previous package's place is derived from the current one.
  return previousIxpFile.empty() ? previousIxpPath(ixpPath) : previousIxpFile;
}

void IxdProject::addExtraFile(const char *path)
{
  if (!path || !*path)
    return;
  extraFiles.insert(IxPath::isAbsolute(path) ? std::string(path) : IxPath::join(folder, path).str());
}

// Copies the enabled packs and tags, not the priorities or the all-packs flag. The other project
// must be an IxdProject, as the cast does not check.
void IxdProject::copySettingsFrom(IIxvane2DownloaderProject *other)
{
  if (!other)
    return;
  IxdProject *o = static_cast<IxdProject *>(other);
  if (o != this)
  {
    IxStringSetNoCase packs, tags;
    {
      // The other project's lock is released before this one's is taken. Holding both could
      // deadlock two projects that copy from each other.
      IxdProjectLockHold l(o->ixpLock);
      packs = o->enabledPacks;
      tags = o->enabledTags;
    }
    IxdProjectLockHold l(ixpLock);
    enabledPacks = packs;
    enabledTags = tags;
  }
  IxdProjectLockHold l(ixpLock);
  skippedFilesLogged = false;
}

void IxdProject::addCleanupMask(const char *mask)
{
  if (mask && *mask)
    cleanupMasks.insert(mask);
}

void IxdProject::addCleanupIgnoreMask(const char *mask)
{
  if (mask && *mask)
    cleanupIgnoreMasks.insert(mask);
}

// An unchanged state is reported only with force. The new value is stored before the callback, so
// a host that reads the state from it sees the new one.
void IxdProject::setState(int32_t newState, bool force)
{
  int32_t old = state.load();
  if (newState == old && !force)
    return;
  state = newState;
  notifyStatus(newState, old);
}

void IxdProject::setError(int32_t code)
{
  {
    IxMutexLock l(errorLock);
    // The same code in a row reaches the host once, until the error is cleared or another takes
    // its place.
    if (code == lastError)
      return;
    lastError = code;
  }
  // Called after errorLock is released, so the host can ask for the error text from inside its
  // callback.
  notifyError(code);
}

void IxdProject::clearError(int32_t code)
{
  IxMutexLock l(errorLock);
  // Clears only the error it names, so a different one set since then survives.
  if (lastError != code)
    return;
  lastError = IXV2_ERROR_NONE;
  lastErrorText.clear();
}

int64_t IxdProject::secondsWithoutSource()
{
  IxdProjectLockHold l(actionManager->lockForRunning());
  IxdRtti *download = actionManager->castRunning(IxdRtti::DOWNLOAD);
  return download ? static_cast<DownloadKind *>(download)->secondsWithoutSource() : 0;
}

std::string IxdProject::lastSourceFault()
{
  IxdProjectLockHold l(actionManager->lockForRunning());
  IxdRtti *download = actionManager->castRunning(IxdRtti::DOWNLOAD);
  return download ? static_cast<DownloadKind *>(download)->lastSourceFault() : std::string();
}

bool IxdProject::tellingNoSource()
{
  IxdProjectLockHold l(actionManager->lockForRunning());
  IxdRtti *download = actionManager->castRunning(IxdRtti::DOWNLOAD);
  return download && static_cast<DownloadKind *>(download)->tellingNoSource();
}

// The lock object is the caller's. Without a loader there is no registry to lock in, and the
// action goes ahead.
bool IxdProject::lockFolder(IxdFolderLock &lock, const std::string &action)
{
  if (!loader)
    return true;
  std::string refusal;
  if (lock.acquire(loader->storage().registryFolder(), folder.str(), refusal))
    return true;
  IxLog::printf("Couldn't run action \"%s\": %s", action.c_str(), refusal.c_str());
  // The text goes in before the code, because setError calls the host, which may read the text
  // right away.
  setLastErrorText(refusal);
  setError(IXV2_ERROR_FILE_LOCKED);
  return false;
}

// Reports a change only if the state was not already unknown; the error is cleared either way.
void IxdProject::resetStatus()
{
  int32_t old = state.load();
  if (old != IXV2_STATE_UNKNOWN)
  {
    state = IXV2_STATE_UNKNOWN;
    notifyStatus(IXV2_STATE_UNKNOWN, old);
  }
  IxMutexLock l(errorLock);
  lastError = IXV2_ERROR_NONE;
  lastErrorText.clear();
}

void IxdProject::setLastErrorText(const std::string &text)
{
  IxMutexLock l(errorLock);
  lastErrorText = text;
}

void IxdProject::appendLastErrorText(const std::string &text)
{
  IxMutexLock l(errorLock);
  lastErrorText += text;
}

std::string IxdProject::lastErrorTextCopy()
{
  IxMutexLock l(errorLock);
  return lastErrorText;
}

const char *IxdProject::getLastErrorText()
{
  // The action thread may rewrite the text at any time: the host reads a copy of its own.
  IxMutexLock l(errorLock);
  // The returned pointer holds until the next call, which overwrites this copy.
  hostErrorText = lastErrorText;
  return hostErrorText.c_str();
}

// Mode 0 reuses the loaded package while the file's size and time are unchanged, mode 1 does too
// but sets each file's status back to unknown, and mode 2 reads the file again regardless. On
// failure the reason is left in ixpProblem.
bool IxdProject::loadIxp(int mode)
{
  IxdProjectLockHold l(ixpLock);
  // Size and time are taken before the load. If the file changes while it is being read, the next
  // call sees a mismatch and loads it again.
  int64_t size = IxFs::exists(ixpPath) ? IxFs::fileSize(ixpPath) : -1;
  int64_t time = int64_t(IxFs::fileTime(ixpPath));
  if (!ixp.entries.empty() && mode != 2 && size == ixpFileSize && time == ixpFileTime)
  {
    if (mode == 1)
      for (IxdIxpEntry &e : ixp.entries)
        e.status = IXD_FILE_UNKNOWN;
    IxLog::printf("Using previously loaded %s", ixpPath.c_str());
    return true;
  }
  if (!ixp.entries.empty())
    ixp.clear();
  if (!loadIxpFile(ixpPath, ixp, IXD_IXP_KEEP_PIECES))
  {
    ixpProblem = ixpPath.str() + " " + ixp.problem;
    return false;
  }
  // Without its torrent the package serves no action: none of them may report success on it.
  if (!ixp.hasInfo)
  {
    IxLog::printf("Couldn't use %s: it has no \"info\" dictionary", ixpPath.c_str());
    ixpProblem = ixpPath.str() + " " + IXD_NO_INFO_PROBLEM;
    // Emptied so that the next call cannot take the reuse path and report success.
    ixp.clear();
    return false;
  }
  ixpProblem.clear();
  ixpFileSize = size;
  ixpFileTime = time;
  skippedFilesLogged = false;
  return true;
}

// A missing or unreadable .ixp leaves the earlier choice as it was. Otherwise the package's own
// pack list replaces it, and tags added by enableTag are dropped too.
void IxdProject::applyAllPacks()
{
  IxdProjectLockHold l(ixpLock);
  if (!IxFs::exists(ixpPath))
  {
    IxLog::printf("Couldn't enable all packs due to %s file is missing", ixpPath.c_str());
    return;
  }
  if (!loadIxp(1))
  {
    IxLog::printf("Couldn't enable all packs due to %s file error", ixpPath.c_str());
    return;
  }
  enabledPacks = ixp.packs;
  enabledTags.clear();
  skippedFilesLogged = false;
  for (const std::string &pack : enabledPacks)
  {
    enabledTags.insert(packTag(pack));
    IxLog::printf("Enable pack %s", pack.c_str());
  }
}

// An enabled tag wins, even for a file outside the packs. With only pack "a" enabled, a file in
// "a" and "b" is wanted and one in "b" alone is not; a file in no pack is wanted unless
// skipFilesOutsidePacks was called.
bool IxdProject::isFileWanted(const IxdIxpEntry &entry)
{
  IxdProjectLockHold l(ixpLock);
  if (entry.hasAnyTag(enabledTags))
    return true;
  if (entry.inPack)
    return false;
  return !skipOutsidePacks;
}

IIxvane2String *IxdProject::unpackSection(const char *target, const char *entry, uint32_t kind)
{
  return callback->unpackSection(target, entry, kind);
}

void IxdProject::addForcedPeers(const IxdPeerEndpointSet &peers) { actionManager->addForcedPeers(peers); }

// These relays call the host directly, on whichever thread reports the event.
void IxdProject::notifyStatus(int32_t newState, int32_t oldState) { callback->onStatus(newState, oldState); }
void IxdProject::notifyProgress(float percent) { callback->onProgress(percent); }
void IxdProject::notifyError(int32_t code) { callback->onError(Ixvane2Error(code)); }
void IxdProject::notifyNetStatus(const IxdNetStatus *status) { callback->onNetStatus(status); }

void IxdProject::notifyTerminated()
{
  // The state changes only after this call, so a host that reads it from onTerminated still sees
  // the old one. The status that follows is sent even if the state was already unknown.
  callback->onTerminated();
  int32_t old = state.exchange(IXV2_STATE_UNKNOWN);
  notifyStatus(IXV2_STATE_UNKNOWN, old);
}

// No list means nothing is broken. A list is released here after the callback, so the caller must
// not use it again.
void IxdProject::notifyCheckDone(IIxvane2Strings *list)
{
  if (list)
  {
    callback->onBrokenFiles(list);
    list->release();
  }
  else
    callback->onCheckDone();
}

void IxdProject::notifyDownloadDone() { callback->onDownloadDone(); }
void IxdProject::notifyUninstallDone() { callback->onUninstallDone(); }
void IxdProject::notifyPurifyDone() { callback->onPurifyDone(); }

void IxdProject::notifyFilesToDownload(IIxvane2Strings *list, uint64_t missing, uint64_t total)
{
  if (!list)
    return;
  // The host gets the list first and the two totals second; without a list it gets neither.
  callback->onFilesToDownload(list);
  list->release();
  callback->onFilesToDownload(missing, total);
}

void IxdProject::notifyPackComplete(const char *pack) { callback->onPackComplete(pack); }
void IxdProject::notifyTorrentPause(bool paused) { callback->onTorrentPause(paused); }

void IxdProject::notifyCompareDone(IIxvane2Strings *list)
{
  // Here a null list is passed on to the host, unlike in notifyCheckDone.
  callback->onCompareDone(list);
  if (list)
    list->release();
}

// Joins here because run() uses folder and stopEvent, which are destroyed as soon as this body
// ends.
IxdProject::ClearObsolete::~ClearObsolete() { stopAndJoin(); }

void IxdProject::ClearObsolete::run()
{
  if (beforeClearing)
    beforeClearing();
  // The event goes along so that shutdownThreads can cut a long removal short.
  removeObsoleteFiles(folder, &stopEvent);
}

bool IxdProject::isIdle() { return actionManager->isIdle(); }
