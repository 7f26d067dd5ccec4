#pragma once
// The engine's printf interpreter over FmtArg arrays. A negative count means
// ARGS actually points at a va_list (see FMT_VA_ARGS).

#include "engine2/base/fmtArg.h"
#include <stdarg.h>
#include <stdio.h>

// Passes a va_list where a FmtArg array is expected (count -1).
#define FMT_VA_ARGS(va_ptr) reinterpret_cast<const FmtArg *>(va_ptr)

int format_typed(char *buf, int size, const char *fmt, const FmtArg *args, int count);
int format_typed_length(const char *fmt, const FmtArg *args, int count);
int format_typed_file(FILE *fp, const char *fmt, const FmtArg *args, int count);
// count < 0: ARGS is a va_list* (not consumed: a copy is used).
int format_to_buffer(char *buf, int size, const char *fmt, const FmtArg *args, int count);
int format_to_file(FILE *fp, const char *fmt, const FmtArg *args, int count);

template <class... A>
inline int format_typed_v(char *buf, int size, const char *fmt, const A &...args)
{
  auto p = pack_fmt_args(args...);
  return format_typed(buf, size, fmt, p.data(), p.count);
}

// Bounded output position for building texts piece by piece.
struct TextCursor
{
  char *pos;
  int remaining; // characters left, terminator included
};

inline TextCursor text_cursor(char *buf, int size)
{
  if (buf && size > 0)
    buf[0] = 0;
  return TextCursor{buf, size};
}
void text_cursor_append(TextCursor &c, const char *text, int length);
void text_cursor_vprintf(TextCursor &c, const char *fmt, va_list ap);
void text_cursor_printf(TextCursor &c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Typed formatting into the cursor, cut at its end.
void text_cursor_format(TextCursor &c, const char *fmt, const FmtArg *args, int count);
