// Fast check of a project's installed files, and of the files its archives put in place.
#include "ixvane/downloader/actions/ixdFastCheck.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/package/ixdUnpack.h"
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

namespace
{
// File-time check modes of the project.
constexpr int32_t TIME_MODE_CHECK = 0;
// Mode 1 has no constant: in scan it matches neither branch, so a time mismatch is logged and
// nothing else happens.
constexpr int32_t TIME_MODE_FORCE = 2;

const char *timeModeSuffix(int32_t mode)
{
  switch (mode)
  {
    case 1: return " ignoring file times";
    case 2: return " forcing file times";
    default: return "";
  }
}

// Size of a file on disk, -1 when nothing is there.
int64_t sizeOnDisk(const IxPath &path)
{
  struct stat st;
  // stat follows links, so a dangling link also reads as -1.
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// CRC-32 of a whole file, read in chunks so a large file never sits in memory at once.
bool fileCrc32(const IxPath &path, uint32_t &crc)
{
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[IXD_UNPACK_CHUNK]);
  // With a null buffer zlib returns the starting value; an empty file keeps it as its CRC.
  uLong c = crc32(0L, Z_NULL, 0);
  size_t n;
  while ((n = fread(buf.get(), 1, IXD_UNPACK_CHUNK, f)) > 0)
    c = crc32(c, buf.get(), uInt(n));
  // fread returns 0 at the end and on an error alike. ferror tells them apart, so the CRC of a
  // half-read file is not reported as good.
  bool ok = !ferror(f);
  fclose(f);
  crc = uint32_t(c);
  return ok;
}
} // namespace

IxdProject::CheckFast::CheckFast(IxdProject *project) : Action(project, "Fast files check") {}

IxdProject::Action *newFastCheckAction(IxdProject *project) { return new IxdProject::CheckFast(project); }

void IxdProject::CheckFast::run()
{
  IxLog::printf("Doing fast check%s...", timeModeSuffix(project->fileTimeCheckMode));
  if (stopEvent.isSet())
    return stop();
  project->notifyProgress(0);

  // Paths already in the update list settle the result: the pack check and the scan run only when
  // it is empty or could not be read.
  std::unique_ptr<IxdStrings> list(readUpdateList(project->ixpPath));
  if (!list)
    list.reset(new IxdStrings);
  bool allGood = list->items.empty();
  std::vector<IxdIxpEntry> entries = project->entriesSnapshot();
  if (allGood)
  {
    bool packsOk = checkPackRequests(*list);
    // checkPackRequests also returns false on a stop, so the stop is tested before its result is
    // believed.
    if (stopEvent.isSet())
      return stop();
    // The verdict is kept apart from the list, because a failed pack check can leave the list
    // empty when no entry carries the missing tags.
    if (!packsOk)
      allGood = false;
    else
    {
      // False from scan means stopped, not damaged files; what is damaged shows in the list.
      if (!scan(entries, *list))
        return stop();
      allGood = list->items.empty();
    }
  }

  // A selected entry that is not listed stays unknown unless everything is good, since the scan
  // may not have run at all.
  std::vector<int32_t> states(entries.size(), IXD_FILE_UNKNOWN);
  IxStringSetNoCase listed;
  for (const std::string &p : list->items)
    listed.insert(IxPath(p).str());
  for (size_t i = 0; i < entries.size(); i++)
  {
    if (!isSelected(i))
      states[i] = IXD_FILE_NOT_SELECTED;
    else if (allGood)
      states[i] = IXD_FILE_COMPLETE;
    else
    {
      if (stopEvent.isSet())
        return stop();
      if (listed.count(entries[i].path))
        states[i] = IXD_FILE_TO_FETCH;
    }
  }
  {
    // The record may have been reloaded meanwhile; states only fit the list they were made for.
    IxdProjectLockHold l(project->ixpLock);
    if (project->ixp.entries.size() == states.size())
      for (size_t i = 0; i < states.size(); i++)
        project->ixp.entries[i].status = states[i];
  }

  if (stopEvent.isSet())
    return stop();
  project->notifyProgress(100);
  writesDone();
  // Null tells the receiver that nothing needs fetching. Otherwise the unique_ptr gives up the
  // list here without freeing it, and the receiver owns it.
  project->notifyCheckDone(allGood ? nullptr : list.release());
  project->resetStatus();
  IxLog::printf("Fast check done");
}

// Tests run from cheap to costly: size, then time, then archive contents. Once an entry is marked
// for fetching, the later tests are skipped for it.
bool IxdProject::CheckFast::scan(const std::vector<IxdIxpEntry> &entries, IxdStrings &list)
{
  const int32_t mode = project->fileTimeCheckMode;
  for (size_t i = 0; i < entries.size(); i++)
  {
    if (!isSelected(i))
      continue;
    const IxdIxpEntry &e = entries[i];
    IxPath full = IxPath::join(project->folder, e.path);
    if (stopEvent.isSet())
      return false;
    bool fetch = false;
    int64_t size = sizeOnDisk(full);
    if (size < 0)
    {
      IxLog::printf("File %s doesn't exist", full.c_str());
      fetch = true;
    }
    else if (size != e.size)
    {
      IxLog::printf("File %s size mismatch: %lld instead of %lld", full.c_str(), (long long)size, (long long)e.size);
      fetch = true;
    }
    // A package time of 0 turns the time test off for this entry.
    if (!fetch && e.mtime != 0)
    {
      if (stopEvent.isSet())
        return false;
      int64_t t = int64_t(IxFs::fileTime(full));
      if (!fileTimesEqual(t, e.mtime, project->fileTimeRounding))
      {
        IxLog::printf("File %s time mismatch: %lld instead of %lld", full.c_str(), (long long)t, (long long)e.mtime);
        // On a mismatch, mode 0 fetches the file again, while mode 2 keeps it and sets the
        // package's time on it.
        if (mode == TIME_MODE_CHECK)
          fetch = true;
        else if (mode == TIME_MODE_FORCE)
        {
          // Setting a time is a write, so it must not go through a symbolic link to a file outside
          // the project folder.
          if (pathStaysInside(project->folder, full))
            setFileTimeLogged(full, e.mtime);
          else
            IxLog::printf("Couldn't use %s: a symbolic link leads out of %s", full.c_str(), project->folder.c_str());
        }
      }
    }
    // The first pass only compares, because repairMode is off and onArchiveEntry then writes
    // nothing. The second pass below unpacks.
    if (!fetch && e.isArchive && !processArchive(full, e.archiveKind))
    {
      if (stopEvent.isSet())
        return false;
      repairMode = true;
      bool repaired = processArchive(full, e.archiveKind);
      // Must be cleared before the next archive, or that one would be unpacked without being
      // checked first.
      repairMode = false;
      if (stopEvent.isSet())
        return false;
      // An ignorable archive that cannot be repaired is left as it is and not reported.
      if (!repaired && !e.ignorable)
        fetch = true;
    }
    if (fetch)
      list.items.push_back(e.path);
    if (stopEvent.isSet())
      return false;
    // Counts by position among all entries, selected or not: index 50 of 200 reports 25. It stays
    // below 100, which run reports at the end.
    project->notifyProgress(float(double(i) * 100.0 / double(entries.size())));
  }
  return true;
}

bool IxdProject::CheckFast::checkPackRequests(IxdStrings &list)
{
  IxLog::printf("Checking .rq2 and .ver files match...");
  IxPath requestFolder;
  IxdIxpData record;
  IxStringSetNoCase enabled;
  {
    // Copies what the file work below needs, so the lock is not held during disk access. Only
    // these three fields of record are filled; its entries stay empty.
    IxdProjectLockHold l(project->ixpLock);
    requestFolder = project->packRequestFolder;
    record.version = project->ixp.version;
    record.packs = project->ixp.packs;
    record.tagFiles = project->ixp.tagFiles;
    enabled = project->enabledPacks;
  }
  IxStringSetNoCase requests;
  if (!requestFolder.empty())
    IxFs::listFiles(requests, requestFolder, "*.rq2", false);
  if (stopEvent.isSet())
    return false;
  IxStringSetNoCase missingTags;
  for (const std::string &request : requests)
  {
    IxLog::printf("Found pack request %s", request.c_str());
    // A request "p.rq2" is answered by "p.ver" in the same folder, and "p" is the pack name looked
    // up below.
    IxPath version(request);
    IxPath::setExtension(version, "ver");
    if (stopEvent.isSet())
      return false;
    if (IxFs::exists(version))
      continue;
    std::string pack = IxPath::withoutExtension(IxPath::fileName(request).str()).str();
    auto declared = record.packs.find(pack);
    // Requests for packs that the package does not declare or that are not enabled are passed
    // over.
    if (declared == record.packs.end() || !enabled.count(pack))
      continue;
    std::string tag = packTag(*declared);
    auto files = record.tagFiles.find(tag);
    // A pack without files has nothing to fetch, so its version file is written here and the next
    // check finds it. A failed write is only logged and does not fail the check.
    if (files == record.tagFiles.end() || files->second.empty())
    {
      if (!pathStaysInside(requestFolder, version))
        IxLog::printf("Couldn't use %s: a symbolic link leads out of %s", version.c_str(), requestFolder.c_str());
      else if (IxFs::saveTextFile(version, record.version))
        IxLog::printf("Version file %s for empty pack %s updated", version.c_str(), declared->c_str());
      else
        IxLog::printf("Couldn't save file %s", version.c_str());
      continue;
    }
    // Tags are gathered first so that one pass over the entries lists each matching entry once,
    // even when it carries several missing tags.
    missingTags.insert(tag);
    IxLog::printf("%s matches pack %s and have no corresponding %s", request.c_str(), declared->c_str(), version.c_str());
  }
  if (missingTags.empty())
    return true;
  // The entries are read from the project itself, under the lock again, since record holds no copy
  // of them.
  IxdProjectLockHold l(project->ixpLock);
  for (const IxdIxpEntry &e : project->ixp.entries)
    if (e.inPack && e.hasAnyTag(missingTags))
      list.items.push_back(e.path);
  return false;
}

bool IxdProject::CheckFast::onArchiveEntry(zip_file *&entry, const IxPath &target, const struct zip_stat &st, int32_t kind)
{
  // repairMode, set by scan around its second processArchive call, decides whether an entry is
  // compared or written.
  if (!repairMode)
    return checkArchiveTarget(target, st);
  // Needs strictly more free space than the entry's size: an entry as large as the free space is
  // refused.
  if (st.size >= IxFs::freeSpace(project->folder))
    return false;
  // 0 stands for an entry whose time the archive does not give.
  int64_t mtime = (st.valid & ZIP_STAT_MTIME) ? int64_t(st.mtime) : 0;
  return unpackFile(entry, project->folder, target, int64_t(st.size), mtime, kind == IXD_ARCHIVE_EXE, &stopEvent);
}

// The size is compared before the CRC because the CRC reads the whole file. Any false here makes
// scan try a repair, also when the archive merely lacks a CRC or a time to compare with.
bool IxdProject::CheckFast::checkArchiveTarget(const IxPath &target, const struct zip_stat &st)
{
  int64_t size = sizeOnDisk(target);
  if (size < 0)
  {
    IxLog::printf("File %s doesn't exist", target.c_str());
    return false;
  }
  if (size != int64_t(st.size))
  {
    IxLog::printf("File %s size mismatch: %lld instead of %lld", target.c_str(), (long long)size, (long long)st.size);
    return false;
  }
  IxLog::printf("In-zip file %s size match: %lld", target.c_str(), (long long)size);
  if (!(st.valid & ZIP_STAT_CRC))
  {
    IxLog::printf("Couldn't get in-zip CRC for file %s", target.c_str());
    return false;
  }
  uint32_t crc = 0;
  if (!fileCrc32(target, crc))
  {
    IxLog::printf("Couldn't read file %s", target.c_str());
    return false;
  }
  if (crc != st.crc)
  {
    IxLog::printf("In-zip file %s CRC mismatch: %08x instead of %08x", target.c_str(), crc, st.crc);
    return false;
  }
  if (!(st.valid & ZIP_STAT_MTIME))
  {
    IxLog::printf("Couldn't get in-zip file time for %s", target.c_str());
    return false;
  }
  int64_t t = int64_t(IxFs::fileTime(target));
  // Unlike the test in scan, this one ignores the project's time mode: right content with a wrong
  // time still fails and is unpacked again.
  if (!fileTimesEqual(t, int64_t(st.mtime), project->fileTimeRounding))
  {
    IxLog::printf("In-zip file %s time mismatch: %lld instead of %lld", target.c_str(), (long long)t, (long long)st.mtime);
    return false;
  }
  return true;
}
