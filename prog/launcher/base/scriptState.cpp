// The process-wide state of the script interface, constructed before the application starts.
#include "launcher/base/scriptState.h"

#include "launcher/base/launcherBuildSettings.h"
#include "ixvane/base/ixWatchdog.h"

// Definitions behind the externs of the script interface, shared by natives, start-up and
// shutdown. Pointers begin null and flags false, so code running before start-up fills them finds
// nothing to use.
IxEvent scriptShutdownEvent;
IxThreadGroup scriptThreads;
std::vector<std::unique_ptr<IxEvent>> waitableEvents;
IxMutex waitableEventsLock;
// A copy made during static initialisation; changing the build settings record afterwards does not
// alter it.
std::string ixpmasterUrl = launcherBuildSettings().ixpmasterUrl;
std::set<std::string> registeredCaHosts;
std::string macGameBundlePath, macGameFolder, macGameBundleName;
bool uninstallGameFlag = false, needRestartLauncher = false, needHQPack = false, launcherHaveUpdate = false,
     runMinimizedToTray = false;
bool justUpdateMode = false;
IIxvane2Session *launcherSession = nullptr;
IIxvane2Downloader *launcherDownloader = nullptr;
std::string launcherRegistryFolder;
IxWatchdog *launcherWatchdog = nullptr;

void pingWatchdog()
{
  if (launcherWatchdog)
    launcherWatchdog->ping();
}
