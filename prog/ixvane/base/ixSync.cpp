// The manual-reset event and the library's sleep. A wait ends at any set made after it began, even one
// reset again before the waiter woke.
#include "ixvane/base/ixSync.h"

#include <chrono>
#include <ctime>
#include <unistd.h>

void IxEvent::set()
{
  std::lock_guard<std::mutex> l(mutex);
  if (!flag)
  {
    flag = true;
    sets++;
  }
  cond.notify_all();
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

int32_t IxEvent::waitAny(IxEvent **events, int32_t count, uint32_t seconds)
{
  if (!events || count <= 0)
    return -1;
  uint32_t limit = seconds < WAIT_FOREVER_S ? seconds : WAIT_FOREVER_S;
  time_t start = time(nullptr);
  for (;;)
  {
    for (int32_t i = 0; i < count; i++)
      if (events[i] && events[i]->isSet())
        return i;
    if (uint64_t(time(nullptr) - start) >= limit)
      return -1;
    IxSys::sleepMs(50);
  }
}

void IxSys::sleepMs(int32_t ms)
{
  if (ms < 0)
    ms = 0;
  usleep(ms == 0 ? 30 : useconds_t(ms) * 1000);
}
