// Periodic timers served by one process-wide loop thread. The loop is built before the entry point:
// every user expects it to exist.
#include "ixvane/base/ixTimer.h"
#include "ixvane/base/ixLog.h"
#include "platform/runloop/runLoop.h"

#include <chrono>

namespace
{
IxMutex &registrationLock()
{
  static IxMutex m;
  return m;
}
// Guarded by registrationLock(). Nothing lowers it, so only the step from 0 to 1 starts the loop
// thread, which then serves all later timers.
unsigned registrationCount = 0;

IxTimer::IxTimerMacLoop &theLoop()
{
  static IxTimer::IxTimerMacLoop loop;
  return loop;
}
// Built before the entry point, as every user expects it to exist.
struct LoopInit
{
  LoopInit()
  {
    // Touched before the loop: function statics are destroyed in reverse order of construction, so
    // a lock first built here outlives the loop.
    registrationLock();
    theLoop();
  }
} loopInit;
} // namespace

void IxTimer::fireCallback(platrl::Timer *, void *ctx)
{
  IxTimer *t = static_cast<IxTimer *>(ctx);
  std::lock_guard<std::mutex> l(t->mutex);
  t->fired = true;
  t->fires++;
  t->cond.notify_one();
}

IxTimer::~IxTimer() { stop(); }

// Only queues the timer: run() creates the platform timer later on the loop thread and merely logs
// a failure, so true does not mean it is ticking. The loop lock is released before the
// registration lock is taken, so the two are not nested here.
bool IxTimer::start(uint32_t intervalMs)
{
  IxTimerMacLoop &loop = theLoop();
  bool running;
  {
    IxMutexLock l(loop.loopLock);
    running = platformTimer != nullptr;
    interval = intervalMs;
  }
  if (!running)
  {
    IxMutexLock r(registrationLock());
    if (registrationCount++ == 0)
      loop.start();
  }
  {
    IxMutexLock l(loop.loopLock);
    loop.pendingAdditions.insert(this);
  }
  loop.wakeUp();
  return true;
}

// The pending sets hold raw pointers, so the destructor relies on this to take the timer out of
// both. A second call finds platformTimer null and removes nothing.
void IxTimer::stop()
{
  IxTimerMacLoop &loop = theLoop();
  IxMutexLock l(loop.loopLock);
  loop.pendingAdditions.erase(this);
  loop.pendingReschedules.erase(this);
  if (platformTimer)
  {
    loop.removeTimer(this);
    platformTimer = nullptr;
  }
}

bool IxTimer::checkFired()
{
  std::lock_guard<std::mutex> l(mutex);
  bool f = fired;
  fired = false;
  return f;
}

// Counts only fires after the call: entered with fires at 5, it ends at 6, even if fired was
// already set. It leaves fired alone, so checkFired() can still report the same fire.
bool IxTimer::waitFired(int32_t ms)
{
  std::unique_lock<std::mutex> l(mutex);
  uint64_t start = fires;
  if (ms < 0)
  {
    cond.wait(l, [&] { return fires != start; });
    return true;
  }
  return cond.wait_until(l, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), [&] { return fires != start; });
}

bool IxTimer::reschedule()
{
  IxTimerMacLoop &loop = theLoop();
  {
    IxMutexLock l(loop.loopLock);
    if (!platformTimer)
      return false;
    loop.pendingReschedules.insert(this);
  }
  loop.wakeUp();
  return true;
}

void IxTimer::IxTimerLoop::run()
{
  // The lock is dropped before runOnce(), which may sleep; holding it would block start() and
  // stop() for that long.
  while (!stopEvent.isSet())
  {
    {
      IxMutexLock l(loopLock);
      for (IxTimer *t : pendingAdditions)
      {
        if (t->platformTimer || createTimer(t))
          addTimer(t);
        else
          IxLog::printf("Couldn't init timer");
      }
      // Timers that could not be created are dropped too, so they are not tried again until the
      // next start().
      pendingAdditions.clear();
    }
    if (stopEvent.isSet())
      break;
    {
      IxMutexLock l(loopLock);
      for (IxTimer *t : pendingReschedules)
        rescheduleTimer(t);
      pendingReschedules.clear();
    }
    if (stopEvent.isSet())
      break;
    runOnce();
  }
}

IxTimer::IxTimerMacLoop::IxTimerMacLoop() : runLoop(platrl::createRunLoop()) {}

IxTimer::IxTimerMacLoop::~IxTimerMacLoop()
{
  // The stop event comes before the wake-up, so the woken loop finds it set. The thread must end
  // before the run loop it uses is destroyed; if it never started, doneEvent is still set and the
  // wait returns at once.
  stopEvent.set();
  platrl::wakeUp(runLoop);
  waitDone(-1);
  platrl::destroyRunLoop(runLoop);
}

bool IxTimer::IxTimerMacLoop::createTimer(IxTimer *t)
{
  // Milliseconds to seconds: 250 gives 0.25.
  float secs = float(t->interval) / 1000.0f;
  t->platformTimer = platrl::createTimer(secs, secs, &IxTimer::fireCallback, t);
  return t->platformTimer != nullptr;
}

void IxTimer::IxTimerMacLoop::addTimer(IxTimer *t) { platrl::addTimer(runLoop, t->platformTimer); }

void IxTimer::IxTimerMacLoop::removeTimer(IxTimer *t) { platrl::invalidateAndRelease(t->platformTimer); }

void IxTimer::IxTimerMacLoop::rescheduleTimer(IxTimer *t)
{
  if (t->platformTimer)
    platrl::setNextFire(t->platformTimer, float(t->interval) / 1000.0f);
}

void IxTimer::IxTimerMacLoop::runOnce()
{
  // Sleeps until a timer is due or the pending sets change, then drains what is due.
  bool handled = platrl::runOnce(runLoop, true);
  // Ends at the first pass that handled nothing, which brings run() back to the stop event and the
  // pending sets.
  while (handled)
    handled = platrl::runOnce(runLoop, false);
}

void IxTimer::IxTimerMacLoop::wakeUp() { platrl::wakeUp(runLoop); }
