#pragma once
// Waiting on what another thread or process makes true: polled, and bounded so that a fault fails the
// test instead of hanging it.
#include <chrono>
#include <thread>

namespace testutil
{
// Asks DONE every STEP_MS until it holds or TIMEOUT_MS have passed, then once more (a condition met
// during the last sleep counts); whether it held.
template <class P>
bool waitUntil(P done, int timeoutMs, int stepMs = 10)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end)
  {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return done();
}
} // namespace testutil
