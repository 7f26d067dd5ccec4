// Layout compare. Moves go in two rounds: every source is first renamed to a temporary name
// beside itself, then each temporary to its target, so no move overwrites a file that a later
// move still needs (a swap of two paths ends with both in place).
#include "ixvane/downloader/actions/ixdCompare.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include <cstdio>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
struct Move
{
  size_t entry = 0; // current package index
  IxPath from, to;  // full paths
  IxPath temporary; // where the source waits between the rounds
  bool timeMatched = false;
};

// A name beside path that nothing uses yet.
IxPath temporaryBeside(const IxPath &path)
{
  static unsigned counter = 0;
  struct stat st;
  IxPath candidate;
  do
    candidate = IxPath(IxStr::format("%s.%d.%u.moving", path.c_str(), int(getpid()), counter++));
  while (lstat(candidate.c_str(), &st) == 0);
  return candidate;
}

int64_t statSize(const IxPath &path, int64_t &mtime)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return -1;
  mtime = int64_t(st.st_mtime);
  return int64_t(st.st_size);
}
} // namespace

IxdProject::IxpCompare::IxpCompare(IxdProject *project) : Action(project, ".ixp diff") {}

IxdProject::Action *newCompareAction(IxdProject *project) { return new IxdProject::IxpCompare(project); }

void IxdProject::IxpCompare::run()
{
  std::vector<uint32_t> changed;
  uint64_t changedCount = 0;
  IxdIxpData previous;
  if (!selectChangedFiles(changed, changedCount, &previous))
  {
    if (!stopEvent.isSet())
      project->notifyCompareDone(nullptr);
    return;
  }
  std::map<std::string, size_t> byHash;
  for (size_t i = 0; i < previous.entries.size(); i++)
    byHash[previous.entries[i].hash] = i;
  if (stopEvent.isSet())
    return;

  std::vector<IxdIxpEntry> entries = project->entriesSnapshot();
  const IxPath &root = project->folder;
  auto inside = [&](const IxPath &p) {
    if (pathStaysInside(root, p))
      return true;
    IxLog::printf("Couldn't use %s: a symbolic link leads out of %s", p.c_str(), root.c_str());
    return false;
  };

  // First round: each source goes aside. A stop ends the planning; what went aside is still
  // moved to its target below, so no temporary is left behind.
  std::vector<Move> moves;
  bool stopped = false;
  for (size_t i = 0; i < entries.size() && !stopped; i++)
  {
    if (!testBit(changed, changedCount, i))
      continue;
    auto found = byHash.find(entries[i].hash);
    if (found == byHash.end())
      continue;
    const IxdIxpEntry &old = previous.entries[found->second];
    if (!IxPath::differsNoCase(old.path, entries[i].path))
      continue;
    Move m;
    m.entry = i;
    m.from = IxPath::join(root, old.path);
    m.to = IxPath::join(root, entries[i].path);
    int64_t oldTime = 0;
    if (IxFs::exists(m.from) && inside(m.from) && inside(m.to))
    {
      statSize(m.from, oldTime);
      m.timeMatched = fileTimesEqual(oldTime, old.mtime, project->fileTimeRounding);
      m.temporary = temporaryBeside(m.from);
      if (rename(m.from.c_str(), m.temporary.c_str()) == 0)
        moves.push_back(m);
      else
        IxLog::printf("Couldn't rename file %s to %s", m.from.c_str(), m.to.c_str());
    }
    stopped = stopEvent.isSet();
  }

  uint32_t movedCount = 0;
  int64_t movedBytes = 0;
  for (const Move &m : moves)
  {
    if (!IxFs::moveFile(m.temporary, m.to, true))
    {
      IxLog::printf("Couldn't rename file %s to %s", m.from.c_str(), m.to.c_str());
      if (rename(m.temporary.c_str(), m.from.c_str()) != 0)
        IxLog::printf("Couldn't rename file %s to %s", m.temporary.c_str(), m.from.c_str());
      continue;
    }
    IxLog::printf("%s renamed to %s", m.from.c_str(), m.to.c_str());
    if (m.timeMatched)
      IxFs::setFileTime(m.to, time_t(entries[m.entry].mtime));
    changed[m.entry / 4] &= ~(1u << (m.entry % 4));
    movedCount++;
    int64_t t = 0;
    int64_t size = statSize(m.to, t);
    movedBytes += size > 0 ? size : 0;
  }
  if (stopped || stopEvent.isSet())
    return;
  if (movedCount)
    IxLog::printf("Moved %s of %u files", IxStr::formatSize(movedBytes, "GB", "MB", "KB", "B").c_str(), movedCount);

  IxdStrings *result = new IxdStrings;
  auto discard = [&] { result->release(); };
  for (size_t i = 0; i < entries.size(); i++)
  {
    if (!isSelected(i))
      continue;
    if (stopEvent.isSet())
      return discard();
    const IxdIxpEntry &e = entries[i];
    if (testBit(changed, changedCount, i))
    {
      result->items.push_back(e.path);
      continue;
    }
    IxPath full = IxPath::join(root, e.path);
    int64_t t = 0;
    if (statSize(full, t) != e.size)
    {
      result->items.push_back(e.path);
      continue;
    }
    if (stopEvent.isSet())
      return discard();
    if (fileTimesEqual(t, e.mtime, project->fileTimeRounding))
      continue;
    const IxdIxpEntry *before = previous.findEntry(e.path);
    if (before && fileTimesEqual(t, before->mtime, project->fileTimeRounding))
      continue;
    result->items.push_back(e.path);
  }
  project->notifyCompareDone(result);
}
