// The launcher's one script machine: start-up, root-table calls, shutdown and reload. Main thread. The
// module graph goes only after the VM is closed, as closing the VM destroys observables that leave it.
#include "launcher/scriptApi/scriptMachine.h"

#include "engine2/base/debugLog.h"
#include "engine2/coreUtil/delayedAction.h"
#include "gameLibs/lorrow/bindLorrow/boundVar.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"
#include "gameLibs/lorrow/frp/frp.h"
#include "gameLibs/lorrow/vmSetup/launcherVm.h"
#include "ixvane/http/ixHttp.h"
#include "launcher/base/fileManager.h"
#include "launcher/scriptApi/lorrowFunction.h"
#include "launcher/scriptApi/nativeRegistry.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <chrono>
#include <memory>

// Builds the script machine, calls root-table functions in it and takes it down within bounded
// waits. Start-up opens the VM, fills its root table with constants, variables and natives, and
// then runs the main script through a module manager that reads from the mounted files. Shutdown
// gives requests, worker threads and projects their chance to end while the VM is still open, then
// stops the callback queue, the observables and the VM in that order. Reload is one after the
// other, so the state that shutdown leaves set has to be put back in between.
ScriptMachineHooks scriptMachineHooks;

namespace
{
// Made by initLauncherScripts; the graph goes only after the VM is closed, because closing the VM
// destroys the observables still alive and each of them leaves the graph.
std::unique_ptr<SqModules> moduleManager;
std::unique_ptr<sqfrp::ObservablesGraph> observablesGraph;
// The module manager is handed this object's address, so it must outlive the manager. It keeps no
// state, and one instance serves the managers of successive reloads.
ScriptFsOverride scriptFsOverride;

// Events of waitable requests given up at a shutdown: a request may still set one, so they live to exit.
std::vector<std::unique_ptr<IxEvent>> abandonedWaitableEvents;

// Type identities of the bound records; only their addresses matter.
const char intTypeMarker = 0, boolTypeMarker = 0;

void copyBool(void *dest, const void *src) { *static_cast<bool *>(dest) = *static_cast<const bool *>(src); }

// The record's place holds the value itself for a constant and the address of the C++ variable
// otherwise; the access flag tells them apart. STATE_FOCUS stores 8, while needHQPack stores a
// pointer to the launcher's flag.
void fillRecord(const char *name, uint64_t value_or_address, bool is_bool, bool constant)
{
  LorrowObject &root = LorrowVM::GetRootTable();
  BoundVar *r = getVarRefUserData(root, name);
  r->place = value_or_address;
  r->userData = nullptr;
  r->typeTag = SQUserPointer(is_bool ? &boolTypeMarker : &intTypeMarker);
  // A constant gets no copy function, as its place is not an address that could be written
  // through.
  r->copyFunc = is_bool && !constant ? &copyBool : nullptr;
  r->typeName = is_bool ? "bool" : "int";
  r->kind = is_bool ? VAR_TYPE_BOOL : VAR_TYPE_INT;
  r->size = is_bool ? 1 : 4;
  r->access = constant ? VAR_ACCESS_CONSTANT : 0;
  installVarAccessors(root);
}

// Going through uint32_t keeps the upper half of the 64-bit place zero: -1 would be stored as
// 0xFFFFFFFF, not sign-extended.
void bindConstant(const char *name, int32_t value) { fillRecord(name, uint32_t(value), false, true); }
// Only the address is kept, so the flag must live as long as the VM.
void bindVariable(const char *name, bool *flag) { fillRecord(name, uint64_t(uintptr_t(flag)), true, false); }

struct Constant
{
  const char *name;
  int32_t value;
};

// In binding order: the state bits of the page's elements pass through to the DOM natives.
const Constant CONSTANTS[] = {
  {"HKEY_CLASSES_ROOT", 0},
  {"HKEY_CURRENT_CONFIG", 0},
  {"HKEY_CURRENT_USER", 0},
  {"HKEY_LOCAL_MACHINE", 0},
  {"HKEY_USERS", 0},
  {"STATE_LINK", 1},
  {"STATE_HOVER", 2},
  {"STATE_ACTIVE", 4},
  {"STATE_FOCUS", 8},
  {"STATE_VISITED", 0x10},
  {"STATE_CURRENT", 0x20},
  {"STATE_CHECKED", 0x40},
  {"STATE_DISABLED", 0x80},
  {"STATE_READONLY", 0x100},
  {"STATE_EXPANDED", 0x200},
  {"STATE_COLLAPSED", 0x400},
  {"STATE_INCOMPLETE", 0x800},
  {"STATE_ANIMATING", 0x1000},
  {"STATE_FOCUSABLE", 0x2000},
  {"STATE_ANCHOR", 0x4000},
  {"STATE_SYNTHETIC", 0x8000},
  {"STATE_OWNS_POPUP", 0x10000},
  {"STATE_TABFOCUS", 0x20000},
  {"STATE_EMPTY", 0x40000},
  {"STATE_BUSY", 0x80000},
  {"STATE_POPUP", 0x8000000},
  {"STATE_PRESSED", 0x4000000},
  {"SW_SHOWNORMAL", 0},
  {"SW_SHOWMAXIMIZED", 0},
  {"SW_SHOWMINIMIZED", 0},
  {"platformWindows", 0},
  {"platformMac", 1},
  {"platformLinux", 0},
  {"MOUNT_FAIL", 0},
  {"MOUNT_LOCAL", 1},
  {"MOUNT_UPDATE", 2},
  {"SIZE_B", 0},
  {"SIZE_KB", 1},
  {"SIZE_MB", 2},
  {"SIZE_GB", 3},
  {"IXV2_STATE_UNKNOWN", 0},
  {"IXV2_STATE_CHECKING", 1},
  {"IXV2_STATE_PREPARING", 2},
  {"IXV2_STATE_COPYING", 3},
  {"IXV2_STATE_DOWNLOADING", 4},
  {"IXV2_STATE_DONE", 5},
  {"IXV2_STATE_SEEDING", 6},
  {"IXV2_STATE_DOWNLOADING_IXP", 7},
  {"IXV2_STATE_PATCH_PREPARING", 8},
  {"IXV2_STATE_PATCH_GAMERES", 9},
  {"IXV2_STATE_PATCH_TEX", 10},
  {"IXV2_STATE_PATCH_FINISHING", 11},
  {"IXV2_ERROR_UNKNOWN", 0},
  {"IXV2_ERROR_ACCESS_RIGHTS", 1},
  {"IXV2_ERROR_SPACE", 2},
  {"IXV2_ERROR_DISK", 5},
  {"IXV2_ERROR_UNPACKING_ARCHIVE", 6},
  {"IXV2_ERROR_FILE_LOCKED", 7},
  {"IXV2_ERROR_IXP", 4},
  {"IXV2_ERROR_IXP_ACCESS", 9},
  {"IXV2_ERROR_NO_IXP_DOWNLOADED", 10},
};

void bindConstantsAndVariables()
{
  for (const Constant &c : CONSTANTS)
    bindConstant(c.name, c.value);
  bindVariable("uninstallGameFlag", &launcher().values.uninstallGameFlag);
  bindVariable("needRestartLauncher", &launcher().values.needRestartLauncher);
  bindVariable("needHQPack", &launcher().values.needHQPack);
  bindVariable("launcherHaveUpdate", &launcher().values.launcherHaveUpdate);
  bindVariable("runMinimizedToTray", &launcher().values.runMinimizedToTray);
  // the value of this moment, not assignable
  fillRecord("justUpdateMode", launcher().values.justUpdateMode ? 1 : 0, true, true);
}

// One pass of a bounded shutdown wait: the main thread must keep answering (watchdog, delayed actions
// such as a worker's message box).
void shutdownWaitPass()
{
  for (void (*ping)() : scriptMachineHooks.pingWatchdog)
    ping();
  perform_delayed_actions();
}

// The time limit is checked once per pass, so the wait for the events can overrun it by a pass and
// the callbacks run in it.
constexpr int SHUTDOWN_POLL_MS = 50;
} // namespace

// The list's lock is held throughout the wait, so another thread that needs it blocks until the
// wait ends.
void waitForWaitableEvents()
{
  IxMutexLock guard(launcher().script.waitableEventsLock);
  bool anyUnset = false;
  for (auto &e : launcher().script.waitableEvents)
    anyUnset |= !e->isSet();
  if (!anyUnset)
  {
    flushDebugFile();
    return;
  }
  debug("Waiting for %u waitable events...", unsigned(launcher().script.waitableEvents.size()));
  auto start = std::chrono::steady_clock::now();
  for (;;)
  {
    bool unset = false;
    // Scanned afresh on each pass, because callbacks run in between may change the list. The same
    // number in two log lines need not mean the same event.
    for (size_t i = 0; i < launcher().script.waitableEvents.size(); i++)
      if (!launcher().script.waitableEvents[i]->isSet())
      {
        debug("Waitable event #%u has still not occurred", unsigned(i));
        unset = true;
      }
    if (!unset)
    {
      debug("All waitable events occured");
      launcher().script.waitableEvents.clear();
      break;
    }
    auto waited = std::chrono::steady_clock::now() - start;
    // Tested after the scan, so events that are all set count as success even when time is up.
    // With a limit of 120 ms and quick callbacks, the passes at about 0, 50 and 100 ms go on and
    // the one at 150 ms gives up.
    if (waited >= std::chrono::milliseconds(launcher().seams.waitableEventsMs))
    {
      debug("Waitable events still unset after %u seconds, going on",
        unsigned(std::chrono::duration_cast<std::chrono::seconds>(waited).count()));
      // Moving keeps each event at its address for a request that sets it late. It leaves null
      // pointers in the list, which is why the list is cleared before anything scans it again.
      for (auto &e : launcher().script.waitableEvents)
        abandonedWaitableEvents.push_back(std::move(e));
      launcher().script.waitableEvents.clear();
      break;
    }
    // the lock is recursive: callbacks that finish a request may touch the list
    while (scriptCbQueue().processOne())
      ;
    // Each poller is drained before the next. One that kept answering true would hold the loop
    // here, away from the time check.
    for (bool (*poll)() : scriptMachineHooks.poll)
      while (poll())
        ;
    IxSys::sleepMs(SHUTDOWN_POLL_MS);
    shutdownWaitPass();
  }
  flushDebugFile();
}

SqModules *launcherModules() { return moduleManager.get(); }

// Names are used as requested, with no path handling; null becomes the empty name, which readFile
// turns down.
void ScriptFsOverride::resolveFileName(const char *requested_name, DynString &resolved_name)
{
  resolved_name = requested_name ? requested_name : "";
}

bool ScriptFsOverride::readFile(const DynString &resolved_name, const char *, DynTab<char> &text, DynString &error)
{
  FileManager *files = launcher().process.fileManager;
  MemGeneralLoadCB *file = files && *resolved_name.str() ? files->getFile(resolved_name.str()) : nullptr;
  if (!file)
  {
    error.sprintf("file manager: file '%s' doesn't exist", resolved_name.str());
    return false;
  }
  text.append(int64_t(file->dataSize()), reinterpret_cast<const char *>(file->getData()));
  char zero = 0;
  // The terminator counts in the text's size: a 10-byte file adds 11 chars.
  text.append(1, &zero);
  return true;
}

// A false answer does not tell whether a machine exists: with "script.nut" missing nothing was
// opened, but after a failed run the VM and modules stay and still need a shutdown.
bool initLauncherScripts()
{
  if (!launcher().process.fileManager || !launcher().process.fileManager->getFile("script.nut"))
    return false;

  init_script_vm(0);
  SQVM *vm = LorrowVM::GetVMPtr();
  bindlorrow::open_launcher_vm_root(vm);

  bindConstantsAndVariables();
  registerLauncherNatives();

  moduleManager = std::make_unique<SqModules>(vm, false);
  moduleManager->setFileSystemOverride(&scriptFsOverride);
  bindlorrow::bind_launcher_modules(*moduleManager);
  // Needs the open VM, and has to exist before the main script runs, since that script may create
  // observables.
  observablesGraph = std::make_unique<sqfrp::ObservablesGraph>(vm);

  bool ran;
  {
    // The inner block drops the reference to the module's exports as soon as the script has run.
    Lorbind::Object exports;
    DynString error;
    ran = moduleManager->requireModule("script.nut", true, true, "__main__", exports, error);
  }
  if (!ran)
    debug("Failed to run script.nut");
  return ran;
}

void shutdownLauncherScripts()
{
  flushDebugFile();
  // Set before any waiting: from here ScriptWorker::mustNotPost answers true, so workers that
  // finish during the shutdown post no results. It stays set until a reload resets it.
  launcher().script.shutdownEvent.set();

  // Comes before the cancelling below, so that waitable requests get the chance to finish by
  // themselves.
  waitForWaitableEvents();

  debug("Stop active HTTP requests...");
  IxHttp::cancelAll(IxHttp::instance());
  flushDebugFile();

  debug("Waiting for all script threads...");
  auto start = std::chrono::steady_clock::now();
  // The wait pass keeps delayed actions running on this thread, so a worker that depends on one
  // can still end. On a timeout the shutdown goes on regardless.
  if (!launcher().script.threads.stopAll(launcher().seams.scriptThreadsMs, shutdownWaitPass))
    debug("Script threads still running after %u seconds, going on",
      unsigned(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()));
  flushDebugFile();

  debug("Shutdowning active projects...");
  // Runs while the VM is open, so that projects can still let go of their script callbacks.
  for (void (*shutdown)() : scriptMachineHooks.shutdown)
    shutdown();
  flushDebugFile();

  debug("Last queued script calls...");
  scriptCbQueue().processOne();
  // Later posts are kept aside uncalled, as no callback may reach a VM about to close.
  scriptCbQueue().deactivate();
  flushDebugFile();

  debug("FRP graph shutdown");
  // Null when start-up ended before the graph was made.
  if (observablesGraph)
    observablesGraph->shutdown(true);

  debug("Shutdown script machine...");
  moduleManager.reset();
  if (LorrowVM::IsOpen())
  {
    // Frees objects that only refer to each other while the graph that observables leave still
    // exists.
    sq_collectgarbage(LorrowVM::GetVMPtr());
    LorrowVM::Shutdown();
  }
  observablesGraph.reset();

  debug("Script shut down");
  flushDebugFile();
}

bool reloadLauncherScripts()
{
  shutdownLauncherScripts();
  // Must come before activate: callbacks left over hold closures of the closed VM and must not run
  // in the new one.
  scriptCbQueue().clear();
  scriptCbQueue().activate();
  // Reset before the scripts start, or workers started by the main script would drop their
  // results.
  launcher().script.shutdownEvent.reset();
  initLauncherScripts();
  callScriptFunction("onWindowCreated", false);
  // A script without this handler still counts as success, as a missing function answers true
  // here; with no VM open the answer is false.
  return callScriptFunction("onInitComplete", false);
}

// RESULT is written only after a call that succeeds, so the caller should give it a starting
// value.
bool callScriptFunction(const char *name, bool log_if_missing, bool *result)
{
  if (!name || !*name || !LorrowVM::IsOpen())
    return false;
  LorrowObject &root = LorrowVM::GetRootTable();
  // Looked up on each call, so a function the script has since replaced is the one that runs.
  LorrowObject fn = root.GetValue(name);
  if (fn.IsNull())
  {
    if (!log_if_missing)
      return true;
    debug("Lorrow function \"%s\" not found", name);
    return false;
  }
  try
  {
    LorrowFunction call(root, fn);
    if (result)
      *result = call.callBoolResult();
    else
      call();
    return true;
  }
  catch (const LorrowError &e)
  {
    debug("Lorrow error %s", e.errorText);
    sqstd_printcallstack(LorrowVM::GetVMPtr());
    return false;
  }
}
