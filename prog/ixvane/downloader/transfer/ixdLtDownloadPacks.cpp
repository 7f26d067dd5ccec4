// Content packs and the end of a download: a complete pack's files are finished (times, archives,
// version file) once the engine has flushed their data, then the whole torrent the same way, and
// the obsolete-file cleanup runs. A failed final step stops the action: nothing reports the
// download done or the project seeding after it.
#include "ixvane/downloader/transfer/ixdLtDownload.h"

#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/project/ixdCleanup.h"
#include "ixvane/downloader/ixdFolderLock.h"
#include "ixvane/downloader/actions/ixdResume.h"
#include "ixvane/downloader/package/ixdUnpack.h"

#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace
{
constexpr int32_t MAX_FILE_PRIORITY = 7;
const char *const BASE_SET = "-";

bool startsWithPackPrefix(const std::string &tag) { return tag.size() >= 5 && IxStr::equalsNoCase(tag.substr(0, 5), "pack_"); }

std::string joined(const std::set<std::string> &names)
{
  std::string out;
  for (const std::string &n : names)
    out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Version files live in the host's request folder; nothing is written through a link out of it.
bool versionFileUsable(const IxPath &folder, const IxPath &file)
{
  if (pathStaysInside(folder, file))
    return true;
  IxLog::printf("Couldn't use %s: a symbolic link leads out of %s", file.c_str(), folder.c_str());
  return false;
}

void writeVersionFile(const IxPath &folder, const IxPath &file, const std::string &version)
{
  if (!versionFileUsable(folder, file))
    return;
  if (IxFs::saveTextFile(file, version))
    IxLog::printf("Version file %s updated", file.c_str());
  else
    IxLog::printf("Couldn't save file %s", file.c_str());
}
} // namespace

// ---------------------------------------------------------------- the torrent, as this file sees it

bool IxdProject::Download::torrentValid() { return t->handle.is_valid(); }

bool IxdProject::Download::torrentPieces(std::vector<bool> &have)
{
  have.clear();
  if (!t->handle.is_valid())
    return false;
  lt::torrent_status st = t->handle.status(lt::torrent_handle::query_pieces);
  have.resize(size_t(st.pieces.size()));
  for (int i = 0; i < st.pieces.size(); i++)
    have[size_t(i)] = st.pieces.get_bit(lt::piece_index_t(i));
  return true;
}

void IxdProject::Download::torrentFlushCache() { t->handle.flush_cache(); }

void IxdProject::Download::torrentFilePriority(int layoutIndex, int priority)
{
  IxMutexLock l(prioritiesLock);
  t->handle.file_priority(lt::file_index_t(layoutIndex), lt::download_priority_t(uint8_t(priority)));
}

// ---------------------------------------------------------------- packs

// The package entries whose completion makes pack NAME complete; ixpLock held.
static std::vector<size_t> completionMembers(const IxdIxpData &ixp, const std::string &name)
{
  std::vector<size_t> m;
  if (name == BASE_SET)
  {
    for (size_t i = 0; i < ixp.entries.size(); i++)
      if (!ixp.entries[i].inPack)
        m.push_back(i);
  }
  else if (auto it = ixp.tagFiles.find(packTag(name)); it != ixp.tagFiles.end())
    m.assign(it->second.begin(), it->second.end());
  return m;
}

// The files a priority for pack NAME goes to.
static bool prioritisedBy(const IxdIxpEntry &e, const std::string &name, const std::string &tag)
{
  return name == BASE_SET ? !e.inPack : e.inPack && e.tags.count(tag);
}

void IxdProject::Download::onFileCompleted(int layoutIndex, bool checked)
{
  const lt::file_storage &fs = t->layout;
  if (layoutIndex < 0 || layoutIndex >= fs.num_files() || fs.pad_file_at(lt::file_index_t(layoutIndex)))
    return;
  uint32_t e = t->index.packageIndex(layoutIndex);
  if (!isSelected(e))
    return;
  std::map<std::string, std::vector<size_t>> candidates; // pack -> package indices of its files
  {
    IxdProjectLockHold l(project->ixpLock);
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
    if (entry.inPack)
    {
      for (const std::string &tag : entry.tags)
        if (startsWithPackPrefix(tag) && !packsDone.count(tag.substr(5)))
          candidates[tag.substr(5)];
    }
    else if (!packsDone.count(BASE_SET))
      candidates[BASE_SET];
    for (auto it = candidates.begin(); it != candidates.end();)
    {
      auto m = packMembers.find(it->first);
      if (m == packMembers.end())
        m = packMembers.emplace(it->first, completionMembers(project->ixp, it->first)).first;
      const std::vector<size_t> &members = m->second;
      size_t &done = packMembersDone[it->first];
      while (done < members.size() && members[done] < project->ixp.entries.size() &&
             project->ixp.entries[members[done]].status == IXD_FILE_COMPLETE)
        done++;
      // a selected member still to come ends in a completion of its own, which looks again
      if (done < members.size() && isSelected(members[done]))
        it = candidates.erase(it);
      else
        (it++)->second = members;
    }
  }
  if (candidates.empty() || stopEvent.isSet())
    return;
  findCompletePacks(candidates, checked);
  // every member done and yet not complete by its pieces: the next completion counts them again (a
  // count that stopped at a member not selected stands: those before it are done)
  for (const auto &[name, members] : candidates)
    if (packMembersDone[name] >= members.size() && !packsDone.count(name) && !packsPending.count(name) &&
        !packsDoneDuringFlush.count(name))
      packMembersDone[name] = 0;
}

void IxdProject::Download::findCompletePacks(const std::map<std::string, std::vector<size_t>> &candidates, bool checked)
{
  const lt::file_storage &fs = t->layout;
  std::vector<bool> have;
  torrentPieces(have);
  const int pieceLength = fs.piece_length();
  auto filePresent = [&](int file) {
    int64_t size = fs.file_size(lt::file_index_t(file));
    if (size <= 0)
      return true;
    int64_t offset = fs.file_offset(lt::file_index_t(file));
    for (int64_t p = offset / pieceLength; p <= (offset + size - 1) / pieceLength; p++)
      if (size_t(p) >= have.size() || !have[size_t(p)])
        return false;
    return true;
  };
  std::set<std::string> &target = !packsPending.empty() && !finalStepsPending ? packsDoneDuringFlush : packsPending;
  bool pendingWasEmpty = packsPending.empty();
  for (const auto &[c, members] : candidates)
  {
    if (stopEvent.isSet())
      break;
    bool complete = true;
    for (size_t index : members)
      if (!filePresent(torrentFileIndex(index)))
      {
        complete = false;
        break;
      }
    if (complete && !target.count(c) && !packsPending.count(c))
    {
      IxLog::printf("Pack %s complete", c.c_str());
      target.insert(c);
    }
  }
  if (pendingWasEmpty && !packsPending.empty() && !finalStepsPending)
  {
    if (checked)
    {
      IxLog::printf("Pack complete during files check or resume, cache flush skipped");
      completePacks();
    }
    else
    {
      IxLog::printf("Need to flush cache due to pack complete");
      flushCache();
    }
  }
}

void IxdProject::Download::takePackRequests()
{
  std::vector<std::pair<std::string, int32_t>> requests;
  {
    IxMutexLock l(packRequestLock);
    requests.swap(packRequests);
  }
  // Forced seeding takes every piece for present and follows no file's completion: it fetches nothing,
  // so nothing joins its selection.
  if (requests.empty() || seedMode)
    return;
  // Packs made wanted whose files may all be here already: nothing of them would come from the engine.
  std::map<std::string, std::vector<size_t>> toCheck;
  {
    IxdProjectLockHold l(project->ixpLock);
    std::vector<IxdIxpEntry> &entries = project->ixp.entries;
    const size_t n = std::min(size_t(selectionCount), entries.size());
    selectedLate.resize(n, false);
    for (const auto &[asked, priority] : requests)
    {
      const std::string tag = packTag(asked);
      std::string pack = asked; // as the package spells it: pack names are compared byte-wise
      size_t joined = 0, left = 0;
      for (size_t i = 0; i < n; i++)
      {
        if (!prioritisedBy(entries[i], asked, tag))
          continue;
        if (auto spelt = entries[i].tags.find(tag); asked != BASE_SET && spelt != entries[i].tags.end())
          pack = spelt->substr(5);
        if (priority > 0 && !isSelected(i))
        {
          setBit(selection, i);
          selectedLate[i] = true;
          joined++;
        }
        // A finished pack stays finished; its files stay on disk either way.
        else if (priority == 0 && selectedLate[i] && !packsDone.count(pack))
        {
          clearBit(selection, i);
          selectedLate[i] = false;
          if (entries[i].status == IXD_FILE_TO_FETCH)
            entries[i].status = IXD_FILE_NOT_SELECTED;
          left++;
        }
      }
      if (joined)
      {
        IxLog::printf("Pack %s is downloaded now: %zu more files selected", pack.c_str(), joined);
        if (!packsDone.count(pack))
          toCheck[pack] = completionMembers(project->ixp, pack);
      }
      if (left)
      {
        toCheck.erase(pack);
        IxLog::printf("Pack %s isn't downloaded any more: %zu files no longer selected", pack.c_str(), left);
      }
    }
  }
  if (!toCheck.empty() && !stopEvent.isSet())
    findCompletePacks(toCheck, false);
}

void IxdProject::Download::completePacks()
{
  // Packs asked for after the torrent's own final steps: nothing else finishes the download after them.
  const bool lateRound = finishedSeen && !finalStepsPending;
  if (finalStepsPending)
  {
    packsPending.insert(packsDoneDuringFlush.begin(), packsDoneDuringFlush.end());
    packsDoneDuringFlush.clear();
  }
  if (!packsPending.empty())
    IxLog::printf("%zu packs was marked as done: %s", packsPending.size(), joined(packsPending).c_str());
  if (!packsPending.empty() && !folderToWriting("unpack the finished packs"))
  {
    sendError(IXV2_ERROR_FILE_LOCKED);
    packsPending.clear();
    stopEvent.set();
    return;
  }
  std::vector<std::string> finished;
  for (const std::string &name : packsPending)
  {
    if (stopEvent.isSet())
      return;
    packsDone.insert(name);
    if (!finishPack(name))
    {
      IxLog::printf("Could not complete pack %s post-download action", name.c_str());
      packsPending.clear();
      stopEvent.set();
      return;
    }
    finished.push_back(name);
  }
  packsPending.clear();
  // The last of them done, the files to fetch listed when they were asked for are all here.
  if (lateRound && !finished.empty() && (engineNow == IxdEngineState::FINISHED || engineNow == IxdEngineState::SEEDING) &&
      !removeUpdateList(project->ixpPath))
    IxLog::printf("Couldn't remove file %s", updateListPath(project->ixpPath).c_str());
  if (finalStepsPending)
  {
    if (stopEvent.isSet())
      return;
    finalStepsPending = false;
    onTorrentComplete();
    if (stopEvent.isSet())
      return;
    project->setState(IXV2_STATE_SEEDING, false);
  }
  for (const std::string &name : finished)
  {
    if (stopEvent.isSet())
      return;
    project->notifyPackComplete(name.c_str());
  }
  if (!packsDoneDuringFlush.empty())
  {
    IxLog::printf("%zu packs was done during cache flush: %s", packsDoneDuringFlush.size(), joined(packsDoneDuringFlush).c_str());
    IxLog::printf("Need to flush cache due to pack complete during previous cache flush");
    packsPending.swap(packsDoneDuringFlush);
    packsDoneDuringFlush.clear();
    flushCache();
  }
}

// A file longer than its entry (bytes of an older or another file were there before the download
// wrote it) ends at the entry's length, whichever storage wrote it: no action is done over a stale
// tail. A link in a file's place (one leading out that nothing writes) is left alone. False, with
// the error sent, when the file cannot be cut.
static bool cutToEntrySize(IxdProject::Download &d, const IxPath &path, int64_t size)
{
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || int64_t(st.st_size) <= size)
    return true;
  int e = 0;
  if (breakHardLink(path, e))
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    e = fd < 0 || ftruncate(fd, off_t(size)) != 0 ? errno : 0;
    if (fd >= 0)
      ::close(fd);
  }
  if (e == 0)
  {
    IxLog::printf("Truncated file %s to size %lld", path.c_str(), (long long)size);
    return true;
  }
  IxLog::printf("Couldn't truncate file %s to size %lld", path.c_str(), (long long)size);
  d.project->setLastErrorText(path.str() + ": " + fileErrorReason(e));
  d.sendError(IXV2_ERROR_DISK);
  return false;
}

// The final steps of one package entry: its length, its time, and its archive when it is one and
// selected.
// False when stopped, or when an extraction failed for an entry that is not ignorable (the error
// is reported). markDone: the entry's state becomes done first.
static bool finishEntry(IxdProject::Download &d, size_t index, bool markDone)
{
  IxdProject *project = d.project;
  IxdIxpEntry e;
  {
    IxdProjectLockHold l(project->ixpLock);
    if (index >= project->ixp.entries.size())
      return true;
    if (markDone)
      project->ixp.entries[index].status = IXD_FILE_COMPLETE;
    e = project->ixp.entries[index];
  }
  IxPath path = IxPath::join(project->folder, e.path);
  if (d.isSelected(index) && !cutToEntrySize(d, path, e.size))
    return false;
  d.setFileTime(index, path);
  if (d.stopEvent.isSet())
    return false;
  if (e.isArchive && d.isSelected(index) && !d.processArchive(path, e.archiveKind) && !d.stopEvent.isSet())
  {
    d.sendError(d.extractErrorCode);
    if (!e.ignorable)
      return false;
  }
  return true;
}

bool IxdProject::Download::finishPack(const std::string &name)
{
  IxLog::printf("Doing final steps for pack %s", name.c_str());
  const bool base = name == BASE_SET;
  const std::string tag = packTag(name);
  std::vector<size_t> indices;
  IxPath requestFolder;
  std::string version;
  {
    IxdProjectLockHold l(project->ixpLock);
    for (size_t i = 0; i < project->ixp.entries.size(); i++)
    {
      const IxdIxpEntry &e = project->ixp.entries[i];
      if (base ? !e.inPack || e.tags.count(tag) : e.inPack && e.tags.count(tag))
        indices.push_back(i);
    }
    requestFolder = project->packRequestFolder;
    version = project->ixp.version;
  }
  for (size_t i : indices)
  {
    if (stopEvent.isSet())
      return false;
    if (!finishEntry(*this, i, true))
      return false;
  }
  if (stopEvent.isSet())
    return false;
  if (!base && !requestFolder.empty())
    writeVersionFile(requestFolder, IxPath::join(requestFolder, name + ".ver"), version);
  return true;
}

// ---------------------------------------------------------------- the whole torrent

void IxdProject::Download::onTorrentComplete()
{
  IxLog::printf("Torrent complete");
  if (!finishTorrent())
  {
    IxLog::printf("Could not complete torrent post-download action");
    stopEvent.set();
    return;
  }
  if (stopEvent.isSet())
    return;
  {
    IxdProjectLockHold l(project->ixpLock);
    for (size_t i = 0; i < project->ixp.entries.size(); i++)
      project->ixp.entries[i].status = isSelected(i) ? IXD_FILE_COMPLETE : IXD_FILE_NOT_SELECTED;
  }
  if (stopEvent.isSet())
    return;
  project->notifyProgress(100);
  project->notifyDownloadDone();
}

bool IxdProject::Download::finishTorrent()
{
  if (stopEvent.isSet())
    return false;
  if (!mayChangeFiles())
  {
    sendError(IXV2_ERROR_CHANGES_FORBIDDEN);
    return false;
  }
  size_t n;
  IxPath requestFolder;
  std::string version;
  IxStringSetNoCase enabled, defined;
  {
    IxdProjectLockHold l(project->ixpLock);
    n = project->ixp.entries.size();
    requestFolder = project->packRequestFolder;
    version = project->ixp.version;
    enabled = project->enabledPacks;
    defined = project->ixp.packs;
  }
  for (size_t i = 0; i < n; i++)
  {
    if (stopEvent.isSet())
      return false;
    if (isSelected(i) && !finishEntry(*this, i, false))
      return false;
  }
  if (!requestFolder.empty())
    for (const std::string &pack : enabled)
    {
      IxPath file = IxPath::join(requestFolder, pack + ".ver");
      if (defined.count(pack))
      {
        writeVersionFile(requestFolder, file, version);
        continue;
      }
      IxLog::printf("Pack %s isn't presented in %s", pack.c_str(), project->ixpPath.c_str());
      if (!IxFs::exists(file) || !versionFileUsable(requestFolder, file))
        continue;
      if (IxFs::deleteFile(file))
        IxLog::printf("File %s has been removed", file.c_str());
      else
        IxLog::printf("Couldn't remove file %s", file.c_str());
    }
  cleanObsolete();
  if (!removeUpdateList(project->ixpPath))
    IxLog::printf("Couldn't remove file %s", updateListPath(project->ixpPath).c_str());
  // Every file is right by now; what could not be taken away is still told, never left silently.
  return leftNothingBehind();
}

bool IxdProject::Download::setFileTime(size_t packageIndex, const IxPath &path)
{
  int64_t mtime;
  {
    IxdProjectLockHold l(project->ixpLock);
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
  if (!pathStaysInside(project->folder, path))
  {
    IxLog::printf("Couldn't use %s: a symbolic link leads out of %s", path.c_str(), project->folder.c_str());
    return false;
  }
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
  IxStringSetNoCase folders;
  folders.insert(project->folder.str());
  IxPath saveFolder = IxPath::folder(project->folder.str());
  for (lt::file_index_t i : t->layout.file_range())
  {
    IxPath f = IxPath::folder(IxPath::join(saveFolder, t->layout.file_path(i)).str());
    if (IxFs::isFolder(f))
      folders.insert(f.str());
  }
  bool ok = true;
  for (const std::string &f : folders)
    if (!IxFs::isWritable(f))
    {
      IxLog::printf("No write permissions on folder %s", f.c_str());
      if (ok)
        project->setLastErrorText("no write permission on folder " + f);
      ok = false;
    }
  return ok;
}

static int64_t steadyNowMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void IxdProject::Download::setPackPriority(const std::string &pack, int32_t priority)
{
  if (pack == BASE_SET && project->skipOutsidePacks)
    return;
  // The engine knows priorities 0 to 7.
  priority = std::clamp(priority, 0, MAX_FILE_PRIORITY);
  if (stopEvent.isSet() || !torrentValid())
    return;
  IxLog::printf("Setting priority %u for pack %s...", unsigned(priority), pack.c_str());
  const std::string top = IxPath::fileName(project->folder.str()).str();
  const std::string tag = packTag(pack);
  IxStringSetNoCase paths;
  bool fetches = false; // the pack has files still to come
  {
    IxdProjectLockHold l(project->ixpLock);
    for (const IxdIxpEntry &e : project->ixp.entries)
      if (prioritisedBy(e, pack, tag))
      {
        paths.insert(IxPath::join(IxPath(top), e.path).str());
        fetches = fetches || e.status != IXD_FILE_COMPLETE;
      }
  }
  // A seeding torrent given files to fetch writes its folder again: the launcher's file writes end first.
  if (fetches && priority > 0 && project->getState() == IXV2_STATE_SEEDING)
  {
    fetchAskedMs = steadyNowMs();
    fetchAsked = true;
    if (!folderToWriting(IxStr::format("set priority %u for pack %s", unsigned(priority), pack.c_str()).c_str()))
    {
      fetchAsked = false;
      project->setError(IXV2_ERROR_FILE_LOCKED);
      return;
    }
  }
  // Queued before the engine hears of it: the action's thread takes it over before any alert it causes.
  {
    IxMutexLock l(packRequestLock);
    packRequests.emplace_back(pack, priority);
  }
  const lt::file_storage &fs = t->layout;
  for (lt::file_index_t i : fs.file_range())
  {
    if (stopEvent.isSet())
      break;
    if (fs.pad_file_at(i))
      continue;
    IxPath path(fs.file_path(i));
    if (!paths.count(path.str()))
      continue;
    torrentFilePriority(int(static_cast<int>(i)), priority);
    IxLog::printf("File %s priority set to %u", path.c_str(), unsigned(priority));
  }
}

bool IxdProject::Download::onArchiveEntry(zip_file *&entry, const IxPath &target, const struct zip_stat &st, int32_t kind)
{
  if (keepSet)
  {
    keepSet->insert(IxPath::relative(target.str(), project->folder.str()).str());
    return true;
  }
  if (IxFs::freeSpace(project->folder) <= uint64_t(st.size))
  {
    extractErrorCode = IXV2_ERROR_SPACE;
    return false;
  }
  bool volumeFull = false;
  int64_t mtime = (st.valid & ZIP_STAT_MTIME) ? int64_t(st.mtime) : 0;
  bool ok = unpackFile(entry, project->folder, target, int64_t(st.size), mtime, kind == IXD_ARCHIVE_EXE, &stopEvent, &volumeFull);
  if (!ok && volumeFull)
    extractErrorCode = IXV2_ERROR_SPACE;
  return ok;
}

// ---------------------------------------------------------------- the folder lock while seeding

void IxdProject::Download::followFolderUse()
{
  using E = IxdEngineState;
  // A pack asked for whose files the engine already had: it never starts fetching, so the wait ends here.
  if (fetchAsked && steadyNowMs() - fetchAskedMs > FETCH_START_MS && t->handle.is_valid())
  {
    lt::torrent_status st = t->handle.status({});
    if (st.is_finished && (st.state == lt::torrent_status::seeding || st.state == lt::torrent_status::finished))
      fetchAsked = false;
    else
      fetchAskedMs = steadyNowMs();
  }
  if (!folderLock || folderLock->reading() || fetchAsked || project->getState() != IXV2_STATE_SEEDING ||
      (engineNow != E::SEEDING && engineNow != E::FINISHED) || finalStepsPending || !packsPending.empty() ||
      !packsDoneDuringFlush.empty())
    return;
  folderLock->markReading();
  // A pack asked for on the caller's thread meanwhile finds the lock reading or sets fetchAsked first.
  if (fetchAsked && !folderToWriting("fetch into the folder again"))
  {
    pauseTorrent(true);
    sendError(IXV2_ERROR_FILE_LOCKED);
    stopEvent.set();
    return;
  }
  if (folderLock->reading())
    IxLog::printf("Seeding only reads folder %s: the launcher's file writes may go on there", project->folder.c_str());
}

bool IxdProject::Download::folderToWriting(const char *what)
{
  if (!folderLock || !folderLock->reading())
    return true;
  std::string refusal;
  // Each refusal is answered on its own; a switch that went through withdraws the last one.
  project->clearError(IXV2_ERROR_FILE_LOCKED);
  if (folderLock->markWriting(folderWritingWaitMs, refusal))
  {
    IxLog::printf("Folder %s is written by the action again", project->folder.c_str());
    return true;
  }
  IxLog::printf("Couldn't %s: %s", what, refusal.c_str());
  project->setLastErrorText(refusal);
  return false;
}

// ---------------------------------------------------------------- obsolete files

void IxdProject::Download::cleanObsolete()
{
  // Without cleanup masks nothing could move: the archives need not be walked either.
  if (project->cleanupMasks.empty())
    return;
  IxdPathSet keep(pathOrderOf(project->folder));
  keepSet = &keep;
  std::vector<IxdIxpEntry> entries = project->entriesSnapshot();
  for (size_t i = 0; i < entries.size(); i++)
  {
    if (!isSelected(i))
      continue;
    keep.insert(entries[i].path);
    if (entries[i].isArchive)
      processArchive(IxPath::join(project->folder, entries[i].path), entries[i].archiveKind);
  }
  keepSet = nullptr;
  cleanObsoleteFolder(*project, project->folder, keep, nullptr, &notRemoved);
}

void IxdProject::Download::cleanFolder(const IxPath &folder, const IxdPathSet &keep, IxdPathSet *visited)
{
  cleanObsoleteFolder(*project, folder, keep, visited);
}
