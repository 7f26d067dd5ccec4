// The "tarsel.workcycle" native module: per-cycle actions, deferred calls and
// timers of script VMs. Nothing runs until the host runs the engine's cycle
// actions (run_cycle_actions), from which workcycle_pass does all the work.
#pragma once

#include <stdint.h>

class SqModules;
struct SQVM;

namespace bindlorrow
{
// Registers "tarsel.workcycle" and sets the in-cycle flag of the manager's VM
// (whether workcycle_pass runs its deferred calls and timers). Off the main
// thread the flag is set from the delayed-action queue.
void bind_tarsel_workcycle(SqModules *module_mgr, bool in_cycle);

// The engine cycle action: every cycle action, then the pass of each in-cycle VM.
void workcycle_pass(void *arg);
// The pass of one VM (deferred calls, then timers), whatever its in-cycle flag.
void workcycle_update_vm(SQVM *vm);
// Drops the VM's cycle actions, timers and deferred calls; keeps its record.
void workcycle_clear_vm(SQVM *vm);
// Drops the VM's cycle actions and its record with everything in it. Runs for
// every VM closed after its module manager is destroyed.
void workcycle_remove_vm(SQVM *vm);

// The clock of the timers, in milliseconds (getCurTime unless set); null restores it.
typedef uint32_t (*workcycle_clock_t)();
void workcycle_set_clock(workcycle_clock_t clock);

// True while an in-cycle VM holds deferred calls or timers (cycle actions do not
// count: they never finish).
bool workcycle_has_pending_work();
// What the in-cycle VMs still hold: their deferred calls and their timers.
void workcycle_pending_work(int &deferred, int &timers);
} // namespace bindlorrow
