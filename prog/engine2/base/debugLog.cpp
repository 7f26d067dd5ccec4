// The engine log: dated run files, level and channel-tag prefixes, the fatal-error file and the console copy.
#include "engine2/base/debugLog.h"

#include "engine2/base/typedFormat.h"
#include "engine2/base/critSec.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifndef SK_BUILD_DATE
#define SK_BUILD_DATE __DATE__
#endif
#ifndef SK_BUILD_TIME
#define SK_BUILD_TIME __TIME__
#endif

namespace
{
constexpr int PATH_BUF = 516;
constexpr int OUT_FATAL = 0, OUT_ERR = 1, OUT_WARN = 2, OUT_MAIN = 3;
// Bits in control that allow ensure_open to open an output. The fatal file has none, because
// write_line opens and closes it for each line.
constexpr uint32_t OPEN_BIT[4] = {0, 2, 4, 8};
// Shares the control word with the open bits. Both start functions overwrite the whole word, so
// markers have to be switched on after the log is started.
constexpr uint32_t CTRL_THREAD_MARKERS = 1u << 30;
// Stack space for one line; write_line moves longer messages to the heap.
constexpr int LINE_BUF = 8192;
// Longest message, first for typed arguments, then for a va_list; the rest of the text is cut.
constexpr int MAX_MSG = 1048576, MAX_MSG_VA = 131072;
// 60 MiB, the size limit start_debug_log sets together with the cipher.
constexpr uint32_t CIPHER_CAP = 62914560;
// Bytes a log file gathers before a write.
constexpr size_t FILE_BUFFER = 131072;

// One log destination. A start function fills in the path, ensure_open sets fp and fd at the first
// line, and close_output clears them while the path stays for a reopening.
struct Output
{
  FILE *fp = nullptr;
  volatile int fd = -1; // read by the crash-signal handler
  bool isStdout = false;
  char path[PATH_BUF] = {};
  // Index of the cipher byte for the next character written; it must advance in step with the
  // file's bytes.
  int cipherPos = 0;
  // Message bytes written since the start, without build stamps. Atomic because write_line
  // compares it with size_cap before taking the lock.
  std::atomic<uint32_t> bytes{0};
};

// Must stay recursive: start_debug_log holds it while set_log_cipher enters it again.
CritSec log_lock;
bool log_enabled = false;
Output outputs[4];
char last_debug_path[PATH_BUF];
char crash_dump_base[PATH_BUF];
char log_dir[PATH_BUF];
std::atomic<uint32_t> control{0};
bool append_flag = false;
// 0 for a new file, 1 when appending to a file that was already there, 2 when reopening after
// close_debug_log. ensure_open picks the separator and the build stamp by it.
int existed_state = 0;
char open_mode[4] = "wb";
bool timestamps_on = true;
bool clock_prefix_on = false;
int clock_precision = 0;
// Local second of the day and the getCurTime value taken with it; clock_text adds the time elapsed
// since then.
uint32_t clock_kept_sec_of_day = 0, clock_kept_ms = 0;
bool side_files = true;
bool autoflush = false, forced_autoflush = false;
// Unused slots hold -1, which is why log_message turns level -1 away before it looks at the lists.
int allow_list[32], deny_list[32], watch_list[32];
log_watch_cb_t watch_cb = nullptr;
std::atomic<log_hook_t> log_hook{nullptr}; // read by every logging thread, set under log_lock
uint8_t cipher_table[128];
// Points to cipher_table while enciphering is on and is null otherwise.
const uint8_t *cipher = nullptr;
uint32_t size_cap = 0;
// The first thread that is not the main one draws 1 and gets number 2, shown as $01.
std::atomic<int> thread_counter{1};
thread_local LogThreadState tls = {0, nullptr, nullptr, 0, false, false};

const char *const LEVEL_TAGS[5] = {"[F] ", "[E] ", "[W] ", "[D] ", "[R] "};

// Crash mode (log_enter_crash_mode): the longest wait for the lock, and whether it was given up.
constexpr int CRASH_LOCK_WAIT_MS = 2000;
std::atomic<bool> crash_mode{false};
std::atomic<bool> lock_lost{false};

void write_pending(); // log_write_pending_for_crash

// The log's lock for a line or a flush. In crash mode the wait is bounded: the crashed thread may hold the
// lock for good, so once it was not had in time nobody waits for it again.
struct LineLock
{
  // Stays false when the lock was not obtained, so users of this type must test it before touching
  // buffers or cipher state.
  bool held = false;
  LineLock()
  {
    if (!crash_mode.load(std::memory_order_acquire))
    {
      enter_critsec(&log_lock);
      held = true;
      return;
    }
    if (lock_lost.load())
      return;
    held = try_enter_critsec_timed(&log_lock, CRASH_LOCK_WAIT_MS);
    // The exchange lets a single thread see the change to lost, so the pending buffers are written
    // out once from here.
    if (!held && !lock_lost.exchange(true))
      write_pending(); // the holder will not write what it buffered
  }
  ~LineLock()
  {
    if (held)
      leave_critsec(&log_lock);
  }
  LineLock(const LineLock &) = delete;
  LineLock &operator=(const LineLock &) = delete;
};

void write_all(int fd, const char *p, size_t n)
{
  while (n)
  {
    // A write may take part of the data or be interrupted by a signal, so it loops until all is
    // out. Other errors end it silently, since there is nowhere left to report them.
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return;
    p += w;
    n -= size_t(w);
  }
}

// A path cut to fit its buffer would name another file: such a log is not started, and the terminal says why.
bool refuse_long_path(const char *what, const char *path)
{
  char msg[200];
  int n = snprintf(msg, sizeof(msg), "debug log: %s is longer than %d bytes; no log is written: %.60s...\n", what, PATH_BUF - 12,
    path ? path : "");
  // snprintf returns the length it wanted, not what it stored, so the count is held to the 199
  // characters in the buffer.
  write_all(2, msg, size_t(n < int(sizeof(msg)) ? n : int(sizeof(msg)) - 1));
  return false;
}

// Priority 102 runs ahead of constructors that have no priority, so ordinary static objects can
// already log. The start functions call it themselves if log_enabled is still false.
__attribute__((constructor(102))) void log_static_init()
{
  create_critsec(&log_lock, "debuglog");
  for (int i = 0; i < 32; i++)
    allow_list[i] = deny_list[i] = watch_list[i] = -1;
  log_enabled = true;
}

const char *strip_source(const char *f)
{
  if (!f)
    return f;
  // Drops the leading run of dots and slashes: "../../prog/a.cpp" becomes "prog/a.cpp". The result
  // points into the argument.
  while (*f == '.' || *f == '/' || *f == '\\')
    f++;
  return f;
}

bool is_absolute(const char *p)
{
  // '*' means standard output and must not get a folder put in front of it, so it counts as
  // absolute.
  return p[0] == '*' || (p[0] == '\\' && p[1] == '\\') || strncmp(p, "//", 2) == 0 || p[0] == '/' ||
         strncmp(p, "asset://", 8) == 0;
}

// Folder used when the current one is unusable: home, TMPDIR, /var/tmp.
void fallback_folder(char *buf, size_t size)
{
  char cwd[1024];
  if (getcwd(cwd, sizeof(cwd)) && cwd[0] && strcmp(cwd, "/") != 0)
  {
    snprintf(buf, size, "%s", cwd);
    return;
  }
  const char *h = getenv("HOME");
  if (!h || !*h)
    h = getenv("TMPDIR");
  if (!h || !*h)
    h = "/var/tmp/";
  snprintf(buf, size, "%s", h);
  // Callers add their own '/', so trailing ones go, but a lone "/" is kept.
  size_t l = strlen(buf);
  while (l > 1 && buf[l - 1] == '/')
    buf[--l] = 0;
}

void make_parent_dirs(const char *path)
{
  char tmp[PATH_BUF];
  snprintf(tmp, sizeof(tmp), "%s", path);
  // Starts at the second character so that a leading '/' does not yield an empty name. "/a/b/log"
  // makes "/a" and "/a/b"; the last part is left for the file itself.
  for (char *p = tmp + 1; *p; p++)
    if (*p == '/')
    {
      *p = 0;
      if (mkdir(tmp, 0755) != 0 && errno != EEXIST)
      {
        *p = '/';
        return;
      }
      *p = '/';
    }
}

bool file_exists(const char *p)
{
  struct stat st;
  return p && *p && stat(p, &st) == 0 && S_ISREG(st.st_mode);
}

void encipher(Output &o, char *data, size_t len)
{
  if (!cipher)
    return;
  // The position carries over between calls, so text enciphered in pieces matches text enciphered
  // whole. The mask wraps it from 127 to 0.
  int pos = o.cipherPos;
  for (size_t i = 0; i < len; i++)
  {
    data[i] ^= char(cipher[pos]);
    pos = (pos + 1) & 127;
  }
  o.cipherPos = pos;
}

// Writes raw bytes to an open output (enciphered when the cipher is on). Lock held.
void put_raw(Output &o, const char *text, size_t len)
{
  if (!o.fp || !len)
    return;
  if (cipher)
  {
    // Works on copies of up to 512 bytes, so the caller's text stays readable.
    char tmp[512];
    while (len)
    {
      size_t n = len < sizeof(tmp) ? len : sizeof(tmp);
      memcpy(tmp, text, n);
      encipher(o, tmp, n);
      fwrite(tmp, 1, n, o.fp);
      text += n;
      len -= n;
    }
  }
  else
    fwrite(text, 1, len, o.fp);
}

void write_build_stamp(Output &o)
{
  char buf[1024];
  int n;
  // A build date of "*" selects the stamp file instead of the compiled-in date and time.
  if (strcmp(SK_BUILD_DATE, "*") != 0)
    n = snprintf(buf, sizeof(buf), "BUILD TIMESTAMP:   %s %s%s", SK_BUILD_DATE, SK_BUILD_TIME, "\n\n");
  else
  {
    // stamp kept beside the program: "<argv0 minus extension>-STAMP"
    char argv0[512] = {};
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
    {
      // Arguments in cmdline are separated by zero bytes, so the buffer reads as the first
      // argument alone.
      ssize_t r = read(fd, argv0, sizeof(argv0) - 1);
      argv0[r > 0 ? r : 0] = 0;
      close(fd);
    }
    const char *slash = strrchr(argv0, '/');
    // The dot is searched after the last slash, so a folder such as "/opt/v1.2/" is not cut.
    // "/opt/game.bin" gives "/opt/game-STAMP".
    const char *dot = strrchr(slash ? slash : argv0, '.');
    char stamp_path[600];
    if (dot)
      snprintf(stamp_path, sizeof(stamp_path), "%.*s-STAMP", int(dot - argv0), argv0);
    else
      snprintf(stamp_path, sizeof(stamp_path), "%s-STAMP", argv0);
    char line[256] = {};
    if (FILE *f = fopen(stamp_path, "rt"))
    {
      if (!fgets(line, sizeof(line), f))
        line[0] = 0;
      fclose(f);
    }
    line[strcspn(line, "\r\n")] = 0;
    n = snprintf(buf, sizeof(buf), "BUILD TIMESTAMP:   %s%s", line, "\n\n");
  }
  if (n > 0)
    put_raw(o, buf, size_t(n < int(sizeof(buf)) ? n : int(sizeof(buf)) - 1));
}

FILE *open_log_file(const char *path, bool append)
{
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0)
    return nullptr;
  FILE *fp = fdopen(fd, append ? "ab" : "wb");
  if (!fp)
  {
    close(fd);
    return nullptr;
  }
  // Full buffering: lines stay in memory until the buffer fills or is flushed, which is why a
  // crash needs write_pending.
  setvbuf(fp, nullptr, _IOFBF, FILE_BUFFER);
  return fp;
}

// Opens output K on demand; the log lock is held, so lines that other threads
// log meanwhile wait for the open instead of being dropped.
bool ensure_open(int k)
{
  Output &o = outputs[k];
  if (o.fp)
    return true;
  // A missing open bit means the output was not started or has failed to open. A missing path is
  // what keeps side files closed after start_debug_log.
  if (!(control.load() & OPEN_BIT[k]) || !o.path[0])
    return false;
  // Cleared before the attempt and set again after success, so a failed open is not repeated for
  // each line.
  control.fetch_and(~OPEN_BIT[k]);
  if (o.path[0] != '*')
    make_parent_dirs(o.path);
  // Set by start_debug_log_folder and used once, by the first output to open: the file there
  // receives the name of the run folder.
  if (last_debug_path[0])
  {
    if (FILE *f = fopen(last_debug_path, "wt"))
    {
      const char *mp = outputs[OUT_MAIN].path;
      size_t l = strlen(mp);
      // Cuts the 5 letters of "debug": "/logs/run/debug" is stored as "/logs/run/".
      fprintf(f, "%.*s", int(l > 5 ? l - 5 : 0), mp);
      fclose(f);
    }
    last_debug_path[0] = 0;
  }
  bool appending = open_mode[0] == 'a';
  if (o.path[0] == '*')
  {
    o.fp = stdout;
    o.isStdout = true;
  }
  else
  {
    o.fp = open_log_file(o.path, appending);
    o.isStdout = false;
  }
  if (!o.fp)
    return false; // not retried: the open bit stays cleared
  o.fd = fileno(o.fp);
  if (appending && existed_state > 0)
    put_raw(o, "\n-------\n\n", 10);
  // State 1 gets both separator and stamp; state 2 gets the separator alone, as this run has
  // already stamped the file.
  if (!appending || existed_state <= 1)
    write_build_stamp(o);
  control.fetch_or(OPEN_BIT[k]);
  return true;
}

void flush_output(int k)
{
  LineLock l;
  if (l.held && outputs[k].fp)
    fflush(outputs[k].fp);
}

void close_output(Output &o)
{
  if (!o.fp)
    return;
  // Cleared before the close, so that a crash handler does not write to a descriptor number that
  // is no longer this file.
  o.fd = -1;
  // Standard output belongs to the whole process and is flushed, not closed.
  if (o.isStdout)
    fflush(o.fp);
  else
    fclose(o.fp);
  o.fp = nullptr;
  o.isStdout = false;
}

int clock_text(char *buf, int size, uint32_t t)
{
  // Unsigned subtraction stays right when the millisecond counter wraps.
  uint32_t dt = t - clock_kept_ms;
  uint32_t s = clock_kept_sec_of_day + dt / 1000;
  // Takes whole days off. Started at 86390 (23:59:50) and 15 s later, s is 86405 and hours is 24 -
  // 24 = 0, giving " 0:00:05".
  uint32_t hours = s / 3600 - (s / 86400) * 24;
  int n;
  if (clock_precision > 0)
  {
    // Indexed by precision to keep that many digits: 347 ms at precision 2 is 347 / 10 = 34,
    // printed as ".34".
    static const int div[4] = {1, 100, 10, 1};
    n = snprintf(buf, size_t(size), "%2d:%02d:%02d.%0*d", int(hours), int((s % 3600) / 60), int(s % 60), clock_precision,
      int((dt % 1000) / uint32_t(div[clock_precision])));
  }
  else
    n = snprintf(buf, size_t(size), "%2d:%02d:%02d", int(hours), int((s % 3600) / 60), int(s % 60));
  if (n < 0 || n >= size)
  {
    buf[0] = 0;
    return 0;
  }
  return n;
}

void install_clock_prefix(int precision)
{
  clock_prefix_on = true;
  // Held to 0..3, the range of the divisor table in clock_text.
  clock_precision = precision <= 0 ? 0 : (precision > 3 ? 3 : precision);
  time_t now = time(nullptr);
  struct tm lt = {};
  localtime_r(&now, &lt);
  clock_kept_sec_of_day = uint32_t(lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec);
  clock_kept_ms = getCurTime();
}

void write_line(int k, const char tag[4], int64_t time_ms, const char *fmt, const FmtArg *args, int count)
{
  Output &o = outputs[k];
  // The fatal output ignores the size limit, so a full log cannot swallow the fatal text.
  if (k != OUT_FATAL && size_cap && o.bytes.load() >= size_cap)
    return;

  char buf[LINE_BUF];
  int pos = 0;
  int marker = 0;
  if (control.load() & CTRL_THREAD_MARKERS)
  {
    // Number 0 means not yet assigned. The main thread takes 1, whose marker 0 is not printed;
    // another thread announces its marker and name once, ahead of its first line.
    if (tls.threadNumber == 0)
    {
      if (is_on_main_thread())
        tls.threadNumber = 1;
      else
      {
        tls.threadNumber = thread_counter.fetch_add(1) + 1;
        pos += snprintf(buf + pos, size_t(LINE_BUF - pos), "---$%02X %s ---\n", tls.threadNumber - 1,
          tls.threadName ? tls.threadName : "");
      }
    }
    marker = tls.threadNumber - 1;
  }
  // A negative time marks a line without a timestamp; then the tag is left out for debug messages,
  // so a continued line reads on unbroken.
  if (time_ms >= 0)
  {
    if (clock_prefix_on)
      pos += clock_text(buf + pos, LINE_BUF - pos, uint32_t(time_ms));
    else
      pos += snprintf(buf + pos, size_t(LINE_BUF - pos), "%3d.%02d", int(time_ms / 1000), int((time_ms % 1000) / 10));
    if (marker >= 1)
      pos += snprintf(buf + pos, size_t(LINE_BUF - pos), " %c%c%c%c $%02X ", tag[0], tag[1], tag[2], tag[3], marker);
    else
      pos += snprintf(buf + pos, size_t(LINE_BUF - pos), " %c%c%c%c ", tag[0], tag[1], tag[2], tag[3]);
  }
  else if (memcmp(tag, "[D] ", 4) != 0)
    pos += snprintf(buf + pos, size_t(LINE_BUF - pos), "%c%c%c%c ", tag[0], tag[1], tag[2], tag[3]);
  if (tls.srcFile)
    pos += snprintf(buf + pos, size_t(LINE_BUF - pos), ". %s,%d: ", tls.srcFile, tls.srcLine);
  if (pos > LINE_BUF - 2)
    pos = LINE_BUF - 2;

  char *line = buf;
  char *heap = nullptr;
  int room = LINE_BUF - pos - 1; // one character kept for the line break
  int n = format_to_buffer(buf + pos, room, fmt, args, count);
  // A result that fills the space may have been cut, so the full length is measured and the
  // message formatted again on the heap.
  if (n >= room - 1)
  {
    int full;
    // A negative count means args is really a pointer to a va_list, as log_message_va passes it.
    if (count >= 0)
    {
      full = format_typed_length(fmt, args, count);
      if (full > MAX_MSG)
        full = MAX_MSG;
    }
    else
    {
      va_list cp;
      // Measuring uses up a va_list. The copy keeps the original for the second formatting and for
      // the side file.
      va_copy(cp, *(va_list *)args);
      full = vsnprintf(nullptr, 0, fmt, cp);
      va_end(cp);
      if (full > MAX_MSG_VA)
        full = MAX_MSG_VA;
    }
    if (full > n)
    {
      heap = (char *)malloc(size_t(pos) + size_t(full) + 16);
      // If memory runs out, the shortened line in buf is still written.
      if (heap)
      {
        memcpy(heap, buf, size_t(pos));
        n = format_to_buffer(heap + pos, full + 8, fmt, args, count);
        line = heap;
      }
    }
  }
  int len = pos + n;
  // Takes the character that room held back in the stack buffer, or the spare bytes of the heap
  // block.
  if (!tls.noNewline)
    line[len++] = '\n';

  {
    // Formatting is finished by now, so other threads wait just for the write.
    LineLock l;
    if (!l.held)
    {
      // The lock is lost to a crashed thread: no buffer, no cipher state, no opening of files.
      if (k == OUT_FATAL)
      {
        // With the cipher on nothing is written here, since the position in the table cannot be
        // relied on without the lock.
        if (o.path[0] && !cipher)
        {
          int fd = ::open(o.path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
          if (fd >= 0)
          {
            write_all(fd, line, size_t(len));
            close(fd);
          }
        }
      }
      else if (o.fd >= 0 && !cipher)
        write_all(o.fd, line, size_t(len));
      else if (k == OUT_MAIN)
        write_all(2, line, size_t(len));
    }
    else if (k == OUT_FATAL)
    {
      if (o.path[0])
      {
        // a planted link must not redirect the fatal text; keep it private
        int fd = ::open(o.path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
        {
          // May change the line in place: each write_line call formats its own copy.
          if (cipher)
            encipher(o, line, size_t(len));
          ssize_t w = write(fd, line, size_t(len));
          (void)w;
          close(fd);
          o.bytes.fetch_add(uint32_t(len));
        }
      }
    }
    else if (ensure_open(k))
    {
      put_raw(o, line, size_t(len));
      o.bytes.fetch_add(uint32_t(len));
      // Done under the same lock as the write.
      if (autoflush)
        fflush(o.fp);
    }
  }
  free(heap);
}

bool in_list(const int *list, int v)
{
  for (int i = 0; i < 32; i++)
    if (list[i] == v)
      return true;
  return false;
}

bool any_set(const int *list)
{
  for (int i = 0; i < 32; i++)
    if (list[i] != -1)
      return true;
  return false;
}

const uint8_t BUILTIN_CIPHER[128] = {0x5b, 0x1e, 0xc4, 0x73, 0x9a, 0x27, 0xe1, 0x0d, 0x68, 0xb2, 0x3f, 0xd5, 0x81, 0x4c, 0xf6,
  0x12, 0xa9, 0x35, 0x7e, 0xcb, 0x06, 0x94, 0x59, 0xe8, 0x2d, 0xbf, 0x63, 0x11, 0xd8, 0x4a, 0x87, 0xfc, 0x30, 0x9d, 0x52, 0xe4,
  0x19, 0xa6, 0x7b, 0xc0, 0x0f, 0x8e, 0x45, 0xd1, 0x6a, 0x23, 0xf9, 0xb4, 0x58, 0x03, 0xce, 0x71, 0x96, 0x2b, 0xe7, 0x4e, 0x1a,
  0xbd, 0x84, 0x39, 0xf2, 0x65, 0xa0, 0x57, 0x0c, 0xdb, 0x36, 0x8b, 0x74, 0xe0, 0x29, 0xc7, 0x92, 0x4f, 0x1d, 0xb8, 0x61, 0xfa,
  0x05, 0xad, 0x3c, 0xd6, 0x88, 0x17, 0xe5, 0x70, 0x9f, 0x42, 0xcb, 0x2e, 0xb1, 0x5d, 0x08, 0xf4, 0x6b, 0x93, 0x26, 0xde, 0x4b,
  0x80, 0x15, 0xaa, 0x7f, 0xc3, 0x38, 0xe9, 0x50, 0x0a, 0xbc, 0x67, 0x91, 0x2c, 0xf7, 0x44, 0xd0, 0x1b, 0x86, 0x5e, 0xa3, 0x34,
  0xef, 0x79, 0x02, 0xc8, 0x95, 0x4d, 0x21, 0xba};
} // namespace

const uint8_t *log_cipher_default_table()
{
  static uint8_t table[128];
  static bool loaded = false;
  // The environment is read on the first call alone; a later change to the variable has no effect.
  if (!loaded)
  {
    memcpy(table, BUILTIN_CIPHER, sizeof(table));
    // the table is a setting: a 128-byte file named by the environment
    if (const char *f = getenv("SKARNHOLD_LOG_CIPHER_FILE"))
    {
      if (FILE *fp = fopen(f, "rb"))
      {
        uint8_t tmp[128];
        // Read into a temporary first, so a file shorter than 128 bytes leaves the built-in table
        // whole.
        if (fread(tmp, 1, sizeof(tmp), fp) == sizeof(tmp))
          memcpy(table, tmp, sizeof(table));
        fclose(fp);
      }
    }
    loaded = true;
  }
  return table;
}

int log_message(int level, const char *fmt, const FmtArg *args, int count)
{
  if (!log_enabled || !fmt)
    return 0;
  bool pass = level != -1;
  if (pass)
  {
    // One entry in the allow list is enough for the deny list to be ignored.
    if (any_set(allow_list))
      pass = in_list(allow_list, level);
    else
      pass = !in_list(deny_list, level);
    // Watchers see messages that passed the lists, even if the hook below then drops them.
    if (pass && watch_cb && in_list(watch_list, level))
      watch_cb(level, fmt, args, count);
  }
  log_hook_t hook = log_hook.load(std::memory_order_acquire);
  // The hook has the last word: it is also asked about messages the lists rejected, and its answer
  // replaces theirs. Zero or less drops the message.
  if (level != -1 && hook)
    pass = hook(level, fmt, args, count, tls.srcFile, tls.srcLine) > 0;
  if (!pass)
    return 0;

  char tag[4];
  if (level >= 0 && level <= 4)
    memcpy(tag, LEVEL_TAGS[level], 4);
  else
    for (int i = 0; i < 4; i++)
    {
      // Other levels are four characters packed from the low byte up, with zero bytes shown as
      // blanks: 0x00474F4C gives "LOG ".
      char c = char((uint32_t(level) >> (i * 8)) & 0xFF);
      tag[i] = c ? c : ' ';
    }
  // No timestamp when this thread's previous message left its line open, because this text
  // continues it.
  int64_t t = (timestamps_on && !tls.previousNoNewline) ? int64_t(getCurTime()) : -1;

  write_line(OUT_MAIN, tag, t, fmt, args, count);
  if (side_files)
  {
    // Errors, warnings and fatal messages go to their own file in addition to the main log.
    if (level == LOGLEVEL_ERR)
      write_line(OUT_ERR, tag, t, fmt, args, count);
    else if (level == LOGLEVEL_WARN)
      write_line(OUT_WARN, tag, t, fmt, args, count);
    else if (level == LOGLEVEL_FATAL && outputs[OUT_FATAL].path[0])
      write_line(OUT_FATAL, tag, t, fmt, args, count);
  }
  // Source position and line-break choice hold for one message. previousNoNewline must be saved
  // before noNewline is reset.
  tls.srcFile = nullptr;
  tls.previousNoNewline = tls.noNewline;
  tls.noNewline = false;
  return 0;
}

int log_message_va(int level, const char *fmt, va_list ap)
{
  va_list cp;
  // A va_list parameter can decay to a pointer, so its address may have the wrong type. The local
  // copy has the right one and leaves the caller's list unused.
  va_copy(cp, ap);
  log_message(level, fmt, FMT_VA_ARGS(&cp), -1);
  va_end(cp);
  return 0;
}

void log_printf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  log_message_va(LOGLEVEL_DEBUG, fmt, ap);
  va_end(ap);
}

void log_printf_continue(const char *fmt, ...)
{
  // Set before logging: this message ends without a line break and the thread's next one goes on
  // without a timestamp.
  tls.noNewline = true;
  va_list ap;
  va_start(ap, fmt);
  log_message_va(LOGLEVEL_DEBUG, fmt, ap);
  va_end(ap);
}

void log_set_source(const char *file, int line, int, int newline)
{
  // The pointer is kept, not the text, so the name must live until this thread's next message is
  // written.
  tls.srcFile = strip_source(file);
  tls.srcLine = line;
  tls.noNewline = !newline;
}

// The reference is to the calling thread's own state; other threads are not affected by it.
LogThreadState &log_set_newline(bool newline)
{
  tls.noNewline = !newline;
  return tls;
}

void log_checkpoint(const char *file, int line)
{
  FmtArg a[] = {make_fmt_arg_text(strip_source(file ? file : "")), make_fmt_arg_int(line)};
  log_message(LOGLEVEL_DEBUG, "cp: %s,%d", a, 2);
}

// Returns the replaced hook so that the caller can chain to it or restore it; null removes the
// hook.
log_hook_t set_log_hook(log_hook_t hook)
{
  CritSecLock l(log_lock);
  return log_hook.exchange(hook, std::memory_order_acq_rel);
}

void set_log_watch_callback(log_watch_cb_t cb) { watch_cb = cb; }

static void copy_filter(int *dst, const int *src, int count)
{
  // No source empties the list. An empty allow list lets through all levels that are not denied.
  if (!src || count <= 0)
  {
    for (int i = 0; i < 32; i++)
      dst[i] = -1;
    return;
  }
  // Entries beyond 32 are dropped.
  for (int i = 0; i < count && i < 32; i++)
    dst[i] = src[i];
}

void set_log_filters(const int *allow, int allow_count, const int *deny, int deny_count, const int *watch, int watch_count)
{
  CritSecLock l(log_lock);
  copy_filter(allow_list, allow, allow_count);
  copy_filter(deny_list, deny, deny_count);
  copy_filter(watch_list, watch, watch_count);
}

// Closed outputs name no file until a start names them again. Lock held.
static void forget_paths()
{
  control.store(0);
  for (int k = 0; k < 4; k++)
    outputs[k].path[0] = 0;
  last_debug_path[0] = 0;
  log_dir[0] = 0;
  crash_dump_base[0] = 0;
}

// Prepares a log but opens nothing: ensure_open creates the file at the first line. A path ending
// in '/' gets a name from the time and process id, and one ending in "/#" also turns on the
// cipher. A null path leaves just a place for the fatal file.
void start_debug_log(const char *path, bool timestamps, bool clock_prefix, int precision, bool append)
{
  if (!log_enabled)
    log_static_init();
  CritSecLock l(log_lock);
  for (int k = 0; k < 4; k++)
    close_output(outputs[k]);

  // Comes before the path checks, so a refused path leaves no earlier file name in use.
  forget_paths();

  // room for the longest name made from it (".fatal")
  constexpr size_t FILE_MAX = PATH_BUF - 12;
  char file[PATH_BUF] = {};
  const char *ext = "txt";
  if (path && *path)
  {
    size_t len = strlen(path);
    if (len > FILE_MAX)
    {
      refuse_long_path("the log file's path", path);
      return;
    }
    // Works on a copy because the '#' is cut off below: "/logs/#" becomes "/logs/".
    snprintf(file, sizeof(file), "%s", path);
    if (len >= 3 && strcmp(path + len - 2, "/#") == 0)
    {
      set_log_cipher(log_cipher_default_table(), CIPHER_CAP);
      if (cipher)
        ext = "clog";
      file[len - 1] = 0; // the '/' is now the last character
    }
    size_t fl = strlen(file);
    if (fl && file[fl - 1] == '/')
    {
      LocalTime lt = {};
      get_local_time(&lt);
      char named[PATH_BUF];
      // fl - 1 drops the slash that the format puts back.
      int n = snprintf(named, sizeof(named), "%.*s/%04d_%02d_%02d_%02d_%02d_%02d__%d.%s", int(fl - 1), file, lt.year, lt.month,
        lt.day, lt.hour, lt.minute, lt.second, get_pid(), ext);
      if (n < 0 || size_t(n) > FILE_MAX)
      {
        refuse_long_path("the log folder's path", path);
        return;
      }
      memcpy(file, named, sizeof(file));
    }
  }

  // With standard output, a relative name or no name at all, the fatal file goes to the fallback
  // folder; otherwise it sits beside the log.
  if (!path || !file[0] || file[0] == '%' || !is_absolute(file) || file[0] == '*')
  {
    char folder[1024];
    fallback_folder(folder, sizeof(folder));
    // A cut path would name another file: a folder too long for it leaves no fatal file.
    if (snprintf(outputs[OUT_FATAL].path, PATH_BUF, "%s/fatalerr", folder) >= PATH_BUF)
      outputs[OUT_FATAL].path[0] = 0;
  }
  else
    snprintf(outputs[OUT_FATAL].path, PATH_BUF, "%.*s.fatal", int(FILE_MAX), file);

  timestamps_on = timestamps;
  clock_prefix_on = false;
  if (clock_prefix)
    install_clock_prefix(precision);
  // Without a path nothing is opened, deleted or renumbered.
  if (!path)
    return;

  {
    init_time_reference();
    char *mp = outputs[OUT_MAIN].path;
    if (is_absolute(file))
      snprintf(mp, PATH_BUF, "%s", file);
    else
    {
      char cwd[1024];
      if (!getcwd(cwd, sizeof(cwd)))
        cwd[0] = 0;
      int n = snprintf(mp, PATH_BUF, "%s/%s", cwd, file);
      if (n < 0 || n >= PATH_BUF)
      {
        mp[0] = 0;
        // The fatal path was already chosen above and has to be withdrawn as well, so that a
        // refused log leaves no output.
        outputs[OUT_FATAL].path[0] = 0;
        refuse_long_path("the log file's path in the current folder", file);
        return;
      }
    }
    control.store(OPEN_BIT[OUT_MAIN]);
    snprintf(crash_dump_base, sizeof(crash_dump_base), "%s", file);
    if (mp[0])
    {
      append_flag = append;
      if (append)
      {
        memcpy(open_mode, "ab", 3);
        existed_state = file_exists(mp) ? 1 : 0;
      }
      else
      {
        memcpy(open_mode, "wb", 3);
        existed_state = 0;
        // '*' is standard output, not a file to delete.
        if (mp[0] != '*')
          unlink(mp);
      }
      const char *slash = strrchr(mp, '/');
      // The slash is kept: "/logs/a.txt" gives "/logs/".
      if (slash && mp[0] != '*')
        snprintf(log_dir, sizeof(log_dir), "%.*s", int(slash - mp + 1), mp);
    }
  }
  // A fatal file left from an earlier run is removed even when the main log is appended to.
  unlink(outputs[OUT_FATAL].path);
  for (int k = 0; k < 4; k++)
  {
    outputs[k].cipherPos = 0;
    outputs[k].bytes.store(0);
  }
  // The thread that starts the log counts as the main one and its lines carry no marker.
  tls.threadNumber = 1;
}

// Gives a run its own folder, made of base, the last part of name and, if asked, the date. With
// the fallback folder "/work", base "logs/" and name "bin/game" the main log is
// "/work/logs/game/debug". Base must bring its own trailing slash.
void start_debug_log_folder(const char *name, const char *base, bool add_date)
{
  if (!log_enabled)
    log_static_init();
  CritSecLock l(log_lock);
  for (int k = 0; k < 4; k++)
    close_output(outputs[k]);
  if (!base)
    base = "";
  char folder[1024] = {};
  if (base[0] == '%' || is_absolute(base))
    folder[0] = 0;
  else
    fallback_folder(folder, sizeof(folder));

  const char *nm = name ? name : "";
  const char *fn = strrchr(nm, '/');
  fn = fn ? fn + 1 : nm;

  forget_paths();

  // the run folder leaves room for its longest file name ("/crashDump")
  constexpr size_t RUN_MAX = PATH_BUF - 12;
  // The 64 extra characters hold the date and process id, so an overlong name is refused below and
  // not cut here.
  char run[PATH_BUF + 64];
  char last[PATH_BUF + 64];
  int nl, nr;
  if (folder[0])
  {
    nl = snprintf(last, sizeof(last), "%s/%slast_debug", folder, base);
    nr = snprintf(run, sizeof(run), "%s/%s%s", folder, base, fn);
  }
  else
  {
    nl = snprintf(last, sizeof(last), "%slast_debug", base);
    nr = snprintf(run, sizeof(run), "%s%s", base, fn);
  }
  if (nl < 0 || nl >= PATH_BUF || nr < 0 || size_t(nr) > RUN_MAX)
  {
    refuse_long_path("the log folder's path", run);
    return;
  }
  if (add_date)
  {
    LocalTime lt = {};
    get_local_time(&lt);
    size_t rl = strlen(run);
    snprintf(run + rl, sizeof(run) - rl, "-%04d.%02d.%02d-%02d.%02d.%02d", lt.year, lt.month, lt.day, lt.hour, lt.minute,
      lt.second);
    struct stat st;
    // Another run took this name within the same second; the process id tells them apart.
    if (stat(run, &st) == 0)
    {
      rl = strlen(run);
      snprintf(run + rl, sizeof(run) - rl, "__%d", get_pid());
    }
  }
  if (strlen(run) > RUN_MAX || strlen(last) >= size_t(PATH_BUF))
  {
    refuse_long_path("the log folder's path", run);
    return;
  }
  memcpy(last_debug_path, last, PATH_BUF);
  int rl = int(strlen(run));
  snprintf(outputs[OUT_MAIN].path, PATH_BUF, "%.*s/debug", rl, run);
  snprintf(outputs[OUT_ERR].path, PATH_BUF, "%.*s/logerr", rl, run);
  snprintf(outputs[OUT_WARN].path, PATH_BUF, "%.*s/logwarn", rl, run);
  snprintf(outputs[OUT_FATAL].path, PATH_BUF, "%.*s/fatalerr", rl, run);
  snprintf(crash_dump_base, PATH_BUF, "%.*s/crashDump", rl, run);
  snprintf(log_dir, PATH_BUF, "%.*s/", rl, run);
  timestamps_on = true;
  memcpy(open_mode, "wb", 3);
  append_flag = false;
  existed_state = 0;
  // 2 + 4 + 8: the main, error and warning files may each be opened at their first line.
  control.store(14);
  for (int k = 0; k < 4; k++)
  {
    // Without a date the same folder serves run after run, so files from the previous one are
    // removed.
    unlink(outputs[k].path);
    outputs[k].cipherPos = 0;
    outputs[k].bytes.store(0);
  }
  init_time_reference();
  tls.threadNumber = 1;
}

// The fatal file is absent because its lines bypass stdio and leave nothing to flush.
void flushDebugFile()
{
  flush_output(OUT_MAIN);
  flush_output(OUT_ERR);
  flush_output(OUT_WARN);
}

void set_debug_file_autoflush(bool on)
{
  // Brings out what was buffered so far; autoflush itself acts only from the next line on.
  flushDebugFile();
  autoflush = on || forced_autoflush;
}

void force_debug_file_autoflush(bool on)
{
  forced_autoflush = on;
  flushDebugFile();
  autoflush = on || forced_autoflush;
}

void close_debug_log()
{
  // Paths and open bits are kept, so a later line reopens the file. Append mode and state 2 make
  // it continue after a separator.
  CritSecLock l(log_lock);
  close_output(outputs[OUT_MAIN]);
  close_output(outputs[OUT_ERR]);
  close_output(outputs[OUT_WARN]);
  append_flag = true;
  existed_state = 2;
  memcpy(open_mode, "ab", 3);
}

// These return the shared buffers themselves, so a later start changes the text behind a kept
// pointer.
const char *get_log_file_path() { return outputs[OUT_MAIN].path; }
const char *get_log_dir() { return log_dir; }
const char *get_fatal_log_path() { return outputs[OUT_FATAL].path; }
const char *get_crash_dump_base_path() { return crash_dump_base; }
void set_crash_dump_base_path(const char *p)
{
  // Both start functions clear or replace this path, so set it after starting the log.
  CritSecLock l(log_lock);
  snprintf(crash_dump_base, sizeof(crash_dump_base), "%s", p ? p : "");
}
// Withheld while the cipher is on: plain bytes written directly would be unreadable and would
// shift the file against cipherPos.
int log_main_output_fd() { return cipher ? -1 : outputs[OUT_MAIN].fd; }

// One way: no code here leaves crash mode again.
void log_enter_crash_mode() { crash_mode.store(true, std::memory_order_release); }

void log_write_pending_for_crash() { write_pending(); }

namespace
{
void write_pending()
{
  // Only reads memory and calls write(2): the stdio buffers hold lines that
  // are already formatted (and enciphered), and would die with the process.
  for (int k : {OUT_MAIN, OUT_ERR, OUT_WARN})
  {
    Output &o = outputs[k];
    FILE *fp = o.fp;
    int fd = o.fd;
    if (!fp || fd < 0)
      continue;
    // The span between these two glibc FILE fields is the text not yet written.
    char *b = fp->_IO_write_base, *p = fp->_IO_write_ptr;
    // The 1 MiB bound, well above FILE_BUFFER, rejects pointers that the crash has damaged.
    if (b && p > b && p - b <= 1 << 20)
    {
      ssize_t w = write(fd, b, size_t(p - b));
      // Marks the buffer as empty so that a later flush does not write the same lines twice.
      if (w > 0)
        fp->_IO_write_ptr = b;
    }
  }
}
} // namespace

// When off, fatal messages too go to the main log alone.
void set_log_side_files(bool on) { side_files = on; }

void set_log_thread_markers(bool on)
{
  if (on)
    control.fetch_or(CTRL_THREAD_MARKERS);
  else
    control.fetch_and(~CTRL_THREAD_MARKERS);
}

// The pointer is kept, so the name must outlive its use. It is printed in the thread's first
// marked line and has to be set before that.
void set_log_thread_name(const char *name) { tls.threadName = name; }

void set_log_cipher(const uint8_t table[128], uint32_t cap)
{
  CritSecLock l(log_lock);
  cipher = nullptr;
  if (table)
  {
    memcpy(cipher_table, table, sizeof(cipher_table));
    for (int i = 0; i < 128; i++)
      if (cipher_table[i])
      {
        cipher = cipher_table;
        break;
      }
  }
  // Applies with or without a table; 0 means no limit.
  size_cap = cap;
  for (Output &o : outputs)
  {
    // Positions restart at 0, so the cipher has to be set before the first line of a file is
    // written.
    o.cipherPos = 0;
    o.bytes.store(0);
  }
}

// Largest tail of at most length bytes that begins on a table boundary, given a file that ends at
// cipherPos. For length 1000 and position 40 it is 1000 - 104 + 40 = 936; for 900, 900 - 4 + 40 =
// 936 is too long, so 808.
int log_cipher_align(int length, int output)
{
  if (length <= 0 || output < 0 || output > 3)
    return 0;
  int pos = outputs[output].cipherPos;
  int r = length % 128;
  int n = length - r + pos;
  if (r < pos)
    n -= 128;
  return n > 0 ? n : 0;
}

int read_log_tail(char *buf, int size)
{
  if (!buf || size <= 0)
    return 0;
  CritSecLock l(log_lock);
  const char *mp = outputs[OUT_MAIN].path;
  if (!mp[0] || mp[0] == '*')
    return 0;
  // Flushed under the lock, so the file on disk holds all lines and its end agrees with cipherPos.
  if (outputs[OUT_MAIN].fp)
    fflush(outputs[OUT_MAIN].fp);
  int fd = ::open(mp, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  struct stat st;
  if (fstat(fd, &st) != 0)
  {
    close(fd);
    return 0;
  }
  int64_t flen = st.st_size;
  int n = flen < size ? int(flen) : size;
  // only an enciphered tail needs to start on a table boundary
  if (cipher)
    n = log_cipher_align(n, OUT_MAIN);
  int got = 0;
  if (n > 0 && lseek(fd, off_t(flen - n), SEEK_SET) >= 0)
  {
    // read may deliver less than asked; on an error the bytes obtained so far are still returned.
    // No terminating zero is added.
    while (got < n)
    {
      ssize_t r = read(fd, buf + got, size_t(n - got));
      if (r <= 0)
        break;
      got += int(r);
    }
  }
  close(fd);
  // The tail starts on a table boundary, so the index into the table starts at 0.
  if (cipher)
    for (int i = 0; i < got; i++)
      buf[i] ^= char(cipher[i & 127]);
  return got;
}
