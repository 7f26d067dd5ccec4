#pragma once
// The content natives put into their slots of the registry (see scriptApi/nativeRegistry.h); start-up calls
// this before the scripts run.

void installContentNatives();
