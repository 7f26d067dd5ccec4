#pragma once
// Worker thread base and a group that owns started threads.
#include "ixvane/base/ixSync.h"
#include <atomic>
#include <deque>
#include <functional>
#include <pthread.h>
#include <string>
#include <vector>

class IxBetterThread
{
public:
  explicit IxBetterThread(const std::string &name);
  virtual ~IxBetterThread();
  IxBetterThread(const IxBetterThread &) = delete;
  IxBetterThread &operator=(const IxBetterThread &) = delete;

  bool start();
  virtual bool isDone() { return doneEvent.isSet(); }
  virtual bool waitDone(int32_t ms) { return doneEvent.wait(ms); }
  virtual void run() = 0;

  const std::string &getName() const { return name; }

  // Sets the stop event and waits for run() to return. Every subclass whose run() uses its own
  // members calls it first in its destructor: this base's destructor runs after they are gone.
  void stopAndJoin();

  IxEvent stopEvent;
  std::string name;
  IxEvent doneEvent;

private:
  std::atomic<pthread_t> handle{0};
  static void *entry(void *self);
};

class IxThreadGroup
{
public:
  explicit IxThreadGroup(int32_t limit = 0);
  ~IxThreadGroup();
  IxThreadGroup(const IxThreadGroup &) = delete;
  IxThreadGroup &operator=(const IxThreadGroup &) = delete;

  void add(IxBetterThread *t);
  void reap();
  // Sets every member's stop event and deletes the members as they end, polling every 50 ms (PASS runs
  // after each poll). With LIMIT_MS >= 0, members still running after that long are left running: taken
  // out of the group and never deleted (their owner must not wait for them); answers false then.
  bool stopAll(int32_t limit_ms = -1, const std::function<void()> &pass = {});
  bool contains(const void *p) const;
  // Started members (not the queued ones), for owners that stop them under their own lock.
  std::vector<IxBetterThread *> members() const;

private:
  bool capped;
  std::vector<IxBetterThread *> slots;
  std::deque<IxBetterThread *> queue;
};
