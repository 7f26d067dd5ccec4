#pragma once
// The launcher's one script machine: start-up, calls of root-table functions, shutdown and reload.
#include <string>

// Builds the machine and runs "script.nut" as "__main__"; false when "script.nut" is missing or did not run.
bool initLauncherScripts();
// Stops script-side requests, threads and projects, then closes the machine.
void shutdownLauncherScripts();
// Shuts the machine down and builds it again; false when the new machine did not start.
bool reloadLauncherScripts();

// Calls the root-table function NAME without arguments. Missing: false with a log line when LOG_IF_MISSING,
// else true. With RESULT the call's bool result is stored there (a null, 0 or false result answers false).
bool callScriptFunction(const char *name, bool log_if_missing, bool *result = nullptr);

// Set by the shell before start-up: shuts the downloader projects down during the script shutdown.
extern void (*shutdownProjectsHook)();
