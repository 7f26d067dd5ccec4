#pragma once
// The natives that live in launcher/window, put into their slots of the registry (see
// scriptApi/nativeRegistry.h); start-up calls this before the scripts run.

void installWindowNatives();
