// One line per native: launcherNatives.NAME = &function; (see scriptApi/nativeRegistry.h).
#include "launcher/shell/shellNatives.h"

#include "launcher/scriptApi/nativeRegistry.h"
#include "launcher/shell/launcherStats.h"
#include "launcher/shell/logFolder.h"
#include "launcher/shell/selfUpdater.h"

void installShellNatives()
{
  LauncherNatives &n = launcherNatives;

  // self-updater and restart
  n.exitToUpdateLauncher = &exitToUpdateLauncher;
  n.restartLauncher = &restartLauncher;

  // log folder and cleanup
  n.getLauncherLogPath = &getLauncherLogPath;

  // store client

  // statistics
  n.statsdCount = &statsdCount;

  // window

  // DOM

  // page behaviours
}
