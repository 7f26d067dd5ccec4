#pragma once
// The natives that live in launcher/services, put into their slots of the registry (see
// scriptApi/nativeRegistry.h); start-up calls this before the scripts run.

void installServiceNatives();
