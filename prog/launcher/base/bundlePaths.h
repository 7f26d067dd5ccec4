#pragma once
// The application bundle of the running executable, as the natives and the shell see it.
#include <string>

// Stores the bundle of the running executable; false when the executable cannot be found.
bool initMainBundle();
// "X.app" for an executable in "X.app/Contents/MacOS/", else the executable's folder; normalised.
std::string getBundlePath();
// The bundle path joined with "Contents/Resources" and NAME, "." and ".." resolved.
std::string getBundleResourcePath(const char *name);

// Tests: forget the stored bundle (the next initMainBundle finds it again).
void resetMainBundleForTests();
// Tests: use PATH as the bundle until the next reset; empty: the running executable's bundle.
void setBundlePathForTests(const std::string &path);
