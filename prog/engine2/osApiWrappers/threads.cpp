// TlThread on pthreads: start, terminate request and join, and the list that terminate_all_threads walks.
#include "engine2/base/debugLog.h"
#include "engine2/base/osEvent.h"
#include "engine2/base/spinLock.h"
#include "engine2/osApiWrappers/threads.h"
#include "engine2/base/timeUtil.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <vector>

// Runs TlThread objects on pthreads and keeps the started ones in a linked list guarded by a spin
// lock. start() claims the object through its atomic state, links it and creates the thread;
// threadProc runs execute() and marks the state finished; terminate() raises the stop flag, joins
// or detaches, then unlinks the object and makes it startable again. Stopping is cooperative:
// nothing here kills a thread, so a body has to watch the flag. terminate_all_threads applies the
// same steps to copies of the list.
static constexpr size_t MIN_THREAD_STACK = 262144;

struct TlThreadList
{
  SpinLock lock;
  TlThread *head = nullptr, *tail = nullptr;
  TlThreadList() { spin_lock_init(&lock); }

  void append(TlThread *t)
  {
    spin_lock(&lock);
    t->nextActive = nullptr;
    if (tail)
      tail->nextActive = t;
    else
      head = t;
    tail = t;
    spin_unlock(&lock);
  }
  // pp addresses the link that leads to the current node, so the head needs no special case, while
  // prev exists only to repair tail. Removing C from A, B, C makes B the tail; removing a sole
  // entry sets both head and tail to null. An unlisted t gives false.
  bool remove(TlThread *t)
  {
    spin_lock(&lock);
    bool found = false;
    for (TlThread **pp = &head, *prev = nullptr; *pp; prev = *pp, pp = &(*pp)->nextActive)
      if (*pp == t)
      {
        *pp = t->nextActive;
        if (tail == t)
          tail = prev;
        t->nextActive = nullptr;
        found = true;
        break;
      }
    spin_unlock(&lock);
    return found;
  }
  // Compares addresses only and never reads through t, so the question may be asked about an
  // object that has already been unlinked.
  bool contains(TlThread *t)
  {
    spin_lock(&lock);
    bool found = false;
    for (TlThread *p = head; p && !found; p = p->nextActive)
      found = p == t;
    spin_unlock(&lock);
    return found;
  }
  // Callers walk a copy because terminate() takes this lock through remove() and clears
  // nextActive, which would cut a walk over the live list short.
  std::vector<TlThread *> snapshot()
  {
    std::vector<TlThread *> v;
    spin_lock(&lock);
    for (TlThread *p = head; p; p = p->nextActive)
      v.push_back(p);
    spin_unlock(&lock);
    return v;
  }
};

// A function-local static is built on first use, so static initialisers in other units can start
// threads before this unit's own have run.
static TlThreadList &active_threads()
{
  static TlThreadList l;
  return l;
}
[[maybe_unused]] static const bool active_threads_ready = (active_threads(), true);

// The engine's thread-start hook; nothing to do on this platform.
static void on_thread_start() {}

void set_thread_name(const char *name) { set_log_thread_name(name); }

int raise_thread_priority(pthread_t thread, int *policy, int *priority)
{
  sched_param param{};
  if (pthread_getschedparam(thread, policy, &param) != 0)
    return 1;
  param.sched_priority += 1;
  *priority = param.sched_priority;
  return pthread_setschedparam(thread, *policy, &param) == 0 ? 0 : 2;
}

// The size is widened before doubling so that a large int cannot overflow. A longer name is cut to
// the 31 characters that fit.
TlThread::TlThread(const char *n, int stack_size, int priority) : stackSize(int64_t(stack_size) * 2), priorityRequest(priority)
{
  snprintf(name, sizeof(name), "%s", n ? n : "TlThread");
}

// Detaches without waiting, so an owner whose thread may still be running has to call
// terminate(true) before destroying the object.
TlThread::~TlThread() { terminate(false, -1, nullptr); }

void *TlThread::threadProc(void *p)
{
  TlThread *t = (TlThread *)p;
  if (t->priorityRequest > 0)
  {
    // without the privilege the request is logged and the thread goes on
    int policy = 0, prio = 0;
    int r = raise_thread_priority(pthread_self(), &policy, &prio);
    if (r == 1)
      logerr("failed to set thread sched params <%s>", t->name);
    else if (r == 2)
      logwarn("failed to set thread sched params (%d:%d) <%s>", policy, prio, t->name);
  }
  set_log_thread_name(t->name);
  on_thread_start();
  t->execute();
  set_log_thread_name(nullptr);
  if (active_threads().contains(t))
  {
    // Only RUNNING may become FINISHED; a NOT_RUNNING already stored by terminate() must not be
    // overwritten.
    int running = STATE_RUNNING;
    t->state.compare_exchange_strong(running, STATE_FINISHED);
  }
  return nullptr;
}

bool TlThread::start()
{
  // The exchange lets one caller win. A FINISHED object is refused too, until terminate() puts it
  // back to NOT_RUNNING.
  int expected = STATE_NOT_RUNNING;
  if (!state.compare_exchange_strong(expected, STATE_RUNNING))
    return false;
  priorityRequest = priorityRequest > 0 ? 1 : 0;
  // Linked before the thread exists: a very short body could otherwise reach the list check in
  // threadProc too early and stay RUNNING.
  active_threads().append(this);
  terminating = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A requested 100000 was doubled to 200000 and is raised to 262144 here; 200000 became 400000
  // and is kept.
  size_t stack = size_t(stackSize) > MIN_THREAD_STACK ? size_t(stackSize) : MIN_THREAD_STACK;
  pthread_attr_setstacksize(&attr, stack);
  int r = pthread_create(&handle, &attr, threadProc, this);
  pthread_attr_destroy(&attr);
  if (r != 0)
  {
    active_threads().remove(this);
    state = STATE_NOT_RUNNING;
    return false;
  }
  hasHandle = true;
  return true;
}

// The mode follows from wait and timeout_ms: wait with a negative time-out joins, wait with a
// positive one detaches and polls the state, and anything else detaches and returns without
// waiting. pthread_join has no time limit, hence the polling.
void TlThread::terminate(bool wait, int timeout_ms, OsEvent *wake)
{
  if (state.load() == STATE_NOT_RUNNING)
    return;
  bool join = wait && timeout_ms < 0;
  if (!join && hasHandle)
  {
    int r = pthread_detach(handle);
    if (r != 0)
      debug("thread_detach(%s) failed with %d", name, r);
    hasHandle = false;
  }
  // Set before the event is signalled, so that a body woken by it already sees the request.
  terminating = true;
  if (wake)
    set_os_event(wake);
  if (join && hasHandle)
  {
    int r = pthread_join(handle, nullptr);
    if (r != 0)
      debug("thread_join(%s) failed with %d", name, r);
    hasHandle = false;
  }
  else if (wait && timeout_ms > 0)
  {
    // Widened first: 3000 ms is 3000000000 ns, too much for a 32-bit int.
    int64_t deadline = get_time_nsec() + int64_t(timeout_ms) * 1000000;
    while (state.load() == STATE_RUNNING && get_time_nsec() < deadline)
      sleep_ms(0);
  }
  // Unlinked only after the wait, since threadProc marks the state finished only while the object
  // is still listed.
  active_threads().remove(this);
  state = STATE_NOT_RUNNING;
}

// All flags are raised before any waiting, so the threads wind down side by side under one shared
// deadline. A negative time-out does not mean forever here: the deadline is already past and the
// loop ends after one check.
void terminate_all_threads(bool wait, int timeout_ms)
{
  TlThreadList &l = active_threads();
  if (wait)
  {
    for (TlThread *t : l.snapshot())
      t->terminating = true;
    int64_t deadline = get_time_nsec() + int64_t(timeout_ms) * 1000000;
    for (;;)
    {
      bool any_running = false;
      for (TlThread *t : l.snapshot())
        any_running = any_running || t->state.load() == TlThread::STATE_RUNNING;
      if (!any_running || get_time_nsec() >= deadline)
        break;
      sleep_ms(10);
    }
  }
  for (TlThread *t : l.snapshot())
    t->terminate(false, -1, nullptr);
}
