// Mounted files live in memory: each reader owns a copy of its bytes, a 32-bit count.
#include "launcher/base/fileManager.h"
#include <memory>
#include <atomic>
#include "launcher/base/launcherContext.h"
#include "engine2/coreUtil/delayedAction.h"
#include "engine2/base/platformInfo.h"
#include "launcher/base/nativeTextBuffer.h"
#include "launcher/base/zipSign.h"
#include "launcher/base/bundlePaths.h"

#include "engine2/base/debugLog.h"
#include "engine2/startup/localization.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixWatchdog.h"

#include <algorithm>
#include <cstring>
#include <zip.h>

// Turns zip archives and folders into one map of names to in-memory readers and answers lookups
// from it. Each mount resolves its source, applies its signature or folder check, then passes
// every readable file to store(), where a name mounted again gets the newer content. Lookups hand
// out the map's own reader, and readText expands localization markers into the single
// locTextBuffer. Worker threads queue their mount as a delayed action and wait for it, which keeps
// the map on the main thread without a lock.
static constexpr size_t ZIP_SCRATCH_INITIAL = 102400;
// Reader sizes are 32-bit signed counts.
static constexpr uint64_t MOUNT_SIZE_LIMIT = uint64_t(1) << 31;
static constexpr char LOC_MARKER[] = "@loc:";
static constexpr size_t LOC_MARKER_LEN = 5;

// One buffer for all managers and calls: a stream from readText must be finished with before the
// next readText or expandLocMarkers.
static std::vector<char> locTextBuffer;

void remountData()
{
  // This deletes every reader handed out so far, so none may be held across a remount. Folders are
  // mounted in list order, so a file present in two of them comes from the later one; mountFolder
  // still refuses them while allowFolders is off.
  launcherFileManager().unmountAll();
  if (!launcher().process.dataFolders.empty())
    for (const std::string &f : launcher().process.dataFolders)
      launcherFileManager().mountFolder("", IxPath(f));
  else
    launcherFileManager().mountZipFile("", IxPath(getBundleResourcePath("launcherr.dat")));
}

FileManager &launcherFileManager()
{
  static FileManager instance(true, false);
  return instance;
}

FileManager::FileManager(bool require_signatures, bool allow_folders) :
  requireSignatures(require_signatures), allowFolders(allow_folders)
{}

FileManager::~FileManager() { unmountAll(); }

void FileManager::unmountAll()
{
  // The map holds plain pointers that it owns, so they are deleted before clear() drops them.
  for (auto &f : files)
    delete f.second;
  files.clear();
}

void FileManager::store(const std::string &name, const void *data, size_t size)
{
  // The cast to int loses nothing because both callers turn away sizes of 2147483648 bytes
  // (MOUNT_SIZE_LIMIT) and above.
  MemGeneralLoadCB *reader = new MemGeneralLoadCB(data, int(size));
  // The map compares without case: "A.txt" and then "a.TXT" share one entry, which stays listed as
  // "A.txt".
  auto it = files.find(name);
  if (it == files.end())
    files.emplace(name, reader);
  else
  {
    // The entry keeps its first spelling; only the reader changes.
    delete it->second;
    it->second = reader;
  }
}

bool FileManager::mountZipFile(const char *prefix, const IxPath &path)
{
  if (!prefix)
    return false;
  // A relative archive path starts at the executable's folder, whereas mountFolder starts at the
  // current folder.
  IxPath resolved = IxPath::isAbsolute(path.str()) ? path : IxPath::join(IxPath::folder(IxFs::modulePath().str()), path.str());
  if (!IxFs::exists(resolved))
  {
    debug("File %s doesn't exist", resolved.c_str());
    return false;
  }
  debug("Mounting %s...", resolved.c_str());
  // Comes before zip_open, so an archive that fails the signature check is not parsed here at all.
  if (requireSignatures && !verifyZipFile(resolved.c_str()))
    return false;
  int err = 0;
  zip_t *archive = zip_open(resolved.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!archive)
  {
    debug("Couldn't open %s, error %d", resolved.c_str(), err);
    return false;
  }
  // Entries that cannot be read are logged and skipped, so a true result means the archive was
  // opened, not that every file in it was mounted.
  mountZipEntries(prefix, archive);
  zip_discard(archive); // read-only: nothing to write back
  return true;
}

bool FileManager::mountZipData(const char *prefix, const std::vector<uint8_t> &bytes)
{
  if (!prefix || bytes.empty())
    return false;
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip not to free the data: the source only borrows BYTES, which must stay
  // unchanged until the archive is discarded below.
  zip_source_t *src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src)
  {
    debug("Couldn't create %u bytes len zip buffer, error %d (%s)", (unsigned)bytes.size(), zip_error_code_zip(&ze),
      zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return false;
  }
  zip_t *archive = zip_open_from_source(src, ZIP_CHECKCONS, &ze);
  if (!archive)
  {
    debug("Couldn't open in-memory %d bytes size .zip file, error %d (%s)", (int)bytes.size(), zip_error_code_zip(&ze),
      zip_error_strerror(&ze));
    zip_error_fini(&ze);
    // A successful zip_open_from_source takes over the source; after a failure it is still ours to
    // free.
    zip_source_free(src);
    return false;
  }
  zip_error_fini(&ze);
  // Here the archive is already open, but no entry has been stored yet, so a failed check leaves
  // the map as it was.
  if (requireSignatures && !verifyZipBuffer(bytes))
  {
    zip_discard(archive);
    return false;
  }
  mountZipEntries(prefix, archive);
  zip_discard(archive);
  return true;
}

void FileManager::mountZipEntries(const char *prefix, zip_t *archive)
{
  // Shared by all entries and never shrunk, so its size says nothing about the current entry; only
  // the first st.size bytes count.
  std::vector<uint8_t> scratch(ZIP_SCRATCH_INITIAL);
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; i++)
  {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) ||
        !st.name)
    {
      debug("Couldn't retrieve information about file #%d in .zip", (int)i);
      continue;
    }
    // The entry's own name is read as a path first, so "./a" lands on "PREFIX/a" as it lands on "a" at the
    // root; a leading "~" is left for the join, which keeps it under the prefix as lookups do.
    std::string entry = st.name[0] == '~' ? std::string(st.name) : IxPath(st.name).str();
    std::string name = *prefix ? IxPath::join(IxPath(prefix), entry).str() : IxPath(st.name).str();
    zip_file_t *zf = zip_fopen_index(archive, zip_uint64_t(i), 0);
    if (!zf)
    {
      debug("Couldn't open %s in .zip", name.c_str());
      debug("Couldn't retrieve information about file #%d in .zip", (int)i);
      continue;
    }
    // An oversized entry skips the read loop and leaves through the failure branch below, which
    // also closes it.
    bool ok = st.size < MOUNT_SIZE_LIMIT;
    // The size is the archive's own claim: the buffer grows with the bytes that arrive, so a small
    // archive naming a huge size cannot make us reserve it.
    uint64_t got = 0;
    while (ok && got < st.size)
    {
      // Doubles up to the claimed size: an entry of 250000 bytes takes a fresh buffer from 102400
      // to 204800 and then to 250000. The loop condition keeps got below st.size, so the resize
      // always makes room.
      if (got == scratch.size())
        scratch.resize(size_t(std::min<uint64_t>(st.size, uint64_t(scratch.size()) * 2)));
      zip_int64_t n = zip_fread(zf, scratch.data() + got, scratch.size() - got);
      if (n <= 0)
        break;
      got += uint64_t(n);
    }
    // A stream that ends early leaves got below st.size, and one longer than its claim can carry
    // it above; either way the entry is dropped.
    ok = ok && got == st.size;
    if (!ok)
    {
      debug("Couldn't read %s from .zip", name.c_str());
      zip_fclose(zf);
      debug("Couldn't retrieve information about file #%d in .zip", (int)i);
      continue;
    }
    store(name, scratch.data(), size_t(st.size));
    debug("Mounted %s", name.c_str());
    zip_fclose(zf);
  }
}

bool FileManager::mountFolder(const char *prefix, const IxPath &folder)
{
  if (!prefix)
    return false;
  IxPath resolved = IxPath::isAbsolute(folder.str()) ? folder : IxPath::join(IxFs::currentFolder(), folder.str());
  if (!IxFs::exists(resolved))
  {
    debug("Couldn't mount folder %s, it doesn't exist", resolved.c_str());
    return false;
  }
  // Checked after the folder is known to exist, so the log tells a missing folder from a refused
  // one.
  if (!allowFolders)
  {
    debug("Couldn't mount folder %s: folder mounts are off", resolved.c_str());
    return false;
  }
  mountFolderFiles(prefix, resolved);
  return true;
}

void FileManager::mountFolderFiles(const char *prefix, const IxPath &folder)
{
  IxStringSetNoCase found;
  IxFs::listFiles(found, folder, "*", true);
  for (const std::string &file : found)
  {
    IxBytes bytes;
    // Unreadable or oversized files are left out without a message, and mountFolder still returns
    // true.
    if (!IxFs::readFile(IxPath(file), bytes) || bytes.size() >= MOUNT_SIZE_LIMIT)
      continue;
    // With the folder "/d" and the prefix "p", "/d/a/b.txt" is mounted as "p/a/b.txt".
    std::string rel = IxPath::relative(file, folder.str()).str();
    std::string name = *prefix ? IxPath::join(IxPath(prefix), rel).str() : IxPath(rel).str();
    store(name, bytes.data(), bytes.size());
    debug("Mounted %s", name.c_str());
  }
}

MemGeneralLoadCB *FileManager::getFile(const char *name)
{
  if (!name || !*name)
    return nullptr;
  // Mounted names went through IxPath as well, so both sides are spelled the same way.
  return findFile(IxPath(name));
}

MemGeneralLoadCB *FileManager::findFile(const IxPath &name)
{
  if (name.empty())
    return nullptr;
  auto it = files.find(name.str());
  if (it == files.end())
    return nullptr;
  // Everyone asking for a name shares one reader, so a second lookup also moves the first caller's
  // position back to the start.
  it->second->seekTo(0);
  return it->second;
}

void FileManager::expandLocMarkers(const char *text, size_t len, bool quote_guard)
{
  locTextBuffer.clear();
  // The scan stops at the first zero byte; the final copy goes to the full length.
  size_t scan_end = strnlen(text, len);
  std::string_view scan(text, scan_end);
  size_t from = 0;
  for (;;)
  {
    // In "1@loc:a@2" the marker is at 1, the key starts at 6, the closing "@" is at 7 and the scan
    // goes on from 8; if "a" translates to "X", the result is "1X2".
    size_t at = scan.find(LOC_MARKER, from);
    if (at == std::string_view::npos)
      break;
    size_t key_start = at + LOC_MARKER_LEN;
    size_t close = scan.find('@', key_start);
    if (close == std::string_view::npos)
      break; // unterminated: the marker and the rest are kept as they are
    locTextBuffer.insert(locTextBuffer.end(), text + from, text + at);
    std::string key(text + key_start, close - key_start);
    // An empty key, "@loc:@", disappears from the output.
    if (!key.empty())
    {
      const char *found = loc_text_of(get_loc_text_handle(key.c_str()));
      // An empty translation falls back to the key, so the text shows something.
      std::string value = *found ? found : key;
      // A quote in the translation could end a quoted string around the marker, so the key is put
      // in instead.
      if (quote_guard && value.find_first_of("'\"") != std::string::npos)
        value = key;
      locTextBuffer.insert(locTextBuffer.end(), value.begin(), value.end());
    }
    // Continues after the closing "@" in the source text, so markers inside a translation are not
    // expanded again.
    from = close + 1;
  }
  locTextBuffer.insert(locTextBuffer.end(), text + from, text + len);
}

const std::vector<char> &FileManager::locText() { return locTextBuffer; }

InPlaceMemLoadCB *FileManager::readText(MemGeneralLoadCB *reader, bool quote_guard)
{
  const char *data = reader ? (const char *)reader->getData() : nullptr;
  size_t len = reader ? size_t(reader->dataSize()) : 0;
  // No reader, no data or a leading zero byte gives an empty stream, not null. The clear is
  // needed, or the previous call's text would be returned.
  if (!data || !len || !data[0])
    locTextBuffer.clear();
  else
    expandLocMarkers(data, len, quote_guard);
  return new InPlaceMemLoadCB(locTextBuffer.data(), int(locTextBuffer.size()));
}

void FileManager::suspendWatchdog()
{
  // A plain flag, not a counter: one resume undoes any number of suspends. Without a watchdog both
  // calls do nothing.
  if (watchdog)
    watchdog->enabled = false;
}

void FileManager::resumeWatchdog()
{
  if (watchdog)
    watchdog->enabled = true;
}

bool mountDir(const char *prefix, const char *folder)
{
  // A separate switch from allowFolders; mountFolder checks that one too, so both must be on.
  if (!launcher().process.folderMountingAllowed)
  {
    debug("Mounting folder %s prohibited", folder ? folder : "");
    return false;
  }
  debug("Mounting folder %s to %s", prefix ? prefix : "", folder ? folder : "");
  // mountFolder would take "" as the root, but scripts have to name a prefix.
  if (!prefix || !*prefix)
  {
    debug("mountDir lost");
    return false;
  }
  if (!folder || !*folder || !launcher().process.fileManager)
    return false;
  return launcher().process.fileManager->mountFolder(prefix, IxPath(folder));
}

const char *getResource(const char *name)
{
  MemGeneralLoadCB *f = launcher().process.fileManager ? launcher().process.fileManager->getFile(name) : nullptr;
  if (!f || f->dataSize() <= 0)
    return setNativeText(nullptr, 0);
  return setNativeText((const char *)f->getData(), size_t(f->dataSize()));
}

// Runs MOUNT on the main thread as a delayed action and waits for its answer; false once the script
// side shuts down or CANCEL is set (a worker being stopped by the main thread, which then runs no actions).
// The action may run after the worker gave up: it keeps its own copies.
template <class Mount>
static bool mountOnMainThread(Mount mount, IxEvent *cancel)
{
  struct Answer
  {
    IxEvent done;
    std::atomic<bool> result{false};
  };
  // Owned by both the waiter and the queued action, so it outlives whichever finishes first.
  auto answer = std::make_shared<Answer>();
  queue_delayed_action(make_delayed_action([answer, mount]() {
    // The result has to be written before the event is set, since the waiter reads it as soon as
    // it sees done.
    answer->result = mount();
    answer->done.set();
  }));
  IxEvent *events[] = {&answer->done, &launcher().script.shutdownEvent, cancel};
  for (;;)
  {
    // Tested before shutdown and cancel, so a mount that has finished is reported even when one of
    // them is set too.
    if (answer->done.isSet())
      return answer->result;
    if (launcher().script.shutdownEvent.isSet() || (cancel && cancel->isSet()))
      return false;
    // Without CANCEL only two events are passed, which keeps the null third slot out of the wait.
    IxEvent::waitAny(events, cancel ? 3 : 2, 1);
  }
}

bool FileManager::mountZipDataFromWorker(const char *prefix, const std::vector<uint8_t> &bytes, IxEvent *cancel)
{
  // Waiting here would block the very thread that has to run the action.
  if (is_on_main_thread())
    return mountZipData(prefix, bytes);
  // Null and "" must stay distinct in the copy: mountZipData refuses null but mounts "" at the
  // root.
  bool hasPrefix = prefix != nullptr;
  std::string pre = prefix ? prefix : "";
  // BYTES is copied into the action, but the manager is captured as a bare pointer and must
  // outlive the queued action.
  return mountOnMainThread([this, hasPrefix, pre, bytes]() { return mountZipData(hasPrefix ? pre.c_str() : nullptr, bytes); },
    cancel);
}

bool FileManager::mountZipFileFromWorker(const char *prefix, const IxPath &path, IxEvent *cancel)
{
  if (is_on_main_thread())
    return mountZipFile(prefix, path);
  bool hasPrefix = prefix != nullptr;
  std::string pre = prefix ? prefix : "";
  // The archive is checked, opened and read when the action runs, so the file must still be there
  // then.
  return mountOnMainThread([this, hasPrefix, pre, path]() { return mountZipFile(hasPrefix ? pre.c_str() : nullptr, path); },
    cancel);
}
