// Update and forced seeding. Every path the update deletes or re-times passes pathStaysInside; a
// link it deletes is judged as itself (its folder must stay inside, its target is never touched).
#include "ixvane/downloader/transfer/ixdUpdate.h"

#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/transfer/ixdLtDownload.h"
#include "ixvane/downloader/ixdLoader.h"
#include "ixvane/downloader/package/ixdStorage.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
bool staysInside(const IxPath &root, const IxPath &path)
{
  if (pathStaysInside(root, path))
    return true;
  IxLog::printf("Couldn't use %s: a symbolic link leads out of %s", path.c_str(), root.c_str());
  return false;
}

// The previous entry of path: the same name as the volume compares names, its own spelling first.
const IxdIxpEntry *findPrevious(const IxdIxpData &previous, const std::string &path, IxdPathLess order)
{
  const IxdIxpEntry *alike = nullptr;
  for (const IxdIxpEntry &e : previous.entries)
  {
    if (e.path == path)
      return &e;
    if (!alike && !order(e.path, path) && !order(path, e.path))
      alike = &e;
  }
  return alike;
}

// Size and time of a file; false when it does not exist (a folder there is no file).
bool statFile(const IxPath &path, int64_t &size, int64_t &mtime)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return false;
  size = int64_t(st.st_size);
  mtime = int64_t(st.st_mtime);
  return true;
}
} // namespace

IxdProject::Action *newUpdateAction(IxdProject *project) { return new IxdProject::Update(project, project->loader->storage()); }

IxdProject::Action *newSeedAction(IxdProject *project) { return new IxdProject::Seed(project, project->loader->storage()); }

IxdProject::Update::Update(IxdProject *project, IxdStorage &sharedStorage, const std::string &name) :
  Download(project, sharedStorage, name)
{}

IxdProject::Update::~Update() = default;

bool IxdProject::Update::takeResumeInfo(std::vector<char> &out)
{
  if (resumeBuffer.empty())
    return false;
  out.swap(resumeBuffer);
  resumeBuffer.clear();
  return true;
}

void IxdProject::Update::run()
{
  // The mark a new package leaves says only that nothing is written yet: the fast way still holds.
  const bool pending = updateListNamesFiles(project->ixpPath);
  // The list an unfinished run left may name files of a package replaced since (taken straight to
  // this one): they stay listed until the removals have been made.
  std::vector<std::string> listedBefore;
  if (pending)
    if (std::unique_ptr<IxdStrings> before(readUpdateList(project->ixpPath)); before)
      listedBefore = before->items;
  IxdStrings all;
  {
    IxdProjectLockHold l(project->ixpLock);
    for (size_t i = 0; i < project->ixp.entries.size(); i++)
      if (isSelected(i))
        all.items.push_back(project->ixp.entries[i].path);
  }
  if (!all.items.empty())
  {
    IxdStrings kept = all;
    kept.items.insert(kept.items.end(), listedBefore.begin(), listedBefore.end());
    writeUpdateList(project->ixpPath, kept);
  }
  if (stopEvent.isSet())
    return stop();
  // The resume file describes the previous package; the download must never use it.
  removeResumeFile(true);
  if (stopEvent.isSet())
    return stop();

  std::vector<uint32_t> changed;
  uint64_t changedCount = 0;
  IxdIxpData previous;
  if (!selectChangedFiles(changed, changedCount, &previous))
    return Download::run();
  if (stopEvent.isSet())
    return stop();
  if (!mayChangeFiles())
  {
    sendError(IXV2_ERROR_CHANGES_FORBIDDEN);
    return;
  }
  deleteRemovedFiles(listedBefore);
  if (stopEvent.isSet())
    return stop();
  if (!listedBefore.empty() && !all.items.empty())
    writeUpdateList(project->ixpPath, all);
  if (!makeWayForSelectedFiles())
    return;
  if (pending)
    IxLog::printf("Already updating, fast update skipped, full files check must be performed");
  else if (!findFilesToUpdate(changed, changedCount, previous))
  {
    IxLog::printf("Breaked in resume info calculation");
    if (stopEvent.isSet())
      return stop();
  }
  if (stopEvent.isSet())
    return stop();
  Download::run();
}

void IxdProject::Update::deleteRemovedFiles(const std::vector<std::string> &alsoWritten)
{
  if (stopEvent.isSet())
    return;
  IxdIxpData previous;
  if (!loadPreviousIxp(previous) || stopEvent.isSet())
    return;
  // Paths compare as the volume compares names: where "A.txt" and "a.txt" are two files, a kept
  // "a.txt" does not keep a dropped "A.txt".
  const IxdPathLess order = pathOrderOf(project->folder);
  IxdPathSet current(order), removed(order);
  {
    IxdProjectLockHold l(project->ixpLock);
    for (const IxdIxpEntry &e : project->ixp.entries)
      current.insert(e.path);
  }
  auto drop = [&](const std::string &path) {
    if (current.count(path))
      return;
    // A debugging library the host may have put there stays whatever the package says.
    if (IxStr::equalsNoCase(IxPath::fileName(path).str(), "dbghelp.dll"))
      return;
    removed.insert(path);
  };
  for (const IxdIxpEntry &e : previous.entries)
    drop(e.path);
  // Paths a list names come from a package once read, but the list is a file on the disk: only a
  // plain relative path is taken.
  for (const std::string &path : alsoWritten)
    if (!path.empty() && path[0] != '/' && path.find('\\') == std::string::npos &&
        ("/" + path + "/").find("/../") == std::string::npos)
      drop(path);
  if (stopEvent.isSet())
    return;
  for (const std::string &rel : removed)
  {
    IxPath full = IxPath::join(project->folder, rel);
    struct stat st;
    // A folder there is not the dropped file: a later package may have put a folder in its place.
    if (lstat(full.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    {
      IxLog::printf("File to delete: %s", full.c_str());
      // A link is judged as itself, not by where it leads: unlinking it never touches its target,
      // which may be gone already (an earlier removal) or lie outside. Only a folder on the way
      // that leads out keeps the file.
      const bool mayUnlink = S_ISLNK(st.st_mode) ? linkKind(project->folder, full) != IXD_LINK_OUTSIDE ||
                                                     staysInside(project->folder, IxPath::folder(full.str()))
                                                 : staysInside(project->folder, full);
      if (mayUnlink && unlink(full.c_str()) != 0)
      {
        int e = errno;
        IxLog::printf("Couldn't delete file: %s, error %d", rel.c_str(), e);
        notRemoved.push_back({full, e});
      }
    }
    // Whoever took the file away (this run, a run cut before, the player), the folders it leaves
    // empty go with it.
    if (lstat(full.c_str(), &st) != 0 && errno == ENOENT)
      removeEmptiedFolders(project->folder, full);
    if (stopEvent.isSet())
      break;
  }
}

bool IxdProject::Update::findFilesToUpdate(const std::vector<uint32_t> &changed, uint64_t changedCount,
  const IxdIxpData &previous)
{
  IxLog::printf("Creating resume info for updated files...");
  project->setState(IXV2_STATE_CHECKING, false);
  project->notifyProgress(0);

  std::vector<IxdIxpEntry> entries = project->entriesSnapshot();
  const size_t n = entries.size();
  const IxdPathLess order = pathOrderOf(project->folder);
  std::vector<uint32_t> toUpdate = changed;
  uint64_t toUpdateCount = changedCount;
  if (toUpdateCount < n)
  {
    toUpdate.resize((n + 3) / 4, 0);
    toUpdateCount = n;
  }
  auto clearBit = [&](size_t i) { toUpdate[i / 4] &= ~(1u << (i % 4)); };

  for (size_t i = 0; i < n; i++)
  {
    const IxdIxpEntry &e = entries[i];
    if (!isSelected(i))
    {
      clearBit(i);
      continue;
    }
    IxPath full = IxPath::join(project->folder, e.path);
    if (testBit(changed, changedCount, i))
    {
      IxLog::printf("File to update due to hash changed: %s", full.c_str());
      continue;
    }
    int64_t size = 0, mtime = 0;
    if (!statFile(full, size, mtime))
    {
      setBit(toUpdate, i);
      IxLog::printf("File to update due to file inexistent: %s", full.c_str());
      continue;
    }
    if (size != e.size)
    {
      if (project->changedFilesOnly)
      {
        IxLog::printf("File %s size mismatch", e.path.c_str());
        continue;
      }
      IxLog::printf("File %s size mismatch (%lld instead of %lld), full files check must be performed", e.path.c_str(),
        (long long)size, (long long)e.size);
      return true;
    }
    if (fileTimesEqual(mtime, e.mtime, project->fileTimeRounding))
      continue;
    const IxdIxpEntry *before = findPrevious(previous, e.path, order);
    if (!before)
      return false;
    if (fileTimesEqual(mtime, before->mtime, project->fileTimeRounding))
    {
      int linkError = 0; // a file hard-linked with another installation is re-timed as a file of its own
      if (staysInside(project->folder, full) && breakHardLink(full, linkError) && IxFs::setFileTime(full, time_t(e.mtime)))
        IxLog::printf("Set file %s time %lld", full.c_str(), (long long)e.mtime);
      else
      {
        setBit(toUpdate, i);
        IxLog::printf("Couldn't set time for file %s", full.c_str());
      }
    }
    else
    {
      setBit(toUpdate, i);
      IxLog::printf("File to update due to time mismatch: %s", full.c_str());
    }
  }

  bool copied = false;
  IxdStrings fetch;
  for (size_t i = 0; i < n; i++)
  {
    if (!testBit(toUpdate, toUpdateCount, i))
      continue;
    if (stopEvent.isSet())
      return false;
    if (copyFromSharedStorage(i, IxPath::join(project->folder, entries[i].path), copied))
      clearBit(i);
    else
      fetch.items.push_back(entries[i].path);
    if (stopEvent.isSet())
      return false;
    if (copied)
      project->notifyProgress(float(double(i) * 100.0 / double(n)));
  }
  if (!fetch.items.empty())
    IxLog::printf("Total %u files to update", unsigned(fetch.items.size()));
  writeUpdateList(project->ixpPath, fetch);
  if (stopEvent.isSet())
    return false;
  if (copied)
  {
    project->notifyProgress(100);
    project->setState(IXV2_STATE_CHECKING, false);
    project->notifyProgress(0);
  }
  if (stopEvent.isSet())
    return false;
  return makeUpdateResumeInfo(toUpdate, toUpdateCount);
}

bool IxdProject::Update::makeUpdateResumeInfo(const std::vector<uint32_t> &filesToUpdate, uint64_t count)
{
  size_t n;
  {
    IxdProjectLockHold l(project->ixpLock);
    n = project->ixp.entries.size();
  }
  std::vector<bool> complete(n, false), partly(n, false);
  std::vector<bool> present(size_t(t->info->num_pieces()), false);
  // The piece check works on the action's selection: for its span it is the files to update.
  std::vector<uint32_t> selected = selection;
  uint64_t selectedCount = selectionCount;
  selection = filesToUpdate;
  selectionCount = count;
  bool checked = checkFiles(complete, present, partly);
  selection.swap(selected);
  selectionCount = selectedCount;
  if (!checked)
  {
    IxLog::printf("Couldn't check updated files");
    return false;
  }
  const lt::file_storage &fs = t->layout;
  const int64_t pieceLength = fs.piece_length();
  for (size_t i = 0; i < n; i++)
  {
    if (!isSelected(i) || testBit(filesToUpdate, count, i))
      continue;
    lt::file_index_t f(torrentFileIndex(i));
    int64_t size = fs.file_size(f);
    if (size <= 0)
      continue;
    int64_t offset = fs.file_offset(f);
    for (int64_t p = offset / pieceLength; p <= (offset + size - 1) / pieceLength && size_t(p) < present.size(); p++)
      present[size_t(p)] = true;
  }
  if (!makeResumeInfo(resumeBuffer, *t, present))
    return false;
  IxLog::printf("Calculated resume info for updated files");
  return true;
}

IxdProject::Seed::Seed(IxdProject *project, IxdStorage &sharedStorage) : Update(project, sharedStorage, "Forced seeding")
{
  seedMode = true;
}

void IxdProject::Seed::run()
{
  IxLog::printf("Creating resume info for forced seeding...");
  project->setState(IXV2_STATE_CHECKING, false);
  project->notifyProgress(0);
  // Every piece is claimed without hashing, so each selected file must at least be all there.
  std::string missing;
  {
    IxdProjectLockHold l(project->ixpLock);
    for (size_t i = 0; i < project->ixp.entries.size() && missing.empty(); i++)
    {
      const IxdIxpEntry &e = project->ixp.entries[i];
      int64_t size = 0, mtime = 0;
      if (isSelected(i) && (!statFile(IxPath::join(project->folder, e.path), size, mtime) || size != e.size))
        missing = e.path;
    }
  }
  if (!missing.empty())
  {
    IxLog::printf("Couldn't seed: file %s is missing or has wrong size", missing.c_str());
    project->setLastErrorText(
      "file " + IxPath::join(project->folder, missing).str() + " is missing or has the wrong size, so nothing can be seeded");
    sendError(IXV2_ERROR_DISK);
    project->notifyTerminated();
    return;
  }
  if (makeResumeInfoNoPieces(resumeBuffer, *t))
    Download::run();
  else
    project->notifyTerminated();
}
