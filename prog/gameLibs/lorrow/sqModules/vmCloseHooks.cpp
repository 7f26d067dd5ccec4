// The process-wide list of VM close hooks. Hooks run on a copy taken under the lock, never under it:
// a hook may release script objects that run other code.
#include "gameLibs/lorrow/sqModules/vmCloseHooks.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace
{
std::mutex hooks_lock;
std::vector<bindlorrow::vm_close_hook_t> &hooks()
{
  static std::vector<bindlorrow::vm_close_hook_t> list;
  return list;
}
} // namespace

void bindlorrow::add_vm_close_hook(vm_close_hook_t hook)
{
  std::lock_guard<std::mutex> l(hooks_lock);
  if (hook && std::find(hooks().begin(), hooks().end(), hook) == hooks().end())
    hooks().push_back(hook);
}

void bindlorrow::remove_vm_close_hook(vm_close_hook_t hook)
{
  std::lock_guard<std::mutex> l(hooks_lock);
  auto it = std::find(hooks().begin(), hooks().end(), hook);
  if (it != hooks().end())
    hooks().erase(it);
}

void bindlorrow::run_vm_close_hooks(SQVM *vm)
{
  std::vector<vm_close_hook_t> copy;
  {
    std::lock_guard<std::mutex> l(hooks_lock);
    copy = hooks();
  }
  // called without the lock: a hook may release script objects that run other code
  for (vm_close_hook_t h : copy)
    h(vm);
}
