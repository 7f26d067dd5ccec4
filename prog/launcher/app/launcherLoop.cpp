// The launcher's main program and its one message loop. Every pass of the loop pings the watchdog
// between pieces of work, so a long queue never passes for a hang. Between passes the loop sleeps until
// the application's wake-up (posted events and work, script callbacks, delayed actions, termination),
// the display or the next timer: after a pass that found work at most 50 ms, as work that is polled
// (transfers, HTTP requests, script cycle actions) wakes nobody; else at most 1 s.
#include "launcher/app/launcherLoop.h"

#include "engine2/base/debugLog.h"
#include "engine2/coreUtil/delayedAction.h"
#include "gameLibs/lorrow/http/httpRequests.h"
#include "gameLibs/lorrow/modules/bindWorkcycle.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixTimer.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/content/downloaderProject.h"
#include "launcher/app/launcherStartup.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/selfUpdater.h"
#include "launcher/window/sciterHost.h"

#include <algorithm>

static constexpr double BUSY_WAIT_S = 0.05;
static constexpr double IDLE_WAIT_S = 1.0;

bool launcherIdle()
{
  pingWatchdog();
  int queued = delayed_actions_pending();
  perform_delayed_actions();
  run_cycle_actions();
  bool ran = queued > 0;
  bool work;
  do
  {
    bool cb = scriptCbQueue().processOne();
    pingWatchdog();
    bool polled = DownloaderProject::pollAll();
    pingWatchdog();
    work = cb || polled;
    ran = ran || work;
  } while (work);
  return ran;
}

// Whether work is under way that is looked at rather than told.
static bool workUnderWay()
{
  return delayed_actions_pending() > 0 || httprequests::pending_request_count() > 0 || bindlorrow::workcycle_has_pending_work() ||
         !DownloaderProject::allIdle();
}

// Sleeps until the next pass is due; the wake-up is taken before the pass looks at its queues, so that
// whatever is posted during the pass wakes the next sleep at once.
static void waitForNextPass(bool busy)
{
  platapp::Application &app = platapp::Application::shared();
  double s = busy ? BUSY_WAIT_S : IDLE_WAIT_S;
  double timer = app.secondsToNextTimer();
  if (timer >= 0)
    s = std::min(s, timer);
  const ISciterAPI *api = SAPI();
  if (api && api->SciterWaitPending)
  {
    api->SciterWaitPending(platapp::Application::wakeFd(), unsigned(s * 1000 + 0.999));
    platapp::Application::takeWake();
  }
  else
    platapp::Application::waitForWork(s);
}

int launcherMain()
{
  set_delayed_action_queued_hook(platapp::Application::wakeLoop);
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
    bool busy = false;
    while (!launcher().process.stopMessageLoop && app.nextEvent(e))
    {
      busy = true;
      app.sendEvent(e);
      if (e.type == platapp::EVENT_KEY_DOWN)
        app.performKeyEquivalent(e);
    }
    busy = launcherIdle() || busy;
    busy = app.takeServed() || busy;
    if (!launcher().values.launcherHaveUpdate && !launcher().values.noStartapp && restartRequestTimer.checkFired() &&
        IxFs::exists(request))
    {
      launcher().values.launcherHaveUpdate = true;
      restartRequestTimer.stop();
      debug("Launcher restart request found");
    }
    if (!launcher().process.stopMessageLoop)
      waitForNextPass(busy || workUnderWay());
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
