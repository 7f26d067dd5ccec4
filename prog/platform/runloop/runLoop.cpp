// A run loop of repeating timers for one thread. Callbacks run under the loop's mutex; missed firings
// are skipped, not queued.
#include "platform/runloop/runLoop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace platrl
{
using Clock = std::chrono::steady_clock;

// Runs timer callbacks on the thread that calls runOnce. A timer starts unattached in createTimer,
// and addTimer puts it into one loop's set; runOnce then sleeps until the earliest due time or
// until woken is set. Changes from other threads set woken under the mutex and notify the
// condition variable. Since that mutex is not recursive and is held during callbacks, a callback
// must not call functions that lock the same loop.
struct Timer
{
  Clock::time_point due;
  Clock::duration period;
  TimerCallback cb;
  void *ctx;
  RunLoop *loop = nullptr;
  bool valid = true;
};

struct RunLoop
{
  std::mutex m;
  std::condition_variable cv;
  std::set<Timer *> timers;
  bool woken = false;
};

// Zero, negative and NaN inputs all become a zero duration, meaning due at once.
static Clock::duration toDuration(double s)
{
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s > 0 ? s : 0));
}

RunLoop *createRunLoop() { return new RunLoop; }

void destroyRunLoop(RunLoop *loop)
{
  if (!loop)
    return;
  {
    // The inner block releases the mutex before delete destroys it. Timers in the set are
    // detached, not deleted; their creator still releases them.
    std::lock_guard<std::mutex> l(loop->m);
    for (Timer *t : loop->timers)
      t->loop = nullptr;
  }
  delete loop;
}

Timer *createTimer(double firstSeconds, double periodSeconds, TimerCallback cb, void *context)
{
  Timer *t = new Timer;
  t->due = Clock::now() + toDuration(firstSeconds);
  // A zero period is the mark by which runOnce recognises a timer that fires once.
  t->period = periodSeconds > 0 ? toDuration(periodSeconds) : Clock::duration::zero();
  t->cb = cb;
  t->ctx = context;
  return t;
}

void addTimer(RunLoop *loop, Timer *t)
{
  if (!loop || !t)
    return;
  {
    std::lock_guard<std::mutex> l(loop->m);
    // A timer that already has a loop is left alone, so it cannot end up in two sets.
    if (!t->valid || t->loop)
      return;
    t->loop = loop;
    loop->timers.insert(t);
    loop->woken = true;
  }
  loop->cv.notify_all();
}

void invalidateAndRelease(Timer *t)
{
  if (!t)
    return;
  RunLoop *loop = t->loop;
  if (loop)
  {
    // Callbacks run under the loop's mutex, so taking it waits out a running callback.
    std::lock_guard<std::mutex> l(loop->m);
    loop->timers.erase(t);
  }
  delete t;
}

void setNextFire(Timer *t, double fromNowSeconds)
{
  if (!t)
    return;
  RunLoop *loop = t->loop;
  if (!loop)
  {
    t->due = Clock::now() + toDuration(fromNowSeconds);
    return;
  }
  {
    std::lock_guard<std::mutex> l(loop->m);
    t->due = Clock::now() + toDuration(fromNowSeconds);
    loop->woken = true;
  }
  loop->cv.notify_all();
}

bool runOnce(RunLoop *loop, bool wait)
{
  std::unique_lock<std::mutex> l(loop->m);
  if (wait)
  {
    // Testing woken again after each wait absorbs spurious wakeups, and a wake-up sent before the
    // call is not lost.
    while (!loop->woken)
    {
      Clock::time_point next = Clock::time_point::max();
      for (Timer *t : loop->timers)
        if (t->due < next)
          next = t->due;
      if (next <= Clock::now())
        break;
      if (next == Clock::time_point::max())
        loop->cv.wait(l);
      else
        loop->cv.wait_until(l, next);
    }
  }
  loop->woken = false;
  bool handled = false;
  Clock::time_point now = Clock::now();
  // The loop walks a copy because a timer that fires once is erased from the real set on the way.
  std::set<Timer *> snapshot = loop->timers;
  for (Timer *t : snapshot)
  {
    if (t->due > now)
      continue;
    handled = true;
    // One call covers all missed periods: due at 10 with period 1 and now 12.5, the callback runs
    // once and due moves over 11 and 12 to 13.
    t->cb(t, t->ctx);
    if (t->period == Clock::duration::zero())
    {
      loop->timers.erase(t);
      t->due = Clock::time_point::max();
      continue;
    }
    // Missed firings are skipped, not queued.
    do
      t->due += t->period;
    while (t->due <= now);
  }
  return handled;
}

void wakeUp(RunLoop *loop)
{
  if (!loop)
    return;
  {
    std::lock_guard<std::mutex> l(loop->m);
    loop->woken = true;
  }
  loop->cv.notify_all();
}
} // namespace platrl
