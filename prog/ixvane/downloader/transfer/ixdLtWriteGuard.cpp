// Before a download adds its torrent, what the engine will write is made safe to write, under
// either storage: a link standing where the package has a file is replaced by the file when it
// stays inside the folder, and refuses the action, with its reason, when it leads out and the
// action would write or re-time the file; a file the engine cannot open for writing (a running
// program, no permission, a read-only volume) refuses the action before any byte is written; a
// file with other hard links gets a copy of its own first; and the action does not start when the
// volume cannot hold what it will write, so that no file that was whole is left half rewritten
// for want of room.
#include "ixvane/downloader/transfer/ixdLtDownload.h"

#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool IxdProject::Download::clearLinksInTheWay()
{
  IxPath saveFolder = IxPath::folder(project->folder.str());
  linksOut.clear();
  for (lt::file_index_t i : t->layout.file_range())
  {
    size_t b = t->index.packageIndex(static_cast<int>(i));
    if (t->layout.pad_file_at(i) || !isSelected(b))
      continue;
    IxPath path = IxPath::join(saveFolder, t->layout.file_path(i));
    switch (linkKind(project->folder, path))
    {
      case IXD_NO_LINK: break;
      case IXD_LINK_OUTSIDE: linksOut.insert(b); break;
      case IXD_LINK_INSIDE:
        // the link itself goes, never its target: the package's file takes its place
        if (::unlink(path.c_str()) != 0)
        {
          int e = errno;
          IxLog::printf("Couldn't remove link %s: %s", path.c_str(), strerror(e));
          project->setLastErrorText(path.str() + ": " + fileErrorReason(e));
          sendError(IXV2_ERROR_DISK);
          return false;
        }
        IxLog::printf("Link %s removed: the package has a file there", path.c_str());
        linksRemoved = true;
        break;
    }
  }
  return true;
}

namespace
{
int64_t roundUp(int64_t n, int64_t step) { return step > 0 ? (n + step - 1) / step * step : n; }
} // namespace

bool IxdProject::Download::prepareFilesToWrite(const std::vector<bool> &have)
{
  IxPath saveFolder = IxPath::folder(project->folder.str());
  std::vector<IxdIxpEntry> entries = project->entriesSnapshot();
  const lt::file_storage &fs = t->layout;
  auto refuse = [this](const IxPath &path, const std::string &reason) {
    IxLog::printf("Couldn't use %s: %s", path.c_str(), reason.c_str());
    project->setLastErrorText(path.str() + ": " + reason);
    sendError(IXV2_ERROR_DISK);
    return false;
  };
  int64_t need = 0;
  std::vector<IxPath> ownCopies;
  std::vector<Reservation> reservations;
  for (lt::file_index_t i : fs.file_range())
  {
    size_t b = t->index.packageIndex(static_cast<int>(i));
    if (fs.pad_file_at(i) || !isSelected(b) || b >= entries.size())
      continue;
    if (stopEvent.isSet())
      return false;
    const int64_t size = fs.file_size(i);
    bool write = have.empty();
    if (!write && size > 0)
    {
      int first = static_cast<int>(fs.map_file(i, 0, 0).piece);
      int last = static_cast<int>(fs.map_file(i, size - 1, 1).piece);
      for (int p = first; p <= last && !write; p++)
        write = size_t(p) >= have.size() || !have[size_t(p)];
    }
    IxPath path = IxPath::join(saveFolder, fs.file_path(i));
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
    {
      if (linksOut.count(b))
        return refuse(path, LINK_OUT_REASON); // a folder on its way leads out
      need += roundUp(size, 4096);
      reservations.push_back(Reservation{path, size, -1});
      continue;
    }
    // (a link's target: stat follows it)
    struct stat target = st;
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &target) != 0)
      target = st;
    const bool timed = !write && entries[b].mtime != 0 && int64_t(target.st_mtime) != entries[b].mtime;
    if (linksOut.count(b))
    {
      if (write || timed)
        return refuse(path, LINK_OUT_REASON);
      continue; // a file no one changes: read through the link, never written
    }
    if (!S_ISREG(st.st_mode) || (!write && !timed))
      continue;
    if (write)
    {
      int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0)
        return refuse(path, fileErrorReason(errno));
      ::close(fd);
      need += std::max<int64_t>(0, roundUp(size, 4096) - int64_t(st.st_blocks) * 512);
      reservations.push_back(Reservation{path, size, int64_t(st.st_size)});
    }
    if (st.st_nlink > 1)
    {
      ownCopies.push_back(path);
      need += roundUp(int64_t(st.st_size), 4096);
    }
  }
  uint64_t free = IxFs::freeSpace(project->folder);
  if (need > 0 && uint64_t(need) > free)
  {
    IxLog::printf("Couldn't start: %lld bytes to write in %s, %llu free on its volume", (long long)need, project->folder.c_str(),
      (unsigned long long)free);
    project->setLastErrorText("not enough free disk space in " + project->folder.str() + ": " + std::to_string(need) +
                              " bytes to write, " + std::to_string(free) + " free");
    sendError(IXV2_ERROR_SPACE);
    return false;
  }
  for (const IxPath &path : ownCopies)
  {
    int e = 0;
    if (!breakHardLink(path, e))
    {
      project->setLastErrorText(path.str() + ": " + fileErrorReason(e));
      sendError(e == ENOSPC || e == EDQUOT ? IXV2_ERROR_SPACE : IXV2_ERROR_DISK);
      return false;
    }
  }
  return reserve(reservations);
}

// The room of every file to be written is taken before the engine writes a byte (each file's
// length stays), when the action rewrites an installed file: written in place, such a file then
// never stops half rewritten for want of room (nor does the action, on a new file), even when
// something else fills the volume meanwhile. A first install writes no file that was whole and
// takes its room as it goes. When the room cannot be had, what was taken is given back, the files
// made for it go, and the action does not start.
bool IxdProject::Download::reserve(const std::vector<Reservation> &files)
{
  if (std::none_of(files.begin(), files.end(), [](const Reservation &r) { return r.oldSize >= 0; }))
    return true;
  std::vector<const Reservation *> done;
  std::vector<std::string> madeFolders;
  int error = 0;
  const Reservation *failed = nullptr;
  for (const Reservation &r : files)
  {
    if (stopEvent.isSet())
      break;
    if (r.size <= 0)
      continue;
    int fd = -1;
    if (r.oldSize < 0)
    {
      // the folders on its way, as the engine would make them
      std::vector<std::string> missing;
      for (IxPath f = IxPath::folder(r.path.str()); !f.empty() && !IxFs::exists(f); f = IxPath::folder(f.str()))
        missing.push_back(f.str());
      for (auto it = missing.rbegin(); it != missing.rend() && !error; ++it)
        if (::mkdir(it->c_str(), 0777) == 0)
          madeFolders.push_back(*it);
        else if (errno != EEXIST)
          error = errno;
      if (!error)
        fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    else
      fd = ::open(r.path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
      error = error ? error : errno;
      failed = &r;
      break;
    }
    done.push_back(&r);
    error = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(r.size)) == 0 ? 0 : errno;
    ::close(fd);
    if (error == EOPNOTSUPP || error == ENOSYS)
    {
      error = 0;
      continue; // the volume takes no reservation: written as it comes
    }
    if (error != 0)
    {
      failed = &r;
      break;
    }
  }
  if (!failed)
    return !stopEvent.isSet();
  for (const Reservation *r : done)
  {
    if (r->oldSize < 0)
    {
      ::unlink(r->path.c_str());
      continue;
    }
    int fd = r->size > r->oldSize ? ::open(r->path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd >= 0)
    {
      fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(r->oldSize), off_t(r->size - r->oldSize));
      ::close(fd);
    }
  }
  for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it)
    ::rmdir(it->c_str());
  IxLog::printf("Couldn't take room for %s: %s", failed->path.c_str(), strerror(error));
  project->setLastErrorText(failed->path.str() + ": " + fileErrorReason(error));
  sendError(error == ENOSPC || error == EDQUOT ? IXV2_ERROR_SPACE : IXV2_ERROR_DISK);
  return false;
}
