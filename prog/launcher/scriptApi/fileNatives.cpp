// The file natives of the scripts and their worker-thread jobs. A job that writes takes the game folders
// it touches on the main thread first and is refused while an action works on one of them.
#include "launcher/scriptApi/fileNatives.h"

#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/findFiles.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixParser.h"
#include "launcher/base/launcherFolders.h"
#include "launcher/base/nativeTextBuffer.h"
#include "launcher/base/launcherContext.h"
#include "launcher/scriptApi/scriptWorker.h"
#include "launcher/scriptApi/scriptCallbackKinds.h"

#include <zip.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static const char *nativeText(const std::string &s) { return setNativeText(s.data(), s.size()); }

// Joins with a slash only where base does not end in one, then collapses the dots: "/games" and
// "x" give "/games/x". With an empty base no slash is put in front, so a relative path stays
// relative. Two empty texts give an empty text.
const char *makeFullPath(const char *base, const char *path)
{
  if (!*base && !*path)
    return nativeText("");
  std::string joined = IxPath(base).str();
  if (*path)
  {
    if (!joined.empty() && joined.back() != '/')
      joined += '/';
    joined += path;
  }
  IxPath p(joined);
  IxPath::collapseDots(p);
  return nativeText(p.str());
}

bool isFullPath(const char *path)
{
  IxPath p(path);
  return !p.empty() && p.str()[0] == '/';
}

const char *getFolder(const char *path) { return nativeText(IxPath::folder(IxPath(path).str()).str()); }

int64_t getFreeDisk(const char *path) { return int64_t(IxFs::freeSpace(IxPath(path))); }

// Lists the names as the finder gives them, without the mask's folder. No match gives an empty
// array, not null.
static LorrowObject findAll(const char *mask, bool folders)
{
  LorrowObject list = LorrowVM::CreateArray(0);
  FileFindData ff;
  for (bool ok = file_find_first(mask, folders ? FILE_FIND_INCLUDE_FOLDERS : 0, &ff); ok; ok = file_find_next(&ff))
  {
    if (!strcmp(ff.name, ".") || !strcmp(ff.name, ".."))
      continue;
    // The finder reports files with folders; a folder list holds folders only.
    if (folders && (ff.attr & FILE_ATTR_FOLDER) != FILE_ATTR_FOLDER)
      continue;
    list.ArrayAppend((const SQChar *)ff.name);
  }
  file_find_close(&ff);
  return list;
}

LorrowObject findAllFiles(const char *mask) { return findAll(mask, false); }
LorrowObject findAllDirs(const char *mask) { return findAll(mask, true); }

bool fileExists(const char *path) { return IxFs::exists(IxPath(path)); }

LorrowObject loadTextFile(const char *path)
{
  FILE *f = fopen(path, "r");
  if (!f)
    return LorrowObject();
  LorrowObject lines = LorrowVM::CreateArray(0);
  // Gathers one line over several reads, as fgets returns at most 1023 characters here: a line of
  // 2500 characters and its line end arrive as 1023, 1023 and 455.
  std::string line;
  char buf[1024];
  bool pending = false;
  while (fgets(buf, sizeof(buf), f))
  {
    line.append(buf, strlen(buf));
    pending = true;
    if (line.empty() || line.back() != '\n')
      continue; // a long line: keep reading it
    // Takes off every trailing CR and LF, so "a\r\n" is stored as "a" and a blank line as an empty
    // text.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    lines.ArrayAppend((const SQChar *)line.c_str());
    line.clear();
    pending = false;
  }
  // The last line may have no line end: "a\nb" gives "a" and "b", while "a\n" leaves nothing
  // pending and gives only "a".
  if (pending)
  {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    lines.ArrayAppend((const SQChar *)line.c_str());
  }
  fclose(f);
  return lines;
}

bool saveFile(const char *path, const LorrowObject &value)
{
  IxPath p(path);
  if (!insideLauncherFolders("saveFile", p.str()))
    return false;
  // Held until the function returns, so the folder creation and the save below are both covered.
  GameFolderWrite write;
  std::string refusal;
  if (!write.acquire(p.str(), false, refusal))
  {
    debug("Couldn't save %s: %s", p.c_str(), refusal.c_str());
    return false;
  }
  IxPath folder = IxPath::folder(p.str());
  if (!folder.empty() && !IxFs::isFolder(folder))
  {
    debug("Trying to create folder %s", folder.c_str());
    if (!IxFs::createFolders(folder))
      debug("Couldn't create folder %s", folder.c_str());
  }
  if (value.GetType() != OT_STRING)
    return false;
  const tagSQObject &h = value.GetObjectHandle();
  const SQChar *s = nullptr;
  SQVM *v = LorrowVM::GetVMPtr();
  sq_pushobject(v, h);
  // The length is asked for along with the pointer, so a text with zero bytes inside is kept
  // whole. It is copied before the pop, while the object is still on the VM's stack.
  SQInteger len = 0;
  sq_getstringandsize(v, -1, &s, &len);
  std::string text(s ? s : "", s ? size_t(len) : 0);
  sq_pop(v, 1);
  return IxFs::saveTextFile(p, text);
}

bool removeFile(const char *path)
{
  if (!*path)
    return false;
  if (!insideLauncherFolders("removeFile", path))
    return false;
  GameFolderWrite write;
  std::string refusal;
  if (!write.acquire(path, true, refusal))
  {
    debug("Couldn't remove %s: %s", path, refusal.c_str());
    return false;
  }
  // An empty folder goes too (the launcher's own folders in a game folder); one with anything in it stays.
  struct stat st;
  // lstat does not follow a link, so a link to a folder is unlinked itself and its target stays.
  // rmdir refuses a folder that is not empty, and the caller then gets false.
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
    return rmdir(path) == 0;
  return unlink(path) == 0;
}

bool zipFolderFiles(const IxPath &folder, const IxPath &zipPath, IxEvent *stop)
{
  IxStringSetNoCase files;
  IxFs::listFiles(files, folder, "*", true);
  if (files.empty())
  {
    debug("No files found in %s, nothing to zip", folder.c_str());
    return false;
  }
  // Leaves before zip_open, so a job stopped during the listing does not touch an existing
  // archive.
  if (stop && stop->isSet())
    return false;
  int err = 0;
  zip_t *archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!archive)
  {
    debug("Couldn't open %s, error %d", zipPath.c_str(), err);
    return false;
  }
  bool all = true;
  std::string zipName = IxPath::fileName(zipPath.str()).str();
  for (const std::string &file : files)
  {
    // A stop here only ends the adding: zip_close below still writes the files added so far, and
    // the result is false.
    if (stop && stop->isSet())
    {
      all = false;
      break;
    }
    // A file that cannot be read now would only fail the whole archive at close.
    if (access(file.c_str(), R_OK) != 0)
    {
      debug("Couldn't open file %s, error %d", file.c_str(), 0);
      all = false;
      continue;
    }
    // libzip reads the file only when the archive is closed, so the source just records the path
    // at this point.
    zip_source_t *src = zip_source_file(archive, file.c_str(), 0, -1);
    if (!src)
    {
      debug("Couldn't open file %s, error %d", file.c_str(), 0);
      all = false;
      continue;
    }
    // Entries are named relative to the folder: for "/logs", the file "/logs/a/b.txt" is stored as
    // "a/b.txt".
    std::string name = IxPath::relative(file, folder.str()).str();
    zip_int64_t idx = zip_file_add(archive, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0)
    {
      // The archive owns the source only after a successful add; on a failure it must be freed
      // here.
      zip_source_free(src);
      debug("Couldn't zip %s", file.c_str());
      all = false;
      continue;
    }
    debug("%s added to %s #%lld", name.c_str(), zipName.c_str(), (long long)idx);
  }
  // The actual writing happens here. A failed close leaves the archive open, so the error text is
  // read first and zip_discard then frees it without writing.
  if (zip_close(archive) != 0)
  {
    debug("Couldn't write %s: %s", zipPath.c_str(), zip_strerror(archive));
    zip_discard(archive);
    return false;
  }
  return all;
}

std::unique_ptr<IxBencode> bdecodeWholeFile(const IxPath &path)
{
  if (!IxFs::exists(path))
  {
    debug("File %s doesn't exist", path.c_str());
    return nullptr;
  }
  IxBytes bytes;
  auto tree = std::make_unique<IxBencode>();
  if (!IxFs::readFile(path, bytes) || !tree->parse(bytes))
  {
    debug("Couldn't bdecode %s", path.c_str());
    return nullptr;
  }
  return tree;
}

namespace
{
// Takes the game folders a worker's write touches, on the main thread; false (logged) when an action has one.
bool takeGameFolders(std::unique_ptr<GameFolderWrite> &write, const char *what, const std::string &path, bool removal)
{
  write = std::make_unique<GameFolderWrite>();
  std::string refusal;
  if (write->acquire(path, removal, refusal))
    return true;
  debug("Couldn't %s %s: %s", what, path.c_str(), refusal.c_str());
  return false;
}

// Empties a folder on the worker thread. The game folders were taken on the main thread before
// construction, and the job holds them until the work is done.
class RmRoutine : public ScriptWorker
{
public:
  RmRoutine(const LorrowObject &cb, const IxPath &folder, bool allowed, std::unique_ptr<GameFolderWrite> write) :
    ScriptWorker("Async remove tree", cb), folder(folder), allowed(allowed), write(std::move(write))
  {}
  // Joined here and not left to the base class: run() uses this class's members, which are
  // destroyed before the base destructor begins. The other two jobs do the same.
  ~RmRoutine() override { stopAndJoin(); }
  void run() override
  {
    if (allowed)
      IxFs::removeTree(folder, true);
    write.reset(); // free before the script hears back: its callback may start an action there
    postResult<ScriptCbOwnerVoid>();
  }

private:
  IxPath folder;
  bool allowed; // refused folders are left alone, the script still hears back
  std::unique_ptr<GameFolderWrite> write;
};

class ZipThread : public ScriptWorker
{
public:
  ZipThread(const LorrowObject &cb, const IxPath &folder, const IxPath &zip, bool allowed,
    std::unique_ptr<GameFolderWrite> write) :
    ScriptWorker(IxPath::fileName(zip.str()).str(), cb),
    folder(folder), zip(zip), allowed(allowed), write(std::move(write))
  {}
  ~ZipThread() override { stopAndJoin(); }
  void run() override
  {
    // A job stopped before it began posts nothing; one stopped during the zipping still posts
    // false.
    if (stopEvent.isSet())
      return;
    // A refused job skips the zipping and reports false, so the script cannot tell a refusal from
    // a failed archive.
    bool ok = allowed && zipFolderFiles(folder, zip, &stopEvent);
    // Released before the result is posted, for the same reason as in RmRoutine: the callback may
    // start an action on that folder.
    write.reset();
    postResult<ScriptCbOwnerBool>(ok);
  }

private:
  IxPath folder, zip;
  bool allowed;
  std::unique_ptr<GameFolderWrite> write;
};

// Only reads, so it takes no game folders. The decoded tree is moved into the callback, and a
// failed decode passes null there.
class BdecodeThread : public ScriptWorker
{
public:
  BdecodeThread(const LorrowObject &cb, const IxPath &path) : ScriptWorker("Bdecoder", cb), path(path) {}
  ~BdecodeThread() override { stopAndJoin(); }
  void run() override
  {
    if (stopEvent.isSet())
      return;
    std::unique_ptr<IxBencode> tree = bdecodeWholeFile(path);
    postResult<ScriptCbOwnerBdecode>(std::move(tree));
  }

private:
  IxPath path;
};
} // namespace

// Unlike the other two jobs it runs without a callback too, since the removal is useful by itself.
// An empty folder name returns at once, with no callback.
void removeTree(const char *folder, const LorrowObject &callback)
{
  if (!*folder)
    return;
  IxPath f(folder);
  bool allowed = insideLauncherFolders("removeTree", f.str());
  std::unique_ptr<GameFolderWrite> write;
  // The folders are taken only for a path that passed the check. After either refusal the worker
  // still starts, so the script hears back in the same way as after a removal.
  if (allowed)
    allowed = takeGameFolders(write, "remove", f.str(), true);
  startScriptWorker(new RmRoutine(callback, f, allowed, std::move(write)));
}

// Without a callback, or when the source folder is missing, no job starts and nothing is called
// back. The source is only read, so the check and the hold concern the archive's path.
void zipFolder(const char *folder, const char *zip_path, const LorrowObject &callback)
{
  if (!*folder || !*zip_path || callback.IsNull())
    return;
  IxPath f(folder), z(zip_path);
  if (!IxFs::exists(f))
  {
    debug("Folder %s doesn't exist, nothing to zip", f.c_str());
    return;
  }
  bool allowed = insideLauncherFolders("zipFolder", z.str());
  std::unique_ptr<GameFolderWrite> write;
  if (allowed)
    allowed = takeGameFolders(write, "write", z.str(), false);
  startScriptWorker(new ZipThread(callback, f, z, allowed, std::move(write)));
}

void bdecodeFile(const char *path, const LorrowObject &callback)
{
  // The callback is the only way out for the decoded tree, so without one there is no work to do.
  if (!*path || callback.IsNull())
    return;
  startScriptWorker(new BdecodeThread(callback, IxPath(path)));
}
