// Project file names and file helpers. Deletions go through lstat: a link is removed itself,
// its target and a linked folder's contents are never touched.
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/downloader/ixdIxp.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

static const char *const OBSOLETE_FOLDER = ".obsolete";

IxPath resumePath(const IxPath &ixpPath) { return IxPath(ixpPath.str() + ".resume"); }
IxPath updateListPath(const IxPath &ixpPath) { return IxPath(ixpPath.str() + ".update"); }

IxPath previousIxpPath(const IxPath &ixpPath) { return IxPath(IxPath::withoutExtension(ixpPath.str()).str() + "_old.ixp"); }

std::string packTag(const std::string &pack) { return "pack_" + pack; }

bool writeUpdateList(const IxPath &ixpPath, const IxdStrings &list)
{
  if (list.items.empty())
    return true;
  std::string text = "l";
  for (const std::string &s : list.items)
    text += IxStr::format("%zu:", s.size()) + s;
  text += "e";
  return IxFs::saveTextFile(updateListPath(ixpPath), text);
}

IxdStrings *readUpdateList(const IxPath &ixpPath)
{
  // No list is the normal case: only an interrupted update leaves one.
  IxPath path = updateListPath(ixpPath);
  if (!IxFs::exists(path))
    return nullptr;
  IxBencode parser;
  if (!parser.loadFile(path.str()))
    return nullptr;
  IxdStrings *list = new IxdStrings;
  for (const IxParserVal &v : parser.root.arrayItems())
    list->items.push_back(v.asString());
  return list;
}

bool writeUpdateMark(const IxPath &ixpPath) { return IxFs::saveTextFile(updateListPath(ixpPath), "le"); }

bool updateListNamesFiles(const IxPath &ixpPath)
{
  // Only the mark's own bytes are the mark: a list cut short while written may have named anything.
  IxBytes bytes;
  if (!IxFs::exists(updateListPath(ixpPath)))
    return false;
  return !IxFs::readFile(updateListPath(ixpPath), bytes) || bytes != IxBytes{'l', 'e'};
}

bool removeUpdateList(const IxPath &ixpPath)
{
  IxPath path = updateListPath(ixpPath);
  if (!IxFs::exists(path))
    return true;
  if (!IxFs::deleteFile(path))
  {
    IxLog::printf("Couldn't remove file %s", path.c_str());
    return false;
  }
  return true;
}

bool isLink(const IxPath &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool moveFileAsideAsObsolete(const IxPath &file, const IxPath &folder, IxPath &newPath)
{
  IxPath obsolete = IxPath::join(folder, OBSOLETE_FOLDER);
  if (isLink(obsolete))
  {
    IxLog::printf("Couldn't use %s: it is a symbolic link", obsolete.c_str());
    return false;
  }
  if (!IxFs::isFolder(obsolete) && !IxFs::createFolders(obsolete))
  {
    IxLog::printf("Couldn't create folder %s", obsolete.c_str());
    return false;
  }
  std::string name = IxPath::fileName(file.str()).str();
  struct stat st;
  do
    newPath = IxPath::join(obsolete, IxStr::format("%s.%d", name.c_str(), rand()));
  while (lstat(newPath.c_str(), &st) == 0);
  bool ok = IxFs::moveFile(file, newPath, true);
  if (ok)
    IxLog::printf("%s renamed to %s", file.c_str(), newPath.c_str());
  else
    IxLog::printf("Couldn't rename %s to %s", file.c_str(), newPath.c_str());
  return ok;
}

bool moveFileAsideAsObsolete(const IxPath &file, const IxPath &folder)
{
  IxPath unused;
  return moveFileAsideAsObsolete(file, folder, unused);
}

void walkNoFollow(const std::string &folder, const std::function<void(const std::string &path, bool isFolder)> &onEntry)
{
  DIR *d = opendir(folder.c_str());
  if (!d)
    return;
  // Subfolders are entered after the listing closes: one descriptor open at a time.
  std::vector<std::string> subfolders;
  while (struct dirent *e = readdir(d))
  {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
      continue;
    std::string path = folder + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      continue;
    bool isFolder = S_ISDIR(st.st_mode);
    if (isFolder)
      subfolders.push_back(path);
    onEntry(path, isFolder);
  }
  closedir(d);
  for (const std::string &s : subfolders)
    walkNoFollow(s, onEntry);
}

bool removeObsoleteFiles(const IxPath &folder, IxEvent *stop)
{
  IxPath obsolete = IxPath::join(folder, OBSOLETE_FOLDER);
  if (isLink(obsolete))
  {
    IxLog::printf("Couldn't use %s: it is a symbolic link", obsolete.c_str());
    return false;
  }
  std::vector<std::string> files;
  walkNoFollow(obsolete.str(), [&](const std::string &path, bool isFolder) {
    if (!isFolder)
      files.push_back(path);
  });
  if (stop && stop->isSet())
    return false;
  bool ok = true;
  for (const std::string &f : files)
  {
    if (unlink(f.c_str()) == 0)
      IxLog::printf("Obsolete %s removed", f.c_str());
    else
    {
      IxLog::printf("Couldn't remove obsolete %s", f.c_str());
      ok = false;
    }
    if (stop && stop->isSet())
      return false;
  }
  return ok;
}

bool volumeRoundsFileTimes(const IxPath &) { return false; }

bool fileTimesEqual(int64_t a, int64_t b, bool volumeRounds)
{
  if (!volumeRounds)
    return a == b;
  // Two-second volumes store the time rounded to either neighbour.
  return a - b <= 1 && b - a <= 1;
}

bool setFileTimeLogged(const IxPath &path, int64_t t)
{
  if (IxFs::setFileTime(path, time_t(t)))
  {
    IxLog::printf("Set file %s time %lld", path.c_str(), (long long)t);
    return true;
  }
  IxLog::printf("Couldn't set time for file %s", path.c_str());
  return false;
}

template <class Set>
static bool matchesAny(const std::string &path, const Set &patterns)
{
  for (const std::string &p : patterns)
    if (IxStr::wildcardMatch(path, p) || IxPath::matchFileName(path, p))
      return true;
  return false;
}

bool matchesAnyPattern(const std::string &path, const IxStringSet &patterns) { return matchesAny(path, patterns); }
bool matchesAnyPattern(const std::string &path, const IxStringSetNoCase &patterns) { return matchesAny(path, patterns); }

std::string bytesToHex(const void *data, size_t size)
{
  static const char digits[] = "0123456789abcdef";
  const uint8_t *p = static_cast<const uint8_t *>(data);
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; i++)
  {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

IxBytes sha1OfBuffer(const void *data, size_t size) { return sha1OfPaddedBuffer(data, size, size); }

std::string sha1Hex(const void *data, size_t size) { return bytesToHex(sha1OfBuffer(data, size)); }

// Zero bytes for padded digests: replaced by a larger buffer when one is asked for, never
// resized in place, so a digest keeps reading its own reference while another thread grows it.
static std::mutex zeroLock;
static std::shared_ptr<const std::vector<uint8_t>> zeroBuffer;

static std::shared_ptr<const std::vector<uint8_t>> zerosOfAtLeast(size_t n)
{
  std::lock_guard<std::mutex> l(zeroLock);
  if (!zeroBuffer || zeroBuffer->size() < n)
    zeroBuffer = std::make_shared<const std::vector<uint8_t>>(n, 0);
  return zeroBuffer;
}

void releaseZeroBuffer()
{
  std::lock_guard<std::mutex> l(zeroLock);
  zeroBuffer.reset();
}

IxBytes sha1OfPaddedBuffer(const void *data, size_t size, size_t totalLength)
{
  IxBytes out(20, 0);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (!ctx)
    return out;
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, data, size);
  if (totalLength > size)
  {
    size_t pad = totalLength - size;
    auto zeros = zerosOfAtLeast(pad);
    EVP_DigestUpdate(ctx, zeros->data(), pad);
  }
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// Resolves path through its deepest existing ancestor; the missing tail is appended as text.
static bool resolveDeepest(const std::string &path, std::string &out)
{
  std::string head = path;
  std::string tail;
  for (;;)
  {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf))
    {
      out = buf;
      if (!tail.empty())
        out += (out == "/" ? "" : "/") + tail;
      return true;
    }
    struct stat st;
    if (lstat(head.c_str(), &st) == 0)
      return false; // exists but cannot be resolved: a dangling link or a loop
    size_t slash = head.find_last_of('/');
    std::string last = slash == std::string::npos ? head : head.substr(slash + 1);
    if (last == "..")
      return false; // a missing folder's ".." cannot be judged from text
    if (!last.empty() && last != ".")
      tail = tail.empty() ? last : last + "/" + tail;
    if (slash == std::string::npos)
      head = ".";
    else if (slash == 0)
      head = "/";
    else
      head = head.substr(0, slash);
  }
}

bool pathStaysInside(const IxPath &folder, const IxPath &path)
{
  std::string base, target;
  if (folder.empty() || !resolveDeepest(folder.str(), base) || !resolveDeepest(path.str(), target))
    return false;
  if (target == base)
    return true;
  if (base == "/")
    return true;
  return target.size() > base.size() && target.compare(0, base.size(), base) == 0 && target[base.size()] == '/';
}

IxdLinkKind linkKind(const IxPath &folder, const IxPath &path)
{
  IxPath parent = IxPath::folder(path.str());
  if (!parent.empty() && !pathStaysInside(folder, parent))
    return IXD_LINK_OUTSIDE;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    return IXD_NO_LINK;
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0)
    return IXD_LINK_OUTSIDE;
  std::string target(buf, size_t(n));
  if (target[0] != '/')
    target = (parent.empty() ? std::string(".") : parent.str()) + "/" + target;
  // A dangling link's target is judged by the folders that exist on its way.
  return pathStaysInside(folder, IxPath(target)) ? IXD_LINK_INSIDE : IXD_LINK_OUTSIDE;
}

const char *const LINK_OUT_REASON = "a link leads out of the game folder";

std::string fileErrorReason(int e)
{
  switch (e)
  {
    case ETXTBSY: return "the game's program is running";
    case EACCES:
    case EPERM: return "no permission";
    case EROFS: return "read-only volume";
    case ENOSPC:
    case EDQUOT: return "the volume is full";
    case ELOOP: return LINK_OUT_REASON; // a write that would go through a link is refused so
    default: break;
  }
  std::string text = strerror(e);
  if (!text.empty())
    text[0] = char(tolower((unsigned char)text[0]));
  return text;
}

namespace
{
// Copies IN to OUT whole; 0 or the system's error.
int copyAll(int in, int out)
{
  for (;;)
  {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0)
      return 0;
    if (n > 0)
      continue;
    if (errno == EINTR)
      continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return errno;
    break; // no kernel copy between these files: by hand, from where it stopped
  }
  std::vector<char> buf(1 << 20);
  for (;;)
  {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return 0;
    for (ssize_t done = 0; done < n;)
    {
      ssize_t w = write(out, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return w < 0 ? errno : ENOSPC;
      done += w;
    }
  }
}
} // namespace

bool breakHardLink(const IxPath &path, int &error)
{
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1)
    return true;
  std::string temp = path.str() + ".ixdown";
  int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int out = in < 0 ? -1 : ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  error = in < 0 || out < 0 ? errno : copyAll(in, out);
  if (!error && fchmod(out, st.st_mode & 07777) != 0)
    error = errno;
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (!error && futimens(out, times) != 0)
    error = errno;
  if (out >= 0 && ::close(out) != 0 && !error)
    error = errno;
  if (in >= 0)
    ::close(in);
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0)
    error = errno;
  if (error)
  {
    ::unlink(temp.c_str());
    IxLog::printf("Couldn't give %s a file of its own (it has %u links): %s", path.c_str(), unsigned(st.st_nlink),
      strerror(error));
    return false;
  }
  IxLog::printf("File %s had %u links: it is now a file of its own", path.c_str(), unsigned(st.st_nlink));
  return true;
}

bool IxdFileWriter::open(const IxPath &path, bool forUpdate, int64_t startOffset)
{
  IxPath folder = IxPath::folder(path.str());
  if (!folder.empty() && !IxFs::isFolder(folder) && !IxFs::createFolders(folder))
  {
    IxLog::printf("Couldn't create folder %s", folder.c_str());
    return false;
  }
  close();
  if (forUpdate)
  {
    // never written through a link: the link's target is no file of ours
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    file = fd < 0 ? nullptr : fdopen(fd, "r+b");
    if (fd >= 0 && !file)
      ::close(fd);
  }
  else
    file = fopen(path.c_str(), "rb");
  if (!file)
  {
    IxLog::printf("Couldn't save file %s, errno %d", path.c_str(), errno);
    return false;
  }
  if (startOffset != 0 && fseeko(file, off_t(startOffset), SEEK_SET) != 0)
  {
    IxLog::printf("Couldn't set file %s position %lld, error %d", path.c_str(), (long long)startOffset, errno);
    close();
    return false;
  }
  return true;
}

bool IxdFileWriter::seek(int64_t offset) { return file && fseeko(file, off_t(offset), SEEK_SET) == 0; }

bool IxdFileWriter::truncate(int64_t length) { return file && fflush(file) == 0 && ftruncate(fileno(file), off_t(length)) == 0; }

bool IxdFileWriter::write(const void *data, size_t size) { return file && fwrite(data, 1, size, file) == size; }

void IxdFileWriter::close()
{
  if (file)
    fclose(file);
  file = nullptr;
}

bool truncateToSize(const IxPath &path, int64_t size)
{
  if (IxFs::fileSize(path) == size)
    return true;
  int e = 0;
  if (!breakHardLink(path, e))
  {
    IxLog::printf("Couldn't truncate file %s to size %lld", path.c_str(), (long long)size);
    return false;
  }
  IxdFileWriter w;
  if (!w.open(path, true, 0))
  {
    IxLog::printf("Couldn't open file %s for truncate", path.c_str());
    return false;
  }
  bool ok = w.truncate(size);
  w.close();
  if (ok)
    IxLog::printf("Truncated file %s to size %lld", path.c_str(), (long long)size);
  else
    IxLog::printf("Couldn't truncate file %s to size %lld", path.c_str(), (long long)size);
  return ok;
}

bool deleteFileQuiet(const IxPath &path, bool log)
{
  if (IxFs::deleteFile(path))
  {
    if (log)
      IxLog::printf("Removed file %s", path.c_str());
    return true;
  }
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The update list of ixpPath gets every path of the package there now (the one about to be
// replaced), after the paths it holds: an unfinished update to that package may have written any
// of them. False when the list cannot be written.
static bool listPathsOfReplacedPackage(const IxPath &ixpPath)
{
  std::unique_ptr<IxdStrings> pending(readUpdateList(ixpPath));
  IxdStrings all;
  if (pending)
    all.items = pending->items;
  IxdIxpData replaced;
  if (!loadIxpFile(ixpPath, replaced, 0))
  {
    IxLog::printf("Couldn't load %s: its files are not added to the list of the unfinished update", ixpPath.c_str());
    return true;
  }
  std::set<std::string> listed(all.items.begin(), all.items.end());
  for (const IxdIxpEntry &e : replaced.entries)
    if (listed.insert(e.path).second)
      all.items.push_back(e.path);
  return writeUpdateList(ixpPath, all);
}

IxpInstallResult installNewIxpFile(const IxPath &ixpPath, const IxBytes &data, bool *cleanInstall, std::string *why)
{
  std::string problem;
  if (!isUsablePackage(data, &problem))
  {
    IxLog::printf("Couldn't use the new package file for %s: it %s", ixpPath.c_str(), problem.c_str());
    if (why)
      *why = problem;
    return IXP_NOT_A_PACKAGE;
  }
  // The same package again keeps the previous one as it is: rotating would lose it.
  IxBytes current;
  struct stat cur;
  if (lstat(ixpPath.c_str(), &cur) == 0 && S_ISREG(cur.st_mode) && uint64_t(cur.st_size) == data.size() &&
      IxFs::readFile(ixpPath, current) && current == data)
  {
    IxLog::printf("File %s already holds this package, kept as it is", ixpPath.c_str());
    if (cleanInstall)
      *cleanInstall = false;
    return IXP_INSTALLED;
  }
  // A clean install may come into a folder not made yet.
  IxPath folder = IxPath::folder(ixpPath.str());
  if (!folder.empty() && !IxFs::isFolder(folder) && !IxFs::createFolders(folder))
    IxLog::printf("Couldn't create folder %s", folder.c_str());
  IxPath temporary(ixpPath.str() + ".tmp");
  auto failedFor = [why](int e) {
    if (why)
      *why = fileErrorReason(e);
  };
  if (!IxFs::saveFile(temporary, data))
  {
    failedFor(errno);
    IxLog::printf("Couldn't save file %s", temporary.c_str());
    deleteFileQuiet(temporary, false);
    return IXP_SAVE_FAILED;
  }
  IxPath previous = previousIxpPath(ixpPath);
  struct stat st;
  // An update from the previous package that has not finished (its list is there) keeps that
  // package as the previous one: the files may still be its own, and the next update removes what
  // it or the package replaced now listed and the new one does not.
  if (lstat(updateListPath(ixpPath).c_str(), &st) == 0 && lstat(previous.c_str(), &st) == 0 && lstat(ixpPath.c_str(), &st) == 0)
  {
    if (!listPathsOfReplacedPackage(ixpPath))
    {
      failedFor(errno);
      IxLog::printf("Couldn't save file %s", updateListPath(ixpPath).c_str());
      deleteFileQuiet(temporary, false);
      return IXP_BACKUP_FAILED;
    }
    if (rename(temporary.c_str(), ixpPath.c_str()) != 0)
    {
      failedFor(errno);
      IxLog::printf("Couldn't rename file %s to %s", temporary.c_str(), ixpPath.c_str());
      deleteFileQuiet(temporary, false);
      return IXP_REPLACE_FAILED;
    }
    IxLog::printf("File %s replaced, %s kept: the update from it has not finished", ixpPath.c_str(), previous.c_str());
    if (cleanInstall)
      *cleanInstall = false;
    return IXP_INSTALLED;
  }
  if (lstat(previous.c_str(), &st) == 0)
  {
    if (unlink(previous.c_str()) != 0)
    {
      failedFor(errno);
      IxLog::printf("Couldn't remove file %s", previous.c_str());
      deleteFileQuiet(temporary, false);
      return IXP_BACKUP_FAILED;
    }
    IxLog::printf("File %s has been removed", previous.c_str());
  }
  // The current file gets its second name first, where the volume allows: a package file stays in
  // place until the new one replaces it.
  bool moved = false, linked = false;
  if (lstat(ixpPath.c_str(), &st) == 0)
  {
    linked = link(ixpPath.c_str(), previous.c_str()) == 0;
    if (!linked && rename(ixpPath.c_str(), previous.c_str()) != 0)
    {
      failedFor(errno);
      IxLog::printf("Couldn't rename file %s to %s", ixpPath.c_str(), previous.c_str());
      deleteFileQuiet(temporary, false);
      return IXP_BACKUP_FAILED;
    }
    IxLog::printf("File %s has been %s %s", ixpPath.c_str(), linked ? "linked as" : "renamed to", previous.c_str());
    moved = true;
  }
  else
    IxLog::printf("No previous .ixp file found, so it is clean install");
  auto putBack = [&] {
    if (linked ? unlink(previous.c_str()) == 0 : moved && rename(previous.c_str(), ixpPath.c_str()) == 0)
      IxLog::printf("File %s has been put back", ixpPath.c_str());
  };
  // The files are the previous package's until an update writes its list: the mark says so, and a
  // cut there is an unfinished update all the same. A pending list is left as it is.
  bool marked = false;
  if (moved && lstat(updateListPath(ixpPath).c_str(), &st) != 0)
  {
    if (!writeUpdateMark(ixpPath))
    {
      failedFor(errno);
      IxLog::printf("Couldn't save file %s", updateListPath(ixpPath).c_str());
      deleteFileQuiet(temporary, false);
      deleteFileQuiet(updateListPath(ixpPath), false);
      putBack();
      return IXP_BACKUP_FAILED;
    }
    marked = true;
  }
  if (cleanInstall)
    *cleanInstall = !moved;
  if (rename(temporary.c_str(), ixpPath.c_str()) != 0)
  {
    failedFor(errno);
    IxLog::printf("Couldn't rename file %s to %s", temporary.c_str(), ixpPath.c_str());
    deleteFileQuiet(temporary, false);
    if (marked)
      deleteFileQuiet(updateListPath(ixpPath), false);
    putBack();
    return IXP_REPLACE_FAILED;
  }
  return IXP_INSTALLED;
}
