// The launcher's one context, built on first use so that no other static's start-up depends on it.
#include "launcher/base/launcherContext.h"

#include "engine2/base/fatalError.h"
#include "ixvane/base/ixWatchdog.h"

LauncherContext &launcher()
{
  static LauncherContext context;
  return context;
}

bool onLauncherMainThread() { return std::this_thread::get_id() == launcher().mainThread; }

void LauncherContext::reset()
{
  SK_ASSERT(onLauncherMainThread());
  process = LauncherProcess();
  values = LauncherValues();
  hooks = LauncherHooks();
  seams = LauncherSeams();
}

void pingWatchdog()
{
  if (launcher().process.watchdog)
    launcher().process.watchdog->ping();
}
