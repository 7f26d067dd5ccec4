/*
 * Runs a virtual body on a POSIX thread and tells its progress through two events: one asks the
 * body to stop, the other says it has ended. A separate registry holds plain pointers to such
 * objects and starts, stops or kills them as a group.
 */
#pragma once
// Older thread class that may delete itself and may be cancelled, and its registry.
#include "ixvane/base/ixSync.h"
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>

class IxThread
{
public:
  IxThread(const std::string &name, bool autoDelete);
  virtual ~IxThread();
  IxThread(const IxThread &) = delete;
  IxThread &operator=(const IxThread &) = delete;

  virtual void run() = 0;
  virtual void onFinish() {}

  bool start();
  void requestStop();
  void stop(int32_t ms);
  void kill();
  bool isRunning();
  bool waitDone(int32_t ms);
  bool hasHandle() const { return hasHandle_; }
  bool isStopRequested() { return stopEvent.isSet(); }
  bool isDone() { return doneEvent.isSet(); }
  void runInline();

  IxEvent stopEvent;
  IxEvent doneEvent;
  // Read by the thread itself once the body has ended: if true, it detaches and deletes the
  // object, which must therefore come from new.
  std::atomic<bool> autoDelete;
  std::string name;

private:
  pthread_t handle{};
  std::atomic<bool> hasHandle_{false};
  std::mutex startLock; // the new thread waits until start has stored its handle

  void killImpl();
  static void *entry(void *self);
};

class IxThreadPool
{
public:
  IxThreadPool() = default;
  ~IxThreadPool();
  bool add(IxThread *t);
  bool remove(IxThread *t);
  bool contains(IxThread *t);
  int count();
  void startAll();
  void stopAll();
  void killAll();

private:
  std::set<IxThread *> threads;
  int registered = 0;
  IxMutex lock;
};
