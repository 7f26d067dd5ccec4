// Downloads one large generated file from the local test server through the client library
// and through the curl command line, each form against its fair peer: the client keeping
// the body in memory against curl writing it to a file on tmpfs, the client streaming the
// body to a file against curl writing to that same file (/dev/null by default). Prints the
// ratios (client throughput / curl throughput) and the client's peak resident memory.
// SK_BENCH_HTTP_BYTES: body size (default 1 GiB); SK_BENCH_HTTP_TMPFS: folder on tmpfs
// (default /dev/shm); SK_BENCH_HTTP_STREAM_FILE: where the streaming forms write.
#include "ixvane/http/ixHttp.h"
#include "tools/webstub/webStub.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

namespace
{
uint64_t bodySize()
{
  const char *e = getenv("SK_BENCH_HTTP_BYTES");
  return e ? strtoull(e, nullptr, 10) : (1ull << 30);
}

std::string envOr(const char *name, const char *dflt)
{
  const char *e = getenv(name);
  return e && *e ? e : dflt;
}

std::string tmpfsFile() { return envOr("SK_BENCH_HTTP_TMPFS", "/dev/shm") + "/bench_http_download." + std::to_string(getpid()); }
std::string streamFile() { return envOr("SK_BENCH_HTTP_STREAM_FILE", "/dev/null"); }

webstub::Server &server()
{
  static webstub::Server *s = [] {
    auto *srv = new webstub::Server;
    webstub::Reply r;
    r.generatedSize = bodySize();
    r.contentType = "application/octet-stream";
    srv->route("GET", "/big", r);
    srv->start();
    return srv;
  }();
  return *s;
}

// Peak resident memory of this process, reset before each client run (VmHWM).
void resetPeakResident()
{
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0)
  {
    if (write(fd, "5", 1) != 1)
      perror("clear_refs");
    close(fd);
  }
}

uint64_t statusKb(const char *key)
{
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  uint64_t kb = 0;
  size_t n = strlen(key);
  while (f && fgets(line, sizeof(line), f))
    if (!strncmp(line, key, n))
      kb = strtoull(line + n, nullptr, 10);
  if (f)
    fclose(f);
  return kb;
}

struct Result
{
  double seconds = 0;    // best run
  double peakBodies = 0; // peak resident growth of that run, in bodies
};
std::map<std::string, Result> results;

void record(benchmark::State &state, const char *name, double seconds, double peakBodies = 0)
{
  state.SetIterationTime(seconds);
  Result &r = results[name];
  if (r.seconds == 0 || seconds < r.seconds)
    r = {seconds, peakBodies};
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Writes the body to a file as it arrives.
class FileStreamCb : public IHttpCallback
{
public:
  explicit FileStreamCb(int fd) : fd(fd) {}
  bool onStart(const std::string &) override { return true; }
  void onData(const std::string &, const IxBytes &) override { ok = true; }
  void onError(const std::string &, int32_t) override { ok = false; }
  void onFinish(const std::string &) override { done.set(); }
  void onProgress(const std::string &, int32_t) override {}
  bool onHeaders(const std::string &, const IxStringMap &) override { return true; }
  bool streamsBody() override { return true; }
  bool onBodyPart(const std::string &, const uint8_t *p, size_t n) override
  {
    while (n)
    {
      ssize_t w = write(fd, p, n);
      if (w <= 0)
        return false;
      p += w, n -= size_t(w);
      written += size_t(w);
    }
    return true;
  }
  int fd;
  uint64_t written = 0;
  bool ok = false;
  IxEvent done;
};

void BM_ClientInMemory(benchmark::State &state)
{
  std::string url = server().url("/big");
  for (auto _ : state)
  {
    IxBytes body;
    uint64_t before = statusKb("VmRSS:");
    resetPeakResident();
    double t = now();
    bool ok = IxHttp::getSync(url, body) && body.size() == bodySize();
    double s = now() - t;
    double peak = double(statusKb("VmHWM:") - std::min(before, statusKb("VmHWM:"))) * 1024.0 / double(bodySize());
    if (!ok)
      state.SkipWithError("download failed");
    benchmark::DoNotOptimize(body.data());
    record(state, "client in memory", s, peak);
    state.counters["peak_x_body"] = peak;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bodySize()));
}

void BM_ClientStreamToFile(benchmark::State &state)
{
  std::string url = server().url("/big");
  for (auto _ : state)
  {
    int fd = open(streamFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
    {
      state.SkipWithError("cannot open the stream file");
      break;
    }
    FileStreamCb cb(fd);
    double t = now();
    bool ok = IxHttp::getAsync(url, &cb) && cb.done.wait(-1) && cb.ok && cb.written == bodySize();
    double s = now() - t;
    close(fd);
    if (!ok)
      state.SkipWithError("download failed");
    record(state, "client streaming", s);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bodySize()));
}

void curlTo(benchmark::State &state, const char *name, const std::string &out, bool remove)
{
  std::string cmd = "curl -s -o '" + out + "' " + server().url("/big");
  for (auto _ : state)
  {
    double t = now();
    bool ok = system(cmd.c_str()) == 0;
    double s = now() - t;
    if (remove)
      unlink(out.c_str());
    if (!ok)
      state.SkipWithError("curl failed");
    record(state, name, s);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bodySize()));
}

void BM_CurlToTmpfs(benchmark::State &state) { curlTo(state, "curl to tmpfs", tmpfsFile(), true); }
void BM_CurlToStreamFile(benchmark::State &state) { curlTo(state, "curl to stream file", streamFile(), false); }

void printRatios()
{
  double mib = double(bodySize()) / double(1 << 20);
  auto rate = [&](const char *n) { return results.count(n) && results[n].seconds > 0 ? mib / results[n].seconds : 0.0; };
  struct Pair
  {
    const char *ours, *peer;
  } pairs[] = {{"client in memory", "curl to tmpfs"}, {"client streaming", "curl to stream file"}};
  printf("\n%.0f MiB body, best run of each (MiB/s); streaming writes to %s\n", mib, streamFile().c_str());
  for (auto &p : pairs)
  {
    double a = rate(p.ours), b = rate(p.peer);
    printf("%-18s %8.0f   %-20s %8.0f   ratio %.2f", p.ours, a, p.peer, b, b > 0 ? a / b : 0.0);
    if (results[p.ours].peakBodies > 0)
      printf("   peak resident +%.2fx body", results[p.ours].peakBodies);
    printf("\n");
  }
}
} // namespace

// Each form runs next to its peer; repetitions (--benchmark_repetitions) keep the best.
BENCHMARK(BM_ClientInMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlToTmpfs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientStreamToFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlToStreamFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
  // The client logs through no sink here, so its log costs nothing.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printRatios();
  benchmark::Shutdown();
  IxHttp::destroyInstance();
  return 0;
}
