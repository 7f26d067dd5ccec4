// The launcher's main program and its one message loop. Every pass of the loop pings the watchdog
// between pieces of work, so a long queue never passes for a hang.
#include "launcher/app/launcherLoop.h"

#include "engine2/base/debugLog.h"
#include "engine2/coreUtil/delayedAction.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixTimer.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/content/downloaderProject.h"
#include "launcher/app/launcherStartup.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/selfUpdater.h"

#include <unistd.h>

static constexpr useconds_t LOOP_SLEEP_US = 50000;

void launcherIdle()
{
  pingWatchdog();
  perform_delayed_actions();
  run_cycle_actions();
  bool work;
  do
  {
    bool cb = scriptCbQueue().processOne();
    pingWatchdog();
    bool polled = DownloaderProject::pollAll();
    pingWatchdog();
    work = cb || polled;
  } while (work);
}

int launcherMain()
{
  if (!initLauncher())
    return launcher().process.exitCode;
  if (launcher().process.restartPending)
  {
    runNewLauncher();
    return 0;
  }
  std::string request;
  getUpdaterPaths(nullptr, nullptr, &request);
  IxTimer restartRequestTimer;
  startRestartPollTimer(restartRequestTimer);

  platapp::Application &app = platapp::Application::shared();
  ClientAppDelegate *delegate = new ClientAppDelegate;
  app.setDelegate(delegate);
  app.cursorHidden = false;
  buildMainMenu();
  if (!completeInit())
  {
    launcher().process.exitCode = 1;
    return launcher().process.exitCode;
  }
  showMainWindow();

  debug("Message loop started");
  while (!launcher().process.stopMessageLoop)
  {
    platapp::Event e;
    while (!launcher().process.stopMessageLoop && app.nextEvent(e))
    {
      app.sendEvent(e);
      if (e.type == platapp::EVENT_KEY_DOWN)
        app.performKeyEquivalent(e);
    }
    launcherIdle();
    if (!launcher().values.launcherHaveUpdate && !launcher().values.noStartapp && restartRequestTimer.checkFired() &&
        IxFs::exists(request))
    {
      launcher().values.launcherHaveUpdate = true;
      restartRequestTimer.stop();
      debug("Launcher restart request found");
    }
    usleep(LOOP_SLEEP_US);
  }
  if (launcher().process.threeSecondTimer)
  {
    launcher().process.threeSecondTimer->invalidate();
    launcher().process.threeSecondTimer = nullptr;
  }
  debug("Message loop stopped");
  // The delegate stays: the platform may still report to it until the process ends.
  return launcher().process.exitCode;
}
