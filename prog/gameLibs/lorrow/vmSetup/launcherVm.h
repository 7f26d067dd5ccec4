#pragma once
// The launcher's script VM as the launcher and the script host both open it: the root table's libraries
// and classic bindings, then the module manager's libraries and native modules, in one order.
#include <stdint.h>
#include <string>
#include <vector>

struct SQVM;
class SqModules;
namespace httprequests
{
struct AsyncClientParams;
}

namespace bindlorrow
{
struct LauncherVmOptions
{
  // The folder "tarsel.shell" may start programs from; null: the module's own.
  const char *shellBundleRoot = nullptr;
  // Set: the HTTP client starts with these before "tarsel.http" binds.
  const httprequests::AsyncClientParams *httpClient = nullptr;
  // Set: the VM's HTTP allow-list.
  const std::vector<std::string> *httpAllowedHosts = nullptr;
  // Set: the clock of "tarsel.workcycle".
  uint32_t (*workcycleClock)() = nullptr;
};

// The root table of the global VM (opened with init_script_vm): the standard io, blob, system and time
// libraries, the classic math and DataBlock bindings, the engine table and the localisation functions.
void open_launcher_vm_root(SQVM *vm);
// The module manager's standard libraries and the native modules, in the launcher's order.
void bind_launcher_modules(SqModules &m, const LauncherVmOptions &opt = LauncherVmOptions());
} // namespace bindlorrow
