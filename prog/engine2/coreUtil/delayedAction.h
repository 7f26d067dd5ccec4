#pragma once
// Delayed actions: work handed to the main thread. The launcher's loop, the script machine's shutdown
// wait and lorrow-host --pump call perform_delayed_actions each pass; nothing else runs the queue.

#include <stdint.h>
#include <type_traits>
#include <utility>

// Work queued from any thread and run on the main thread when the queue is
// pumped (perform_delayed_actions). The queue destroys an action after running
// or cancelling it.
class DelayedAction
{
public:
  // A queued action is skipped (and keeps its place) while this answers false.
  // Runs with the queue lock held: must not block.
  virtual bool canRunNow() { return true; }
  virtual ~DelayedAction() {}
  virtual void perform() = 0;
};

// Wraps a function object into a queued action whose perform step runs it.
template <class F>
DelayedAction *make_delayed_action(F &&fn)
{
  struct GenDelayedAction final : DelayedAction
  {
    std::decay_t<F> fn;
    explicit GenDelayedAction(F &&f) : fn(std::forward<F>(f)) {}
    void perform() override { fn(); }
  };
  return new GenDelayedAction(std::forward<F>(fn));
}

typedef void (*delayed_callback_t)(void *arg);

int queue_delayed_action(DelayedAction *action, const char *name = nullptr);
void queue_delayed_callback(delayed_callback_t cb, void *arg, const char *name = nullptr);
// Entries that wait for the next run of the queue.
void queue_delayed_action_buffered(DelayedAction *action, const char *name = nullptr);
void queue_delayed_callback_buffered(delayed_callback_t cb, void *arg, const char *name = nullptr);
bool cancel_delayed_action(DelayedAction *action);
// Entries queued (buffered ones included) and not yet run or cancelled; a host
// loop that pumps until no work is left stops at 0.
int delayed_actions_pending();

// HOOK runs after each entry is queued, on the queuing thread (a host loop that sleeps wakes from it);
// null for none.
void set_delayed_action_queued_hook(void (*hook)());

// Runs queued entries on the calling (main) thread within the time quota.
// Cheap when nothing is queued: the host's main loop calls it every pass.
void perform_delayed_actions();
void set_delayed_action_quota(uint32_t usec);
// Off the main thread: queues ACTION and sleeps in steps of SLEEP_MS until the
// main thread has run it. On the main thread: with WAIT_ON_MAIN queues it and
// pumps the queue until it ran, else performs and destroys it at once.
void execute_delayed_action_on_main_thread(DelayedAction *action, bool wait_on_main = false, int sleep_ms = 1);

// Callbacks run once per main-loop cycle by run_cycle_actions.
typedef void (*cycle_action_t)(void *arg);
void register_cycle_action(cycle_action_t fn, void *arg);
void unregister_cycle_action(cycle_action_t fn, void *arg);
void run_cycle_actions();

// Warns through the "LAG " log channel when main-thread work takes too long.
struct LagTimer
{
  int thresholdMs;
  uint32_t start;
  const char *name;
};
void lag_timer_start(LagTimer &timer, const char *name, int threshold_ms);
void lag_timer_check(LagTimer &timer);
void log_lag_warning(const char *name, float ms);
