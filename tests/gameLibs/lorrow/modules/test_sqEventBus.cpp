// The event bus between two VMs, each with its own module manager.
#include "gameLibs/lorrow/modules/sqEventBus.h"
#include "tests/gameLibs/lorrow/modulesTestVm.h"
#include "tests/testUtil/scriptPrintCapture.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "lorrow/stdlib/sqstdlib.h"
#include "tests/testUtil/scriptVmText.h"

#include <gtest/gtest.h>
#include <memory>
#include <string.h>
#include <string>

using script_print_capture::g_out;

namespace
{
struct BusVm : ModulesTestVm
{
  explicit BusVm(const char *source)
  {
    sqeventbus::bind(mgr.get(), source);
    expose("eventbus", "bus");
  }
  // Gives the returned value as text, or "<failed>" when the source does not compile or the call
  // raises an error.
  std::string run(const char *src)
  {
    SQInteger top = sq_gettop(v);
    std::string r = "<failed>";
    if (SQ_SUCCEEDED(sq_compilebuffer(v, src, SQInteger(strlen(src)), "snippet", SQTrue)))
    {
      sq_pushroottable(v);
      if (SQ_SUCCEEDED(sq_call(v, 1, SQTrue, SQTrue)))
        r = script_vm_text::valueText(v, -1);
    }
    // Runs on both paths, so a failed snippet leaves nothing on the stack either.
    sq_settop(v, top);
    return r;
  }
};

TEST(EventBus, TwoVmsGetCopiesAndAClosedVmDropsOut)
{
  g_out.clear();
  BusVm ui("ui");
  auto worker = std::make_unique<BusVm>("worker");
  // The handler changes the list it receives and then notes its length. With a shared list, a
  // second handler would note 3 instead of 2.
  const char *subscribe =
    "::seen <- []; ::bus.subscribe(\"e\", function(v) { v.list.append(1); ::seen.append(v.list.len()) }); return 0";
  ASSERT_EQ(ui.run(subscribe), "0");
  ASSERT_EQ(worker->run(subscribe), "0");
  // The third argument limits this subscription to events whose source is "ui".
  ASSERT_EQ(worker->run("::bus.subscribe(\"e\", @(v) ::seen.append(\"from ui only\"), \"ui\"); return 0"), "0");
  // Either VM may come first; the test relies on no order between them.
  EXPECT_EQ(sqeventbus::first_vm() == ui.v || sqeventbus::first_vm() == worker->v, true);

  // every VM gets its own copy: each handler sees the list as sent
  EXPECT_EQ(ui.run("::payload <- {list = [7]}; return ::bus.send(\"e\", ::payload)"), "3");
  // The handlers' appends did not reach the sender's own table.
  EXPECT_EQ(ui.run("return ::payload.list.len()"), "1");
  EXPECT_EQ(ui.run("return \",\".join(::seen.map(@(x) x.tostring()))"), "2");
  EXPECT_EQ(worker->run("return \",\".join(::seen.map(@(x) x.tostring()))"), "2,from ui only"); // the earliest subscription first
  // The sending VM is left out, so only the worker's two handlers count.
  EXPECT_EQ(ui.run("return ::bus.send_foreign(\"e\", {list = []})"), "2");
  // a worker event is not from "ui"
  EXPECT_EQ(worker->run("return ::bus.send(\"e\", {list = []})"), "2");

  // Kept only to compare addresses; it is not used as a VM after the reset.
  SQVM *gone = worker->v;
  worker.reset();
  EXPECT_EQ(ui.run("return ::bus.send(\"e\", {list = []})"), "1");
  EXPECT_EQ(ui.run("return ::bus.send_foreign(\"e\", {list = []})"), "0");
  EXPECT_NE(sqeventbus::first_vm(), gone);
  // Closed by hand, so that the empty bus can be checked while the object is still in scope.
  ui.close();
  EXPECT_EQ(sqeventbus::first_vm(), nullptr);
}

TEST(EventBus, NativePostsAndJsonSends)
{
  BusVm ui("ui");
  // Two subscriptions to one event with different source filters: only the "native" one may record
  // the post below.
  ASSERT_EQ(ui.run("::got <- []; ::bus.subscribe(\"r\", @(v) ::got.append($\"native {v.status}\"), \"native\");"
                   "::bus.subscribe(\"r\", @(v) ::got.append(\"ui\"), \"ui\"); return 0"),
    "0");
  sq_newtable(ui.v);
  sq_pushstring(ui.v, "status", -1);
  sq_pushinteger(ui.v, 2);
  sq_newslot(ui.v, -3, SQFalse);
  tagSQObject o;
  sq_getstackobj(ui.v, -1, &o);
  // Built while the table is still on the stack, because the handle from sq_getstackobj holds no
  // reference by itself.
  Lorbind::Object result(o, ui.v);
  sq_poptop(ui.v);
  // Posting from native code must leave the VM's stack as it was.
  SQInteger top = sq_gettop(ui.v);
  sqeventbus::post_event_object("r", result, "native");
  sqeventbus::post_event_object("r", result, nullptr); // no source: nothing
  EXPECT_EQ(sq_gettop(ui.v), top);
  EXPECT_EQ(ui.run("return \",\".join(::got)"), "native 2");

  Json::Value payload;
  payload["k"] = 5;
  ASSERT_EQ(ui.run("::bus.subscribe_onehit(\"j\", @(v) ::got.append($\"json {v.k}\")); return 0"), "0");
  sqeventbus::send_event("j", payload, "native");
  sqeventbus::send_event("j", payload, "native"); // the one-hit subscription is gone: a warning only
  EXPECT_EQ(ui.run("return \",\".join(::got)"), "native 2,json 5");
}
} // namespace
