#pragma once
// Typed arguments of the engine formatter and the log.

#include <stdint.h>
#include <string.h>
#include <string>
#include <string_view>
#include <type_traits>

struct FmtArg
{
  enum Kind : int32_t
  {
    TYPE_STR = 1,       // const char *
    TYPE_INT = 2,       // int64_t
    TYPE_DOUBLE = 3,    // double
    TYPE_E3DCOLOR = 4,  // 32-bit colour inline (b 0-7, g 8-15, r 16-23, a 24-31)
    TYPE_PTR = 5,       // any pointer
    TYPE_COLOR4 = 6,    // -> 4 floats
    TYPE_COLOR3 = 7,    // -> 3 floats
    TYPE_POINT2 = 8,    // -> 2 floats
    TYPE_POINT3 = 9,    // -> 3 floats
    TYPE_POINT4 = 10,   // -> 4 floats
    TYPE_IPOINT2 = 11,  // -> 2 ints
    TYPE_IPOINT3 = 12,  // -> 3 ints
    TYPE_IPOINT4 = 13,  // -> 4 ints
    TYPE_TMATRIX = 14,  // -> 4 rows of 3 floats
    TYPE_BBOX2 = 15,    // -> 2+2 floats
    TYPE_BBOX3 = 16,    // -> 3+3 floats
    TYPE_IBBOX2 = 17,   // -> 2+2 ints
    TYPE_IBBOX3 = 18,   // -> 3+3 ints
    TYPE_FORMATTER = 19 // -> IFmtSelfFormatting
  };

  int32_t kind;
  union
  {
    int64_t i;
    double d;
    const void *p;
    const char *s;
    uint32_t c;
    uint64_t raw;
  } value;
};
static_assert(sizeof(FmtArg) == 16);

// Object that formats itself (kind 19, buffer formatting only).
struct IFmtSelfFormatting
{
  // Writes into BUF, lowering ROOM (terminator included) by what was written.
  virtual void formatTo(char *buf, int &room) const = 0;
  virtual int textLength() const = 0;
};

inline FmtArg fmt_arg_raw(int32_t kind, uint64_t raw)
{
  FmtArg a;
  a.kind = kind;
  a.value.raw = raw;
  return a;
}
inline FmtArg fmt_arg_ptr(int32_t kind, const void *p)
{
  FmtArg a;
  a.kind = kind;
  a.value.raw = 0;
  a.value.p = p;
  return a;
}

inline FmtArg make_fmt_arg_text(const char *s) { return fmt_arg_ptr(FmtArg::TYPE_STR, s); }
// From an object whose first member is a text pointer.
template <class T>
inline FmtArg make_fmt_arg_cstr(const T &obj)
{
  const char *s;
  memcpy(&s, &obj, sizeof(s));
  return make_fmt_arg_text(s ? s : "");
}
inline FmtArg make_fmt_arg_std_string(const std::string &s) { return make_fmt_arg_text(s.c_str()); }
inline FmtArg make_fmt_arg_color(uint32_t c) { return fmt_arg_raw(FmtArg::TYPE_E3DCOLOR, c); }
inline FmtArg make_fmt_arg_int(int64_t v)
{
  FmtArg a;
  a.kind = FmtArg::TYPE_INT;
  a.value.i = v;
  return a;
}
inline FmtArg make_fmt_arg_double(double v)
{
  FmtArg a;
  a.kind = FmtArg::TYPE_DOUBLE;
  a.value.raw = 0;
  a.value.d = v;
  return a;
}

// Conversions used by the variadic wrappers (logerr, DynString::sprintf ...).
// Other headers add to_fmt_arg overloads for their own types (found by ADL).
inline FmtArg to_fmt_arg(const FmtArg &a) { return a; }
inline FmtArg to_fmt_arg(const char *s) { return make_fmt_arg_text(s); }
inline FmtArg to_fmt_arg(char *s) { return make_fmt_arg_text(s); }
inline FmtArg to_fmt_arg(const std::string &s) { return make_fmt_arg_std_string(s); }
inline FmtArg to_fmt_arg(bool v) { return make_fmt_arg_int(v ? 1 : 0); }
inline FmtArg to_fmt_arg(std::nullptr_t) { return fmt_arg_ptr(FmtArg::TYPE_PTR, nullptr); }
template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
inline FmtArg to_fmt_arg(T v)
{
  if constexpr (std::is_enum_v<T>)
    return make_fmt_arg_int(int64_t(std::underlying_type_t<T>(v)));
  else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8)
    return make_fmt_arg_int(int64_t(uint64_t(v)));
  else
    return make_fmt_arg_int(int64_t(v));
}
template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
inline FmtArg to_fmt_arg(T v)
{
  return make_fmt_arg_double(double(v));
}
template <class T, std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char>, int> = 0>
inline FmtArg to_fmt_arg(T *p)
{
  return fmt_arg_ptr(FmtArg::TYPE_PTR, (const void *)p);
}
inline FmtArg to_fmt_arg(const IFmtSelfFormatting &f) { return fmt_arg_ptr(FmtArg::TYPE_FORMATTER, &f); }

// Packs C++ arguments into a FmtArg array for the typed entry points.
template <int N>
struct FmtArgPack
{
  FmtArg a[N > 0 ? N : 1];
  static constexpr int count = N;
  const FmtArg *data() const { return N > 0 ? a : nullptr; }
};
template <class... A>
inline FmtArgPack<sizeof...(A)> pack_fmt_args(const A &...args)
{
  return FmtArgPack<sizeof...(A)>{{to_fmt_arg(args)...}};
}
