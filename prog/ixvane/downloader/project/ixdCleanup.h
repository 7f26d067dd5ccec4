#pragma once
// Test seam of the downloader's project floor (tests include it; the launcher and tools use the face).
// Obsolete-file cleanup after a download: files under the project folder that the package does
// not account for and the cleanup masks select are moved aside into ".obsolete", never deleted.
// Rule: nothing outside the project folder is walked or moved; a link is moved as itself.
// Paths are compared as the project folder's volume compares names (IxdPathLess).
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"

#include <set>
#include <string>
#include <vector>

class IxdProject;

// Relative paths ordered as a volume tells names apart: byte for byte where "A.txt" and "a.txt"
// are two files, without regard to case where they are one.
struct IxdPathLess
{
  bool exact = false;
  bool operator()(const std::string &a, const std::string &b) const { return exact ? a < b : IxStr::LessNoCase()(a, b); }
};
using IxdPathSet = std::set<std::string, IxdPathLess>;

// Whether the volume of folder keeps names that differ only in letter case apart. Linux volumes may
// fold case (a case-folding folder, a foreign file system, a network share) and no call says so, so
// the volume is asked: an entry of folder and its case-swapped name, one file or none; when no entry
// can tell, a probe file made and removed again. When nothing can tell: false, the careful answer
// for removals (a kept file is never taken for a dropped twin).
bool volumeTellsCaseApart(const IxPath &folder);
inline IxdPathLess pathOrderOf(const IxPath &folder) { return IxdPathLess{volumeTellsCaseApart(folder)}; }

// A file that stood in the way, or that had to go, and could not be moved aside or removed.
struct IxdBlockedPath
{
  IxPath path;
  int error = 0;          // errno of the failed move or removal
  bool moveAside = false; // a move into ".obsolete" failed, not a removal
};

// One folder of the walk. keep: paths relative to the project folder that stay; visited: the
// folders and link targets walked so far (null starts a new set for this call and below it).
// Both sets order paths as the folder's volume does. Files that could not be moved aside are
// added to failed when it is given.
void cleanObsoleteFolder(IxdProject &project, const IxPath &folder, const IxdPathSet &keep, IxdPathSet *visited,
  std::vector<IxdBlockedPath> *failed = nullptr);

// Makes way for the package's files (paths relative to root): a file, or a link that leads to no
// folder, standing where the path needs a folder goes aside into ".obsolete"; a folder standing
// where the file belongs has its files moved aside one by one, and it and its emptied folders are
// removed. A link standing where the file belongs is left to the storage's own rules. False when
// something could not be moved: blocked names it.
bool makeWayForFiles(const IxPath &root, const std::vector<std::string> &paths, IxdBlockedPath &blocked);

// Removes the folders from file's folder up to (not including) root while they are empty; a link
// or a folder that still holds anything stops it.
void removeEmptiedFolders(const IxPath &root, const IxPath &file);
