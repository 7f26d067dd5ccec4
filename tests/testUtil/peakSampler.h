#pragma once
// The engine allocator's highest use while a sampler lives, for tests of what a hostile size can make
// us reserve.
#include "engine2/memory/memAlloc.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace testutil
{
// Highest reading of the engine allocator's bytes in use while it lives, sampled by a thread.
class PeakSampler
{
public:
  PeakSampler() : base(memory_in_use_bytes()), peak(base)
  {
    thread = std::thread([this] {
      while (!stop)
      {
        uint64_t now = memory_in_use_bytes();
        if (now > peak)
          peak = now;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  ~PeakSampler() { finish(); }
  uint64_t finish()
  {
    if (thread.joinable())
    {
      stop = true;
      thread.join();
    }
    return peak > base ? peak - base : 0;
  }

private:
  uint64_t base;
  std::atomic<uint64_t> peak;
  std::atomic<bool> stop{false};
  std::thread thread;
};
} // namespace testutil
