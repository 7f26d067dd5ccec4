#pragma once
// Private to the downloader's floors: the launcher and tools use the face.
// The actions that run a torrent in the downloader's BitTorrent session: what they put in the projects'
// action table.
#include "ixvane/downloader/project/ixdProject.h"

// Fills the slots of download, update, seed and uninstall.
void ixdFillTransferActions(IxdActionFactories &table);

IxdProject::Action *newDownloadAction(IxdProject *project);
IxdProject::Action *newUpdateAction(IxdProject *project);
IxdProject::Action *newSeedAction(IxdProject *project);
IxdProject::Action *newUninstallAction(IxdProject *project);
