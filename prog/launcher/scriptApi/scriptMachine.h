#pragma once
// The launcher's one script machine: start-up, calls of root-table functions, shutdown and reload. Main thread.
#include "gameLibs/lorrow/sqModules/sqModules.h"

#include <atomic>
#include <stdint.h>
#include <vector>

// Builds the machine and runs "script.nut" as "__main__"; false when "script.nut" is missing or did not run.
// Must not be called while a machine exists.
bool initLauncherScripts();
// Stops script-side requests, threads and projects, then closes the machine (bounded waits).
void shutdownLauncherScripts();
// Shuts the machine down, builds it again and calls "onWindowCreated" and "onInitComplete";
// answers the second call's result.
bool reloadLauncherScripts();

// Calls the root-table function NAME without arguments. Missing: false with a log line when LOG_IF_MISSING,
// else true with RESULT untouched. With RESULT the call's truth value is stored there (null, 0 and false are
// false). A failed call logs "Lorrow error ..." and the call stack and answers false.
bool callScriptFunction(const char *name, bool log_if_missing, bool *result = nullptr);

// The shutdown's wait for the waitable events: runs queued callbacks, polls projects and pings the watchdog between
// 50 ms passes; gives up after launcher().seams.waitableEventsMs (the events then live to exit).
void waitForWaitableEvents();

// What the script shutdown serves of the areas above it, registered by start-up before the machine is built
// and served in registration order: watchdogs it keeps answering during its bounded waits, pollers that
// replay one queued notification each (true while there was work), and shutdowns it runs before the machine
// closes.
struct ScriptMachineHooks
{
  std::vector<void (*)()> pingWatchdog;
  std::vector<bool (*)()> poll;
  std::vector<void (*)()> shutdown;
};
extern ScriptMachineHooks scriptMachineHooks;

// The machine's module manager; null while no machine is built.
SqModules *launcherModules();

// The launcher's file-system override of the module manager: script files come from the FileManager.
class ScriptFsOverride final : public SqModules::IFileSystemOverride
{
public:
  void resolveFileName(const char *requested_name, DynString &resolved_name) override;
  bool readFile(const DynString &resolved_name, const char *requested_name, DynTab<char> &text, DynString &error) override;
};
