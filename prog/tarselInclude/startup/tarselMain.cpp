// The launcher program's main: everything goes through launcherEntry, which tests call too.
#include "tarselInclude/startup/launcherEntry.h"

int main(int argc, char **argv) { return launcherEntry(argc, argv); }
