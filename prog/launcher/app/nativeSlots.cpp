// Each area fills its own slots (see scriptApi/nativeRegistry.h); scriptApi's are filled from the start.
#include "launcher/app/nativeSlots.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixPath.h"
#include "launcher/content/contentNativeSlots.h"
#include "launcher/content/downloaderProject.h"
#include "launcher/base/launcherFolders.h"
#include "launcher/scriptApi/scriptMachine.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/serviceNativeSlots.h"
#include "launcher/window/domNatives.h"
#include "launcher/window/windowNativeSlots.h"

static void openGameFolders(std::vector<std::string> &out)
{
  for (const DownloaderProject *p : DownloaderProject::all())
    out.push_back(p->path);
}

// The file natives may also change the log folder and the game folders of the open projects.
static void openLauncherFolders(std::vector<std::string> &out)
{
  const char *log = get_log_file_path();
  if (log && *log)
    out.push_back(IxPath::folder(log).str());
  openGameFolders(out);
}

// A page without the elements answers seeding off and the "production" circuit.
static bool pageSeedingOn() { return isChecked("seeding_on"); }
static const char *pageCircuit() { return getValueStr("curCircuitSel", "production"); }

void installLauncherNatives()
{
  DownloaderProject::alerts = {&errorMessage, &questMessage};
  DownloaderProject::page = {&pageSeedingOn, &pageCircuit};
  launcher().hooks.launcherFolders = &openLauncherFolders;
  launcher().hooks.gameFolders = &openGameFolders;
  installServiceNatives();
  installWindowNatives();
  installContentNatives();
}

void installScriptMachineHooks()
{
  scriptMachineHooks.pingWatchdog = {&pingWatchdog};
  scriptMachineHooks.poll = {&DownloaderProject::pollAll};
  scriptMachineHooks.shutdown = {&DownloaderProject::shutdownAll};
}
