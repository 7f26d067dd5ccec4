#pragma once
// The standard error the process was started with, kept before the process's own is sent to /dev/null:
// the few start-up failures a user must see without opening the log are written there, one line each.
void keepTerminalStderr();
void terminalLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
