// Purify in both forms. Listings use lstat: links are removed as entries, never followed, and a
// linked folder is never entered, so nothing outside the project folder is touched.
#include "ixvane/downloader/actions/ixdPurify.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/ixdFiles.h"

// Deletes from the project folder what the package does not claim, in one of two ways that run()
// picks by whether cleanupMasks is empty. Both ways list the folder first, then pass the selected
// archives to processArchive, and onArchiveEntry adds the targets it receives to keepFiles.
// purifyAll deletes what is outside the kept sets; purifyMasked starts from the paths a mask
// matches and strikes out the kept ones. The stop event is polled between steps, above all after
// the archive pass, because deleting from a half-filled keepFiles would remove files that belong
// to the package.
static IxPath packageFile(IxdProject *p, const char *suffix) { return IxPath::join(p->folder, p->name + suffix + ".ixp"); }

// Parent folders are recorded too, because purifyAll removes folders that are absent from
// keepFolders.
void IxdProject::Purify::keep(const IxPath &file)
{
  keepFiles.insert(file.str());
  for (const IxPath &prefix : IxPath::split(IxPath::folder(file.str())))
    keepFolders.insert(prefix.str());
}

// keepFolders takes its ordering from keepFiles, so keepFiles must stay declared before it in the
// class.
IxdProject::Purify::Purify(IxdProject *project, const IxStringSetNoCase &keepList) :
  Action(project, "Purify"), keepFiles(pathOrderOf(project->folder)), keepFolders(keepFiles.key_comp())
{
  for (const std::string &path : keepList)
    keep(IxPath::isAbsolute(path) ? IxPath(path) : IxPath::join(project->folder, path));
  keepFiles.insert(packageFile(project, "").str());
  keepFiles.insert(packageFile(project, "_old").str());
}

IxdProject::Purify::Purify(IxdProject *project, const IxStringSet &masks, const IxStringSet &ignore) :
  Action(project, "PurifyEx"), keepFiles(pathOrderOf(project->folder)), keepFolders(keepFiles.key_comp()), cleanupMasks(masks),
  ignoreMasks(ignore)
{
  for (const std::string &mask : cleanupMasks)
  {
    // A mask that would catch a package file puts that file's name on the ignore list. In project
    // "foo" the mask "*.ixp" adds "foo.ixp" and "foo_old.ixp".
    IxPath pattern = IxPath::join(project->folder, mask);
    for (const char *suffix : {"", "_old"})
      if (IxStr::wildcardMatch(packageFile(project, suffix).str(), pattern.str()))
        ignoreMasks.insert(project->name + suffix + ".ixp");
  }
  // Without masks run() goes to purifyAll, which reads keepFiles and not ignoreMasks, so the
  // package files are listed there instead.
  if (cleanupMasks.empty())
  {
    keepFiles.insert(packageFile(project, "").str());
    keepFiles.insert(packageFile(project, "_old").str());
  }
}

bool IxdProject::Purify::onArchiveEntry(zip_file *&, const IxPath &target, const struct zip_stat &, int32_t)
{
  keep(target);
  return true;
}

void IxdProject::Purify::run()
{
  if (stopEvent.isSet())
    return stop();
  project->notifyProgress(0);
  // Each path below either releases this list or passes it to notifyCheckDone.
  IxdStrings *failures = new IxdStrings;
  if (!cleanupMasks.empty())
    purifyMasked(*failures);
  else
    purifyAll(*failures);
  // Both purify methods return nothing when interrupted, so the event is tested again before a
  // result is reported.
  if (stopEvent.isSet())
  {
    failures->release();
    return stop();
  }
  project->notifyProgress(100);
  if (stopEvent.isSet())
  {
    failures->release();
    return stop();
  }
  writesDone();
  if (failures->items.empty())
  {
    failures->release();
    project->notifyPurifyDone();
  }
  else
    project->notifyCheckDone(failures);
  project->resetStatus();
}

void IxdProject::Purify::purifyAll(IxdStrings &failures)
{
  // Where the volume keeps "A.txt" and "a.txt" apart, a listed "a.txt" does not keep "A.txt".
  const IxdPathLess order = keepFiles.key_comp();
  IxdPathSet files(order), folders(order);
  walkNoFollow(project->folder.str(), [&](const std::string &path, bool isFolder) { (isFolder ? folders : files).insert(path); });
  if (stopEvent.isSet())
    return;
  std::vector<IxdIxpEntry> entries = project->entriesSnapshot();
  for (size_t i = 0; i < entries.size(); i++)
  {
    if (!isSelected(i) || !entries[i].isArchive)
      continue;
    if (stopEvent.isSet())
      return;
    processArchive(IxPath::join(project->folder, entries[i].path), entries[i].archiveKind);
  }
  if (stopEvent.isSet())
    return;
  // Copied after the archive pass so that archive targets are included; the additions below stay
  // out of the members.
  IxdPathSet keepF = keepFiles, keepD = keepFolders;
  if (!project->packRequestFolder.empty())
  {
    IxStringSetNoCase requests;
    IxFs::listFiles(requests, project->packRequestFolder, "*.rq2", false);
    IxFs::listFiles(requests, project->packRequestFolder, "*.ver", false);
    keepF.insert(requests.begin(), requests.end());
  }
  if (stopEvent.isSet())
    return;
  // An entry that is not selected gets no protection here: its file goes unless another source of
  // keepF names it.
  for (size_t i = 0; i < entries.size(); i++)
  {
    if (!isSelected(i))
      continue;
    IxPath full = IxPath::join(project->folder, entries[i].path);
    keepF.insert(full.str());
    for (const IxPath &prefix : IxPath::split(IxPath::folder(full.str())))
      keepD.insert(prefix.str());
  }
  size_t k = 0;
  for (const std::string &file : files)
  {
    if (stopEvent.isSet())
      return;
    // Integer division: the third of 8 files reports 2 * 100 / 8 = 25. The value stays below 100,
    // which run() sends itself.
    project->notifyProgress(float(k++ * 100 / files.size()));
    if (keepF.count(file))
      continue;
    IxLog::printf("File to clean: %s", file.c_str());
    if (!deleteFileQuiet(file, false))
      failures.items.push_back(file);
  }
  // Reverse order reaches "a/b" before "a", so subfolders go before their parent. A folder that
  // can't be removed is logged but not added to failures.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
  {
    if (keepD.count(*it))
      continue;
    if (stopEvent.isSet())
      return;
    IxLog::printf("Folder to clean: %s", it->c_str());
    if (!IxFs::deleteFolder(*it))
      IxLog::printf("Couldn't remove folder %s", it->c_str());
  }
}

void IxdProject::Purify::collectCandidates(IxdPathSet &out, bool folders)
{
  IxdPathSet listed(out.key_comp());
  walkNoFollow(project->folder.str(), [&](const std::string &path, bool isFolder) {
    if (isFolder == folders)
      listed.insert(path);
  });
  for (const std::string &full : listed)
  {
    // Masks are matched against the path relative to the project folder, and an ignore mask wins
    // over a cleanup mask.
    std::string rel = IxPath::relative(full, project->folder.str()).str();
    if (matchesAnyPattern(rel, cleanupMasks) && !matchesAnyPattern(rel, ignoreMasks))
      out.insert(rel);
  }
}

void IxdProject::Purify::purifyMasked(IxdStrings &failures)
{
  IxdPathSet candidates(keepFiles.key_comp());
  collectCandidates(candidates, false);
  IxLog::printf("Found %zu purify candidates", candidates.size());
  keepFiles.clear();
  std::vector<IxdIxpEntry> entries = project->entriesSnapshot();
  for (size_t i = 0; i < entries.size(); i++)
  {
    if (!isSelected(i))
      continue;
    candidates.erase(entries[i].path);
    if (entries[i].isArchive)
    {
      if (stopEvent.isSet())
        return;
      processArchive(IxPath::join(project->folder, entries[i].path), entries[i].archiveKind);
    }
  }
  // Kept paths are full while candidates are relative, so they are converted before the erase.
  for (const std::string &kept : keepFiles)
    candidates.erase(IxPath::relative(kept, project->folder.str()).str());
  if (stopEvent.isSet())
    return;
  keepFiles.clear();
  if (candidates.empty())
    IxLog::printf("Nothing to delete");
  else
    IxLog::printf("Will delete %zu files", candidates.size());
  for (const std::string &c : candidates)
  {
    if (stopEvent.isSet())
      return;
    IxPath full = IxPath::join(project->folder, c);
    if (!deleteFileQuiet(full, true))
      failures.items.push_back(full.str());
  }
  IxdPathSet folderCandidates(keepFiles.key_comp());
  collectCandidates(folderCandidates, true);
  // Deepest first: once "a/b" is removed, "a" may be empty and goes in the same pass. A folder
  // that still holds something is skipped, but a failed removal counts as a failure, unlike in
  // purifyAll.
  for (auto it = folderCandidates.rbegin(); it != folderCandidates.rend(); ++it)
  {
    if (stopEvent.isSet())
      break;
    IxPath full = IxPath::join(project->folder, *it);
    if (!IxFs::isFolderEmpty(full))
      continue;
    if (IxFs::deleteFolder(full))
      IxLog::printf("Removed empty folder %s", it->c_str());
    else
    {
      IxLog::printf("Couldn't remove folder %s", full.c_str());
      failures.items.push_back(full.str());
    }
  }
}
