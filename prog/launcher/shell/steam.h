#pragma once
// The store client integration, active only when the launcher was started by the store client.

// True when the integration started.
bool steamInit();
void steamOnWindowReady();
void steamShutdown();
