// Uninstall of a project's files. Every path passes pathStaysInside before it is touched; one
// that does not is left alone and reported with the files that could not be removed.
#include "ixvane/downloader/transfer/ixdUninstall.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/ixdLoader.h"

// Removes a project's files by walking a snapshot of the package's entries. For an archive, the
// unpacked files go first, through onArchiveEntry(), then the archive itself. Both paths gather
// parent folders in folders and failures in failedFiles. Once the entries are done, run() tries
// the gathered folders, then either reports a finished uninstall or hands over the list of
// failures.
IxdProject::Uninstall::Uninstall(IxdProject *project, IxdStorage &sharedStorage) :
  Download(project, sharedStorage, "Uninstall"), failedFiles(new IxdStrings)
{}

IxdProject::Uninstall::~Uninstall()
{
  if (failedFiles)
    failedFiles->release();
}

IxdProject::Action *newUninstallAction(IxdProject *project)
{
  return new IxdProject::Uninstall(project, project->loader->storage());
}

bool IxdProject::Uninstall::init()
{
  if (!Action::init())
    return false;
  bool empty;
  {
    // The lock covers just this look at the entries and is let go before Download::init() runs.
    IxdProjectLockHold l(project->ixpLock);
    empty = project->ixp.entries.empty();
  }
  // A package without files is no torrent the engine can read, and there is nothing to lay out.
  return empty ? true : Download::init();
}

bool IxdProject::Uninstall::onArchiveEntry(zip_file *&, const IxPath &target, const struct zip_stat &, int32_t)
{
  std::string relative = IxPath::relative(target.str(), project->folder.str()).str();
  // Noted even when the file is already gone, so that folders left by an interrupted uninstall are
  // still tried.
  addFolders(target);
  if (!IxFs::exists(target))
  {
    IxLog::printf("File %s already gone", target.c_str());
    return true;
  }
  if (!pathStaysInside(project->folder, target))
  {
    IxLog::printf("Couldn't use %s: a symbolic link leads out of %s", target.c_str(), project->folder.c_str());
    failedFiles->items.push_back(relative);
    return true;
  }
  if (IxFs::deleteFile(target))
    IxLog::printf("Removed file %s", target.c_str());
  else
  {
    IxLog::printf("Couldn't remove file %s", target.c_str());
    failedFiles->items.push_back(relative);
  }
  return true;
}

void IxdProject::Uninstall::addFolders(const IxPath &file)
{
  const IxPath &root = project->folder;
  // Climbs towards the root, which is itself left out: for root/a/b/f it adds root/a/b and root/a.
  // The prefix test ends the climb for a path that does not lie under the root.
  for (IxPath f = IxPath::folder(file.str()); !f.empty() && f != root && IxPath::isPrefixOf(root.str(), f.str());
       f = IxPath::folder(f.str()))
    folders.insert(f.str());
}

void IxdProject::Uninstall::run()
{
  if (stopEvent.isSet())
    return stop();
  project->notifyProgress(0);
  project->addExtraFile("unins000.exe");
  std::vector<IxdIxpEntry> entries = project->entriesSnapshot();
  const IxPath &root = project->folder;
  for (size_t k = 0; k < entries.size(); k++)
  {
    if (stopEvent.isSet())
      return stop();
    const IxdIxpEntry &e = entries[k];
    IxPath file = IxPath::join(root, e.path);
    addFolders(file);
    if (IxFs::exists(file))
    {
      if (!pathStaysInside(root, file))
      {
        IxLog::printf("Couldn't use %s: a symbolic link leads out of %s", file.c_str(), root.c_str());
        failedFiles->items.push_back(e.path);
      }
      else
      {
        // The archive has to be read before it is deleted: its entries tell which unpacked files
        // to remove.
        if (e.isArchive)
          processArchive(file, e.archiveKind);
        if (IxFs::deleteFile(file))
          IxLog::printf("Removed file %s", file.c_str());
        else
        {
          IxLog::printf("Couldn't remove file %s", file.c_str());
          failedFiles->items.push_back(e.path);
        }
      }
    }
    // With 4 entries this reports 0, 25, 50 and 75; 100 waits until the folders are done.
    project->notifyProgress(float(double(k) * 100.0 / double(entries.size())));
  }
  // A parent sorts before its children ("a" before "a/b"), so going backwards empties "a" of "a/b"
  // before "a" itself is tried.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
  {
    if (!IxFs::isFolder(*it))
      continue;
    if (!pathStaysInside(root, *it))
    {
      IxLog::printf("Couldn't use %s: a symbolic link leads out of %s", it->c_str(), root.c_str());
      continue;
    }
    // A folder that stays is logged but is no failure: it may hold files the package does not
    // list.
    if (!IxFs::deleteFolder(*it))
      IxLog::printf("Couldn't remove folder %s", it->c_str());
  }
  if (stopEvent.isSet())
    return stop();
  project->notifyProgress(100);
  writesDone();
  if (failedFiles->items.empty())
    project->notifyUninstallDone();
  else
  {
    // The list now belongs to the project; clearing the pointer keeps the destructor from
    // releasing it.
    project->notifyCheckDone(failedFiles);
    failedFiles = nullptr;
  }
  project->resetStatus();
}
