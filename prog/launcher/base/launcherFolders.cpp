// The folders the file natives may change and the check of a path against them. Links are resolved
// before the check, and a game folder that is "/" or the home folder itself opens nothing.
#include "launcher/base/launcherFolders.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/downloader/ixdFolderLock.h"
#include "launcher/base/bundlePaths.h"
#include "launcher/base/launcherContext.h"

#include <climits>
#include <cstdlib>

std::string resolvedPath(const std::string &path)
{
  IxPath p = IxPath::isAbsolute(path) ? IxPath(path) : IxFs::currentFolder() / path;
  IxPath::collapseDots(p);
  // Resolve the deepest part that exists; what follows it cannot hold a link yet.
  std::string head = p.str(), tail;
  for (;;)
  {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf))
    {
      IxPath r = IxPath(std::string(buf)) / tail;
      IxPath::collapseDots(r);
      return r.str();
    }
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/")
      return p.str();
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

std::vector<std::string> launcherFolderRoots()
{
  std::vector<std::string> raw = {getBundlePath(), IxFs::tempFolder().str()};
  if (launcher().hooks.launcherFolders)
    launcher().hooks.launcherFolders(raw);
  // A game folder may be anywhere the script chose; one that is "/" or the home folder itself would open
  // all below it, so such a root counts for nothing.
  std::string home = resolvedPath(IxFs::homeFolder().str());
  std::vector<std::string> out;
  for (const std::string &r : raw)
  {
    if (r.empty())
      continue;
    std::string root = resolvedPath(r);
    if (root != "/" && root != home)
      out.push_back(root);
  }
  return out;
}

static bool below(const std::string &path, const std::string &root)
{
  if (root == "/")
    return false; // "/" as a root would allow everything
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

bool insideLauncherFolders(const char *what, const std::string &path)
{
  std::string p = resolvedPath(path);
  std::string home = resolvedPath(IxFs::homeFolder().str());
  bool ok = p != "/" && p != home;
  if (ok)
  {
    ok = false;
    for (const std::string &root : launcherFolderRoots())
      if (below(p, root))
      {
        ok = true;
        break;
      }
  }
  if (!ok)
    debug("Refused %s: %s is outside the launcher's folders", what, path.c_str());
  return ok;
}

GameFolderWrite::GameFolderWrite() = default;
GameFolderWrite::~GameFolderWrite() = default;

bool GameFolderWrite::acquire(const std::string &path, bool removal, std::string &error, const std::string &extra)
{
  release();
  // Without the installations registry no action guards its folder either.
  if (launcher().process.registryFolder.empty())
    return true;
  std::vector<std::string> folders;
  if (launcher().hooks.gameFolders)
    launcher().hooks.gameFolders(folders);
  if (!extra.empty())
    folders.push_back(extra);
  const std::string p = resolvedPath(path);
  std::vector<std::string> taken;
  for (const std::string &f : folders)
  {
    const std::string root = f.empty() ? std::string() : resolvedPath(f);
    if (root.empty() || !(below(p, root) || (removal && below(root, p))))
      continue;
    bool again = false;
    for (const std::string &t : taken)
      again = again || t == root;
    if (again)
      continue;
    taken.push_back(root);
    auto lock = std::make_unique<IxdFolderLock>();
    if (!lock->acquire(IxPath(launcher().process.registryFolder), f, error, IxdFolderLock::FILE_WRITE))
    {
      release();
      return false;
    }
    locks.push_back(std::move(lock));
  }
  return true;
}

void GameFolderWrite::release() { locks.clear(); }
