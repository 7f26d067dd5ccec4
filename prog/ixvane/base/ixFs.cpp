// File and folder helpers over POSIX calls. A replaced file is written beside and renamed over the old
// one, so a full volume or a crash leaves the old file; removal walks never follow links.
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

namespace IxFs
{
// dladdr() finds the loaded image that holds this function's own address, so the result names the
// library or executable this code was linked into.
static IxPath captureModulePath()
{
  Dl_info info;
  if (dladdr((void *)&captureModulePath, &info) && info.dli_fname)
    return IxPath(info.dli_fname);
  return IxPath();
}
static IxPath g_modulePath = captureModulePath();

static uint32_t randomNumber()
{
  // Each thread seeds its own generator on first use, so no lock is needed around the
  // shared-looking state.
  static thread_local std::mt19937 gen(std::random_device{}());
  return gen();
}

bool readFile(const IxPath &path, IxBytes &out)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
  {
    IxLog::printf("Couldn't get file %s stats, error %d", path.c_str(), errno);
    return false;
  }
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
  {
    IxLog::printf("Couldn't open file %s for reading, error %d", path.c_str(), errno);
    return false;
  }
  size_t size = size_t(st.st_size);
  IxBytes data(size, 0);
  // Cleared so that a short read with no system error logs 0 and not a leftover code.
  errno = 0;
  size_t got = size ? fread(data.data(), 1, size, f) : 0;
  // Kept before fclose(), which may change errno.
  int err = errno;
  fclose(f);
  if (got < size)
  {
    IxLog::printf("%u bytes read from file %s, %u expected, error %d", unsigned(got), path.c_str(), unsigned(size), err);
    return false;
  }
  // The caller's buffer is touched only here, after a full read; on failure it keeps its old
  // bytes. An empty file gives an empty buffer and true.
  out.swap(data);
  return true;
}

// An existing file is replaced only once the new bytes are written whole, through a file beside it
// renamed over it: a full volume or a crash leaves the old file, with its permissions (and a link to it
// stays a link). A new file, or one that may not be written, is written in place.
static bool saveBytes(const IxPath &path, const void *data, size_t n)
{
  char target[PATH_MAX];
  struct stat st;
  // realpath() resolves links first, so the rename lands on the real file and the link survives.
  // The access() test matters because rename() needs rights on the folder alone and would replace
  // a read-only file.
  bool replace = realpath(path.c_str(), target) && stat(target, &st) == 0 && S_ISREG(st.st_mode) && access(target, W_OK) == 0;
  std::string part = replace ? std::string(target) + ".part" : std::string();
  FILE *f = replace ? fopen(part.c_str(), "wb") : nullptr;
  if (!f)
  {
    replace = false; // a folder that takes no new file
    f = fopen(path.c_str(), "wb");
  }
  if (!f)
  {
    IxLog::printf("Couldn't save file %s, errno %d", path.c_str(), errno);
    return false;
  }
  bool ok = n == 0 || fwrite(data, 1, n, f) == n;
  // Buffered bytes may reach the volume only at fclose(), so a full volume can show up here after
  // a good fwrite().
  if (fclose(f) != 0)
    ok = false;
  if (!replace)
    return ok;
  // Done before the rename, so the file never appears under its real name with default
  // permissions. The mask drops the file type bits and keeps the mode bits.
  if (ok)
    (void)chmod(part.c_str(), st.st_mode & 07777);
  if (ok && rename(part.c_str(), target) == 0)
    return true;
  // Reached after a failed write or a failed rename; the target is still the old file and only the
  // part file has to go.
  unlink(part.c_str());
  return false;
}

bool saveFile(const IxPath &path, const IxBytes &data) { return saveBytes(path, data.data(), data.size()); }
bool saveTextFile(const IxPath &path, const std::string &text) { return saveBytes(path, text.data(), text.size()); }

IxPath tempFolder()
{
  const char *t = getenv("TMPDIR");
  return IxPath(t ? t : "/var/tmp");
}

IxPath tempPath(const std::string &name) { return IxPath::join(tempFolder(), name); }

// Draws eight letters from a to z, for example 27 % 26 = 1 gives 'b', and retries until the name
// is free. Nothing is created; the caller makes the file.
IxPath newTempPath()
{
  for (;;)
  {
    char name[9];
    for (int i = 0; i < 8; i++)
      name[i] = char('a' + randomNumber() % 26);
    name[8] = 0;
    IxPath p = tempPath(name);
    if (!exists(p))
      return p;
  }
}

IxPath uniqueName(const IxPath &path)
{
  for (int i = 0; i < 2147483647; i++)
  {
    // The mask clears the top bit, so the int is never negative and the suffix has no minus sign:
    // "log" may become "log.1234".
    std::string cand = path.str() + IxStr::format(".%d", int(randomNumber() & 0x7fffffff));
    if (!exists(cand))
      return IxPath(cand);
  }
  IxLog::printf("Couldn't find unique number for %s after %d tries", path.c_str(), 2147483647);
  return IxPath();
}

// lstat() looks at the entry itself, so a link whose target is gone still counts as existing and
// its name is not taken for free.
bool exists(const IxPath &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Follows links, so a link to a folder counts as a folder; collectTree() uses lstat() for the
// opposite answer.
bool isFolder(const IxPath &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isWritable(const IxPath &path) { return access(path.c_str(), W_OK) == 0; }

IxPath currentFolder()
{
  char buf[4096];
  if (!getcwd(buf, sizeof(buf)))
    return IxPath(".");
  return IxPath(buf);
}

bool changeFolder(const IxPath &path) { return chdir(path.c_str()) == 0; }

// The password database comes first; HOME is read only when the user has no usable entry there.
IxPath homeFolder()
{
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &res) == 0 && res && res->pw_dir)
    return IxPath(res->pw_dir);
  const char *h = getenv("HOME");
  return IxPath(h ? h : "");
}

IxPath modulePath() { return g_modulePath; }

int64_t fileSize(const IxPath &path)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
  {
    IxLog::printf("Couldn't get stat for file %s", path.c_str());
    return -1;
  }
  return int64_t(st.st_size);
}

time_t fileTime(const IxPath &path)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return 0;
  return st.st_mtime;
}

// A link's own time, never its target's.
bool setFileTime(const IxPath &path, time_t t)
{
  struct timespec ts[2] = {};
  ts[1].tv_sec = t;
  return utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

uint64_t freeSpace(const IxPath &path)
{
  struct statvfs s;
  if (statvfs(path.c_str(), &s) != 0)
    return 0;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // give 4096000 bytes. Both are widened before multiplying so the product doesn't overflow 32
  // bits.
  return uint64_t(s.f_bavail) * uint64_t(s.f_frsize);
}

bool copyFile(const IxPath &src, const IxPath &dst, bool create)
{
  if (!exists(src))
    return false;
  IxPath folder = IxPath::folder(dst.str());
  // A dst for which no folder is found is refused here, whereas moveFile() skips the folder check
  // and goes on.
  if (folder.empty())
    return false;
  if (!isFolder(folder) && !(create && createFolders(folder)))
    return false;
  FILE *in = fopen(src.c_str(), "rb");
  if (!in)
    return false;
  FILE *out = fopen(dst.c_str(), "wb");
  if (!out)
  {
    fclose(in);
    return false;
  }
  // Any short read or write fails the copy; a partial target is removed.
  bool ok = true;
  std::vector<char> buf(65536);
  for (;;)
  {
    size_t n = fread(buf.data(), 1, buf.size(), in);
    if (n && fwrite(buf.data(), 1, n, out) != n)
    {
      ok = false;
      break;
    }
    // A short fread() means end of file or an error, and ferror() tells which. A file of 100000
    // bytes takes reads of 65536 and 34464; one of exactly 65536 needs a second read that returns
    // 0.
    if (n < buf.size())
    {
      if (ferror(in))
        ok = false;
      break;
    }
  }
  fclose(in);
  if (fclose(out) != 0)
    ok = false;
  if (!ok)
    unlink(dst.c_str());
  return ok;
}

bool deleteFile(const IxPath &path)
{
  if (unlink(path.c_str()) != 0)
  {
    IxLog::printf("Couldn't delete file %s, error %d", path.c_str(), errno);
    return false;
  }
  return true;
}

bool moveFile(const IxPath &src, const IxPath &dst, bool create)
{
  IxPath folder = IxPath::folder(dst.str());
  if (!folder.empty() && !isFolder(folder))
  {
    if (!create || !createFolders(folder))
      return false;
  }
  if (exists(dst))
    deleteFile(dst);
  if (rename(src.c_str(), dst.c_str()) != 0)
  {
    IxLog::printf("Couldn't rename %s to %s, error %d", src.c_str(), dst.c_str(), errno);
    return false;
  }
  return true;
}

bool deleteFolder(const IxPath &path)
{
  if (rmdir(path.c_str()) != 0)
  {
    IxLog::printf("Couldn't delete folder %s, error %d", path.c_str(), errno);
    return false;
  }
  return true;
}

bool createFolder(const IxPath &path) { return mkdir(path.c_str(), 0777) == 0; }

bool createFolders(const IxPath &path)
{
  if (path.empty())
  {
    IxLog::printf("Couldn't create folder %s", "");
    return false;
  }
  for (auto &prefix : IxPath::split(path))
  {
    if (isFolder(prefix))
      continue;
    // Another process may create the folder between the isFolder() test and mkdir(). EEXIST is
    // then fine, provided the thing there is a folder and not a file.
    if (mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && isFolder(prefix)))
    {
      IxLog::printf("Couldn't create folder %s", prefix.c_str());
      return false;
    }
  }
  return true;
}

// Walk used by the listings: follows links, as the listings are asked to.
static void globInto(const std::string &pattern, std::vector<std::string> &out)
{
  glob_t g = {};
  // Sorting is left out because the listings gather into a set. No match is reported as a nonzero
  // result and simply adds nothing.
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
  {
    for (size_t i = 0; i < g.gl_pathc; i++)
      out.push_back(g.gl_pathv[i]);
  }
  globfree(&g);
}

// Rejects "." and "..", which the "/.*" pattern can match; without this a recursive walk would
// climb into the parent folder.
static bool usableName(const std::string &path)
{
  size_t p = path.rfind('/');
  std::string last = p == std::string::npos ? path : path.substr(p + 1);
  return !last.empty() && last != "." && last != "..";
}

static void walk(IxStringSetNoCase &out, const IxPath &folder, const std::string &pattern, const IxStringSet *exclude,
  unsigned include, unsigned excludeMask, bool recursive, IxStringSetNoCase &visited)
{
  std::vector<std::string> matches;
  globInto(folder.str() + "/" + pattern, matches);
  // A leading '*' in glob() doesn't match names that start with a dot, so a second pass looks for
  // them: "*.log" is tried again as ".*.log".
  if (!pattern.empty() && pattern[0] == '*')
    globInto(folder.str() + "/" + IxStr::format(".%s", pattern.c_str()), matches);
  for (auto &m : matches)
  {
    if (!usableName(m))
      continue;
    struct stat st;
    if (stat(m.c_str(), &st) != 0)
    {
      IxLog::printf("Couldn't read FS stat for %s", m.c_str());
      continue;
    }
    unsigned mode = st.st_mode;
    // excludeMask wins over include. With listFiles(), a folder of mode 0x41ED has bit 0x4000 and
    // is dropped, while a regular file of mode 0x81A4 passes.
    if ((mode & excludeMask) || !(mode & include))
      continue;
    bool excluded = false;
    if (exclude)
      for (auto &e : *exclude)
        if (IxStr::wildcardMatch(m, e))
        {
          excluded = true;
          break;
        }
    if (!excluded)
      out.insert(IxPath(m).str());
  }
  if (!recursive)
    return;
  std::vector<std::string> subs;
  // Subfolders are listed apart from the matches because their names need not fit the pattern:
  // with "*.log" a folder "a" is still entered.
  globInto(folder.str() + "/*", subs);
  globInto(folder.str() + "/.*", subs);
  for (auto &s : subs)
  {
    if (!usableName(s))
      continue;
    struct stat st;
    if (stat(s.c_str(), &st) != 0)
    {
      IxLog::printf("Couldn't read FS stat for %s", s.c_str());
      continue;
    }
    if (!S_ISDIR(st.st_mode))
      continue;
    IxPath sp(s);
    // visited is shared by the whole recursion, so a folder path is entered once.
    if (visited.count(sp.str()))
    {
      IxLog::printf("Folder %s was already visited during search", sp.c_str());
      continue;
    }
    visited.insert(sp.str());
    struct stat lst;
    if (lstat(s.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
    {
      char target[4097];
      ssize_t n = readlink(s.c_str(), target, 4096);
      if (n >= 0)
      {
        // readlink() writes no terminator; the limit of 4096 leaves the last byte of the buffer
        // for it.
        target[n] = 0;
        std::string t = target;
        // A relative link target names a place next to the link.
        IxPath tp = IxPath::isAbsolute(t) ? IxPath(t) : IxPath::join(IxPath::folder(sp.str()), t);
        // Folded so that a target written with dots can equal a path already in visited.
        IxPath::collapseDots(tp);
        if (visited.count(tp.str()))
        {
          IxLog::printf("Symlink %s pointed to %s was already visited during search", sp.c_str(), tp.c_str());
          continue;
        }
        // Recording the target as well as the link means two links to the same folder are walked
        // once, and a link back to a recorded folder ends there.
        visited.insert(tp.str());
      }
    }
    walk(out, sp, pattern, exclude, include, excludeMask, recursive, visited);
  }
}

static void walkTop(IxStringSetNoCase &out, const IxPath &folder, const std::string &pattern, const IxStringSet *exclude,
  unsigned include, unsigned excludeMask, bool recursive)
{
  IxStringSetNoCase visited;
  IxPath f = folder;
  IxPath::collapseDots(f);
  // The start folder is recorded with its dots folded, so a link back to it is caught. The walk
  // itself gets the folder as the caller spelled it.
  visited.insert(f.str());
  walk(out, folder, pattern, exclude, include, excludeMask, recursive, visited);
}

void listFiles(IxStringSetNoCase &out, const IxPath &folder, const std::string &pattern, bool recursive)
{
  walkTop(out, folder, pattern, nullptr, ~0u, 0x4000, recursive);
}
void listFiles(IxStringSetNoCase &out, const IxPath &folder, const std::string &pattern, bool recursive,
  const IxStringSet &exclude)
{
  walkTop(out, folder, pattern, &exclude, ~0u, 0x4000, recursive);
}
void listFolders(IxStringSetNoCase &out, const IxPath &folder, const std::string &pattern, bool recursive)
{
  walkTop(out, folder, pattern, nullptr, 0x4000, 0, recursive);
}
void listFolders(IxStringSetNoCase &out, const IxPath &folder, const std::string &pattern, bool recursive,
  const IxStringSet &exclude)
{
  walkTop(out, folder, pattern, &exclude, 0x4000, 0, recursive);
}

bool isFolderEmpty(const IxPath &folder)
{
  IxStringSetNoCase out;
  // Folders count too, since no mode is excluded, and "*" also brings in hidden names. A missing
  // folder yields no matches and so reads as empty.
  walkTop(out, folder, "*", nullptr, ~0u, 0, false);
  return out.empty();
}

// Collects a tree without following links: a link is an entry to remove, never a folder to enter.
static void collectTree(const std::string &folder, IxStringSet &files, IxStringSet &folders)
{
  // A folder that can't be opened adds no entries; if it holds any, the later rmdir() fails and
  // removeTree() returns false.
  DIR *d = opendir(folder.c_str());
  if (!d)
    return;
  while (struct dirent *e = readdir(d))
  {
    std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    std::string p = folder + "/" + name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
    {
      IxLog::printf("Couldn't read FS stat for %s", p.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode))
    {
      folders.insert(p);
      collectTree(p, files, folders);
    }
    else
      files.insert(p);
  }
  closedir(d);
}

// Collects the whole tree before deleting, then carries on after a failure, so as much as possible
// goes and the result still tells that something stayed.
bool removeTree(const IxPath &folder, bool keepRoot)
{
  IxStringSet files, folders;
  collectTree(folder.str(), files, folders);
  bool ok = true;
  for (auto &f : files)
  {
    if (deleteFile(f))
      IxLog::printf("File %s removed", f.c_str());
    else
    {
      IxLog::printf("Couldn't remove file %s", f.c_str());
      ok = false;
    }
  }
  // rmdir() takes only empty folders, so children must go first. A parent's path is a prefix of
  // its child's and sorts before it ("t/a" before "t/a/b"), hence the reverse order.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
  {
    if (deleteFolder(*it))
      IxLog::printf("Folder %s removed", it->c_str());
    else
    {
      IxLog::printf("Couldn't remove folder %s", it->c_str());
      ok = false;
    }
  }
  if (!keepRoot)
  {
    if (deleteFolder(folder))
      IxLog::printf("Folder %s removed", folder.c_str());
    else
    {
      IxLog::printf("Couldn't remove folder %s", folder.c_str());
      ok = false;
    }
  }
  return ok;
}
} // namespace IxFs
