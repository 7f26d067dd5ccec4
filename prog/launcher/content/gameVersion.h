#pragma once
// Game version natives: is the installed package current, how two tags' versions compare, the local
// version, and which package master the session asks. Natives run on the main thread.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

class IScriptCall;

// The periodic check sets the bound variable needRestartLauncher (launcherContext.h) when it finds an update.

// With COMPLETION: 0 when started, 1 when the package file is missing (COMPLETION gets (true, 1) at once);
// the outcome arrives through COMPLETION (ok false when the check failed or was not started). Without one:
// waits and answers 1 (update needed), 0 (none known) or 2 (the check failed).
int check_game_update(const char *folder, const char *project, const char *tag, IScriptCall *completion);

// CALLBACK receives true (update needed or not installed), false, or null when the check failed. A positive
// PERIOD starts the one "Periodic version check" of the process.
void checkGameVersion(const char *folder, const char *project, const char *tag, const LorrowObject &callback, int period);
// CALLBACK receives -1, 0 or 1 (0 also when a version cannot be had).
void compareGameVersions(const char *project, const char *tag1, const char *tag2, const LorrowObject &callback);
const char *getLocalGameVersion(const char *folder, const char *project);
// Only "https://HOST[:PORT]" with HOST on the allow-list is taken; the empty text as given (bare paths).
void overrideIxpmaster(const char *server);
