#include "tarselInclude/startup/launcherEntry.h"

int main(int argc, char **argv) { return launcherEntry(argc, argv); }
