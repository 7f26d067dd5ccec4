/*
 * Runs small subclasses of two thread bases, alone and inside the two containers for them: a group
 * that owns and deletes its threads, and a pool that only registers them. Several bodies park on
 * an event, so the test decides when they end. Outcomes are read from atomic counters and from
 * captured log lines. With the first base, a subclass whose body uses its own members has to join
 * in its own destructor, since those members are gone by the time the base destructor runs.
 */
#include "ixvane/base/ixOldThread.h"
#include "ixvane/base/ixThread.h"
#include "tests/ixvane/base/logCapture.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
// Has no joining destructor, so deleting it while it runs leaves the wait to the base class.
struct WaitStop : IxBetterThread
{
  explicit WaitStop(const std::string &n = "T") : IxBetterThread(n) {}
  std::atomic<bool> entered{false};
  void run() override
  {
    // Tells a test that the body itself has begun, which a successful start() does not.
    entered = true;
    stopEvent.wait(-1);
  }
};
struct Quick : IxBetterThread
{
  // Borrowed: the counter has to outlive the thread.
  std::atomic<int> *runs;
  Quick(std::atomic<int> *r) : IxBetterThread("quick"), runs(r) {}
  void run() override { (*runs)++; }
};
struct Stubborn : IxBetterThread
{
  Stubborn() : IxBetterThread("stubborn") {}
  void run() override
  {
    stopEvent.wait(-1);
    IxSys::sleepMs(200);
  }
};
// Shared by the group cases, which set it back to 0 before they create threads.
std::atomic<int> deleted{0};
struct Counted : IxBetterThread
{
  // Borrowed, and may be null, in which case the body returns at once.
  IxEvent *go;
  explicit Counted(IxEvent *g) : IxBetterThread("counted"), go(g) {}
  ~Counted() override
  {
    // The body waits on go, not on stopEvent, so this set does not end it. The wait below lasts
    // until go is set, and destroying a started object before that blocks. The count goes up only
    // after the join.
    stopEvent.set();
    waitDone(-1);
    deleted++;
  }
  void run() override
  {
    if (go)
      go->wait(-1);
  }
};
} // namespace

TEST(IxBetterThread, DoneBeforeStartAndRestart)
{
  std::atomic<int> runs{0};
  Quick q(&runs);
  // With this base a thread that was never started counts as done, so waiting for it returns at
  // once.
  EXPECT_TRUE(q.isDone());
  EXPECT_TRUE(q.waitDone(0));
  ASSERT_TRUE(q.start());
  EXPECT_TRUE(q.waitDone(-1));
  EXPECT_TRUE(q.isDone());
  ASSERT_TRUE(q.start());
  q.waitDone(-1);
  EXPECT_EQ(runs.load(), 2);
}

TEST(IxBetterThread, SecondStartRefusedAndLongNameCut)
{
  LogCapture log;
  WaitStop t("Mac OS timer loop");
  ASSERT_TRUE(t.start());
  // The body is parked on stopEvent, so the thread is certain to be running when the second start
  // is refused.
  EXPECT_FALSE(t.start());
  EXPECT_TRUE(log.has("Thread \"Mac OS timer loop\" is already running"));
  t.stopEvent.set();
  t.waitDone(-1);
  // The full name has 17 characters and the system name keeps 15, which is what Linux's 16-byte
  // limit leaves beside the terminator.
  EXPECT_TRUE(log.has("Thread \"Mac OS timer loop\" (posix name \"Mac OS timer lo\") started"));
  EXPECT_TRUE(log.has("Thread \"Mac OS timer loop\" done"));
}

TEST(IxBetterThread, DeletingRunningThreadWaitsForBody)
{
#if defined(__SANITIZE_THREAD__)
  // The fault this guards against is made on purpose here: the base destructor resets the object's
  // type while the thread is inside its virtual run(), which ThreadSanitizer reports by its nature.
  GTEST_SKIP() << "deletes a running thread on purpose: a vptr race by design";
#endif
  LogCapture log;
  WaitStop *t = new WaitStop("T");
  ASSERT_TRUE(t->start());
  // inside its body: on a loaded machine a thread may take long to start, and deleting it before it
  // calls run() is another fault (a pure virtual call), not the one this shows
  for (int i = 0; i < 60000 && !t->entered; i++)
    IxSys::sleepMs(1);
  ASSERT_TRUE(t->entered);
  delete t;
  // One copy serves both searches, so the iterators belong to the same vector and comparing them
  // gives the order of the lines.
  auto lines = log.lines();
  auto seems = std::find(lines.begin(), lines.end(), "Thread \"T\" seems running at moment of its destruction");
  auto done = std::find(lines.begin(), lines.end(), "Thread \"T\" done");
  ASSERT_NE(seems, lines.end());
  ASSERT_NE(done, lines.end());
  EXPECT_LT(seems, done);
}

// A subclass whose run() uses its own members joins in its destructor, before they go; the base's
// warning about a running thread then never shows.
TEST(IxBetterThread, SubclassJoinsBeforeItsMembersGo)
{
  struct Filler : IxBetterThread
  {
    std::vector<int> items;
    std::atomic<bool> started{false};
    Filler() : IxBetterThread("filler") {}
    ~Filler() override { stopAndJoin(); }
    void run() override
    {
      started = true;
      while (!stopEvent.isSet())
        items.push_back(int(items.size())), IxSys::sleepMs(1);
      items.push_back(-1); // after the stop: the members must still be there
    }
  };
  LogCapture log;
  auto *f = new Filler;
  ASSERT_TRUE(f->start());
  // Without this wait the delete could come before the body has begun, and the join would then
  // prove nothing about the members.
  while (!f->started)
    IxSys::sleepMs(1);
  delete f;
  auto lines = log.lines();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Thread \"filler\" seems running at moment of its destruction"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Thread \"filler\" done"), lines.end());
}

TEST(IxThreadGroup, ReusesSlotsOfFinished)
{
  deleted = 0;
  // Declared outside the block so that they outlive the group, whose threads wait on them.
  IxEvent go, hold;
  {
    IxThreadGroup g(0);
    Counted *a = new Counted(&hold), *b = new Counted(&hold), *c = new Counted(&hold);
    Counted *running = new Counted(&go);
    g.add(a);
    g.add(b);
    g.add(c);
    g.add(running);
    // Set only after all four were added. add() deletes finished threads, so a body ending earlier
    // could leave a, b or c dangling before the waits below.
    hold.set();
    a->waitDone(-1);
    b->waitDone(-1);
    c->waitDone(-1);
    Counted *fresh = new Counted(&go);
    g.add(fresh);
    // Adding fresh cleared away the three finished threads and left the running one alone.
    EXPECT_EQ(deleted.load(), 3);
    EXPECT_TRUE(g.contains(running));
    EXPECT_TRUE(g.contains(fresh));
    // a is already deleted. fresh was allocated while a still existed, so it cannot have received
    // the same address and turned this true.
    EXPECT_FALSE(g.contains(a));
    EXPECT_FALSE(g.contains(nullptr));
    // Has to come before the block ends: the group's destruction waits for the two remaining
    // bodies, and both wait on go.
    go.set();
  }
  EXPECT_EQ(deleted.load(), 5);
}

TEST(IxThreadGroup, CappedQueues)
{
  deleted = 0;
  IxEvent go;
  IxThreadGroup g(1);
  Counted *first = new Counted(&go);
  Counted *second = new Counted(nullptr);
  g.add(first);
  g.add(second);
  // isDone() is also true for a finished thread, so the next line checks that the group still
  // holds it.
  EXPECT_TRUE(second->isDone()); // queued, never started
  EXPECT_TRUE(g.contains(second));
  go.set();
  first->waitDone(-1);
  // Deletes first, which frees the only place for second. second itself is deleted by the later
  // reap, so the pointer may still be used in between.
  g.reap();
  EXPECT_EQ(deleted.load(), 1);
  second->waitDone(-1);
  g.reap();
  EXPECT_EQ(deleted.load(), 2);
}

TEST(IxThreadGroup, StopAllWaitsForStubborn)
{
  LogCapture log;
  IxThreadGroup g(0);
  g.add(new Stubborn);
  g.stopAll();
  // The body goes on for 200 ms after its stop, long enough for stopAll() to log its waiting line
  // more than once.
  EXPECT_GE(log.count("Thread \"stubborn\" is still running"), 2u);
}

namespace
{
std::atomic<int> finishes{0};
struct Old : IxThread
{
  // When true, the body never looks at stopEvent and never returns, so only a cancel ends the
  // thread.
  bool ignoreStop;
  Old(const std::string &n, bool autoDel, bool ignore) : IxThread(n, autoDel), ignoreStop(ignore) {}
  void run() override
  {
    if (ignoreStop)
      for (;;)
        IxSys::sleepMs(10);
    stopEvent.wait(-1);
  }
  void onFinish() override { finishes++; }
};
struct OldQuick : IxThread
{
  IxEvent *doneFlag;
  OldQuick(IxEvent *e) : IxThread("oldquick", true), doneFlag(e) {}
  // Setting the flag here proves that the object was deleted, not merely that its body ended.
  ~OldQuick() override { doneFlag->set(); }
  void run() override {}
};
} // namespace

TEST(IxThread, LifecycleAndAutoDelete)
{
  LogCapture log;
  Old t("old", false, false);
  // Unlike the other base, a thread that was never started is not done here, and a zero wait on it
  // fails.
  EXPECT_FALSE(t.isDone());
  EXPECT_FALSE(t.isRunning());
  EXPECT_FALSE(t.waitDone(0));
  ASSERT_TRUE(t.start());
  EXPECT_FALSE(t.start());
  EXPECT_TRUE(log.has("Couldn't start \"old\" thread because thread is still active"));
  t.requestStop();
  EXPECT_TRUE(t.waitDone(-1));

  // The thread object deletes itself after its run, so no pointer to it is kept; this event is the
  // only sign of its end.
  IxEvent gone;
  (new OldQuick(&gone))->start();
  EXPECT_TRUE(gone.wait(5000));
}

TEST(IxThread, StopCancelsIgnoringBody)
{
#if defined(__SANITIZE_THREAD__)
  // The thread is cancelled on purpose, wherever it is: ThreadSanitizer reports a thread that ends
  // inside one of its own ignored regions by its nature.
  GTEST_SKIP() << "cancels a running thread on purpose";
#endif
  LogCapture log;
  finishes = 0;
  Old t("stubborn", false, true);
  ASSERT_TRUE(t.start());
  // The request goes unheeded, so after the grace time the thread is killed. onFinish() still
  // runs, exactly once.
  t.stop(300);
  EXPECT_FALSE(t.hasHandle());
  EXPECT_EQ(finishes.load(), 1);
  EXPECT_TRUE(log.has("Kill thread \"stubborn\""));
}

TEST(IxThreadPool, Registry)
{
  LogCapture log;
  IxThreadPool pool;
  Old *a = new Old("a", false, false);
  EXPECT_TRUE(pool.add(a));
  EXPECT_FALSE(pool.add(a));
  EXPECT_TRUE(log.has("Attempt to add already known pool thread \"a\""));
  Old b("b", false, false);
  EXPECT_FALSE(pool.remove(&b));
  EXPECT_TRUE(log.has("Attempt to delete unknown pool thread \"b\""));
  // Neither the refused second add nor the failed remove changed the count.
  EXPECT_EQ(pool.count(), 1);
  pool.startAll();
  pool.stopAll();
  EXPECT_TRUE(a->waitDone(1000));
  // Removing only unregisters the thread; the test still owns a and deletes it below.
  EXPECT_TRUE(pool.remove(a));
  EXPECT_EQ(pool.count(), 0);
  delete a;
}
