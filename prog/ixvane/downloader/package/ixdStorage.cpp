// Shared installations registry and its loader thread. The scan parses packages without holding the lock.
#include "ixvane/downloader/package/ixdStorage.h"

#include "engine2/base/fatalError.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/ixdIxp.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr mode_t REGISTRY_FOLDER_MODE = 0700;
constexpr mode_t REGISTRY_FILE_MODE = 0600;

// An existing folder gets the chmod as well as a new one, so a looser mode left from before is
// narrowed. With parents, only the last folder is treated this way.
bool make_private_folder(const IxPath &p, bool with_parents)
{
  bool ok = IxFs::isFolder(p) || (with_parents ? IxFs::createFolders(p) : IxFs::createFolder(p));
  if (ok)
    chmod(p.c_str(), REGISTRY_FOLDER_MODE);
  return ok;
}
} // namespace

bool IxdStorage::makeRegistryFolder(const IxPath &folder) { return make_private_folder(folder, true); }

// Folders that differ only in case are neither less nor greater, so the path decides. The time is
// no part of the key: a set keeps one entry for a folder and path, however often they are scanned.
bool IxdSharedFile::operator<(const IxdSharedFile &o) const
{
  if (IxStr::lessNoCase(folder, o.folder))
    return true;
  if (IxStr::lessNoCase(o.folder, folder))
    return false;
  return IxStr::lessNoCase(path, o.path);
}

IxPath IxdStorage::folderFor(const std::string &registry_root)
{
  if (!registry_root.empty())
    return IxPath(registry_root);
  IxPath home = IxFs::homeFolder();
  // The empty path means there is no registry: registering, queueing and scanning then return at
  // once.
  if (home.empty())
    return IxPath();
  return IxPath::join(IxPath::join(IxPath::join(home, "My Games"), "Morvane"), "downloads");
}

IxdStorage::IxdStorage(const std::string &registry_root) : projectsLoader(*this)
{
  folder = folderFor(registry_root);
  if (!folder.empty())
    makeRegistryFolder(folder);
  IxLog::printf(".ixp DB folder %s", folder.c_str());
}

IxdStorage::~IxdStorage()
{
  SK_ASSERT(std::this_thread::get_id() == owner);
  // This only signals. The join comes in the loader's destructor, which runs before those of files
  // and lock because the loader is declared after them, so a scan still ending can use both.
  stop();
}

IxPath IxdStorage::registryFile(const std::string &install_folder, const std::string &name) const
{
  // The hash turns a whole path into one file name of fixed form, the same for the same folder
  // each time. The text hashed is the text registerProject stores in the file.
  const std::string text = IxPath(install_folder).str();
  return IxPath::join(IxPath::join(folder, name), sha1Hex(text.data(), text.size()));
}

void IxdStorage::registerProject(const std::string &install_folder, const std::string &name)
{
  if (install_folder.empty() || name.empty() || folder.empty())
    return;
  const IxPath file = registryFile(install_folder, name);
  if (IxFs::exists(file))
    return;
  const IxPath sub = IxPath::join(folder, name);
  if (!make_private_folder(sub, false))
  {
    IxLog::printf("Couldn't create folder %s", sub.c_str());
    return;
  }
  IxBencoder b;
  b.root["folder"].setString(IxPath(install_folder).str());
  // Written beside the name folders and renamed into place: a scan (of this process or another)
  // that read the file half written would find it broken and delete it.
  const IxPath temp = IxFs::uniqueName(IxPath::join(folder, "." + IxPath::fileName(file.str()).str()));
  // The mode is set before the rename, so the file has it from the moment it shows under its final
  // name. A step that fails skips those after it.
  if (!b.saveFile(temp.str()) || chmod(temp.c_str(), REGISTRY_FILE_MODE) != 0 || rename(temp.c_str(), file.c_str()) != 0)
  {
    IxLog::printf("Couldn't save file %s, errno %d", file.c_str(), errno);
    IxFs::deleteFile(temp);
  }
}

void IxdStorage::queueScan(const std::string &name)
{
  if (folder.empty())
    return;
  // Queued before the start, so that a new thread finds the name on its first look.
  projectsLoader.push(name);
  if (projectsLoader.isDone())
    projectsLoader.start();
}

std::string IxdStorage::findCopy(const std::string &hash, const std::string &exclude_folder, int64_t size)
{
  IxMutexLock l(lock);
  auto it = files.find(hash);
  if (it == files.end())
    return std::string();
  for (const IxdSharedFile &f : it->second)
  {
    if (IxStr::equalsNoCase(f.folder, exclude_folder))
      continue;
    const IxPath p = IxPath::join(IxPath(f.folder), f.path);
    // The map only tells what a scan saw. The file may have changed since, so its size and time
    // are checked on disk now; its content is not hashed here.
    if (IxFs::exists(p) && !IxFs::isFolder(p) && IxFs::fileSize(p) == size &&
        fileTimesEqual(int64_t(IxFs::fileTime(p)), f.mtime, false))
      return p.str();
  }
  return std::string();
}

void IxdStorage::stop()
{
  SK_ASSERT(std::this_thread::get_id() == owner);
  // The order matters: woken before stopEvent is set, the loader could reset wake, find neither
  // stop nor work, and wait out LOADER_IDLE_MS.
  projectsLoader.stopEvent.set();
  projectsLoader.wake.set();
}

size_t IxdStorage::countFiles()
{
  IxMutexLock l(lock);
  size_t n = 0;
  for (auto &f : files)
    n += f.second.size();
  return n;
}

bool IxdStorage::idle() { return projectsLoader.idle(); }

void IxdStorage::scanProject(const std::string &name)
{
  SK_ASSERT(std::this_thread::get_id() == owner || projectsLoader.onItsThread());
  if (folder.empty())
    return;
  const IxPath sub = IxPath::join(folder, name);
  if (!IxFs::isFolder(sub))
    return;
  IxStringSetNoCase list;
  IxFs::listFiles(list, sub, "*", false);
  for (const std::string &reg : list)
  {
    IxBencode parser;
    std::string install;
    bool ok = parser.loadFile(reg);
    if (ok)
    {
      const IxParserVal &v = parser.root.get("folder");
      if (v.isString())
        install.assign(v.bytes().begin(), v.bytes().end());
      ok = !install.empty() && IxFs::isFolder(IxPath(install));
    }
    IxdIxpData ixp;
    IxPath ixp_path;
    if (ok)
    {
      ixp_path = IxPath::join(IxPath(install), name + ".ixp");
      if (projectsLoader.stopEvent.isSet())
        return;
      ok = loadIxpFile(ixp_path, ixp, 0);
      // A stop during the parse returns here, ahead of the deletion below, so a parse that was cut
      // short does not cost the installation its registry file.
      if (projectsLoader.stopEvent.isSet())
        return;
    }
    if (!ok)
    {
      IxLog::printf("Folder %s from %s doesn't exist or have no proper .ixp file", install.c_str(), reg.c_str());
      IxFs::deleteFile(IxPath(reg));
      continue;
    }
    size_t before = countFiles();
    {
      IxMutexLock l(lock);
      for (const IxdIxpEntry &e : ixp.entries)
        files[e.hash].insert(IxdSharedFile{IxPath(install).str(), e.path, e.mtime});
    }
    size_t after = countFiles();
    if (after > before)
      IxLog::printf("Registered %zu files from %s", after - before, ixp_path.c_str());
  }
}

IxdStorage::ProjectLoader::~ProjectLoader()
{
  // the thread uses this object: it must be gone before the members are
  stopEvent.set();
  wake.set();
  stopAndJoin();
}

void IxdStorage::ProjectLoader::push(const std::string &name)
{
  {
    IxMutexLock l(queueLock);
    queue.push_back(name);
  }
  wake.set();
}

bool IxdStorage::ProjectLoader::idle()
{
  IxMutexLock l(queueLock);
  // The loader takes a name and raises scanning under one hold of this lock, so a name in its
  // hands is not mistaken for idle.
  return queue.empty() && !scanning;
}

void IxdStorage::ProjectLoader::run()
{
  thread = std::this_thread::get_id();
  while (!stopEvent.isSet())
  {
    std::string name;
    {
      IxMutexLock l(queueLock);
      if (!queue.empty())
      {
        name = queue.front();
        queue.pop_front();
        SK_ASSERT(!scanning); // one scan at a time, on this thread
        scanning = true;
      }
    }
    if (name.empty())
    {
      // A push or the stop wakes the loader (a push after the look above leaves the event set); the
      // time-out is only a bound.
      wake.wait(LOADER_IDLE_MS);
      // A push that came before this reset has already queued its name, and a stop has already set
      // stopEvent, so the next turn of the loop sees either one although the event is cleared.
      wake.reset();
      continue;
    }
    storage.scanProject(name);
    IxMutexLock l(queueLock);
    scanning = false;
  }
}
