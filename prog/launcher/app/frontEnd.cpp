// Steps of the process entry that depend only on the command line and the program path: the working
// folder.
#include "launcher/app/frontEnd.h"

#include "engine2/osApiWrappers/filePaths.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

std::string currentFolderWithSlash()
{
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd)))
    return std::string("./");
  std::string s(cwd);
  if (s.empty() || s.back() != '/')
    s += '/';
  return s;
}

std::string workingFolderFor(const std::string &cwd, const char *argv0, const char *rootdir)
{
  if (rootdir)
    return rootdir;
  std::string exe = argv0 ? argv0 : "";
  size_t slash = exe.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
  if (folder.empty() || folder[0] != '/')
    folder = cwd + folder;
  if (folder.find(".app/Contents/MacOS/") != std::string::npos)
    folder += "../Resources/game/";
  char path[PATH_MAX + 2];
  snprintf(path, sizeof(path), "%s", folder.c_str());
  normalize_path(path);
  return path;
}
