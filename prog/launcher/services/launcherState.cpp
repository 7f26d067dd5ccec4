// The process-wide values of the launcher's start-up and shutdown, and the steps that use only them.
#include "launcher/services/launcherState.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixPath.h"
#include "launcher/scriptApi/bundlePaths.h"
#include "launcher/scriptApi/fileManager.h"
#include "platform/app/platformApp.h"
#include "ixvane/base/ixWatchdog.h"

// Holds the state that start-up, the message loop and shutdown share, with small helpers for the
// watchdog, the data mounts and termination. The watchdog pointer is null until start-up sets it,
// so pingWatchdog may be called earlier.
int launcherExitCode = 0;
std::set<std::string, NoCaseLess> dataFolders;
bool reloadEnabled = false;
bool steamActive = false;
bool stopMessageLoop = false;
IxConfig launcherCommandLine;
IxWatchdog *launcherWatchdog = nullptr;
int watchdogLimitSeconds = 30;
int watchdogReleaseLimitSeconds = 60;

void pingWatchdog()
{
  if (launcherWatchdog)
    launcherWatchdog->ping();
}

void remountData()
{
  // Old mounts go first, so a folder since removed from dataFolders does not stay mounted.
  launcherFileManager().unmountAll();
  if (!dataFolders.empty())
    for (const std::string &f : dataFolders)
      launcherFileManager().mountFolder("", IxPath(f));
  else
    launcherFileManager().mountZipFile("", IxPath(getBundleResourcePath("launcherr.dat")));
}

void exitLauncher()
{
  set_debug_file_autoflush(false);
  // Only a request: control returns to the caller.
  platapp::Application::shared().requestTerminate();
}
