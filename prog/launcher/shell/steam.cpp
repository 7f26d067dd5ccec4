#include "launcher/shell/steam.h"

// The store client library is not part of this build: the launcher never runs as started by it.
bool steamInit() { return false; }
void steamOnWindowReady() {}
void steamShutdown() {}
