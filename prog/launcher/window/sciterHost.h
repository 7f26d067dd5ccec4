#pragma once
// The HTML engine's call table, loaded on first use and kept for the process.
#include "platform/sciter/sciterApi.h"

#include <string>

// Loads the engine library and answers its table; without the library or its
// entry it writes the reason to standard error and the log and ends the
// process with status 1.
const ISciterAPI *SAPI();

// The load itself: by the library's file name, then next to the executable, in
// "../Frameworks" and three folders up. Answers null and the reason on failure.
const ISciterAPI *loadSciterApi(const std::string &libraryName, const std::string &executableFolder, std::string &error);

// The engine library's file name (the build's setting unless a test set
// another; setting one makes the next SAPI load again).
const char *sciterLibraryName();
void setSciterLibraryName(const char *name);
