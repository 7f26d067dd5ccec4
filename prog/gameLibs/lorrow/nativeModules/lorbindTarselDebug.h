// The "tarsel.debug" and "tarsel.memtrace" native modules, log interception and
// the host's console-print and visual-log hooks they call.
#pragma once

#include "engine2/base/fmtArg.h"

class SqModules;
struct SQVM;

namespace Lorbind
{
class Object;
}

// The host's console: formats and logs "CONSOLE: %s" at debug level.
void consolePrintHook(const char *fmt, const FmtArg *args, int count);
// The host's visual log: logs "VISUALLOG: %s" at debug level; the display arguments are ignored.
void visualLogHook(const char *text, int a = 0, int b = 0, int c = -1, int d = 0);

namespace bindlorrow
{
// Registers "tarsel.memtrace" and "tarsel.debug"; ECHO_TO_STDOUT (process-wide, the
// last one given) also prints the text natives' texts on standard output.
void bind_tarsel_debug(SqModules *module_mgr, bool echo_to_stdout);

// Adds register_logerr_interceptor, register_logerr_monitor,
// unregister_logerr_interceptor and clear_logerr_interceptors to the held table.
void bind_logerr_interceptors(Lorbind::Object &table);

// Makes on_debug_log the engine's log hook, keeping the one installed before.
// Handlers of intercepted error lines run from the delayed-action queue.
void install_logerr_hook();
int on_debug_log(int level, const char *fmt, const FmtArg *args, int count, const char *file, int line);
// Clears every interceptor slot whose handler belongs to VM; queued calls of those
// slots are then dropped. Runs for every VM closed after its module manager is destroyed.
void clear_logerr_interceptors_of_vm(SQVM *vm);
} // namespace bindlorrow
