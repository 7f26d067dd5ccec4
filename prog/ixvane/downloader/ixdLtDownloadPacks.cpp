// Completion of a download: file states, file times and the end of the whole torrent.
// Content packs are not finished one by one here: the torrent's final steps cover every file.
#include "ixvane/downloader/ixdLtDownload.h"

#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/ixdResume.h"

// Takes a torrent from single finished files to its end state. onFileCompleted marks one package
// entry at a time; completePacks runs the closing steps, where finishTorrent sets file times and
// removes the update list before onTorrentComplete rewrites the statuses and sends the
// notifications. The entries in project->ixp are shared, so they are touched under ixpLock, while
// stopEvent can cut the closing steps short. The remaining methods check folder permissions, pass
// calls to the torrent handle or do nothing.
void IxdProject::Download::onFileCompleted(int layoutIndex, bool checked)
{
  if (layoutIndex < 0 || layoutIndex >= t->layout.num_files() || t->layout.pad_file_at(lt::file_index_t(layoutIndex)))
    return;
  uint32_t e = packageIndexOfTorrentFile(layoutIndex, t->layout);
  if (!isSelected(e))
    return;
  IxMutexLock l(project->ixpLock);
  if (e >= project->ixp.entries.size())
    return;
  IxdIxpEntry &entry = project->ixp.entries[e];
  if (entry.status == IXD_FILE_COMPLETE)
  {
    IxLog::printf("File %s already done", entry.path.c_str());
    return;
  }
  entry.status = IXD_FILE_COMPLETE;
  IxLog::printf(checked ? "File %s checked" : "File %s complete", entry.path.c_str());
}

void IxdProject::Download::completePacks()
{
  if (!finalStepsPending || stopEvent.isSet())
    return;
  // Cleared before the work starts, so a later call returns at the check above unless the flag is
  // set again.
  finalStepsPending = false;
  onTorrentComplete();
  project->setState(IXV2_STATE_SEEDING, false);
}

bool IxdProject::Download::finishPack(const std::string &) { return true; }

void IxdProject::Download::onTorrentComplete()
{
  IxLog::printf("Torrent complete");
  // False here means a stop was requested; a file time that can't be set or an update list that
  // stays behind is only logged.
  if (!finishTorrent())
  {
    IxLog::printf("Could not complete torrent post-download action");
    return;
  }
  // Catches a stop that came after the last check in finishTorrent, so that no completion is
  // announced.
  if (stopEvent.isSet())
    return;
  {
    IxMutexLock l(project->ixpLock);
    for (size_t i = 0; i < project->ixp.entries.size(); i++)
      project->ixp.entries[i].status = isSelected(i) ? IXD_FILE_COMPLETE : IXD_FILE_NOT_SELECTED;
  }
  project->notifyProgress(100);
  project->notifyDownloadDone();
}

bool IxdProject::Download::finishTorrent()
{
  if (stopEvent.isSet())
    return false;
  size_t n;
  {
    IxMutexLock l(project->ixpLock);
    n = project->ixp.entries.size();
  }
  for (size_t i = 0; i < n; i++)
  {
    if (stopEvent.isSet())
      return false;
    if (!isSelected(i))
      continue;
    std::string rel;
    {
      IxMutexLock l(project->ixpLock);
      // Copied so that the lock is free during the disk calls; setFileTime takes it again itself.
      rel = project->ixp.entries[i].path;
    }
    setFileTime(i, IxPath::join(project->folder, rel));
  }
  if (!removeUpdateList(project->ixpPath))
    IxLog::printf("Couldn't remove file %s", updateListPath(project->ixpPath).c_str());
  return true;
}

// True only if the time on disk was changed; a time that already matches gives false, just as a
// failure does.
bool IxdProject::Download::setFileTime(size_t packageIndex, const IxPath &path)
{
  int64_t mtime;
  {
    IxMutexLock l(project->ixpLock);
    if (packageIndex >= project->ixp.entries.size())
      return false;
    mtime = project->ixp.entries[packageIndex].mtime;
  }
  if (mtime == 0)
  {
    IxLog::printf("File %s time is 0, nothing to set", path.c_str());
    return false;
  }
  if (int64_t(IxFs::fileTime(path)) == mtime)
    return false;
  if (!IxFs::setFileTime(path, time_t(mtime)))
  {
    IxLog::printf("Couldn't set time for file %s", path.c_str());
    return false;
  }
  IxLog::printf("Set file %s time %lld", path.c_str(), (long long)mtime);
  return true;
}

bool IxdProject::Download::checkWritableFolders()
{
  // Files sharing a folder add it once, so 1000 files in one folder cost one write test.
  IxStringSetNoCase folders;
  folders.insert(project->folder.str());
  IxPath saveFolder = IxPath::folder(project->folder.str());
  for (lt::file_index_t i : t->layout.file_range())
  {
    IxPath f = IxPath::folder(IxPath::join(saveFolder, t->layout.file_path(i)).str());
    if (IxFs::isFolder(f))
      folders.insert(f.str());
  }
  // The loop goes on after a failure so that the log names each folder without permission.
  bool ok = true;
  for (const std::string &f : folders)
    if (!IxFs::isWritable(f))
    {
      IxLog::printf("No write permissions on folder %s", f.c_str());
      ok = false;
    }
  return ok;
}

void IxdProject::Download::setPackPriority(const std::string &, int32_t) {}

bool IxdProject::Download::onArchiveEntry(zip_file *&, const IxPath &, const struct zip_stat &, int32_t) { return false; }

void IxdProject::Download::cleanObsolete() {}

void IxdProject::Download::cleanFolder(const IxPath &, const IxStringSetNoCase &, IxStringSetNoCase *) {}

bool IxdProject::Download::torrentValid() { return t->handle.is_valid(); }

bool IxdProject::Download::torrentPieces(std::vector<bool> &have)
{
  if (!t->handle.is_valid())
    return false;
  // The piece bitfield has to be asked for with query_pieces; if it comes back empty, so does
  // have.
  lt::torrent_status st = t->handle.status(lt::torrent_handle::query_pieces);
  have.assign(size_t(st.pieces.size()), false);
  for (int i = 0; i < st.pieces.size(); i++)
    have[size_t(i)] = st.pieces.get_bit(lt::piece_index_t(i));
  return true;
}

void IxdProject::Download::torrentFlushCache() { t->handle.flush_cache(); }

void IxdProject::Download::torrentFilePriority(int layoutIndex, int priority)
{
  // Priorities run from 0 (don't download) to 7; the cast keeps the low 8 bits, so 256 would
  // arrive as 0.
  t->handle.file_priority(lt::file_index_t(layoutIndex), lt::download_priority_t(uint8_t(priority)));
}
