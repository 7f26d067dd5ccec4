// The engine's one global script VM and the running of script files on it. Main thread only.
#pragma once

#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <vector>

// Everything the script VM prints goes to the engine log under this channel tag.
inline constexpr char SCRIPT_LOG_TAG[5] = "LRRW";

// Opens the global VM (flag 8: no math and string libraries) with its output routed to the log.
void init_script_vm(int flags);
void shutdown_script_vm(int flag = 0);
SQVM *get_script_vm();
void script_print_to_log(SQVM *vm, const SQChar *fmt, ...);

// Runs NAME (or NAME.nut); a script error is fatal. False when no file opened.
bool run_script_file(const char *name);
// Runs the include base + NAME unless a file of that path has run already.
void include_script_once(const char *name);
// Null on success (the returned value in RESULT when given), else the error text.
const char *run_console_buffer(const char *text, LorrowObject *result = nullptr, const LorrowObject *self = nullptr);
void set_script_include_base(const char *folder);
void get_included_script_names(std::vector<const char *> &names);
