#pragma once
// Every area's natives put into their registry slots, and the script shutdown's registrations.

// Called by start-up before the script machine is built: the natives of services, window and content.
void installLauncherNatives();
// What the script shutdown serves (watchdog, project poll and shutdown); before start-up too.
void installScriptMachineHooks();
