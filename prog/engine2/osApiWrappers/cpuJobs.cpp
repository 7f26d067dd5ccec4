// Job manager threads: queues of CpuJob run on worker threads.
#include "engine2/osApiWrappers/cpuJobs.h"
#include "engine2/base/critSec.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/osEvent.h"
#include "engine2/osApiWrappers/threads.h"
#include "engine2/base/timeUtil.h"

#include <atomic>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr size_t MIN_THREAD_STACK = 262144;

// The values matter: JM_FREE must be 0 because zeroed records count as free, and the live states
// must be positive, with both stopping states above JM_RUNNING, for the range tests in
// cpujobs_term and cpujobs_is_job_manager_exiting.
enum
{
  JM_FREE = 0,
  JM_RUNNING = 1,
  JM_STOP_WHEN_EMPTY = 2,
  JM_STOP_NOW = 3,
  JM_ENDED = -1,
};

struct JobMgrRecord
{
  // Both lists are linked through CpuJob::nextJob, so a job can be in one list at a time; jobcrit
  // guards them. The job being run stays at qHead until doJob returns.
  CpuJob *qHead, *qTail, *doneHead, *doneTail;
  std::atomic<int> state;
  // Twice the size asked for, before the MIN_THREAD_STACK floor is applied.
  int64_t stackSize;
  OsEvent event;
  pthread_t handle;
  bool hasHandle;
  CritSec jobcrit;
  char name[16];
  int slot;
};

// The first coreCount records are the numbered managers and the rest are virtual: with 8 cores
// there are 96 records, the virtual ones in slots 8 to 95. Workers keep pointers to their records,
// so the array is not resized while they run.
struct JobTable
{
  int coreCount = 0;
  CritSec lock;
  JobMgrRecord *rec = nullptr;
  int count = 0;
};
JobTable g_jobs;
std::atomic<bool> g_inited{false};

bool valid_slot(int slot) { return g_inited.load() && slot >= 0 && slot < g_jobs.count; }

// Call with jobcrit held. It clears nextJob, so a caller walking the queue must read the link
// first.
void append_done(JobMgrRecord &r, CpuJob *j)
{
  j->nextJob = nullptr;
  if (r.doneTail)
    r.doneTail->nextJob = j;
  else
    r.doneHead = j;
  r.doneTail = j;
}

void release_chain(CpuJob *j)
{
  while (j)
  {
    // The link is read before releaseJob, which may delete the job.
    CpuJob *n = j->nextJob;
    j->nextJob = nullptr;
    j->releaseJob();
    j = n;
  }
}

void *job_manager_thread(void *p)
{
  JobMgrRecord &r = *(JobMgrRecord *)p;
  set_log_thread_name(r.name);
  do
  {
    // One wake-up may stand for several added jobs, so the inner loop drains the queue before
    // waiting again.
    wait_os_event(&r.event, OS_WAIT_INFINITE);
    int st = r.state.load();
    if (st == JM_STOP_NOW)
      break;
    if (st == JM_STOP_WHEN_EMPTY)
    {
      CritSecLock l(r.jobcrit);
      if (!r.qHead)
        break;
    }
    for (;;)
    {
      CpuJob *j;
      {
        CritSecLock l(r.jobcrit);
        j = r.qHead;
      }
      if (!j)
        break;
      // Runs without the lock, so other threads can add or remove jobs meanwhile. That is why
      // nextJob is read only afterwards.
      j->doJob();
      {
        CritSecLock l(r.jobcrit);
        r.qHead = j->nextJob;
        if (!r.qHead)
          r.qTail = nullptr;
        if (j->needRelease)
          append_done(r, j);
        else
          j->nextJob = nullptr;
      }
      // Checked between jobs: an immediate stop lets the current job finish but starts no further
      // one.
      if (r.state.load() == JM_STOP_NOW)
        break;
    }
  } while (r.state.load() == JM_RUNNING || (r.state.load() == JM_STOP_WHEN_EMPTY && r.qHead));
  set_log_thread_name(nullptr);
  // The last write to the record; from here on the collector may join this thread and zero the
  // record.
  r.state = JM_ENDED;
  return nullptr;
}

// Under the table lock. Answers 0 or the thread creation error.
int launch(JobMgrRecord &r, int slot, int stack_size, const char *name)
{
  memset((void *)&r, 0, sizeof(r));
  r.slot = slot;
  if (name)
    snprintf(r.name, sizeof(r.name), "%s", name);
  else
    snprintf(r.name, sizeof(r.name), "JobMgr#%d", slot);
  create_critsec(&r.jobcrit, "jobcrit");
  create_os_event(&r.event);
  // A request of 100000 is kept as 200000 and the thread gets the 262144 floor; a request of
  // 200000 gets 400000.
  r.stackSize = int64_t(stack_size) * 2;
  // Set before the thread exists, so the worker cannot find its record marked JM_FREE.
  r.state = JM_RUNNING;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = size_t(r.stackSize) > MIN_THREAD_STACK ? size_t(r.stackSize) : MIN_THREAD_STACK;
  pthread_attr_setstacksize(&attr, stack);
  int err = pthread_create(&r.handle, &attr, job_manager_thread, &r);
  pthread_attr_destroy(&attr);
  if (err)
  {
    destroy_os_event(&r.event);
    destroy_critsec(&r.jobcrit);
    // Zeroing puts the slot back to JM_FREE, so a later start can try it again.
    memset((void *)&r, 0, sizeof(r));
    return err;
  }
  r.hasHandle = true;
  return 0;
}

// Frees ended records and takes every done list; the caller releases them.
CpuJob *collect_done_and_free_ended()
{
  CpuJob *collected = nullptr, *last = nullptr;
  // Splices a whole list on by its two ends. The chain stays terminated because append_done leaves
  // each tail with a null link.
  auto take = [&](CpuJob *h, CpuJob *t) {
    if (!h)
      return;
    if (last)
      last->nextJob = h;
    else
      collected = h;
    last = t;
  };
  CritSecLock tl(g_jobs.lock);
  for (int i = 0; i < g_jobs.count; i++)
  {
    JobMgrRecord &r = g_jobs.rec[i];
    int st = r.state.load();
    if (st == JM_ENDED)
    {
      // JM_ENDED is set shortly before the thread returns, so the join must come before its lock
      // and event are destroyed.
      if (r.hasHandle)
        pthread_join(r.handle, nullptr);
      take(r.doneHead, r.doneTail);
      destroy_critsec(&r.jobcrit);
      destroy_os_event(&r.event);
      memset((void *)&r, 0, sizeof(r));
    }
    else if (st != JM_FREE)
    {
      // Lock order here is the table lock first, then jobcrit. Of a manager still alive only the
      // done list is taken; its queue stays.
      CritSecLock l(r.jobcrit);
      take(r.doneHead, r.doneTail);
      r.doneHead = r.doneTail = nullptr;
    }
  }
  return collected;
}
} // namespace

void cpujobs_init(int core_count)
{
  if (g_inited.load())
    return;
  if (core_count <= 0)
    core_count = int(sysconf(_SC_NPROCESSORS_ONLN));
  if (core_count <= 0)
    core_count = 1;
  g_jobs.coreCount = core_count;
  create_critsec(&g_jobs.lock, "cpujobs");
  g_jobs.count = core_count + CPUJOBS_VIRTUAL_SLOTS;
  g_jobs.rec = new JobMgrRecord[g_jobs.count];
  memset((void *)g_jobs.rec, 0, sizeof(JobMgrRecord) * g_jobs.count);
  // Set last, since the other functions take this flag as proof that the table is ready.
  g_inited = true;
}

bool cpujobs_is_inited() { return g_inited.load(); }
int cpujobs_get_core_count() { return g_inited.load() ? g_jobs.coreCount : 0; }

bool cpujobs_start_job_manager(int slot, int stack_size, const char *name, int priority)
{
  if (!g_inited.load() || slot < 0 || slot >= g_jobs.coreCount)
    return false;
  CritSecLock tl(g_jobs.lock);
  JobMgrRecord &r = g_jobs.rec[slot];
  // A slot in use counts as success only if its manager is running with enough stack: started with
  // 100000, it satisfies a request for 80000 but not one for 120000.
  if (r.state.load() != JM_FREE)
    return r.state.load() == JM_RUNNING && r.stackSize >= int64_t(stack_size) * 2;
  if (launch(r, slot, stack_size, name) != 0)
  {
    logerr("failed to create jobMgr %d <%s>, stk=%d", slot, name ? name : "", stack_size * 2);
    return false;
  }
  // Failing to raise the priority is only logged; the manager keeps running and the start still
  // succeeds.
  if (priority > 0)
  {
    int policy = 0, prio = 0;
    int res = raise_thread_priority(r.handle, &policy, &prio);
    if (res == 1)
      logerr("failed to set thread sched params for jobMgr %d <%s>", slot, r.name);
    else if (res == 2)
      logerr("failed to set thread sched params (%d:%d) for jobMgr %d <%s>", policy, prio, slot, r.name);
  }
  return true;
}

int cpujobs_start_virtual_job_manager(int stack_size, const char *name, int priority)
{
  if (!g_inited.load())
    return -1;
  CritSecLock tl(g_jobs.lock);
  for (int slot = g_jobs.coreCount; slot < g_jobs.count; slot++)
  {
    JobMgrRecord &r = g_jobs.rec[slot];
    if (r.state.load() != JM_FREE)
      continue;
    // A thread creation error ends the search instead of trying the next free slot.
    int err = launch(r, slot, stack_size, name);
    if (err)
    {
      logerr("failed to create virtual jobmgr <%s>, stk=%d, err=%d", name ? name : "", stack_size * 2, err);
      return -1;
    }
    if (priority > 0)
    {
      int policy = 0, prio = 0;
      int res = raise_thread_priority(r.handle, &policy, &prio);
      if (res == 1)
        logerr("failed to set thread sched params for virtual jobMgr %d <%s>", slot, r.name);
      else if (res == 2)
        logerr("failed to set thread sched params (%d:%d) for virtual jobMgr %d <%s>", policy, prio, slot, r.name);
    }
    return slot;
  }
  return -1;
}

// Only requests the stop and does not wait for the thread. A pending finish_queue stop can be
// tightened to an immediate one, but not the reverse. True means the manager was still running
// when asked.
bool cpujobs_stop_job_manager(int slot, bool finish_queue)
{
  if (!valid_slot(slot))
    return false;
  CritSecLock tl(g_jobs.lock);
  JobMgrRecord &r = g_jobs.rec[slot];
  int st = r.state.load();
  if (st == JM_RUNNING)
    r.state = finish_queue ? JM_STOP_WHEN_EMPTY : JM_STOP_NOW;
  else if (st == JM_STOP_WHEN_EMPTY && !finish_queue)
    r.state = JM_STOP_NOW;
  // Wakes a worker that is idle in its event wait, which would otherwise not notice the new state.
  if (st == JM_RUNNING || st == JM_STOP_WHEN_EMPTY)
    set_os_event(&r.event);
  return st == JM_RUNNING;
}

static bool job_in_queue_locked(JobMgrRecord &r, CpuJob *job)
{
  for (CpuJob *j = r.qHead; j; j = j->nextJob)
    if (j == job)
      return true;
  return false;
}

bool cpujobs_add_job(int slot, CpuJob *job, bool prepend, bool need_release)
{
  if (!job)
    return false;
  // Comes before the slot check, so it works without cpujobs_init. The job is released at once,
  // whatever need_release says.
  if (slot == CPUJOBS_RUN_IMMEDIATELY)
  {
    job->doJob();
    job->releaseJob();
    return true;
  }
  if (!valid_slot(slot))
    return false;
  JobMgrRecord &r = g_jobs.rec[slot];
  if (r.state.load() != JM_RUNNING)
    return false;
  // Such a job may be added again by its owner, but linking it twice would corrupt the queue, so
  // this waits until it has left. A job must not re-add itself this way from its own doJob: it is
  // still the head and the wait would not end.
  if (!need_release)
    for (;;)
    {
      {
        CritSecLock l(r.jobcrit);
        if (!job_in_queue_locked(r, job))
          break;
      }
      sleep_ms(0);
    }
  {
    CritSecLock l(r.jobcrit);
    job->needRelease = need_release;
    job->nextJob = nullptr;
    if (!r.qHead)
      r.qHead = r.qTail = job;
    else if (prepend)
    {
      // the head is the job being run
      job->nextJob = r.qHead->nextJob;
      // With A running and B queued, prepending C gives A, C, B. If A is alone, C also becomes the
      // tail.
      r.qHead->nextJob = job;
      if (r.qTail == r.qHead)
        r.qTail = job;
    }
    else
    {
      r.qTail->nextJob = job;
      r.qTail = job;
    }
  }
  set_os_event(&r.event);
  return true;
}

// Moves the queued jobs that PRED picks to the done list without running them. The head is passed
// over because the worker may be inside its doJob.
template <typename Pred>
static void remove_queued(int slot, bool release_done, Pred pred)
{
  if (!valid_slot(slot))
    return;
  JobMgrRecord &r = g_jobs.rec[slot];
  if (r.state.load() == JM_FREE)
    return;
  CpuJob *to_release = nullptr;
  {
    CritSecLock l(r.jobcrit);
    if (r.qHead)
    {
      CpuJob *prev = r.qHead;
      for (CpuJob *j = prev->nextJob; j;)
      {
        CpuJob *n = j->nextJob;
        if (pred(j))
        {
          prev->nextJob = n;
          if (r.qTail == j)
            r.qTail = prev;
          append_done(r, j);
        }
        else
          prev = j;
        j = n;
      }
    }
    // Otherwise the jobs stay on the done list until a later call with release_done, or
    // cpujobs_term, takes them.
    if (release_done)
    {
      to_release = r.doneHead;
      r.doneHead = r.doneTail = nullptr;
    }
  }
  // Done after jobcrit is dropped, so releaseJob may itself call into this manager.
  release_chain(to_release);
}

void cpujobs_reset_queue(int slot, bool release_done)
{
  remove_queued(slot, release_done, [](CpuJob *) { return true; });
}

void cpujobs_remove_jobs_by_tag(int slot, unsigned tag, bool release_done)
{
  remove_queued(slot, release_done, [tag](CpuJob *j) { return j->getTag() == tag; });
}

bool cpujobs_is_job_manager_busy(int slot)
{
  if (!valid_slot(slot))
    return false;
  JobMgrRecord &r = g_jobs.rec[slot];
  // A stopping manager answers false even if it still has jobs to run.
  if (r.state.load() != JM_RUNNING)
    return false;
  CritSecLock l(r.jobcrit);
  return r.qHead != nullptr;
}

bool cpujobs_is_job_in_queue(int slot, CpuJob *job)
{
  if (!valid_slot(slot))
    return false;
  JobMgrRecord &r = g_jobs.rec[slot];
  // Only a free slot is refused, as its lock does not exist; stopping and ended managers can still
  // be asked.
  if (r.state.load() == JM_FREE)
    return false;
  CritSecLock l(r.jobcrit);
  return job_in_queue_locked(r, job);
}

bool cpujobs_is_current_thread_job_manager()
{
  if (!g_inited.load())
    return false;
  pthread_t self = pthread_self();
  for (int i = 0; i < g_jobs.count; i++)
  {
    JobMgrRecord &r = g_jobs.rec[i];
    int st = r.state.load();
    if (st != JM_FREE && st != JM_ENDED && r.hasHandle && pthread_equal(r.handle, self))
      return true;
  }
  return false;
}

bool cpujobs_is_job_manager_exiting(int slot)
{
  if (!valid_slot(slot))
    return false;
  int st = g_jobs.rec[slot].state.load();
  return st == JM_ENDED || st > JM_RUNNING;
}

// Asks every running manager to stop, polls until they end or the time runs out, then releases the
// done jobs. If a thread outlives the timeout, the table and g_inited stay as they are, so the
// call can be repeated.
void cpujobs_term(bool stop_at_once, int timeout_ms)
{
  if (!g_inited.load())
    return;
  {
    CritSecLock tl(g_jobs.lock);
    for (int i = 0; i < g_jobs.count; i++)
    {
      JobMgrRecord &r = g_jobs.rec[i];
      int st = r.state.load();
      if (st == JM_RUNNING || (st == JM_STOP_WHEN_EMPTY && stop_at_once))
      {
        r.state = stop_at_once ? JM_STOP_NOW : JM_STOP_WHEN_EMPTY;
        set_os_event(&r.event);
      }
    }
  }
  int64_t deadline = get_time_nsec() + int64_t(timeout_ms) * 1000000;
  for (;;)
  {
    bool any = false;
    // Positive covers the running and both stopping states; free (0) and ended (-1) do not hold up
    // the wait.
    for (int i = 0; i < g_jobs.count && !any; i++)
      any = g_jobs.rec[i].state.load() > 0;
    if (!any || get_time_nsec() >= deadline)
      break;
    sleep_ms(10);
  }
  release_chain(collect_done_and_free_ended());

  bool all_ended = true;
  // Ended records have just been reset to JM_FREE, so any other state means a thread that has not
  // been joined.
  for (int i = 0; i < g_jobs.count && all_ended; i++)
    all_ended = g_jobs.rec[i].state.load() == JM_FREE;
  if (!all_ended)
    return; // manager threads may still use the table
  g_inited = false;
  destroy_critsec(&g_jobs.lock);
  delete[] g_jobs.rec;
  g_jobs.rec = nullptr;
  g_jobs.count = g_jobs.coreCount = 0;
}
