#pragma once
// The engine log: one diagnostic channel for every thread.

#include "engine2/base/fmtArg.h"
#include <stdarg.h>
#include <stdint.h>
#include <type_traits>

template <class T>
class DynTab;

enum
{
  LOGLEVEL_FATAL = 0,  // also to the fatal file
  LOGLEVEL_ERR = 1,    // also to the error side file
  LOGLEVEL_WARN = 2,   // also to the warning side file
  LOGLEVEL_DEBUG = 3,  // ordinary line
  LOGLEVEL_REMARK = 4, // further level
  LOGLEVEL_NEVER = -1,
};

// Four-character channel tag, printed lowest byte first ("LAG ").
constexpr int make_log_tag(char a, char b, char c, char d)
{
  return int(uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24);
}

// Level 0-4 or a tag; count < 0: ARGS is a va_list* (see FMT_VA_ARGS). Answers 0.
int log_message(int level_or_tag, const char *fmt, const FmtArg *args, int count);
int log_message_va(int level, const char *fmt, va_list ap);
void log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_printf_continue(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

struct LogThreadState
{
  int threadNumber;
  const char *threadName;
  const char *srcFile;
  int srcLine;
  bool noNewline;
  bool previousNoNewline;
};

void log_set_source(const char *file, int line, int ignored = 1, int newline = 1);
LogThreadState &log_set_newline(bool newline);
void log_checkpoint(const char *file, int line);

typedef int (*log_hook_t)(int level_or_tag, const char *fmt, const FmtArg *args, int count, const char *file, int line);
log_hook_t set_log_hook(log_hook_t hook);
typedef void (*log_watch_cb_t)(int level_or_tag, const char *fmt, const FmtArg *args, int count);
void set_log_watch_callback(log_watch_cb_t cb);
// Each list: up to 32 tags copied over the start of the list; null or empty resets it.
void set_log_filters(const int *allow, int allow_count, const int *deny, int deny_count, const int *watch, int watch_count);
// The same from tag tables; T never deduces, so null tables need no cast and
// this header needs no DynTab definition.
template <class T = int>
inline void set_log_filters(const std::type_identity_t<DynTab<T>> *allow, const std::type_identity_t<DynTab<T>> *deny,
  const std::type_identity_t<DynTab<T>> *watch)
{
  set_log_filters(allow ? allow->data : nullptr, allow ? allow->size() : 0, deny ? deny->data : nullptr, deny ? deny->size() : 0,
    watch ? watch->data : nullptr, watch ? watch->size() : 0);
}

// Writes the clock text for a line time (ms) into BUF; answers its length.
typedef int (*log_clock_prefix_t)(char *buf, int size, uint32_t t_ms);

// PATH: a file, a folder ending in '/' (file named after date, time and pid),
// "*" for stdout; ending in "/#" selects the enciphered form.
void start_debug_log(const char *path, bool timestamps = true, bool clock_prefix = false, int precision = 0, bool append = false);
void start_debug_log_folder(const char *name, const char *base, bool add_date);
void flushDebugFile();
void set_debug_file_autoflush(bool on);
void force_debug_file_autoflush(bool on);
void close_debug_log();
const char *get_log_file_path();
const char *get_log_dir();
const char *get_fatal_log_path();
const char *get_crash_dump_base_path();
void set_crash_dump_base_path(const char *path);
// For the crash-signal handler (async-signal-safe): descriptor of the open,
// plain-text main log file or -1, and a write(2) of what the log buffers hold.
int log_main_output_fd();
void log_write_pending_for_crash();
// From the crash handler's thread while a crashed thread is stopped, maybe inside a log write with the log's
// lock held: from now on lines wait for that lock only a short while. When it is not had in time it counts
// as lost for good: what the log buffers hold goes out with write(2), and every later line goes straight to
// its file with write(2) (to stderr when that file is not open or is enciphered), never waiting again.
void log_enter_crash_mode();
void set_log_side_files(bool on);
void set_log_thread_markers(bool on);
void set_log_thread_name(const char *name);

// Cipher over the log output (off by default).
void set_log_cipher(const uint8_t table[128], uint32_t size_cap);
int read_log_tail(char *buf, int size);
int log_cipher_align(int length, int output);
// Table used by the "/#" path form: from the SKARNHOLD_LOG_CIPHER_FILE setting
// (a 128-byte file) when present, else the built-in table.
const uint8_t *log_cipher_default_table();

// Typed variadic wrappers.
template <class... A>
inline void logmessage(int level_or_tag, const char *fmt, const A &...a)
{
  auto p = pack_fmt_args(a...);
  log_message(level_or_tag, fmt, p.data(), p.count);
}
template <class... A>
inline void debug(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_DEBUG, fmt, a...);
}
template <class... A>
inline void logerr(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_ERR, fmt, a...);
}
template <class... A>
inline void logwarn(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_WARN, fmt, a...);
}
template <class... A>
inline void logremark(const char *fmt, const A &...a)
{
  logmessage(LOGLEVEL_REMARK, fmt, a...);
}

// Same, carrying the caller's source position.
#define LOGMESSAGE_CTX(level, ...) (log_set_source(__FILE__, __LINE__, 1, 1), logmessage(level, __VA_ARGS__))
#define LOGERR_CTX(...) LOGMESSAGE_CTX(LOGLEVEL_ERR, __VA_ARGS__)
#define LOGWARN_CTX(...) LOGMESSAGE_CTX(LOGLEVEL_WARN, __VA_ARGS__)
#define DEBUG_CTX(...) LOGMESSAGE_CTX(LOGLEVEL_DEBUG, __VA_ARGS__)
#define LOG_CHECKPOINT() log_checkpoint(__FILE__, __LINE__)
