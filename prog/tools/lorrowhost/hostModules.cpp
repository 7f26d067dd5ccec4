// The host's start-up steps over the launcher's one VM set-up, and the services the modules use.
#include "tools/lorrowhost/hostModules.h"

#include "engine2/coreUtil/delayedAction.h"
#include "gameLibs/lorrow/frp/frp.h"
#include "gameLibs/lorrow/http/httpRequests.h"
#include "gameLibs/lorrow/http/sqHttpClient.h"
#include "gameLibs/lorrow/modules/bindWorkcycle.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "gameLibs/lorrow/vmSetup/launcherVm.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/timeUtil.h"
#include "tools/lorrowhost/hostOptions.h"

#include <vector>

namespace
{
struct WorkProbe
{
  const char *one, *many;
  host_work_count_t count;
};

// The list is a function-local static, so it is built on the first call, whatever the order in
// which other statics are set up.
std::vector<WorkProbe> &probes()
{
  static std::vector<WorkProbe> list;
  return list;
}

// workcycle_pending_work reports two counts at once, but a probe is a function without arguments
// that returns one int, hence this wrapper and its twin for timers.
int pending_deferred()
{
  int deferred, timers;
  bindlorrow::workcycle_pending_work(deferred, timers);
  return deferred;
}

int pending_timers()
{
  int deferred, timers;
  bindlorrow::workcycle_pending_work(deferred, timers);
  return timers;
}

// A step of 0 selects the real clock; a positive one makes host_clock_ms return virtualNow.
int clockStep = 0;
uint32_t virtualNow = 1;
} // namespace

void host_bind_root_libraries(SQVM *vm, const HostOptions &) { bindlorrow::open_launcher_vm_root(vm); }

void host_bind_native_modules(SqModules &mgr, const HostOptions &opt)
{
  bindlorrow::LauncherVmOptions vm;
  vm.workcycleClock = host_clock_ms;
  if (!opt.bundle.empty())
    vm.shellBundleRoot = opt.bundle.c_str();
  // Declared outside the block below because vm keeps its address: it must still exist when
  // bind_launcher_modules runs.
  httprequests::AsyncClientParams client;
  if (!opt.httpCa.empty() || opt.httpVerbose)
  {
    client.caBundle = opt.httpCa.empty() ? nullptr : opt.httpCa.c_str();
    client.verbose = opt.httpVerbose;
    vm.httpClient = &client;
  }
  if (!opt.httpAllow.empty())
    vm.httpAllowedHosts = &opt.httpAllow;
  bindlorrow::bind_launcher_modules(mgr, vm);
  // Probes are appended without a check for duplicates, so binding twice would count and name each
  // kind twice.
  host_add_work_probe("deferred call", "deferred calls", pending_deferred);
  host_add_work_probe("timer", "timers", pending_timers);
  host_add_work_probe("HTTP request", "HTTP requests", bindlorrow::http_requests_pending);
}

// Made after the module binds and before any script runs; deleted only after the VM is closed,
// because closing the VM destroys the observables that are left and each leaves the graph.
static sqfrp::ObservablesGraph *graph = nullptr;

void host_create_graph(SQVM *vm) { graph = new sqfrp::ObservablesGraph(vm); }

void host_shutdown_graph()
{
  if (!graph)
    return;
  debug("FRP graph shutdown");
  graph->shutdown(true);
}

void host_delete_graph()
{
  // Deleting null does nothing, so this also holds when no graph was made.
  delete graph;
  graph = nullptr;
}

void host_shutdown_services() { httprequests::shutdown_async_client(); }

void host_add_work_probe(const char *one, const char *many, host_work_count_t count) { probes().push_back({one, many, count}); }

bool host_work_left()
{
  // Queued calls have no probe; they are asked for separately here and in host_work_left_text, and
  // the two must stay in step.
  if (delayed_actions_pending() > 0)
    return true;
  for (const WorkProbe &p : probes())
    if (p.count() > 0)
      return true;
  return false;
}

std::string host_work_left_text()
{
  std::vector<std::string> parts;
  auto add = [&](int n, const char *one, const char *many) {
    if (n > 0)
      parts.push_back(std::to_string(n) + " " + (n == 1 ? one : many));
  };
  add(delayed_actions_pending(), "queued call", "queued calls");
  for (const WorkProbe &p : probes())
    add(p.count(), p.one, p.many);
  std::string text;
  // The last of several parts is joined with " and ", earlier ones with a comma: three parts give
  // "1 queued call, 2 timers and 1 HTTP request".
  for (size_t i = 0; i < parts.size(); i++)
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return text;
}

void host_set_virtual_clock(int step_ms)
{
  clockStep = step_ms;
  virtualNow = 1;
}

void host_clock_pass_done()
{
  // Time moves between passes, not within one: with a step of 16 the passes see 1, 17, 33.
  if (clockStep > 0)
    virtualNow += uint32_t(clockStep);
}

uint32_t host_clock_ms() { return clockStep > 0 ? virtualNow : getCurTime(); }
