// One line per native: launcherNatives.NAME = &function; (see scriptApi/nativeRegistry.h).
#include "launcher/shell/shellNatives.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixPath.h"
#include "launcher/scriptApi/launcherFolders.h"
#include "launcher/scriptApi/nativeRegistry.h"
#include "launcher/scriptApi/scriptMachine.h"
#include "launcher/shell/appWindow.h"
#include "launcher/shell/domNatives.h"
#include "launcher/shell/downloaderProject.h"
#include "launcher/shell/launcherState.h"
#include "launcher/shell/launcherStats.h"
#include "launcher/shell/logCleaner.h"
#include "launcher/shell/logFolder.h"
#include "launcher/shell/pageBehaviours.h"
#include "launcher/shell/selfUpdater.h"
#include "launcher/shell/steam.h"
#include "launcher/shell/systemShellNatives.h"

// The file natives may also change the log folder and the game folders of the open projects.
static void shellLauncherFolders(std::vector<std::string> &out)
{
  const char *log = get_log_file_path();
  if (log && *log)
    out.push_back(IxPath::folder(log).str());
  for (const DownloaderProject *p : DownloaderProject::all())
    out.push_back(p->path);
}

void installShellNatives()
{
  launcherFolderSource = &shellLauncherFolders;
  LauncherNatives &n = launcherNatives;

  // self-updater and restart
  n.exitToUpdateLauncher = &exitToUpdateLauncher;
  n.restartLauncher = &restartLauncher;

  // log folder and cleanup
  n.cleanupLogs = &cleanupLogsNative;
  n.getLauncherLogPath = &getLauncherLogPath;

  // store client
  n.is_launched_from_steam = &is_launched_from_steam;
  n.get_steam_appid = &get_steam_appid;

  // statistics
  n.statsdCount = &statsdCount;

  // system and process natives of the platform layer
  installSystemShellNatives();

  // window
  n.exit = &exitLauncher;
  n.setCaption = &setCaption;

  // DOM
  n.setControlState = &setControlState;
  n.getControlState = &getControlState;
  n.enable = &enable;
  n.disable = &disable;
  n.isEnabled = &isEnabled;
  n.check = &check;
  n.uncheck = &uncheck;
  n.isChecked = &isChecked;
  n.show = &show;
  n.hide = &hide;
  n.display = &display;
  n.isVisible = &isVisible;
  n.exists = &exists;
  n.setHtml = &setHtml;
  n.setHtmlRaw = &setHtml;
  n.setAttribute = &setAttribute;
  n.setAttributeRaw = &setAttribute;
  n.setStyleAttribute = &setStyleAttribute;
  n.setText = &setText;
  n.setTextRaw = &setText;
  n.setValueInt = &setValueInt;
  n.setValueReal = &setValueReal;
  n.setValueStr = &setValueStr;
  n.setValueBool = &setValueBool;
  n.setValue = &setValue;
  n.getValueBool = &getValueBool;
  n.getValueInt = &getValueInt;
  n.getValueStr = &getValueStr;
  n.getValueReal = &getValueReal;
  n.getValue = [](const char *id, const LorrowObject &) { return getValue(id); }; // the second argument is not used
  n.infoMessage = &infoMessage;
  n.infoMessageUtf = &infoMessage;
  n.errorMessage = &errorMessage;
  n.errorMessageUtf = &errorMessage;
  n.questMessage = &questMessage;
  n.questMessageUtf = &questMessage;

  // page behaviours
  n.updateCarousel = &updateCarousel;
}

void installScriptMachineHooks()
{
  scriptMachineHooks.pingWatchdog = &pingWatchdog;
  scriptMachineHooks.pollProjects = &DownloaderProject::pollAll;
  scriptMachineHooks.shutdownProjects = &DownloaderProject::shutdownAll;
}
