// Print functions for script tests: what a VM prints and reports lands in g_out and g_err.
#pragma once

#include "lorrow/lorrow.h"

#include <stdarg.h>
#include <stdio.h>
#include <string>

namespace script_print_capture
{
inline std::string g_out, g_err;

inline void append(std::string &to, const SQChar *fmt, va_list ap)
{
  char buf[16384];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  to += buf;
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
