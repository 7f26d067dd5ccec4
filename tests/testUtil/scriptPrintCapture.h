// Print functions for script tests: what a VM prints lands in g_out, what it reports in g_err; a test
// that wants both in one text gives capture_out for both.
#pragma once

#include "lorrow/lorrow.h"

#include <stdarg.h>
#include <stdio.h>
#include <string>

namespace script_print_capture
{
inline std::string g_out, g_err;

// Whole, however long: a check on a long line must not see it cut.
inline void append(std::string &to, const SQChar *fmt, va_list ap)
{
  va_list again;
  va_copy(again, ap);
  char buf[4096];
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  if (n >= 0 && size_t(n) < sizeof(buf))
    to.append(buf, size_t(n));
  else if (n > 0)
  {
    size_t at = to.size();
    to.resize(at + size_t(n) + 1);
    vsnprintf(&to[at], size_t(n) + 1, fmt, again);
    to.resize(at + size_t(n));
  }
  va_end(again);
}

inline void capture_out(SQVM *, const SQChar *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  append(g_out, fmt, ap);
  va_end(ap);
}

inline void capture_err(SQVM *, const SQChar *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  append(g_err, fmt, ap);
  va_end(ap);
}
} // namespace script_print_capture
