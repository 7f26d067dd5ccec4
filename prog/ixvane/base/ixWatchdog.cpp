// The hang watchdog's thread: one tick a second, and past the limit of seconds without a ping the
// terminate hook runs and the process ends, or the crash hook and a trap when no terminate hook is set.
#include "ixvane/base/ixWatchdog.h"
#include "ixvane/base/ixLog.h"

#include <unistd.h>

IxWatchdog::IxWatchdog(int32_t limit) : IxBetterThread("Watchdog thread"), limitSeconds(uint32_t(limit))
{
  tickTimer.start(1000);
}

IxWatchdog::~IxWatchdog() { stopAndJoin(); }

void IxWatchdog::run()
{
  for (;;)
  {
    if (stopEvent.isSet())
      return;
    tickTimer.waitFired(-1);
    if (enabled)
      unpingedSeconds++;
    if (stopEvent.isSet())
      return;
    uint32_t n = unpingedSeconds;
    if (n <= limitSeconds)
      continue;
    IxLog::printfUnlocked("Watchdog hasn't been pinged for %u seconds", n);
    TerminateHook th = terminateHook;
    if (!th)
    {
      if (CrashHook ch = crashHook)
        ch(this);
      __builtin_trap();
    }
    IxLog::printfUnlocked("Process terminated");
    th();
    _exit(100);
  }
}
