// String library: format/printf, strip, split, escape, prefix tests and the `regexp` class.
#include "lorrow/stdlib/sqstdlib.h"
#include "lorrow/sqbaselib.h"
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{
// Builds the script-facing string functions on top of workers that take a stack index, so C++
// callers and script wrappers share one path. The wrappers pass index 2, because index 1 holds the
// script's `this`. Formatting and escaping compose their text in the VM's shared scratch pad and
// then push it as a string, so that text has to be used before the pad is requested again. A
// regexp instance holds a compiled pattern in its user pointer: the constructor stores it, the
// methods fetch it through a type tag, and the release hook frees it. The registration function at
// the end expects the target table on top of the stack.
const int MAX_FORMAT_LEN = 20;
// Counts the terminator too, so a width or a precision has at most two digits: 99 passes, and the
// third digit of 100 raises the error.
const int MAX_WFORMAT_LEN = 3;
const int ADDITIONAL_FORMAT_SPACE = 100 * (int)sizeof(SQChar);

bool isFmtFlag(SQChar c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

// Parses what stands between '%' and the conversion letter, with n at the first character after
// '%'. Returns the index of the conversion letter and leaves in fmt the '%' plus the flags, width
// and precision, without the letter. For "%-8.3f" fmt becomes "%-8.3", width 8 and prec 3. Errors
// come back as the negative result of sq_throwerror, which the caller tests with n < 0.
SQInteger validateFormat(SQVM *v, const SQChar *src, SQInteger n, SQChar *fmt, SQInteger &width, SQInteger &prec)
{
  SQChar swidth[MAX_WFORMAT_LEN];
  SQInteger wc = 0;
  SQInteger start = n;
  fmt[0] = '%';
  while (isFmtFlag(src[n]))
    n++;
  while (isdigit((unsigned char)src[n]))
  {
    swidth[wc] = src[n];
    n++;
    wc++;
    if (wc >= MAX_WFORMAT_LEN)
      return sq_throwerror(v, "width format too long");
  }
  // The digit loop leaves wc at 2 or less, so the terminator fits in the three-element array.
  swidth[wc] = '\0';
  width = wc > 0 ? atoi(swidth) : 0;
  prec = 0;
  // A '.' with no digits after it is accepted and gives precision 0, as in C.
  if (src[n] == '.')
  {
    n++;
    wc = 0;
    while (isdigit((unsigned char)src[n]))
    {
      swidth[wc] = src[n];
      n++;
      wc++;
      if (wc >= MAX_WFORMAT_LEN)
        return sq_throwerror(v, "precision format too long");
    }
    swidth[wc] = '\0';
    prec = wc > 0 ? atoi(swidth) : 0;
  }
  // Flags may repeat without limit in the loop above, so the total is checked before the copy. The
  // longest result is '%', 20 copied characters, "ll", the letter and the terminator: 25 of the 28
  // characters the caller provides.
  if (n - start > MAX_FORMAT_LEN)
    return sq_throwerror(v, "format too long");
  memcpy(&fmt[1], &src[start], (size_t)(n - start));
  fmt[(n - start) + 1] = '\0';
  return n;
}
} // namespace

// Walks the format once, copying plain text and handing each conversion to snprintf with a small
// format of its own. Arguments are taken in order from the stack slots after the format string;
// surplus ones are ignored. On success *output points into the scratch pad and *outlen excludes
// the terminator; on failure neither is set.
SQRESULT sqstd_format(SQVM *v, SQInteger nformatstringidx, SQInteger *outlen, SQChar **output)
{
  const SQChar *format;
  SQInteger formatlen;
  if (SQ_FAILED(sq_getstringandsize(v, nformatstringidx, &format, &formatlen)))
    return sq_throwerror(v, "string expected for the specified format");
  // Plain text can't grow, so the format's length covers it, with room for the terminator. Each
  // conversion later adds its own share.
  SQInteger allocated = formatlen + 2;
  SQChar *dest = sq_getscratchpad(v, allocated);
  SQInteger n = 0, i = 0, nparam = nformatstringidx + 1, w = 0;
  SQChar fmt[MAX_FORMAT_LEN + 8];
  while (n < formatlen)
  {
    if (format[n] != '%')
    {
      dest[i++] = format[n];
      n++;
    }
    else if (format[n + 1] == '%')
    {
      dest[i++] = '%';
      n += 2;
    }
    else
    {
      n++;
      if (nparam > sq_gettop(v))
        return sq_throwerror(v, "not enough parameters for the given format string");
      SQInteger width = 0, prec = 0;
      n = validateFormat(v, format, n, fmt, width, prec);
      if (n < 0)
        return SQ_ERROR;
      SQInteger addlen = 0;
      SQInteger valtype = 0;
      const SQChar *ts = nullptr;
      SQInteger ti = 0;
      SQFloat tf = 0;
      switch (format[n])
      {
        case 's':
          if (SQ_FAILED(sq_getstring(v, nparam, &ts)))
            return sq_throwerror(v, "string expected for the specified format");
          // A precision can only shorten a string and a width only pad it, so the sum is an upper
          // bound for the output.
          addlen = (SQInteger)strlen(ts) + 2 + width + prec;
          valtype = 's';
          break;
        case 'i':
        case 'd':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        {
          // Script integers are passed as long long, so "ll" goes in before the letter: "%5d" is
          // run as "%5lld". 'c' enters below this step, because its argument is passed as int.
          size_t flen = strlen(fmt);
          fmt[flen] = 'l';
          fmt[flen + 1] = 'l';
          fmt[flen + 2] = '\0';
        }
          [[fallthrough]];
        case 'c':
          if (SQ_FAILED(sq_getinteger(v, nparam, &ti)))
            return sq_throwerror(v, "integer expected for the specified format");
          // Reserves a fixed 100 characters for the digits plus whatever width and precision may
          // add. "%5d" adds 100 + 5 + 0 + 2 = 107.
          addlen = ADDITIONAL_FORMAT_SPACE + width + prec + 2;
          valtype = 'i';
          break;
        case 'f':
        case 'g':
        case 'G':
        case 'e':
        case 'E':
          if (SQ_FAILED(sq_getfloat(v, nparam, &tf)))
            return sq_throwerror(v, "float expected for the specified format");
          addlen = ADDITIONAL_FORMAT_SPACE + width + prec + 2;
          valtype = 'f';
          break;
        default: return sq_throwerror(v, "invalid format");
      }
      {
        // The letter goes in last, after any "ll", which completes the format for snprintf.
        size_t flen = strlen(fmt);
        fmt[flen] = format[n];
        fmt[flen + 1] = '\0';
      }
      n++;
      allocated += addlen;
      // Growing the pad may move it, so dest is fetched again and positions are kept as the index
      // i, not as pointers. The i characters already written have to survive the growth.
      dest = sq_getscratchpad(v, allocated);
      int written = 0;
      switch (valtype)
      {
        case 's': written = snprintf(&dest[i], (size_t)(allocated - i), fmt, ts); break;
        case 'i':
          // n has moved past the letter, hence n - 1. The argument type must agree with the length
          // modifier in fmt: int for 'c', long long for the others.
          if (format[n - 1] == 'c')
            written = snprintf(&dest[i], (size_t)(allocated - i), fmt, (int)ti);
          else
            written = snprintf(&dest[i], (size_t)(allocated - i), fmt, (long long)ti);
          break;
        case 'f': written = snprintf(&dest[i], (size_t)(allocated - i), fmt, (double)tf); break;
      }
      if (written < 0)
        written = 0;
      // snprintf returns the length it wanted, not what it stored. Clamping keeps i within the pad
      // when a long number was cut, and leaves a place for the terminator.
      if (written > allocated - i - 1)
        written = (int)(allocated - i - 1);
      i += written;
      nparam++;
      (void)w;
    }
  }
  *outlen = i;
  dest[i] = '\0';
  *output = dest;
  return SQ_OK;
}

// Formats with C varargs and pushes one value in either outcome: the string, or null if vsnprintf
// reports an error. Callers can therefore count on the stack growing by one.
void sqstd_pushstringf(SQVM *v, const SQChar *fmt, ...)
{
  SQInteger size = 256;
  // The first try uses 256 characters and the second the exact size. A 300-character result
  // returns 300, size becomes 301, and the second pass fits.
  for (int attempt = 0; attempt < 2; attempt++)
  {
    SQChar *buf = sq_getscratchpad(v, size);
    va_list ap;
    // A va_list is used up by vsnprintf, so it has to be started afresh for each attempt.
    va_start(ap, fmt);
    int n = vsnprintf(buf, (size_t)size, fmt, ap);
    va_end(ap);
    if (n < 0)
      break;
    if (n < size)
    {
      sq_pushstring(v, buf, n);
      return;
    }
    size = n + 1;
  }
  sq_pushnull(v);
}

// The string delegate shares these workers: one implementation for `strip(s)` and `s.strip()`.
SQInteger sqstd_strip(SQVM *v, SQInteger idx) { return stringStripAt(v, idx); }
SQInteger sqstd_lstrip(SQVM *v, SQInteger idx) { return stringLStripAt(v, idx); }
SQInteger sqstd_rstrip(SQVM *v, SQInteger idx) { return stringRStripAt(v, idx); }
SQInteger sqstd_split_by_chars(SQVM *v, SQInteger idx) { return stringSplitByCharsAt(v, idx); }
SQInteger sqstd_startswith(SQVM *v, SQInteger idx) { return stringStartsWithAt(v, idx); }
SQInteger sqstd_endswith(SQVM *v, SQInteger idx) { return stringEndsWithAt(v, idx); }

// Pushes the string with quotes, backslashes, control characters and non-ASCII bytes turned into
// backslash sequences. It works by byte, so one UTF-8 character becomes several \x sequences.
SQInteger sqstd_escape(SQVM *v, SQInteger idx)
{
  const SQChar *str;
  SQInteger size;
  sq_getstringandsize(v, idx, &str, &size);
  if (size == 0)
  {
    sq_push(v, idx);
    return 1;
  }
  // The worst case is four characters for one byte, as when byte 27 becomes \x1b.
  SQChar *dest = sq_getscratchpad(v, size * 4 + 1);
  SQChar *out = dest;
  SQInteger escaped = 0;
  for (SQInteger n = 0; n < size; n++)
  {
    unsigned char c = (unsigned char)str[n];
    SQChar e = 0;
    switch (c)
    {
      case 0: e = '0'; break;
      case 7: e = 'a'; break;
      case 8: e = 'b'; break;
      case 9: e = 't'; break;
      case 10: e = 'n'; break;
      case 11: e = 'v'; break;
      case 12: e = 'f'; break;
      case 13: e = 'r'; break;
      case '"': e = '"'; break;
      case '\'': e = '\''; break;
      case '\\': e = '\\'; break;
      default: break;
    }
    if (e)
    {
      *out++ = '\\';
      *out++ = e;
      escaped++;
    }
    else if (c >= 128 || !isprint(c))
    {
      static const char hex[] = "0123456789abcdef";
      *out++ = '\\';
      *out++ = 'x';
      *out++ = hex[c >> 4];
      *out++ = hex[c & 15];
      escaped++;
    }
    else
      *out++ = (SQChar)c;
  }
  // With nothing escaped the original value is pushed again, which avoids making a new string.
  if (escaped)
    sq_pushstring(v, dest, out - dest);
  else
    sq_push(v, idx);
  return 1;
}


namespace
{
SQInteger g_format(SQVM *v)
{
  SQChar *dest = nullptr;
  SQInteger length = 0;
  if (SQ_FAILED(sqstd_format(v, 2, &length, &dest)))
    return SQ_ERROR;
  // The explicit length keeps zero bytes inside the result, for example from "%c" with 0.
  sq_pushstring(v, dest, length);
  return 1;
}

SQInteger g_printf(SQVM *v)
{
  SQChar *dest = nullptr;
  SQInteger length = 0;
  if (SQ_FAILED(sqstd_format(v, 2, &length, &dest)))
    return SQ_ERROR;
  // The text goes through "%s", because a '%' left in it would otherwise be read as a conversion.
  // With no print function set, the arguments are still checked but nothing is printed.
  SQPrintFunc pf = sq_getprintfunc(v);
  if (pf)
    pf(v, "%s", dest);
  return 0;
}

SQInteger g_strip(SQVM *v) { return sqstd_strip(v, 2); }
SQInteger g_lstrip(SQVM *v) { return sqstd_lstrip(v, 2); }
SQInteger g_rstrip(SQVM *v) { return sqstd_rstrip(v, 2); }
SQInteger g_split_by_chars(SQVM *v) { return sqstd_split_by_chars(v, 2); }
SQInteger g_escape(SQVM *v) { return sqstd_escape(v, 2); }
SQInteger g_startswith(SQVM *v) { return sqstd_startswith(v, 2); }
SQInteger g_endswith(SQVM *v) { return sqstd_endswith(v, 2); }

// regexp class
const int rex_typetag_marker = 0;
#define REX_TYPE_TAG ((SQUserPointer)&rex_typetag_marker)

// Declares self in the calling function and returns from that function on a tag mismatch, so it
// belongs at the top of a native method, before anything is pushed.
#define SETUP_REX(v) \
  SQRegex *self = nullptr; \
  if (SQ_FAILED(sq_getinstanceup(v, 1, (SQUserPointer *)&self, REX_TYPE_TAG))) \
    return sq_throwerror(v, "invalid type tag");

SQInteger rex_releasehook(SQUserPointer p, SQInteger)
{
  if (p)
    sqstd_regex_free((SQRegex *)p);
  return 1;
}

// Pushes a table with the half-open range [begin, end) as offsets from text. Callers pass the
// start of the whole string, so a search from a later offset still reports positions in the full
// string.
SQInteger rex_pushrange(SQVM *v, const SQChar *text, const SQChar *b, const SQChar *e)
{
  sq_newtable(v);
  sq_pushstring(v, "begin", -1);
  sq_pushinteger(v, b - text);
  // With key and value pushed, the table is at -3; sq_rawset takes both off again.
  sq_rawset(v, -3);
  sq_pushstring(v, "end", -1);
  sq_pushinteger(v, e - text);
  sq_rawset(v, -3);
  return 1;
}

// Offset of search/capture: must lie within the text.
bool rex_start(SQVM *v, const SQChar *str, SQInteger len, const SQChar **start)
{
  SQInteger off = 0;
  if (sq_gettop(v) > 2)
    sq_getinteger(v, 3, &off);
  // An offset equal to the length is allowed and leaves an empty rest to search.
  if (off < 0 || off > len)
  {
    sq_throwerror(v, "offset out of range");
    return false;
  }
  *start = str + off;
  return true;
}

SQInteger rex_search(SQVM *v)
{
  SETUP_REX(v);
  const SQChar *str, *start, *begin, *end;
  SQInteger len;
  sq_getstringandsize(v, 2, &str, &len);
  if (!rex_start(v, str, len, &start))
    return SQ_ERROR;
  if (sqstd_regex_searchrange(self, start, str + len, &begin, &end))
    return rex_pushrange(v, str, begin, end);
  // Returning 0 means no result was pushed, which the script sees as null. With a match, searching
  // "xxab" for "ab" from offset 1 gives begin 2 and end 4.
  return 0;
}

SQInteger rex_capture(SQVM *v)
{
  SETUP_REX(v);
  const SQChar *str, *start, *begin, *end;
  SQInteger len;
  sq_getstringandsize(v, 2, &str, &len);
  if (!rex_start(v, str, len, &start))
    return SQ_ERROR;
  if (!sqstd_regex_searchrange(self, start, str + len, &begin, &end))
    return 0;
  // The groups are read from self, where the search above left them, so no other match may run on
  // this object before the loop ends.
  SQInteger n = sqstd_regex_getsubexpcount(self);
  sq_newarray(v, 0);
  for (SQInteger i = 0; i < n; i++)
  {
    SQRexMatch m{};
    sqstd_regex_getsubexp(self, i, &m);
    // A group that matched nothing and one that matched empty text both become the range 0 to 0.
    // Keeping an entry for them makes array indexes equal group numbers.
    if (m.len > 0 && m.begin)
      rex_pushrange(v, str, m.begin, m.begin + m.len);
    else
      rex_pushrange(v, str, str, str);
    sq_arrayappend(v, -2);
  }
  return 1;
}

SQInteger rex_match(SQVM *v)
{
  SETUP_REX(v);
  const SQChar *str;
  sq_getstring(v, 2, &str);
  sq_pushbool(v, sqstd_regex_match(self, str) ? SQTrue : SQFalse);
  return 1;
}

SQInteger rex_subexpcount(SQVM *v)
{
  SETUP_REX(v);
  sq_pushinteger(v, sqstd_regex_getsubexpcount(self));
  return 1;
}

SQInteger rex_constructor(SQVM *v)
{
  SQRegex *self = nullptr;
  if (SQ_FAILED(sq_getinstanceup(v, 1, (SQUserPointer *)&self, REX_TYPE_TAG)))
    return sq_throwerror(v, "invalid type tag");
  // A set pointer means the constructor has already run on this instance. Going on would overwrite
  // the compiled pattern and lose it.
  if (self)
    return sq_throwerror(v, "invalid regexp object");
  const SQChar *pattern, *error = nullptr;
  sq_getstring(v, 2, &pattern);
  SQRegex *rex = sqstd_regex_compile(sq_getallocctx(v), pattern, &error);
  if (!rex)
    return sq_throwerror(v, error ? error : "invalid regexp object");
  // Until the instance accepts the pointer this function owns rex and has to free it. Afterwards
  // the release hook does.
  if (SQ_FAILED(sq_setinstanceup(v, 1, rex)))
  {
    sqstd_regex_free(rex);
    return SQ_ERROR;
  }
  sq_setreleasehook(v, 1, rex_releasehook);
  return 0;
}

SQInteger rex_typeof(SQVM *v)
{
  sq_pushstring(v, "regexp", -1);
  return 1;
}

// The third column is the argument count including `this`; a negative number is a minimum, so -2
// makes the search offset optional. The mask gives the types in order: x instance, s string, n
// number, '.' anything. The null entry ends the list.
const SQRegFunction rexobj_funcs[] = {
  {"constructor", rex_constructor, 2, ".s"},
  {"search", rex_search, -2, "xsn"},
  {"match", rex_match, 2, "xs"},
  {"capture", rex_capture, -2, "xsn"},
  {"subexpcount", rex_subexpcount, 1, "x"},
  {"_typeof", rex_typeof, 1, "x"},
  {nullptr, nullptr, 0, nullptr},
};

// "split_by_chars" needs two strings and takes an optional bool; "format" and "printf" check the
// format string's type here and leave the rest to sqstd_format.
const SQRegFunction stringlib_funcs[] = {
  {"format", g_format, -2, ".s"},
  {"printf", g_printf, -2, ".s"},
  {"strip", g_strip, 2, ".s"},
  {"lstrip", g_lstrip, 2, ".s"},
  {"rstrip", g_rstrip, 2, ".s"},
  {"split_by_chars", g_split_by_chars, -3, ".ssb"},
  {"escape", g_escape, 2, ".s"},
  {"startswith", g_startswith, 3, ".ss"},
  {"endswith", g_endswith, 3, ".ss"},
  {nullptr, nullptr, 0, nullptr},
};
} // namespace

SQRESULT sqstd_registerstringlib(SQVM *v)
{
  sq_pushstring(v, "regexp", -1);
  sq_newclass(v, SQFalse);
  // The tag has to match the one the methods check, or each of them would refuse its own
  // instances.
  sq_settypetag(v, -1, REX_TYPE_TAG);
  sqstd_registerfuncs(v, rexobj_funcs);
  // The stack is target table, name, class, so the table is at -3. The call takes name and class
  // off, leaving the table on top for the functions registered next.
  sq_newslot(v, -3, SQFalse);
  sqstd_registerfuncs(v, stringlib_funcs);
  return SQ_OK;
}
