#pragma once
// The folders the file natives may change: the launcher bundle, the log folder, the temporary folder and
// the game folders of open projects. Main thread.
#include <memory>
#include <string>
#include <vector>

class IxdFolderLock;

// Beyond the bundle and the temporary folder, the roots are what launcher().hooks.launcherFolders gives (the
// log folder, open projects' game folders); the application installs it.

// The roots, each with its links resolved.
std::vector<std::string> launcherFolderRoots();
// PATH, links resolved, is a root or lies below one, and is neither "/" nor the home folder. Otherwise
// logs "Refused WHAT: PATH is outside the launcher's folders" and answers false.
bool insideLauncherFolders(const char *what, const std::string &path);
// PATH with the links of its longest existing leading part resolved and "." and ".." collapsed.
std::string resolvedPath(const std::string &path);

// The game folders are those launcher().hooks.gameFolders gives (the open projects').

// A write into game folders outside the content actions (a file the scripts save or remove, the game
// bundle's icon): while it lives it holds the lock of each game folder that holds its path (and, for a
// removal, of each that lies below it) as the actions take it, so it cannot race a download, check or
// purify of this launcher or of another process (other such writes of this launcher may go on beside it).
class GameFolderWrite
{
public:
  GameFolderWrite();
  ~GameFolderWrite();
  GameFolderWrite(const GameFolderWrite &) = delete;
  GameFolderWrite &operator=(const GameFolderWrite &) = delete;

  // The game folders are those of the open projects and EXTRA (may be empty). False, holding nothing, with
  // ERROR naming the folder and who has it, while an action of this process or another process holds one.
  bool acquire(const std::string &path, bool removal, std::string &error, const std::string &extra = std::string());
  void release();

private:
  std::vector<std::unique_ptr<IxdFolderLock>> locks;
};
