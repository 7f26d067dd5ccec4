#pragma once
// Runs a body on a thread that may use only some of the CPUs the caller may use, as a process
// started under taskset would: code that sizes its thread pools from the affinity mask sees that many.
#include <functional>
#include <sched.h>
#include <thread>

namespace testutil
{
// CPUs the calling thread may use, by its affinity mask.
inline int allowedCpus()
{
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 0;
  return CPU_COUNT(&set);
}

// The body runs on a new thread limited to the first count CPUs of the caller's mask. False (and
// the body not run) when the caller has fewer or the mask could not be set.
inline bool runOnCpus(int count, const std::function<void()> &body)
{
  cpu_set_t mine, few;
  CPU_ZERO(&mine);
  CPU_ZERO(&few);
  if (count < 1 || sched_getaffinity(0, sizeof mine, &mine) != 0)
    return false;
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < count; c++)
    if (CPU_ISSET(c, &mine))
    {
      CPU_SET(c, &few);
      taken++;
    }
  if (CPU_COUNT(&few) < count)
    return false;
  bool pinned = false;
  std::thread t([&] {
    pinned = sched_setaffinity(0, sizeof few, &few) == 0;
    if (pinned)
      body();
  });
  t.join();
  return pinned;
}
} // namespace testutil
