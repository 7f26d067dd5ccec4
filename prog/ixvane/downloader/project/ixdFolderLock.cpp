// Folder locks: flock on "<registry>/<sha1>.lock", the holder's pid written into it for whoever is refused.
// The kernel drops the lock with its process, so a killed holder leaves nothing to clean up.
#include "ixvane/downloader/ixdFolderLock.h"

#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/package/ixdStorage.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace
{
constexpr int PID_READ_TRIES = 10;
constexpr int PID_READ_STEP_US = 10000;

struct Held
{
  int fd = -1;
  int actions = 0;    // action holders,
  int readers = 0;    // of which only read the folder
  int fileWrites = 0; // file write holders
};

std::mutex heldLock;
std::condition_variable fileWritesEnded; // with heldLock
std::map<std::string, Held> &heldFiles()
{
  static std::map<std::string, Held> m;
  return m;
}

// The pid a holder wrote; 0 while it has not written it yet.
int readHolder(int fd)
{
  char buf[32];
  for (int i = 0; i < PID_READ_TRIES; i++)
  {
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n > 0)
    {
      buf[n] = 0;
      int pid = atoi(buf);
      if (pid > 0)
        return pid;
    }
    usleep(PID_READ_STEP_US);
  }
  return 0;
}

std::string refusal(const std::string &folder, IxdFolderLock::Holder by)
{
  return by == IxdFolderLock::FILE_WRITE
           ? IxStr::format("Folder %s is in use by a file operation of this process", folder.c_str())
           : IxStr::format("Folder %s is in use by a running action of this process", folder.c_str());
}
} // namespace

std::string IxdFolderLock::resolvedFolder(const std::string &folder)
{
  std::string abs = IxPath(folder).str();
  if (!IxPath::isAbsolute(abs))
  {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)))
      abs = IxPath::join(IxPath(cwd), abs).str();
  }
  // Resolve the deepest part that exists; the rest (a folder still to be made) keeps its spelling.
  std::string head = abs, rest;
  for (;;)
  {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf))
    {
      IxPath out(buf);
      if (!rest.empty())
      {
        IxPath tail;
        IxStr::assign(tail, rest);
        IxPath::collapseDots(tail);
        out /= tail.str();
      }
      return out.str();
    }
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/")
      return abs;
    rest = rest.empty() ? head.substr(slash + 1) : head.substr(slash + 1) + "/" + rest;
    head = slash == 0 ? std::string("/") : head.substr(0, slash);
  }
}

IxPath IxdFolderLock::lockFile(const IxPath &registry, const std::string &folder)
{
  const std::string text = resolvedFolder(folder);
  return IxPath::join(registry, sha1Hex(text.data(), text.size()) + ".lock");
}

bool IxdFolderLock::acquire(const IxPath &registry, const std::string &folder, std::string &error, Holder as)
{
  if (held())
    return true;
  if (registry.empty())
  {
    IxLog::printf("Folder %s is not guarded against other processes: no installations registry folder", folder.c_str());
    return true;
  }
  const IxPath file = lockFile(registry, folder);
  std::unique_lock<std::mutex> l(heldLock);
  auto it = heldFiles().find(file.str());
  if (it != heldFiles().end())
  {
    Held &h = it->second;
    if (as == ACTION && h.fileWrites > 0)
    {
      error = refusal(folder, FILE_WRITE);
      return false;
    }
    if (as == FILE_WRITE && h.actions > h.readers)
    {
      error = refusal(folder, ACTION);
      return false;
    }
    (as == ACTION ? h.actions : h.fileWrites)++;
    key = file.str();
    name = folder;
    kind = as;
    return true;
  }
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A first action (ixd's --new-ixp) may come before anything made the registry folder.
  if (fd < 0 && errno == ENOENT && IxdStorage::makeRegistryFolder(registry))
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A registry that cannot hold the lock leaves the folder unguarded: nothing runs on it then.
  if (fd < 0)
  {
    int err = errno;
    IxLog::printf("Couldn't open lock file %s for folder %s, error %d", file.c_str(), folder.c_str(), err);
    error = IxStr::format("Folder %s cannot be locked: lock file %s cannot be opened (%s)", folder.c_str(), file.c_str(),
      strerror(err));
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
  {
    int err = errno;
    if (err != EWOULDBLOCK)
    {
      close(fd);
      IxLog::printf("Couldn't lock file %s for folder %s, error %d", file.c_str(), folder.c_str(), err);
      error = IxStr::format("Folder %s cannot be locked: lock file %s refuses the lock (%s)", folder.c_str(), file.c_str(),
        strerror(err));
      return false;
    }
    l.unlock();
    int pid = readHolder(fd);
    close(fd);
    error = pid > 0 ? IxStr::format("Folder %s is in use by another process (pid %d)", folder.c_str(), pid)
                    : IxStr::format("Folder %s is in use by another process", folder.c_str());
    return false;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
    IxLog::printf("Couldn't write pid to lock file %s, error %d", file.c_str(), errno);
  heldFiles()[file.str()] = Held{fd, as == ACTION ? 1 : 0, 0, as == FILE_WRITE ? 1 : 0};
  key = file.str();
  name = folder;
  kind = as;
  return true;
}

void IxdFolderLock::release()
{
  if (key.empty())
    return;
  std::lock_guard<std::mutex> l(heldLock);
  auto it = heldFiles().find(key);
  if (it != heldFiles().end())
  {
    Held &h = it->second;
    if (readOnly.exchange(false))
      h.readers--;
    if (kind == ACTION)
      h.actions--;
    else if (--h.fileWrites == 0)
      fileWritesEnded.notify_all();
    if (h.actions <= 0 && h.fileWrites <= 0)
    {
      close(h.fd); // drops the lock
      heldFiles().erase(it);
    }
  }
  key.clear();
}

void IxdFolderLock::markReading()
{
  if (key.empty() || kind != ACTION)
    return;
  std::lock_guard<std::mutex> l(heldLock);
  auto it = heldFiles().find(key);
  if (it != heldFiles().end() && !readOnly.exchange(true))
    it->second.readers++;
}

bool IxdFolderLock::markWriting(int waitMs, std::string &error)
{
  if (key.empty() || kind != ACTION)
    return true;
  std::unique_lock<std::mutex> l(heldLock);
  auto it = heldFiles().find(key);
  if (it == heldFiles().end() || !readOnly.load())
    return true;
  // Writing from here on, so no new file write gets in while those under way end.
  readOnly = false;
  it->second.readers--;
  if (fileWritesEnded.wait_for(l, std::chrono::milliseconds(waitMs), [&] { return it->second.fileWrites == 0; }))
    return true;
  readOnly = true;
  it->second.readers++;
  error = refusal(name, FILE_WRITE);
  return false;
}
