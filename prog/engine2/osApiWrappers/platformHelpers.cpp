// Desktop shell requests (xdg-open, never a shell), call stacks, the system log and the process name.
#include "engine2/osApiWrappers/platformHelpers.h"

#include "engine2/coreUtil/dynString.h"
#include "engine2/base/typedFormat.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "platform/shell/shellOpen.h"
#include "platform/window/platformWindow.h"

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
// Passes requests to the desktop (open, explore, start, window title), finds the preferred
// language and turns call stacks into text. Both shell_execute forms choose among the same three
// helpers by operation name, the wide one after converting its arguments to UTF-8. Each helper
// offers the request to platform_shell_record first and stops if that answers true; otherwise it
// acts and logs an error on failure. Window titles change only on the main thread.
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
    // The lead byte carries the length and the top bits, and each following byte carries six more.
    // 0x20AC takes the three-byte branch and gives E2 82 AC. Values from 0x110000 up are outside
    // Unicode and become '?'.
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
    // b has no closing zero, so the length must be passed.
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
  // Null params end the list after the program name; an empty string would still reach the program
  // as an argument.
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
  // A null operation converts to empty text, so the original pointer is tested to keep null
  // meaning open. For the same reason the start branch checks params itself, to keep null apart
  // from empty.
  if (!op || strcmp(uop.str(), "open") == 0)
    do_open(ufile.str());
  else if (strcmp(uop.str(), "start") == 0)
    do_start(ufile.str(), params ? uparams.str() : nullptr);
  else if (strcmp(uop.str(), "explore") == 0)
    do_explore(ufolder.str());
  else
    log_message(LOGLEVEL_ERR, "unsupported: shell_execute_w()", nullptr, 0);
}

// Formats into a fixed buffer of 8188 bytes, then sets count to the text length plus one, as count
// includes the closing zero.
void call_stack_string(DynString &out, void *const *frames, int max)
{
  DynString s(string_allocator);
  s.resize(8188);
  format_call_stack(s.data, 8188, frames, max);
  s.count = int64_t(strlen(s.data)) + 1;
  out = static_cast<DynString &&>(s);
}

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

// The first variable that is set and not empty decides, with LC_ALL ahead of LC_MESSAGES and LANG.
// The result sits in one static buffer that each call rewrites.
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
  // The "C." test catches values such as "C.UTF-8", and n is 0 when the value starts with a
  // separator; these fall back to "en".
  if (!v || n == 0 || strcmp(v, "C") == 0 || strncmp(v, "C.", 2) == 0 || strcmp(v, "POSIX") == 0)
    snprintf(lang, sizeof(lang), "en");
  else
    snprintf(lang, sizeof(lang), "%.*s", int(n < 31 ? n : 31), v);
  return lang;
}
