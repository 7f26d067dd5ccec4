// The "tarsel.system" and "tarsel.shell" native modules: the host process as scripts see it.
#pragma once

class SqModules;

namespace bindlorrow
{
void bind_tarsel_system(SqModules *module_mgr);
void bind_tarsel_shell(SqModules *module_mgr);

// Host hook for "exit"; none is stored in the launcher.
void set_sq_exit_function_ptr(void (*fn)(int code));
// Folder inside which "start" may run programs; by default the program's bundle
// (the folder holding "Contents" for a program in "Contents/MacOS", else its own folder).
void set_shell_bundle_root(const char *folder);
} // namespace bindlorrow
