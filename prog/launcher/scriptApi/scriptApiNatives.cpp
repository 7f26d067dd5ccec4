// The natives that live in launcher/scriptApi, put into their slots of the registry.
// One line per native: n.NAME = &function; (see nativeRegistry.h).
#include "engine2/base/debugLog.h"
#include "launcher/scriptApi/cdnConfig.h"
#include "launcher/scriptApi/contentPacks.h"
#include "launcher/scriptApi/contentNatives.h"
#include "launcher/scriptApi/downloaderSettings.h"
#include "launcher/scriptApi/gameVersion.h"
#include "launcher/scriptApi/fileManager.h"
#include "launcher/scriptApi/fileNatives.h"
#include "launcher/scriptApi/gameFolder.h"
#include "launcher/scriptApi/jsonPost.h"
#include "launcher/scriptApi/launcherUpdate.h"
#include "launcher/scriptApi/pluginUpdater.h"
#include "launcher/scriptApi/scriptLoading.h"
#include "launcher/scriptApi/systemNatives.h"
#include "launcher/scriptApi/nativeRegistry.h"
#include "launcher/scriptApi/versionCompare.h"

void fillScriptApiNatives(LauncherNatives &n)
{
  // the engine log
  n.flushDebugFile = &flushDebugFile;

  // file manager
  n.mountDir = &mountDir;
  n.getResource = &getResource;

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
  n.forceHttpSeed = &forceHttpSeed;
  n.forceAddPeer = &forceAddPeer;
  n.setSeedingOn = &setSeedingOn;
  n.enableContentPack = &enableContentPack;
  n.enableContentPacks = &enableContentPacks;
  n.setPackPriority = &setPackPriority;
  n.getPackFilesSize = &getPackFilesSize;
  n.getPacksFilesSize = &getPacksFilesSize;

  // CDN configuration
  n.setupCDN = &setupCDN;

  // launcher update
  n.checkLauncherUpdates = &checkLauncherUpdates;
  n.updateLauncher = &updateLauncher;
  n.selfUpdateFallback = &selfUpdateFallback;
  n.getLauncherVersion = &getLauncherVersion;
  n.setLauncherId = &setLauncherId;

  // plug-ins
  n.mountPlugin = &mountPlugin;

  // game folder inside the bundle
  n.setMacGameFolder = &setMacGameFolder;
  n.getGameDir = &getGameDir;

  // file and folder natives
  n.makeFullPath = &makeFullPath;
  n.isFullPath = &isFullPath;
  n.getFolder = &getFolder;
  n.getFreeDisk = &getFreeDisk;
  n.findAllFiles = &findAllFiles;
  n.findAllDirs = &findAllDirs;
  n.fileExists = &fileExists;
  n.loadTextFile = &loadTextFile;
  n.saveFile = &saveFile;
  n.removeFile = &removeFile;
  n.removeTree = &removeTree;
  n.zipFolder = &zipFolder;
  n.bdecodeFile = &bdecodeFile;

  // script loading and JSON over HTTP
  n.includeScript = &includeScript;
  n.compileScript = &compileScript;
  n.includeJson = &includeJson;
  n.getGameNews = &getGameNews;
  n.httpPostJson = &httpPostJson;
  n.httpPostJsonSync = &httpPostJsonSync;

  // system, process and locale natives
  n.compareStrVersion = &compareStrVersion;
  n.debug = &debugNative;
  n.sleep = &sleepNative;
  n.debugCallstack = &debugCallstack;
  n.setRunExeOnExit = &setRunExeOnExit;
  n.getDefaultLanguage = &getDefaultLanguage;
  n.getSystemLang = &getSystemLang;
  n.getLocText = &getLocText;
  n.getLocTextEx = &getLocTextEx;
  n.addLocalizationWithLang = &addLocalizationWithLang;
  n.getSystemIdInt = &getSystemIdInt;
  n.getCommandLine = &getCommandLine;
  n.getTimeDiff = &getTimeDiff;
  n.getRegString = &getRegString;
  n.getRegInt = &getRegInt;
  n.haveSSE41 = &haveSSE41;
  n.shellExecuteAsync = &shellExecuteAsync;
  n.getGpuNameUnderscore = &getGpuNameUnderscore;
}
