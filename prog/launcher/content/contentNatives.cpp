// The content natives of the page scripts. Each checks the folder and project name, then starts an
// operation of the project or sets one of its switches; none waits for the work. Main thread only.
#include "launcher/content/contentNatives.h"

#include "engine2/base/debugLog.h"
#include "ixvane/downloader/ixvane2Downloader.h"
#include "launcher/content/downloaderProject.h"
#include "launcher/base/nativeTextBuffer.h"

#include <cstring>

namespace
{
// The null test comes first, so an absent argument counts as an empty one and is not dereferenced.
bool empty(const char *s) { return !s || !*s; }

// Logs the native's line; false with "Wrong function parameters" when the folder or the project is empty.
bool startChecks(const char *line, const char *folder, const char *project)
{
  // The line is logged before the arguments are judged, so a refused call still leaves its name in
  // the log. Passing it through "%s" keeps a percent sign in it from being read as a format.
  debug("%s", line);
  if (empty(folder) || empty(project))
  {
    debug("Wrong function parameters");
    return false;
  }
  return true;
}

// One text gives one call and an array gives a call for each text in order; a value of another
// type gives none. This is more lenient than readMaskList, which refuses the whole value at the
// first element that is not a text.
template <class F>
void eachMask(const LorrowObject &mask, F &&f)
{
  if (mask.GetType() == OT_STRING)
    f(mask.ToString());
  else if (mask.GetType() == OT_ARRAY)
    for (SQInteger i = 0, n = mask.Len(); i < n; i++)
    {
      LorrowObject item = mask.GetValue(i);
      // elements that are not texts are skipped
      if (item.GetType() == OT_STRING)
        f(item.ToString());
    }
}
} // namespace

// Folder "games/one" and project "alpha" give games/one/alpha.ixp. A null project is joined as an
// empty text.
IxPath gameIxpPath(const char *folder, const char *project)
{
  IxPath p = IxPath::join(IxPath(folder), project ? project : "");
  IxPath::setExtension(p, "ixp");
  return p;
}

// The list is cleared first, so it never carries over earlier masks. After a false result it may
// be partly filled: "*.log" followed by the number 5 leaves "*.log" in it, so callers have to drop
// it. An empty array succeeds with an empty list.
bool readMaskList(const LorrowObject &value, std::vector<std::string> &list, bool nullAllowed)
{
  list.clear();
  if (value.IsNull() && nullAllowed)
    return true;
  if (value.GetType() == OT_ARRAY)
  {
    for (SQInteger i = 0, n = value.Len(); i < n; i++)
    {
      LorrowObject item = value.GetValue(i);
      if (item.GetType() != OT_STRING)
      {
        debug("File mask must be string");
        return false;
      }
      list.push_back(item.ToString());
    }
    return true;
  }
  if (value.GetType() == OT_STRING)
  {
    list.push_back(value.ToString());
    return true;
  }
  debug("Ignore mask must be array or string%s", nullAllowed ? " or null" : "");
  return false;
}

void checkFilesFast(const char *folder, const char *project, const LorrowObject &progress, const LorrowObject &checkResult,
  const LorrowObject &checkBroken)
{
  // The check stands before the look-up because get creates a project it does not find, and a
  // refused call should not leave one behind.
  if (!startChecks("Fast files check", folder, project))
    return;
  DownloaderProject::get(project, folder).checkFast(progress, checkResult, checkBroken);
}

void updateIxp(const char *folder, const char *project, const char *tag, const LorrowObject &progress, const LorrowObject &state,
  const LorrowObject &done, const LorrowObject &error)
{
  if (!startChecks("Update .ixp", folder, project))
    return;
  // The order changes here: the native takes progress, state, done, error, while the project takes
  // progress, done, error, state. All four have the same type, so the compiler would not notice a
  // swap. A null tag becomes empty, which makes the refresh ask for the package without a tag.
  DownloaderProject::get(project, folder)
    .updateIxp(gameIxpPath(folder, project), project, tag ? tag : "", progress, done, error, state);
}

// The callbacks arrive as named members of one object, where downloadFiles takes the same six as
// separate arguments.
void updateGameVersion(const char *folder, const char *project, const LorrowObject &callbacks)
{
  if (!startChecks("Update files", folder, project))
    return;
  // read before the look-up; a missing member is a null callback
  DownloaderProject::TransferCallbacks named{.progress = callbacks.GetValue("progress"),
    .state = callbacks.GetValue("state"),
    .done = callbacks.GetValue("done"),
    .error = callbacks.GetValue("error"),
    .status = callbacks.GetValue("status"),
    .pack = callbacks.GetValue("pack")};
  DownloaderProject::get(project, folder).update(named);
}

void uninstallGame(const char *folder, const char *project, const LorrowObject &progress, const LorrowObject &done,
  const LorrowObject &error)
{
  if (!startChecks("Uninstall files", folder, project))
    return;
  DownloaderProject::get(project, folder).uninstall(progress, done, error);
}

void downloadFiles(const char *folder, const char *project, const LorrowObject &progress, const LorrowObject &state,
  const LorrowObject &done, const LorrowObject &error, const LorrowObject &status, const LorrowObject &pack)
{
  if (!startChecks("Download files", folder, project))
    return;
  // The members are named because all six callbacks share one type, and a mix-up by position would
  // compile.
  DownloaderProject::get(project, folder)
    .download({.progress = progress, .state = state, .done = done, .error = error, .status = status, .pack = pack});
}

void forceSeeding(const char *folder, const char *project, const LorrowObject &status)
{
  if (!startChecks("Forced seeding", folder, project))
    return;
  DownloaderProject::get(project, folder).seed(status);
}

void purifyGame(const char *folder, const char *project, const LorrowObject &masks, const LorrowObject &ignoreMasks,
  const LorrowObject &done, const LorrowObject &error)
{
  if (!startChecks("Purify", folder, project))
    return;
  std::vector<std::string> m, ig;
  // The masks to purify are required, so null is refused for them, while null ignore masks mean an
  // empty list. Both are read before the look-up, so a bad mask starts nothing, and the second is
  // not read when the first fails.
  if (!readMaskList(masks, m, false) || !readMaskList(ignoreMasks, ig, true))
    return;
  DownloaderProject::get(project, folder).purify(done, m, ig, error);
}

// True only when p.project is set and its pause() reports success.
bool pauseDownload(const char *folder, const char *project)
{
  DownloaderProject &p = DownloaderProject::get(project, folder);
  return p.project && p.project->pause();
}

// The result does not tell whether anything was resumed: it is true even when p.project is null.
bool resumeDownload(const char *folder, const char *project)
{
  DownloaderProject &p = DownloaderProject::get(project, folder);
  if (p.project)
    p.project->resume();
  return true;
}

void stopDownload(const char *folder, const char *project) { DownloaderProject::get(project, folder).stop(); }

const char *getErrorDesc(const char *folder, const char *project)
{
  DownloaderProject &p = DownloaderProject::get(project, folder);
  const char *text = p.project ? p.project->getLastErrorText() : nullptr;
  // A null project or a null error text ends as an empty text of length 0, so strlen is never
  // given null.
  return setNativeText(text ? text : "", text ? strlen(text) : 0);
}

void ignoreRunningExe(const char *folder, const char *project, const char *exe)
{
  if (empty(folder) || empty(project) || empty(exe))
    return;
  DownloaderProject::get(project, folder).ignoreRunningExe(exe);
}

void addCleanupMask(const char *folder, const char *project, const LorrowObject &mask)
{
  if (empty(folder) || empty(project))
    return;
  DownloaderProject &p = DownloaderProject::get(project, folder);
  // The project is looked up once for the whole list, even if the value then turns out to hold no
  // text.
  eachMask(mask, [&](const char *m) { p.addCleanupMask(m); });
}

void addCleanupIgnoreMask(const char *folder, const char *project, const LorrowObject &mask)
{
  if (empty(folder) || empty(project))
    return;
  DownloaderProject &p = DownloaderProject::get(project, folder);
  eachMask(mask, [&](const char *m) { p.addCleanupIgnoreMask(m); });
}

void ignoreFileTimeInFastCheck(const char *folder, const char *project)
{
  if (empty(folder) || empty(project))
  {
    debug("Wrong function parameters");
    return;
  }
  DownloaderProject::get(project, folder).ignoreFileTimeInFastCheck();
}

void forceFileTimeInFastCheck(const char *folder, const char *project)
{
  if (empty(folder) || empty(project))
  {
    debug("Wrong function parameters");
    return;
  }
  DownloaderProject::get(project, folder).forceFileTimeInFastCheck();
}

// Only registers the handler; a call with an empty section or mount is dropped without a log line.
// The package refresh runs the project's zip section handling after comparing layouts, so a
// handler meant for that pass has to be set before it.
void ixpSectionZipHandler(const char *folder, const char *project, const char *section, const char *mount,
  const LorrowObject &callback)
{
  if (empty(folder) || empty(project) || empty(section) || empty(mount))
    return;
  DownloaderProject::get(project, folder).setZipSectionHandler(section, mount, callback);
}

// Runs the handling on request, outside a package refresh. False covers empty arguments as well as
// the project's own refusal.
bool ixpHandleZipSection(const char *folder, const char *project)
{
  if (empty(folder) || empty(project))
    return false;
  return DownloaderProject::get(project, folder).handleZipSectionsIfReady();
}

void forceWin32(const char *folder, const char *project)
{
  if (empty(folder) || empty(project))
    return;
  DownloaderProject::get(project, folder).forceWin32();
}
