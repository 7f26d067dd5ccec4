// Bundle placement of unpacked entries.
#include "launcher/services/bundleUnpack.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixPath.h"
#include "ixvane/downloader/ixdFiles.h"

#include <cstring>

// Maps an archive entry to its full path in an application bundle and clears leftovers from a
// bundle folder the first time an entry goes into it. start() rearms the three folder flags and
// forgets earlier paths; placeBundleEntry trips a flag, empties that folder and records each path
// it hands out; finish() sets the flags again, so later placements delete nothing. The mutex
// guards the set of placed paths, while placeBundleEntry changes the flags atomically outside it.
void BundleCleaning::start()
{
  std::lock_guard<std::mutex> l(lock);
  placed.clear();
  frameworks = macos = contents = false;
}

void BundleCleaning::finish() { frameworks = macos = contents = true; }

const char *bundleSubfolder(uint32_t unpackType)
{
  switch (unpackType)
  {
    case 1: return "Contents/Frameworks";
    case 2: return "Contents/MacOS";
    case 3: return "Contents/_CodeSignature";
    case 4: return "Contents";
    default: return "Contents/Resources";
  }
}

namespace
{
// An archive names its entries relatively: nothing that could lead out of the bundle folder.
bool safeEntryName(const char *entry)
{
  if (!entry || !*entry || entry[0] == '/' || strchr(entry, '\\'))
    return false;
  // Drive prefixes such as "C:x" are refused too. For a one-letter name entry[1] is the
  // terminating null, so the read stays in bounds.
  if (((entry[0] >= 'A' && entry[0] <= 'Z') || (entry[0] >= 'a' && entry[0] <= 'z')) && entry[1] == ':')
    return false;
  // Whole components are compared: "a/../b" is refused, "a..b" passes.
  for (const std::string &part : IxStr::split(std::string(entry), '/'))
    if (part == "..")
      return false;
  return true;
}

void emptyFolder(const IxPath &folder, BundleCleaning &cleaning)
{
  IxStringSetNoCase files;
  IxFs::listFiles(files, folder, "*", true);
  std::lock_guard<std::mutex> l(cleaning.lock);
  for (const std::string &f : files)
  {
    if (cleaning.placed.count(f))
      continue;
    if (IxFs::deleteFile(IxPath(f)))
      debug("Removed obsolete file %s", f.c_str());
    else
      debug("Couldn't delete file %s", f.c_str());
  }
}
} // namespace

std::string placeBundleEntry(const std::string &bundle, const char *entry, uint32_t unpackType, BundleCleaning &cleaning)
{
  IxPath folder = IxPath(bundle) / bundleSubfolder(unpackType);
  if (!safeEntryName(entry))
  {
    debug("Unsafe bundle entry %s refused", entry ? entry : "");
    return std::string();
  }
  IxPath target = IxPath(folder) / entry;
  // A folder that is missing is created below and its flag stays unset. The next entry of that
  // type then finds the folder and empties it, and only the placed set keeps the first entry's
  // file.
  if (IxFs::isFolder(folder))
  {
    std::atomic<bool> *flag = unpackType == 1   ? &cleaning.frameworks
                              : unpackType == 2 ? &cleaning.macos
                              : unpackType == 4 ? &cleaning.contents
                                                : nullptr;
    // exchange: one action thread empties each folder once, even if two entries race here.
    if (flag && !flag->exchange(true))
      emptyFolder(folder, cleaning);
  }
  else if (!IxFs::createFolders(folder))
  {
    debug("Couldn't create folder %s", folder.c_str());
    return std::string();
  }
  if (!pathStaysInside(folder, target))
  {
    debug("Unsafe bundle entry %s refused", entry);
    return std::string();
  }
  std::lock_guard<std::mutex> l(cleaning.lock);
  cleaning.placed.insert(target.str());
  return target.str();
}
