// The delayed-action queue: any thread queues, the main thread runs them when it pumps the queue.
#include "engine2/coreUtil/delayedAction.h"
#include "engine2/coreUtil/dynTab.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/critSec.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"

#include <atomic>

namespace
{
// Work from any thread lands as a QueueEntry in one of two lists under one lock, and
// perform_delayed_actions takes entries out one at a time and runs them with the lock released.
// Buffered entries join the main list at the end of a pump, so they wait for a later one. An
// atomic count lets a pump return without locking when both lists are empty. Cycle callbacks live
// in a separate list that run_cycle_actions takes out whole, calls unlocked and then merges with
// the changes made meanwhile. Lag timers wrap each queued run and log the slow ones.
constexpr int LAG_TAG = make_log_tag('L', 'A', 'G', ' ');
constexpr int QUEUE_STEP = 32;

struct QueueEntry
{
  DelayedAction *action;
  delayed_callback_t cb;
  void *arg;
  // Kept as a pointer and read by the lag timer after the action has been deleted, so it must not
  // point into the action itself.
  const char *name;
};
static_assert(sizeof(QueueEntry) == 32);

struct CycleEntry
{
  cycle_action_t fn;
  void *arg;
  bool operator==(const CycleEntry &o) const { return fn == o.fn && arg == o.arg; }
};

struct DelayedActionQueue
{
  DynTab<QueueEntry> mainList{default_allocator};
  DynTab<QueueEntry> buffered{default_allocator};
  CritSec lock;
  uint32_t quotaUsec = 4000000;
  // entries in both lists, read without the lock so an empty pump costs one load
  std::atomic<int> pending{0};

  DynTab<CycleEntry> cycle{temp_allocator};
  std::atomic<int> cycleCount{0};
  bool cycleRunning = false;
  DynTab<CycleEntry> cycleRemovedWhileRunning{temp_allocator};

  DelayedActionQueue() { create_critsec(&lock, "delayed actions"); }
  // Entries still queued are dropped without running. Callback entries hold a null action, for
  // which delete does nothing.
  ~DelayedActionQueue()
  {
    for (QueueEntry &e : mainList)
      delete e.action;
    for (QueueEntry &e : buffered)
      delete e.action;
    mainList.release();
    buffered.release();
    destroy_critsec(&lock);
  }
  // Call with the lock held after any change to either list's size; perform_delayed_actions trusts
  // the number to decide whether to look at the lists.
  void updatePending() { pending.store(int(mainList.count + buffered.count), std::memory_order_release); }
};

DelayedActionQueue &delayed_actions()
{
  // Built on the first call, so a static initialiser in another source file can queue work before
  // this one's globals are set up.
  static DelayedActionQueue q;
  return q;
}
// set up before user code so that static initialisers may queue work
[[maybe_unused]] const bool queue_ready = (delayed_actions(), true);

std::atomic<void (*)()> queued_hook{nullptr};

// An entry carries either an action or a callback; with both null nothing is queued and the hook
// is not called.
void add_entry(bool to_buffered, DelayedAction *action, delayed_callback_t cb, void *arg, const char *name)
{
  if (!action && !cb)
    return;
  DelayedActionQueue &q = delayed_actions();
  QueueEntry e{action, cb, arg, name ? name : "DelayedAction"};
  {
    CritSecLock l(q.lock);
    (to_buffered ? q.buffered : q.mainList).append(1, &e, QUEUE_STEP);
    q.updatePending();
  }
  // Called after the lock is released and the entry is counted, so a loop woken by the hook finds
  // the work, and the hook may itself use the queue.
  if (void (*hook)() = queued_hook.load(std::memory_order_acquire))
    hook();
}

// Wraps the caller's action so that the waiting thread can learn when it ran. It owns the inner
// action and deletes it before raising the flag.
class SyncDoWaitAction final : public DelayedAction
{
public:
  std::atomic<int32_t> *done;
  DelayedAction *action;
  SyncDoWaitAction(std::atomic<int32_t> *d, DelayedAction *a) : done(d), action(a) {}
  void perform() override
  {
    if (action)
    {
      action->perform();
      delete action;
      action = nullptr;
    }
    // Must stay the last step: the flag lives on the waiter's stack and may be gone once the
    // waiter sees 1. The release store pairs with the waiter's acquire load, which makes the
    // action's effects visible there.
    done->store(1, std::memory_order_release);
  }
};
} // namespace

void set_delayed_action_queued_hook(void (*hook)()) { queued_hook.store(hook, std::memory_order_release); }

int queue_delayed_action(DelayedAction *action, const char *name)
{
  add_entry(false, action, nullptr, nullptr, name);
  return 0;
}
void queue_delayed_callback(delayed_callback_t cb, void *arg, const char *name) { add_entry(false, nullptr, cb, arg, name); }
void queue_delayed_action_buffered(DelayedAction *action, const char *name) { add_entry(true, action, nullptr, nullptr, name); }
void queue_delayed_callback_buffered(delayed_callback_t cb, void *arg, const char *name)
{
  add_entry(true, nullptr, cb, arg, name);
}

// Looks in the main list only, so a buffered action can be found after a pump has moved it. An
// action already taken out for running is not found either, which gives false and avoids a second
// delete.
bool cancel_delayed_action(DelayedAction *action)
{
  if (!action)
    return false;
  DelayedActionQueue &q = delayed_actions();
  bool found = false;
  {
    CritSecLock l(q.lock);
    for (int64_t i = 0; i < q.mainList.count; i++)
      if (q.mainList[i].action == action)
      {
        q.mainList.erase(i);
        q.updatePending();
        found = true;
        break;
      }
  }
  // Deleted outside the lock, so the destructor may use the queue.
  if (found)
    delete action;
  return found;
}

int delayed_actions_pending() { return delayed_actions().pending.load(std::memory_order_acquire); }

void set_delayed_action_quota(uint32_t usec) { delayed_actions().quotaUsec = usec; }

// Each turn of the loop locks, removes the first runnable entry at or after idx, unlocks and runs
// it. Entries added to the main list by a running action are reached in the same pump.
void perform_delayed_actions()
{
  DelayedActionQueue &q = delayed_actions();
  if (q.pending.load(std::memory_order_acquire) == 0)
    return;

  int64_t t0 = get_time_nsec();
  int64_t idx = 0;
  int performed = 0;
  for (;;)
  {
    QueueEntry e;
    bool taken = false;
    {
      CritSecLock l(q.lock);
      for (; idx < q.mainList.count; idx++)
      {
        QueueEntry &x = q.mainList[idx];
        // A refused entry stays in place and idx moves past it, so this pump does not ask it
        // again.
        if (x.action && !x.action->canRunNow())
          continue;
        e = x;
        // The erase shifts the next entry into idx, so idx must not advance here.
        q.mainList.erase(idx);
        q.updatePending();
        taken = true;
        break;
      }
    }
    if (!taken)
      break;

    LagTimer lag;
    lag_timer_start(lag, e.name, 100);
    if (e.action)
    {
      e.action->perform();
      delete e.action;
    }
    else
      e.cb(e.arg);
    lag_timer_check(lag);
    performed++;

    int64_t usec = (get_time_nsec() - t0) / 1000;
    // Checked after a run, so a pump performs at least one runnable entry however small the quota.
    // The default of 4000000 microseconds is 4 seconds.
    if (usec > int64_t(q.quotaUsec))
    {
      int left, left_buffered;
      {
        CritSecLock l(q.lock);
        left = int(q.mainList.count);
        left_buffered = int(q.buffered.count);
      }
      logwarn("stop perform_delayed_actions() after %d actions performed for %d usec; quota is %d usec; actions left in list: %d "
              "normal and %d buffered",
        performed, int(usec), int(q.quotaUsec), left, left_buffered);
      break;
    }
  }

  // Reached after a quota stop too. Moving the buffered entries after the loop is what keeps them
  // out of the current pump; the total in pending stays the same.
  CritSecLock l(q.lock);
  if (q.buffered.count)
  {
    q.mainList.append(q.buffered.count, q.buffered.data, QUEUE_STEP);
    q.buffered.clear();
    q.updatePending();
  }
}

// A null action is accepted: queued, it simply waits until the queue reaches that point.
void execute_delayed_action_on_main_thread(DelayedAction *action, bool wait_on_main, int sleep_step_ms)
{
  if (is_on_main_thread() && !wait_on_main)
  {
    if (action)
    {
      action->perform();
      delete action;
    }
    return;
  }
  std::atomic<int32_t> done{0};
  int64_t t0 = get_time_nsec();
  queue_delayed_action(new SyncDoWaitAction(&done, action));
  if (is_on_main_thread())
  {
    // One pump may stop on its quota before reaching the wrapper, hence the loop.
    while (!done.load(std::memory_order_acquire))
      perform_delayed_actions();
    return;
  }
  while (!done.load(std::memory_order_acquire))
    sleep_ms(sleep_step_ms);
  if (wait_profiler_hook)
    wait_profiler_hook("sync_delayed", WAIT_KIND_SYNC_DELAYED, uint32_t((get_time_nsec() - t0) / 1000));
}

void register_cycle_action(cycle_action_t fn, void *arg)
{
  DelayedActionQueue &q = delayed_actions();
  CycleEntry e{fn, arg};
  CritSecLock l(q.lock);
  // A pair of function and argument is kept once; the same function with another argument is a
  // separate entry.
  for (const CycleEntry &x : q.cycle)
    if (x == e)
      return;
  q.cycle.push_back(e);
  q.cycleCount.store(int(q.cycle.count), std::memory_order_release);
}

// During a pass the entry usually sits in the list taken by run_cycle_actions, so the removal is
// recorded and applied when the pass ends.
void unregister_cycle_action(cycle_action_t fn, void *arg)
{
  DelayedActionQueue &q = delayed_actions();
  CycleEntry e{fn, arg};
  CritSecLock l(q.lock);
  for (int64_t i = 0; i < q.cycle.count; i++)
    if (q.cycle[i] == e)
    {
      q.cycle.erase(i);
      break;
    }
  // the running pass holds the list: remember the removal so it is not undone
  if (q.cycleRunning)
    q.cycleRemovedWhileRunning.push_back(e);
  q.cycleCount.store(int(q.cycle.count), std::memory_order_release);
}

void run_cycle_actions()
{
  DelayedActionQueue &q = delayed_actions();
  if (q.cycleCount.load(std::memory_order_acquire) == 0)
    return;
  DynTab<CycleEntry> taken(temp_allocator);
  {
    CritSecLock l(q.lock);
    taken = static_cast<DynTab<CycleEntry> &&>(q.cycle);
    q.cycle = DynTab<CycleEntry>(temp_allocator);
    q.cycleRunning = true;
  }
  // Runs unlocked so that callbacks may register and unregister. The loop walks the taken list, so
  // such changes count from the next pass.
  for (const CycleEntry &e : taken)
    e.fn(e.arg);

  CritSecLock l(q.lock);
  // Removals come before the merge so that an entry removed and registered again in one pass
  // survives. With A and B taken, if A removes B and adds C, B is erased here and C appended
  // below, giving A, C.
  for (const CycleEntry &gone : q.cycleRemovedWhileRunning)
    for (int64_t i = 0; i < taken.count; i++)
      if (taken[i] == gone)
      {
        taken.erase(i);
        break;
      }
  q.cycleRemovedWhileRunning.clear();
  for (const CycleEntry &e : q.cycle)
  {
    bool dup = false;
    // A callback that registered itself again during the pass is in both lists and must not run
    // twice per cycle.
    for (const CycleEntry &x : taken)
      dup = dup || x == e;
    if (!dup)
      taken.push_back(e);
  }
  q.cycle = static_cast<DynTab<CycleEntry> &&>(taken);
  q.cycleRunning = false;
  q.cycleCount.store(int(q.cycle.count), std::memory_order_release);
}

void lag_timer_start(LagTimer &timer, const char *name, int threshold_ms)
{
  timer.thresholdMs = threshold_ms;
  timer.start = getCurTime();
  timer.name = name;
}

void lag_timer_check(LagTimer &timer)
{
  // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 gives 32.
  uint32_t elapsed = getCurTime() - timer.start;
  if (int64_t(elapsed) >= timer.thresholdMs)
    logmessage(LAG_TAG, "WARNING: %s lag timeout %dms", timer.name ? timer.name : "", int(elapsed));
}

void log_lag_warning(const char *name, float ms) { logmessage(LAG_TAG, "WARNING: %s lag %.1fms", name ? name : "", double(ms)); }
