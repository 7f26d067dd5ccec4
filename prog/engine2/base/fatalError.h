#pragma once
// Fatal errors, assertions and program exit.

#include "engine2/base/fmtArg.h"
#include <stdarg.h>

// Hooks (empty at start; the host installs them at start-up).
extern bool (*fatal_handler)(const char *msg, const char *call_stack, const char *file, int line);
extern void (*post_fatal_callback)(const char *title, const char *msg, const char *call_stack);
extern void (*pre_fatal_callback)();
extern int (*fatal_message_decorator)(char *pos, int room, int reserved);
extern void (*quit_callbacks[2])();

extern volatile bool fatal_in_progress;

// Logs "FATAL ERROR" with position, message and call stack, runs the hooks and
// ends the process (exit code 1 with QUIT, -1 without). count < 0: va_list*.
[[noreturn]] void fatal_error(const char *file, int line, bool quit, const char *fmt, const FmtArg *args, int count);
[[noreturn]] void fatal_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_vprintf(const char *fmt, va_list ap);
[[noreturn]] void fatal_printf_noquit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_vprintf_noquit(const char *fmt, va_list ap);

template <class... A>
[[noreturn]] inline void fatal_error_t(const char *file, int line, bool quit, const char *fmt, const A &...a)
{
  auto p = pack_fmt_args(a...);
  fatal_error(file, line, quit, fmt, p.data(), p.count);
}
#define SK_FATAL(...) fatal_error_t(__FILE__, __LINE__, true, __VA_ARGS__)

// Logs the failed-assertion text at level 1; answers 0.
int report_assert_failure(bool is_verify, const char *file, int line, const char *func, const char *cond, const char *msg,
  const FmtArg *args, int count);
// Builds the assertion text into BUF (1024 bytes is what the report uses).
int build_assert_failure_text(char *buf, int size, bool is_verify, const char *file, int line, const char *func, const char *cond,
  const char *msg);

template <class... A>
inline int report_assert_failure_t(bool is_verify, const char *file, int line, const char *func, const char *cond,
  const char *msg, const A &...a)
{
  auto p = pack_fmt_args(a...);
  return report_assert_failure(is_verify, file, line, func, cond, msg, p.data(), p.count);
}

// Checks stay on in every build: a failed one is logged as an error.
#define SK_ASSERT(cond) ((cond) ? (void)0 : (void)report_assert_failure_t(false, __FILE__, __LINE__, __func__, #cond, nullptr))
#define SK_ASSERTF(cond, fmt, ...) \
  ((cond) ? (void)0 : (void)report_assert_failure_t(false, __FILE__, __LINE__, __func__, #cond, fmt, ##__VA_ARGS__))
#define SK_VERIFY(cond) ((cond) ? (void)0 : (void)report_assert_failure_t(true, __FILE__, __LINE__, __func__, #cond, nullptr))
#define SK_VERIFYF(cond, fmt, ...) \
  ((cond) ? (void)0 : (void)report_assert_failure_t(true, __FILE__, __LINE__, __func__, #cond, fmt, ##__VA_ARGS__))

// Orderly exit; with RESTART re-executes the program with the stored command
// line plus EXTRA_ARGS (null-terminated). Exit code -1 skips the quit callbacks.
[[noreturn]] void quit_program(int exit_code, bool restart = false, const char *const *extra_args = nullptr);
void init_quit_critsec();
void install_crash_signal_handlers();
void crash_signal_handler(int sig);

// Stored command line used for restarts (kept by the start-up code).
void set_quit_program_command_line(int argc, char **argv);

struct ExceptionRecord
{
  int code;
  const char *text;
};
void reportException(const ExceptionRecord &rec, bool end_process);
void setupCrashDumpFileName();
void check_constant_tsc();
const char *get_fatal_source_file();
int get_fatal_source_line();

void set_demo_mode(bool demo, int timeout_ms);
bool is_demo_mode();
void reset_demo_idle();
bool demo_idle_expired();
