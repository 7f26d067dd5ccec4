/*
 * Lets any thread start, stop and poll a timer while the platform timer itself is created on the
 * loop thread. start() and reschedule() put the timer in a pending set and wake the loop, which
 * works through the sets under loopLock; stop() removes it directly under that lock. Fires come
 * back through fireCallback, which updates state guarded by the timer's own mutex.
 */
#pragma once
// Periodic millisecond timer; one shared loop thread serves every timer of the process.
#include "ixvane/base/ixThread.h"
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace platrl
{
struct Timer;
struct RunLoop;
} // namespace platrl

class IxTimer
{
public:
  class IxTimerLoop;
  class IxTimerMacLoop;

  IxTimer() = default;
  ~IxTimer();
  IxTimer(const IxTimer &) = delete;
  IxTimer &operator=(const IxTimer &) = delete;

  bool start(uint32_t intervalMs);
  void stop();
  bool checkFired();
  bool waitFired(int32_t ms);
  bool reschedule();

  uint32_t interval = 0;

private:
  friend class IxTimerMacLoop;
  bool fired = false;
  // Goes up at each fire and is not reset, so waitFired() can tell a new fire from one already
  // noted in fired.
  uint64_t fires = 0;
  std::condition_variable cond;
  std::mutex mutex;
  platrl::Timer *platformTimer = nullptr; // guarded by the loop lock
  static void fireCallback(platrl::Timer *, void *ctx);
};

class IxTimer::IxTimerLoop : public IxBetterThread
{
public:
  IxTimerLoop() : IxBetterThread("Mac OS timer loop") {}
  void run() override;
  virtual bool createTimer(IxTimer *t) = 0;
  virtual void addTimer(IxTimer *t) = 0;
  virtual void removeTimer(IxTimer *t) = 0;
  virtual void rescheduleTimer(IxTimer *t) = 0;
  virtual void runOnce() = 0;
  virtual void wakeUp() = 0;

  // Guards both pending sets and every timer's platformTimer.
  IxMutex loopLock;
  std::set<IxTimer *> pendingAdditions;
  std::set<IxTimer *> pendingReschedules;
};

class IxTimer::IxTimerMacLoop : public IxTimer::IxTimerLoop
{
public:
  IxTimerMacLoop();
  ~IxTimerMacLoop() override;
  bool createTimer(IxTimer *t) override;
  void addTimer(IxTimer *t) override;
  void removeTimer(IxTimer *t) override;
  void rescheduleTimer(IxTimer *t) override;
  void runOnce() override;
  void wakeUp() override;

private:
  platrl::RunLoop *runLoop;
};
