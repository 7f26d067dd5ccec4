#pragma once
// Process-wide values of the launcher's start-up and shutdown; main thread unless a comment says otherwise.
#include "ixvane/base/ixConfig.h"
#include "launcher/base/launcherValues.h"
#include "launcher/base/scriptState.h"

#include <string>

extern int launcherExitCode;
extern bool reloadEnabled;
extern bool steamActive;
extern bool stopMessageLoop;
// The command line from the second argument on, as start-up parsed it.
extern IxConfig launcherCommandLine;

// The watchdog's limit while the launcher runs (30 s) and while shutdown releases the downloader (60 s);
// tests shorten them before start-up.
extern int watchdogLimitSeconds;
extern int watchdogReleaseLimitSeconds;
// launcherSession, launcherDownloader and launcherWatchdog: the base's scriptState.h; dataFolders: its
// fileManager.h.
