// Content-pack natives: no project is created for an empty argument.
#include "launcher/content/contentPacks.h"

#include "ixvane/base/ixPath.h"
#include "launcher/base/bundlePaths.h"
#include "launcher/content/downloaderProject.h"
#include "launcher/base/launcherContext.h"

#include <set>
#include <string>

namespace
{
// Tests for null before looking at the first character, so null and "" are both treated as not
// given.
bool given(const char *s) { return s && *s; }
} // namespace

bool ixpExist(const char *folder, const char *project)
{
  if (!given(folder) || !given(project))
    return false;
  return DownloaderProject::get(project, folder).ixpExists();
}

// Goes through a static member, so it needs no project and creates none.
void setSeedingOn(bool on) { DownloaderProject::setSeedingOnAll(on); }

void enableContentPack(const char *folder, const char *project, const char *pack)
{
  if (given(folder) && given(project) && given(pack))
    DownloaderProject::get(project, folder).enablePack(pack);
}

void enableContentPacks(const char *folder, const char *project)
{
  if (!given(folder) || !given(project))
    return;
  // The request folder comes from the launcher's own game folder setting, resolved inside the
  // bundle. The folder argument only selects the project, so the two may differ.
  std::string gameFolder = getBundleResourcePath(launcher().values.gameFolder.c_str());
  DownloaderProject::get(project, folder).findContentPackRequests((IxPath(gameFolder) / "content").c_str());
}

void setPackPriority(const char *folder, const char *project, const char *pack, int priority)
{
  if (given(folder) && given(project) && given(pack))
    DownloaderProject::get(project, folder).setPackPriority(pack, priority);
}

int64_t getPackFilesSize(const char *folder, const char *project, const char *pack)
{
  // A missing argument answers 0, the same as a size of 0, so callers cannot tell the two apart.
  if (!given(folder) || !given(project) || !given(pack))
    return 0;
  return DownloaderProject::get(project, folder).getPackFilesSize(pack);
}

int64_t getPacksFilesSize(const char *folder, const char *project, const LorrowObject &packs)
{
  // A value that is not an array answers 0 without a look-up; a single pack name has to go through
  // getPackFilesSize.
  if (!given(folder) || !given(project) || packs.GetType() != OT_ARRAY)
    return 0;
  std::set<std::string> names;
  for (SQInteger i = 0, n = packs.Len(); i < n; i++)
  {
    LorrowObject item = packs.GetValue(i);
    // Elements that are not texts are skipped, not refused: "hd", "hd", 7 and "" ask for the size
    // of "hd" alone.
    if (item.GetType() == OT_STRING && item.ToString() && *item.ToString())
      names.insert(item.ToString());
  }
  return DownloaderProject::get(project, folder).getPacksFilesSize(names);
}
