#pragma once
// Call stacks of the running thread.

#include <stdint.h>

// Stores up to MAX return addresses; terminated by (void*)-1 when fewer.
int capture_backtrace(void **frames, int max, int skip = 0);
int capture_backtrace_of_context(void **frames, bool write_terminator);
const char *format_call_stack(char *buf, int size, void *const *frames, int max);
// Address-symbol lookups answer nothing on this platform.
inline const char *symbol_name_of_address(const void *) { return ""; }
inline int stack_frames_of_thread(intptr_t, void **, int) { return 0; }
