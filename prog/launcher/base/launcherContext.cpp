// The launcher's one context, built on first use so that no other static's start-up depends on it.
#include "launcher/base/launcherContext.h"

#include "ixvane/base/ixWatchdog.h"

LauncherContext &launcher()
{
  static LauncherContext context;
  return context;
}

void LauncherContext::reset()
{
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
