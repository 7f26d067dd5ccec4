// Parse throughput of BLK text against the same settings as JSON (jsoncpp).
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <stdio.h>
#include <string>

#include "engine2/ioSys/dataBlock/dataBlock.h"

namespace
{
// Builds one set of generated settings as BLK text and as JSON text and times a full parse of
// each. Both benchmarks fetch the shared static corpus before their timed loops, so generating it
// is not measured. Every value is drawn once and printed into both texts, which makes the content
// equal while the text sizes differ. Throughput is counted against each format's own size, so the
// time per iteration is the direct comparison.
struct Corpus
{
  std::string blk, json;
};

// Settings-like content: many named blocks of typed params with nested groups.
const Corpus &corpus()
{
  // The lambda runs once, on the first call; later calls return the same strings, so pointers into
  // them stay valid for the whole run.
  static Corpus c = [] {
    Corpus r;
    r.blk.reserve(26 << 20);
    r.json.reserve(24 << 20);
    r.json += "{\n";
    char b[1024], j[1024];
    uint32_t seed = 12345;
    // The fixed seed gives the same corpus on every run. Unsigned overflow wraps by definition,
    // and the shift drops the low bits, which are the least random ones in a generator of this
    // kind.
    auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    // a block holds at most 65535 children: units are grouped in sections
    int i = 0;
    // The size is tested only between sections. A unit fits in j[1024], so a section adds less
    // than 1 MiB and the JSON text stays within its reserved 24 MiB.
    for (int sec = 0; r.json.size() < (21u << 20); sec++)
    {
      snprintf(b, sizeof(b), "section_%d{\n", sec);
      // JSON allows no trailing comma, so the comma goes in front of every section but the first;
      // units below do the same with k.
      snprintf(j, sizeof(j), "%s\"section_%d\":{\n", sec ? "," : "", sec);
      r.blk += b;
      r.json += j;
      for (int k = 0; k < 1000; k++, i++)
      {
        unsigned a = rnd() % 1000, c1 = rnd() % 256, c2 = rnd() % 256;
        float f = float(rnd() % 100000) / 100.f;
        // Both calls must print the same values. With a = 5 both say enabled, a count of 35, gun_5
        // and 15 rounds of ammo.
        snprintf(b, sizeof(b),
          "unit_%d{\n  name:t=\"Unit number %d\"\n  speed:r=%g\n  armor:p3=%u.5, %u, %g\n  enabled:b=%s\n  count:i=%u\n"
          "  color:c=%u, %u, 40, 255\n  grid:ip2=%u, %u\n  id:i64=%llu\n  weapons{\n    primary:t=\"gun_%u\"\n    ammo:i=%u\n"
          "    spread:p2=%g, %g\n  }\n}\n",
          i, i, f, a, a + 1, f * 2, (a & 1) ? "yes" : "no", a * 7, c1, c2, a, c1, (unsigned long long)i * 1000003ull, a % 17,
          a * 3, f / 10, f / 20);
        snprintf(j, sizeof(j),
          "%s\"unit_%d\":{\"name\":\"Unit number %d\",\"speed\":%g,\"armor\":[%u.5,%u,%g],\"enabled\":%s,\"count\":%u,"
          "\"color\":[%u,%u,40,255],\"grid\":[%u,%u],\"id\":%llu,\"weapons\":{\"primary\":\"gun_%u\",\"ammo\":%u,"
          "\"spread\":[%g,%g]}}\n",
          k ? "," : "", i, i, f, a, a + 1, f * 2, (a & 1) ? "true" : "false", a * 7, c1, c2, a, c1,
          (unsigned long long)i * 1000003ull, a % 17, a * 3, f / 10, f / 20);
        r.blk += b;
        r.json += j;
      }
      r.blk += "}\n";
      r.json += "}\n";
    }
    r.json += "}\n";
    return r;
  }();
  return c;
}

void BM_BlkTextParse(benchmark::State &state)
{
  DataBlock::seriousParseErrors = false;
  const std::string &t = corpus().blk;
  for (auto _ : state)
  {
    // Built and destroyed inside the loop, so freeing the tree is part of the time, as it is for
    // the JSON root.
    DataBlock b;
    if (!b.loadText(t.data(), int(t.size()), "bench.blk"))
      state.SkipWithError("BLK parse failed");
    benchmark::DoNotOptimize(b.getBlockCount());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
  state.counters["MB"] = double(t.size()) / 1e6;
}

void BM_JsonParse(benchmark::State &state)
{
  const std::string &t = corpus().json;
  Json::CharReaderBuilder builder;
  // The reader is made once and reused, which leaves only parsing and the result's lifetime in the
  // loop.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state)
  {
    Json::Value root;
    std::string errs;
    if (!reader->parse(t.data(), t.data() + t.size(), &root, &errs))
      state.SkipWithError("JSON parse failed");
    benchmark::DoNotOptimize(root.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
  state.counters["MB"] = double(t.size()) / 1e6;
}
} // namespace

BENCHMARK(BM_BlkTextParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
