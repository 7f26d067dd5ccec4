// Archive entry unpacking: the entry is compared with the file on disk first, written to a
// temporary file beside the target, and only a complete temporary file replaces the target.
#include "ixvane/downloader/package/ixdUnpack.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/downloader/ixdFiles.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

static constexpr mode_t EXECUTE_BITS = 0111;

bool IxdFileReader::open(const IxPath &path, int64_t size, int64_t startPosition)
{
  close();
  filePath.clear();
  fileSize = 0;
  position = 0;
  handle = fopen(path.c_str(), "rb");
  if (!handle)
  {
    IxLog::printf("Couldn't open file %s, error %d", path.c_str(), errno);
    return false;
  }
  // Both users read forward through the file: a larger read-ahead keeps a cold disk ahead of them.
  posix_fadvise(fileno(handle), 0, 0, POSIX_FADV_SEQUENTIAL);
  filePath = path.str();
  fileSize = size;
  // Taken as the place where the stream stands. With 0, the true place of a new stream, a first
  // read at 0 needs no seek.
  position = startPosition;
  return true;
}

bool IxdFileReader::readAt(void *buffer, int64_t offset, size_t length)
{
  if (!handle)
    return false;
  // Reading 100 bytes at 0 leaves position at 100, so a read at 100 goes on without a seek. The -1
  // set after a failure equals no real offset and forces one.
  if (offset != position)
  {
    if (fseeko(handle, off_t(offset), SEEK_SET) != 0)
    {
      IxLog::printf("Couldn't move file pointer to offset %lld in %s", (long long)offset, filePath.c_str());
      position = -1;
      return false;
    }
    position = offset;
  }
  if (fread(buffer, 1, length, handle) != length)
  {
    position = -1; // the stream position is unknown now: the next read seeks
    clearerr(handle);
    return false;
  }
  position += int64_t(length);
  return true;
}

void IxdFileReader::close()
{
  if (handle)
    fclose(handle);
  handle = nullptr;
}

static bool isSpaceError(int e) { return e == ENOSPC || e == EDQUOT; }

// Writes the bytes to a new file beside target; answers its path, or empty on failure.
static std::string writeTemporary(const IxPath &target, const uint8_t *data, size_t size, bool *volumeFull)
{
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++)
  {
    // The process id and the counter keep parallel unpackings apart: in process 12 the first name
    // for a.bin is a.bin.12.0.unpacking. A rename needs both names on one volume, hence the place
    // beside the target.
    tmp = IxStr::format("%s.%d.%u.unpacking", target.c_str(), int(getpid()), counter++);
    // O_EXCL fails with EEXIST when the name is taken, even by a symbolic link, instead of writing
    // into it. Only that error is worth another name.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0)
  {
    if (volumeFull && isSpaceError(errno))
      *volumeFull = true;
    IxLog::printf("Couldn't save file %s", target.c_str());
    return std::string();
  }
  size_t done = 0;
  int err = 0;
  while (done < size)
  {
    // A write may take less than it was given: if 60 of 100 bytes go out, the next turn passes the
    // other 40. EINTR means none were taken, so the call is repeated as it was.
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      err = errno;
      break;
    }
    done += size_t(n);
  }
  // A delayed write error may show only at close, so the file counts as complete only after it. An
  // earlier error is kept as the cause.
  if (::close(fd) != 0 && !err)
    err = errno;
  if (err)
  {
    if (volumeFull && isSpaceError(err))
      *volumeFull = true;
    unlink(tmp.c_str());
    IxLog::printf("Couldn't save file %s", target.c_str());
    return std::string();
  }
  return tmp;
}

// True means the target holds the entry's bytes, newly written or found there already. The stop is
// looked at only while the entry is read; from the temporary file on, the work runs to its end.
bool unpackFile(zip_file *entry, const IxPath &projectFolder, const IxPath &target, int64_t size, int64_t mtime, bool executable,
  IxEvent *stop, bool *volumeFull)
{
  if (volumeFull)
    *volumeFull = false;
  // The whole entry is held before anything is written, so a failed read never touches the target.
  std::unique_ptr<uint8_t, decltype(&free)> buffer(static_cast<uint8_t *>(calloc(size_t(size ? size : 1), 1)), &free);
  // An empty entry still asks for one byte: calloc of 0 may return null, which would pass for a
  // failed allocation here.
  if (size < 0 || !buffer)
  {
    IxLog::printf("Couldn't allocate %lld bytes to unpack %s", (long long)size, target.c_str());
    return false;
  }

  IxdFileReader reader;
  bool same = false;
  std::unique_ptr<uint8_t[]> compare;
  if (IxFs::fileSize(target) == size && reader.open(target, size, 0))
  {
    compare.reset(new (std::nothrow) uint8_t[IXD_UNPACK_CHUNK]);
    same = compare != nullptr;
  }

  for (int64_t offset = 0; offset < size;)
  {
    if (stop && stop->isSet())
      return false;
    size_t chunk = size_t(std::min<int64_t>(size - offset, IXD_UNPACK_CHUNK));
    zip_int64_t got = zip_fread(entry, buffer.get() + offset, chunk);
    if (got < 0 || size_t(got) != chunk)
    {
      IxLog::printf("Couldn't unpack file %s", target.c_str());
      return false;
    }
    if (same)
    {
      // The first chunk that differs ends the reading of the old file, while the loop goes on
      // filling the buffer. With size 0 the loop does not run, and an empty target that opened
      // counts as the same.
      same = reader.readAt(compare.get(), offset, chunk) && memcmp(compare.get(), buffer.get() + offset, chunk) == 0;
      if (stop && stop->isSet())
        return false;
    }
    offset += int64_t(chunk);
  }
  reader.close();

  if (same)
  {
    if (mtime != 0 && !fileTimesEqual(mtime, IxFs::fileTime(target), volumeRoundsFileTimes(target)))
      setFileTimeLogged(target, mtime);
    return true;
  }

  IxLog::printf("Unpacking %lld bytes to %s, exe = %d", (long long)size, target.c_str(), executable ? 1 : 0);
  IxPath folder = IxPath::folder(target.str());
  if (!folder.empty() && !IxFs::isFolder(folder) && !IxFs::createFolders(folder))
  {
    IxLog::printf("Couldn't create folder %s", folder.c_str());
    return false;
  }
  std::string tmp = writeTemporary(target, buffer.get(), size_t(size), volumeFull);
  if (tmp.empty())
    return false;
  buffer.reset();
  if (executable)
  {
    struct stat st;
    if (stat(tmp.c_str(), &st) != 0)
    {
      IxLog::printf("Couldn't get file attributes of %s", target.c_str());
      unlink(tmp.c_str());
      return false;
    }
    // Done on the temporary file, so the target appears with its bits already set: 0644 becomes
    // 0755. The mask drops the file type from st_mode.
    if (chmod(tmp.c_str(), (st.st_mode & 07777) | EXECUTE_BITS) != 0)
    {
      IxLog::printf("Couldn't set Executable attribute to %s", target.c_str());
      unlink(tmp.c_str());
      return false;
    }
  }
  struct stat old;
  IxPath aside;
  bool movedAside = false;
  // lstat looks at the name itself, so a symbolic link that leads nowhere also counts as present.
  if (lstat(target.c_str(), &old) == 0)
  {
    if (!moveFileAsideAsObsolete(target, projectFolder, aside))
    {
      unlink(tmp.c_str());
      return false;
    }
    movedAside = true;
  }
  // From the move aside until this rename nothing stands under the target's name; if it fails, the
  // old file is renamed back.
  if (rename(tmp.c_str(), target.c_str()) != 0)
  {
    IxLog::printf("Couldn't rename %s to %s, error %d", tmp.c_str(), target.c_str(), errno);
    unlink(tmp.c_str());
    if (movedAside && rename(aside.c_str(), target.c_str()) == 0)
      IxLog::printf("%s renamed to %s", aside.c_str(), target.c_str());
    return false;
  }
  if (mtime != 0)
    setFileTimeLogged(target, mtime);
  else
    IxLog::printf("File %s time is 0, nothing to set", target.c_str());
  IxLog::printf("Unpacked %s", target.c_str());
  return true;
}
