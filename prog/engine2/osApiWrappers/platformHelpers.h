#pragma once
// Desktop shell, call stacks, the system log, window title, process name and
// preferred language.

#include <stdint.h>
#include <stdio.h>

class DynString;

// operation: null/"open" (file as URL), "explore" (folder), "start" (run file
// with parameters as its single argument); anything else is logged as unsupported.
void shell_execute(const char *op, const char *file, const char *params = nullptr, const char *folder = nullptr, bool force_sync = false,
  int show_cmd = 0);
void shell_execute_w(const wchar_t *op, const wchar_t *file, const wchar_t *params = nullptr, const wchar_t *folder = nullptr,
  bool force_sync = false, int show_cmd = 0);

// Stores up to MAX return addresses; terminated by (void*)-1 when fewer.
int capture_backtrace(void **frames, int max, int skip = 0);
int capture_backtrace_of_context(void **frames, bool write_terminator);
const char *format_call_stack(char *buf, int size, void *const *frames, int max);
void call_stack_string(DynString &out, void *const *frames, int max);
// Address-symbol lookups answer nothing on this platform.
inline const char *symbol_name_of_address(const void *) { return ""; }
inline int stack_frames_of_thread(intptr_t, void **, int) { return 0; }

void os_log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void system_log_write(const char *text);
void set_system_log_mirror(FILE *fp);
FILE *get_system_log_mirror();

void set_main_window_title(const char *text);
void set_main_window_title_utf8(const char *text);

const char *get_process_name();
const char *get_preferred_language();
