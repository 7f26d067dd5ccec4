#pragma once
// Process-wide values of the launcher's start-up and shutdown; main thread unless a comment says otherwise.
#include "ixvane/base/ixConfig.h"
#include "launcher/scriptApi/launcherValues.h"
#include "ixvane/base/ixStr.h"
#include "launcher/scriptApi/scriptState.h"

#include <set>
#include <string>

class IxWatchdog;

struct NoCaseLess
{
  bool operator()(const std::string &a, const std::string &b) const { return IxStr::lessNoCase(a, b); }
};

extern int launcherExitCode;
extern std::set<std::string, NoCaseLess> dataFolders;
extern bool reloadEnabled;
extern bool steamActive;
extern bool stopMessageLoop;
// The command line from the second argument on, as start-up parsed it.
extern IxConfig launcherCommandLine;

// Created by start-up; the watchdog lives to process exit.
extern IxWatchdog *launcherWatchdog;
// The watchdog's limit while the launcher runs (30 s) and while shutdown releases the downloader (60 s);
// tests shorten them before start-up.
extern int watchdogLimitSeconds;
extern int watchdogReleaseLimitSeconds;
// launcherSession and launcherDownloader: scriptApi's scriptState.h.

// Sets the watchdog's counter to 0 (no watchdog: nothing).
void pingWatchdog();

// The launcher's files mounted again: the data folders when there are any, else "launcherr.dat".
void remountData();
// Native: asks the application to end its run loop.
void exitLauncher();
