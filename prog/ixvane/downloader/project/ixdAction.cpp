// Action base: file selection, changed files against the previous package, archive walks.
// An archive entry is only handed on when its target stays inside the project folder.
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/project/ixdCleanup.h"
#include "ixvane/downloader/ixdFolderLock.h"
#include "ixvane/downloader/project/ixdProject.h"
#include <zip.h>

// Prepares an action's file selection and walks archives for it. ActionManager::run calls init()
// first, which loads the package and fills the selection bits, either from the wanted files or
// from the wanted files that differ from the previous package. processArchive() then opens an
// archive and passes its entries one by one to onArchiveEntry(). stopEvent, set from outside by
// the manager, is polled between steps and makes the current step return false. Package entries
// are read under the project's ixpLock, and failure texts go to the project's last error.
IxdProject::Action::Action(IxdProject *project, const std::string &name) : project(project), name(name) {}

IxdProject::Action::~Action() { IxLog::printf("%s destructor", name.c_str()); }

bool IxdProject::Action::init()
{
  if (!project->loadIxp(1))
  {
    // The text is copied inside the inner block so that ixpLock is released before
    // setLastErrorText() runs.
    std::string problem;
    {
      IxdProjectLockHold l(project->ixpLock);
      problem = project->ixpProblem;
    }
    project->setLastErrorText(problem);
    return false;
  }
  return selectFiles();
}

// Only logs and notifies. stopEvent is set by the manager's setPending() or cancel(), not here.
void IxdProject::Action::stop()
{
  IxLog::printf("Action \"%s\" stopped", name.c_str());
  project->notifyTerminated();
}

void IxdProject::Action::writesDone()
{
  // Null until the manager has locked the folder. It points to a local of ActionManager::run that
  // outlives the action, so the pointer holds until the action is deleted.
  if (folderLock)
    folderLock->markReading();
}

void IxdProject::Action::resizeBits(std::vector<uint32_t> &bits, uint64_t &count, uint64_t n)
{
  // assign() also zeroes words left from an earlier selection, so each call starts with nothing
  // selected.
  bits.assign(size_t((n + 3) / 4), 0);
  count = n;
}

bool IxdProject::Action::selectFiles()
{
  // selectChangedFiles() takes ixpLock again while it is held here, so the lock must let the same
  // thread enter twice.
  IxdProjectLockHold l(project->ixpLock);
  const std::vector<IxdIxpEntry> &entries = project->ixp.entries;
  resizeBits(selection, selectionCount, entries.size());
  if (project->changedFilesOnly)
  {
    if (!selectChangedFiles(selection, selectionCount, nullptr) || stopEvent.isSet())
    {
      // A stop also ends up here, but it says nothing about the previous package, so no text
      // blames that file.
      if (!stopEvent.isSet())
        project->setLastErrorText(
          project->previousIxpPathOrDefault().str() + " is needed to choose the changed files and cannot be used");
      return false;
    }
  }
  else
  {
    for (size_t i = 0; i < entries.size(); i++)
      if (project->isFileWanted(entries[i]))
        setBit(selection, i);
  }
  if (!project->skippedFilesLogged)
    for (size_t i = 0; i < entries.size(); i++)
      if (!isSelected(i))
        IxLog::printf("Skipped file %s", entries[i].path.c_str());
  project->skippedFilesLogged = true;
  return true;
}

bool IxdProject::Action::selectChangedFiles(std::vector<uint32_t> &bits, uint64_t &bitCount, IxdIxpData *previous)
{
  IxdProjectLockHold l(project->ixpLock);
  const std::vector<IxdIxpEntry> &entries = project->ixp.entries;
  resizeBits(bits, bitCount, entries.size());
  // Stands in when the caller passes no previous and so has no use for the loaded old package.
  IxdIxpData temporary;
  IxdIxpData &prev = previous ? *previous : temporary;
  if (!loadPreviousIxp(prev) || stopEvent.isSet())
    return false;
  // Twins that differ only in case are two files where the volume keeps them apart.
  std::map<std::string, size_t, IxdPathLess> changed(pathOrderOf(project->folder));
  for (size_t i = 0; i < entries.size(); i++)
    if (project->isFileWanted(entries[i]))
      changed[entries[i].path] = i;
  // Starts from all wanted files and strikes out those with an equal hash. With new a:1, b:2, c:3
  // and old a:1, b:9, only a is erased, so bits 1 and 2 get set. Files found only in the old
  // package match nothing and are ignored.
  for (const IxdIxpEntry &old : prev.entries)
  {
    auto it = changed.find(old.path);
    if (it != changed.end() && entries[it->second].hash == old.hash)
      changed.erase(it);
  }
  if (stopEvent.isSet())
    return false;
  // Bits are set only after the last stop check, so a false return leaves them all zero.
  for (const auto &[path, index] : changed)
    setBit(bits, index);
  return true;
}

bool IxdProject::Action::loadPreviousIxp(IxdIxpData &out)
{
  IxPath path = project->previousIxpPathOrDefault();
  if (!IxFs::exists(path))
  {
    IxLog::printf("File %s doesn't exist", path.c_str());
    return false;
  }
  if (stopEvent.isSet())
    return false;
  if (!loadIxpFile(path, out, 0))
  {
    IxLog::printf("Couldn't load %s", path.c_str());
    return false;
  }
  return true;
}

// An entry name that could leave the archive's folder: absolute or with a ".." component.
static bool isUnsafeEntryName(const std::string &name)
{
  std::string n = IxStr::replaceChar(name, '\\', '/');
  if (n.empty() || n[0] == '/' || n[0] == '~')
    return true;
  size_t start = 0;
  for (;;)
  {
    size_t slash = n.find('/', start);
    // Compares a whole component, not a substring: in "a/../b" the part from 2 to 4 equals ".."
    // and is refused, while "a..b" passes.
    if (n.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0)
      return true;
    if (slash == std::string::npos)
      return false;
    start = slash + 1;
  }
}

// True only when the walk reaches the end. The first refused entry ends it, and entries handed on
// before that are not undone here.
bool IxdProject::Action::processArchive(const IxPath &path, int32_t kind)
{
  if (stopEvent.isSet())
    return false;
  project->setLastErrorText(std::string());
  IxLog::printf("Processing %s...", path.c_str());
  int err = 0;
  zip_t *zip = zip_open(path.c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &err);
  if (!zip)
  {
    IxLog::printf("Couldn't open %s, error %d", path.c_str(), err);
    return false;
  }
  zip_file_t *entry = nullptr;
  // Every return after the open goes through here, so the entry is closed before the archive it
  // belongs to.
  auto finish = [&](bool result) {
    if (entry)
      zip_fclose(entry);
    zip_close(zip);
    return result;
  };
  if (stopEvent.isSet())
    return finish(false);
  zip_int64_t count = zip_get_num_entries(zip, 0);
  IxLog::printf("%lld files in %s", (long long)count, IxPath::fileName(path.str()).c_str());
  IxPath archiveFolder = IxPath::folder(path.str());
  for (zip_int64_t i = 0; i < count; i++)
  {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, zip_uint64_t(i), 0, &st) != 0)
    {
      IxLog::printf("Couldn't read %s due to: %s", path.c_str(), zip_strerror(zip));
      return finish(false);
    }
    if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) || !st.name)
      continue;
    if (stopEvent.isSet())
      return finish(false);
    std::string entryName = st.name;
    IxPath target = IxPath::join(archiveFolder, entryName);
    // The target is built from the archive's own folder but checked against the project folder,
    // which may lie higher up.
    if (isUnsafeEntryName(entryName) || !pathStaysInside(project->folder, target))
    {
      IxLog::printf("Unsafe entry %s in %s", entryName.c_str(), path.c_str());
      project->appendLastErrorText("\n" + entryName);
      return finish(false);
    }
    entry = zip_fopen_index(zip, zip_uint64_t(i), 0);
    if (!entry)
    {
      zip_error_t *ze = zip_get_error(zip);
      IxLog::printf("Couldn't open file %s in %s. Error %d (%s)", st.name, path.c_str(), zip_error_code_zip(ze),
        zip_error_strerror(ze));
      return finish(false);
    }
    if (!stopEvent.isSet())
    {
      // The host may place the entry elsewhere; its path is used as given.
      if (IIxvane2String *replacement = project->unpackSection(target.c_str(), IxPath(entryName).c_str(), uint32_t(kind)))
      {
        // The text is copied before release(), since the pointer from getText() must not be used
        // afterwards.
        std::string text(replacement->getText() ? replacement->getText() : "", replacement->getLength());
        replacement->release();
        IxLog::printf("%s translated to %s", target.c_str(), text.c_str());
        target = IxPath(text);
      }
    }
    if (stopEvent.isSet())
      return finish(false);
    zip_file *handle = entry;
    bool goOn = onArchiveEntry(handle, target, st, kind);
    // Takes back what the call left in handle: if that is null, neither finish() nor the close
    // below touches the entry again.
    entry = handle;
    if (!goOn)
    {
      IxLog::printf("Stop processing %s", path.c_str());
      project->appendLastErrorText("\n" + target.str());
      return finish(false);
    }
    if (entry)
      zip_fclose(entry);
    entry = nullptr;
  }
  IxLog::printf("%s done", path.c_str());
  return finish(true);
}
