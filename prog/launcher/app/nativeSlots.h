#pragma once
// The natives that live in launcher/shell, put into their registry slots.

// Called by start-up before the script machine is built.
void installShellNatives();
// What the script shutdown needs of the shell (watchdog, project poll and shutdown); before start-up too.
void installScriptMachineHooks();
