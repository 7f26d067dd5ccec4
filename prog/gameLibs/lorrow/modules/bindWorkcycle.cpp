// tarsel.workcycle. All state lives in two lists sorted by VM address; the one
// engine cycle action, workcycle_pass, runs it. Script calls made during a pass
// may change both lists, so a pass never keeps a pointer into them across a call.
#include "gameLibs/lorrow/modules/bindWorkcycle.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"
#include "engine2/coreUtil/delayedAction.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "gameLibs/lorrow/sqModules/vmCloseHooks.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace
{
// A named function run at each workcycle_pass. The name is unique within its VM, as adding it
// again replaces the earlier entry.
struct WorkcycleAction
{
  SQVM *vm;
  std::string name;
  Lorbind::FunctionRef fn;
  uint64_t serial; // tells a pass whether an action it listed is still there
};

// Ids are unique within a VM and never null. A one-shot timer leaves the list when it fires; a
// repeating one gets remaining set back to period.
struct WorkcycleTimer
{
  float period;    // seconds; 0 for a one-shot timer
  float remaining; // seconds until it fires
  Lorbind::Object id;
  Lorbind::FunctionRef fn;
};

struct WorkcycleVmState
{
  SQVM *vm;
  // Whether workcycle_pass runs this VM's deferred calls and timers. When false, they run only
  // through workcycle_update_vm.
  bool inCycle = false;
  std::vector<Lorbind::FunctionRef> deferred;
  std::vector<WorkcycleTimer> timers;
  // Clock value in milliseconds at the last pass; 0 means that none has run yet.
  uint32_t lastPassTime = 0;
};

struct Workcycle
{
  std::vector<WorkcycleAction> actions; // sorted by VM, newest first within a VM
  std::vector<WorkcycleVmState> vms;    // sorted by VM
  // Only ever grows, so a replaced action gets a new number and is not taken for the old one.
  uint64_t nextSerial = 1;
  bool threadWarningGiven = false;
  bool passRegistered = false;
};

// Never destroyed: at exit the holders may speak of VMs already closed, and
// nothing may be released through those.
Workcycle &wc()
{
  static Workcycle *w = new Workcycle;
  return *w;
}

uint32_t engine_clock() { return getCurTime(); }
bindlorrow::workcycle_clock_t clock_fn = engine_clock;

// First entry of the VM, or the place where one belongs if it has none. Together with actions_end
// it gives the VM's range: for entries of VMs A, A, C, both answer index 2 for a B that sorts
// between them.
std::vector<WorkcycleAction>::iterator actions_begin(SQVM *vm)
{
  auto &a = wc().actions;
  return std::lower_bound(a.begin(), a.end(), vm, [](const WorkcycleAction &x, SQVM *k) { return x.vm < k; });
}

std::vector<WorkcycleAction>::iterator actions_end(SQVM *vm)
{
  auto &a = wc().actions;
  return std::upper_bound(a.begin(), a.end(), vm, [](SQVM *k, const WorkcycleAction &x) { return k < x.vm; });
}

// Answers null when the VM has no record. The pointer holds only until a record is added to or
// erased from the list, so look it up again after any script call.
WorkcycleVmState *find_vm(SQVM *vm)
{
  auto &l = wc().vms;
  auto it = std::lower_bound(l.begin(), l.end(), vm, [](const WorkcycleVmState &x, SQVM *k) { return x.vm < k; });
  return it != l.end() && it->vm == vm ? &*it : nullptr;
}

WorkcycleVmState &vm_state(SQVM *vm)
{
  auto &l = wc().vms;
  auto it = std::lower_bound(l.begin(), l.end(), vm, [](const WorkcycleVmState &x, SQVM *k) { return x.vm < k; });
  if (it == l.end() || it->vm != vm)
  {
    // Inserting at the lower bound keeps the list sorted, which the binary searches need. It may
    // also move the other records, so pointers from find_vm are void afterwards.
    it = l.insert(it, WorkcycleVmState{});
    it->vm = vm;
  }
  return *it;
}

void register_pass_once()
{
  if (wc().passRegistered)
    return;
  // One registration serves all VMs, and it is made at the first script request that needs a pass,
  // not at binding.
  wc().passRegistered = true;
  register_cycle_action(bindlorrow::workcycle_pass, nullptr);
}

// The VM the module table was built for, kept as the natives' free variable:
// the key of every record, also when a coroutine's thread makes the call.
SQVM *module_vm(SQVM *v)
{
  // The free variable is on top of the stack only until something else is pushed, so a native must
  // call this first.
  SQUserPointer p = nullptr;
  sq_getuserpointer(v, -1, &p);
  return static_cast<SQVM *>(p);
}

// Arguments the script passed, without the free variable.
SQInteger arg_count(SQVM *v) { return sq_gettop(v) - 1; }

Lorbind::FunctionRef function_ref(SQVM *vm, SQVM *v, SQInteger env_idx, SQInteger fn_idx)
{
  // The objects are read from the stack of the calling thread v, but the reference is tied to the
  // module's VM.
  tagSQObject env, fn;
  sq_getstackobj(v, env_idx, &env);
  sq_getstackobj(v, fn_idx, &fn);
  return Lorbind::FunctionRef(vm, env, fn);
}

bool is_callable(SQVM *v, SQInteger idx) { return Lorbind::Var<Lorbind::FunctionRef>::check(v, idx); }

SQInteger wc_add_cycle_action(SQVM *v)
{
  if (!Lorbind::Var<const SQChar *>::check(v, 2) || !is_callable(v, 3))
    return SQ_ERROR;
  SQVM *vm = module_vm(v);
  if (!wc().threadWarningGiven)
  {
    wc().threadWarningGiven = true;
    logwarn("SQ: tarsel.workcycle: add_cycle_action() will not work correctly with multiple VMs in different threads");
  }
  register_pass_once();
  const SQChar *name = "";
  sq_getstring(v, 2, &name);
  Lorbind::FunctionRef fn = function_ref(vm, v, 1, 3);
  auto &a = wc().actions;
  for (auto it = actions_begin(vm), end = actions_end(vm); it != end; ++it)
    if (it->name == name)
    {
      a.erase(it);
      break;
    }
  // The position is looked up again because an erase may have moved the entries. The new action
  // goes before the VM's others, and its new serial keeps it out of a pass already under way.
  a.insert(actions_begin(vm), WorkcycleAction{vm, name, std::move(fn), wc().nextSerial++});
  return 0;
}

SQInteger wc_remove_cycle_action(SQVM *v)
{
  if (!Lorbind::Var<const SQChar *>::check(v, 2))
    return SQ_ERROR;
  SQVM *vm = module_vm(v);
  const SQChar *name = "";
  sq_getstring(v, 2, &name);
  for (auto it = actions_begin(vm), end = actions_end(vm); it != end; ++it)
    if (it->name == name)
    {
      // The entry is moved out before the erase so that the function is not released while the
      // list is being shifted.
      WorkcycleAction gone = std::move(*it);
      wc().actions.erase(it);
      return 0; // GONE releases its function after the list is consistent again
    }
  return 0;
}

SQInteger wc_defer(SQVM *v)
{
  SQInteger nparams = 0, nfree = 0;
  if (SQ_FAILED(sq_getclosureinfo(v, 2, &nparams, &nfree)))
    return sq_throwerror(v, "Internal error");
  // The parameter count includes "this", so a function without arguments reports 1.
  if (nparams >= 2)
    return sq_throwerror(v, "Deferred function must not require arguments");
  SQVM *vm = module_vm(v);
  register_pass_once();
  tagSQObject root, fn;
  // Deferred functions run with the root table as "this", whereas actions and timers keep the
  // "this" of the registering call.
  sq_pushroottable(v);
  sq_getstackobj(v, -1, &root);
  sq_getstackobj(v, 2, &fn);
  Lorbind::FunctionRef ref(vm, root, fn);
  sq_poptop(v);
  // Nothing is compared with earlier entries: a function deferred twice runs twice, in the order
  // of the calls.
  vm_state(vm).deferred.push_back(std::move(ref));
  return 0;
}

bool same_id(SQVM *vm, const tagSQObject &a, const tagSQObject &b)
{
  // Starting from 1 makes a failed comparison count as different.
  SQInteger r = 1;
  return sq_objcmp(vm, &a, &b, &r) && r == 0;
}

SQInteger make_timer(SQVM *v, bool repeating, bool reset)
{
  SQVM *vm = module_vm(v);
  register_pass_once();
  WorkcycleVmState &st = vm_state(vm);
  float delay = Lorbind::read_float(v, 2);
  tagSQObject id;
  // Without a fourth argument the function itself is the id. So setTimeout(f, ...) style reuse of
  // one function needs distinct ids, or the second call throws "Duplicate timer id".
  if (arg_count(v) >= 4)
  {
    sq_getstackobj(v, 4, &id);
    if (sq_isnull(id))
      return sq_throwerror(v, "Cannot use null as timer id");
  }
  else
    sq_getstackobj(v, 3, &id);

  WorkcycleTimer *timer = nullptr;
  for (WorkcycleTimer &t : st.timers)
    if (same_id(vm, t.id.GetHandle(), id))
    {
      if (!reset)
        return sq_throwerror(v, "Duplicate timer id");
      // With resetTimeout the existing entry is reused. If it was set by setInterval, its period
      // becomes 0 below and it turns into a one-shot timer.
      timer = &t;
      break;
    }
  if (!timer)
    timer = &st.timers.emplace_back(WorkcycleTimer{0, 0, Lorbind::Object(vm), Lorbind::FunctionRef()});
  timer->id = Lorbind::Object(id, vm);
  // Period 0 is what marks a one-shot, so an interval with a delay of zero or less also fires once
  // and is removed.
  timer->period = repeating ? delay : 0;
  timer->remaining = delay;
  timer->fn = function_ref(vm, v, 1, 3);
  // The id is returned so that the script can pass it to clearTimer or resetTimeout.
  sq_pushobject(v, id);
  return 1;
}

SQInteger wc_set_timeout(SQVM *v) { return make_timer(v, false, false); }
SQInteger wc_reset_timeout(SQVM *v) { return make_timer(v, false, true); }
SQInteger wc_set_interval(SQVM *v) { return make_timer(v, true, false); }

SQInteger wc_clear_timer(SQVM *v)
{
  SQVM *vm = module_vm(v);
  // find_vm rather than vm_state, so that clearing does not create a record. An unknown id is
  // ignored silently.
  WorkcycleVmState *st = find_vm(vm);
  if (!st)
    return 0;
  tagSQObject id;
  sq_getstackobj(v, 2, &id);
  for (size_t i = st->timers.size(); i-- > 0;)
    if (same_id(vm, st->timers[i].id.GetHandle(), id))
    {
      WorkcycleTimer gone = std::move(st->timers[i]);
      st->timers.erase(st->timers.begin() + ptrdiff_t(i));
      return 0;
    }
  return 0;
}

void bind_with_vm(Lorbind::Table &t, SQVM *vm, const char *name, SQNativeFunction fn, SQInteger nparams, const char *mask)
{
  tagSQObject table = t.GetHandle();
  sq_pushobject(vm, table);
  sq_pushstring(vm, name, -1);
  // The VM's own address becomes the closure's one free variable, which module_vm reads back in
  // each native.
  sq_pushuserpointer(vm, vm);
  sq_newclosure(vm, fn, 1);
  sq_setparamscheck(vm, nparams, mask);
  sq_setnativeclosurename(vm, -1, name);
  // At this point the stack holds the table, the name and the closure, hence -3. The slot takes
  // the last two and the pop below removes the table.
  sq_newslot(vm, -3, SQFalse);
  sq_poptop(vm);
}

void run_vm_pass(SQVM *vm)
{
  WorkcycleVmState *st = find_vm(vm);
  if (!st)
    return;
  std::vector<Lorbind::FunctionRef> deferred;
  deferred.swap(st->deferred); // calls deferred from these run at the next pass
  for (Lorbind::FunctionRef &f : deferred)
    f.Call();
  // The functions are released before the record is looked up again, since a release, like the
  // calls above, could change the list.
  deferred.clear();

  st = find_vm(vm);
  if (!st)
    return;
  uint32_t now = clock_fn();
  std::vector<Lorbind::FunctionRef> due;
  // The first pass only records the time, so timers set before it begin to count from there.
  if (st->lastPassTime != 0 && !st->timers.empty())
  {
    // The unsigned difference survives the clock's wrap: from 0xFFFFFFFB to 5 it is 10 ms, so dt
    // is 0.01 s.
    float dt = float(int32_t(now - st->lastPassTime)) * 0.001f;
    for (WorkcycleTimer &t : st->timers)
    {
      t.remaining -= dt;
      if (t.remaining > 0)
        continue;
      if (!sq_isnull(t.fn.GetFunction()))
        due.push_back(t.fn);
      // The overshoot is dropped: with a period of 0.1 and a dt of 0.35 the timer fires once, not
      // three times, and next fires after another full 0.1 s.
      if (t.period > 0)
        t.remaining = t.period;
    }
    std::vector<WorkcycleTimer> gone;
    // Fired one-shots are removed before their functions run, so a callback can set a timer with
    // the same id without a duplicate error. Going backwards keeps the indices still to be visited
    // valid.
    for (size_t i = st->timers.size(); i-- > 0;)
      if (st->timers[i].period <= 0 && st->timers[i].remaining <= 0)
      {
        gone.push_back(std::move(st->timers[i]));
        st->timers.erase(st->timers.begin() + ptrdiff_t(i));
      }
  }
  st->lastPassTime = now;
  // The calls come last and use copies of the functions, so callbacks may add, reset or clear
  // timers without disturbing this loop.
  for (Lorbind::FunctionRef &f : due)
    f.Call();
}
} // namespace

void bindlorrow::workcycle_pass(void *)
{
  // The actions present now run once each, unless removed before their turn;
  // actions added meanwhile wait for the next pass.
  std::vector<uint64_t> serials;
  serials.reserve(wc().actions.size());
  for (const WorkcycleAction &a : wc().actions)
    serials.push_back(a.serial);
  for (uint64_t s : serials)
  {
    auto &a = wc().actions;
    // A linear search, because the list is sorted by VM and not by serial.
    auto it = std::find_if(a.begin(), a.end(), [s](const WorkcycleAction &x) { return x.serial == s; });
    if (it == a.end())
      continue;
    // A copy keeps the function alive if the action removes or replaces itself while running.
    Lorbind::FunctionRef fn = it->fn;
    fn.Call();
  }

  // Addresses are collected instead of references, and each is looked up again below, as one VM's
  // scripts may cause another's record to move or vanish.
  std::vector<SQVM *> vms;
  for (const WorkcycleVmState &st : wc().vms)
    if (st.inCycle)
      vms.push_back(st.vm);
  for (SQVM *vm : vms)
  {
    WorkcycleVmState *st = find_vm(vm);
    if (st && st->inCycle)
      run_vm_pass(vm);
  }
}

// Runs deferred calls and timers whatever inCycle says, but not the cycle actions, which only
// workcycle_pass runs.
void bindlorrow::workcycle_update_vm(SQVM *vm) { run_vm_pass(vm); }

void bindlorrow::workcycle_clear_vm(SQVM *vm)
{
  // Everything is moved into locals and the lists are emptied first; the references are released
  // when the locals go out of scope. The record itself stays, with its inCycle and lastPassTime.
  std::vector<WorkcycleAction> actions(std::make_move_iterator(actions_begin(vm)), std::make_move_iterator(actions_end(vm)));
  wc().actions.erase(actions_begin(vm), actions_end(vm));
  if (WorkcycleVmState *st = find_vm(vm))
  {
    std::vector<Lorbind::FunctionRef> deferred = std::move(st->deferred);
    std::vector<WorkcycleTimer> timers = std::move(st->timers);
    st->deferred.clear();
    st->timers.clear();
  }
}

void bindlorrow::workcycle_remove_vm(SQVM *vm)
{
  // Clearing first lets the functions and ids go before the record is erased.
  workcycle_clear_vm(vm);
  auto &l = wc().vms;
  l.erase(std::remove_if(l.begin(), l.end(), [vm](const WorkcycleVmState &x) { return x.vm == vm; }), l.end());
}

void bindlorrow::workcycle_set_clock(workcycle_clock_t clock) { clock_fn = clock ? clock : engine_clock; }

bool bindlorrow::workcycle_has_pending_work()
{
  // Cycle actions do not count, nor do VMs outside the cycle. A repeating timer keeps the answer
  // true until it is cleared.
  for (const WorkcycleVmState &st : wc().vms)
    if (st.inCycle && (!st.deferred.empty() || !st.timers.empty()))
      return true;
  return false;
}

void bindlorrow::workcycle_pending_work(int &deferred, int &timers)
{
  deferred = timers = 0;
  for (const WorkcycleVmState &st : wc().vms)
    if (st.inCycle)
    {
      deferred += int(st.deferred.size());
      timers += int(st.timers.size());
    }
}

void bindlorrow::bind_tarsel_workcycle(SqModules *module_mgr, bool in_cycle)
{
  SQVM *vm = module_mgr->getVM();
  Lorbind::Table t(vm);
  bind_with_vm(t, vm, "add_cycle_action", wc_add_cycle_action, 3, nullptr);
  bind_with_vm(t, vm, "remove_cycle_action", wc_remove_cycle_action, 2, nullptr);
  bind_with_vm(t, vm, "defer", wc_defer, 2, ".c");
  // The minimum of 3 covers "this", delay and function and leaves the id optional. The free
  // variable is not part of this count.
  bind_with_vm(t, vm, "setTimeout", wc_set_timeout, -3, ".nc");
  bind_with_vm(t, vm, "resetTimeout", wc_reset_timeout, -3, ".nc");
  bind_with_vm(t, vm, "setInterval", wc_set_interval, -3, ".nc");
  bind_with_vm(t, vm, "clearTimer", wc_clear_timer, 2, nullptr);
  module_mgr->addNativeModule("tarsel.workcycle", t);
  add_vm_close_hook(workcycle_remove_vm);

  // Off the main thread the flag is set by a queued action, so until that runs workcycle_pass
  // skips the VM's deferred calls and timers. The captures are by value because this call has
  // returned by then.
  if (is_on_main_thread())
    vm_state(vm).inCycle = in_cycle;
  else
    queue_delayed_action(make_delayed_action([vm, in_cycle] { vm_state(vm).inCycle = in_cycle; }));
}
