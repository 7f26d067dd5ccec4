// Zip sections of a project's package file and the bundle placement of unpacked entries.
#include "launcher/content/downloaderProject.h"

#include "ixvane/base/ixFs.h"
#include "ixvane/downloader/ixdIxp.h"
#include "ixvane/session/ixSessionResults.h"
#include "launcher/base/fileManager.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/appBundle.h"
#include "launcher/scriptApi/scriptCallbackKinds.h"

#include <vector>

void DownloaderProject::setZipSectionHandler(const char *section, const char *mount, const LorrowObject &callback)
{
  auto h = std::make_unique<ZipSectionHandler>();
  h->mount = mount ? mount : "";
  h->closure.assign(callback);
  IxMutexLock l(zipHandlersLock);
  std::unique_ptr<ZipSectionHandler> &slot = zipSectionHandlers[section ? section : ""];
  if (slot && asyncAction && !asyncAction->isDone())
    retiredZipHandlers.push_back(std::move(slot));
  slot = std::move(h);
}

bool DownloaderProject::ixpExists() { return project && IxFs::exists(IxPath(project->getIxpPath())); }

bool DownloaderProject::handleZipSectionsIfReady()
{
  if (zipSectionHandlers.empty() || !ixpExists())
    return false;
  handleZipSections();
  return true;
}

void DownloaderProject::handleZipSections(IxEvent *stop)
{
  // A copy taken before the package is read: the mounts below may wait for the main thread, which may
  // register handlers meanwhile (the holders copied stay alive, see retiredZipHandlers).
  struct Handler
  {
    std::string section, mount;
    LorrowObject *closure;
  };
  std::vector<Handler> handlers;
  {
    IxMutexLock l(zipHandlersLock);
    for (const auto &[section, h] : zipSectionHandlers)
      handlers.push_back({section, h->mount, h->closure.get()});
  }
  if (handlers.empty() || !project)
    return;
  IxdIxpData ixp;
  if (!loadIxpFile(IxPath(project->getIxpPath()), ixp, IXD_IXP_KEEP_SECTIONS))
    return;
  for (const Handler &h : handlers)
  {
    auto it = ixp.sections.find(h.section);
    bool ok = false;
    if (it != ixp.sections.end())
      ok = launcherFileManager().mountZipDataFromWorker(h.mount.c_str(),
        std::vector<uint8_t>(it->second.begin(), it->second.end()), stop);
    if (stop && stop->isSet())
      return;
    postScriptCb(std::make_unique<ScriptCbCalleeBool>(h.closure, ok, true));
  }
}

IIxvane2String *DownloaderProject::unpackIntoBundle(const char *, const char *entry, uint32_t unpackType)
{
  // No game bundle set by the scripts: there is no bundle to place into, so the default place stands (the
  // launcher's own bundle is never written into).
  if (launcher().values.gameBundlePath.empty())
    return nullptr;
  std::string place = placeBundleEntry(getBundleResourcePath(launcher().values.gameBundlePath.c_str()), entry, unpackType,
    bundleCleaning);
  return place.empty() ? nullptr : new IxSessionString(place);
}
