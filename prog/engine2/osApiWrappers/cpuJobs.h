#pragma once
// Job managers: worker threads that run queued CpuJob objects.

#include <stdint.h>

// A unit of work for a job manager thread.
class CpuJob
{
public:
  virtual ~CpuJob() {}
  virtual void doJob() = 0;
  // gives the job back to its owner
  virtual void releaseJob() = 0;
  virtual unsigned getTag() { return 0; }

  CpuJob *nextJob = nullptr;
  // after doJob the job goes to the done list, to be released later
  bool needRelease = false;
};

// Slot value that runs a job at once on the calling thread.
constexpr int CPUJOBS_RUN_IMMEDIATELY = 0x7FFFFFFF;
constexpr int CPUJOBS_VIRTUAL_SLOTS = 88;

// CORE_COUNT <= 0: the number of online processors.
void cpujobs_init(int core_count = -1);
bool cpujobs_is_inited();
int cpujobs_get_core_count();
void cpujobs_term(bool stop_at_once, int timeout_ms = 1000);

bool cpujobs_start_job_manager(int slot, int stack_size, const char *name = nullptr, int priority = 0);
// Answers the slot or -1.
int cpujobs_start_virtual_job_manager(int stack_size, const char *name = nullptr, int priority = 0);
bool cpujobs_stop_job_manager(int slot, bool finish_queue);

bool cpujobs_add_job(int slot, CpuJob *job, bool prepend = false, bool need_release = true);
void cpujobs_reset_queue(int slot, bool release_done);
void cpujobs_remove_jobs_by_tag(int slot, unsigned tag, bool release_done);

bool cpujobs_is_job_manager_busy(int slot);
bool cpujobs_is_job_in_queue(int slot, CpuJob *job);
bool cpujobs_is_current_thread_job_manager();
bool cpujobs_is_job_manager_exiting(int slot);
