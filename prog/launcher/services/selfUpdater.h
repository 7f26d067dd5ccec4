#pragma once
// The handshake with the outside self-updater and the launcher's own restart.
#include "launcher/base/scriptState.h" // launcherHaveUpdate
#include "launcher/base/launcherValues.h"

#include <string>

class IxTimer;

// A new launcher process is started at shutdown.
extern bool restartPending;

// The executable's folder joined with "morvane_selfupdater", "startapp.failed", "launcher_restart.rq";
// a null output is skipped.
void getUpdaterPaths(std::string *updater, std::string *marker, std::string *request);
void startSelfUpdater();
void startRestartPollTimer(IxTimer &timer);
void markRestartPending();
bool runNewLauncher();

// Natives.
void restartLauncher();
void exitToUpdateLauncher();

// Folder the three files are looked for in; empty: the running executable's folder. For tests.
extern std::string updaterFolderOverride;
// Program a restart with arguments starts; empty: the running executable. For tests.
extern std::string newLauncherProgramOverride;
