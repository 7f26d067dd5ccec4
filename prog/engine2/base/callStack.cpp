// Call stacks of the running thread, captured with backtrace and named through dladdr.
#include "engine2/base/callStack.h"

#include "engine2/base/typedFormat.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <stdlib.h>

int capture_backtrace(void **frames, int max, int)
{
  if (!frames || max <= 0)
    return 0;
  int n = backtrace(frames, max);
  if (n < 0)
    n = 0;
  // A full array gets no end marker, so a reader has to stop at max as well, as format_call_stack
  // does.
  if (n < max)
    frames[n] = (void *)intptr_t(-1);
  return n;
}

int capture_backtrace_of_context(void **frames, bool write_terminator)
{
  // Turns the array into an empty list for format_call_stack; it needs room for one entry.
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
    // __cxa_demangle allocates its result and sym may point into it, so it is freed only after the
    // line is formatted. For a frame without a name it stays null, which free accepts.
    char *demangled = nullptr;
    Dl_info info;
    if (dladdr(frames[i], &info) && info.dli_sname)
    {
      sym = info.dli_sname;
      int st = 0;
      demangled = abi::__cxa_demangle(sym, nullptr, nullptr, &st);
      // When demangling fails, the raw symbol name is printed.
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
