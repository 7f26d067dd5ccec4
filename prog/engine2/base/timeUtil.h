#pragma once
// Monotonic time base, sleeping and local time.

#include <stdint.h>

void init_time_reference();
int64_t get_time_nsec();
int64_t time_ticks_per_second();
uint32_t get_time_usec_since(int64_t start_nsec);
// Milliseconds since the reference taken by init_time_reference.
uint32_t getCurTime();
inline int64_t usec_add_ms(int64_t usec, int ms) { return usec + int64_t(ms) * 1000; }
inline int64_t usec_to_ms(int64_t usec) { return usec / 1000; }

void sleep_ms(int ms);
void sleep_usec(uint64_t usec);

// Called after waits with (name or null, kind, waited microseconds).
enum
{
  WAIT_KIND_SPIN = 1,
  WAIT_KIND_RWLOCK_READ = 3,
  WAIT_KIND_SYNC_DELAYED = 5,
  WAIT_KIND_SLEEP = 6,
};
extern void (*wait_profiler_hook)(const char *name, int kind, uint32_t usec);

struct LocalTime
{
  uint16_t year, month, day, hour, minute, second, milliseconds;
};
// 0 and fills T; -1 for null; errno (or -1) when the time is unavailable.
int get_local_time(LocalTime *t);
