#pragma once

// Opens a document or URL through the desktop shell (xdg-open). The name is
// passed as one argument, never through a shell. Returns true when the opener
// was started.
bool platform_shell_open(const char *doc);

// Runs PROGRAM with ARGV (null-terminated, argv[0] included) in a child process
// without a shell; returns the child's pid or -1.
int platform_spawn(const char *program, const char *const *argv);

// Like platform_spawn, but the program is not a child of ours (double fork), so
// nothing has to wait for it. Returns true when it was started.
bool platform_spawn_detached(const char *program, const char *const *argv);

// Host seam: while the recorder is on, the desktop operations print what they
// would do to standard error ("[shell] open URL", "[shell] explore DIR",
// "[shell] start FILE PARAMS") and run nothing.
void platform_shell_set_recorder(bool on);
bool platform_shell_recorder_on();
// VERB is "open", "explore" or "start"; PARAMS may be null. True when the
// recorder took the operation (the caller then does nothing).
bool platform_shell_record(const char *verb, const char *what, const char *params);
