/*
 * Runs the periodic timer and the ping watchdog against real time. The timers share a loop thread,
 * so cases that need a timer to exist on the platform first let a short probe timer fire. Elapsed
 * times are bounded from below, because load can only delay a firing. The watchdog cases that end
 * the process run in a child process, which is judged by its exit status and its stderr.
 */
#include "ixvane/base/ixTimer.h"
#include "ixvane/base/ixWatchdog.h"
#include "tests/ixvane/base/logCapture.h"
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>

using Clock = std::chrono::steady_clock;

TEST(IxTimer, FiresAndCheckClears)
{
  IxTimer t;
  EXPECT_FALSE(t.checkFired());
  t.start(50);
  EXPECT_TRUE(t.waitFired(5000));
  // waitFired() leaves the fired mark in place, and checkFired() takes it away, so the second
  // check finds nothing.
  EXPECT_TRUE(t.checkFired());
  EXPECT_FALSE(t.checkFired());
  int n = 0;
  // The mark was taken above, so these waits need a further firing, which comes without a second
  // start.
  for (int i = 0; i < 3; i++)
    n += t.waitFired(5000);
  EXPECT_EQ(n, 3);
}

TEST(IxTimer, WaitTimesOutOnSlowTimer)
{
  IxTimer t;
  t.start(10000);
  auto s = Clock::now();
  EXPECT_FALSE(t.waitFired(300));
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - s).count(), 0.29);
}

// The loop thread makes the platform timers of all timers started so far in one pass: once a timer
// started after T has fired, T's platform timer exists.
static bool waitCreated()
{
  IxTimer probe;
  probe.start(1);
  return probe.waitFired(10000);
}

TEST(IxTimer, RestartKeepsPeriodUntilStopped)
{
  IxTimer t;
  t.start(10000);
  // Without this the second start could arrive before the platform timer is made, and the case
  // would not test a restart of an existing one.
  ASSERT_TRUE(waitCreated());
  t.start(50);
  // 300 ms would hold six periods of 50 ms, so a firing here would mean that the new period was
  // taken.
  EXPECT_FALSE(t.waitFired(300));
  t.stop();
  t.start(50);
  EXPECT_TRUE(t.waitFired(5000));
}

TEST(IxTimer, StopWhilePendingNeverFires)
{
  IxTimer t;
  t.start(20);
  t.stop();
  // Waits ten periods, which gives a firing that survived the stop time to show.
  EXPECT_FALSE(t.waitFired(200));
  EXPECT_FALSE(t.checkFired());
  EXPECT_FALSE(t.reschedule());
}

TEST(IxTimer, DestroyingOneKeepsOthersRunning)
{
  IxTimer keep;
  keep.start(30);
  {
    IxTimer gone;
    gone.start(30);
    // Makes sure gone's platform timer really exists when it is destroyed.
    EXPECT_TRUE(gone.waitFired(5000));
  }
  EXPECT_TRUE(keep.waitFired(5000));
}

TEST(IxTimer, RescheduleMovesFiring)
{
  IxTimer t;
  t.start(2000);
  ASSERT_TRUE(waitCreated());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(t.checkFired());
  auto moved = Clock::now();
  EXPECT_TRUE(t.reschedule());
  // The firing that was due ~1.5 s from here moves to a whole period from here (a busy machine
  // can only make it later).
  EXPECT_TRUE(t.waitFired(10000));
  // 1.9 lies between the 1.5 s left on the old schedule and the full 2 s period, so it tells the
  // two apart.
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - moved).count(), 1.9);
}

static double cpuSeconds()
{
  // Counts the processor time of all threads in the process, so a spinning loop thread shows even
  // while this one sleeps.
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(IxTimer, LoopThreadIdlesWithoutCpu)
{
  IxTimer far;
  far.start(3600 * 1000);
  // Lets the loop thread finish setting up the hour-long timer before the measurement begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double c0 = cpuSeconds();
  auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double used = cpuSeconds() - c0;
  double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  EXPECT_LT(used / wall, 0.05);
}

static void stderrSink(const char *t) { fputs(t, stderr); }
static void terminateHook() { fputs("terminate hook ran\n", stderr); }
static void crashHook(IxWatchdog *) { fputs("crash hook ran\n", stderr); }

TEST(IxWatchdogDeathTest, TerminateHookExitsWith100)
{
  // This style runs the test program anew for the child instead of going on from a fork, which
  // matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With a limit of 1 the report comes at 2 seconds, once the count exceeds the limit. The long
  // sleep only keeps the unpinged process alive; returning from it would fail the test.
  EXPECT_EXIT(
    {
      IxLog::setSecondarySink(stderrSink);
      IxWatchdog *w = new IxWatchdog(1);
      w->terminateHook = terminateHook;
      w->start();
      std::this_thread::sleep_for(std::chrono::seconds(20));
    },
    testing::ExitedWithCode(100), "Watchdog hasn't been pinged for 2 seconds\nProcess terminated\nterminate hook ran");
}

TEST(IxWatchdogDeathTest, WithoutHookTraps)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no terminate hook the process ends by SIGILL, after the crash hook has run.
  EXPECT_EXIT(
    {
      IxLog::setSecondarySink(stderrSink);
      IxWatchdog *w = new IxWatchdog(1);
      w->crashHook = crashHook;
      w->start();
      std::this_thread::sleep_for(std::chrono::seconds(20));
    },
    testing::KilledBySignal(SIGILL), "Watchdog hasn't been pinged for 2 seconds\ncrash hook ran");
}

TEST(IxWatchdog, PingsAndDisableKeepAlive)
{
  LogCapture log;
  // A limit of 3 s: a ping every 400 ms keeps it quiet even when a busy machine holds a sleep back.
  IxWatchdog w(3);
  w.start();
  for (int i = 0; i < 6; i++)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    w.ping();
  }
  w.enabled = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // 2.5 s without a ping is still under the limit of 3, so a quiet log alone would prove nothing.
  // The counter would have reached 2 if it had kept running.
  EXPECT_LE(w.unpingedSeconds.load(), 1u);
  auto s = Clock::now();
  w.stopEvent.set();
  // Joined before the log is read, so no later line can be missed.
  w.waitDone(-1);
  EXPECT_FALSE(log.hasPrefix("Watchdog hasn't been pinged"));
  (void)s;
}
