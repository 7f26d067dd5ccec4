#pragma once
// Desktop shell, call stacks, the system log, window title, process name and
// preferred language.

#include <stdint.h>
#include <stdio.h>

#include "engine2/base/callStack.h"
#include "engine2/base/systemLog.h"

class DynString;

// operation: null/"open" (file as URL), "explore" (folder), "start" (run file
// with parameters as its single argument); anything else is logged as unsupported.
void shell_execute(const char *op, const char *file, const char *params = nullptr, const char *folder = nullptr,
  bool force_sync = false, int show_cmd = 0);
void shell_execute_w(const wchar_t *op, const wchar_t *file, const wchar_t *params = nullptr, const wchar_t *folder = nullptr,
  bool force_sync = false, int show_cmd = 0);

// Call stack text of FRAMES in a string (the capture helpers are in callStack.h).
void call_stack_string(DynString &out, void *const *frames, int max);

void set_main_window_title(const char *text);
void set_main_window_title_utf8(const char *text);

const char *get_preferred_language();
