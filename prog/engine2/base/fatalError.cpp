// The fatal-error road (log line with file, line and call stack, hooks, message box) and program exit.
#include "engine2/base/fatalError.h"
#include "engine2/base/assertHook.h"

#include "engine2/base/typedFormat.h"
#include "engine2/base/critSec.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/callStack.h"
#include "engine2/base/systemLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"

#include <atomic>
#include <cpuid.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Turns a fatal error into one log record and ends the process, and also handles failed
// assertions, crash signals and ordinary exit. The public fatal functions lead into fatal_path,
// which formats the message, adds the stored position and call stack, logs the result, runs the
// hooks and hands over to quit_program. Assertions take a separate road: they log, call their own
// hook and return to the caller. The crash handler shares neither road and writes text made ready
// when it was installed. Hooks, the quit section and the restart command line have to be set
// beforehand; while unset, their steps are skipped.
bool (*fatal_handler)(const char *msg, const char *call_stack, const char *file, int line) = nullptr;
void (*post_fatal_callback)(const char *title, const char *msg, const char *call_stack) = nullptr;
void (*pre_fatal_callback)() = nullptr;
int (*fatal_message_decorator)(char *pos, int room, int reserved) = nullptr;
void (*quit_callbacks[2])() = {nullptr, nullptr};

volatile bool fatal_in_progress = false;

namespace
{
std::atomic<assert_failure_hook_t> assert_failure_hook{nullptr}; // read by every failing thread
}

// Swaps in the new hook and answers the previous one, so a caller can restore it later. The
// release half pairs with the acquire load in report_assert_failure: a failing thread that sees
// the hook also sees what was written before it was installed.
assert_failure_hook_t set_assert_failure_hook(assert_failure_hook_t hook)
{
  return assert_failure_hook.exchange(hook, std::memory_order_acq_rel);
}

extern char **environ;

namespace
{
// Position and stack are written by fatal_error only. The printf-style entries leave them alone,
// so they print these starting values unless fatal_error ran earlier.
const char *fatal_file = "<unknown>";
int fatal_line = 0;
void *fatal_stack[65] = {(void *)intptr_t(-1)};

CritSec quit_crit;
bool quit_crit_exists = false;

int stored_argc = 0;
char **stored_argv = nullptr;

// Hooks now running; a fatal error inside a hook does not run that hook again.
const void *guard_stack[16];
int guard_depth = 0;

// Runs a hook unless it is already on guard_stack. If pre_fatal_callback itself raises a fatal
// error, the nested fatal_path finds it in slot 0 and moves on to the next step instead of
// recursing. Nesting deeper than 16 is still counted, but those hooks are not recorded.
template <class F>
void guarded(const void *hook, F call)
{
  if (!hook)
    return;
  bool running = false;
  for (int i = 0; i < guard_depth && i < 16; i++)
    if (guard_stack[i] == hook)
      running = true;
  int mine = guard_depth++;
  if (mine < 16)
    guard_stack[mine] = hook;
  if (!running)
    call();
  guard_depth--;
  if (mine < 16 && guard_stack[mine] == hook)
    guard_stack[mine] = nullptr;
}

void run_quit_callbacks()
{
  flushDebugFile();
  for (auto cb : quit_callbacks)
    guarded((const void *)cb, [cb] { cb(); });
  flushDebugFile();
}

// Drops leading dots and slashes, so "../../prog/a.cpp" is reported as "prog/a.cpp".
const char *strip_source(const char *f)
{
  if (!f)
    return "<unknown>";
  while (*f == '.' || *f == '/' || *f == '\\')
    f++;
  return f;
}

[[noreturn]] void fatal_path(bool quit, const char *fmt, const FmtArg *args, int count)
{
  fatal_in_progress = true;
  // A thread that finds the section taken logs that fact and then blocks until the owner leaves
  // it. Without init_quit_critsec there is no section and no waiting.
  if (quit_crit_exists && !try_enter_critsec(&quit_crit))
  {
    FmtArg a[] = {make_fmt_arg_text("enter_quit_critsec")};
    log_message(LOGLEVEL_DEBUG, "%s", a, 1);
    enter_critsec(&quit_crit);
  }
  // Flushed before any hook runs, so earlier lines are already handed on if a hook hangs or dies.
  flushDebugFile();
  guarded((const void *)pre_fatal_callback, [] { pre_fatal_callback(); });

  // Being static, this buffer and the stack text below take no 12 KB from the failing thread's
  // stack, which may be nearly used up.
  static char msg[4096];
  format_to_buffer(msg, sizeof(msg), fmt ? fmt : "", args, count);
  if (fatal_message_decorator)
  {
    // The decorator appends at the terminator and is told the room left: after a 100-character
    // message it gets 3996 bytes. The last byte is then forced to zero in case it filled them all.
    int n = int(strlen(msg));
    guarded((const void *)fatal_message_decorator, [&] { fatal_message_decorator(msg + n, int(sizeof(msg)) - n, 0); });
    msg[sizeof(msg) - 1] = 0;
  }

  static char stack[8192];
  format_call_stack(stack, sizeof(stack), fatal_stack, 64);

  FmtArg a[] = {make_fmt_arg_text(fatal_file), make_fmt_arg_int(fatal_line), make_fmt_arg_text(msg), make_fmt_arg_text(stack)};
  const char *const FATAL_FMT = "FATAL ERROR:\n%s,%d:\n    %s\n%s";
  log_message(LOGLEVEL_FATAL, FATAL_FMT, a, 4);
  flushDebugFile();
  if (!get_log_file_path()[0])
  {
    // no log to hold it: the text must not be lost
    static char text[4096 + 8192 + 600];
    int n = format_typed(text, sizeof(text), FATAL_FMT, a, 4);
    if (write(2, text, size_t(n)) < 0 || write(2, "\n", 1) < 0)
    {}
  }

  // A false answer from the handler gives up the quit section, letting a waiting thread go on; a
  // true answer keeps it held. The process ends in both cases.
  guarded((const void *)fatal_handler, [&] {
    if (!fatal_handler(msg, stack, fatal_file, fatal_line) && quit_crit_exists)
      leave_critsec(&quit_crit);
  });
  if (quit)
  {
    run_quit_callbacks();
    flushDebugFile();
  }
  guarded((const void *)post_fatal_callback, [&] { post_fatal_callback("FATAL ERROR", msg, stack); });
  quit_program(quit ? 1 : -1, false, nullptr);
}

char crash_text[600];
int crash_text_len = 0;

// Digits of V into BUF (no formatting calls: used in the signal handler).
int put_uint(char *buf, unsigned v, int min_digits)
{
  char tmp[16];
  int n = 0;
  do
  {
    tmp[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n < min_digits)
    tmp[n++] = ' ';
  for (int i = 0; i < n; i++)
    buf[i] = tmp[n - 1 - i];
  return n;
}

bool demo_mode = false;
int demo_timeout = 0;
uint32_t demo_idle_start = 0;
} // namespace

void fatal_error(const char *file, int line, bool quit, const char *fmt, const FmtArg *args, int count)
{
  fatal_file = strip_source(file);
  fatal_line = line;
  capture_backtrace(fatal_stack, 64, 0);
  fatal_path(quit, fmt, args, count);
}

void fatal_vprintf(const char *fmt, va_list ap)
{
  // FMT_VA_ARGS needs the address of a real va_list. Where va_list is an array type, the parameter
  // has decayed to a pointer and its address would have the wrong type, so a local copy is used.
  va_list cp;
  va_copy(cp, ap);
  fatal_path(true, fmt, FMT_VA_ARGS(&cp), -1);
}

void fatal_printf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fatal_vprintf(fmt, ap);
}

void fatal_vprintf_noquit(const char *fmt, va_list ap)
{
  va_list cp;
  va_copy(cp, ap);
  fatal_path(false, fmt, FMT_VA_ARGS(&cp), -1);
}

void fatal_printf_noquit(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fatal_vprintf_noquit(fmt, ap);
}

const char *get_fatal_source_file() { return fatal_file; }
int get_fatal_source_line() { return fatal_line; }

// Answers the length actually stored, not the length wanted. Text too long for a 1024-byte buffer
// ends in "..." at offsets 1020 to 1022, with the terminator at 1023, and the answer is 1023.
// Buffers under 4 bytes are cut without the dots.
int build_assert_failure_text(char *buf, int size, bool is_verify, const char *file, int line, const char *func, const char *cond,
  const char *msg)
{
  if (!buf || size <= 0)
    return 0;
  int n = snprintf(buf, size_t(size), "%s failed in %s:%d,%s() :\n\"%s\"%s%s\n", is_verify ? "verify" : "assert",
    file ? file : "", line, func ? func : "", cond ? cond : "", msg ? "\n\n" : "", msg ? msg : "");
  if (n >= size && size >= 4)
  {
    memcpy(buf + size - 4, "...", 4);
    return size - 1;
  }
  return n < 0 ? 0 : (n < size ? n : size - 1);
}

int report_assert_failure(bool is_verify, const char *file, int line, const char *func, const char *cond, const char *msg,
  const FmtArg *args, int count)
{
  // the message's own arguments are applied first; the built text is then
  // logged as data, so a '%' in a condition or file name stays literal
  char formatted[1024];
  if (msg)
    format_to_buffer(formatted, sizeof(formatted), msg, args, count);
  char text[1024];
  build_assert_failure_text(text, sizeof(text), is_verify, file, line, func, cond, msg ? formatted : nullptr);
  FmtArg a[] = {make_fmt_arg_text(text)};
  log_message(LOGLEVEL_ERR, "%s", a, 1);
  // Loaded once into a local, so a hook removed by another thread between the test and the call
  // cannot turn into a null call.
  if (assert_failure_hook_t hook = assert_failure_hook.load(std::memory_order_acquire))
    hook(file, line, text);
  return 0;
}

// Keeps the pointers, not copies; the argument strings must stay alive until a restart.
void set_quit_program_command_line(int argc, char **argv)
{
  stored_argc = argc;
  stored_argv = argv;
}

void quit_program(int exit_code, bool restart, const char *const *extra_args)
{
  if (exit_code != -1)
    run_quit_callbacks();
  if (restart && stored_argc > 0 && stored_argv && stored_argv[0])
  {
    // At most 31 arguments fit, as the last slot is kept for the null that execve needs. Stored
    // arguments come first, so extra ones are dropped first when room runs out.
    const char *vec[32] = {};
    int n = 0;
    for (int i = 0; i < stored_argc && n < 31; i++)
      vec[n++] = stored_argv[i];
    for (int i = 0; extra_args && extra_args[i] && n < 31; i++)
      vec[n++] = extra_args[i];
    vec[n] = nullptr;
    flushDebugFile();
    // On success this does not return and nothing buffered in the process survives, hence the
    // flush before it. On failure control falls through to the normal exit. The program path is
    // used as given, without a PATH search.
    execve(vec[0], const_cast<char *const *>(vec), environ);
  }
  FmtArg a[] = {make_fmt_arg_int(exit_code)};
  log_message(LOGLEVEL_DEBUG, "Exit with code %d\n", a, 1);
  flushDebugFile();
  // _exit does not flush stdio buffers, so it is done by hand.
  fflush(stdout);
  fflush(stdin);
  fflush(stderr);
  close_debug_log();
  _exit(exit_code);
}

void init_quit_critsec()
{
  if (quit_crit_exists)
    return;
  create_critsec(&quit_crit, "quitcrit");
  quit_crit_exists = true;
}

// Only async-signal-safe work here: write(2) of text prepared at install time,
// then the default action runs when the faulting instruction repeats.
void crash_signal_handler(int sig)
{
  fatal_in_progress = true;
  char line[700];
  int n = 0;
  uint32_t t = getCurTime();
  // Builds the time prefix by hand: 5230 ms becomes "  5.23 [E]  ". With crash_text at most 599
  // characters, the whole line stays within the 700 bytes.
  n += put_uint(line + n, t / 1000, 3);
  line[n++] = '.';
  unsigned hs = (t % 1000) / 10;
  line[n++] = char('0' + hs / 10);
  line[n++] = char('0' + hs % 10);
  memcpy(line + n, " [E]  ", 6);
  n += 6;
  memcpy(line + n, crash_text, size_t(crash_text_len));
  n += crash_text_len;
  memcpy(line + n, " (signal ", 9);
  n += 9;
  n += put_uint(line + n, unsigned(sig), 0);
  line[n++] = ')';
  line[n++] = '\n';
  // Buffered log text goes out first, so the crash line follows the lines logged before it.
  log_write_pending_for_crash();
  int fd = log_main_output_fd();
  if (fd >= 0 && write(fd, line, size_t(n)) < 0)
  {}
  if (write(2, line, size_t(n)) < 0)
  {}
  // The default action must be back before raise, otherwise the pending signal would enter this
  // handler again.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGILL, &dfl, nullptr);
  sigaction(SIGSEGV, &dfl, nullptr);
  sigaction(SIGBUS, &dfl, nullptr);
  // stays pending until the handler returns, then the default action runs
  raise(sig);
}

void install_crash_signal_handlers()
{
  crash_text_len = snprintf(crash_text, sizeof(crash_text), "see crash log in ~/Library/Logs/DiagnosticReports/%s_*.crash",
    get_process_name());
  // snprintf answers the length it wanted, so a long process name could give more than the buffer
  // holds. The handler copies by this length and relies on it being clamped to 0..599.
  if (crash_text_len < 0)
    crash_text_len = 0;
  if (crash_text_len >= int(sizeof(crash_text)))
    crash_text_len = int(sizeof(crash_text)) - 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = crash_signal_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGILL, &sa, nullptr);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

void reportException(const ExceptionRecord &rec, bool end_process)
{
  char buf[64];
  snprintf(buf, sizeof(buf), "reportException: code=%d", rec.code);
  system_log_write(buf);
  system_log_write(rec.text ? rec.text : "");
  // Ends through _exit, so neither the quit callbacks nor the log closing in quit_program run.
  if (end_process)
    exit_process(2);
}

// Adds the local time to the dump base path and stores the result as the new base: "x" at 09:05:07
// becomes "x-09.05.07.dmp". A second call would add another suffix to that.
void setupCrashDumpFileName()
{
  LocalTime lt = {};
  get_local_time(&lt);
  char buf[600];
  snprintf(buf, sizeof(buf), "%s-%02d.%02d.%02d.dmp", get_crash_dump_base_path(), lt.hour, lt.minute, lt.second);
  set_crash_dump_base_path(buf);
  FmtArg a[] = {make_fmt_arg_text(get_crash_dump_base_path())};
  log_message(LOGLEVEL_FATAL, "setupCrashDumpFileName dbgCrashDumpPath = '%s'", a, 1);
}

void check_constant_tsc()
{
  static bool checked = false;
  if (checked)
    return;
  checked = true;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  unsigned max_ext = __get_cpuid_max(0x80000000u, nullptr);
  bool invariant = false;
  // The leaf is read only if the CPU reports it; bit 8 of EDX is the invariant TSC flag. An absent
  // leaf counts as not invariant and gives the warning.
  if (max_ext >= 0x80000007u)
  {
    __cpuid(0x80000007u, eax, ebx, ecx, edx);
    invariant = (edx >> 8) & 1;
  }
  if (!invariant)
    log_message(LOGLEVEL_WARN, "CPU doesn't support constant tsc, profiling is unreliable", nullptr, 0);
}

void set_demo_mode(bool demo, int timeout_ms)
{
  init_time_reference();
  demo_mode = demo;
  demo_timeout = timeout_ms;
  demo_idle_start = getCurTime();
  FmtArg a[] = {make_fmt_arg_text(demo ? "DEMO" : "normal"), make_fmt_arg_int(timeout_ms), make_fmt_arg_int(demo_idle_start)};
  log_message(LOGLEVEL_DEBUG, "force %s mode, timeout=%d ms, idleStartT=%d", a, 3);
}

bool is_demo_mode() { return demo_mode; }
void reset_demo_idle() { demo_idle_start = getCurTime(); }
// Idle time runs from the last set_demo_mode or reset_demo_idle. Started at 1000 with a timeout of
// 30000, it expires at 31000; a timeout of zero or less never expires.
bool demo_idle_expired()
{
  if (!demo_mode || demo_timeout <= 0)
    return false;
  return getCurTime() >= demo_idle_start + uint32_t(demo_timeout);
}
