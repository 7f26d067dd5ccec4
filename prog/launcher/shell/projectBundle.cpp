#include "launcher/shell/downloaderProject.h"

#include "ixvane/base/ixFs.h"
#include "launcher/scriptApi/scriptCallbacks.h"

void DownloaderProject::setZipSectionHandler(const char *section, const char *mount, const LorrowObject &callback)
{
  auto h = std::make_unique<ZipSectionHandler>();
  h->mount = mount ? mount : "";
  assignScriptClosure(&h->closure, callback);
  zipSectionHandlers[section ? section : ""] = std::move(h);
}

bool DownloaderProject::ixpExists() { return project && IxFs::exists(IxPath(project->getIxpPath())); }

// Zip sections are not mounted in this build: the scripts hear that none were handled.
bool DownloaderProject::handleZipSectionsIfReady() { return false; }
void DownloaderProject::handleZipSections() {}

// Entries are written where the downloader puts them.
IIxvane2String *DownloaderProject::unpackIntoBundle(const char *, const char *, uint32_t) { return nullptr; }
