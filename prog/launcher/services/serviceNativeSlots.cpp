// One line per native: n.NAME = &function; (see scriptApi/nativeRegistry.h).
#include "launcher/services/serviceNativeSlots.h"

#include "launcher/scriptApi/nativeRegistry.h"
#include "launcher/services/systemShellNatives.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/launcherStats.h"
#include "launcher/services/logCleaner.h"
#include "launcher/services/logFolder.h"
#include "launcher/services/selfUpdater.h"
#include "launcher/services/steam.h"
#include "launcher/services/systemShellNatives.h"

void installServiceNatives()
{
  LauncherNatives &n = launcherNatives;

  // self-updater and restart
  n.exitToUpdateLauncher = &exitToUpdateLauncher;
  n.restartLauncher = &restartLauncher;

  // log folder and cleanup
  n.cleanupLogs = &cleanupLogsNative;
  n.getLauncherLogPath = &getLauncherLogPath;

  // store client
  n.is_launched_from_steam = &is_launched_from_steam;
  n.get_steam_appid = &get_steam_appid;

  // statistics
  n.statsdCount = &statsdCount;

  // system and process natives of the platform layer
  installSystemShellNatives();

  // ending the launcher
  n.exit = &exitLauncher;
}
