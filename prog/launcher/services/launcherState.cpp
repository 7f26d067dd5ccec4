#include "launcher/shell/launcherState.h"

#include "ixvane/base/ixWatchdog.h"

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
