// Allocators, the typed formatter and the log line path.

#include "engine2/coreUtil/dynString.h"
#include "engine2/base/typedFormat.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

// Times small engine operations one by one: heap and frame allocation, typed formatting, string
// appends and writing a log line. The benchmarks are independent, and each prepares its inputs
// before the timed loop. BM_SnprintfBaseline is the yardstick for BM_FormatTyped.
static void BM_DefaultAllocFree(benchmark::State &st)
{
  for (auto _ : st)
  {
    void *p = default_allocator->allocate(size_t(st.range(0)));
    benchmark::DoNotOptimize(p);
    default_allocator->deallocate(p);
  }
}
BENCHMARK(BM_DefaultAllocFree)->Arg(16)->Arg(256)->Arg(4096);

static void BM_FrameAllocScope(benchmark::State &st)
{
  remember_main_thread();
  for (auto _ : st)
  {
    // One iteration is a whole scope with 16 allocations, so the reported time is not per
    // allocation. With the argument 256 a scope hands out 4096 bytes.
    FrameAllocScope scope;
    for (int i = 0; i < 16; i++)
      benchmark::DoNotOptimize(frame_allocator()->allocate(size_t(st.range(0))));
  }
}
BENCHMARK(BM_FrameAllocScope)->Arg(16)->Arg(256);

static void BM_FormatTyped(benchmark::State &st)
{
  char buf[256];
  float p3[3] = {1, 2, 3};
  // The arguments are packed once, outside the loop, so only the formatting is timed. The count 4
  // passed below must match this array.
  FmtArg a[] = {make_fmt_arg_int(12345), make_fmt_arg_text("some text"), make_fmt_arg_double(2.5),
    fmt_arg_ptr(FmtArg::TYPE_POINT3, p3)};
  for (auto _ : st)
    benchmark::DoNotOptimize(format_typed(buf, sizeof(buf), "value %d name %s real %.2f pos %@", a, 4));
}
BENCHMARK(BM_FormatTyped);

static void BM_SnprintfBaseline(benchmark::State &st)
{
  char buf[256];
  for (auto _ : st)
    benchmark::DoNotOptimize(
      snprintf(buf, sizeof(buf), "value %d name %s real %.2f pos (%.3f,%.3f,%.3f)", 12345, "some text", 2.5, 1.0, 2.0, 3.0));
}
BENCHMARK(BM_SnprintfBaseline);

static void BM_DynStringAppend(benchmark::State &st)
{
  for (auto _ : st)
  {
    DynString s;
    // The string starts empty each time, so its growth to 64 * 14 = 896 bytes is measured too.
    for (int i = 0; i < 64; i++)
      s.append("chunk of text ", 14);
    benchmark::DoNotOptimize(s.str());
  }
}
BENCHMARK(BM_DynStringAppend);

static void BM_LogLineToFile(benchmark::State &st)
{
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/sk_bench_log_XXXXXX";
  if (!mkdtemp(dir))
  {
    st.SkipWithError("no temp folder");
    return;
  }
  std::string path = std::string(dir) + "/log.txt";
  start_debug_log(path.c_str(), true, false, 0, false);
  int i = 0;
  for (auto _ : st)
    logmessage(LOGLEVEL_DEBUG, "line %d of the benchmark with text %s", i++, "payload");
  // The log is closed before its file is unlinked, and the file goes before the folder because
  // rmdir removes only empty folders.
  close_debug_log();
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_LogLineToFile);

BENCHMARK_MAIN();
