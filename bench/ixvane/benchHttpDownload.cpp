// Downloads one large generated file from the local test server, through the client
// library and through the curl command line, and reports both throughputs.
// SK_BENCH_HTTP_BYTES overrides the size (default 1 GiB).
#include "ixvane/http/ixHttp.h"
#include "tools/webstub/webStub.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
uint64_t fileSize()
{
  const char *e = getenv("SK_BENCH_HTTP_BYTES");
  return e ? strtoull(e, nullptr, 10) : (1ull << 30);
}

webstub::Server &server()
{
  static webstub::Server *s = [] {
    auto *srv = new webstub::Server;
    webstub::Reply r;
    r.generatedSize = fileSize();
    r.contentType = "application/octet-stream";
    srv->route("GET", "/big", r);
    srv->start();
    return srv;
  }();
  return *s;
}

void BM_ClientLibrary(benchmark::State &state)
{
  std::string url = server().url("/big");
  for (auto _ : state)
  {
    IxBytes body;
    if (!IxHttp::getSync(url, body) || body.size() != fileSize())
      state.SkipWithError("download failed");
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * fileSize()));
}

void BM_CurlCommandLine(benchmark::State &state)
{
  std::string cmd = "curl -s -o /dev/null " + server().url("/big");
  for (auto _ : state)
  {
    if (system(cmd.c_str()) != 0)
      state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * fileSize()));
}
} // namespace

BENCHMARK(BM_ClientLibrary)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLine)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
  // The client logs through no sink here, so its log costs nothing.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  IxHttp::destroyInstance();
  return 0;
}
