#pragma once
// Natives of the launcher's own update: the version query, the update download, and the launcher's id
// and version as the queries send them.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <string>

class IScriptCall;

// Calls back with true when the service's version differs from the running one (either way).
void checkLauncherUpdates(const LorrowObject &callback);
// Downloads the update package into FOLDER/launcher_upd; progress (percent), done and error callbacks.
void updateLauncher(const char *folder, const LorrowObject &progress, const LorrowObject &done, const LorrowObject &error);
// The launcher runs without the self-updater.
bool selfUpdateFallback();
const char *getLauncherVersion();
void setLauncherId(const char *id);

// Sends the version query; CALL is completed on the request thread: (true, 1) outdated, (true, 0) current,
// (false, 0) failed or an empty reply.
void check_launcher_update(IScriptCall *call);

// Eight capital letters A to Y from the cryptographic generator, for the update's file name.
std::string randomUpdateLetters();
