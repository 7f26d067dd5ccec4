// Obsolete-file cleanup. Listings use lstat: a linked folder is entered only when its resolved
// target stays inside the project folder, and each folder or link target is walked once.
#include "ixvane/downloader/project/ixdCleanup.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/project/ixdProject.h"
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr size_t LINK_TARGET_MAX = 4096;

// The link's target as a normalised full path, or empty when it cannot be read.
IxPath linkTarget(const IxPath &link)
{
  char buf[LINK_TARGET_MAX + 1];
  ssize_t n = readlink(link.c_str(), buf, LINK_TARGET_MAX);
  if (n <= 0)
    return IxPath();
  buf[n] = 0;
  IxPath target = IxPath::isAbsolute(buf) ? IxPath(buf) : IxPath::join(IxPath::folder(link.str()), buf);
  IxPath::collapseDots(target);
  return target;
}

// The entries of one folder, without following links: files (links to anything but a folder
// count as files) and folders (links to folders included), each in the volume's order. Names
// that differ only in case are two entries where the volume keeps them apart.
void listFolder(const IxPath &folder, IxdPathLess order, std::vector<IxPath> &files, std::vector<IxPath> &folders)
{
  DIR *d = opendir(folder.c_str());
  if (!d)
    return;
  IxdPathSet f(order), s(order);
  while (struct dirent *e = readdir(d))
  {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
      continue;
    IxPath path = IxPath::join(folder, e->d_name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      continue;
    struct stat target;
    bool folderLike = S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode));
    (folderLike ? s : f).insert(path.str());
  }
  closedir(d);
  files.assign(f.begin(), f.end());
  folders.assign(s.begin(), s.end());
}

class Cleaner
{
public:
  Cleaner(IxdProject &project, const IxdPathSet &keep, IxdPathSet &visited, std::vector<IxdBlockedPath> *failed) :
    project(project), root(project.folder), keep(keep), visited(visited), failed(failed)
  {
    char real[PATH_MAX];
    if (realpath(root.c_str(), real))
      realRoot = IxPath(real);
  }

  void clean(const IxPath &folder)
  {
    if (visited.count(folder.str()))
    {
      IxLog::printf("Directory was already cleaned up: %s", folder.c_str());
      return;
    }
    if (!enterLink(folder))
      return;
    visited.insert(folder.str());
    std::vector<IxPath> files, folders;
    listFolder(folder, keep.key_comp(), files, folders);
    for (const IxPath &file : files)
    {
      if (selected(relative(file)) && !kept(file))
        aside(file);
    }
    for (const IxPath &sub : folders)
    {
      std::string rel = relative(sub);
      if (IxStr::equalsNoCase(rel, ".obsolete") || matchesAnyPattern(rel, project.cleanupIgnoreMasks))
        continue;
      if (selected(rel) && unlistedLink(sub))
        aside(sub);
      else if (matchesAnyPattern(rel, project.cleanupMasks))
        cleanMasked(sub);
      else
        clean(sub);
    }
  }

private:
  // A link to a folder inside that the package lists nothing below (by the link's own path) is no
  // folder of the game: it goes as itself, never walked, its target's files reached by their own
  // paths. A link leading out stays as the player made it.
  bool unlistedLink(const IxPath &folder) const
  {
    if (!isLink(folder) || !pathStaysInside(root, folder))
      return false;
    const std::string below = relative(folder) + "/";
    auto it = keep.lower_bound(below);
    if (it == keep.end() || it->size() < below.size())
      return true;
    const std::string head = it->substr(0, below.size());
    return keep.key_comp()(head, below) || keep.key_comp()(below, head);
  }

  bool aside(const IxPath &file)
  {
    errno = 0;
    if (moveFileAsideAsObsolete(file, root))
      return true;
    if (failed)
      failed->push_back({file, errno ? errno : EIO, true});
    return false;
  }
  std::string relative(const IxPath &path) const { return IxPath::relative(path.str(), root.str()).str(); }

  // A listed file stays whichever way the walk reached it: by its own path or, below a linked
  // folder, by the path its folder resolves to.
  bool kept(const IxPath &file)
  {
    if (keep.count(relative(file)))
      return true;
    char real[PATH_MAX];
    if (realRoot.empty() || !realpath(IxPath::folder(file.str()).c_str(), real))
      return false;
    IxPath resolved = IxPath::join(IxPath(real), IxPath::fileName(file.str()).str());
    return IxPath::isPrefixOf(realRoot.str(), resolved.str()) &&
           keep.count(IxPath::relative(resolved.str(), realRoot.str()).str());
  }
  bool selected(const std::string &rel) const
  {
    return matchesAnyPattern(rel, project.cleanupMasks) && !matchesAnyPattern(rel, project.cleanupIgnoreMasks);
  }

  // For a linked folder: false when it must not be walked (leads out, or its target was walked).
  bool enterLink(const IxPath &folder)
  {
    if (!isLink(folder))
      return true;
    IxPath target = linkTarget(folder);
    if (!pathStaysInside(root, folder))
    {
      IxLog::printf("Symlink %s pointing to %s leads out of the project, skipped", folder.c_str(), target.c_str());
      return false;
    }
    if (target.empty())
      return true;
    if (visited.count(target.str()))
    {
      IxLog::printf("Symlink %s pointing to %s was already cleaned up", folder.c_str(), target.c_str());
      return false;
    }
    visited.insert(target.str());
    return true;
  }

  // Every file below folder, walking linked folders under the same rules as the main walk;
  // false when folder itself is not walked.
  bool collect(const IxPath &folder, std::vector<IxPath> &files, std::vector<IxPath> &realFolders)
  {
    if (visited.count(folder.str()))
    {
      IxLog::printf("Directory was already cleaned up: %s", folder.c_str());
      return false;
    }
    if (!enterLink(folder))
      return false;
    visited.insert(folder.str());
    std::vector<IxPath> f, s;
    listFolder(folder, keep.key_comp(), f, s);
    files.insert(files.end(), f.begin(), f.end());
    for (const IxPath &sub : s)
    {
      if (unlistedLink(sub))
        files.push_back(sub);
      else
      {
        if (!isLink(sub))
          realFolders.push_back(sub);
        collect(sub, files, realFolders);
      }
    }
    return true;
  }

  // A folder the cleanup masks select: its unlisted files go aside; it goes when nothing listed is left.
  void cleanMasked(const IxPath &folder)
  {
    std::vector<IxPath> files, realFolders;
    if (!collect(folder, files, realFolders))
      return;
    bool keepFolder = false;
    for (const IxPath &file : files)
    {
      if (kept(file))
        keepFolder = true;
      else if (!aside(file))
        keepFolder = true;
    }
    // Sub-folders emptied by the moves go, deepest first, also inside a folder that stays: they held
    // nothing listed. A link goes as itself.
    for (auto it = realFolders.rbegin(); it != realFolders.rend(); ++it)
      if (IxFs::isFolderEmpty(*it) && rmdir(it->c_str()) == 0)
        IxLog::printf("Emptied folder %s removed", it->c_str());
    if (keepFolder)
      return;
    bool removed = isLink(folder) ? unlink(folder.c_str()) == 0 : IxFs::deleteFolder(folder);
    if (removed)
      IxLog::printf("Obsolete folder %s removed", folder.c_str());
    else
      IxLog::printf("Couldn't remove folder %s", folder.c_str());
  }

  IxdProject &project;
  const IxPath &root;
  const IxdPathSet &keep;
  IxdPathSet &visited;
  std::vector<IxdBlockedPath> *failed;
  IxPath realRoot;
};
} // namespace

void cleanObsoleteFolder(IxdProject &project, const IxPath &folder, const IxdPathSet &keep, IxdPathSet *visited,
  std::vector<IxdBlockedPath> *failed)
{
  IxdPathSet fresh(keep.key_comp());
  Cleaner(project, keep, visited ? *visited : fresh, failed).clean(folder);
}

// ---------------------------------------------------------------- letter case of the volume

namespace
{
// The name with the case of each ASCII letter swapped; empty when it holds no letter.
std::string swappedCase(const std::string &name)
{
  std::string out = name;
  bool letter = false;
  for (char &c : out)
  {
    if (c >= 'a' && c <= 'z')
      c = char(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
    else
      continue;
    letter = true;
  }
  return letter ? out : std::string();
}

// 1: the volume keeps name and its swapped twin apart; 0: they are one file; -1: name cannot tell.
int askByName(const IxPath &folder, const std::string &name)
{
  std::string twin = swappedCase(name);
  struct stat a, b;
  if (twin.empty() || lstat(IxPath::join(folder, name).c_str(), &a) != 0)
    return -1;
  if (lstat(IxPath::join(folder, twin).c_str(), &b) != 0)
    return errno == ENOENT ? 1 : -1;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 0 : 1;
}
} // namespace

bool volumeTellsCaseApart(const IxPath &folder)
{
  constexpr int NAMES_ASKED = 64;
  int answer = -1;
  if (DIR *d = opendir(folder.c_str()))
  {
    int asked = 0;
    while (struct dirent *e = readdir(d))
    {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
        continue;
      if ((answer = askByName(folder, e->d_name)) >= 0 || ++asked >= NAMES_ASKED)
        break;
    }
    closedir(d);
  }
  if (answer < 0)
  {
    std::string probe = IxStr::format(".ixd-case-probe-%d", int(getpid()));
    IxPath probePath = IxPath::join(folder, probe);
    int fd = ::open(probePath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
    {
      close(fd);
      answer = askByName(folder, probe);
      unlink(probePath.c_str());
    }
  }
  if (answer < 0)
    IxLog::printf("Couldn't tell whether %s keeps names apart by letter case: compared without regard to case", folder.c_str());
  return answer == 1;
}

// ---------------------------------------------------------------- shapes in the way

namespace
{
bool moveAside(const IxPath &root, const IxPath &path, IxdBlockedPath &blocked)
{
  errno = 0;
  if (moveFileAsideAsObsolete(path, root))
    return true;
  blocked = {path, errno ? errno : EIO, true};
  return false;
}

bool removeFolder(const IxPath &folder, IxdBlockedPath &blocked)
{
  if (rmdir(folder.c_str()) == 0)
    return true;
  blocked = {folder, errno, false};
  IxLog::printf("Couldn't remove folder %s, error %d", folder.c_str(), blocked.error);
  return false;
}

// A folder where the package has a file: its files (links as themselves) go aside, then the
// emptied folders go, deepest first.
bool clearFolder(const IxPath &root, const IxPath &folder, IxdBlockedPath &blocked)
{
  std::vector<std::string> files, folders;
  walkNoFollow(folder.str(), [&](const std::string &path, bool isFolder) { (isFolder ? folders : files).push_back(path); });
  IxLog::printf("The package has a file at %s: the folder there goes with its %zu files", folder.c_str(), files.size());
  for (const std::string &f : files)
    if (!moveAside(root, IxPath(f), blocked))
      return false;
  // walkNoFollow names a folder before anything inside it.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (!removeFolder(IxPath(*it), blocked))
      return false;
  if (!removeFolder(folder, blocked))
    return false;
  IxLog::printf("Folder %s removed", folder.c_str());
  return true;
}

bool leadsToFolder(const IxPath &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
} // namespace

bool makeWayForFiles(const IxPath &root, const std::vector<std::string> &paths, IxdBlockedPath &blocked)
{
  for (const std::string &rel : paths)
  {
    IxPath full = IxPath::join(root, rel);
    struct stat st;
    if (lstat(full.c_str(), &st) == 0)
    {
      // A folder reached through a link that leads out is not ours to clear: the download refuses it.
      if (S_ISDIR(st.st_mode) && pathStaysInside(root, full) && !clearFolder(root, full, blocked))
        return false;
      continue;
    }
    if (errno != ENOTDIR)
      continue;
    // Something on the way to the file is not a folder: find it from the top.
    IxPath at = root;
    IxStrings parts = IxStr::split(rel, '/');
    for (size_t i = 0; i + 1 < parts.size(); i++)
    {
      if (parts[i].empty())
        continue;
      at = IxPath::join(at, parts[i]);
      if (lstat(at.c_str(), &st) != 0)
        break;
      if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && leadsToFolder(at)))
        continue;
      if (!pathStaysInside(root, IxPath::folder(at.str())))
        break;
      IxLog::printf("The package has a folder at %s: the file there goes aside", at.c_str());
      if (!moveAside(root, at, blocked))
        return false;
      break;
    }
  }
  return true;
}

// Every folder from FOLDER up to (not including) ROOT is a folder of its own, none a link.
static bool noLinkOnTheWay(const IxPath &root, IxPath folder)
{
  for (; folder.str().size() > root.str().size() && IxPath::isPrefixOf(root.str(), folder.str());
       folder = IxPath::folder(folder.str()))
  {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return false;
  }
  return true;
}

void removeEmptiedFolders(const IxPath &root, const IxPath &file)
{
  IxPath folder = IxPath::folder(file.str());
  while (folder.str().size() > root.str().size() && IxPath::isPrefixOf(root.str(), folder.str()))
  {
    struct stat st;
    // A folder already gone (a run cut between two of these steps) may have left its own empty.
    if (lstat(folder.c_str(), &st) != 0)
    {
      if (errno != ENOENT)
        return;
      folder = IxPath::folder(folder.str());
      continue;
    }
    if (!S_ISDIR(st.st_mode) || !noLinkOnTheWay(root, folder) || !pathStaysInside(root, folder) || rmdir(folder.c_str()) != 0)
      return;
    IxLog::printf("Emptied folder %s removed", folder.c_str());
    folder = IxPath::folder(folder.str());
  }
}
