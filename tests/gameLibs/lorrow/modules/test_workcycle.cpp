// Work cycle and log interception across VMs: what a closed VM leaves behind, and
// the host operations nothing in the launcher calls.
#include "gameLibs/lorrow/nativeModules/lorbindTarselDebug.h"
#include "gameLibs/lorrow/modules/bindWorkcycle.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "tests/gameLibs/lorrow/modulesTestVm.h"
#include "tests/testUtil/scriptPrintCapture.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/typedFormat.h"
#include "engine2/coreUtil/delayedAction.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
// What the VMs print and report, in one text.
std::string &printed = script_print_capture::g_out;

// Swallows every log line, so expected errors do not clutter the test output.
int quiet_log(int, const char *, const FmtArg *, int, const char *, int) { return 0; }

// Time moves only when a test or pump adds to it, so timers fire at exact, repeatable moments.
uint32_t now_ms = 1;
uint32_t test_clock() { return now_ms; }

// Each run is a module of its own name.
using MemFiles = OneTextFiles;

bool run_script(SqModules *mgr, MemFiles &fs, const char *text)
{
  // Shared by all VMs and tests, so no module name comes up twice in the process.
  static int n = 0;
  fs.text = text;
  std::string name = "run" + std::to_string(++n) + ".nut";
  Lorbind::Object exports;
  DynString error;
  bool ok = mgr->requireModule(name.c_str(), true, true, "__main__", exports, error);
  EXPECT_TRUE(ok) << error.str();
  return ok;
}

// One script VM with the work cycle and debug modules bound. in_cycle decides whether the host's
// cycle runs its timers and deferred calls, or only workcycle_update_vm does.
struct ScriptVm
{
  MemFiles fs;
  SQVM *vm = nullptr;
  SqModules *mgr = nullptr;

  explicit ScriptVm(bool in_cycle)
  {
    vm = sq_open(1024);
    sq_setprintfunc(vm, script_print_capture::capture_out, script_print_capture::capture_out);
    sqstd_seterrorhandlers(vm);
    mgr = new SqModules(vm, false);
    mgr->setFileSystemOverride(&fs);
    bindlorrow::bind_tarsel_workcycle(mgr, in_cycle);
    bindlorrow::bind_tarsel_debug(mgr, false);
  }
  ~ScriptVm() { close(); }

  void close()
  {
    // The null pointer marks a closed VM, so a test may close early and the destructor then does
    // nothing.
    if (!vm)
      return;
    // The manager must go while the VM is still open, because the hooks it runs work on that VM.
    delete mgr; // runs the VM-closing hooks
    sq_collectgarbage(vm);
    sq_close(vm);
    vm = nullptr;
  }

  void run(const char *text) { run_script(mgr, fs, text); }
};

// Each pass stands for one host frame: cycle actions, then the delayed queue, then 10 ms on the
// clock. Five passes therefore cover the 20 ms timeout.
void pump(int passes)
{
  for (int i = 0; i < passes; i++)
  {
    run_cycle_actions();
    perform_delayed_actions();
    now_ms += 10;
  }
}

struct WorkcycleTest : ::testing::Test
{
  log_hook_t before = nullptr;
  void SetUp() override
  {
    // The thread running the test takes the part of the main thread.
    remember_main_thread();
    printed.clear();
    before = set_log_hook(quiet_log);
    bindlorrow::workcycle_set_clock(test_clock);
  }
  void TearDown() override
  {
    // Runs after the VMs, which are locals of the test body, are gone.
    bindlorrow::workcycle_set_clock(nullptr);
    set_log_hook(before);
  }
};

// Schedules one of each kind of work a VM can leave behind. The tag is read from the root table at
// load, so it must be set before the script runs, and it tells the two VMs apart in the shared
// output.
const char SCHEDULE_ALL[] = R"(
  let wc = require("tarsel.workcycle")
  let dbg = require("tarsel.debug")
  let tag = ::tag
  wc.setTimeout(0.02, @() print($"{tag} timeout\n"))
  wc.setInterval(0.01, @() print($"{tag} interval\n"), "i")
  wc.defer(@() print($"{tag} deferred\n"))
  wc.add_cycle_action("a", @() print($"{tag} action\n"))
  dbg.register_logerr_interceptor([tag], @(t, line, time) print($"{tag} intercepted {line}\n"))
)";

TEST_F(WorkcycleTest, ClosedVmLeavesNothingBehindAndOthersGoOn)
{
  bindlorrow::install_logerr_hook(); // below quiet_log's successor: TearDown puts BEFORE back
  ScriptVm a(true), b(true);
  // Sets ::tag by hand: root table, key, value, then a new slot in the table that lies third from
  // the top.
  sq_pushroottable(a.vm), sq_pushstring(a.vm, "tag", -1), sq_pushstring(a.vm, "A", -1), sq_newslot(a.vm, -3, SQFalse),
    sq_poptop(a.vm);
  sq_pushroottable(b.vm), sq_pushstring(b.vm, "tag", -1), sq_pushstring(b.vm, "B", -1), sq_newslot(b.vm, -3, SQFalse),
    sq_poptop(b.vm);
  a.run(SCHEDULE_ALL);
  b.run(SCHEDULE_ALL);
  logerr("line for A and B"); // queues a call for each VM's interceptor
  EXPECT_TRUE(bindlorrow::workcycle_has_pending_work());

  a.close(); // with its timers, action, deferred call, interceptor and a queued call
  // The interceptor calls queued by logerr are delivered here, after A has closed. The one meant
  // for A must be dropped without a trace.
  pump(5);
  for (const char *what : {"A timeout", "A interval", "A deferred", "A action", "A intercepted"})
    EXPECT_EQ(printed.find(what), std::string::npos) << what;
  EXPECT_NE(printed.find("B deferred"), std::string::npos) << printed;
  EXPECT_NE(printed.find("B intercepted line for A and B"), std::string::npos) << printed;
  EXPECT_NE(printed.find("B timeout"), std::string::npos) << printed;
  EXPECT_NE(printed.find("B action"), std::string::npos) << printed;
  EXPECT_TRUE(bindlorrow::workcycle_has_pending_work()) << "B's interval";

  b.close();
  EXPECT_FALSE(bindlorrow::workcycle_has_pending_work());
  printed.clear();
  // The hook is still installed but has no handler left, so the line must reach no script.
  logerr("line after both closed");
  pump(3);
  EXPECT_EQ(printed, "");
  set_log_hook(quiet_log);
}

TEST_F(WorkcycleTest, ErrorLinesFromWorkerThreadsReachTheHandlersWhileSlotsChange)
{
  bindlorrow::install_logerr_hook();
  ScriptVm a(true);
  // ::seen counts the lines delivered to the lasting interceptor. ::churn registers another
  // handler and removes it within one call, so the set of slots keeps changing around the first
  // one.
  a.run(R"(
    let dbg = require("tarsel.debug")
    ::seen <- 0
    dbg.register_logerr_interceptor(["worker"], @(tag, line, time) ::seen++)
    ::churn <- function(i) {
      let f = @(tag, line, time) null
      dbg.register_logerr_monitor(["worker", ""], f)
      dbg.unregister_logerr_interceptor(f)
    }
  )");
  constexpr int THREADS = 4, LINES = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; t++)
    workers.emplace_back([] {
      for (int i = 0; i < LINES; i++)
        logerr("worker line %d", i);
    });
  for (int i = 0; i < 200; i++)
  {
    // slots are registered and cleared on the main thread while the workers log
    sq_pushroottable(a.vm);
    sq_pushstring(a.vm, "churn", -1);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_get(a.vm, -2)));
    sq_pushroottable(a.vm);
    sq_pushinteger(a.vm, i);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_call(a.vm, 2, SQFalse, SQTrue)));
    // sq_call has taken its arguments, which leaves the function and the root table to remove.
    sq_pop(a.vm, 2);
  }
  for (std::thread &w : workers)
    w.join();
  // Only after the joins, when no worker can add another call. Looping until the queue is empty
  // makes the count below final.
  while (delayed_actions_pending() > 0)
    perform_delayed_actions();
  sq_pushroottable(a.vm);
  sq_pushstring(a.vm, "seen", -1);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_get(a.vm, -2)));
  SQInteger seen = 0;
  sq_getinteger(a.vm, -1, &seen);
  sq_pop(a.vm, 2);
  // 4 * 500 = 2000: no line lost and none delivered twice, despite the changes in between.
  EXPECT_EQ(seen, THREADS * LINES);
  a.close();
  set_log_hook(quiet_log);
}

TEST_F(WorkcycleTest, UpdateClearAndRemoveOfOneVm)
{
  ScriptVm a(false); // not in the cycle: only workcycle_update_vm runs it
  a.run(R"(
    let wc = require("tarsel.workcycle")
    wc.defer(@() print("deferred\n"))
    wc.setInterval(0.01, @() print("tick\n"), "t")
    wc.add_cycle_action("a", @() print("action\n"))
  )");
  EXPECT_FALSE(bindlorrow::workcycle_has_pending_work()) << "an out-of-cycle VM is not the host's work";
  pump(1);
  // Cycle actions run for this VM too; its deferred call and its timer wait for
  // workcycle_update_vm.
  EXPECT_EQ(printed, "action\n");
  printed.clear();
  bindlorrow::workcycle_update_vm(a.vm); // deferred call; the first timer pass only takes the time
  now_ms += 10;
  // 10 ms have passed since the first update, just the length of the interval.
  bindlorrow::workcycle_update_vm(a.vm);
  EXPECT_EQ(printed, "deferred\ntick\n");

  printed.clear();
  // Drops the action and the interval, but the VM's record stays.
  bindlorrow::workcycle_clear_vm(a.vm);
  pump(2);
  bindlorrow::workcycle_update_vm(a.vm);
  EXPECT_EQ(printed, "");
  a.run(R"(require("tarsel.workcycle").setTimeout(0, @() print("after clear\n")))");
  now_ms += 10;
  // Fires on the first update after the clear, because the record still knows when its last pass
  // was.
  bindlorrow::workcycle_update_vm(a.vm);
  EXPECT_EQ(printed, "after clear\n") << "the record and its pass time were kept";

  // Here the record goes as well, and the next setTimeout starts a fresh one.
  bindlorrow::workcycle_remove_vm(a.vm);
  a.run(R"(require("tarsel.workcycle").setTimeout(0, @() print("new record\n")))");
  now_ms += 10;
  bindlorrow::workcycle_update_vm(a.vm);
  EXPECT_EQ(printed, "after clear\n") << "a new record's first pass only takes the time";
}

TEST_F(WorkcycleTest, BindingOffTheMainThreadSetsTheFlagFromTheQueue)
{
  SQVM *vm = sq_open(1024);
  sq_setprintfunc(vm, script_print_capture::capture_out, script_print_capture::capture_out);
  SqModules *mgr = new SqModules(vm, false);
  sqstd_seterrorhandlers(vm);
  // Joined at once, so the two threads never use the VM at the same time.
  std::thread([mgr] { bindlorrow::bind_tarsel_workcycle(mgr, true); }).join();
  MemFiles fs;
  mgr->setFileSystemOverride(&fs);
  run_script(mgr, fs, R"(require("tarsel.workcycle").defer(@() print("deferred\n")))");
  // The deferred call is already scheduled, but the VM does not yet count as part of the cycle.
  EXPECT_FALSE(bindlorrow::workcycle_has_pending_work()) << "the flag waits for the queue";
  perform_delayed_actions();
  EXPECT_TRUE(bindlorrow::workcycle_has_pending_work());
  // With the flag set, the host's own cycle runs the deferred call without workcycle_update_vm.
  run_cycle_actions();
  EXPECT_EQ(printed, "deferred\n");
  delete mgr;
  sq_close(vm);
}
} // namespace
