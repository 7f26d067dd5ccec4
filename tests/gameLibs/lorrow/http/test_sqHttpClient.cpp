// "tarsel.http" with two VMs: a VM closed with requests pending gets nothing after.
#include "tests/gameLibs/lorrow/http/httpTestUtil.h"
#include "gameLibs/lorrow/http/sqHttpClient.h"
#include "gameLibs/lorrow/modules/sqEventBus.h"
#include "tests/gameLibs/lorrow/modulesTestVm.h"
#include "tests/testUtil/scriptPrintCapture.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <string.h>

using namespace http_test;
using script_print_capture::g_out;

namespace
{
struct HttpVm : ModulesTestVm
{
  explicit HttpVm(const char *source)
  {
    bindlorrow::bind_tarsel_http(mgr.get());
    sqeventbus::bind(mgr.get(), source);
    expose("tarsel.http", "http");
    expose("eventbus", "bus");
  }
  bool run(const std::string &src)
  {
    SQInteger top = sq_gettop(v);
    bool ok = SQ_SUCCEEDED(sq_compilebuffer(v, src.c_str(), SQInteger(src.size()), "snippet", SQTrue));
    if (ok)
    {
      sq_pushroottable(v);
      ok = SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQTrue));
    }
    sq_settop(v, top);
    return ok;
  }
};

TEST_F(HttpClient, ClosedVmGetsNothingAfterAndTheOtherStillDoes)
{
  webstub::Server &srv = server();
  webstub::Reply slow = webstub::Reply::text("late");
  slow.delayMs = 200;
  srv.route("GET", "/slow", slow);
  srv.route("GET", "/fast", webstub::Reply::text("fast"));
  ASSERT_GT(srv.start(), 0);
  g_out.clear();
  HttpVm ui("ui");
  auto worker = std::make_unique<HttpVm>("worker");
  ASSERT_TRUE(ui.run("::bus.subscribe(\"done\", @(r) print($\"ui event {r.status} {r.context}\\n\"))"));
  std::string slowUrl = srv.url("/slow"), fastUrl = srv.url("/fast");
  // Requests that must succeed here ask for the longest limit a script may: the default ten seconds ran
  // short for a sanitized client on a loaded machine.
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(worker->run("::http.request({url=\"" + slowUrl +
                            "\", method=\"GET\", timeout_ms=20000, respEventId=\"done\", context={big=array(100, 1)},"
                            " callback=@(r) print(\"worker callback\\n\")})"));
  ASSERT_TRUE(worker->run("::bus.subscribe(\"done\", @(r) print(\"worker event\\n\"))"));
  ASSERT_TRUE(ui.run("::http.request({url=\"" + fastUrl +
                     "\", method=\"GET\", timeout_ms=20000, context=\"mine\", respEventId=\"done\","
                     " callback=@(r) print($\"ui callback {r.body.as_string()}\\n\")})"));
  EXPECT_EQ(bindlorrow::http_requests_pending(), 6);
  worker.reset();
  EXPECT_EQ(bindlorrow::http_requests_pending(), 6); // still carried out
  ASSERT_TRUE(poll_until([] { return bindlorrow::http_requests_pending() == 0; }));
  EXPECT_EQ(g_out.find("worker"), std::string::npos) << g_out;
  EXPECT_NE(g_out.find("ui callback fast"), std::string::npos) << g_out;
  EXPECT_NE(g_out.find("ui event 0 mine"), std::string::npos) << g_out;
  // the closed VM's requests still post their events, to the VM that is left, without the dropped context
  size_t events = 0;
  for (size_t at = g_out.find("ui event 0 null"); at != std::string::npos; at = g_out.find("ui event 0 null", at + 1))
    events++;
  EXPECT_EQ(events, 5u) << g_out;
  ui.close();
}

TEST_F(HttpClient, AllowListBelongsToItsVm)
{
  HttpVm a("ui"), b("other");
  bindlorrow::set_http_allowed_hosts(a.v, {"127.0.0.1"});
  bindlorrow::set_http_allowed_hosts(b.v, {});
  g_out.clear();
  const char *probe = "try { ::http.request({url=\"http://localhost:1/\"}) } catch (e) print(e + \"\\n\")";
  ASSERT_TRUE(a.run(probe));
  ASSERT_TRUE(b.run("try { ::http.request({url=\"http://127.0.0.1:1/\"}) } catch (e) print(e + \"\\n\")"));
  EXPECT_EQ(g_out, "Request to host 'localhost' is forbidden\nRequest to host '127.0.0.1' is forbidden\n");
  EXPECT_EQ(bindlorrow::http_requests_pending(), 0);
  // a closed VM's entry goes with it: a new VM at the same address starts without one
  bindlorrow::release_http_requests_of_vm(a.v);
  g_out.clear();
  ASSERT_TRUE(
    a.run("::http.request({url=\"http://127.0.0.1:1/\", method=\"GET\", callback=@(r) print($\"status {r.status}\\n\")})"));
  ASSERT_TRUE(poll_until([] { return bindlorrow::http_requests_pending() == 0; }));
  EXPECT_EQ(g_out, "status 1\n");
}
TEST_F(HttpClient, WaitingForWaitableRequests)
{
  webstub::Server &srv = server();
  webstub::Reply slow = webstub::Reply::text("late");
  slow.delayMs = 100;
  srv.route("GET", "/slow", slow);
  ASSERT_GT(srv.start(), 0);
  HttpVm ui("ui");
  g_out.clear();
  std::string req = "::http.request({url=\"" + srv.url("/slow") +
                    "\", method=\"GET\", timeout_ms=20000, waitable=true, callback=@(r) print($\"got {r.status}\\n\")})";
  ASSERT_TRUE(ui.run(req));
  bindlorrow::wait_http_requests(0);
  EXPECT_EQ(g_out, "got 0\n"); // delivered while waiting
  // in synchronous mode the request call itself returns after the delivery
  bindlorrow::set_http_sync_mode(true);
  ASSERT_TRUE(ui.run(req + "; print(\"after request\\n\")"));
  bindlorrow::set_http_sync_mode(false);
  EXPECT_EQ(g_out, "got 0\ngot 0\nafter request\n");
  EXPECT_EQ(bindlorrow::http_requests_pending(), 0);
}
} // namespace
