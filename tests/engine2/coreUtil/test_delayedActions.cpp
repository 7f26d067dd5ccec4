/*
 * Checks work that is queued now and run later by perform_delayed_actions: its order, time quota,
 * and skipped, buffered and cancelled entries, then cycle callbacks and lag warnings. Callbacks
 * and RecordingAction append names to g_order, and the log hook appends formatted lines to
 * g_lines, so a test queues entries, runs a pass and compares the lists. The queue and both lists
 * are shared by all tests here, so the fixture drains and clears them first and puts the hook and
 * quota back afterwards.
 */
#include "engine2/coreUtil/delayedAction.h"
#include "engine2/base/typedFormat.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Line
{
  int level;
  std::string text;
};
std::vector<Line> g_lines;
int capture_hook(int level, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  // Longer lines are cut to 1023 characters by format_typed.
  char buf[1024];
  format_typed(buf, sizeof(buf), fmt, args, count);
  g_lines.push_back({level, buf});
  return 0;
}

std::vector<std::string> g_order;
// Only the pointer travels through the queue, so arg must be zero-terminated text that still lives
// when the callback runs; the tests pass literals.
void record(void *arg) { g_order.push_back((const char *)arg); }
void sleep_1ms(void *arg)
{
  sleep_ms(1);
  record(arg);
}

// allowed and destroyed point into the test, which can open the gate or see the deletion after the
// queue has taken the object. A null allowed means the action may run at any time.
struct RecordingAction : DelayedAction
{
  std::string name;
  bool *allowed;
  bool *destroyed;
  RecordingAction(std::string n, bool *allow = nullptr, bool *destr = nullptr) :
    name(std::move(n)), allowed(allow), destroyed(destr)
  {}
  ~RecordingAction() override
  {
    if (destroyed)
      *destroyed = true;
  }
  bool canRunNow() override { return !allowed || *allowed; }
  void perform() override { g_order.push_back(name); }
};

struct DelayedActions : ::testing::Test
{
  log_hook_t prevHook = nullptr;
  void SetUp() override
  {
    remember_main_thread();
    perform_delayed_actions(); // drain leftovers of other tests
    // Cleared after the drain, since leftover callbacks may add names or log lines of their own.
    g_order.clear();
    g_lines.clear();
    prevHook = set_log_hook(capture_hook);
  }
  void TearDown() override
  {
    set_log_hook(prevHook);
    // Raised before the drain: with a quota of 1 usec left by a test, the pass could stop with
    // entries still queued.
    set_delayed_action_quota(4000000);
    perform_delayed_actions();
  }
};
} // namespace

TEST_F(DelayedActions, QuotaStopsAfterFirstSlowEntry)
{
  set_delayed_action_quota(1);
  queue_delayed_callback(sleep_1ms, (void *)"first", "slow");
  queue_delayed_callback(sleep_1ms, (void *)"second", "slow");
  // The first entry runs even under a 1 usec quota. Its 1 ms sleep uses that up, so the second
  // stays queued.
  perform_delayed_actions();
  EXPECT_EQ(g_order, (std::vector<std::string>{"first"}));
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, LOGLEVEL_WARN);
  const std::string &t = g_lines[0].text;
  // rfind with position 0 matches only at the start. The measured time in the middle varies, so
  // the text on either side is checked separately.
  EXPECT_EQ(t.rfind("stop perform_delayed_actions() after 1 actions performed for ", 0), 0u) << t;
  EXPECT_NE(t.find(" usec; quota is 1 usec; actions left in list: 1 normal and 0 buffered"), std::string::npos) << t;

  set_delayed_action_quota(4000000);
  perform_delayed_actions();
  EXPECT_EQ(g_order, (std::vector<std::string>{"first", "second"}));
}

TEST_F(DelayedActions, SkippedActionKeepsItsPlace)
{
  bool allowed = false;
  queue_delayed_action(new RecordingAction("gated", &allowed));
  queue_delayed_callback(record, (void *)"after");
  perform_delayed_actions();
  EXPECT_EQ(g_order, (std::vector<std::string>{"after"}));
  // Queued behind the gated action, which was skipped but not removed, so "gated" must run before
  // "later".
  queue_delayed_callback(record, (void *)"later");
  allowed = true;
  perform_delayed_actions();
  EXPECT_EQ(g_order, (std::vector<std::string>{"after", "gated", "later"}));
}

TEST_F(DelayedActions, BufferedWaitsForNextRunButMainListRunsNow)
{
  // The lambda captures nothing and so converts to a plain function pointer. It queues both
  // entries while the pass is running: the normal one joins that pass, the buffered one waits for
  // the next.
  queue_delayed_callback(
    [](void *) {
      g_order.push_back("outer");
      queue_delayed_callback_buffered(record, (void *)"buffered");
      queue_delayed_callback(record, (void *)"same pass");
    },
    nullptr);
  perform_delayed_actions();
  EXPECT_EQ(g_order, (std::vector<std::string>{"outer", "same pass"}));
  perform_delayed_actions();
  EXPECT_EQ(g_order, (std::vector<std::string>{"outer", "same pass", "buffered"}));
}

TEST_F(DelayedActions, PendingCountsQueuedAndBufferedEntries)
{
  EXPECT_EQ(delayed_actions_pending(), 0);
  bool allowed = false;
  RecordingAction *gated = new RecordingAction("gated", &allowed);
  queue_delayed_action(gated);
  queue_delayed_callback_buffered(record, (void *)"buffered");
  EXPECT_EQ(delayed_actions_pending(), 2);
  perform_delayed_actions(); // the gated one stays, the buffered one moves up
  EXPECT_EQ(delayed_actions_pending(), 2);
  perform_delayed_actions();
  EXPECT_EQ(delayed_actions_pending(), 1);
  EXPECT_TRUE(cancel_delayed_action(gated));
  EXPECT_EQ(delayed_actions_pending(), 0);
  EXPECT_EQ(g_order, (std::vector<std::string>{"buffered"}));
}

TEST_F(DelayedActions, MadeActionRunsItsFunctionOnce)
{
  std::string captured = "made";
  // The text is captured by value, so the action keeps its own copy until it runs. The second pass
  // below shows that the entry was removed after the first.
  queue_delayed_action(make_delayed_action([captured] { g_order.push_back(captured); }));
  EXPECT_EQ(delayed_actions_pending(), 1);
  perform_delayed_actions();
  perform_delayed_actions();
  EXPECT_EQ(g_order, (std::vector<std::string>{"made"}));
}

TEST_F(DelayedActions, CancelDestroysAndEntriesNeedWork)
{
  bool destroyed = false;
  RecordingAction *a = new RecordingAction("cancelled", nullptr, &destroyed);
  queue_delayed_action(a);
  EXPECT_TRUE(cancel_delayed_action(a));
  EXPECT_TRUE(destroyed);
  // The object is already destroyed, so the call may use the pointer only as an address to look
  // for.
  EXPECT_FALSE(cancel_delayed_action(a));
  queue_delayed_action(nullptr);
  queue_delayed_callback(nullptr, nullptr);
  perform_delayed_actions();
  EXPECT_TRUE(g_order.empty());
}

TEST_F(DelayedActions, ExecuteOnMainThreadVariants)
{
  bool destroyed = false;
  // On the main thread the action has run and been destroyed by the time the call returns, with no
  // separate pass.
  execute_delayed_action_on_main_thread(new RecordingAction("direct", nullptr, &destroyed));
  EXPECT_EQ(g_order, (std::vector<std::string>{"direct"}));
  EXPECT_TRUE(destroyed);
  execute_delayed_action_on_main_thread(nullptr);

  destroyed = false;
  execute_delayed_action_on_main_thread(new RecordingAction("pumped", nullptr, &destroyed), true);
  EXPECT_EQ(g_order.back(), "pumped");
  EXPECT_TRUE(destroyed);

  // a worker waits until the main thread pumps the queue
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    execute_delayed_action_on_main_thread(new RecordingAction("from worker"), false, 1);
    returned = true;
  });
  // The worker is blocked until its action has run, so joining it before pumping the queue would
  // wait forever.
  while (!returned)
  {
    perform_delayed_actions();
    sleep_ms(1);
  }
  worker.join();
  EXPECT_EQ(g_order.back(), "from worker");
}

TEST_F(DelayedActions, CycleActions)
{
  // Static so that the lambda can use it without a capture, and reset because it keeps its value
  // if the test is repeated.
  static int calls;
  calls = 0;
  cycle_action_t count = [](void *) { calls++; };
  int key = 0;
  register_cycle_action(count, &key);
  // The same function and argument registered twice count as one entry, so a run calls it once.
  register_cycle_action(count, &key);
  run_cycle_actions();
  EXPECT_EQ(calls, 1);

  // removal during a run stays in effect; a registration made then joins later
  static cycle_action_t s_count;
  s_count = count;
  static int key2;
  cycle_action_t reshuffle = [](void *self) {
    unregister_cycle_action(s_count, self);
    register_cycle_action(s_count, &key2);
  };
  register_cycle_action(reshuffle, &key);
  // count(&key) runs first and brings calls to 2. Then reshuffle swaps it for count(&key2), which
  // does not run until the next pass and makes it 3.
  run_cycle_actions();
  EXPECT_EQ(calls, 2);
  run_cycle_actions(); // count(&key) was unregistered by reshuffle; count(&key2) runs
  EXPECT_EQ(calls, 3);
  // The registry outlives the test while key is a local, so the entries must be removed before
  // returning.
  unregister_cycle_action(reshuffle, &key);
  unregister_cycle_action(count, &key2);
  run_cycle_actions();
  EXPECT_EQ(calls, 3);
}

TEST_F(DelayedActions, LagWarnings)
{
  LagTimer t;
  // With a limit of 0 the elapsed time is enough to cause a warning.
  lag_timer_start(t, "step", 0);
  lag_timer_check(t);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, make_log_tag('L', 'A', 'G', ' '));
  EXPECT_EQ(g_lines[0].text.rfind("WARNING: step lag timeout ", 0), 0u);
  log_lag_warning("x", 1.25f);
  EXPECT_EQ(g_lines[1].text, "WARNING: x lag 1.2ms");

  g_lines.clear();
  // 110 ms is long enough for the warning about a single action yet far below the 4 second quota,
  // so just one line is logged.
  queue_delayed_callback([](void *) { sleep_ms(110); }, nullptr);
  perform_delayed_actions();
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text.rfind("WARNING: DelayedAction lag timeout ", 0), 0u) << g_lines[0].text;
}
