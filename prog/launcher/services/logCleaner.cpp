// Files are taken oldest first; equal times are ordered by path without case.
#include "launcher/services/logCleaner.h"

#include "engine2/base/debugLog.h"
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixFs.h"
#include "launcher/base/launcherFolders.h"
#include "launcher/base/launcherContext.h"

#include <set>
#include <tuple>

// Deletes obsolete files by size, age and count, following a list of folder rules.
// cleanupLogsNative turns script arrays into rules and adds the launcher's folder roots,
// cleanupLogs drops rules that have no folder or limit, and a LogCleaner in the thread group runs
// the rest through runLogCleanup. Each rule first removes files that are too big or too old, then
// the oldest of the remainder until the count fits. The stop event is checked between files, so a
// rule can end half applied.
static constexpr int64_t BYTES_PER_MIB = 1048576;
static constexpr time_t SECONDS_PER_DAY = 86400;

namespace
{
struct FileEntry
{
  time_t mtime;
  std::string path;
  int64_t size;
  bool operator<(const FileEntry &o) const
  {
    // The path has to break ties: a set ordered by time alone would take two files of the same
    // second for duplicates and lose one.
    if (mtime != o.mtime)
      return mtime < o.mtime;
    return IxStr::lessNoCase(path, o.path);
  }
};
} // namespace

// Paths with their links resolved: a link below a root can lead anywhere.
static bool isBelowRoot(const std::string &path, const std::vector<std::string> &roots)
{
  // The slash check keeps "/data/logs2" from passing as below "/data/logs". A root of "/" is
  // skipped, since it would admit every absolute path.
  for (const std::string &r : roots)
    if (r != "/" && (path == r || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/')))
      return true;
  return false;
}

void runLogCleanup(const std::vector<LogCleanupRule> &rules, const std::vector<IxPath> &roots, time_t now, IxEvent *stop)
{
  auto stopped = [&] { return stop && stop->isSet(); };
  std::vector<std::string> realRoots;
  for (const IxPath &r : roots)
    if (!r.empty())
      realRoots.push_back(resolvedPath(r.str()));
  for (const LogCleanupRule &rule : rules)
  {
    if (stopped())
      return;
    // A copy, because collapseDots edits in place and the rules are const. The root check and the
    // listing then start from the same path.
    IxPath folder = rule.folder;
    IxPath::collapseDots(folder);
    if (!isBelowRoot(resolvedPath(folder.str()), realRoots))
    {
      debug("Refused %s: %s is outside the launcher's folders", "cleanupLogs", folder.c_str());
      continue;
    }
    debug("Looking for obsolete logs in %s...", folder.c_str());
    IxStringSetNoCase found;
    IxFs::listFiles(found, folder, "*", true);
    std::set<FileEntry> files;
    for (const std::string &f : found)
    {
      // The file's folder is resolved, not the file, so a link counts by where it lies and not by
      // its target.
      if (!isBelowRoot(resolvedPath(IxPath::folder(f).str()), realRoots))
        continue; // reached through a link that leaves the launcher's folders
      time_t t = IxFs::fileTime(IxPath(f));
      files.insert({t < 0 ? 0 : t, f, IxFs::fileSize(IxPath(f))});
    }
    for (auto it = files.begin(); it != files.end();)
    {
      if (stopped())
        return;
      // Widened before multiplying, so 4096 MiB does not overflow 32 bits. With a limit of 2, a
      // file of exactly 2097152 bytes stays.
      bool too_big = rule.maxSizeMiB > 0 && it->size > int64_t(rule.maxSizeMiB) * BYTES_PER_MIB;
      // A limit of 7 days puts the cutoff 604800 seconds before now; a file exactly that old
      // stays.
      bool too_old = rule.maxAgeDays > 0 && it->mtime < now - time_t(rule.maxAgeDays) * SECONDS_PER_DAY;
      if (!too_big && !too_old)
      {
        ++it;
        continue;
      }
      if (IxFs::deleteFile(IxPath(it->path)))
        debug("Obsolete file %s removed", it->path.c_str());
      // Dropped from the set even when deletion failed, so such a file does not count towards
      // maxFiles below.
      it = files.erase(it);
    }
    if (rule.maxFiles <= 0)
      continue;
    // With 12 files left and maxFiles 10, the excess is 2 and the two oldest go. A failed deletion
    // still uses up one of the excess; no newer file is taken instead.
    size_t excess = files.size() > size_t(rule.maxFiles) ? files.size() - size_t(rule.maxFiles) : 0;
    for (auto it = files.begin(); excess > 0 && it != files.end(); ++it, --excess)
    {
      if (stopped())
        return;
      if (IxFs::deleteFile(IxPath(it->path)))
        debug("Obsolete file %s removed", it->path.c_str());
    }
  }
}

// The thread owns its rules and roots, because cleanupLogs returns while the cleaning may still be
// running.
LogCleaner::LogCleaner(std::vector<LogCleanupRule> r, std::vector<IxPath> rt) :
  IxBetterThread("Obsolete log cleaner"), rules(std::move(r)), roots(std::move(rt))
{}

LogCleaner::~LogCleaner()
{
  // The body reads the rules: it must end before they go.
  stopAndJoin();
}

void LogCleaner::run() { runLogCleanup(rules, roots, time(nullptr), &stopEvent); }

void cleanupLogs(IxThreadGroup &group, const std::vector<LogCleanupRule> &rules, const std::vector<IxPath> &roots)
{
  std::vector<LogCleanupRule> kept;
  for (const LogCleanupRule &r : rules)
    if (!r.folder.empty() && (r.maxAgeDays || r.maxFiles || r.maxSizeMiB))
      kept.push_back(r);
  group.add(new LogCleaner(std::move(kept), roots));
}

void cleanupLogsNative(const LorrowObject &rules)
{
  std::vector<LogCleanupRule> list;
  if (rules.GetType() == OT_ARRAY)
    for (SQInteger i = 0;; i++)
    {
      LorrowObject entry = rules.GetValue(i);
      if (entry.IsNull())
        break;
      if (entry.GetType() != OT_ARRAY)
        continue;
      const char *folder = entry.GetValue(SQInteger(0)).ToString();
      LogCleanupRule r;
      r.folder = IxPath(folder ? folder : "");
      r.maxAgeDays = int32_t(entry.GetValue(SQInteger(1)).ToInteger());
      r.maxFiles = int32_t(entry.GetValue(SQInteger(2)).ToInteger());
      r.maxSizeMiB = int32_t(entry.GetValue(SQInteger(3)).ToInteger());
      list.push_back(r);
    }
  std::vector<IxPath> roots;
  for (const std::string &r : launcherFolderRoots())
    roots.push_back(IxPath(r));
  cleanupLogs(launcher().script.threads, list, roots);
}
