#pragma once
// The engine's thread class and thread helpers.

#include <atomic>
#include <pthread.h>
#include <stdint.h>

struct OsEvent;

// The engine's thread: subclasses implement execute() and watch
// isThreadTerminating().
class TlThread
{
public:
  TlThread(const char *name = nullptr, int stack_size = 0, int priority = 0);
  virtual void execute() = 0;
  virtual ~TlThread();
  TlThread(const TlThread &) = delete;
  TlThread &operator=(const TlThread &) = delete;

  // False when already started.
  bool start();
  // Asks the body to stop. With wait and a negative time-out joins the thread;
  // with wait and a positive time-out waits up to that long.
  void terminate(bool wait, int timeout_ms = -1, OsEvent *wake = nullptr);
  bool isThreadRunning() const { return state.load() != STATE_NOT_RUNNING; }
  bool isThreadTerminating() const { return terminating.load(); }
  const char *getName() const { return name; }

  enum
  {
    STATE_NOT_RUNNING = 0,
    STATE_RUNNING = 1,
    STATE_FINISHED = 2,
  };

protected:
  std::atomic<int> state{STATE_NOT_RUNNING};
  int64_t stackSize;
  int priorityRequest;
  char name[32];
  TlThread *nextActive = nullptr;
  pthread_t handle{};
  bool hasHandle = false;
  std::atomic<bool> terminating{false};

  static void *threadProc(void *self);
  friend struct TlThreadList;
  friend void terminate_all_threads(bool wait, int timeout_ms);
};

void terminate_all_threads(bool wait, int timeout_ms);
// Sets the calling thread's name in log lines.
void set_thread_name(const char *name);

// Raises a thread's scheduling priority by one step: 0 done, 1 the parameters
// could not be read, 2 they could not be set (policy and priority tried stored).
int raise_thread_priority(pthread_t thread, int *policy, int *priority);
