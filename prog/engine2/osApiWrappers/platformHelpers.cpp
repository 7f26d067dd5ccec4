#include <osApiWrappers/platformHelpers.h>

#include <coreUtil/dynString.h>
#include <coreUtil/typedFormat.h>
#include <osApiWrappers/debugLog.h>
#include <osApiWrappers/platformInfo.h>
#include <platform/shell/shellOpen.h>
#include <platform/window/platformWindow.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

namespace
{
FILE *const NO_MIRROR = (FILE *)intptr_t(-1);
FILE *system_log_mirror = NO_MIRROR;

void log_unavailable_opener(const char *what)
{
  FmtArg a[] = {make_fmt_arg_text(what ? what : "")};
  log_message(LOGLEVEL_ERR, "shell_execute: no desktop opener (xdg-open) to open '%s'", a, 1);
}

// UTF-8 from a wide text (wchar_t holds code points here).
void wide_to_utf8(const wchar_t *w, DynString &out)
{
  out = "";
  if (!w)
    return;
  for (; *w; w++)
  {
    uint32_t c = uint32_t(*w);
    char b[4];
    int n;
    if (c < 0x80)
      b[0] = char(c), n = 1;
    else if (c < 0x800)
      b[0] = char(0xC0 | (c >> 6)), b[1] = char(0x80 | (c & 0x3F)), n = 2;
    else if (c < 0x10000)
      b[0] = char(0xE0 | (c >> 12)), b[1] = char(0x80 | ((c >> 6) & 0x3F)), b[2] = char(0x80 | (c & 0x3F)), n = 3;
    else if (c < 0x110000)
      b[0] = char(0xF0 | (c >> 18)), b[1] = char(0x80 | ((c >> 12) & 0x3F)), b[2] = char(0x80 | ((c >> 6) & 0x3F)),
      b[3] = char(0x80 | (c & 0x3F)), n = 4;
    else
      b[0] = '?', n = 1;
    out.append(b, n);
  }
}

void do_open(const char *url)
{
  if (platform_shell_record("open", url, nullptr))
    return;
  if (!platform_shell_open(url))
    log_unavailable_opener(url);
}

void do_explore(const char *folder)
{
  if (platform_shell_record("explore", folder, nullptr))
    return;
  if (!platform_shell_open(folder))
    log_unavailable_opener(folder);
}

void do_start(const char *file, const char *params)
{
  if (platform_shell_record("start", file, params))
    return;
  const char *argv[] = {file, params ? params : "", nullptr};
  if (!params)
    argv[1] = nullptr;
  if (!platform_spawn_detached(file, argv))
  {
    FmtArg a[] = {make_fmt_arg_text(file ? file : "")};
    log_message(LOGLEVEL_ERR, "shell_execute: cannot start '%s'", a, 1);
  }
}
} // namespace

void shell_execute(const char *op, const char *file, const char *params, const char *folder, bool, int)
{
  if (!op || strcmp(op, "open") == 0)
    do_open(file);
  else if (strcmp(op, "explore") == 0)
    do_explore(folder);
  else if (strcmp(op, "start") == 0)
    do_start(file, params);
  else
  {
    FmtArg a[] = {make_fmt_arg_text(op), make_fmt_arg_text(file ? file : "(null)"), make_fmt_arg_text(params ? params : "(null)"),
      make_fmt_arg_text(folder ? folder : "(null)")};
    log_message(LOGLEVEL_ERR, "unsupported: shell_execute(%s, %s, %s, %s)", a, 4);
  }
}

void shell_execute_w(const wchar_t *op, const wchar_t *file, const wchar_t *params, const wchar_t *folder, bool, int)
{
  DynString uop, ufile, uparams, ufolder;
  wide_to_utf8(op, uop);
  wide_to_utf8(file, ufile);
  wide_to_utf8(params, uparams);
  wide_to_utf8(folder, ufolder);
  if (!op || strcmp(uop.str(), "open") == 0)
    do_open(ufile.str());
  else if (strcmp(uop.str(), "start") == 0)
    do_start(ufile.str(), params ? uparams.str() : nullptr);
  else if (strcmp(uop.str(), "explore") == 0)
    do_explore(ufolder.str());
  else
    log_message(LOGLEVEL_ERR, "unsupported: shell_execute_w()", nullptr, 0);
}

int capture_backtrace(void **frames, int max, int)
{
  if (!frames || max <= 0)
    return 0;
  int n = backtrace(frames, max);
  if (n < 0)
    n = 0;
  if (n < max)
    frames[n] = (void *)intptr_t(-1);
  return n;
}

int capture_backtrace_of_context(void **frames, bool write_terminator)
{
  if (frames && write_terminator)
    frames[0] = (void *)intptr_t(-1);
  return 0;
}

const char *format_call_stack(char *buf, int size, void *const *frames, int max)
{
  if (!buf || size <= 0)
    return buf;
  TextCursor c = text_cursor(buf, size);
  if (!frames)
  {
    text_cursor_append(c, "n/a", 3);
    return buf;
  }
  int n = 0;
  while (n < max && frames[n] != (void *)intptr_t(-1))
    n++;
  FmtArg hdr[] = {make_fmt_arg_int(n)};
  text_cursor_format(c, "Call stack (%d frames):\n", hdr, 1);
  for (int i = 0; i < n && c.remaining > 0; i++)
  {
    const char *sym = "";
    char *demangled = nullptr;
    Dl_info info;
    if (dladdr(frames[i], &info) && info.dli_sname)
    {
      sym = info.dli_sname;
      int st = 0;
      demangled = abi::__cxa_demangle(sym, nullptr, nullptr, &st);
      if (st == 0 && demangled)
        sym = demangled;
    }
    FmtArg a[] = {make_fmt_arg_int(i), fmt_arg_ptr(FmtArg::TYPE_PTR, frames[i]), make_fmt_arg_text(sym)};
    text_cursor_format(c, " %d: %p - %s", a, 3);
    free(demangled);
    if (c.remaining > 1)
      text_cursor_append(c, "\n", 1);
  }
  return buf;
}

void call_stack_string(DynString &out, void *const *frames, int max)
{
  DynString s(string_allocator);
  s.resize(8188);
  format_call_stack(s.data, 8188, frames, max);
  s.count = int64_t(strlen(s.data)) + 1;
  out = static_cast<DynString &&>(s);
}

void os_log_printf(const char *fmt, ...)
{
  static thread_local char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0)
    buf[0] = 0;
  buf[sizeof(buf) - 1] = 0;
  system_log_write(buf);
}

void system_log_write(const char *text)
{
  if (!text)
    return;
  syslog(LOG_INFO, "%s", text);
  FILE *m = system_log_mirror;
  if (m && m != NO_MIRROR)
  {
    fputs(text, m);
    fflush(m);
  }
}

void set_system_log_mirror(FILE *fp) { system_log_mirror = fp ? fp : NO_MIRROR; }
FILE *get_system_log_mirror() { return system_log_mirror == NO_MIRROR ? nullptr : system_log_mirror; }

void set_main_window_title(const char *text)
{
  if (!is_on_main_thread() || !text)
    return;
  PlatformWindow *w = (PlatformWindow *)get_main_window();
  if (!w)
    return;
  DynString ascii(text);
  for (int i = 0; i < ascii.length(); i++)
    if ((unsigned char)ascii.data[i] >= 0x80)
      ascii.data[i] = '?';
  w->setTitle(ascii.str());
}

void set_main_window_title_utf8(const char *text)
{
  if (!is_on_main_thread() || !text)
    return;
  if (PlatformWindow *w = (PlatformWindow *)get_main_window())
    w->setTitle(text);
}

const char *get_process_name()
{
  static char name[256];
  if (!name[0])
  {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0)
    {
      exe[n] = 0;
      const char *slash = strrchr(exe, '/');
      snprintf(name, sizeof(name), "%s", slash ? slash + 1 : exe);
    }
    else
      snprintf(name, sizeof(name), "%s", program_invocation_short_name);
  }
  return name;
}

const char *get_preferred_language()
{
  static char lang[32];
  const char *v = nullptr;
  for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"})
  {
    const char *e = getenv(var);
    if (e && *e)
    {
      v = e;
      break;
    }
  }
  // "de_DE.UTF-8@euro" -> "de"; the C locale names no language
  size_t n = v ? strcspn(v, "_.@-:") : 0;
  if (!v || n == 0 || strcmp(v, "C") == 0 || strncmp(v, "C.", 2) == 0 || strcmp(v, "POSIX") == 0)
    snprintf(lang, sizeof(lang), "en");
  else
    snprintf(lang, sizeof(lang), "%.*s", int(n < 31 ? n : 31), v);
  return lang;
}
