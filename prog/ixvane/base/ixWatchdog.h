#pragma once
// Hang watchdog: counts the seconds without a ping and ends the process past its limit.
#include "ixvane/base/ixThread.h"
#include "ixvane/base/ixTimer.h"
#include <atomic>
#include <cstdint>

class IxWatchdog : public IxBetterThread
{
public:
  typedef void (*TerminateHook)();
  typedef void (*CrashHook)(IxWatchdog *);

  explicit IxWatchdog(int32_t limit);
  ~IxWatchdog() override;
  void run() override;

  void ping() { unpingedSeconds = 0; }

  IxTimer tickTimer;
  std::atomic<uint32_t> unpingedSeconds{0};
  std::atomic<uint32_t> limitSeconds;
  std::atomic<bool> enabled{true};
  std::atomic<TerminateHook> terminateHook{nullptr};
  std::atomic<CrashHook> crashHook{nullptr};
};
