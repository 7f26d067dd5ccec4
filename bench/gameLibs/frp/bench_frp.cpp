// Propagation cost of the observable graph: one Watched feeding a chain and a fan
// of 1,000 Computed values. Every fifth value has a subscriber: one propagation
// may queue at most 200 subscriber calls.
#include "gameLibs/lorrow/frp/frp.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"

#include "lorrow/stdlib/sqstdlib.h"

#include <benchmark/benchmark.h>
#include <map>
#include <string>

namespace
{
// Times how a change of one root value spreads through 1,000 derived script values. run_shape
// opens a script VM, puts a SHAPE line before the SETUP script and serves the result as an
// in-memory module, so one script builds either graph. The script leaves a step function in the
// root table, and each iteration calls it with a new number. Teardown follows a fixed order:
// script handles, graph shutdown, module manager, VM, and the graph object last.
void quiet(SQVM *, const SQChar *, ...) {}

struct MemFiles final : SqModules::IFileSystemOverride
{
  std::string text;
  void resolveFileName(const char *requested, DynString &resolved) override { resolved = requested; }
  bool readFile(const DynString &, const char *, DynTab<char> &out, DynString &) override
  {
    out.clear();
    // The extra byte copies the string's terminating zero into the buffer.
    out.append(int64_t(text.size() + 1), text.c_str());
    return true;
  }
};

// After step(n) the chain's values run from n + 1 to n + 1000, while in the fan each is n + 1.
// Subscribers sit on indexes 4, 9 and so on up to 999, which makes 200.
const char SETUP[] = R"(
let { Watched, Computed } = require("frp")
let root = Watched(0)
local prev = root
let values = []
for (local i = 0; i < 1000; i++) {
  let src = SHAPE == "chain" ? prev : root
  let c = Computed(@() src.value + 1)
  if (i % 5 == 4)
    c.subscribe(function(v) {})
  values.append(c)
  prev = c
}
::root <- root
::values <- values
::step <- function(n) { root.update(n) }
)";

void run_shape(benchmark::State &state, const char *shape)
{
  SQVM *vm = sq_open(1024);
  sq_setprintfunc(vm, quiet, quiet);
  sqstd_seterrorhandlers(vm);
  auto *mgr = new SqModules(vm, false);
  MemFiles fs;
  fs.text = std::string("let SHAPE = \"") + shape + "\"\n" + SETUP;
  mgr->setFileSystemOverride(&fs);
  sqfrp::bind_frp(mgr);
  auto *graph = new sqfrp::ObservablesGraph(vm);
  Lorbind::Object exports;
  DynString error;
  if (!mgr->requireModule("setup.nut", true, true, "__main__", exports, error))
    state.SkipWithError(error.str());

  sq_pushroottable(vm);
  sq_pushstring(vm, "step", -1);
  sq_get(vm, -2);
  tagSQObject step;
  sq_getstackobj(vm, -1, &step);
  Lorbind::Object stepFn(step, vm);
  // sq_get replaced the name with the function, so two slots are left to pop: the function and the
  // root table.
  sq_pop(vm, 2);

  // The root starts at 0 and n grows by one each pass, so each update writes a value that differs
  // from the last.
  SQInteger n = 1;
  for (auto _ : state)
  {
    sq_pushobject(vm, stepFn.GetHandle());
    sq_pushroottable(vm);
    sq_pushinteger(vm, n++);
    // The 2 counts the root table, passed as this, and n. No return value is requested, so a
    // successful call leaves just the function to pop.
    if (SQ_FAILED(sq_call(vm, 2, SQFalse, SQTrue)))
      state.SkipWithError("update failed");
    sq_pop(vm, 1);
  }
  // The inverted rate is elapsed time divided by values updated: an update of 250 microseconds
  // gives 250 ns per value.
  state.counters["per_value_ns"] = benchmark::Counter(double(state.iterations()) * 1000,
    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Both handles are released by hand because their destructors run at the end of the function,
  // after the VM is closed.
  stepFn.Release();
  exports.Release();
  graph->shutdown(true);
  delete mgr;
  sq_collectgarbage(vm);
  sq_close(vm);
  delete graph;
}

void BM_UpdateChain1000(benchmark::State &state) { run_shape(state, "chain"); }
void BM_UpdateFan1000(benchmark::State &state) { run_shape(state, "fan"); }
} // namespace

BENCHMARK(BM_UpdateChain1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateFan1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
