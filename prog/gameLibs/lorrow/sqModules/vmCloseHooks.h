// Process-wide list of hooks that drop per-VM state before a VM closes. Every
// module that keeps state across VMs registers one; the module manager runs
// them when it is destroyed, and a host may run them again (twice is harmless).
#pragma once

struct SQVM;

namespace bindlorrow
{
typedef void (*vm_close_hook_t)(SQVM *vm);

// Adds HOOK once; a hook already in the list is not added again.
void add_vm_close_hook(vm_close_hook_t hook);
void remove_vm_close_hook(vm_close_hook_t hook);
// Runs every hook for VM, in the order they were added.
void run_vm_close_hooks(SQVM *vm);
} // namespace bindlorrow
