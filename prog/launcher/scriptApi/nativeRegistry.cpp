// The table of the launcher's natives and their registration in the root table. A native's adapter is
// picked by its C++ signature and checks its own arguments: no type mask is registered.
#include "launcher/scriptApi/nativeRegistry.h"

#include "engine2/base/fatalError.h"
#include "launcher/base/launcherContext.h"

#include <string.h>

LauncherNatives launcherNatives = [] {
  LauncherNatives n;
  fillScriptApiNatives(n);
  return n;
}();

std::vector<NativeEntry> launcherNativeEntries()
{
  SK_ASSERT(onLauncherMainThread());
  const LauncherNatives &n = launcherNatives;
  return {
#define LAUNCHER_NATIVE_ENTRY(name, R, P) \
  {#name, native_registry::Adapter<R P>::fn, reinterpret_cast<void (*)()>(n.name), \
    n.name != &native_registry::Failure<R P>::call},
    LAUNCHER_NATIVES(LAUNCHER_NATIVE_ENTRY)
#undef LAUNCHER_NATIVE_ENTRY
  };
}

void registerNative(const char *name, void (*function)(), SQNativeFunction adapter)
{
  SQVM *v = LorrowVM::GetVMPtr();
  sq_pushroottable(v);
  sq_pushstring(v, name, -1);
  memcpy(sq_newuserdata(v, sizeof(function)), &function, sizeof(function));
  // no type mask and no closure name: the adapter checks its own arguments
  sq_newclosure(v, adapter, 1);
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
}

void registerLauncherNatives()
{
  SK_ASSERT(onLauncherMainThread());
  for (const NativeEntry &e : launcherNativeEntries())
    registerNative(e.name, e.function, e.adapter);
}
