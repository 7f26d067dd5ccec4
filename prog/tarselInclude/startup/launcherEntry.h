#pragma once
// The launcher's process entry, for the program's main and for test programs that change build settings
// before start-up.
int launcherEntry(int argc, char **argv);
