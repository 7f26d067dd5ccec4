// The natives that live in launcher/scriptApi, put into their slots of the registry.
// One line per native: n.NAME = &function; (see nativeRegistry.h).
#include "engine2/base/debugLog.h"
#include "launcher/base/fileManager.h"
#include "launcher/scriptApi/fileNatives.h"
#include "launcher/base/gameFolder.h"
#include "launcher/scriptApi/jsonPost.h"
#include "launcher/scriptApi/launcherUpdate.h"
#include "launcher/scriptApi/pluginUpdater.h"
#include "launcher/scriptApi/scriptLoading.h"
#include "launcher/scriptApi/systemNatives.h"
#include "launcher/scriptApi/nativeRegistry.h"
#include "launcher/base/versionCompare.h"

void fillScriptApiNatives(LauncherNatives &n)
{
  // the engine log
  n.flushDebugFile = &flushDebugFile;

  // file manager
  n.mountDir = &mountDir;
  n.getResource = &getResource;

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
