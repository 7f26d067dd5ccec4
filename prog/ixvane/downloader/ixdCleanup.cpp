// Obsolete-file cleanup. Listings use lstat: a linked folder is entered only when its resolved
// target stays inside the project folder, and each folder or link target is walked once.
#include "ixvane/downloader/ixdCleanup.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/ixdProject.h"
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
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
// count as files) and folders (links to folders included).
void listFolder(const IxPath &folder, std::vector<IxPath> &files, std::vector<IxPath> &folders)
{
  DIR *d = opendir(folder.c_str());
  if (!d)
    return;
  IxStringSetNoCase f, s;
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
  Cleaner(IxdProject &project, const IxStringSetNoCase &keep, IxStringSetNoCase &visited) :
    project(project), root(project.folder), keep(keep), visited(visited)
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
    listFolder(folder, files, folders);
    for (const IxPath &file : files)
    {
      if (selected(relative(file)) && !kept(file))
        moveFileAsideAsObsolete(file, root);
    }
    for (const IxPath &sub : folders)
    {
      std::string rel = relative(sub);
      if (IxStr::equalsNoCase(rel, ".obsolete") || matchesAnyPattern(rel, project.cleanupIgnoreMasks))
        continue;
      if (matchesAnyPattern(rel, project.cleanupMasks))
        cleanMasked(sub);
      else
        clean(sub);
    }
  }

private:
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
    listFolder(folder, f, s);
    files.insert(files.end(), f.begin(), f.end());
    for (const IxPath &sub : s)
    {
      if (!isLink(sub))
        realFolders.push_back(sub);
      collect(sub, files, realFolders);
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
      else
        moveFileAsideAsObsolete(file, root);
    }
    if (keepFolder)
      return;
    // Sub-folders emptied by the moves go first, deepest first; a link goes as itself.
    for (auto it = realFolders.rbegin(); it != realFolders.rend(); ++it)
      if (IxFs::isFolderEmpty(*it))
        rmdir(it->c_str());
    bool removed = isLink(folder) ? unlink(folder.c_str()) == 0 : IxFs::deleteFolder(folder);
    if (removed)
      IxLog::printf("Obsolete folder %s removed", folder.c_str());
    else
      IxLog::printf("Couldn't remove folder %s", folder.c_str());
  }

  IxdProject &project;
  const IxPath &root;
  const IxStringSetNoCase &keep;
  IxStringSetNoCase &visited;
  IxPath realRoot;
};
} // namespace

void cleanObsoleteFolder(IxdProject &project, const IxPath &folder, const IxStringSetNoCase &keep, IxStringSetNoCase *visited)
{
  IxStringSetNoCase fresh;
  Cleaner(project, keep, visited ? *visited : fresh).clean(folder);
}
