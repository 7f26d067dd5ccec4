#pragma once
// The system and process natives that use the platform layer: starting programs, the program to run on
// exit, the locale's country and the screen sizes.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <string>
#include <vector>

// PARAMS split at blanks; a double-quoted part stays one argument (quotes removed); nothing else is
// interpreted.
std::vector<std::string> splitShellParameters(const char *params);

bool shellExecute(const char *file, const char *params, const char *folder, int show);
// Starts the program the scripts asked to run when the launcher exits; nothing when none was asked or
// it was not allowed.
void runExeOnExit();
const char *getSystemLocation();
LorrowObject getResolutions(int min_width, int min_height);
const char *getDefResolution();

// Native: asks the application to end its run loop.
void exitLauncher();

void installSystemShellNatives();
