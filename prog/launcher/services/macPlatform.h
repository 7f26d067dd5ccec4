#pragma once
// Small platform operations of the front end: termination request, starting programs and bundles,
// country code, screen and display sizes.
#include <set>
#include <string>
#include <utility>
#include <vector>

// Asks the application to terminate; any thread. The quit handler runs later on the main thread.
void requestTerminate();

// The window's own operations are in launcherWindow.h.
void getMainScreenSize(int &width, int &height);

// Starts PATH with ARGS (argv[1] on; passed unchanged, never re-split or given to a shell). A bundle
// runs its "Contents/MacOS/<name>" without the arguments. False when the program could not be started.
bool runProcess(const std::string &path, const std::vector<std::string> &args, bool as_bundle, bool new_instance);
// ARGS as one text for log lines: each argument followed by a blank, one holding a blank as '%s'.
std::string argumentText(const std::vector<std::string> &args);

// Starts PATH with ARGV (argv[0] included) in a child; answers its pid, or -1 with ERR the system error
// number of the fork or of the exec, which the child reports back through a pipe (the child logs nothing).
int forkExec(const std::string &path, const std::vector<std::string> &argv, int &err, bool &fork_failed);

// Two lower-case characters; "en" when the locale has no country.
std::string getSystemCountryCode();

typedef std::set<std::pair<int, int>> DisplaySizeSet;
void getDisplayModes(DisplaySizeSet &out);
