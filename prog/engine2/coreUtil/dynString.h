#pragma once
// Engine text on a DynTab of characters; count includes the terminator.

#include "engine2/coreUtil/dynTab.h"
#include "engine2/base/fmtArg.h"
#include <stdarg.h>

class DynString : public DynTab<char>
{
public:
  DynString() : DynTab<char>(string_allocator) {}
  explicit DynString(IMemAlloc *a) : DynTab<char>(a ? a : string_allocator) {}
  DynString(const char *s, IMemAlloc *a = nullptr) : DynTab<char>(a ? a : string_allocator)
  {
    if (s)
      setStr(s, strlen(s));
  }
  DynString(const char *s, int len, IMemAlloc *a = nullptr) : DynTab<char>(a ? a : string_allocator)
  {
    setStr(s, len > 0 ? size_t(len) : 0);
  }
  DynString(const DynString &o) : DynTab<char>(o.allocator) { assign(o); }
  DynString(DynString &&o) noexcept : DynTab<char>(static_cast<DynTab<char> &&>(o)) {}
  DynString &operator=(const DynString &o)
  {
    if (this != &o)
      assign(o);
    return *this;
  }
  DynString &operator=(DynString &&o) noexcept
  {
    DynTab<char>::operator=(static_cast<DynTab<char> &&>(o));
    return *this;
  }
  DynString &operator=(const char *s)
  {
    setStr(s, s ? strlen(s) : 0);
    return *this;
  }

  // Text, or "" when empty (never null).
  const char *str() const { return count ? data : ""; }
  const char *c_str() const { return str(); }
  int length() const { return count > 0 ? int(count - 1) : 0; }
  bool empty() const { return length() == 0; }

  void setStr(const char *s, size_t len);
  void clear()
  {
    if (count)
    {
      count = 1;
      data[0] = 0;
    }
  }

  // Inserts N characters of TEXT (spaces for null) at POS (clamped); n < 1 does nothing.
  void insert(int pos, const char *text, int n);
  // Appends at the end; answers the position of the inserted text.
  int append(const char *text, int n);
  int append(const char *text) { return append(text, text ? int(strlen(text)) : 0); }
  DynString &operator+=(const char *s)
  {
    append(s);
    return *this;
  }
  DynString &operator+=(const DynString &s)
  {
    append(s.str(), s.length());
    return *this;
  }

  int vprintf(int hint, const char *fmt, va_list ap);
  int printf(int hint, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
  int insertFormatV(int pos, int hint, const char *fmt, va_list ap);
  int appendFormatV(int hint, const char *fmt, va_list ap);
  int aprintf(int hint, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

  int format(const char *fmt, const FmtArg *args, int count);
  int formatInPlace(const char *fmt, const FmtArg *args, int count);
  int insertFormat(int pos, const char *fmt, const FmtArg *args, int count);
  int appendFormat(const char *fmt, const FmtArg *args, int count);

  // Typed formatting of C++ arguments.
  template <class... A>
  int sprintf(const char *fmt, const A &...a)
  {
    auto p = pack_fmt_args(a...);
    return format(fmt, p.data(), p.count);
  }
  template <class... A>
  int aprintfT(const char *fmt, const A &...a)
  {
    auto p = pack_fmt_args(a...);
    return appendFormat(fmt, p.data(), p.count);
  }

  void assign(const DynString &o);
  // Replaces every non-overlapping occurrence, left to right.
  void replaceAll(const char *pattern, const char *replacement);
  // Single-pointer scan: a match that starts inside a failed partial match or
  // right after another match is not replaced; an empty pattern inserts the
  // replacement before every character and at the end.
  void replace(const char *pattern, const char *replacement);

  const char *find(const char *pattern, const char *text = nullptr) const;
  const char *findChar(char ch, const char *start = nullptr, bool forward = true) const;
  bool startsWith(const char *prefix) const;
  bool endsWith(const char *suffix) const;
  void toLower();
  void toUpper();

private:
  void growTo(int64_t need);
};

inline FmtArg make_fmt_arg_string(const DynString &s) { return make_fmt_arg_text(s.str()); }
inline FmtArg to_fmt_arg(const DynString &s) { return make_fmt_arg_string(s); }

// Typed formatting into a new string.
template <class... A>
inline DynString string_f(const char *fmt, const A &...a)
{
  DynString s;
  s.sprintf(fmt, a...);
  return s;
}
