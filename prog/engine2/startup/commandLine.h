#pragma once
// Process-wide command line, environment copy and process title; set up first thing in the entry point.

#include <stdint.h>

struct CommandLineArgs
{
  int32_t argc = 0;
  char **argv = nullptr; // argc + 1 owned texts, the last one null
};
extern CommandLineArgs command_line_args;
extern char **command_line_env; // owned name=value copies, null-terminated

void store_command_line_args(int argc, char **argv);

// Value of the next occurrence of option NAME at or after IT (advanced past it), or DEF when none is left.
// The value points into the stored arguments and lives as long as the process.
const char *find_arg_value_by_name(const char *name, int &it, const char *def = nullptr);

// The base paths of the process entry, from the stored command line: every non-empty "addpath" value in
// order, relative ones below CWD (a folder ending with "/"; the current folder when null), each given a
// trailing "/" and normalised, then "" for the working folder itself. The launcher, `lorrow --engine`
// and lorrow-host all start with these.
void add_command_line_base_paths(const char *cwd = nullptr);

int set_process_title(const char *title);
const char *get_process_title();
