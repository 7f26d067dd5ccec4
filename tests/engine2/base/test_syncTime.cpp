/*
 * Checks events, critical sections, spin locks, sleeps, clocks and platform lookups within one
 * process. Real threads contend for the primitives and hand results back through atomics, or
 * through plain variables read after a join. Locks and events are local to a test, but the wait
 * profiler hook, the app handle and the main window are process-wide, so the tests that set them
 * return them to null.
 */
#include "engine2/base/critSec.h"
#include "engine2/base/osEvent.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/spinLock.h"
#include "engine2/base/timeUtil.h"

#include <atomic>
#include <errno.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

TEST(OsEvent, WaitSemantics)
{
  OsEvent e;
  create_os_event(&e, "test");
  EXPECT_EQ(wait_os_event(&e, OS_WAIT_IMMEDIATE), ETIMEDOUT);
  EXPECT_EQ(wait_os_event(&e, 10), ETIMEDOUT);
  EXPECT_EQ(set_os_event(&e), 0);
  EXPECT_EQ(set_os_event(&e), 0); // already set: no second release
  // A successful wait uses up the signal. Two sets before it still release only one wait, so the
  // next one times out.
  EXPECT_EQ(wait_os_event(&e, OS_WAIT_IMMEDIATE), 0);
  EXPECT_EQ(wait_os_event(&e, OS_WAIT_IMMEDIATE), ETIMEDOUT);
  EXPECT_EQ(wait_os_event(nullptr, 0), -1);
  EXPECT_EQ(set_os_event(nullptr), -1);
  EXPECT_EQ(destroy_os_event(&e), 0);
  EXPECT_EQ(destroy_os_event(nullptr), -1);
}

TEST(OsEvent, InfiniteWaitEndsWithSet)
{
  OsEvent e;
  create_os_event(&e);
  // -100 is a marker that differs from each result the waits are expected to give, so it shows
  // that the thread has not returned yet.
  std::atomic<int> result{-100};
  std::thread t([&] { result = int(wait_os_event(&e, OS_WAIT_INFINITE)); });
  sleep_ms(20);
  EXPECT_EQ(result.load(), -100); // still waiting
  set_os_event(&e);
  t.join();
  EXPECT_EQ(result.load(), 0);
  // a timed wait is released by a set as well
  std::thread t2([&] { result = int(wait_os_event(&e, 60000)); });
  // The pause need not be long enough: the event stays set until a wait takes it, so a late thread
  // is released too. A result of 0, not ETIMEDOUT, shows that the set ended the wait.
  sleep_ms(5);
  set_os_event(&e);
  t2.join();
  EXPECT_EQ(result.load(), 0);
  destroy_os_event(&e);
}

TEST(CritSec, RecursionAndOtherThreads)
{
  CritSec cs;
  create_critsec(&cs, "t");
  enter_critsec(&cs);
  enter_critsec(&cs);
  EXPECT_EQ(cs.heldCount, 2);
  // Starts with the opposite of the expected answer, so the check proves that the thread wrote it.
  bool other = true;
  std::thread([&] { other = try_enter_critsec(&cs); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(try_enter_critsec(&cs));
  EXPECT_EQ(cs.heldCount, 3);
  // Gives up all three levels at once and returns the depth, after which another thread can enter.
  EXPECT_EQ(release_critsec_fully(&cs), 3);
  EXPECT_EQ(cs.heldCount, 0);
  std::thread([&] {
    other = try_enter_critsec(&cs);
    leave_critsec(&cs);
  }).join();
  EXPECT_TRUE(other);
  // Restores the given depth in one call, so two leaves are needed to free the lock again.
  reacquire_critsec(&cs, 2);
  EXPECT_EQ(cs.heldCount, 2);
  leave_critsec(&cs);
  leave_critsec(&cs);
  destroy_critsec(&cs);
  EXPECT_EQ(cs.heldCount, 0);
  destroy_critsec(nullptr);
}

// Counts only waits reported as WAIT_KIND_SLEEP; tests zero it before each measurement.
static std::atomic<int> sleeps{0};
static void count_sleeps(const char *, int kind, uint32_t)
{
  if (kind == WAIT_KIND_SLEEP)
    sleeps++;
}

TEST(CritSec, TimedTryGivesUpAfterTwoMsSteps)
{
  CritSec cs;
  create_critsec(&cs);
  std::atomic<bool> held{false}, release{false};
  std::thread owner([&] {
    enter_critsec(&cs);
    held = true;
    while (!release)
      sleep_usec(100);
    leave_critsec(&cs);
  });
  // Without this wait the timed try could get the lock before the owner does.
  while (!held)
    sleep_usec(100);
  wait_profiler_hook = count_sleeps;
  sleeps = 0;
  EXPECT_FALSE(try_enter_critsec_timed(&cs, 5));
  // Steps of 2 ms against a limit of 5 ms give three sleeps, at 0, 2 and 4 ms. A limit of 0 gives
  // up without sleeping.
  EXPECT_EQ(sleeps.load(), 3);
  sleeps = 0;
  EXPECT_FALSE(try_enter_critsec_timed(&cs, 0));
  EXPECT_EQ(sleeps.load(), 0);
  // Must come before the join, since the owner loops until it sees the flag.
  release = true;
  owner.join();
  EXPECT_TRUE(try_enter_critsec_timed(&cs, 5));
  leave_critsec(&cs);
  wait_profiler_hook = nullptr;
  destroy_critsec(&cs);
}

TEST(Sleep, ZeroAndNegativeOnlyYield)
{
  wait_profiler_hook = count_sleeps;
  sleeps = 0;
  sleep_ms(0);
  sleep_ms(-5);
  EXPECT_EQ(sleeps.load(), 0);
  sleep_ms(1);
  EXPECT_EQ(sleeps.load(), 1);
  wait_profiler_hook = nullptr;
}

TEST(SpinLock, MutualExclusion)
{
  SpinLock l;
  spin_lock_init(&l);
  EXPECT_TRUE(spin_try_lock(&l));
  // The lock is not recursive: a second try fails even on the thread that holds it.
  EXPECT_FALSE(spin_try_lock(&l));
  spin_unlock(&l);
  // Deliberately not atomic, so overlapping increments could get lost and the total fall short of
  // 4 * 10000.
  int counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; i++)
      {
        spin_lock(&l, "test");
        counter++;
        spin_unlock(&l);
      }
    });
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(counter, 40000);
  spin_lock_destroy(&l);
}

TEST(TimeBase, Basics)
{
  EXPECT_EQ(time_ticks_per_second(), 1000000000);
  int64_t a = get_time_nsec();
  sleep_ms(2);
  EXPECT_GT(get_time_nsec(), a);
  // Asks for only half of the 2 ms slept, which leaves slack for timer differences.
  EXPECT_GE(get_time_usec_since(a), 1000u);
  EXPECT_EQ(usec_add_ms(5, 2), 2005);
  // Whole milliseconds are cut, not rounded: 2999 / 1000 gives 2.
  EXPECT_EQ(usec_to_ms(2999), 2);
  LocalTime lt;
  EXPECT_EQ(get_local_time(nullptr), -1);
  ASSERT_EQ(get_local_time(&lt), 0);
  EXPECT_GE(lt.year, 2000);
  EXPECT_GE(lt.month, 1);
  EXPECT_LE(lt.month, 12);
  EXPECT_EQ(lt.milliseconds, 0);
}

TEST(PlatformInfo, NamesAndIds)
{
  EXPECT_EQ(platform_id_by_name("ps5"), 15);
  EXPECT_EQ(platform_id_by_name("macosx"), 5);
  // Names are case sensitive. An unknown or null name gives 0, the id whose name is "unknown".
  EXPECT_EQ(platform_id_by_name("PS5"), 0);
  EXPECT_EQ(platform_id_by_name(nullptr), 0);
  EXPECT_STREQ(platform_name_by_id(0), "unknown");
  EXPECT_STREQ(platform_name_by_id(16), "unknown");
  EXPECT_STREQ(platform_name_by_id(12), "xboxScarlett");
  EXPECT_STREQ(platform_name(), "macosx");
  EXPECT_EQ(platform_id(), 5);
  EXPECT_EQ(get_console_model(), 0);
  const char *models[] = {"", "", "PRO", "", "S", "X", "LOCKHART", "ANACONDA", ""};
  for (int i = 0; i < 9; i++)
    EXPECT_STREQ(console_model_name(i), models[i]) << i;
}

TEST(PlatformInfo, ThreadsAndHandles)
{
  // Makes the calling thread the main one, which the checks below depend on.
  remember_main_thread();
  EXPECT_TRUE(is_on_main_thread());
  EXPECT_EQ(main_thread_id(), current_thread_id());
  bool worker_main = true;
  std::thread([&] { worker_main = is_on_main_thread(); }).join();
  EXPECT_FALSE(worker_main);
  EXPECT_EQ(get_pid(), int(getpid()));
  // Only the address of x is used, never its value. Both setters go back to null so that no
  // pointer to this local outlives the test.
  int x;
  set_app_handle(&x);
  EXPECT_EQ(get_app_handle(), &x);
  set_app_handle(nullptr);
  set_main_window(&x);
  EXPECT_EQ(get_main_window(), &x);
  set_main_window(nullptr);
}
