#pragma once
// The folders the file natives may change: the launcher bundle, the log folder, the temporary folder and
// the game folders of open projects. Main thread.
#include <string>
#include <vector>

// Folders beyond the bundle and the temporary folder (the log folder, open projects' game folders);
// installed by the shell, which knows them.
extern void (*launcherFolderSource)(std::vector<std::string> &out);

// The roots, each with its links resolved.
std::vector<std::string> launcherFolderRoots();
// PATH, links resolved, is a root or lies below one, and is neither "/" nor the home folder. Otherwise
// logs "Refused WHAT: PATH is outside the launcher's folders" and answers false.
bool insideLauncherFolders(const char *what, const std::string &path);
// PATH with the links of its longest existing leading part resolved and "." and ".." collapsed.
std::string resolvedPath(const std::string &path);
