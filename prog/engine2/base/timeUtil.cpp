// Monotonic clock, sleeping with the wait-profiler hook, and local time.
#include "engine2/base/timeUtil.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

// Null while nothing listens, so it is tested before each call.
void (*wait_profiler_hook)(const char *name, int kind, uint32_t usec) = nullptr;

namespace
{
int64_t read_clock()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Taken at static initialization so getCurTime works early; the first init_time_reference call
// moves it, later ones do nothing.
int64_t time_reference = read_clock();
bool time_reference_taken = false;
} // namespace

void init_time_reference()
{
  if (time_reference_taken)
    return;
  time_reference = read_clock();
  time_reference_taken = true;
}

int64_t get_time_nsec() { return read_clock(); }
int64_t time_ticks_per_second() { return 1000000000; }
// The 32-bit result wraps after about 71.6 minutes, so use it for short spans only.
uint32_t get_time_usec_since(int64_t start_nsec) { return uint32_t((read_clock() - start_nsec) / 1000); }
// Wraps after about 49.7 days.
uint32_t getCurTime() { return uint32_t((read_clock() - time_reference) / 1000000); }

namespace
{
void sleep_ns(int64_t ns)
{
  timespec req{time_t(ns / 1000000000), long(ns % 1000000000)}, rem;
  // A signal ends nanosleep early; continuing with the remainder keeps the full duration.
  while (nanosleep(&req, &rem) != 0 && errno == EINTR)
    req = rem;
}
} // namespace

void sleep_ms(int ms)
{
  // Zero or less only yields the processor, and this path is not reported to the hook.
  if (ms <= 0)
  {
    sched_yield();
    return;
  }
  int64_t t0 = read_clock();
  sleep_ns(int64_t(ms) * 1000000);
  if (wait_profiler_hook)
    wait_profiler_hook(nullptr, WAIT_KIND_SLEEP, uint32_t((read_clock() - t0) / 1000));
}

void sleep_usec(uint64_t usec)
{
  if (usec == 0)
  {
    sched_yield();
    return;
  }
  sleep_ns(int64_t(usec) * 1000);
}

int get_local_time(LocalTime *t)
{
  if (!t)
    return -1;
  time_t now = time(nullptr);
  struct tm lt;
  if (now == time_t(-1) || !localtime_r(&now, &lt))
    return errno ? errno : -1;
  // struct tm counts years from 1900 and months from 0.
  t->year = uint16_t(lt.tm_year + 1900);
  t->month = uint16_t(lt.tm_mon + 1);
  t->day = uint16_t(lt.tm_mday);
  t->hour = uint16_t(lt.tm_hour);
  t->minute = uint16_t(lt.tm_min);
  t->second = uint16_t(lt.tm_sec);
  // time() has whole seconds only.
  t->milliseconds = 0;
  return 0;
}
