#pragma once
// The handshake with the outside self-updater and the launcher's own restart.
#include "launcher/base/launcherContext.h"

#include <string>

class IxTimer;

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

// Tests may name the folder the three files are looked for in and the program a restart with arguments
// starts (launcher().seams.updaterFolder, newLauncherProgram); empty: the running executable's.
