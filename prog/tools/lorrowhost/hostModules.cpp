// The one ordered list of the host's start-up steps; keep it in the launcher's order.
#include "tools/lorrowhost/hostModules.h"

#include "engine2/coreUtil/delayedAction.h"
#include "gameLibs/lorrow/bindLorrow/sqBindDataBlock.h"
#include "gameLibs/lorrow/bindLorrow/sqBindMath.h"
#include "gameLibs/lorrow/bindLorrow/sqTarselApi.h"
#include "gameLibs/lorrow/nativeModules/bindDataBlock.h"
#include "gameLibs/lorrow/nativeModules/bindTarselMath.h"
#include "gameLibs/lorrow/nativeModules/lorbindTarselDebug.h"
#include "gameLibs/lorrow/frp/frp.h"
#include "gameLibs/lorrow/http/httpRequests.h"
#include "gameLibs/lorrow/http/sqHttpClient.h"
#include "gameLibs/lorrow/modules/bindBase64.h"
#include "gameLibs/lorrow/modules/bindFs.h"
#include "gameLibs/lorrow/modules/bindIxpFile.h"
#include "gameLibs/lorrow/modules/bindLocalize.h"
#include "gameLibs/lorrow/modules/bindRandom.h"
#include "gameLibs/lorrow/modules/bindRegExp.h"
#include "gameLibs/lorrow/modules/bindSystem.h"
#include "gameLibs/lorrow/modules/bindTime.h"
#include "gameLibs/lorrow/modules/bindUtf8.h"
#include "gameLibs/lorrow/modules/bindWorkcycle.h"
#include "gameLibs/lorrow/modules/sqEventBus.h"
#include "gameLibs/lorrow/modules/sqJson.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/timeUtil.h"
#include "tools/lorrowhost/hostOptions.h"

#include <vector>

namespace
{
struct ModuleSlot
{
  const char *what; // the launcher's binding call this slot stands for
  void (*bind)(SqModules &mgr, const HostOptions &opt);
};

// Empty slots are the bindings still to come; they keep their places.
const ModuleSlot MODULE_SLOTS[] = {
  {"bindlorrow::bind_tarsel_debug(false)", [](SqModules &m, const HostOptions &) { bindlorrow::bind_tarsel_debug(&m, false); }},
  {"bindlorrow::bind_tarsel_time", [](SqModules &m, const HostOptions &) { bindlorrow::bind_tarsel_time(&m); }},
  {"bindlorrow::bind_tarsel_math", [](SqModules &m, const HostOptions &) { bindlorrow::bind_tarsel_math(&m); }},
  {"bindlorrow::bind_tarsel_iso8601", [](SqModules &m, const HostOptions &) { bindlorrow::bind_tarsel_iso8601(&m); }},
  {"bindlorrow::bind_tarsel_workcycle(true)",
    [](SqModules &m, const HostOptions &) {
      bindlorrow::workcycle_set_clock(host_clock_ms);
      bindlorrow::bind_tarsel_workcycle(&m, true);
      host_add_work_probe(bindlorrow::workcycle_has_pending_work);
    }},
  {"bindlorrow::bind_tarsel_fs", [](SqModules &m, const HostOptions &) { bindlorrow::bind_tarsel_fs(&m); }},
  {"bindlorrow::bind_tarsel_localize", [](SqModules &m, const HostOptions &) { bindlorrow::bind_tarsel_localize(&m); }},
  {"bindlorrow::bind_tarsel_random", [](SqModules &m, const HostOptions &) { bindlorrow::bind_tarsel_random(&m); }},
  {"bindlorrow::bind_hash", [](SqModules &m, const HostOptions &) { bindlorrow::bind_hash(&m); }},
  {"bindlorrow::bind_regexp", [](SqModules &m, const HostOptions &) { bindlorrow::bind_regexp(&m); }},
  {"bindlorrow::bind_utf8", [](SqModules &m, const HostOptions &) { bindlorrow::bind_utf8(&m); }},
  {"bindlorrow::bind_datablock(true)", [](SqModules &m, const HostOptions &) { bindlorrow::bind_datablock(&m, true); }},
  {"bindlorrow::bind_tarsel_system", [](SqModules &m, const HostOptions &) { bindlorrow::bind_tarsel_system(&m); }},
  {"bindlorrow::bind_tarsel_shell",
    [](SqModules &m, const HostOptions &opt) {
      if (!opt.bundle.empty())
        bindlorrow::set_shell_bundle_root(opt.bundle.c_str());
      bindlorrow::bind_tarsel_shell(&m);
    }},
  {"bindlorrow::bind_json", [](SqModules &m, const HostOptions &) { bindlorrow::bind_json(&m); }},
  {"bindlorrow::bind_ixpfile_parse", [](SqModules &m, const HostOptions &) { bindlorrow::bind_ixpfile_parse(&m); }},
  {"bindlorrow::bind_base64", [](SqModules &m, const HostOptions &) { bindlorrow::bind_base64(&m); }},
  {"bindlorrow::bind_tarsel_http",
    [](SqModules &m, const HostOptions &opt) {
      if (!opt.httpCa.empty() || opt.httpVerbose)
      {
        httprequests::AsyncClientParams client;
        client.caBundle = opt.httpCa.empty() ? nullptr : opt.httpCa.c_str();
        client.verbose = opt.httpVerbose;
        httprequests::init_async_client(client);
      }
      bindlorrow::bind_tarsel_http(&m);
      if (!opt.httpAllow.empty())
        bindlorrow::set_http_allowed_hosts(m.getVM(), opt.httpAllow);
      host_add_work_probe([] { return bindlorrow::http_requests_pending() > 0; });
    }},
  {"sqeventbus::bind(\"ui\")", [](SqModules &m, const HostOptions &) { sqeventbus::bind(&m, "ui"); }},
  {"sqfrp::bind_frp", [](SqModules &m, const HostOptions &) { sqfrp::bind_frp(&m); }},
};

std::vector<host_work_probe_t> &probes()
{
  static std::vector<host_work_probe_t> list;
  return list;
}

int clockStep = 0;
uint32_t virtualNow = 1;
} // namespace

void host_bind_root_libraries(SQVM *vm, const HostOptions &opt)
{
  // classic bindings, on the global VM the host opened with init_script_vm
  bindlorrow::bind_classic_math();
  bindlorrow::bind_classic_datablock();
  bindlorrow::bind_tarsel_api();
  (void)opt;
  bindlorrow::register_loc_functions_in_root(vm);
}

void host_bind_native_modules(SqModules &mgr, const HostOptions &opt)
{
  for (const ModuleSlot &s : MODULE_SLOTS)
    if (s.bind)
      s.bind(mgr, opt);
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
  delete graph;
  graph = nullptr;
}

void host_shutdown_services() { httprequests::shutdown_async_client(); }

void host_add_work_probe(host_work_probe_t probe) { probes().push_back(probe); }

bool host_work_left()
{
  if (delayed_actions_pending() > 0)
    return true;
  for (host_work_probe_t p : probes())
    if (p())
      return true;
  return false;
}

void host_set_virtual_clock(int step_ms)
{
  clockStep = step_ms;
  virtualNow = 1;
}

void host_clock_pass_done()
{
  if (clockStep > 0)
    virtualNow += uint32_t(clockStep);
}

uint32_t host_clock_ms() { return clockStep > 0 ? virtualNow : getCurTime(); }
