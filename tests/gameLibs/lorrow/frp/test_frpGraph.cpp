/*
 * Runs small scripts in a real VM and checks what the FRP graph does with the observables they
 * create: release, leak reports, queue overflow and closing order. The fixture builds a fresh VM,
 * module manager and graph for each test, and run() feeds script text through an in-memory file
 * system. Results come back by two shared texts, the log lines and the script output, both cleared
 * in SetUp. TearDown closes whatever the test left open, shutting the graph down while the VM
 * still lives.
 */
#include "gameLibs/lorrow/frp/frp.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "tests/testUtil/scriptPrintCapture.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/typedFormat.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace
{
// Global because the log hook is a plain function with no context argument to carry a fixture
// pointer.
std::vector<std::string> logLines;
// Stores each line with its level in front: an error "x" becomes "E x", any other level "D x". The
// tests search for substrings, so the prefix does not disturb them.
int capture_log(int level, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  char buf[4096];
  format_typed(buf, sizeof(buf), fmt, args, count);
  logLines.push_back(std::string(level == LOGLEVEL_ERR ? "E " : "D ") + buf);
  return 0;
}

// What the VMs print and report, in one text.
std::string &printed = script_print_capture::g_out;

// Scripts from memory under their names.
struct MemFiles final : SqModules::IFileSystemOverride
{
  std::map<std::string, std::string> files;
  void resolveFileName(const char *requested, DynString &resolved) override { resolved = requested; }
  bool readFile(const DynString &name, const char *, DynTab<char> &text, DynString &error) override
  {
    auto it = files.find(name.str());
    if (it == files.end())
    {
      error.sprintf("no file %s", name.str());
      return false;
    }
    text.clear();
    // The extra byte copies the terminating zero: a script "ab" is handed over as three bytes.
    text.append(int64_t(it->second.size() + 1), it->second.c_str());
    return true;
  }
};

// A VM set up as the host does: modules, "frp", then the graph.
struct FrpTest : ::testing::Test
{
  // Null also means already closed, which makes a second closeVm() do nothing.
  SQVM *vm = nullptr;
  SqModules *mgr = nullptr;
  sqfrp::ObservablesGraph *graph = nullptr;
  MemFiles fs;
  log_hook_t oldHook = nullptr;

  void SetUp() override
  {
    logLines.clear();
    printed.clear();
    oldHook = set_log_hook(capture_log);
    vm = sq_open(1024);
    sq_setprintfunc(vm, script_print_capture::capture_out, script_print_capture::capture_out);
    sqstd_seterrorhandlers(vm);
    mgr = new SqModules(vm, false);
    mgr->setFileSystemOverride(&fs);
    sqfrp::bind_frp(mgr);
    graph = new sqfrp::ObservablesGraph(vm);
  }
  void TearDown() override
  {
    closeVm(true);
    set_log_hook(oldHook);
  }
  // Passing false skips the graph's shutdown, so a test can see what a bare close reports. The
  // order matters: the shutdown needs a live VM, the manager goes before the VM it was built on,
  // and the graph object is deleted last so that it still exists while sq_close frees script
  // objects.
  void closeVm(bool shutdown_first)
  {
    if (!vm)
      return;
    if (shutdown_first)
      graph->shutdown(true);
    delete mgr;
    sq_collectgarbage(vm);
    sq_close(vm);
    delete graph;
    vm = nullptr;
  }
  bool run(const char *text)
  {
    fs.files["main.nut"] = text;
    Lorbind::Object exports;
    DynString error;
    bool ok = mgr->requireModule("main.nut", true, true, "__main__", exports, error);
    // The result is already in ok, so the reload that follows cannot change it. With the entry
    // gone, readFile answers false for main.nut.
    fs.files.erase("main.nut");
    mgr->reloadAllModules(error); // forget main.nut: the next run compiles it again
    return ok;
  }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  int logged(const char *text)
  {
    int n = 0;
    for (const std::string &l : logLines)
      n += l.find(text) != std::string::npos;
    return n;
  }
};
} // namespace

TEST_F(FrpTest, ShutdownReleasesEveryScriptReference)
{
  // Builds a cycle on purpose: the subscriber of w captures c, the subscriber of c captures w, and
  // c's function captures w as well.
  ASSERT_TRUE(run("let { Watched, Computed } = require(\"frp\")\n"
                  "::keep <- []\n"
                  "let w = Watched({})\n"
                  "let c = Computed(@() w.value)\n"
                  "w.subscribe(@(v) ::keep.append(c))\n"
                  "c.subscribe(@(v) ::keep.append(w))\n"
                  "::keep.append(w, c)\n"));
  EXPECT_EQ(graph->allObservables.size(), 2u);
  run("::keep.clear(); ::keep = null");
  // the observables now live only through each other's subscribers and compute functions
  sq_collectgarbage(vm);
  // TearDown calls shutdown again through closeVm, so a second call on an emptied graph has to
  // work too.
  graph->shutdown(true);
  EXPECT_TRUE(graph->allObservables.empty());
  EXPECT_GE(logged("@#@ [FRP] graph shutdown (exiting = 1)"), 1);
  EXPECT_GE(logged("[FRP] collecting garbage, iter = 0"), 1);
  EXPECT_EQ(logged("released too early"), 0);
}

TEST_F(FrpTest, SourceReleasedBeforeItsComputedIsReported)
{
  // the order in which closing a VM frees objects is not fixed: release the source by hand
  ASSERT_TRUE(run("let { Computed } = require(\"frp\")\n::c <- Computed(@() 1)\n"));
  sq_pushroottable(vm);
  sq_pushstring(vm, "c", -1);
  // sq_get replaces the key with the value found, leaving the root table and the instance on the
  // stack; hence the pop of two. The pointer stays good afterwards because ::c still holds the
  // instance.
  sq_get(vm, -2);
  sqfrp::ComputedValue *c = Lorbind::ClassType<sqfrp::ComputedValue>::GetInstance(vm, -1, false);
  sq_pop(vm, 2);
  ASSERT_TRUE(c);
  auto *x = new sqfrp::ScriptValueObservable(vm, Lorbind::Object(vm));
  // The link has two ends, the watcher in x and the source entry in c. Both are made by hand, as a
  // recalculation is not involved here.
  x->addWatcher(c);
  c->sources.push_back(sqfrp::SourceRef{DynString("x"), x});
  delete x;
  // The entry is a raw pointer, so deleting x must also take it out of c; otherwise c would keep a
  // dangling source.
  EXPECT_TRUE(c->sources.empty());
  EXPECT_EQ(logged("source Observable 'x' was released too early"), 1);

  auto *y = new sqfrp::ScriptValueObservable(vm, Lorbind::Object(vm));
  y->addWatcher(c);
  c->sources.push_back(sqfrp::SourceRef{DynString("y"), y});
  graph->shutdown(true); // the Computed is shutting down now: no report
  delete y;
  // Still the one report from x: y added none.
  EXPECT_EQ(logged("was released too early"), 1);
}

TEST_F(FrpTest, DetachedWrapperRaisesTheTypeError)
{
  // w is a local of the script, so after the run only the function of c keeps it alive; ::wrapper
  // is a separate script object for the same source.
  ASSERT_TRUE(run("let { Watched, Computed } = require(\"frp\")\n"
                  "local w = Watched(1)\n"
                  "let c = Computed(@() w.value)\n"
                  "::wrapper <- c.getSources().w\n"
                  "::c <- c\n"));
  ASSERT_TRUE(run("try { ::wrapper.subscribe(@(v) null); print(\"works\") } catch (e) { print(e) }\n"));
  EXPECT_EQ(printed, "works");
  // the Computed holds the source through its function: drop both, keep the wrapper
  ASSERT_TRUE(run("::c = null"));
  sq_collectgarbage(vm);
  // Drops the "works" of the first attempt, since the next check compares the whole output.
  printed.clear();
  ASSERT_TRUE(run("try { ::wrapper.subscribe(@(v) null); print(\"no error\") } catch (e) { print(e) }\n"));
  EXPECT_EQ(printed, "wrong type (BaseObservable expected), got BaseObservable)");
}

TEST_F(FrpTest, UnreachableAndLeakDiagnostics)
{
  graph->nextGeneration();
  ASSERT_TRUE(run("let { Watched } = require(\"frp\")\n::a <- Watched(1)\n::b <- Watched(2)\n"));
  logLines.clear();
  // Both observables belong to the current generation, so they do not count as leaked. Once
  // nextGeneration() is called again they are older than the current one and are listed, although
  // ::a and ::b still hold them.
  graph->checkLeaks();
  EXPECT_EQ(logged("No leaked observables found"), 1);
  graph->nextGeneration();
  logLines.clear();
  graph->checkLeaks();
  EXPECT_EQ(logged("Leaked observables:"), 1);
  EXPECT_EQ(logged("1 : <no stack>, <no stack>:-1, value = 1"), 1);
  EXPECT_EQ(logged("1 : <no stack>, <no stack>:-1, value = 2"), 1);

  logLines.clear();
  EXPECT_GE(graph->dumpUnreachable(), 0);
  EXPECT_EQ(logged("[FRP] no unreachable items"), 1);
}

TEST_F(FrpTest, SubscriberQueueDumpNamesTheFunctions)
{
  // One update has to queue all 201 subscribers (i runs from 0 to 200), which raises the error
  // that the script catches and prints.
  ASSERT_TRUE(run("let { Watched } = require(\"frp\")\n"
                  "let w = Watched(0)\n"
                  "for (local i = 0; i < 201; i++) w.subscribe(function(v) {})\n"
                  "try { w.update(7) } catch (e) { print(e) }\n"));
  EXPECT_EQ(printed, "Max subscribers queue length exceeded (current size = 201), see log for details");
  EXPECT_EQ(logged("[FRP] subscribers queue dump (201 functions):"), 1);
  // The loop stands on the third line of the script text, hence main.nut:3; every queued function
  // gets its own line with the new value 7.
  EXPECT_EQ(logged("(main.nut:3) (main.nut:3), value = 7"), 201);
}

using FrpDeathTest = FrpTest;
// SetUp has already made a graph for this VM, so the second constructor must end the process.
// EXPECT_DEATH runs it in a child process, and the fixture's own VM and graph remain usable for
// TearDown.
TEST_F(FrpDeathTest, SecondGraphForOneVmIsFatal)
{
  EXPECT_DEATH({ sqfrp::ObservablesGraph second(vm); }, "Only one FRP graph per VM is allowed");
}

TEST_F(FrpTest, ClosingWithoutShutdownReportsLiveComputedValues)
{
  ASSERT_TRUE(run("let { Watched, Computed } = require(\"frp\")\n"
                  "let x = Watched(1)\n"
                  "::c <- Computed(@() x.value + 1)\n"
                  "::w <- c.getSources().x\n"));
  // Leaves vm null, so TearDown does not close it again.
  closeVm(false);
  // reported once when the VM closes, whichever the VM frees first; no link outlives its target
  EXPECT_EQ(logged("source Observable 'x' was released too early"), 1);
}
