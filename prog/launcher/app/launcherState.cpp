// The process-wide values of the launcher's start-up and shutdown.
#include "launcher/app/launcherState.h"

int launcherExitCode = 0;
bool reloadEnabled = false;
bool steamActive = false;
bool stopMessageLoop = false;
IxConfig launcherCommandLine;
int watchdogLimitSeconds = 30;
int watchdogReleaseLimitSeconds = 60;
