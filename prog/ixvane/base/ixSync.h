#pragma once
// Recursive lock, manual-reset event and the library's sleep.
#include <condition_variable>
#include <cstdint>
#include <mutex>

class IxMutex
{
public:
  IxMutex() = default;
  IxMutex(const IxMutex &) = delete;
  IxMutex &operator=(const IxMutex &) = delete;
  void lock() { m.lock(); }
  void unlock() { m.unlock(); }
  bool tryLock() { return m.try_lock(); }

private:
  std::recursive_mutex m;
};

class IxMutexLock
{
public:
  explicit IxMutexLock(IxMutex &m) : m_(m) { m_.lock(); }
  ~IxMutexLock() { m_.unlock(); }
  IxMutexLock(const IxMutexLock &) = delete;
  IxMutexLock &operator=(const IxMutexLock &) = delete;

private:
  IxMutex &m_;
};

// Waits use the monotonic clock and never return early on a spurious wake-up.
class IxEvent
{
public:
  IxEvent() = default;
  IxEvent(const IxEvent &) = delete;
  IxEvent &operator=(const IxEvent &) = delete;
  void set();
  void reset();
  bool isSet();
  bool wait(int32_t ms);

  // Waits at most SECONDS (capped at WAIT_FOREVER_S) until one of the events is set; the index of the
  // first set one, or -1 at the time-out. It sleeps until some event of the process is set.
  static int32_t waitAny(IxEvent **events, int32_t count, uint32_t seconds);
  // The same with a limit in milliseconds (negative: no limit).
  static int32_t waitAnyMs(IxEvent **events, int32_t count, int32_t ms);
  // The longest wait, 68 years: in effect no limit.
  static constexpr uint32_t WAIT_FOREVER_S = 2147483647u;

private:
  std::condition_variable cond;
  std::mutex mutex;
  bool flag = false;
  uint64_t sets = 0; // counts sets, so a set followed by a reset still ends a wait
};

namespace IxSys
{
void sleepMs(int32_t ms);
}
