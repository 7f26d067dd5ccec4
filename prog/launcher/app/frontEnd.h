#pragma once
// Steps of the process entry that depend only on the command line and the program path.
#include <string>

// The current folder with a trailing "/".
std::string currentFolderWithSlash();
// The working folder: "rootdir" as given, else the program's folder (below CWD when relative), with
// "../Resources/game/" appended inside a bundle's "Contents/MacOS/", normalised.
std::string workingFolderFor(const std::string &cwd, const char *argv0, const char *rootdir);
