/*
 * Times one pump of the two action queues with nothing queued by the benchmark, and the queueing
 * and running of a single callback.
 */
#include <benchmark/benchmark.h>
#include "engine2/coreUtil/delayedAction.h"

// The launcher's main loop pumps both queues every pass, mostly empty.
static void BM_PumpEmptyQueues(benchmark::State &state)
{
  for (auto _ : state)
  {
    perform_delayed_actions();
    run_cycle_actions();
  }
}
BENCHMARK(BM_PumpEmptyQueues);

static void BM_QueueAndRunOneCallback(benchmark::State &state)
{
  static int counter = 0;
  for (auto _ : state)
  {
    // The lambda captures nothing and can reach counter only because that is static.
    queue_delayed_callback([](void *) { counter++; }, nullptr, "bench");
    perform_delayed_actions();
  }
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_QueueAndRunOneCallback);

BENCHMARK_MAIN();
