// The launcher's script natives: every name the scripts can call, with the C++
// signature of its host function, in one table (LAUNCHER_NATIVES below). The
// signature picks the argument adapter (gameLibs/lorrow/bindLorrow/nativeAdapters.h),
// so a native needs no glue of its own.
//
// Host types of the adapter kinds:
//   parameters: text `const char *` (points into the script string; copy to keep it),
//               integer `int` (low 32 bits; floats truncated), float `float`, bool `bool`,
//               object `const LorrowObject &` (null when the script left it out; copy the
//               handle to keep the script object);
//   results:    none `void`, bool `bool`, integer `int`, 64-bit integer `int64_t`,
//               float `float`, text `const char *` (must stay valid until the native
//               returns: setNativeText() or a static; nullptr gives null), object
//               `LorrowObject` by value.
//
// Every native starts as the failure value of its result kind (nothing, false, 0, "",
// an empty table). To fill an entry, assign your function to its typed slot before
// initLauncherScripts() binds the VM; a wrong signature does not compile:
//   - natives in launcher/scriptApi: a line in fillScriptApiNatives()
//     (scriptApi/scriptApiNatives.cpp), e.g.  n.getFreeDisk = &getFreeDisk;
//   - natives of the areas above scriptApi: a line in that area's install function
//     (installServiceNatives, installWindowNatives, installContentNatives), which start-up
//     calls before the scripts; e.g.  n.setCaption = &setCaption;
// Two names that share one implementation get the same function in both slots.
// Main thread only.
#pragma once

#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "gameLibs/lorrow/bindLorrow/nativeAdapters.h"

#include <stdint.h>
#include <vector>

// X(name, result type, (parameter types)) for every native, in registration order.
#define LAUNCHER_NATIVES(X) \
  X(exitToUpdateLauncher, void, ()) \
  X(restartLauncher, void, ()) \
  X(cleanupLogs, void, (const LorrowObject &)) \
  X(getLauncherLogPath, const char *, ()) \
  X(is_launched_from_steam, bool, ()) \
  X(get_steam_appid, int, ()) \
  X(statsdCount, void, (const char *)) \
  X(exit, void, ()) \
  X(setCaption, void, (const char *)) \
  X(setControlState, void, (const char *, int, int)) \
  X(getControlState, int, (const char *)) \
  X(enable, void, (const char *)) \
  X(disable, void, (const char *)) \
  X(isEnabled, bool, (const char *)) \
  X(check, void, (const char *)) \
  X(uncheck, void, (const char *)) \
  X(isChecked, bool, (const char *)) \
  X(show, void, (const char *)) \
  X(hide, void, (const char *)) \
  X(display, void, (const char *, bool)) \
  X(isVisible, bool, (const char *)) \
  X(exists, bool, (const char *)) \
  X(setHtml, void, (const char *, const char *)) \
  X(setHtmlRaw, void, (const char *, const char *)) \
  X(setAttribute, void, (const char *, const char *, const char *)) \
  X(setAttributeRaw, void, (const char *, const char *, const char *)) \
  X(setStyleAttribute, void, (const char *, const char *, const char *)) \
  X(setText, void, (const char *, const char *)) \
  X(setTextRaw, void, (const char *, const char *)) \
  X(setValueInt, void, (const char *, int)) \
  X(setValueReal, void, (const char *, float)) \
  X(setValueStr, void, (const char *, const char *)) \
  X(setValueBool, void, (const char *, bool)) \
  X(setValue, void, (const char *, const LorrowObject &)) \
  X(getValueBool, bool, (const char *, bool)) \
  X(getValueInt, int, (const char *, int)) \
  X(getValueStr, const char *, (const char *, const char *)) \
  X(getValueReal, float, (const char *, float)) \
  X(getValue, LorrowObject, (const char *, const LorrowObject &)) \
  X(infoMessage, void, (const char *, const char *)) \
  X(infoMessageUtf, void, (const char *, const char *)) \
  X(errorMessage, void, (const char *, const char *)) \
  X(errorMessageUtf, void, (const char *, const char *)) \
  X(questMessage, bool, (const char *, const char *)) \
  X(questMessageUtf, bool, (const char *, const char *)) \
  X(updateCarousel, void, (const char *)) \
  X(checkGameVersion, void, (const char *, const char *, const char *, const LorrowObject &, int)) \
  X(compareGameVersions, void, (const char *, const char *, const char *, const LorrowObject &)) \
  X(getLocalGameVersion, const char *, (const char *, const char *)) \
  X(overrideIxpmaster, void, (const char *)) \
  X(ixpExist, bool, (const char *, const char *)) \
  X(forceWin32, void, (const char *, const char *)) \
  X(checkFilesFast, void, (const char *, const char *, const LorrowObject &, const LorrowObject &, const LorrowObject &)) \
  X(updateIxp, void, \
    (const char *, const char *, const char *, const LorrowObject &, const LorrowObject &, const LorrowObject &, \
      const LorrowObject &)) \
  X(updateGameVersion, void, (const char *, const char *, const LorrowObject &)) \
  X(uninstallGame, void, (const char *, const char *, const LorrowObject &, const LorrowObject &, const LorrowObject &)) \
  X(downloadFiles, void, \
    (const char *, const char *, const LorrowObject &, const LorrowObject &, const LorrowObject &, const LorrowObject &, \
      const LorrowObject &, const LorrowObject &)) \
  X(forceSeeding, void, (const char *, const char *, const LorrowObject &)) \
  X(pauseDownload, bool, (const char *, const char *)) \
  X(resumeDownload, bool, (const char *, const char *)) \
  X(stopDownload, void, (const char *, const char *)) \
  X(ignoreRunningExe, void, (const char *, const char *, const char *)) \
  X(addCleanupMask, void, (const char *, const char *, const LorrowObject &)) \
  X(addCleanupIgnoreMask, void, (const char *, const char *, const LorrowObject &)) \
  X(purifyGame, void, \
    (const char *, const char *, const LorrowObject &, const LorrowObject &, const LorrowObject &, const LorrowObject &)) \
  X(ignoreFileTimeInFastCheck, void, (const char *, const char *)) \
  X(forceFileTimeInFastCheck, void, (const char *, const char *)) \
  X(ixpSectionZipHandler, void, (const char *, const char *, const char *, const char *, const LorrowObject &)) \
  X(ixpHandleZipSection, bool, (const char *, const char *)) \
  X(getErrorDesc, const char *, (const char *, const char *)) \
  X(setSeedingOn, void, (bool)) \
  X(forceHttpSeed, void, (const LorrowObject &)) \
  X(forceAddPeer, bool, (const char *, int)) \
  X(setForeignCdnTimeout, void, (int)) \
  X(setDownloadLimit, void, (int)) \
  X(setUploadLimit, void, (int)) \
  X(setDHT, void, (bool)) \
  X(setPeerExchange, void, (bool)) \
  X(setUTP, void, (bool)) \
  X(setIncomingEncryption, void, (bool)) \
  X(setOutcomingEncryption, void, (bool)) \
  X(setEncryptionLevel, void, (int)) \
  X(setPreferRc4, void, (bool)) \
  X(enableContentPack, void, (const char *, const char *, const char *)) \
  X(enableContentPacks, void, (const char *, const char *)) \
  X(setPackPriority, void, (const char *, const char *, const char *, int)) \
  X(getPackFilesSize, int64_t, (const char *, const char *, const char *)) \
  X(getPacksFilesSize, int64_t, (const char *, const char *, const LorrowObject &)) \
  X(setupCDN, bool, (const char *, const char *, const char *, const LorrowObject &)) \
  X(setLauncherId, void, (const char *)) \
  X(checkLauncherUpdates, void, (const LorrowObject &)) \
  X(updateLauncher, void, (const char *, const LorrowObject &, const LorrowObject &, const LorrowObject &)) \
  X(selfUpdateFallback, bool, ()) \
  X(getLauncherVersion, const char *, ()) \
  X(mountPlugin, void, (const char *, const char *, bool, const LorrowObject &)) \
  X(getGameDir, const char *, ()) \
  X(setMacGameFolder, void, (const char *, const char *, const char *)) \
  X(mountDir, bool, (const char *, const char *)) \
  X(getResource, const char *, (const char *)) \
  X(makeFullPath, const char *, (const char *, const char *)) \
  X(isFullPath, bool, (const char *)) \
  X(getFolder, const char *, (const char *)) \
  X(getFreeDisk, int64_t, (const char *)) \
  X(findAllFiles, LorrowObject, (const char *)) \
  X(findAllDirs, LorrowObject, (const char *)) \
  X(fileExists, bool, (const char *)) \
  X(loadTextFile, LorrowObject, (const char *)) \
  X(saveFile, bool, (const char *, const LorrowObject &)) \
  X(removeFile, bool, (const char *)) \
  X(removeTree, void, (const char *, const LorrowObject &)) \
  X(zipFolder, void, (const char *, const char *, const LorrowObject &)) \
  X(bdecodeFile, void, (const char *, const LorrowObject &)) \
  X(includeScript, bool, (const char *)) \
  X(compileScript, LorrowObject, (const char *)) \
  X(includeJson, LorrowObject, (const char *)) \
  X(getGameNews, void, (const char *, const LorrowObject &)) \
  X(httpPostJson, bool, (const char *, const LorrowObject &, const LorrowObject &)) \
  X(httpPostJsonSync, bool, (const char *, const LorrowObject &, const LorrowObject &)) \
  X(debug, void, (const char *)) \
  X(sleep, void, (int)) \
  X(debugCallstack, void, ()) \
  X(isBackground, bool, ()) \
  X(minimize, void, ()) \
  X(minimizeToTray, void, ()) \
  X(setTrayIconTooltip, void, (const char *)) \
  X(displayTrayBalloon, void, (const char *, const char *)) \
  X(getRegPath, const char *, ()) \
  X(pingHost, bool, (const char *)) \
  X(pingHostAsync, void, (const char *, const LorrowObject &)) \
  X(isMandatoryLaunchFromArc, bool, ()) \
  X(getDmmUserId, const char *, ()) \
  X(getDmmToken, const char *, ()) \
  X(shellExecute, bool, (const char *, const char *, const char *, int)) \
  X(shellExecuteRaw, bool, (const char *, const char *, const char *, int)) \
  X(shellExecuteAsync, bool, (const char *, const char *, const char *, const LorrowObject &)) \
  X(executeProcess, bool, (const char *, const char *, const char *, int)) \
  X(executeProcessAndWait, bool, (const char *, const char *, const char *)) \
  X(executeProcessAndWaitAsync, bool, (const char *, const char *, const char *, bool, const LorrowObject &)) \
  X(setRunExeOnExit, void, (const char *, const char *, bool, const char *)) \
  X(getDefaultLanguage, const char *, ()) \
  X(getSystemLang, const char *, ()) \
  X(getSystemSubLang, const char *, ()) \
  X(getSystemLocation, const char *, ()) \
  X(getLocText, const char *, (const char *)) \
  X(getLocTextEx, const char *, (const char *, const char *)) \
  X(addLocalizationWithLang, bool, (const char *, const char *)) \
  X(regKeyExists, bool, (int, const char *)) \
  X(regValueExists, bool, (int, const char *, const char *)) \
  X(getRegString, const char *, (int, const char *, const char *, const char *)) \
  X(getRegInt, int, (int, const char *, const char *, int)) \
  X(deleteRegKey, bool, (int, const char *)) \
  X(deleteRegValue, bool, (int, const char *, const char *)) \
  X(setRegString, bool, (int, const char *, const char *, const char *)) \
  X(setRegInt, bool, (int, const char *, const char *, int)) \
  X(compareStrVersion, int, (const char *, const char *)) \
  X(getResolutions, LorrowObject, (int, int)) \
  X(getDefResolution, const char *, ()) \
  X(isWindows64, bool, ()) \
  X(isWindowsXP, bool, ()) \
  X(isWindows10OrGreater, bool, ()) \
  X(haveSSE41, bool, ()) \
  X(isAdmin, bool, ()) \
  X(getSystemIdInt, int, ()) \
  X(getCommandLine, const char *, ()) \
  X(setEpicApi, void, (const char *, const char *, const char *, const char *, const char *, const char *)) \
  X(getEpicToken, const char *, ()) \
  X(enableBgUpdate, void, (bool, const char *, const char *, const char *, const char *, const LorrowObject &)) \
  X(bgUpdateWasUsed, bool, ()) \
  X(uninstallBgUpdate, void, (const char *)) \
  X(isLaunchedFromEpic, bool, ()) \
  X(isEpicLoggedIn, bool, ()) \
  X(setAutoexecution, void, (bool)) \
  X(getTimeDiff, int, (bool)) \
  X(isNvidia, bool, ()) \
  X(getGpuNameUnderscore, const char *, ()) \
  X(getGpuInfo, void, (const LorrowObject &)) \
  X(backgroundComplete, void, ()) \
  X(dllExportExist, bool, (const char *, const char *)) \
  X(flushDebugFile, void, ())

namespace native_registry
{
// The failure value of a signature's result kind.
template <class Sig>
struct Failure;
template <class R, class... A>
struct Failure<R(A...)>
{
  static R call(A...)
  {
    if constexpr (std::is_void_v<R>)
      return;
    else if constexpr (std::is_same_v<R, const char *>)
      return "";
    else if constexpr (std::is_same_v<R, LorrowObject>)
      return LorrowVM::CreateTable();
    else
      return R(0);
  }
};

template <class Sig>
struct Adapter;
template <class R, class... A>
struct Adapter<R(A...)>
{
  static constexpr SQNativeFunction fn = &call_native<R, A...>;
};
} // namespace native_registry

// One typed slot per native, each holding its host function.
struct LauncherNatives
{
#define LAUNCHER_NATIVE_SLOT(name, R, P) R(*name) P = &native_registry::Failure<R P>::call;
  LAUNCHER_NATIVES(LAUNCHER_NATIVE_SLOT)
#undef LAUNCHER_NATIVE_SLOT
};

// The slots the next initLauncherScripts() registers; scriptApi's own natives are in it from the start.
extern LauncherNatives launcherNatives;

// Fills the slots of the natives that live in launcher/scriptApi (run once, at static initialisation).
void fillScriptApiNatives(LauncherNatives &n);

struct NativeEntry
{
  const char *name;
  SQNativeFunction adapter; // the adapter of the slot's signature
  void (*function)();       // the slot's host function, type erased
  bool filled;              // false while the slot answers the failure value
};
// The table with the current slots, in registration order.
std::vector<NativeEntry> launcherNativeEntries();

// Adds a native closure of ADAPTER with FUNCTION's address as its one free variable to the
// root table under NAME (a second registration of a name replaces the first).
void registerNative(const char *name, void (*function)(), SQNativeFunction adapter);
template <class R, class... A>
void registerNative(const char *name, R (*function)(A...))
{
  registerNative(name, reinterpret_cast<void (*)()>(function), &call_native<R, A...>);
}
// Registers every entry of the table into the root table of the open VM.
void registerLauncherNatives();
