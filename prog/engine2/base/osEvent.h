#pragma once
// Auto-reset event: a successful wait clears it.

#include <pthread.h>
#include <stdint.h>

struct OsEvent
{
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  volatile int32_t isSet;
};

// Wait times in ms: 0 waits without limit, OS_WAIT_IMMEDIATE does not wait.
enum : uint32_t
{
  OS_WAIT_INFINITE = 0,
  OS_WAIT_IMMEDIATE = 0xFFFFFFFFu,
};

void create_os_event(OsEvent *e, const char *name = nullptr);
int destroy_os_event(OsEvent *e);
int set_os_event(OsEvent *e);
// 0 when set (and cleared), ETIMEDOUT when not, another error, -1 for null.
int wait_os_event(OsEvent *e, uint32_t ms);
