/*
 * Checks thread objects that loop until told to stop, and job managers that run queued jobs on
 * numbered slots. The queue tests hold the first job at a gate, so that adding, removing and
 * ordering can be checked while the rest wait behind it. Jobs append their names to a shared
 * vector under g_mutex, and atomic counters record their release. The jobs are local objects that
 * the queues reach by pointer, so the manager has to be done with them before a test returns. The
 * queue tests call cpujobs_init first and cpujobs_term last.
 */
#include "engine2/osApiWrappers/cpuJobs.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/osEvent.h"
#include "engine2/osApiWrappers/threads.h"
#include "engine2/base/timeUtil.h"
#include "tests/testUtil/logLines.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <vector>

namespace
{
std::mutex g_mutex;

struct LoopThread : TlThread
{
  std::atomic<int> loops{0};
  int policyBefore = -1, prioBefore = -1, prioAfter = -1;
  bool probePriority = false;
  LoopThread(const char *n, int prio = 0) : TlThread(n, 0, prio) {}
  // The thread is stopped here and not left to the base destructor, which runs after loops is gone
  // while execute could still be using it.
  ~LoopThread() override { terminate(true); }
  void execute() override
  {
    sched_param p{};
    pthread_getschedparam(pthread_self(), &policyBefore, &p);
    // Read inside the new thread, so this is the priority it really runs with and not the one
    // requested.
    prioAfter = p.sched_priority;
    while (!isThreadTerminating())
    {
      loops++;
      sleep_ms(1);
    }
  }
};

struct OnceThread : TlThread
{
  // A null name must fall back to "TlThread", which the start test checks.
  OnceThread() : TlThread(nullptr) {}
  void execute() override {}
};

// Records its run; optionally blocks until released.
struct TestJob : CpuJob
{
  std::string name;
  std::vector<std::string> *order;
  // May be null, in which case the job runs straight through. Neither this nor order is owned by
  // the job.
  std::atomic<bool> *gate;
  std::atomic<bool> started{false};
  std::atomic<int> released{0};
  unsigned tag;
  TestJob(std::string n, std::vector<std::string> *o, std::atomic<bool> *g = nullptr, unsigned t = 0) :
    name(std::move(n)), order(o), gate(g), tag(t)
  {}
  void doJob() override
  {
    started = true;
    // A closed gate keeps the worker inside this job, so jobs added later stay in the queue.
    while (gate && !*gate)
      sleep_ms(1);
    std::lock_guard<std::mutex> l(g_mutex);
    order->push_back(name);
  }
  // Only counts, as the jobs are locals and must not be deleted. A count of 1 shows that a job was
  // released once and not twice.
  void releaseJob() override { released++; }
  unsigned getTag() override { return tag; }
};

void wait_for(const std::atomic<bool> &flag)
{
  // Gives up after 10000 rounds of about 1 ms without reporting it, so the caller's own checks
  // have to notice.
  for (int i = 0; i < 10000 && !flag; i++)
    sleep_ms(1);
}
} // namespace

TEST(TlThreadTest, StartTwiceAndTerminate)
{
  LoopThread t("looper");
  EXPECT_STREQ(t.getName(), "looper");
  EXPECT_FALSE(t.isThreadRunning());
  ASSERT_TRUE(t.start());
  EXPECT_TRUE(t.isThreadRunning());
  EXPECT_FALSE(t.start()); // already running: nothing changes
  EXPECT_TRUE(t.isThreadRunning());
  t.terminate(true);
  EXPECT_FALSE(t.isThreadRunning());
  ASSERT_TRUE(t.start()); // can run again after terminate
  t.terminate(true, 5000);
  EXPECT_FALSE(t.isThreadRunning());

  OnceThread o;
  EXPECT_STREQ(o.getName(), "TlThread");
}

TEST(TlThreadTest, PriorityRequestRaisesByOneOrLogs)
{
  // Held in an optional so that capturing can end before the checks. The lines are copied first,
  // because reset destroys the object.
  std::optional<testutil::LogLines> log(std::in_place);
  int policy;
  sched_param base{};
  pthread_getschedparam(pthread_self(), &policy, &base);
  LoopThread t("prio", 5);
  ASSERT_TRUE(t.start());
  // Gives the new thread time to record its priority before it is told to stop.
  sleep_ms(20);
  t.terminate(true);
  const std::vector<std::string> lines = log->lines();
  log.reset();
  // Whether the system grants the change depends on the policy and the rights of the process, so
  // both outcomes pass. The request of 5 raises by one step only: from a base of 0, the thread
  // gets 1 or the log line names 1.
  if (lines.empty())
    EXPECT_EQ(t.prioAfter, base.sched_priority + 1);
  else
  {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "failed to set thread sched params (" + std::to_string(policy) + ":" +
                          std::to_string(base.sched_priority + 1) + ") <prio>");
  }
}

TEST(TlThreadTest, TerminateAllThreads)
{
  LoopThread a("a"), b("b");
  a.start();
  b.start();
  terminate_all_threads(true, 2000);
  EXPECT_FALSE(a.isThreadRunning());
  EXPECT_FALSE(b.isThreadRunning());
}

TEST(CpuJobs, ImmediateSlotRunsOnCaller)
{
  std::vector<std::string> order;
  TestJob j("now", &order);
  // Nothing waits after this call, so both the job and its release must have finished before it
  // returns.
  EXPECT_TRUE(cpujobs_add_job(CPUJOBS_RUN_IMMEDIATELY, &j));
  EXPECT_EQ(order, (std::vector<std::string>{"now"}));
  EXPECT_EQ(j.released, 1);
}

TEST(CpuJobs, PrependRunsNextAndQueueOperations)
{
  cpujobs_init(2);
  ASSERT_TRUE(cpujobs_is_inited());
  EXPECT_EQ(cpujobs_get_core_count(), 2);
  int slot = cpujobs_start_virtual_job_manager(65536, "testjobs");
  // Two cores take slots 0 and 1, so a manager not tied to a core starts at 2 or above.
  ASSERT_GE(slot, 2);
  EXPECT_FALSE(cpujobs_add_job(slot + 1, nullptr));

  std::vector<std::string> order;
  std::atomic<bool> gate{false};
  TestJob running("running", &order, &gate), last("appended", &order), next("prepended", &order);
  TestJob tagged("tagged", &order, nullptr, 7), kept("kept", &order, nullptr, 8);
  ASSERT_TRUE(cpujobs_add_job(slot, &running));
  // The first job must have left the queue before the next ones are added, or "prepended" would go
  // in front of it.
  wait_for(running.started);
  EXPECT_TRUE(cpujobs_is_job_manager_busy(slot));
  ASSERT_TRUE(cpujobs_add_job(slot, &last));
  // The queue goes from "appended" to "prepended, appended"; then "tagged" and "kept" join at the
  // end, and removing tag 7 takes out "tagged".
  ASSERT_TRUE(cpujobs_add_job(slot, &next, true));
  ASSERT_TRUE(cpujobs_add_job(slot, &tagged));
  ASSERT_TRUE(cpujobs_add_job(slot, &kept));
  EXPECT_TRUE(cpujobs_is_job_in_queue(slot, &tagged));
  cpujobs_remove_jobs_by_tag(slot, 7, true);
  EXPECT_FALSE(cpujobs_is_job_in_queue(slot, &tagged));
  // The removed job is released although it never ran.
  EXPECT_EQ(tagged.released, 1);
  EXPECT_FALSE(cpujobs_is_current_thread_job_manager());
  gate = true;
  for (int i = 0; i < 10000 && cpujobs_is_job_manager_busy(slot); i++)
    sleep_ms(1);
  {
    std::lock_guard<std::mutex> l(g_mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"running", "prepended", "appended", "kept"}));
  }

  EXPECT_TRUE(cpujobs_stop_job_manager(slot, true));
  EXPECT_TRUE(cpujobs_is_job_manager_exiting(slot));
  cpujobs_term(false, 2000);
  EXPECT_FALSE(cpujobs_is_inited());
  // done jobs were released at the end
  EXPECT_EQ(running.released, 1);
  EXPECT_EQ(kept.released, 1);
}

TEST(CpuJobs, ResetQueueAndCoreManager)
{
  cpujobs_init(1);
  ASSERT_TRUE(cpujobs_start_job_manager(0, 65536));
  EXPECT_TRUE(cpujobs_start_job_manager(0, 1000)); // running with enough stack
  // The running manager has a 65536-byte stack, so asking for 1 MB is refused.
  EXPECT_FALSE(cpujobs_start_job_manager(0, 1 << 20));
  std::vector<std::string> order;
  std::atomic<bool> gate{false};
  TestJob head("head", &order, &gate), a("a", &order), b("b", &order);
  cpujobs_add_job(0, &head);
  wait_for(head.started);
  cpujobs_add_job(0, &a);
  cpujobs_add_job(0, &b);
  // Only waiting jobs are dropped: a and b are released without running, while head, already
  // started, still finishes and records its name.
  cpujobs_reset_queue(0, true);
  EXPECT_EQ(a.released, 1);
  EXPECT_EQ(b.released, 1);
  EXPECT_FALSE(cpujobs_is_job_in_queue(0, &a));
  // Opened before cpujobs_term, because head cannot end while the gate is shut.
  gate = true;
  cpujobs_term(true, 2000);
  std::lock_guard<std::mutex> l(g_mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"head"}));
}
