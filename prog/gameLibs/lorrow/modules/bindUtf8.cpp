// The text of a Utf8 object is validated once, at construction; the methods decode it
// from lead bytes without checks. FROM and TO of strtr come from scripts and are read
// only up to their longest well-formed prefix, never past their end.
#include "gameLibs/lorrow/modules/bindUtf8.h"

#include "engine2/base/debugLog.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/modules/instanceCheck.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"

#include <string.h>

using bindlorrow::Utf8;
using Lorbind::ClassType;

namespace
{
// Continuation bytes are those whose top two bits are 10, that is 0x80 to 0xBF.
inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the character whose lead byte is C (a continuation byte counts as one).
inline int char_len(unsigned char c)
{
  if (c >= 0xC0 && c <= 0xDF)
    return 2;
  if (c >= 0xE0 && c <= 0xEF)
    return 3;
  if (c >= 0xF0 && c <= 0xF7)
    return 4;
  return 1;
}

// Code point of the well-formed character at P of length N.
inline uint32_t decode(const unsigned char *p, int n)
{
  // Each continuation byte adds six bits below those of the lead byte. For E2 82 AC this is 2 <<
  // 12 | 2 << 6 | 0x2C = 0x20AC. The caller must have checked that N bytes are there.
  switch (n)
  {
    case 2: return uint32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    case 3: return uint32_t(p[0] & 0x0F) << 12 | uint32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    case 4: return uint32_t(p[0] & 0x07) << 18 | uint32_t(p[1] & 0x3F) << 12 | uint32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    default: return p[0];
  }
}

// Shortest-form encoding of CP into OUT; answers the byte count (0 for code point 0).
inline int encode(uint32_t cp, char *out)
{
  if (cp == 0)
    return 0;
  if (cp < 0x80)
  {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800)
  {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000)
  {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
  }
  // No upper limit is tested: strtr passes only code points decoded from well-formed text, so they
  // end at 0x10FFFF. OUT needs room for four bytes and gets no terminator.
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return 4;
}
} // namespace

size_t bindlorrow::utf8_valid_prefix(const char *s, size_t len)
{
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  size_t i = 0;
  while (i < len)
  {
    unsigned char c = p[i];
    if (c < 0x80)
    {
      i++;
      continue;
    }
    // 0 marks a byte that cannot start a character: a stray continuation byte or 0xF8 and above.
    // The length test comes before the continuation bytes are read, so a character cut off at the
    // end stops the scan without reading past LEN.
    int n = (c >= 0xC0 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF7) ? 4 : 0;
    if (n == 0 || len - i < size_t(n))
      break;
    bool cont = true;
    for (int k = 1; k < n; k++)
      cont = cont && is_cont(p[i + k]);
    if (!cont)
      break;
    uint32_t cp = decode(p + i, n);
    static const uint32_t MIN_CP[5] = {0, 0, 0x80, 0x800, 0x10000}; // below: an overlong form
    // Refuses overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, below the
    // two-byte minimum 0x80, so the prefix ends before it.
    if (cp < MIN_CP[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      break;
    i += size_t(n);
  }
  return i;
}

Utf8::Utf8(const char *s)
{
  // A null pointer gives length 0 and so an empty text. Malformed input raises no error: the text
  // just ends before the first bad byte.
  size_t len = s ? strlen(s) : 0;
  size_t keep = bindlorrow::utf8_valid_prefix(s, len);
  if (keep)
    text.setStr(s, keep);
}

int Utf8::charCount() const
{
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.str());
  int len = text.length(), n = 0;
  // Steps from lead byte to lead byte, so each call costs time in proportion to the text; the
  // count is not cached.
  for (int i = 0; i < len; i += char_len(p[i]))
    n++;
  return n;
}

const char *Utf8::strtr(const char *from, const char *to)
{
  // The answer lives in result, which the next strtr or slice on this object overwrites. It is
  // cleared before FROM and TO are read, so neither may point to an earlier answer of the same
  // object.
  result.clear();
  result.reserve(text.length() + 1);
  const unsigned char *f = reinterpret_cast<const unsigned char *>(from);
  const unsigned char *t = reinterpret_cast<const unsigned char *>(to);
  size_t fromLen = bindlorrow::utf8_valid_prefix(from, strlen(from));
  size_t toLen = bindlorrow::utf8_valid_prefix(to, strlen(to));
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.str());
  int len = text.length();
  for (int i = 0; i < len;)
  {
    int n = char_len(p[i]);
    uint32_t c = decode(p + i, n);
    i += n;
    bool removed = false;
    // walk FROM and TO in step; the first equal character of FROM wins
    for (size_t fi = 0, ti = 0; fi < fromLen;)
    {
      int fn = char_len(f[fi]);
      // Once TO has run out, tn is 0 and ti stays at toLen while FROM goes on. With FROM "abc" and
      // TO "x", "a" becomes "x", and "b" and "c" are removed.
      bool toHas = ti < toLen;
      int tn = toHas ? char_len(t[ti]) : 0;
      if (decode(f + fi, fn) == c)
      {
        // The replacement is not looked up again, so FROM "ab" with TO "ba" swaps the two letters.
        if (toHas)
          c = decode(t + ti, tn);
        else
          removed = true;
        break;
      }
      fi += size_t(fn);
      ti += size_t(tn);
    }
    char buf[4];
    int bn = removed ? 0 : encode(c, buf);
    if (bn)
      result.append(buf, bn);
  }
  return result.str();
}

const char *Utf8::slice(int32_t start, int32_t end)
{
  result.clear();
  // Counting walks the whole text, so it is done only when an index is negative.
  if (start < 0 || end < 0)
  {
    int n = charCount();
    if (start < 0)
      start += n;
    if (end < 0)
      end += n;
  }
  // Only a size estimate, two bytes per character and at most the whole text. The subtraction is
  // done in 64 bits because a large end minus a negative start can exceed 32.
  int64_t want = 2 * (int64_t(end) - start);
  int64_t cap = want < text.length() ? want : text.length();
  if (cap > 0)
    result.reserve(cap + 1);
  const char *p = text.str();
  int len = text.length();
  int runStart = -1, i = 0, pos = 0;
  // A start still negative after the adjustment acts as 0, and a negative end gives empty text. In
  // "aéb" (4 bytes), slice(1, 2) sets runStart to 1 and stops with pos at 3, so the two bytes of
  // "é" are copied.
  for (; i < end && pos < len; i++)
  {
    if (runStart < 0 && i >= start)
      runStart = pos;
    pos += char_len((unsigned char)p[pos]);
  }
  if (runStart >= 0 && pos > runStart)
    result.append(p + runStart, pos - runStart);
  return result.str();
}

const char *Utf8::slice(int32_t start)
{
  int n = charCount();
  // The count is added here and what is still negative becomes 0, so the two-argument slice does
  // not add it a second time.
  if (start < 0)
    start += n;
  return slice(start < 0 ? 0 : start, n);
}

int64_t Utf8::indexOf(const char *sub, int32_t start) const
{
  size_t subLen = strlen(sub);
  // Unlike slice, a negative start does not count from the end. An empty substring is never found,
  // not even at 0.
  if (start < 0 || subLen == 0)
    return -1;
  const char *p = text.str();
  size_t len = size_t(text.length()), pos = 0;
  int64_t i = 0;
  // Byte offsets are unknown until the text is walked, so START is reached one character at a
  // time. A start beyond the end answers -1.
  for (; i < start; i++)
  {
    if (pos >= len)
      return -1;
    pos += size_t(char_len((unsigned char)p[pos]));
  }
  for (; pos < len; i++)
  {
    // A match must also end at a character boundary: the bytes E2 82 are not found in E2 82 AC,
    // because AC continues the character. At the very end of the text the byte looked at is the
    // terminator.
    if (len - pos >= subLen && memcmp(p + pos, sub, subLen) == 0 && !is_cont((unsigned char)p[pos + subLen]))
      return i;
    pos += size_t(char_len((unsigned char)p[pos]));
  }
  return -1;
}

namespace
{
SQInteger utf8_construct(SQVM *v)
{
  if (!Lorbind::Var<const SQChar *>::check(v, 2))
    return SQ_ERROR;
  const SQChar *s = nullptr;
  sq_getstring(v, 2, &s);
  // The new object is handed to the instance at index 1; no other pointer to it is kept here.
  ClassType<Utf8>::SetManagedInstance(v, 1, new Utf8(s));
  return 0;
}

// `this` of the raw natives: an instance of "utf8" (or derived) holding its object.
Utf8 *self_of(SQVM *v, SQInteger &err)
{
  // Two failures are told apart: "this" is no utf8 instance, or it is one without a native object
  // behind it. ERR is set only when null is returned, and the caller must return it.
  if (!bindlorrow::is_instance_of<Utf8>(v, 1))
  {
    Lorbind::raise_arg_type_error(v, 1, "utf8");
    err = SQ_ERROR;
    return nullptr;
  }
  Utf8 *self = ClassType<Utf8>::GetInstance(v, 1, false);
  if (!self)
    err = Lorbind::raise_type_error_of(v, 1, ClassType<Utf8>::ClassName());
  return self;
}

int32_t low32(SQVM *v, SQInteger idx)
{
  SQInteger i = 0;
  sq_getinteger(v, idx, &i);
  // Keeps the low 32 bits: -1 stays -1, but 4294967297 becomes 1.
  return int32_t(uint32_t(uint64_t(i)));
}

SQInteger utf8_slice(SQVM *v)
{
  SQInteger err = 0;
  Utf8 *self = self_of(v, err);
  if (!self)
    return err;
  if (sq_gettype(v, 2) != OT_INTEGER)
  {
    logerr("utf8.slice: expected integer as first param");
    sq_pushstring(v, "", 0);
    return 1;
  }
  bool hasEnd = sq_gettop(v) >= 3;
  // An explicit null is not taken for a missing end: it is logged and gives an empty string, as
  // other wrong types do. No script error is raised.
  if (hasEnd && sq_gettype(v, 3) != OT_INTEGER)
  {
    logerr("utf8.slice: expected integer as second param");
    sq_pushstring(v, "", 0);
    return 1;
  }
  sq_pushstring(v, hasEnd ? self->slice(low32(v, 2), low32(v, 3)) : self->slice(low32(v, 2)), -1);
  return 1;
}

SQInteger utf8_indexof(SQVM *v)
{
  SQInteger err = 0;
  Utf8 *self = self_of(v, err);
  if (!self)
    return err;
  bool hasStart = sq_gettop(v) >= 3;
  if (sq_gettype(v, 2) != OT_STRING || (hasStart && sq_gettype(v, 3) != OT_INTEGER))
  {
    logerr("utf8.indexof expected params: (substring [, startIndex])");
    sq_pushnull(v);
    return 1;
  }
  const SQChar *sub = nullptr;
  sq_getstring(v, 2, &sub);
  int64_t i = self->indexOf(sub, hasStart ? low32(v, 3) : 0);
  // Not found is null rather than -1, so a script can tell it from a match at index 0 only by
  // comparing with null.
  if (i < 0)
    sq_pushnull(v);
  else
    sq_pushinteger(v, SQInteger(i));
  return 1;
}
} // namespace

void bindlorrow::bind_utf8(SqModules *module_mgr)
{
  SQVM *vm = module_mgr->getVM();
  Lorbind::Class<Utf8> cls(vm, "utf8");
  // slice and indexof are raw natives because their last argument is optional and they report
  // wrong types themselves; the other methods have fixed arguments and leave the checks to the
  // binding.
  cls.BindConstructorOverload(utf8_construct, 1)
    .BindFunction("_tostring", &Utf8::str)
    .BindFunction("str", &Utf8::str)
    .BindFunction("charCount", &Utf8::charCount)
    .BindFunction("strtr", &Utf8::strtr)
    .BindNative("slice", utf8_slice, -2)
    .BindNative("indexof", utf8_indexof, -2);
  Lorbind::Object classObject(cls.GetHandle(), vm);
  module_mgr->addNativeModule("utf8", classObject);
}
