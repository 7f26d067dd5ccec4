#pragma once
// The store client integration, active only when the launcher was started by the store client: the library
// from the bundle, initialised on a worker thread, one window-ready call, shut down at exit.
#include <string>

// Natives: an environment entry begins with "SteamAppId"; the number after "SteamAppId=" (0 for none).
bool is_launched_from_steam();
int get_steam_appid();

// True when the library was loaded and the initialisation thread started.
bool steamInit();
void steamOnWindowReady();
void steamShutdown();

// "<bundle>/Contents/Frameworks/libsteam_api.dylib"; tests may name another bundle.
std::string steamLibraryPath();
// Tests: the library is initialised and the utility face kept.
bool steamReady();
