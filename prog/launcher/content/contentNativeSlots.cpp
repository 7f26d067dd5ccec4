// The natives that live in launcher/content, put into their slots of the registry.
// One line per native: n.NAME = &function; (see scriptApi/nativeRegistry.h).
#include "launcher/content/contentNativeSlots.h"

#include "launcher/content/cdnConfig.h"
#include "launcher/content/contentNatives.h"
#include "launcher/content/contentPacks.h"
#include "launcher/content/downloaderSettings.h"
#include "launcher/content/gameVersion.h"
#include "launcher/scriptApi/nativeRegistry.h"

// Fills the content part of the shared launcherNatives registry with the addresses of functions
// from the version, action, settings, pack and CDN headers. It only stores pointers and calls none
// of them, so the order of the lines is free and a second run writes the same values again.
void installContentNatives()
{
  // This has to be a reference: assignments to a copy would leave the registry itself unfilled.
  LauncherNatives &n = launcherNatives;

  // game version checks
  n.checkGameVersion = &checkGameVersion;
  n.compareGameVersions = &compareGameVersions;
  n.getLocalGameVersion = &getLocalGameVersion;
  n.overrideIxpmaster = &overrideIxpmaster;
  n.ixpExist = &ixpExist;

  // game content actions
  n.forceWin32 = &forceWin32;
  n.checkFilesFast = &checkFilesFast;
  n.updateIxp = &updateIxp;
  n.updateGameVersion = &updateGameVersion;
  n.uninstallGame = &uninstallGame;
  n.downloadFiles = &downloadFiles;
  n.forceSeeding = &forceSeeding;
  n.pauseDownload = &pauseDownload;
  n.resumeDownload = &resumeDownload;
  n.stopDownload = &stopDownload;
  n.ignoreRunningExe = &ignoreRunningExe;
  n.addCleanupMask = &addCleanupMask;
  n.addCleanupIgnoreMask = &addCleanupIgnoreMask;
  // Default arguments do not travel with a function's address, so a call through this slot has to
  // supply the error callback that the declaration makes optional.
  n.purifyGame = &purifyGame;
  n.ignoreFileTimeInFastCheck = &ignoreFileTimeInFastCheck;
  n.forceFileTimeInFastCheck = &forceFileTimeInFastCheck;
  n.ixpSectionZipHandler = &ixpSectionZipHandler;
  n.ixpHandleZipSection = &ixpHandleZipSection;
  n.getErrorDesc = &getErrorDesc;

  // downloader settings and content packs
  n.setForeignCdnTimeout = &setForeignCdnTimeout;
  n.setDownloadLimit = &setDownloadLimit;
  n.setUploadLimit = &setUploadLimit;
  n.setDHT = &setDHT;
  n.setPeerExchange = &setPeerExchange;
  n.setUTP = &setUTP;
  n.setIncomingEncryption = &setIncomingEncryption;
  n.setOutcomingEncryption = &setOutcomingEncryption;
  n.setEncryptionLevel = &setEncryptionLevel;
  n.setPreferRc4 = &setPreferRc4;
  // This is the free function from the settings header, not the downloader method of the same name
  // that the CDN hand-over calls.
  n.forceHttpSeed = &forceHttpSeed;
  n.forceAddPeer = &forceAddPeer;
  // Unlike the slots around it, this one takes no folder or project and acts on all projects.
  n.setSeedingOn = &setSeedingOn;
  n.enableContentPack = &enableContentPack;
  n.enableContentPacks = &enableContentPacks;
  n.setPackPriority = &setPackPriority;
  n.getPackFilesSize = &getPackFilesSize;
  n.getPacksFilesSize = &getPacksFilesSize;

  // CDN configuration
  n.setupCDN = &setupCDN;
}
