// Critical sections (recursive mutexes) and OS events on pthreads.
#include "engine2/base/critSec.h"
#include "engine2/base/osEvent.h"
#include "engine2/base/spinLock.h"
#include "engine2/base/timeUtil.h"

#include "engine2/base/fatalError.h"

#include <errno.h>
#include <string.h>
#include <time.h>

// Recursive, so a thread may enter again while inside; heldCount records that depth for
// release_critsec_fully. The name is ignored.
void create_critsec(CritSec *cs, const char *)
{
  if (!cs)
    return;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->heldCount = 0;
}

void destroy_critsec(CritSec *cs)
{
  if (!cs)
    return;
  pthread_mutex_destroy(&cs->mutex);
  memset((void *)cs, 0, sizeof(*cs));
}

void enter_critsec(CritSec *cs)
{
  pthread_mutex_lock(&cs->mutex);
  // Changed only by the owner while the mutex is held, so the mutex gives the ordering and a
  // relaxed update is enough.
  __atomic_add_fetch(&cs->heldCount, 1, __ATOMIC_RELAXED);
}

void leave_critsec(CritSec *cs)
{
  // Lowered before the unlock, because afterwards another thread may already own the section and
  // its count.
  __atomic_sub_fetch(&cs->heldCount, 1, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&cs->mutex);
}

bool try_enter_critsec(CritSec *cs)
{
  if (pthread_mutex_trylock(&cs->mutex) != 0)
    return false;
  __atomic_add_fetch(&cs->heldCount, 1, __ATOMIC_RELAXED);
  return true;
}

// Polls every 2 ms instead of blocking. With ms = 5 it tries at 5, 3, 1 and -1, so four times;
// zero or less means a single try.
bool try_enter_critsec_timed(CritSec *cs, int ms)
{
  for (;;)
  {
    int r = pthread_mutex_trylock(&cs->mutex);
    if (r == 0)
    {
      __atomic_add_fetch(&cs->heldCount, 1, __ATOMIC_RELAXED);
      return true;
    }
    if (r != EBUSY || ms <= 0)
      return false;
    sleep_ms(2);
    ms -= 2;
  }
}

int release_critsec_fully(CritSec *cs)
{
  // Read once, since each leave lowers it. The caller must own the section, or this is another
  // thread's depth; pass the result to reacquire_critsec to restore it.
  int n = __atomic_load_n(&cs->heldCount, __ATOMIC_RELAXED);
  for (int i = 0; i < n; i++)
    leave_critsec(cs);
  return n;
}

void reacquire_critsec(CritSec *cs, int n)
{
  for (int i = 0; i < n; i++)
    enter_critsec(cs);
}

void create_os_event(OsEvent *e, const char *name)
{
  int err = pthread_mutex_init(&e->mutex, nullptr);
  if (err == 0)
  {
    // timed waits run on the monotonic clock: a wall-clock jump must not
    // stretch or cut them
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    err = pthread_cond_init(&e->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (err)
      pthread_mutex_destroy(&e->mutex);
  }
  if (err)
  {
    // The error appears twice because %d and %x each take their own argument.
    FmtArg a[] = {make_fmt_arg_text(name ? name : ""), make_fmt_arg_int(err), make_fmt_arg_int(err)};
    fatal_error(__FILE__, __LINE__, true, "failed to create os event '%s' with error %d (0x%x)", a, 3);
  }
  e->isSet = 0;
}

int destroy_os_event(OsEvent *e)
{
  if (!e)
    return -1;
  int rc = pthread_cond_destroy(&e->cond);
  if (pthread_mutex_destroy(&e->mutex) != 0)
    return -2;
  return rc ? -1 : 0;
}

int set_os_event(OsEvent *e)
{
  if (!e)
    return -1;
  int err = pthread_mutex_lock(&e->mutex);
  if (err)
    return err;
  // The event is a flag, not a counter: two sets before a wait let only one waiter through.
  if (!e->isSet)
  {
    e->isSet = 1;
    err = pthread_cond_signal(&e->cond);
  }
  pthread_mutex_unlock(&e->mutex);
  return err;
}

int wait_os_event(OsEvent *e, uint32_t ms)
{
  if (!e)
    return -1;
  int err = pthread_mutex_lock(&e->mutex);
  if (err)
    return err;
  if (ms == OS_WAIT_IMMEDIATE)
    err = e->isSet ? 0 : ETIMEDOUT;
  else if (ms == OS_WAIT_INFINITE)
  {
    // Waking proves nothing by itself: wakeups can be spurious, or another waiter may have taken
    // the flag first.
    while (!e->isSet && err == 0)
      err = pthread_cond_wait(&e->cond, &e->mutex);
  }
  else
  {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += long(ms % 1000) * 1000000;
    // Carry into seconds, as tv_nsec must stay below one billion: 1500 ms added to 0.7 s gives 1.2
    // s of nanoseconds, stored as one more second and 0.2 s.
    if (deadline.tv_nsec >= 1000000000)
    {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000;
    }
    while (!e->isSet && err == 0)
      err = pthread_cond_timedwait(&e->cond, &e->mutex, &deadline);
    // The flag may be set just as the deadline passes; it outranks the timeout.
    if (e->isSet)
      err = 0;
  }
  // A successful wait consumes the event, so one set releases one waiter.
  if (err == 0)
    e->isSet = 0;
  pthread_mutex_unlock(&e->mutex);
  return err;
}

void spin_lock_init(SpinLock *l) { __atomic_store_n(&l->word, 0, __ATOMIC_RELEASE); }
void spin_lock_destroy(SpinLock *) {}
void spin_unlock(SpinLock *l) { __atomic_store_n(&l->word, 0, __ATOMIC_RELEASE); }

bool spin_try_lock(SpinLock *l)
{
  // Acquire on success pairs with the release store in spin_unlock, making the previous owner's
  // writes visible.
  int32_t expected = 0;
  return __atomic_compare_exchange_n(&l->word, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void spin_lock(SpinLock *l, const char *name)
{
  int64_t t0 = wait_profiler_hook ? get_time_nsec() : 0;
  for (unsigned attempt = 1; !spin_try_lock(l); attempt++)
  {
    // Attempts up to 8191 pause, up to 16383 yield, and later ones sleep 1 ms so a descheduled
    // owner can run.
    if (attempt < 8192)
      __builtin_ia32_pause();
    else if (attempt < 16384)
      sleep_ms(0);
    else
      sleep_ms(1);
  }
  if (wait_profiler_hook)
    wait_profiler_hook(name, WAIT_KIND_SPIN, get_time_usec_since(t0));
}
