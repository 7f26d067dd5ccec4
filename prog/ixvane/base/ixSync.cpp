// The manual-reset event and the library's sleep. A wait ends at any set made after it began, even one
// reset again before the waiter woke.
#include "ixvane/base/ixSync.h"

#include <chrono>
#include <ctime>
#include <unistd.h>

namespace
{
// Every set of any event, so that a wait for one of several sleeps until one is set instead of looking
// at them over and over. Never destroyed: threads may set events while the process ends.
struct AnySet
{
  std::mutex mutex;
  std::condition_variable cond;
  uint64_t sets = 0;
};
AnySet &anySet()
{
  static AnySet *a = new AnySet;
  return *a;
}
} // namespace

void IxEvent::set()
{
  {
    std::lock_guard<std::mutex> l(mutex);
    if (!flag)
    {
      flag = true;
      sets++;
    }
    cond.notify_all();
  }
  AnySet &a = anySet();
  {
    std::lock_guard<std::mutex> l(a.mutex);
    a.sets++;
  }
  a.cond.notify_all();
}

void IxEvent::reset()
{
  std::lock_guard<std::mutex> l(mutex);
  flag = false;
}

bool IxEvent::isSet()
{
  std::lock_guard<std::mutex> l(mutex);
  return flag;
}

bool IxEvent::wait(int32_t ms)
{
  std::unique_lock<std::mutex> l(mutex);
  if (flag)
    return true;
  uint64_t start = sets;
  if (ms < 0)
    cond.wait(l, [&] { return sets != start; });
  else if (ms > 0)
    cond.wait_until(l, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), [&] { return sets != start; });
  return flag;
}

namespace
{
int32_t waitAnyUntil(IxEvent **events, int32_t count, std::chrono::steady_clock::time_point end)
{
  if (!events || count <= 0)
    return -1;
  AnySet &a = anySet();
  for (;;)
  {
    // The count is taken before the look: a set after the look ends the wait.
    uint64_t seen;
    {
      std::lock_guard<std::mutex> l(a.mutex);
      seen = a.sets;
    }
    for (int32_t i = 0; i < count; i++)
      if (events[i] && events[i]->isSet())
        return i;
    std::unique_lock<std::mutex> l(a.mutex);
    if (!a.cond.wait_until(l, end, [&] { return a.sets != seen; }))
      return -1;
  }
}
} // namespace

int32_t IxEvent::waitAny(IxEvent **events, int32_t count, uint32_t seconds)
{
  uint32_t limit = seconds < WAIT_FOREVER_S ? seconds : WAIT_FOREVER_S;
  return waitAnyUntil(events, count, std::chrono::steady_clock::now() + std::chrono::seconds(limit));
}

int32_t IxEvent::waitAnyMs(IxEvent **events, int32_t count, int32_t ms)
{
  if (ms < 0)
    return waitAny(events, count, WAIT_FOREVER_S);
  return waitAnyUntil(events, count, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

void IxSys::sleepMs(int32_t ms)
{
  if (ms < 0)
    ms = 0;
  usleep(ms == 0 ? 30 : useconds_t(ms) * 1000);
}
