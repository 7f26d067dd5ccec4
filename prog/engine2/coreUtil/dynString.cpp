// DynString growth, typed formatting and text edits.
#include "engine2/coreUtil/dynString.h"

#include "engine2/base/typedFormat.h"

#include <stdio.h>
#include <string.h>

// Edits and formats text held in one growable block whose count includes the terminator, so "abc"
// has count 4 and an empty string may have count 0 with its block kept. Edits pass through setStr
// and insert, which keep the terminator in place. Formatting either measures first and then
// writes, or prints into a guessed size and retries. The replace functions build their result in a
// second string and copy it back through assign.
void DynString::growTo(int64_t need)
{
  if (capacity >= need)
    return;
  // Starts at 64 and grows by half, or straight to the need if that is larger: from 64, a need of
  // 70 gives 96 and a need of 200 gives 200.
  int64_t cap = capacity ? capacity + capacity / 2 : 64;
  if (cap < need)
    cap = need;
  data = (char *)allocator->reallocate(data, size_t(cap));
  capacity = cap;
}

void DynString::setStr(const char *s, size_t len)
{
  if (!s || !len)
  {
    if (data)
      data[0] = 0;
    count = 0;
    return;
  }
  // The source is part of this string's own block: move it down in place, since the ranges may
  // overlap and growing could free the source.
  if (data && s >= data && s < data + capacity)
  {
    memmove(data, s, len);
    data[len] = 0;
    count = int64_t(len) + 1;
    return;
  }
  growTo(int64_t(len) + 1);
  memcpy(data, s, len);
  data[len] = 0;
  count = int64_t(len) + 1;
}

void DynString::insert(int pos, const char *text, int n)
{
  if (n < 1)
    return;
  // With count 0 there is no terminator to shift along, so this branch writes one itself.
  if (count == 0)
  {
    growTo(int64_t(n) + 1);
    if (text)
      memmove(data, text, size_t(n));
    else
      memset(data, ' ', size_t(n));
    data[n] = 0;
    count = n + 1;
    return;
  }
  int len = length();
  if (pos < 0)
    pos = 0;
  // The limit is the length, not count, so new text lands before the terminator. Inserting one
  // character at the end of "ab" moves the terminator from index 2 to 3.
  if (pos > len)
    pos = len;
  int64_t at = pos;
  // Step 1 grows the block to exactly the size needed.
  data = (char *)dyntab_insert_raw(data, capacity, count, allocator, pos, n, 1, text, 0, &at);
  if (!text)
    memset(data + at, ' ', size_t(n));
}

int DynString::append(const char *text, int n)
{
  int len = length();
  if (n < 1)
    return len;
  insert(len, text, n);
  return len;
}

// Prints into HINT bytes first and repeats with the exact size if that was too small. Answers the
// text length, or 0 with an empty string when formatting fails.
int DynString::vprintf(int hint, const char *fmt, va_list ap)
{
  if (hint < 1)
    hint = 1;
  growTo(hint);
  count = hint;
  va_list cp;
  // Each vsnprintf call uses up its argument list, so both passes work on a copy.
  va_copy(cp, ap);
  int n = vsnprintf(data, size_t(hint), fmt, cp);
  va_end(cp);
  // The result excludes the terminator, so n equal to hint is already cut short: 8 characters with
  // a hint of 8 need 9 bytes.
  if (n >= hint)
  {
    growTo(int64_t(n) + 1);
    va_copy(cp, ap);
    n = vsnprintf(data, size_t(n) + 1, fmt, cp);
    va_end(cp);
  }
  if (n < 0)
  {
    data[0] = 0;
    count = 0;
    return 0;
  }
  count = int64_t(n) + 1;
  // Gives back the unused part of the hint.
  if (capacity > count)
  {
    data = (char *)allocator->reallocate(data, size_t(count));
    capacity = count;
  }
  return n;
}

int DynString::printf(int hint, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = vprintf(hint, fmt, ap);
  va_end(ap);
  return n;
}

// Formats into a temporary first, so arguments may point into this string's current text.
int DynString::insertFormatV(int pos, int hint, const char *fmt, va_list ap)
{
  DynString tmp(allocator);
  int n = tmp.vprintf(hint, fmt, ap);
  insert(pos, tmp.str(), n);
  return n;
}

int DynString::appendFormatV(int hint, const char *fmt, va_list ap) { return insertFormatV(length(), hint, fmt, ap); }

int DynString::aprintf(int hint, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = appendFormatV(hint, fmt, ap);
  va_end(ap);
  return n;
}

// Moves the string to string_allocator before formatting; formatInPlace keeps the allocator it
// has.
int DynString::format(const char *fmt, const FmtArg *args, int cnt)
{
  if (allocator != string_allocator)
  {
    if (count == 0 || !data)
    {
      if (data)
        allocator->deallocate(data);
      data = nullptr;
      capacity = count = 0;
    }
    else
    {
      // A block must go back to the allocator it came from, so the text is copied over and the old
      // block freed before the allocator is switched.
      char *nd = (char *)string_allocator->allocate(size_t(count));
      memcpy(nd, data, size_t(count));
      allocator->deallocate(data);
      data = nd;
      capacity = count;
    }
    allocator = string_allocator;
  }
  return formatInPlace(fmt, args, cnt);
}

int DynString::formatInPlace(const char *fmt, const FmtArg *args, int cnt)
{
  int n = format_typed_length(fmt, args, cnt);
  growTo(int64_t(n) + 1);
  count = int64_t(n) + 1;
  return format_typed(data, n + 1, fmt, args, cnt);
}

int DynString::insertFormat(int pos, const char *fmt, const FmtArg *args, int cnt)
{
  int n = format_typed_length(fmt, args, cnt);
  size_t sz = size_t(n) + 1 < 64 ? 64 : size_t(n) + 1;
  char *tmp = (char *)string_allocator->allocate(sz);
  n = format_typed(tmp, n + 1, fmt, args, cnt);
  insert(pos, tmp, n);
  string_allocator->deallocate(tmp);
  return n;
}

int DynString::appendFormat(const char *fmt, const FmtArg *args, int cnt)
{
  // Appends at the first zero byte rather than at count - 1: a count of 10 holding "abc" and zeros
  // continues at index 3.
  int len = count > 0 ? int(strnlen(data, size_t(count))) : 0;
  int n = format_typed_length(fmt, args, cnt);
  growTo(int64_t(len) + n + 1);
  count = int64_t(len) + n + 1;
  return format_typed(data + len, n + 1, fmt, args, cnt);
}

void DynString::assign(const DynString &o)
{
  if (&o == this)
    return;
  if (o.count <= 0 || !o.data)
  {
    if (data)
      data[0] = 0;
    count = 0;
    return;
  }
  // Copies up to the first zero byte and keeps this string's own allocator.
  setStr(o.data, strnlen(o.data, size_t(o.count)));
}

void DynString::replaceAll(const char *pattern, const char *replacement)
{
  if (!pattern || !*pattern || count == 0)
    return;
  size_t pl = strlen(pattern), rl = replacement ? strlen(replacement) : 0;
  DynString res(allocator);
  const char *t = str();
  // Start of the text not yet copied; it is flushed before each replacement and once at the end.
  // Replacing "aa" by "b" in "aaa" gives "ba".
  const char *run = t;
  while (*t)
  {
    if (strncmp(t, pattern, pl) == 0)
    {
      res.append(run, int(t - run));
      res.append(replacement, int(rl));
      t += pl;
      run = t;
    }
    else
      t++;
  }
  res.append(run, int(t - run));
  assign(res);
}

void DynString::replace(const char *pattern, const char *replacement)
{
  if (!pattern)
    return;
  int pl = int(strlen(pattern)), rl = replacement ? int(strlen(replacement)) : 0;
  DynString res(allocator);
  const char *text = str();
  int len = length();
  int run = 0, pp = 0;
  for (int i = 0; i < len; i++)
  {
    // A full match is noticed one character late, and that character is not tested as a new start.
    // Replacing "ab" by "x" in "abab" therefore gives "xab".
    if (pp == pl)
    {
      res.append(text + run, i - pl - run);
      res.append(replacement, rl);
      run = i;
      pp = 0;
      continue;
    }
    if (text[i] == pattern[pp])
      pp++;
    else
      pp = 0;
  }
  // A match that ends on the last character has no later step to notice it.
  if (pp == pl)
  {
    res.append(text + run, len - pl - run);
    res.append(replacement, rl);
  }
  else
    res.append(text + run, len - run);
  if (res.count == 0)
  {
    // the result is empty: keep this string's block, just empty it
    if (data)
      data[0] = 0;
    count = 0;
    return;
  }
  assign(res);
}

// The result points into the searched text, so changing the string may invalidate it.
const char *DynString::find(const char *pattern, const char *text) const
{
  if (!pattern)
    return nullptr;
  return strstr(text ? text : str(), pattern);
}

const char *DynString::findChar(char ch, const char *start, bool forward) const
{
  if (count <= 1 || !data)
    return nullptr;
  const char *b = data, *e = data + length();
  if (forward)
  {
    for (const char *p = start ? start : b; p >= b && p < e; p++)
      if (*p == ch)
        return p;
    return nullptr;
  }
  // Backward search excludes START while forward search includes it, so passing the last hit finds
  // the one before it.
  const char *p = start ? start - 1 : e - 1;
  if (p >= e)
    p = e - 1;
  for (; p >= b; p--)
    if (*p == ch)
      return p;
  return nullptr;
}

bool DynString::startsWith(const char *prefix) const
{
  if (!prefix)
    return false;
  return strncmp(str(), prefix, strlen(prefix)) == 0;
}

bool DynString::endsWith(const char *suffix) const
{
  if (!suffix)
    return false;
  size_t sl = strlen(suffix), l = size_t(length());
  // The length test must come first, as l - sl is unsigned and would wrap for a longer suffix.
  return sl <= l && memcmp(str() + l - sl, suffix, sl) == 0;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay as they are.
void DynString::toLower()
{
  for (int i = 0, n = length(); i < n; i++)
    if (data[i] >= 'A' && data[i] <= 'Z')
      data[i] = char(data[i] + 32);
}

void DynString::toUpper()
{
  for (int i = 0, n = length(); i < n; i++)
    if (data[i] >= 'a' && data[i] <= 'z')
      data[i] = char(data[i] - 32);
}
