// The launcher's script machine on the real VM: start-up with constants, variables, natives and modules,
// calls of root-table functions, the argument adapters seen from scripts, shutdown and reload.
#include "launcher/scriptApi/scriptMachine.h"
#include "tests/testUtil/waitUntil.h"

#include "engine2/coreUtil/delayedAction.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/typedFormat.h"
#include "launcher/base/fileManager.h"
#include "launcher/scriptApi/nativeRegistry.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"
#include "launcher/scriptApi/scriptWorker.h"
#include "tests/testUtil/tempFolder.h"
#include "launcher/scriptApi/scriptCallbackKinds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Starts, calls, reloads and shuts down the launcher's script machine with scripts written into a
// temporary folder. A log hook appends lines to the global g_lines, and script prints pass through
// the same log, so the tests read script output and the machine's own messages from one list and
// compare indexes to check order. The fixture puts its file manager into the launcher's context;
// TearDown restores the queue, the shutdown event, the context and the native table, which outlive
// a test. Tests usually call start first, then work on the root table, the callback queue or the
// shutdown.
std::vector<std::string> g_lines;

// Every log line as its text (script prints come with a va_list: count -1).
int captureLine(int, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  char buf[4096];
  format_to_buffer(buf, sizeof(buf), fmt, args, count);
  g_lines.push_back(buf);
  return 0;
}

// Installs the hook for the lifetime of the object and puts the earlier one back, so captures must
// end in the reverse order of their start. The list is emptied before the hook goes in, so it
// starts without lines from the test before.
struct LogCapture
{
  log_hook_t prev;
  LogCapture()
  {
    g_lines.clear();
    prev = set_log_hook(captureLine);
  }
  ~LogCapture() { set_log_hook(prev); }
};

struct ScriptMachine : ::testing::Test
{
  testutil::TempFolder tmp{"sk_scriptmachine"};
  // Declared after the folder and so destroyed before it, which lets go of the mounted files
  // before the folder itself goes.
  FileManager files{false, true};
  LogCapture log;
  // Copied while the fixture is built, before a test can put probes into the global table.
  LauncherNatives savedNatives = launcherNatives;

  void SetUp() override { launcher().process.fileManager = &files; }
  void TearDown() override
  {
    // Comes first because it needs the context and the file manager still in place. It may be the
    // second shutdown of a test, or run where no VM was ever built, so it has to cope with both.
    shutdownLauncherScripts();
    scriptCbQueue().clear();
    // A shutdown leaves the queue inactive and the shutdown event set; unless both are undone, the
    // next test's posts would be refused.
    scriptCbQueue().activate();
    launcher().script.shutdownEvent.reset();
    launcher().reset();
    launcherNatives = savedNatives;
  }

  // Mounts the folder with these files and builds the machine.
  bool start(const std::string &script, const std::vector<std::pair<std::string, std::string>> &more = {})
  {
    // The machine starts from this file name; other scripts are reached through it.
    tmp.file("script.nut", script);
    for (auto &f : more)
      tmp.file(f.first, f.second);
    EXPECT_TRUE(files.mountFolder("", tmp.path));
    return initLauncherScripts();
  }

  // Index of the first captured line holding TEXT at or after FROM; -1 when none.
  static int lineOf(const std::string &text, int from = 0)
  {
    // A FROM of -1, as left by a failed earlier search, turns into a huge index, so the loop is
    // skipped and the result is -1 again.
    for (size_t i = size_t(from); i < g_lines.size(); i++)
      if (g_lines[i].find(text) != std::string::npos)
        return int(i);
    return -1;
  }
  static int count(const std::string &text)
  {
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    int n = 0;
    for (auto &l : g_lines)
      n += l.find(text) != std::string::npos;
    return n;
  }
  static std::string all()
  {
    std::string r;
    for (auto &l : g_lines)
      r += l + "\n";
    return r;
  }
};

TEST_F(ScriptMachine, ConstantsAndBoundVariables)
{
  ASSERT_TRUE(start(R"(
print("" + STATE_PRESSED + " " + STATE_POPUP + " " + platformMac + " " + IXV2_ERROR_DISK)
print("slots " + getroottable().rawin("_vSTATE_LINK") + " " + getroottable().rawin("_vuninstallGameFlag"))
print("flag " + uninstallGameFlag)
uninstallGameFlag = true
print("flag " + uninstallGameFlag)
foreach (name in ["HKEY_USERS", "justUpdateMode"]) {
  try { getroottable()[name] = 1 } catch (e) { print("refused " + e) }
}
print("after " + HKEY_USERS + " " + justUpdateMode + " " + IXV2_ERROR_NO_IXP_DOWNLOADED + " " + SIZE_GB)
)")) << all();
  EXPECT_GE(lineOf("67108864 134217728 1 5"), 0) << all();
  // Bound variables appear in the root table under their name with _v in front, and that is the
  // slot rawin finds.
  EXPECT_GE(lineOf("slots true true"), 0) << all();
  EXPECT_LT(lineOf("flag false"), lineOf("flag true"));
  // The script's plain assignment went through to the C++ field, not into a script-side copy.
  EXPECT_TRUE(launcher().values.uninstallGameFlag);
  EXPECT_GE(lineOf("refused setVar(): Cannot write to constant: HKEY_USERS"), 0) << all();
  EXPECT_GE(lineOf("refused setVar(): Cannot write to constant: justUpdateMode"), 0) << all();
  // Printed after both refused writes: HKEY_USERS is still 0 and justUpdateMode still false, so a
  // refusal changes nothing and the script can catch it and go on.
  EXPECT_GE(lineOf("after 0 false 10 3"), 0) << all();
}

TEST_F(ScriptMachine, ANewRootSlotHidesABoundVariable)
{
  // The <- operator makes a real slot in the root table. The later = finds that slot first and
  // writes 7 there, so the bound C++ value is never touched.
  ASSERT_TRUE(start("::needHQPack <- 5\nneedHQPack = 7\nprint(\"hq \" + needHQPack)")) << all();
  EXPECT_GE(lineOf("hq 7"), 0) << all();
  EXPECT_FALSE(launcher().values.needHQPack);
}

TEST_F(ScriptMachine, WithoutMainScriptNothingIsBuilt)
{
  // The folder is mounted and has a file, only not the main script, so the failure comes from that
  // one missing name. start is not used because it would write it.
  tmp.file("other.nut", "print(1)");
  ASSERT_TRUE(files.mountFolder("", tmp.path));
  EXPECT_FALSE(initLauncherScripts());
  EXPECT_FALSE(LorrowVM::IsOpen());
  EXPECT_EQ(launcherModules(), nullptr);
  // With no VM open the call has to return false by itself, even though it is asked to log a
  // missing function.
  EXPECT_FALSE(callScriptFunction("onInitComplete", true));
}

TEST_F(ScriptMachine, AFailingMainScriptLeavesTheMachineBuilt)
{
  EXPECT_FALSE(start("::early <- function() { return 1 }\nthrow \"boom\""));
  EXPECT_GE(lineOf("Failed to run script.nut"), 0) << all();
  EXPECT_TRUE(LorrowVM::IsOpen());
  bool r = false;
  // early was defined before the throw, so its slot survived and can be called although start
  // reported failure.
  EXPECT_TRUE(callScriptFunction("early", true, &r));
  EXPECT_TRUE(r);
}

TEST_F(ScriptMachine, CallScriptFunction)
{
  ASSERT_TRUE(start(R"(
::giveNull <- function() { return null }
::giveZero <- function() { return 0 }
::giveFalse <- function() { return false }
::giveOne <- function() { return 1 }
::giveText <- function() { return "" }
::nothing <- function() { }
::fails <- function() { throw "bad thing" }
::notCallable <- 5
)")) << all();
  struct Case
  {
    const char *name;
    bool logIfMissing;
    // Set to the opposite of what a successful call would store, or to a value that must survive,
    // so that a write and a missing write can be told apart.
    bool before;
    bool answer;
    bool after;
    const char *line; // expected in the log, or null
  } cases[] = {
    {"x", true, true, false, true, "Lorrow function \"x\" not found"},
    {"x", false, false, true, false, nullptr},
    {"x", false, true, true, true, nullptr},
    {"giveNull", false, true, true, false, nullptr},
    {"giveZero", false, true, true, false, nullptr},
    {"giveFalse", false, true, true, false, nullptr},
    {"nothing", false, true, true, false, nullptr},
    {"giveOne", false, false, true, true, nullptr},
    {"giveText", false, false, true, true, nullptr},
    {"fails", true, true, false, true, "Lorrow error LorrowFunction<> call failed"},
    {"notCallable", true, true, false, true, "Lorrow error LorrowFunction<> call failed"},
    {"", true, true, false, true, nullptr},
  };
  // A missing function counts as success when it need not be logged and as failure otherwise;
  // neither changes r. A call that fails leaves r alone too. Null, 0, false and no return value
  // store false, while 1 and even an empty string store true.
  for (const Case &c : cases)
  {
    g_lines.clear();
    bool r = c.before;
    EXPECT_EQ(callScriptFunction(c.name, c.logIfMissing, &r), c.answer) << c.name;
    EXPECT_EQ(r, c.after) << c.name;
    if (c.line)
    {
      EXPECT_GE(lineOf(c.line), 0) << c.name << "\n" << all();
    }
  }
  g_lines.clear();
  // The result pointer may be left out. The flag silences only a missing function, so this failure
  // is still logged.
  EXPECT_FALSE(callScriptFunction("fails", false));
  // The order matters to someone reading the log: the script's own error, then the failed call,
  // then the call stack.
  int error = lineOf("bad thing"), failed = lineOf("Lorrow error LorrowFunction<> call failed");
  EXPECT_GE(error, 0) << all();
  EXPECT_GT(failed, error) << all();
  EXPECT_GT(lineOf("CALLSTACK", failed), failed) << all();
  // The return value tells whether the call worked, not what it gave back: this function returns
  // nothing. It also shows that the machine takes calls after a failure.
  EXPECT_TRUE(callScriptFunction("nothing", true));
}

// Probe natives in real slots: what each adapter kind passes on and gives back.
std::string g_seen;
void probeInt(const char *, int v) { g_seen = "int " + std::to_string(v); }
void probeFloat(const char *, float v)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "float %.1f", double(v));
  g_seen = buf;
}
void probeBool(const char *, bool v) { g_seen = v ? "bool true" : "bool false"; }
void probeText(const char *a, const char *b) { g_seen = std::string("text ") + a + " " + b; }
void probeObject(const char *, const LorrowObject &o) { g_seen = o.IsNull() ? "object null" : "object set"; }
int probeMinusOne(const char *, int) { return -1; }
// 1 << 40 is 1099511627776, which does not fit 32 bits, so an adapter that narrowed the result
// would show here.
int64_t probeBig(const char *) { return int64_t(1) << 40; }
// A null C string must become null in the script, while the empty string of the next probe must
// stay a string of length 0.
const char *probeNullText(const char *) { return nullptr; }
const char *probeEmptyText(const char *, const char *) { return ""; }

TEST_F(ScriptMachine, AdaptersSeenFromScripts)
{
  // The probes go in before start, so they are in place when the machine registers its natives.
  launcherNatives.setValueInt = &probeInt;
  launcherNatives.setValueReal = &probeFloat;
  launcherNatives.setValueBool = &probeBool;
  launcherNatives.setText = &probeText;
  launcherNatives.getGameNews = &probeObject;
  launcherNatives.getValueInt = &probeMinusOne;
  launcherNatives.getFreeDisk = &probeBig;
  launcherNatives.getFolder = &probeNullText;
  launcherNatives.makeFullPath = &probeEmptyText;
  // run compiles a piece of source and turns its result or its error into text, so the table below
  // can check both with one string comparison.
  ASSERT_TRUE(start(R"(
::run <- function(src) {
  try { return "" + compilestring("return " + src)() } catch (e) { return "error " + e }
}
)")) << all();
  struct Case
  {
    // seen stays empty when the adapter refuses an argument before the native is reached; the
    // probes that return values do not write it either. Floats are cut towards zero, 3.9 to 3 and
    // -2.5 to -2, and 4294967297 keeps its low 32 bits, which is 1. Not-a-number counts as false.
    // Extra arguments are ignored, and a missing object arrives as null where a missing text or
    // integer is an error.
    const char *call, *result, *seen;
  } cases[] = {
    {"setValueInt(\"a\", 3.9)", "null", "int 3"},
    {"setValueInt(\"a\", -2.5)", "null", "int -2"},
    {"setValueInt(\"a\", 4294967297)", "null", "int 1"},
    {"setValueInt(\"a\", \"3\")", "error Incorrect function argument", ""},
    {"setValueInt(\"a\", true)", "error Incorrect function argument", ""},
    {"setValueReal(\"a\", 2)", "null", "float 2.0"},
    {"setValueBool(\"a\", null)", "null", "bool false"},
    {"setValueBool(\"a\", 7)", "null", "bool true"},
    {"setValueBool(\"a\", sqrt(-1.0))", "null", "bool false"},
    {"setValueBool(\"a\", 0.0)", "null", "bool false"},
    {"setValueBool(\"a\", \"x\")", "error Incorrect function argument", ""},
    {"setValueBool(\"a\", {})", "error Incorrect function argument", ""},
    {"setText(\"a\", null)", "error Incorrect function argument", ""},
    {"setText(1, \"b\")", "error Incorrect function argument", ""},
    {"setText(\"a\", \"b\", \"extra\", 4)", "null", "text a b"},
    {"setText(\"a\")", "error Incorrect function argument", ""},
    {"setValueInt(\"a\")", "error Incorrect function argument", ""},
    {"getGameNews(\"u\", null)", "null", "object null"},
    {"getGameNews(\"u\", {})", "null", "object set"},
    {"getGameNews(\"u\")", "null", "object null"},
    {"getValueInt(\"a\", 1)", "-1", ""},
    {"getFreeDisk(\"/\")", "1099511627776", ""},
    {"getFolder(\"a\") == null", "true", ""},
    {"typeof makeFullPath(\"a\", \"b\") + makeFullPath(\"a\", \"b\").len()", "string0", ""},
  };
  for (const Case &c : cases)
  {
    g_seen.clear();
    LorrowObject root = LorrowVM::GetRootTable();
    LorrowObject run = root.GetValue("run");
    SQVM *v = LorrowVM::GetVMPtr();
    // Remembered so that the function and its result can be taken off the stack after each case.
    SQInteger top = sq_gettop(v);
    sq_pushobject(v, run.GetObjectHandle());
    // The root table is pushed as the script's this, which is why the call below counts 2
    // parameters for one real argument.
    sq_pushroottable(v);
    sq_pushstring(v, c.call, -1);
    ASSERT_TRUE(SQ_SUCCEEDED(sq_call(v, 2, SQTrue, SQTrue))) << c.call;
    const SQChar *s = "";
    sq_getstring(v, -1, &s);
    EXPECT_EQ(std::string(s), c.result) << c.call;
    EXPECT_EQ(g_seen, c.seen) << c.call;
    // Done after the comparison, because s points into the string on the stack and may not outlive
    // it.
    sq_settop(v, top);
  }
}

TEST_F(ScriptMachine, ModulesAndTheFileOverride)
{
  // The first four names have no file in the folder and must come from the machine's own modules,
  // while helper.nut can only come from the mounted files.
  ASSERT_TRUE(start(R"(
let m = require("tarsel.math")
let eb = require("eventbus")
let frp = require("frp")
let DataBlock = require("DataBlock")
let helper = require("lib/helper.nut")
print("modules " + (m != null) + " " + (eb != null) + " " + (frp.Watched != null) + " " + (DataBlock != null) + " " + helper.answer)
try { require("x.nut") } catch (e) { print("missing: " + e) }
let w = frp.Watched(1)
w.subscribe(@(v) print("watched " + v))
w(2)
)",
    {{"lib/helper.nut", "return { answer = 42 }"}}))
    << all();
  EXPECT_GE(lineOf("modules true true true true 42"), 0) << all();
  // The error reaches the script as something it can catch, with the file manager's text in it.
  EXPECT_GE(lineOf("file manager: file 'x.nut' doesn't exist"), 0) << all();
}

TEST_F(ScriptMachine, ScriptFilesEndWithOneZeroByte)
{
  tmp.file("a.nut", "abc");
  ASSERT_TRUE(files.mountFolder("", tmp.path));
  // The override is used directly, with no VM and no main script; it needs only the file manager
  // in the context.
  ScriptFsOverride fs;
  DynString path, error;
  fs.resolveFileName("a.nut", path);
  EXPECT_STREQ(path.str(), "a.nut");
  DynTab<char> text;
  ASSERT_TRUE(fs.readFile(path, "a.nut", text, error));
  // Three characters plus the added zero: count includes the terminator, so code that wants the
  // length of the text must subtract 1.
  ASSERT_EQ(text.count, 4);
  EXPECT_EQ(std::string(text.data, 4), std::string("abc\0", 4));
  // A null name gives an empty path, and reading that path fails with a message like any other
  // missing file.
  fs.resolveFileName(nullptr, path);
  EXPECT_STREQ(path.str(), "");
  EXPECT_FALSE(fs.readFile(path, "", text, error));
  EXPECT_STREQ(error.str(), "file manager: file '' doesn't exist");
}

TEST_F(ScriptMachine, WorkcycleTimerFiresWhenPumped)
{
  ASSERT_TRUE(start(R"(
let { setTimeout, defer } = require("tarsel.workcycle")
setTimeout(0.05, @() print("timer fired"))
defer(@() print("deferred ran"))
)")) << all();
  // Nothing fires by itself: timers and deferred calls run when the main thread pumps both action
  // lists, so each poll does that before it looks at the log.
  testutil::waitUntil(
    [&] {
      perform_delayed_actions();
      run_cycle_actions();
      return lineOf("timer fired") >= 0 && lineOf("deferred ran") >= 0;
    },
    30000, 5);
  // Checked again after the wait, so a timeout shows which of the two is missing.
  EXPECT_GE(lineOf("timer fired"), 0) << all();
  EXPECT_GE(lineOf("deferred ran"), 0) << all();
}

TEST_F(ScriptMachine, ShutdownStepsInOrderAndOneLastCallback)
{
  ASSERT_TRUE(start("::cb <- function(n) { print(\"callback \" + n) }")) << all();
  LorrowObject fn = LorrowVM::GetRootTable().GetValue("cb");
  for (int i = 1; i <= 3; i++)
  {
    // A new holder for each post, because the callback takes the function out of it.
    ScriptClosure holder(fn);
    postScriptCb(std::make_unique<ScriptCbOwnerInt>(holder, i));
  }
  // Drops the start-up lines, so the indexes below belong to the shutdown alone.
  g_lines.clear();
  shutdownLauncherScripts();
  const char *steps[] = {"Stop active HTTP requests...", "Waiting for all script threads...", "Shutdowning active projects...",
    "Last queued script calls...", "callback 1", "FRP graph shutdown", "Shutdown script machine...", "Script shut down"};
  int at = 0;
  // Each search starts where the previous step was found, so a step logged too early is not
  // accepted. When one is missing, at stays put and the remaining steps are still checked.
  for (const char *s : steps)
  {
    int i = lineOf(s, at);
    EXPECT_GE(i, at) << s << "\n" << all();
    at = i < 0 ? at : i;
  }
  // Three were queued, but the shutdown runs one, the oldest; 2 and 3 never reach the script.
  EXPECT_EQ(count("callback "), 1) << all();
  EXPECT_EQ(lineOf("waitable events"), -1) << "no waitable events, no wait";
  EXPECT_FALSE(LorrowVM::IsOpen());
  EXPECT_TRUE(launcher().script.shutdownEvent.isSet());
  // The queue stays closed after a shutdown, so later posts are refused until it is activated
  // again, as a reload does.
  EXPECT_FALSE(scriptCbQueue().isActive());
  EXPECT_FALSE(callScriptFunction("cb", true));
}

TEST_F(ScriptMachine, ReloadRunsTheStartFunctionsAgain)
{
  ASSERT_TRUE(start(R"(
::onWindowCreated <- function() { print("window created") }
::onInitComplete <- function() { print("init complete"); return true }
)")) << all();
  EXPECT_TRUE(callScriptFunction("onWindowCreated", false));
  EXPECT_TRUE(callScriptFunction("onInitComplete", false));
  EXPECT_TRUE(reloadLauncherScripts());
  // Once from the calls above and once from the reload, which calls both functions itself.
  EXPECT_EQ(count("window created"), 2) << all();
  EXPECT_EQ(count("init complete"), 2) << all();
  // The inner search finds the first window line and the outer one starts just after it, so this
  // compares the shutdown with the second line, the one from the reload.
  EXPECT_LT(lineOf("Script shut down"), lineOf("window created", lineOf("window created") + 1));
  EXPECT_FALSE(launcher().script.shutdownEvent.isSet());
  EXPECT_TRUE(scriptCbQueue().isActive());
  ASSERT_TRUE(LorrowVM::IsOpen());
  // a post is accepted and runs
  ASSERT_TRUE(callScriptFunction("onInitComplete", false));
  ScriptClosure holder(LorrowVM::GetRootTable().GetValue("onWindowCreated"));
  postScriptCb(std::make_unique<ScriptCbOwnerVoid>(holder));
  // False because the queue is empty afterwards; the count of 3 on the next line is what shows
  // that the callback ran.
  EXPECT_FALSE(scriptCbQueue().processOne());
  EXPECT_EQ(count("window created"), 3) << all();
  // the same names again
  EXPECT_TRUE(LorrowVM::GetRootTable().Exists("_vSTATE_LINK"));
  EXPECT_EQ(LorrowVM::GetRootTable().GetValue("getResource").GetType(), OT_NATIVECLOSURE);
}

TEST_F(ScriptMachine, WaitableEventsAreAwaitedWhileCallbacksRun)
{
  ASSERT_TRUE(start("::cb <- function(n) { print(\"delivered \" + n) }")) << all();
  IxEvent *first, *second;
  {
    // The lock covers the setup alone and is let go before the shutdown works on the same list.
    IxMutexLock guard(launcher().script.waitableEventsLock);
    launcher().script.waitableEvents.push_back(std::make_unique<IxEvent>());
    launcher().script.waitableEvents.push_back(std::make_unique<IxEvent>());
    first = launcher().script.waitableEvents[0].get();
    second = launcher().script.waitableEvents[1].get();
  }
  // Set before the shutdown, so event #0 must not be reported as pending while #1 is.
  first->set();
  LorrowObject fn = LorrowVM::GetRootTable().GetValue("cb");
  std::thread worker([&] {
    // The delay gives the shutdown time to begin waiting and to run the queued callback before the
    // event comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    second->set();
  });
  ScriptClosure holder(fn);
  postScriptCb(std::make_unique<ScriptCbOwnerInt>(holder, 7));
  g_lines.clear();
  shutdownLauncherScripts();
  worker.join();
  int waiting = lineOf("Waiting for 2 waitable events...");
  EXPECT_GE(waiting, 0) << all();
  EXPECT_GT(lineOf("Waitable event #1 has still not occurred"), waiting) << all();
  EXPECT_EQ(lineOf("Waitable event #0 has still not occurred"), -1) << all();
  // The callback ran between the start and the end of the wait, so the queue is served while the
  // events are awaited; a worker that needs a callback to run before it sets its event would
  // otherwise block the shutdown.
  EXPECT_GT(lineOf("delivered 7"), waiting) << all();
  EXPECT_GT(lineOf("All waitable events occured"), lineOf("delivered 7")) << all();
  EXPECT_LT(lineOf("All waitable events occured"), lineOf("Stop active HTTP requests...")) << all();
  IxMutexLock guard(launcher().script.waitableEventsLock);
  EXPECT_TRUE(launcher().script.waitableEvents.empty());
}

TEST_F(ScriptMachine, AllSetWaitableEventsAreNotAwaited)
{
  ASSERT_TRUE(start("")) << all();
  {
    IxMutexLock guard(launcher().script.waitableEventsLock);
    launcher().script.waitableEvents.push_back(std::make_unique<IxEvent>());
    launcher().script.waitableEvents[0]->set();
  }
  g_lines.clear();
  shutdownLauncherScripts();
  // With nothing unset there is no wait at all, so none of the wait's messages may appear.
  EXPECT_EQ(lineOf("waitable event"), -1) << all();
  IxMutexLock guard(launcher().script.waitableEventsLock);
  EXPECT_EQ(launcher().script.waitableEvents.size(), 1u);
  // When no wait took place the shutdown leaves the list as it was, so the test empties it itself.
  launcher().script.waitableEvents.clear();
}

TEST_F(ScriptMachine, BoundedWaitsGoOn)
{
  // Both limits are cut to 200 ms so that the waits run out quickly.
  launcher().seams.waitableEventsMs = 200;
  launcher().seams.scriptThreadsMs = 200;
  ASSERT_TRUE(start("::cb <- function() { print(\"late callback ran\") }")) << all();
  {
    IxMutexLock guard(launcher().script.waitableEventsLock);
    launcher().script.waitableEvents.push_back(std::make_unique<IxEvent>()); // never set
  }
  // a worker that does not stop when asked, then posts
  struct Stubborn : ScriptWorker
  {
    IxEvent *release;
    Stubborn(const LorrowObject &cb, IxEvent *release) : ScriptWorker("Stubborn worker", cb), release(release) {}
    void run() override
    {
      // Waits without a limit and without looking at the shutdown event, so the worker is sure to
      // be running still when the threads' wait ends.
      release->wait(-1);
      postResult<ScriptCbOwnerVoid>();
    }
  };
  static IxEvent release; // outlives the abandoned worker
  // The static event may still be set from an earlier run in the same process, which would let the
  // worker finish at once.
  release.reset();
  startScriptWorker(new Stubborn(LorrowVM::GetRootTable().GetValue("cb"), &release));
  // Static, so the lambda in the hook can count without capturing anything.
  static int pings;
  pings = 0;
  scriptMachineHooks.pingWatchdog = {[] { pings++; }};
  g_lines.clear();
  auto t0 = std::chrono::steady_clock::now();
  shutdownLauncherScripts();
  auto took = std::chrono::steady_clock::now() - t0;
  // The hooks are global, so they are cleared before a later start or test can use them.
  scriptMachineHooks = {};
  EXPECT_LT(took, std::chrono::seconds(20)); // the abandoned worker is not waited for; margin for a loaded machine
  // Each pass of both waits pings the watchdog. The events' wait looks once more after its last pass
  // and passes fewer times when its sleeps run long on a busy machine; the threads' wait counts its
  // 200 ms as four 50 ms passes.
  int eventPasses = count("Waitable event #0 has still not occurred") - 1;
  EXPECT_GE(eventPasses, 1) << all();
  // For example, four lines about the event mean three passes, so with the four of the threads'
  // wait at least seven pings are due.
  EXPECT_GE(pings, eventPasses + 4) << all();
  // The time waited is told in whole seconds (0 here, more only on a machine that held the test back).
  EXPECT_TRUE(std::regex_search(all(), std::regex("Waitable events still unset after [0-9]+ seconds, going on"))) << all();
  EXPECT_EQ(lineOf("All waitable events occured"), -1) << all();
  EXPECT_TRUE(std::regex_search(all(), std::regex("Script threads still running after [0-9]+ seconds, going on"))) << all();
  EXPECT_FALSE(LorrowVM::IsOpen());
  {
    IxMutexLock guard(launcher().script.waitableEventsLock);
    // The list is emptied even though its event never came, so nothing is left over for the next
    // machine.
    EXPECT_TRUE(launcher().script.waitableEvents.empty());
  }
  // rebuilt: the left-behind worker finishes and must not reach the new machine
  scriptCbQueue().clear();
  // The steps up to start undo what the shutdown left behind, and the unmount lets start mount the
  // same folder again with the new script.
  scriptCbQueue().activate();
  launcher().script.shutdownEvent.reset();
  files.unmountAll();
  ASSERT_TRUE(start("::cb <- function() { print(\"new machine callback\") }")) << all();
  // The worker goes on only now, with a new VM open and the queue active, so a post of its old
  // callback would be accepted if nothing else held it back.
  release.set();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (scriptCbQueue().processOne())
    ;
  EXPECT_EQ(lineOf("late callback ran"), -1) << all();
  // The new script defines cb under the same name, so this also rules out that the old post found
  // the new function.
  EXPECT_EQ(lineOf("new machine callback"), -1) << all();
}
} // namespace
