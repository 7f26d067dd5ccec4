#pragma once
// Process-wide values of the launcher's start-up and shutdown; main thread unless a comment says otherwise.
#include "ixvane/base/ixConfig.h"
#include "ixvane/base/ixStr.h"
#include "launcher/scriptApi/scriptState.h"

#include <set>
#include <string>

class IxWatchdog;

struct LauncherSettings
{
  int width = 0, height = 0; // (-1, -1) when "settings.blk" has no "size"
  std::string launcherVersion;
  std::string skinName;
};

struct NoCaseLess
{
  bool operator()(const std::string &a, const std::string &b) const { return IxStr::lessNoCase(a, b); }
};

extern int launcherExitCode;
extern std::string launcherId;
extern LauncherSettings launcherSettings;
extern std::set<std::string, NoCaseLess> dataFolders;
extern bool reloadEnabled;
extern bool steamActive;
extern bool stopMessageLoop;
// The command line from the second argument on, as start-up parsed it.
extern IxConfig launcherCommandLine;

// Created by start-up; the watchdog lives to process exit.
extern IxWatchdog *launcherWatchdog;
// launcherSession and launcherDownloader: scriptApi's scriptState.h.

// Sets the watchdog's counter to 0 (no watchdog: nothing).
void pingWatchdog();
