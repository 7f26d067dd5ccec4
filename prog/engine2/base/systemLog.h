#pragma once
// The system log and the process name.

#include <stdio.h>

void os_log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void system_log_write(const char *text);
void set_system_log_mirror(FILE *fp);
FILE *get_system_log_mirror();

const char *get_process_name();
