// The package file refresh of a project: fetch, check, install beside a backup, compare layouts, mount
// zip sections and patch resource packs, on the project's "Download ixp" thread.
#include "launcher/content/downloadIxp.h"

#include "engine2/base/debugLog.h"
#include "engine2/ioSys/tarselException.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixSys.h"
#include "ixvane/gameResPatch/gameResPatch.h"
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/ixdFolderLock.h"
#include "ixvane/session/ixvane2Interfaces.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"
#include "launcher/scriptApi/scriptCallbackKinds.h"

#include <vector>

namespace
{
const char *const RES_CACHE_FILE = "grp_hdr.vromfs.bin";
const char *const RES_PACK_LIST = "resPacks.blk";

bool outsideProject(const std::string &project, const std::string &folder)
{
  if (folder.empty() || folder[0] == '/' || folder.find('\\') != std::string::npos)
    return true;
  for (const std::string &part : IxStr::split(folder, '/'))
    if (part == "." || part == "..")
      return true;
  return !pathStaysInside(IxPath(project), IxPath(project) / folder);
}
} // namespace

DownloadIxp::DownloadIxp(DownloaderProject &project, const IxPath &ixpPath, const char *name, const char *tag,
  const LorrowObject &progress, const LorrowObject &done, const LorrowObject &error, const LorrowObject &state) :
  AsyncAction("Download ixp"),
  project(project), tag(tag ? tag : ""), projectName(name ? name : ""), ixpPath(ixpPath), progress(progress), done(done),
  error(error), state(state)
{}

DownloadIxp::~DownloadIxp()
{
  stopAndJoin();
  // The posted progress and state callbacks borrow these holders: dropping them drops those first.
  progress.release();
  done.release();
  error.release();
  state.release();
}

void DownloadIxp::setStage(int stage)
{
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(state.get(), IXV2_STATE_PATCH_PREPARING + stage, false));
}

void DownloadIxp::setProgress(int thousandths)
{
  int32_t percent = int32_t(float(thousandths / 10.0));
  if (project.lastProgress.exchange(percent) == percent)
    return;
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(progress.get(), percent, true));
}

bool DownloadIxp::shouldSkip(const char *pack)
{
  if (!pack || !*pack || obsoleteFiles.empty())
    return false;
  return !obsoleteFiles.count(IxPath(pack).str());
}

void DownloadIxp::postError(int32_t code)
{
  if (stopped())
    return;
  if (error)
    postScriptCb(std::make_unique<ScriptCbOwnerInt>(error, code));
  else
    debug("Trying to call NULL script callback!");
}

void DownloadIxp::patch(const IxBytes &image, const char *mount)
{
  try
  {
    patch_update_game_resources(project.path.c_str(), image.data(), int(image.size()), mount, this, false, RES_CACHE_FILE,
      RES_PACK_LIST);
  }
  catch (const TarselException &e)
  {
    debug("Couldn't patch resources: %d %s", e.code, e.message ? e.message : "");
  }
}

// The package master's reply for the project (and tag); empty after an error it posted or a stop.
IxBytes DownloadIxp::fetchPackage()
{
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(state.get(), IXV2_STATE_DOWNLOADING_IXP, false));
  if (stopped())
    return IxBytes();
  IIxvane2ItemProc *proc = launcher().process.session ? launcher().process.session->getItemProc() : nullptr;
  IIxvane2Binary *buffer = nullptr;
  IxStatus status = IXS_ERROR;
  if (proc)
    status = tag.empty() ? proc->getIxp(projectName.c_str(), &buffer) : proc->getIxp(projectName.c_str(), tag.c_str(), &buffer);
  if (status != IXS_OK)
  {
    debug("Couldn't perform ixvane2 action, status %d", int(status));
    // No silent end: "no such item" (5) and every other failed fetch post 10.
    postError(IXV2_ERROR_NO_IXP_DOWNLOADED);
    if (buffer)
      buffer->release();
    return IxBytes();
  }
  if (!buffer)
  {
    postError(IXV2_ERROR_IXP);
    return IxBytes();
  }
  IxBytes bytes;
  if (buffer->getData() && buffer->getSize())
    bytes.assign(buffer->getData(), buffer->getData() + buffer->getSize());
  buffer->release();
  if (stopped())
    return IxBytes();
  if (bytes.empty())
    postError(IXV2_ERROR_IXP);
  return bytes;
}

// The reply's "ixp" dictionary when it names a project and a version, else null (the error posted). Checked
// before anything on disk changes: a broken reply never replaces the package file.
const IxParserVal *DownloadIxp::checkPackage(IxBencode &parsed, const IxBytes &bytes)
{
  const IxParserVal *ixp = nullptr;
  if (parsed.parse(bytes))
    ixp = &parsed.root.get("ixp");
  if (!ixp || ixp->get("project").asString().empty() || ixp->get("version").asString().empty())
  {
    debug(".ixp file format error");
    postError(IXV2_ERROR_IXP);
    return nullptr;
  }
  return ixp;
}

// The new package file in place beside one backup, under FOLDER_LOCK, which stays held while the packs are
// patched: the folder changes, and not while another process works on it.
bool DownloadIxp::installPackage(const IxBytes &bytes, IxdFolderLock &folderLock)
{
  std::string refusal;
  const std::string &registry = launcher().process.registryFolder;
  if (!registry.empty() && !folderLock.acquire(IxPath(registry), project.path, refusal))
  {
    debug("Couldn't put the new package in place of %s: %s", ixpPath.c_str(), refusal.c_str());
    postError(IXV2_ERROR_FILE_LOCKED);
    return false;
  }
  bool clean = false;
  IxpInstallResult installed = installNewIxpFile(ixpPath, bytes, &clean);
  if (installed != IXP_INSTALLED)
  {
    if (installed == IXP_NOT_A_PACKAGE)
      postError(IXV2_ERROR_IXP);
    else if (installed == IXP_BACKUP_FAILED)
      postError(IXV2_ERROR_ACCESS_RIGHTS);
    else
      postError(IXV2_ERROR_IXP_ACCESS);
    return false;
  }
  project.cleanInstall = clean;
  debug("New .ixp file has been saved into %s", ixpPath.c_str());
  return true;
}

// "respatch": a list of images for folders of the project (targets outside it are skipped), or one image for
// "res". A clean install has nothing to patch.
void DownloadIxp::readResourcePatches(const IxParserVal &ixp)
{
  if (project.cleanInstall || !ixp.hasKey("respatch"))
    return;
  const IxParserVal &rp = ixp.get("respatch");
  if (rp.isString())
  {
    resPatch.assign(rp.bytes().begin(), rp.bytes().end());
    return;
  }
  if (!rp.isList() && !rp.isArray())
    return;
  for (const IxParserVal &item : rp.arrayItems())
  {
    const IxParserVal &image = item.get("patch");
    const IxParserVal &folders = item.get("folders");
    if (!image.isString() || image.bytes().empty() || folders.arrayItems().empty())
      continue;
    FolderPatch fp;
    for (const IxParserVal &f : folders.arrayItems())
    {
      std::string folder = f.asString();
      if (folder.empty())
        continue;
      if (outsideProject(project.path, folder))
      {
        debug("Resource patch target %s is outside the project, skipped", folder.c_str());
        continue;
      }
      fp.folders.insert(folder);
    }
    if (fp.folders.empty())
      continue;
    fp.patch.assign(image.bytes().begin(), image.bytes().end());
    folderPatches.push_back(std::move(fp));
  }
}

// The downloader compares the old layout with the new package; its changed files limit the patching.
bool DownloadIxp::compareLayouts()
{
  project.obsoleteEvent.reset();
  project.project->compareIxp();
  IxEvent *events[] = {&stopEvent, &project.obsoleteEvent};
  while (IxEvent::waitAny(events, 2, IxEvent::WAIT_FOREVER_S) < 0)
  {}
  if (stopped())
    return false;
  {
    IxMutexLock l(project.obsoleteLock);
    obsoleteFiles = project.obsoleteFiles;
    project.obsoleteFiles.clear();
  }
  return !stopped();
}

// False when a stop came between two targets.
bool DownloadIxp::patchResources()
{
  if (!folderPatches.empty())
  {
    for (const FolderPatch &fp : folderPatches)
      for (const std::string &folder : fp.folders)
      {
        if (stopped())
          return false;
        IxPath target = IxPath(project.path) / folder;
        if (IxFs::isFolder(target))
          patch(fp.patch, folder.c_str());
        else
          debug("Resource patch target %s doesn't exist", target.c_str());
      }
  }
  else if (!resPatch.empty())
  {
    debug("Patching res");
    patch(resPatch, "res");
  }
  return true;
}

void DownloadIxp::run()
{
  if (stopped())
    return;
  IxBytes bytes = fetchPackage();
  if (bytes.empty())
    return;
  IxBencode parsed;
  const IxParserVal *ixp = checkPackage(parsed, bytes);
  if (!ixp || stopped())
    return;
  IxdFolderLock folderLock;
  if (!installPackage(bytes, folderLock))
    return;
  readResourcePatches(*ixp);
  if (!compareLayouts())
    return;
  project.handleZipSections(&stopEvent);
  if (stopped() || !patchResources() || stopped())
    return;
  if (done)
    postScriptCb(std::make_unique<ScriptCbOwnerVoid>(done));
  else
    debug("Trying to call NULL script callback!");
}

void DownloaderProject::updateIxp(const IxPath &ixpPath, const char *name, const char *tag, const LorrowObject &progress,
  const LorrowObject &done, const LorrowObject &error, const LorrowObject &state)
{
  beginAction(true);
  progressCb.assign(progress);
  doneCb.assign(done);
  errorCb.assign(error);
  stateCb.assign(state);
  actionKind = ACTION_UPDATE_IXP;
  auto *refresh = new DownloadIxp(*this, ixpPath, name, tag, progress, done, error, state);
  asyncAction = refresh;
  threadGroup.add(refresh);
}
