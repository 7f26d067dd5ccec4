// The engine's printf interpreter: each conversion takes its FmtArg and checks its type.
#include "engine2/base/typedFormat.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace
{
// Writes into a caller's buffer of size bytes. pos never passes size - 1, which leaves room for
// the terminator; once full is set, further output is ignored and run stops.
struct BufSink
{
  static constexpr bool SELF_FORMATTING = true;
  char *buf;
  int size;
  int pos = 0;
  bool full = false;

  BufSink(char *b, int s) : buf(b), size(s) {}
  void put(const char *s, size_t n)
  {
    if (full)
      return;
    size_t room = size_t(size - pos);
    // Strictly less, to keep the terminator's byte. With size 8 and pos 5 the room is 3: two bytes
    // fit, while three are cut to two, leaving pos at 7 and full set.
    if (n < room)
    {
      memcpy(buf + pos, s, n);
      pos += int(n);
    }
    else
    {
      memcpy(buf + pos, s, room - 1);
      pos = size - 1;
      full = true;
    }
  }
  void pf(const char *fmt, ...)
  {
    if (full)
      return;
    int room = size - pos;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + pos, size_t(room), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored, so n >= room means the text was
    // cut. A failed conversion adds nothing.
    if (n < 0)
      buf[pos] = 0;
    else if (n < room)
      pos += n;
    else
    {
      pos = size - 1;
      full = true;
    }
  }
  void self(const IFmtSelfFormatting *obj)
  {
    if (full || !obj)
      return;
    int room = size - pos, left = room;
    // The object lowers left by what it wrote; the difference is clamped below so a wrong count
    // cannot move pos backwards or past the end.
    obj->formatTo(buf + pos, left);
    int used = room - left;
    if (used < 0)
      used = 0;
    if (used >= room)
    {
      pos = size - 1;
      full = true;
    }
    else
      pos += used;
  }
};

// Measures the output without storing it. full stays false, so run walks the whole format and
// yields the uncut length.
struct CountSink
{
  static constexpr bool SELF_FORMATTING = true;
  int64_t n = 0;
  bool full = false;
  void put(const char *, size_t len) { n += int64_t(len); }
  void pf(const char *fmt, ...)
  {
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (r > 0)
      n += r;
  }
  void self(const IFmtSelfFormatting *obj)
  {
    if (obj)
      n += obj->textLength();
  }
};

struct FileSink
{
  // run consumes such an argument for a standard conversion but skips its output.
  static constexpr bool SELF_FORMATTING = false; // kind 19 prints nothing here
  FILE *fp;
  int64_t n = 0;
  bool full = false;
  void put(const char *s, size_t len) { n += int64_t(fwrite(s, 1, len, fp)); }
  void pf(const char *fmt, ...)
  {
    va_list ap;
    va_start(ap, fmt);
    int r = vfprintf(fp, fmt, ap);
    va_end(ap);
    if (r > 0)
      n += r;
  }
  void self(const IFmtSelfFormatting *) {}
};

// The blank and the percent sign end the scan too, but run prints such a spec as a marked error
// instead of converting it.
const char *const CONVERSIONS = "diuoxXfFeEgGaAcsp% ";
// What may stand between '%' and the conversion character; anything else
// (%n, positional '$' ...) would make printf read or write through our values.
const char *const SPEC_CHARS = "-+#0'123456789.*hlLqjztI";

// Prints an argument in the form its own kind dictates, for %@ and the %~ tags. Vector, matrix and
// box kinds are read through the pointer, so it must address as many floats or ints as the case
// prints.
template <class S>
void natural(S &out, const FmtArg &a)
{
  const float *f = (const float *)a.value.p;
  const int *i = (const int *)a.value.p;
  // Relies on the pointer-backed kinds lying in one unbroken range of the enum; a new one outside
  // it would miss this null check.
  if (a.kind >= FmtArg::TYPE_COLOR4 && a.kind <= FmtArg::TYPE_IBBOX3 && !a.value.p)
  {
    out.put("(null)", 6);
    return;
  }
  switch (a.kind)
  {
    case FmtArg::TYPE_STR: out.pf("%s", a.value.s ? a.value.s : "(null)"); break;
    case FmtArg::TYPE_INT: out.pf("%lld", (long long)a.value.i); break;
    case FmtArg::TYPE_DOUBLE: out.pf("%g", a.value.d); break;
    case FmtArg::TYPE_E3DCOLOR:
    {
      uint32_t c = a.value.c;
      // The top byte is printed last: 0x80FF4020 gives (255,64,32,128).
      out.pf("(%hhu,%hhu,%hhu,%hhu)", (unsigned char)(c >> 16), (unsigned char)(c >> 8), (unsigned char)c,
        (unsigned char)(c >> 24));
      break;
    }
    case FmtArg::TYPE_PTR: out.pf("%p", a.value.p); break;
    case FmtArg::TYPE_COLOR4: out.pf("(%.2f,%.2f,%.2f,%.2f)", f[0], f[1], f[2], f[3]); break;
    case FmtArg::TYPE_COLOR3: out.pf("(%.2f,%.2f,%.2f)", f[0], f[1], f[2]); break;
    case FmtArg::TYPE_POINT2: out.pf("(%.3f,%.3f)", f[0], f[1]); break;
    case FmtArg::TYPE_POINT3: out.pf("(%.3f,%.3f,%.3f)", f[0], f[1], f[2]); break;
    case FmtArg::TYPE_POINT4: out.pf("(%.3f,%.3f,%.3f,%.3f)", f[0], f[1], f[2], f[3]); break;
    case FmtArg::TYPE_IPOINT2: out.pf("(%d,%d)", i[0], i[1]); break;
    case FmtArg::TYPE_IPOINT3: out.pf("(%d,%d,%d)", i[0], i[1], i[2]); break;
    case FmtArg::TYPE_IPOINT4: out.pf("(%d,%d,%d,%d)", i[0], i[1], i[2], i[3]); break;
    case FmtArg::TYPE_TMATRIX:
      out.pf("{(%.3f,%.3f,%.3f) (%.3f,%.3f,%.3f) (%.3f,%.3f,%.3f) (%.3f,%.3f,%.3f)}", f[0], f[1], f[2], f[3], f[4], f[5], f[6],
        f[7], f[8], f[9], f[10], f[11]);
      break;
    case FmtArg::TYPE_BBOX2: out.pf("(%.3f,%.3f)-(%.3f,%.3f)", f[0], f[1], f[2], f[3]); break;
    case FmtArg::TYPE_BBOX3: out.pf("(%.3f,%.3f,%.3f)-(%.3f,%.3f,%.3f)", f[0], f[1], f[2], f[3], f[4], f[5]); break;
    case FmtArg::TYPE_IBBOX2: out.pf("(%d,%d)-(%d,%d)", i[0], i[1], i[2], i[3]); break;
    case FmtArg::TYPE_IBBOX3: out.pf("(%d,%d,%d)-(%d,%d,%d)", i[0], i[1], i[2], i[3], i[4], i[5]); break;
    case FmtArg::TYPE_FORMATTER: out.self((const IFmtSelfFormatting *)a.value.p); break;
    default: break;
  }
}

// Used when the argument does not suit the conversion. Prints by the argument's real kind,
// dropping width and flags, so a mismatch never makes printf read a value as the wrong type.
// Unlisted kinds print nothing.
template <class S>
void fallback(S &out, const FmtArg &a)
{
  if (a.kind == FmtArg::TYPE_STR)
    out.pf("%s", a.value.s ? a.value.s : "(null)");
  else if (a.kind == FmtArg::TYPE_INT)
    out.pf("%lld", (long long)a.value.i);
  else if (a.kind == FmtArg::TYPE_DOUBLE)
    out.pf("%g", a.value.d);
  else if (a.kind >= FmtArg::TYPE_PTR && a.kind <= FmtArg::TYPE_FORMATTER)
    out.pf("%p", a.value.p);
}

struct Tag
{
  const char *name;
  int len;
  // Either kind is accepted; an entry with a single kind repeats it.
  int kind1, kind2;
};
// Order is free because no name is the beginning of another.
const Tag TAGS[] = {{"bb2", 3, 17, 15}, {"bb3", 3, 18, 16}, {"p2", 2, 11, 8}, {"p3", 2, 12, 9}, {"p4", 2, 13, 10},
  {"tm", 2, 14, 14}, {"c4", 2, 6, 4}, {"c3", 2, 7, 7}};

template <class S, class V>
void emit(S &out, const char *spec, int nstars, const int *w, V v)
{
  // printf takes star widths before the value, so the ints passed must match the stars kept in
  // spec.
  if (nstars == 0)
    out.pf(spec, v);
  else if (nstars == 1)
    out.pf(spec, w[0], v);
  else
    out.pf(spec, w[0], w[1], v);
}

// Integer conversions get the width their length modifier asks for.
template <class S>
void emit_int(S &out, const char *spec, int nstars, const int *w, char conv, const char *mods, int64_t v)
{
  // h and hh are left out because variadic chars and shorts arrive as int anyway.
  bool wide = strpbrk(mods, "lLqjzt") != nullptr;
  if (conv == 'c')
  {
    // %lc expects a wint_t, unlike plain %c.
    if (strchr(mods, 'l'))
      emit(out, spec, nstars, w, (wint_t)v);
    else
      emit(out, spec, nstars, w, int(v));
  }
  else if (wide)
    emit(out, spec, nstars, w, (long long)v);
  else
    emit(out, spec, nstars, w, int(v));
}

// Walks the format once, with ai as the next unused argument. Plain text is copied, and %@, %~tag
// and standard conversions each take one argument, plus one for each honoured star. The sink
// decides whether output is stored, counted or written to a file.
template <class S>
void run(S &out, const char *fmt, const FmtArg *args, int count)
{
  if (!fmt)
    return;
  // Without arguments the format is copied as it stands, so a doubled percent sign stays doubled
  // here.
  if (count <= 0 || !args)
  {
    out.put(fmt, strlen(fmt));
    return;
  }
  int ai = 0;
  const char *p = fmt;
  while (*p && !out.full)
  {
    if (*p != '%')
    {
      const char *e = strchr(p, '%');
      size_t n = e ? size_t(e - p) : strlen(p);
      out.put(p, n);
      p += n;
      continue;
    }
    char c1 = p[1];
    // A lone percent sign at the very end is dropped.
    if (c1 == 0)
      break;
    if (c1 == '%')
    {
      out.put("%", 1);
      p += 2;
      continue;
    }
    if (c1 == '@')
    {
      if (ai < count)
        natural(out, args[ai++]);
      else
        out.put("%@", 2);
      p += 2;
      continue;
    }
    if (c1 == '~')
    {
      const Tag *tag = nullptr;
      for (const Tag &t : TAGS)
        if (strncmp(p + 2, t.name, size_t(t.len)) == 0)
        {
          tag = &t;
          break;
        }
      // No argument is consumed here, and only the two-character prefix is printed; the text after
      // it follows as ordinary characters on the next pass.
      if (!tag || ai >= count)
      {
        out.put("%~", 2);
        p += 2;
        continue;
      }
      const FmtArg &a = args[ai++];
      // On a wrong kind the directive itself is printed, but its argument stays consumed so that
      // later directives keep their places.
      if (a.kind == tag->kind1 || a.kind == tag->kind2)
        natural(out, a);
      else
        out.put(p, size_t(2 + tag->len));
      p += 2 + tag->len;
      continue;
    }

    // standard conversion
    const char *q = p + 1;
    const char *conv = nullptr;
    // The 30-character limit bounds the copies below: at most 29 characters in between, plus the
    // percent sign, conversion and terminator, make 32 bytes of the 40.
    for (int k = 0; k < 30 && *q; k++, q++)
      if (strchr(CONVERSIONS, *q))
      {
        conv = q;
        break;
      }
    if (!conv)
    {
      // The characters after it are then copied as plain text.
      p++; // the percent sign is dropped
      continue;
    }
    size_t spec_len = size_t(conv - p + 1);
    char spec[40];
    char mods[40];
    int ml = 0, sl = 0, nstars = 0, w[2] = {0, 0};
    bool valid = true;
    spec[sl++] = '%';
    for (const char *s = p + 1; s < conv; s++)
    {
      if (!strchr(SPEC_CHARS, *s))
        valid = false;
      if (*s == '*')
      {
        // A third star is neither copied into spec nor given an argument, so spec and nstars stay
        // in step.
        if (nstars >= 2)
          continue; // only two are honoured
        w[nstars] = 0;
        if (ai < count)
        {
          // A star argument that is not an integer counts as 0 but is still consumed.
          if (args[ai].kind == FmtArg::TYPE_INT)
            w[nstars] = int(args[ai].value.i);
          ai++;
        }
        nstars++;
      }
      if (strchr("hlLqjzt", *s))
        mods[ml++] = *s;
      spec[sl++] = *s;
    }
    spec[sl++] = *conv;
    spec[sl] = 0;
    mods[ml] = 0;

    // Shows the unusable spec in the output: %5d with no argument left prints ~(%5d)~. Apart from
    // stars, no argument is consumed.
    if (ai >= count || *conv == ' ' || *conv == '%' || !valid)
    {
      out.pf("~(%.*s)~", int(spec_len), p);
      p = conv + 1;
      continue;
    }
    const FmtArg &a = args[ai++];
    p = conv + 1;
    if (!S::SELF_FORMATTING && a.kind == FmtArg::TYPE_FORMATTER)
      continue;
    switch (*conv)
    {
      case 'a':
      case 'A':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        if (a.kind == FmtArg::TYPE_DOUBLE || a.kind == FmtArg::TYPE_INT)
        {
          // Integers are widened to double, since printf would otherwise read the wrong register
          // or size.
          double d = a.kind == FmtArg::TYPE_DOUBLE ? a.value.d : double(a.value.i);
          // The L modifier makes printf fetch a long double, so the value must be passed as one.
          if (strchr(mods, 'L'))
            emit(out, spec, nstars, w, (long double)d);
          else
            emit(out, spec, nstars, w, d);
        }
        else
          fallback(out, a);
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'c':
        // A double given to an integer conversion is truncated toward zero first: 3.9 under %d
        // prints 3.
        if (a.kind == FmtArg::TYPE_INT)
          emit_int(out, spec, nstars, w, *conv, mods, a.value.i);
        else if (a.kind == FmtArg::TYPE_DOUBLE)
          emit_int(out, spec, nstars, w, *conv, mods, int64_t(int32_t(a.value.d)));
        else
          fallback(out, a);
        break;
      case 's':
        // A pointer argument is read as text here, so it must address a terminated string.
        if (a.kind == FmtArg::TYPE_STR || a.kind == FmtArg::TYPE_PTR)
        {
          // narrow text only: a length modifier would read it as wide characters
          char nspec[40];
          int nl = 0;
          for (const char *s = spec; *s; s++)
            if (!strchr("hlLqjzt", *s))
              nspec[nl++] = *s;
          nspec[nl] = 0;
          emit(out, nspec, nstars, w, a.value.s ? a.value.s : "(null)");
        }
        else
          fallback(out, a);
        break;
      case 'p':
        if (a.kind == FmtArg::TYPE_STR || a.kind == FmtArg::TYPE_INT ||
            (a.kind >= FmtArg::TYPE_PTR && a.kind <= FmtArg::TYPE_FORMATTER))
        {
          // %p defines no length modifiers, so they are removed and the raw value is passed as a
          // pointer.
          char nspec[40];
          int nl = 0;
          for (const char *s = spec; *s; s++)
            if (!strchr("hlLqjzt", *s))
              nspec[nl++] = *s;
          nspec[nl] = 0;
          emit(out, nspec, nstars, w, (const void *)(uintptr_t)a.value.raw);
        }
        else
          fallback(out, a);
        break;
      default: fallback(out, a); break;
    }
  }
}
} // namespace

int format_typed(char *buf, int size, const char *fmt, const FmtArg *args, int count)
{
  if (!buf || size <= 0)
    return 0;
  BufSink out(buf, size);
  run(out, fmt, args, count);
  // put adds no terminator, so it is written here; pos is at most size - 1, so it fits.
  buf[out.pos] = 0;
  return out.pos;
}

// The length excludes the terminator: a buffer that holds the whole text needs one byte more.
int format_typed_length(const char *fmt, const FmtArg *args, int count)
{
  CountSink out;
  run(out, fmt, args, count);
  return out.n > INT_MAX ? INT_MAX : int(out.n);
}

int format_typed_file(FILE *fp, const char *fmt, const FmtArg *args, int count)
{
  if (!fp)
    return 0;
  FileSink out{fp};
  run(out, fmt, args, count);
  return out.n > INT_MAX ? INT_MAX : int(out.n);
}

int format_to_buffer(char *buf, int size, const char *fmt, const FmtArg *args, int count)
{
  // A non-negative count selects the typed interpreter; a negative one means args is really a
  // va_list pointer for the C library.
  if (count >= 0)
    return format_typed(buf, size, fmt, args, count);
  if (!buf || size <= 0)
    return 0;
  va_list cp;
  va_copy(cp, *(va_list *)args);
  int n = vsnprintf(buf, size_t(size), fmt ? fmt : "", cp);
  va_end(cp);
  buf[size - 1] = 0;
  if (n < 0)
  {
    buf[0] = 0;
    return 0;
  }
  // Returns the stored length, not the wanted one: 20 characters into a buffer of 10 return 9.
  return n < size ? n : size - 1;
}

int format_to_file(FILE *fp, const char *fmt, const FmtArg *args, int count)
{
  if (count >= 0)
    return format_typed_file(fp, fmt, args, count);
  if (!fp)
    return 0;
  va_list cp;
  va_copy(cp, *(va_list *)args);
  // A failure comes back as a negative value, whereas the typed path above does not return one.
  int n = vfprintf(fp, fmt ? fmt : "", cp);
  va_end(cp);
  return n;
}

void text_cursor_append(TextCursor &c, const char *text, int length)
{
  if (c.remaining <= 0 || !text || length < 0)
    return;
  // Equal does not fit, because remaining includes the terminator: 5 characters with 5 remaining
  // store 4 and close the cursor.
  if (length < c.remaining)
  {
    memcpy(c.pos, text, size_t(length));
    c.pos += length;
    c.remaining -= length;
    *c.pos = 0;
  }
  else
  {
    int n = c.remaining - 1;
    memcpy(c.pos, text, size_t(n));
    c.pos += n;
    *c.pos = 0;
    c.remaining = 0;
  }
}

void text_cursor_vprintf(TextCursor &c, const char *fmt, va_list ap)
{
  if (c.remaining <= 0)
    return;
  int n = vsnprintf(c.pos, size_t(c.remaining), fmt, ap);
  // The contents are unknown after a failure, so the buffer is terminated at its last byte and the
  // cursor closed to further output.
  if (n < 0)
  {
    c.pos[c.remaining - 1] = 0;
    c.remaining = 0;
    return;
  }
  // a cut text leaves pos on the terminator and remaining at or below 0
  c.pos += n < c.remaining ? n : c.remaining - 1;
  // With 10 remaining and 12 wanted, pos moves 9 and remaining becomes -2, which later calls treat
  // as closed.
  c.remaining -= n;
}

void text_cursor_printf(TextCursor &c, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  text_cursor_vprintf(c, fmt, ap);
  va_end(ap);
}

void text_cursor_format(TextCursor &c, const char *fmt, const FmtArg *args, int count)
{
  if (c.remaining <= 0)
    return;
  int n = format_typed(c.pos, c.remaining, fmt, args, count);
  // A second, counting pass is needed because format_typed returns only the stored length. With 8
  // remaining, a text of 8 stores 7 and closes the cursor, while a text of 5 leaves 3.
  int full = format_typed_length(fmt, args, count);
  c.pos += n;
  c.remaining = full >= c.remaining ? 0 : c.remaining - n;
}
