#pragma once
// The launcher's main program and its one message loop.

int launcherMain();
// Delivers queued main-thread work until there is none (also the engine's delayed and cycle actions);
// answers whether any ran.
bool launcherIdle();
