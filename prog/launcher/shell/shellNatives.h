#pragma once
// The natives that live in launcher/shell, put into their registry slots.

// Called by start-up before the script machine is built.
void installShellNatives();
