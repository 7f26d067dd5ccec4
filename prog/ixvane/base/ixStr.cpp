// Text helpers of the client library: split, join, trim, replace, hex, SHA-1, sizes, argument quoting,
// character set conversion. Case-free compares fold ASCII letters only.
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixPath.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fnmatch.h>
#include <iconv.h>
#include <openssl/evp.h>

namespace IxStr
{
// Bytes above 127 pass through unchanged, so the parts of multi-byte UTF-8 characters are not
// altered.
static inline unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool LessNoCase::operator()(const std::string &a, const std::string &b) const { return lessNoCase(a, b); }

// The buffer needs no terminating zero, as its length is checked before the compare. An empty
// buffer gives false even for an empty text, whereas the overload for two C strings accepts an
// empty prefix for any text.
bool startsWith(const void *data, size_t len, const char *text)
{
  if (!text || !data || len == 0)
    return false;
  size_t n = strlen(text);
  if (len < n)
    return false;
  return memcmp(data, text, n) == 0;
}

bool startsWith(const char *text, const char *prefix)
{
  if (!text || !prefix)
    return false;
  size_t n = strlen(prefix);
  if (strlen(text) < n)
    return false;
  return memcmp(text, prefix, n) == 0;
}

// Empty parts at the start and in the middle are kept, but a separator at the very end adds none:
// "a,,b," gives "a", "" and "b". Empty input gives no parts, and an empty separator gives the
// input as one part. The path code relies on the empty first part to recognise the root.
template <class Add>
static void splitImpl(const char *s, size_t len, const char *sep, size_t sepLen, Add add)
{
  if (len == 0)
    return;
  if (sepLen == 0)
  {
    add(std::string(s, len));
    return;
  }
  size_t start = 0;
  while (start < len)
  {
    const char *hit = nullptr;
    if (len - start >= sepLen)
    {
      for (size_t i = start; i + sepLen <= len; i++)
        if (memcmp(s + i, sep, sepLen) == 0)
        {
          hit = s + i;
          break;
        }
    }
    size_t end = hit ? size_t(hit - s) : len;
    add(std::string(s + start, end - start));
    // Without a hit, end is len, so this moves start past the end and stops the loop.
    start = end + sepLen;
  }
}

IxStrings split(const std::string &s, char sep)
{
  IxStrings r;
  splitImpl(s.data(), s.size(), &sep, 1, [&](std::string &&p) { r.push_back(std::move(p)); });
  return r;
}
IxStrings split(const std::string &s, const std::string &sep)
{
  IxStrings r;
  splitImpl(s.data(), s.size(), sep.data(), sep.size(), [&](std::string &&p) { r.push_back(std::move(p)); });
  return r;
}
IxStrings split(IxTextView s, char sep)
{
  IxStrings r;
  if (s.data)
    splitImpl(s.data, s.size, &sep, 1, [&](std::string &&p) { r.push_back(std::move(p)); });
  return r;
}
IxStringSet splitToSet(const std::string &s, char sep)
{
  IxStringSet r;
  // The end position is passed as a hint, which makes inserting cheap when the parts arrive
  // already sorted.
  splitImpl(s.data(), s.size(), &sep, 1, [&](std::string &&p) { r.insert(r.end(), std::move(p)); });
  return r;
}
IxStringSet splitToSet(const std::string &s, const std::string &sep)
{
  IxStringSet r;
  splitImpl(s.data(), s.size(), sep.data(), sep.size(), [&](std::string &&p) { r.insert(r.end(), std::move(p)); });
  return r;
}

template <class It>
static std::string joinImpl(It b, It e, const char *sep, size_t sepLen)
{
  std::string r;
  for (; b != e; ++b)
  {
    // The test looks at the text built so far, not at the position, so empty items at the start
    // leave no separator: "" and "a" give "a", while "a", "" and "b" give "a,,b".
    if (!r.empty())
      r.append(sep, sepLen);
    r.append(*b);
  }
  return r;
}

// A negative count means up to the end, and a count that reaches too far is cut. With 5 items,
// start 3 and count 4, the last 2 are joined. A start past the end gives empty text.
static std::string joinRange(const IxStrings &v, const char *sep, size_t sepLen, size_t start, int count)
{
  if (start >= v.size())
    return std::string();
  size_t end = v.size();
  if (count >= 0 && start + size_t(count) < end)
    end = start + size_t(count);
  return joinImpl(v.begin() + start, v.begin() + end, sep, sepLen);
}

std::string join(const IxStrings &v, const std::string &sep) { return joinImpl(v.begin(), v.end(), sep.data(), sep.size()); }
std::string join(const IxStrings &v, const std::string &sep, size_t start, int count)
{
  return joinRange(v, sep.data(), sep.size(), start, count);
}
std::string join(const IxStrings &v, char sep) { return joinImpl(v.begin(), v.end(), &sep, 1); }
std::string join(const IxStrings &v, char sep, size_t start, int count) { return joinRange(v, &sep, 1, start, count); }
std::string join(const IxStringList &v, const std::string &sep) { return joinImpl(v.begin(), v.end(), sep.data(), sep.size()); }
std::string join(const IxStringList &v, char sep) { return joinImpl(v.begin(), v.end(), &sep, 1); }
std::string join(const IxStringSet &v, const std::string &sep) { return joinImpl(v.begin(), v.end(), sep.data(), sep.size()); }
std::string join(const IxStringSet &v, char sep) { return joinImpl(v.begin(), v.end(), &sep, 1); }
std::string join(const IxStringSetNoCase &v, const std::string &sep)
{
  return joinImpl(v.begin(), v.end(), sep.data(), sep.size());
}
std::string join(const IxStringSetNoCase &v, char sep) { return joinImpl(v.begin(), v.end(), &sep, 1); }

static inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(IxTextView s)
{
  if (!s.data)
    return std::string();
  size_t b = 0, e = s.size;
  while (b < e && isWs(s.data[b]))
    b++;
  // Stops at b, so text made only of white space ends as an empty range and not a negative one.
  while (e > b && isWs(s.data[e - 1]))
    e--;
  return std::string(s.data + b, e - b);
}
std::string trim(const std::string &s) { return trim(IxTextView(s)); }

template <class S>
static S replaceAllImpl(const S &s, const S &what, const S &with)
{
  S r = s;
  // An empty search text is found at every position, so the loop would not end without this
  // return.
  if (what.empty())
    return r;
  size_t pos = 0;
  while ((pos = r.find(what, pos)) != S::npos)
  {
    r.replace(pos, what.size(), with);
    // Skips the inserted text, so it is not searched again. Replacing "a" with "aa" would
    // otherwise go on forever.
    pos += with.size();
  }
  return r;
}

std::string replaceAll(const std::string &s, const std::string &what, const std::string &with)
{
  return replaceAllImpl(s, what, with);
}
std::string replaceCharWith(const std::string &s, char c, const std::string &with)
{
  return replaceAllImpl(s, std::string(1, c), with);
}
std::string replaceChar(const std::string &s, char c, char with)
{
  std::string r = s;
  for (auto &ch : r)
    if (ch == c)
      ch = with;
  return r;
}
U16String replaceAll(const U16String &s, const U16String &what, const U16String &with) { return replaceAllImpl(s, what, with); }
U16String replaceCharWith(const U16String &s, char16_t c, const U16String &with)
{
  return replaceAllImpl(s, U16String(1, c), with);
}
U16String replaceChar(const U16String &s, char16_t c, char16_t with)
{
  U16String r = s;
  for (auto &ch : r)
    if (ch == c)
      ch = with;
  return r;
}

std::string toHex(const void *data, size_t len)
{
  static const char digits[] = "0123456789abcdef";
  std::string r;
  r.resize(len * 2);
  const uint8_t *p = (const uint8_t *)data;
  for (size_t i = 0; i < len; i++)
  {
    // The high half of the byte comes first, so 0x3f becomes "3f".
    r[i * 2] = digits[p[i] >> 4];
    r[i * 2 + 1] = digits[p[i] & 15];
  }
  return r;
}

// The digest is 20 bytes long. The returned pointer leads into out and is valid only until out is
// changed or destroyed.
const uint8_t *sha1(const void *data, size_t len, IxBytes &out)
{
  out.assign(20, 0);
  unsigned int n = 0;
  EVP_Digest(data, len, out.data(), &n, EVP_sha1(), nullptr);
  return out.data();
}

std::string sha1Hex(const void *data, size_t len)
{
  IxBytes d;
  sha1(data, len, d);
  return toHex(d.data(), d.size());
}

// Units run from the largest, u1, down to plain bytes, u4. A unit is chosen once the value exceeds
// half of it: 600 bytes is about 0.59 of 1024 and is shown as "0.6" with u3, while 512 is exactly
// half and stays "512.0" with u4. Negative values pass no test and are shown in bytes.
std::string formatSize(int64_t v, const char *u1, const char *u2, const char *u3, const char *u4)
{
  double d = double(v);
  const char *unit = u4;
  double shown = d;
  if (d / 1073741824.0 > 0.5)
    shown = d / 1073741824.0, unit = u1;
  else if (d / 1048576.0 > 0.5)
    shown = d / 1048576.0, unit = u2;
  else if (d / 1024.0 > 0.5)
    shown = d / 1024.0, unit = u3;
  return format("%.1f%s", shown, unit ? unit : "");
}

// A quote inside a quoted argument closes the quote, adds an escaped quote and reopens it.
static std::string quoted(const char *arg)
{
  std::string r = "'";
  for (const char *p = arg; *p; p++)
  {
    // The text it's becomes 'it'\''s'.
    if (*p == '\'')
      r += "'\\''";
    else
      r += *p;
  }
  r += "'";
  return r;
}

std::string quoteArg(const char *arg)
{
  if (!arg || !*arg)
    return std::string();
  if (strchr(arg, ' '))
    return quoted(arg);
  return arg;
}

// Null and empty arguments are left out, and a negative first counts as 0. For the arguments x, an
// empty one and a b, with first 1, the result is 'a b'.
std::string joinArgs(const char *const *argv, int count, int first)
{
  std::string r;
  if (!argv)
    return r;
  for (int i = first < 0 ? 0 : first; i < count; i++)
  {
    const char *a = argv[i];
    if (!a || !*a)
      continue;
    if (!r.empty())
      r += ' ';
    r += quoteArg(a);
  }
  return r;
}

// With base "f" and the texts "a" and "b", it sets "f[0]" to "a" and "f[1]" to "b". A null text
// stops the loop with false, and the fields added before it stay in the map. A count of 0 succeeds
// even when texts is null.
bool addIndexedFields(IxStringMap &map, const char *base, const char *const *texts, unsigned count)
{
  if (count == 0)
    return true;
  if (!texts)
    return false;
  for (unsigned i = 0; i < count; i++)
  {
    if (!texts[i])
      return false;
    map[format("%s[%u]", base ? base : "", i)] = texts[i];
  }
  return true;
}

// Converts the whole input in one call. outLeft receives the number of unused bytes at the end of
// out, from which callers work out the length of the result. It is not set when the conversion
// cannot be opened.
static bool runIconv(const char *to, const char *from, const char *in, size_t inBytes, char *out, size_t outCap, size_t &outLeft)
{
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1)
    return false;
  char *inp = const_cast<char *>(in);
  size_t inLeft = inBytes;
  char *outp = out;
  outLeft = outCap;
  size_t rc = iconv(cd, inBytes ? &inp : nullptr, &inLeft, &outp, &outLeft);
  iconv_close(cd);
  // iconv returns -1 for invalid or cut-off input and for a full output buffer, so a partial
  // conversion counts as a failure.
  return rc != (size_t)-1 && inLeft == 0;
}

std::string utf16ToUtf8(const char16_t *begin, const char16_t *end)
{
  if (!begin || end <= begin)
    return std::string();
  size_t bytes = size_t((const char *)end - (const char *)begin) & ~size_t(1);
  if (!bytes)
    return std::string();
  std::string out;
  // Reserves 4 bytes for each 2-byte unit, and UTF-8 needs at most 3 for one. Three units are 6
  // bytes of input and get 12 bytes of room.
  out.resize((bytes * 2) & ~size_t(3));
  std::string le;
  le.resize(bytes);
  // The units are written out low byte first, to match the "UCS-2LE" name on hosts of either byte
  // order.
  for (size_t i = 0; i < bytes / 2; i++)
  {
    le[i * 2] = char(begin[i] & 0xFF);
    le[i * 2 + 1] = char(begin[i] >> 8);
  }
  size_t left = 0;
  if (!runIconv("UTF-8", "UCS-2LE", le.data(), bytes, out.data(), out.size(), left))
    return std::string();
  // Cuts off the part of the buffer that the conversion did not fill.
  out.resize(out.size() - left);
  return out;
}

void utf16ToUtf8(const U16String &s, std::string &out) { out = utf16ToUtf8(s.data(), s.data() + s.size()); }
std::string utf16ToUtf8(const U16String &s) { return utf16ToUtf8(s.data(), s.data() + s.size()); }

void utf8ToUtf16(const std::string &s, U16String &out)
{
  // Cleared first, so a failed conversion leaves an empty result and not the old text.
  out.clear();
  if (s.empty())
    return;
  std::string buf;
  // Each UTF-8 byte yields at most one 2-byte unit, so twice the input size is enough. The two
  // bytes C3 A9 get 4 bytes of room, 2 stay unused, and one unit, 0x00E9, comes out.
  buf.resize(s.size() * 2);
  size_t left = 0;
  if (!runIconv("UCS-2LE", "UTF-8", s.data(), s.size(), buf.data(), buf.size(), left))
    return;
  size_t units = (buf.size() - left) / 2;
  out.resize(units);
  // The casts to uint8_t are needed where char is signed: a low byte of 0xE9 would otherwise
  // extend to 0xFFE9 and overwrite the high byte.
  for (size_t i = 0; i < units; i++)
    out[i] = char16_t(uint8_t(buf[i * 2]) | (uint8_t(buf[i * 2 + 1]) << 8));
}
U16String utf8ToUtf16(const std::string &s)
{
  U16String r;
  utf8ToUtf16(s, r);
  return r;
}

// Splits each line at its first "=", so "a=b=c" stores "b=c" under "a". Lines without "=" are
// skipped, spaces are kept, and a repeated key takes the last value. One carriage return at the
// end of the value is dropped, which covers lines that end in "\r\n".
IxStringMap parseKeyValueLines(IxTextView text)
{
  IxStringMap m;
  if (!text.data || !text.size)
    return m;
  size_t pos = 0;
  while (pos < text.size)
  {
    const char *nl = (const char *)memchr(text.data + pos, '\n', text.size - pos);
    size_t end = nl ? size_t(nl - text.data) : text.size;
    std::string line(text.data + pos, end - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos)
    {
      std::string v = line.substr(eq + 1);
      if (!v.empty() && v.back() == '\r')
        v.pop_back();
      m[line.substr(0, eq)] = v;
    }
    pos = end + 1;
  }
  return m;
}

// Fields end at ";" and rows at a line feed: "a;b\nc" gives the rows "a", "b" and "c". There is no
// quoting, and a carriage return stays in its field. An empty line gives a row with one empty
// field.
IxStringsList parseRows(IxTextView text)
{
  IxStringsList rows;
  if (!text.data || !text.size)
    return rows;
  IxStrings row;
  std::string field;
  for (size_t i = 0; i < text.size; i++)
  {
    char c = text.data[i];
    if (c == ';')
    {
      row.push_back(field);
      field.clear();
      // A ";" as the last character closes the row without a further empty field, so "a;" gives
      // one field. Without this return, the code after the loop would add an empty one.
      if (i + 1 == text.size)
      {
        rows.push_back(row);
        return rows;
      }
    }
    else if (c == '\n')
    {
      // ";\n" ends the row with an empty last field: the field just pushed stays, the empty one follows
      row.push_back(field);
      field.clear();
      rows.push_back(row);
      row.clear();
    }
    else
      field += c;
  }
  // A final line feed has already stored the last row. Any other ending leaves a field and its row
  // still open, and they are added here.
  char last = text.data[text.size - 1];
  if (last != '\n')
  {
    row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

bool equalsNoCase(const std::string &a, const std::string &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lowerAscii(a[i]) != lowerAscii(b[i]))
      return false;
  return true;
}

// Where one text is the start of the other, the shorter comes first, so "Ab" sorts before "abc".
// It folds letters the same way as equalsNoCase, so two texts of which neither is less are exactly
// the ones that compare equal there.
bool lessNoCase(const std::string &a, const std::string &b)
{
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; i++)
  {
    unsigned char x = lowerAscii(a[i]), y = lowerAscii(b[i]);
    if (x != y)
      return x < y;
  }
  return a.size() < b.size();
}

bool wildcardMatchRaw(const std::string &text, const std::string &pattern)
{
  // Backslashes in the pattern are ordinary characters. As FNM_PATHNAME is not set, "*" also
  // matches across "/".
  return fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) == 0;
}

bool wildcardMatch(const std::string &text, const std::string &pattern)
{
  IxPath p(pattern);
  return wildcardMatchRaw(text, p.str());
}

std::string format(const char *fmt, ...)
{
  va_list ap, ap2;
  va_start(ap, fmt);
  // The arguments are read twice, once to measure and once to write. The first vsnprintf uses up
  // ap, so the second needs its own copy.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string r;
  // An empty result and a formatting error, which returns a negative number, both give an empty
  // string.
  if (n > 0)
  {
    r.resize(size_t(n));
    // The size includes the terminating zero, which lands on the zero that the string itself keeps
    // after its last character.
    vsnprintf(r.data(), size_t(n) + 1, fmt, ap2);
  }
  va_end(ap2);
  return r;
}
} // namespace IxStr
