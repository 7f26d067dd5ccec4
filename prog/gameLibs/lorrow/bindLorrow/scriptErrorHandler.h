// Script errors and the script call stack as text, the host error handlers of a VM
// and the optional host error callback kept in the VM's registry.
#pragma once

#include "lorrow/lorrow.h"

// (VM, error text in the host buffer, source name or "unknown", line or -1).
typedef void (*ScriptErrorCallback)(SQVM *vm, const char *text, const char *source, int line);

inline constexpr int SCRIPT_ERROR_PRINT_BUFFER_SIZE = 12288;

enum ScriptCallStackLayout
{
  CALLSTACK_FULL = 0,
  CALLSTACK_COMPACT = 1,
};

// Stores the callback and host buffer in the registry, then installs the handlers.
void install_script_error_handler(SQVM *vm, ScriptErrorCallback cb, char *buffer, int bufferSize);
void reinstall_script_error_handler(SQVM *vm);
bool has_script_error_handler(SQVM *vm);

// Writes into BUF without a terminating zero (the caller puts it at the returned
// index); a text cut by SIZE answers SIZE - 1.
int format_script_call_stack(SQVM *vm, char *buf, int size, int layout);
void print_script_call_stack(SQVM *vm, int layout);
// Error header and the full call stack, always terminated.
void format_script_error(SQVM *vm, char *buf, int size);

void script_compile_error_printer(SQVM *vm, const SQChar *desc, const SQChar *source, SQInteger line, SQInteger column);
SQInteger script_runtime_error_handler(SQVM *vm);
int get_calling_function_and_line(SQVM *vm, const char **source, int *line);
