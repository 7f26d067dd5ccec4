// JSON and bencode readers and writers over the value tree. Readers count the bytes left and never read
// past them; the JSON reader forgives junk between values, the bencode reader does not.
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The length is limited because the readers count the remaining bytes in 32 bits. Success means
// that one value was read; bytes after it are not examined.
bool IxParser::parseText(const std::string &text)
{
  if (text.empty() || text.size() > UINT32_MAX)
    return false;
  const uint8_t *cur = (const uint8_t *)text.data();
  uint32_t left = uint32_t(text.size());
  return parseValue(cur, left, root);
}

bool IxParser::loadFile(const std::string &path)
{
  IxBytes data;
  if (!IxFs::readFile(path, data) || data.empty() || data.size() > UINT32_MAX)
    return false;
  const uint8_t *cur = data.data();
  uint32_t left = uint32_t(data.size());
  return parseValue(cur, left, root);
}

void IxParser::dump() { dumpValue(root, 0); }

// Each level indents by two spaces, and a dictionary's keys sit one level deeper than its braces.
// A value of none of these kinds prints nothing, so under a dictionary only its key appears.
void IxParser::dumpValue(const IxParserVal &v, int depth)
{
  std::string indent(size_t(depth) * 2, ' ');
  if (v.isBool())
    IxLog::printf("%s [b] %i", indent.c_str(), v.asBool() ? 1 : 0);
  else if (v.isInt())
    IxLog::printf("%s [i] %lld", indent.c_str(), (long long)v.asInt());
  else if (v.isFloat())
    IxLog::printf("%s [f] %g", indent.c_str(), double(v.asFloat()));
  else if (v.isString())
    IxLog::printf("%s [s] %s", indent.c_str(), v.asString().c_str());
  else if (v.isDict())
  {
    IxLog::printf("%s{", indent.c_str());
    std::string inner(size_t(depth) * 2 + 2, ' ');
    for (auto &kv : v.dict())
    {
      IxLog::printf("%s%s:", inner.c_str(), kv.first.c_str());
      dumpValue(kv.second, depth + 1);
    }
    IxLog::printf("%s}", indent.c_str());
  }
  else if (v.isArray())
  {
    IxLog::printf("%s[", indent.c_str());
    for (auto &it : v.arrayItems())
      dumpValue(it, depth + 1);
    IxLog::printf("%s]", indent.c_str());
  }
}

// JSON reader

static inline bool jsonWs(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// The caller must know that at least one byte is left: at zero the unsigned count would wrap and
// the bounds checks would stop working.
static inline void skip1(const uint8_t *&cur, uint32_t &left)
{
  cur++;
  left--;
}

bool IxJson::parse(const IxBytes &data)
{
  if (data.empty() || data.size() > UINT32_MAX)
    return false;
  const uint8_t *cur = data.data();
  uint32_t left = uint32_t(data.size());
  return parseValue(cur, left, root);
}

// The first byte that can begin a value picks the reader, and that reader moves cur and left past
// what it took. Other bytes are skipped, so "## 5" gives 5. A t, f or n that does not begin its
// literal fails the parse instead of being skipped.
bool IxJson::parseValue(const uint8_t *&cur, uint32_t &left, IxParserVal &target)
{
  if (!cur || !left)
    return false;
  while (left)
  {
    uint8_t c = *cur;
    if (c == '"')
      return parseString(cur, left, target);
    if (c == '-' || (c >= '0' && c <= '9'))
      return parseNumber(cur, left, target);
    if (c == '[')
      return parseArray(cur, left, target);
    if (c == '{')
      return parseObject(cur, left, target);
    if (c == 't')
    {
      if (left >= 4 && memcmp(cur, "true", 4) == 0)
      {
        cur += 4, left -= 4;
        target.setBool(true);
        return true;
      }
      return false;
    }
    if (c == 'f')
    {
      if (left >= 5 && memcmp(cur, "false", 5) == 0)
      {
        cur += 5, left -= 5;
        target.setBool(false);
        return true;
      }
      return false;
    }
    if (c == 'n')
    {
      if (left >= 4 && memcmp(cur, "null", 4) == 0)
      {
        cur += 4, left -= 4;
        target.reset();
        return true;
      }
      return false;
    }
    skip1(cur, left); // whitespace and junk
  }
  // Only junk was left: the result is true, with target untouched and left at 0. The array and
  // object readers turn that into a failure, as they still need their closing bracket.
  return true;
}

// Measures the longest run that looks like a number, then converts it. A minus counts only as the
// first byte and a dot only once, after at least one byte; "1.2.3" therefore stops before the
// second dot.
bool IxJson::parseNumber(const uint8_t *&cur, uint32_t &left, IxParserVal &target)
{
  if (!left)
    return false;
  uint32_t n = 0;
  bool dot = false;
  while (n < left)
  {
    uint8_t c = cur[n];
    if (c == '-' && n == 0)
      n++;
    else if (c >= '0' && c <= '9')
      n++;
    else if (c == '.' && !dot && n > 0)
      dot = true, n++;
    else
      break;
  }
  if (n == 0)
    return false;
  // The C conversions need a terminated string, which the input buffer does not promise, so the
  // run is copied first.
  std::string t((const char *)cur, n);
  // A dot alone decides the kind: "2.0" becomes a float, "2" an integer. The float goes through
  // double and is then narrowed, and strtoll clamps an integer beyond 64 bits to the nearest
  // limit.
  if (dot)
    target.setFloat(float(strtod(t.c_str(), nullptr)));
  else
    target.setInt(strtoll(t.c_str(), nullptr, 10));
  cur += n;
  left -= n;
  return true;
}

// Four hexadecimal digits at P, or -1.
static int hex4(const uint8_t *p)
{
  int cp = 0;
  for (int i = 0; i < 4; i++)
  {
    uint8_t c = p[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0)
      return -1;
    cp = cp * 16 + d;
  }
  return cp;
}

// A character outside the first plane comes as two escapes, a high and a low surrogate: they make one
// four-byte character. A half without its partner is no character and becomes U+FFFD, so the text stays
// UTF-8.
bool IxJson::parseUnicodeEscape(const uint8_t *&cur, uint32_t &left, IxParserVal::Bytes &out)
{
  // On entry cur stands on the 'u', after the backslash, so a whole escape needs five bytes: the
  // letter and four digits.
  if (left < 5)
    return false;
  int first = hex4(cur + 1);
  if (first < 0)
    return false;
  uint32_t cp = uint32_t(first), used = 5;
  if (cp >= 0xD800 && cp <= 0xDFFF)
  {
    // The second escape is looked at only after a high half, and only if all 11 bytes are there:
    // five for the first, then backslash, 'u' and four digits starting at cur + 7.
    int low = cp <= 0xDBFF && left >= 11 && cur[5] == '\\' && cur[6] == 'u' ? hex4(cur + 7) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF)
    {
      // Each half carries ten bits. For D83D and DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
      // Both escapes are consumed here. For a half without its partner used stays 5, so whatever
      // follows it is read on its own.
      used = 11;
    }
    else
      cp = 0xFFFD;
  }
  if (cp < 0x80)
    out.push_back(uint8_t(cp));
  else if (cp < 0x800)
  {
    // For example, U+00E9 becomes C3 A9: the upper bits 3 go into the lead byte, the low six bits
    // 0x29 into the second.
    out.push_back(uint8_t(0xC0 | (cp >> 6)));
    out.push_back(uint8_t(0x80 | (cp & 0x3F)));
  }
  else if (cp < 0x10000)
  {
    out.push_back(uint8_t(0xE0 | (cp >> 12)));
    out.push_back(uint8_t(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(uint8_t(0x80 | (cp & 0x3F)));
  }
  else
  {
    // U+1F600 becomes F0 9F 98 80. Two joined halves reach at most 0x10FFFF, so four bytes are
    // enough.
    out.push_back(uint8_t(0xF0 | (cp >> 18)));
    out.push_back(uint8_t(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(uint8_t(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(uint8_t(0x80 | (cp & 0x3F)));
  }
  cur += used;
  left -= used;
  return true;
}

// Collects the decoded bytes aside and hands them to target at the end, so a bad escape leaves
// target as it was. Bytes other than quotes and escapes are copied unchecked, raw line breaks
// included.
bool IxJson::parseString(const uint8_t *&cur, uint32_t &left, IxParserVal &target)
{
  if (!left || *cur != '"')
    return false;
  skip1(cur, left);
  IxParserVal::Bytes b;
  while (left)
  {
    uint8_t c = *cur;
    if (c == '"')
    {
      target.setString(b);
      skip1(cur, left);
      return true;
    }
    if (c != '\\')
    {
      b.push_back(c);
      skip1(cur, left);
      continue;
    }
    // A backslash as the last byte has nothing to escape; without this test the read below would
    // pass the end of the input.
    if (left == 1)
      return false;
    skip1(cur, left);
    uint8_t e = *cur;
    switch (e)
    {
      case '"':
      case '\'':
      case '/':
      case '\\': b.push_back(e); break;
      case 'b': b.push_back('\b'); break;
      case 'f': b.push_back('\f'); break;
      case 'n': b.push_back('\n'); break;
      case 'r': b.push_back('\r'); break;
      case 't': b.push_back('\t'); break;
      case 'v': b.push_back('\v'); break;
      case 'u':
        if (!parseUnicodeEscape(cur, left, b))
          return false;
        // The escape reader has already moved past its digits, so the common step below the switch
        // would swallow one more byte.
        continue;
      // An unknown escape adds nothing: both the backslash and the letter after it are dropped.
      default: break;
    }
    skip1(cur, left);
  }
  // The input ended before the closing quote, and the text so far is accepted. This can succeed
  // only for a string standing alone, since arrays and objects fail once no bytes are left.
  target.setString(b);
  return true;
}

namespace
{
// Counts one nesting level for as long as it lives. Its destructor restores the count on every
// return, failures included, so the same reader object can be used again after a failed parse.
struct DepthGuard
{
  int &d;
  explicit DepthGuard(int &x) : d(x) { d++; }
  ~DepthGuard() { d--; }
};
} // namespace

// Fills a local list and sets target only after the closing bracket, so a failure leaves target
// alone, though cur and left may have moved.
bool IxJson::parseArray(const uint8_t *&cur, uint32_t &left, IxParserVal &target)
{
  if (!left || *cur != '[')
    return false;
  DepthGuard g(depth);
  // The guard has already counted this level, so 512 levels pass and the 513th fails. Objects use
  // the same counter, so mixed nesting is limited as a whole.
  if (depth > MAX_DEPTH)
    return false;
  skip1(cur, left);
  if (!left)
    return false;
  while (left && jsonWs(*cur))
    skip1(cur, left);
  if (!left)
    return false;
  // The empty array has to be caught before the loop, because parseValue would skip the ']' as
  // junk and go on searching for a value.
  if (*cur == ']')
  {
    target.setArray(IxParserVal::Array());
    skip1(cur, left);
    return true;
  }
  IxParserVal::Array items;
  for (;;)
  {
    IxParserVal v;
    if (!parseValue(cur, left, v))
      return false;
    items.push_back(v);
    if (!left)
      return false;
    // Separators are skipped as a run, not checked one by one: "[1,,2]", "[1 2]" and "[1,2,]" are
    // all read as if they were well formed.
    while (left && (jsonWs(*cur) || *cur == ','))
      skip1(cur, left);
    if (!left)
      return false;
    if (*cur == ']')
      break;
  }
  target.setArray(items);
  skip1(cur, left);
  return true;
}

// Works like parseArray, with the same depth counter and the same late assignment of target, but
// reads a key and a value in each round.
bool IxJson::parseObject(const uint8_t *&cur, uint32_t &left, IxParserVal &target)
{
  if (!left || *cur != '{')
    return false;
  DepthGuard g(depth);
  if (depth > MAX_DEPTH)
    return false;
  skip1(cur, left);
  if (!left)
    return false;
  while (left && jsonWs(*cur))
    skip1(cur, left);
  if (!left)
    return false;
  if (*cur == '}')
  {
    target.setDict(IxParserVal::Dict());
    skip1(cur, left);
    return true;
  }
  IxParserVal::Dict d;
  for (;;)
  {
    IxParserVal key;
    // The key goes through the general reader, so junk before it is skipped; a number or a nested
    // value in its place fails the parse.
    if (!parseValue(cur, left, key) || !key.isString() || !left)
      return false;
    while (left && (jsonWs(*cur) || *cur == ':'))
      skip1(cur, left);
    if (!left)
      return false;
    IxParserVal v;
    if (!parseValue(cur, left, v))
      return false;
    // A key given again replaces the earlier value, whereas the bencode reader refuses such data.
    d[key.asString()] = v;
    if (!left)
      return false;
    while (left && (jsonWs(*cur) || *cur == ','))
      skip1(cur, left);
    if (!left)
      return false;
    if (*cur == '}')
      break;
  }
  target.setDict(d);
  skip1(cur, left);
  return true;
}

// JSON writer

bool IxJsoner::toString(std::string &out) { return writeValue(out, root); }

// The text is built in full before the file is touched, so a tree that cannot be written leaves an
// existing file as it was.
bool IxJsoner::saveFile(const std::string &path)
{
  std::string text;
  if (!toString(text))
    return false;
  return IxFs::saveTextFile(path, text);
}

// Appends to out and calls itself for nested values. On false, out keeps what was already written,
// so the caller must discard it.
bool IxJsoner::writeValue(std::string &out, const IxParserVal &v)
{
  if (v.isBool())
  {
    out += v.asBool() ? "true" : "false";
    return true;
  }
  if (v.isInt())
  {
    out += IxStr::format("%lld", (long long)v.asInt());
    return true;
  }
  if (v.isString())
    return writeString(out, v.bytes());
  if (v.isArray())
  {
    out += '[';
    bool first = true;
    for (auto &it : v.arrayItems())
    {
      if (!first)
        out += ',';
      first = false;
      if (!writeValue(out, it))
        return false;
    }
    out += ']';
    return true;
  }
  if (v.isDict())
  {
    out += '{';
    bool first = true;
    for (auto &kv : v.dict())
    {
      if (!first)
        out += ',';
      first = false;
      writeString(out, kv.first);
      out += ':';
      if (!writeValue(out, kv.second))
        return false;
    }
    out += '}';
    return true;
  }
  IxLog::printf("Value type incompatible with JSON");
  return false;
}

// Bytes from 0x80 up pass through unchanged, so the output is valid UTF-8 only if the input was.
// Escaping the slash is optional in JSON, and parseString turns it back.
static void writeEscaped(std::string &out, const uint8_t *p, size_t n)
{
  out += '"';
  for (size_t i = 0; i < n; i++)
  {
    uint8_t c = p[i];
    switch (c)
    {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20)
        {
          // Other control bytes are not allowed raw inside a JSON string.
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        }
        else
          out += char(c);
    }
  }
  out += '"';
}

bool IxJsoner::writeString(std::string &out, const IxParserVal::Bytes &b)
{
  writeEscaped(out, b.data(), b.size());
  return true;
}

bool IxJsoner::writeString(std::string &out, const std::string &s)
{
  writeEscaped(out, (const uint8_t *)s.data(), s.size());
  return true;
}

// Bencode reader

bool IxBencode::beginsAsDict(const uint8_t *p, size_t n)
{
  return n >= 2 && p[0] == 'd' && ((p[1] >= '0' && p[1] <= '9') || p[1] == 'e');
}

// Opens the file once and judges it through the descriptor, so the file that was checked is also
// the one read. The output buffer changes only on success.
bool IxBencode::readDictFile(const std::string &path, uint64_t maxBytes, IxBytes &out, std::string &why, bool &unreadable)
{
  // Set first to cover a failed open; later refusals set it through the lambda below.
  unreadable = true;
  // Not blocking: a FIFO opened for reading would wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
  {
    why = strerror(errno);
    return false;
  }
  struct stat st;
  bool statOk = fstat(fd, &st) == 0;
  // Saved at once, before a later call can change errno.
  int statErr = errno;
  // Refusals after the open go through here, so the descriptor is closed on each of them.
  auto refuse = [&](const std::string &reason, bool readFault) {
    close(fd);
    why = reason;
    unreadable = readFault;
    return false;
  };
  if (!statOk)
    return refuse(strerror(statErr), true);
  if (S_ISDIR(st.st_mode))
    return refuse("it is a folder", true);
  if (!S_ISREG(st.st_mode))
    return refuse("it is not a regular file", true);
  uint64_t size = uint64_t(st.st_size);
  if (size == 0)
    return refuse("it is empty", false);
  // Checked before the buffer is sized, so an oversized file costs no memory.
  if (size > maxBytes)
    return refuse(IxStr::format("it is %llu bytes, more than such a file can be (at most %llu)", (unsigned long long)size,
                    (unsigned long long)maxBytes),
      false);
  IxBytes data;
  size_t got = 0;
  // Grows the buffer to want bytes and continues from got, so the second call keeps the bytes of
  // the first. It returns an empty text on success and the reason otherwise.
  auto readUpTo = [&](size_t want) {
    data.resize(want);
    while (got < want)
    {
      // One read may deliver less than asked or be interrupted by a signal, hence the loop. Zero
      // bytes here mean that the file became shorter after its size was taken.
      ssize_t n = read(fd, data.data() + got, want - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return n == 0 ? std::string("it ended before its size") : std::string(strerror(errno));
      got += size_t(n);
    }
    return std::string();
  };
  // The first bytes are judged before the rest is read.
  std::string fault = readUpTo(size_t(std::min<uint64_t>(size, 2)));
  if (!fault.empty())
    return refuse(fault, true);
  if (!beginsAsDict(data.data(), got))
    return refuse("it does not begin as bencoded data of a dictionary", false);
  fault = readUpTo(size_t(size));
  if (!fault.empty())
    return refuse(fault, true);
  close(fd);
  out.swap(data);
  why.clear();
  unreadable = false;
  return true;
}

// Accepts a value of any kind at the top, but fills digest only for a dictionary with an "info"
// key. Bytes after the value do not cause a failure.
bool IxBencode::parse(const IxBytes &data, IxBytes *digest)
{
  fault.clear();
  if (data.empty() || data.size() > UINT32_MAX)
    return false;
  const uint8_t *cur = data.data();
  uint32_t left = uint32_t(data.size());
  if (data[0] == 'd')
    return parseDict(cur, left, root, digest);
  return parseValue(cur, left, root);
}

// Like parse, but on the caller's own position, so the caller can see what is left after the
// value.
bool IxBencode::parseDigested(const uint8_t *&cur, uint32_t &left, IxParserVal &target, IxBytes *digest)
{
  if (depth == 0)
    fault.clear();
  if (left && *cur == 'd')
    return parseDict(cur, left, target, digest);
  return parseValue(cur, left, target);
}

bool IxBencode::parseValue(const uint8_t *&cur, uint32_t &left, IxParserVal &target)
{
  // Values inside a list or dictionary arrive with a depth of at least 1, so only a fresh
  // outermost call clears the earlier message.
  if (depth == 0)
    fault.clear();
  if (!cur || !left)
    return false;
  uint8_t c = *cur;
  if (c >= '0' && c <= '9')
    return parseString(cur, left, target);
  // Nested dictionaries get no digest, so an "info" key deeper in the tree is never hashed.
  if (c == 'd')
    return parseDict(cur, left, target, nullptr);
  if (c == 'i')
    return parseInt(cur, left, target);
  if (c == 'l')
    return parseList(cur, left, target);
  return false;
}

// Works on copies of the position, as the other bencode readers do, and moves cur and left only on
// success.
bool IxBencode::parseInt(const uint8_t *&cur, uint32_t &left, IxParserVal &target)
{
  if (!left || *cur != 'i')
    return false;
  const uint8_t *p = cur + 1;
  uint32_t l = left - 1;
  if (!l)
    return false;
  bool neg = false;
  if (*p == '-')
  {
    neg = true;
    p++, l--;
    if (!l)
      return false;
  }
  // The magnitude may reach 2^63 for a negative value only.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  const uint8_t *digits = p;
  uint64_t v = 0;
  bool outside = false;
  while (l && *p != 'e')
  {
    if (*p < '0' || *p > '9')
      return false;
    unsigned d = unsigned(*p - '0');
    // Tests for overflow before multiplying. With 922337203685477580 read and 8 next, the positive
    // limit gives 922337203685477579, so the number is outside; the negative limit gives
    // 922337203685477580, so it still fits.
    if (v > (limit - d) / 10)
      outside = true;
    else
      v = v * 10 + d;
    p++, l--;
  }
  if (!l)
    return false;
  // The scan ran on to the 'e' first, so malformed or cut-off digits fail without a message and
  // the message can show the number, up to 64 digits of it.
  if (outside)
  {
    std::string text((const char *)digits, std::min<size_t>(size_t(p - digits), 64));
    fault = "the integer " + std::string(neg ? "-" : "") + text + (size_t(p - digits) > 64 ? "..." : "") +
            " is outside the signed 64-bit range";
    return false;
  }
  // Negated as unsigned because a magnitude of 2^63 has no positive signed form; the cast then
  // gives the smallest 64-bit value.
  target.setInt(neg ? int64_t(0 - v) : int64_t(v));
  cur = p + 1;
  left = l - 1;
  return true;
}

// Reads "<digits>:" and checks that as many bytes follow. The result points into the input and is
// valid only as long as that buffer.
bool IxBencode::parseLength(const uint8_t *&cur, uint32_t &left, const uint8_t *&bytes, uint32_t &count)
{
  const uint8_t *p = cur;
  uint32_t l = left;
  uint64_t n = 0;
  uint32_t digits = 0;
  while (l && *p != ':')
  {
    if (*p < '0' || *p > '9')
      return false;
    n = n * 10 + uint64_t(*p - '0');
    // Checked after each digit, so n stays small enough that the next multiplication cannot
    // overflow 64 bits.
    if (n > UINT32_MAX)
      return false;
    digits++;
    p++, l--;
  }
  if (!l || !digits)
    return false;
  p++, l--; // ':'
  // Compared with what remains after the colon: "5:ab" has 2 bytes left and fails.
  if (n > l)
    return false;
  bytes = p;
  count = uint32_t(n);
  cur = p + n;
  left = l - uint32_t(n);
  return true;
}

bool IxBencode::parseString(const uint8_t *&cur, uint32_t &left, IxParserVal &target)
{
  const uint8_t *b = nullptr;
  uint32_t n = 0;
  const uint8_t *c = cur;
  uint32_t l = left;
  if (!parseLength(c, l, b, n))
    return false;
  // Copies the bytes out of the input, so the value does not depend on the buffer it was read
  // from.
  target.shareString(std::make_shared<IxParserVal::Bytes>(b, b + n));
  cur = c;
  left = l;
  return true;
}

bool IxBencode::parseList(const uint8_t *&cur, uint32_t &left, IxParserVal &target)
{
  if (!left || *cur != 'l')
    return false;
  DepthGuard g(depth);
  if (depth > MAX_DEPTH)
    return false;
  const uint8_t *p = cur + 1;
  uint32_t l = left - 1;
  if (!l)
    return false;
  auto arr = std::make_shared<IxParserVal::Array>();
  for (;;)
  {
    if (!l)
      return false;
    // Tested before each element, so "le" is an empty list; parseValue itself would refuse an 'e'.
    if (*p == 'e')
      break;
    IxParserVal v;
    if (!parseValue(p, l, v))
      return false;
    arr->push_back(v);
  }
  target.shareArray(arr);
  cur = p + 1;
  left = l - 1;
  return true;
}

// Keys are read with parseLength, so anything but a string fails there. Target and digest are set
// only once the closing 'e' is found.
bool IxBencode::parseDict(const uint8_t *&cur, uint32_t &left, IxParserVal &target, IxBytes *digest)
{
  if (!left || *cur != 'd')
    return false;
  DepthGuard g(depth);
  if (depth > MAX_DEPTH)
    return false;
  const uint8_t *p = cur + 1;
  uint32_t l = left - 1;
  if (!l)
    return false;
  auto dict = std::make_shared<IxParserVal::Dict>();
  IxBytes pendingDigest;
  bool haveDigest = false;
  for (;;)
  {
    if (!l)
      return false;
    if (*p == 'e')
      break;
    const uint8_t *kb = nullptr;
    uint32_t kn = 0;
    if (!parseLength(p, l, kb, kn) || !l)
      return false;
    // Remembers where the raw value begins, for the digest below.
    const uint8_t *vstart = p;
    uint32_t lbefore = l;
    IxParserVal v;
    if (!parseValue(p, l, v))
      return false;
    std::string key((const char *)kb, kn);
    // An insert that finds the key already present means a duplicate, and the whole parse fails
    // instead of choosing one of the values.
    if (!dict->emplace(key, v).second)
    {
      fault = "the key \"" + (key.size() > 64 ? key.substr(0, 64) + "..." : key) + "\" is given twice in one dictionary";
      return false;
    }
    if (digest && key == "info")
    {
      // Hashes the value's bytes as they stand in the input, not a rewritten form. In
      // "d4:infod1:ai1eee" left falls from 9 to 1 across the value, so the 8 bytes "d1:ai1ee" are
      // hashed.
      IxStr::sha1(vstart, lbefore - l, pendingDigest);
      haveDigest = true;
    }
  }
  // Without an "info" key the caller's digest is not touched, so it must not be taken as proof
  // that one was found.
  if (haveDigest)
    *digest = pendingDigest;
  target.shareDict(dict);
  cur = p + 1;
  left = l - 1;
  return true;
}

// Bencode writer

bool IxBencoder::toString(std::string &out) { return writeValue(out, root); }

bool IxBencoder::saveFile(const std::string &path)
{
  std::string text;
  if (!toString(text))
    return false;
  return IxFs::saveTextFile(path, text);
}

// Appends as it goes, like the JSON writer, so out holds a partial text after a failure.
bool IxBencoder::writeValue(std::string &out, const IxParserVal &v)
{
  if (v.isBool())
  {
    // Bencode has no boolean, so one is written as the integer 1 or 0 and reads back as an
    // integer.
    out += v.asBool() ? "i1e" : "i0e";
    return true;
  }
  if (v.isInt())
  {
    out += IxStr::format("i%llde", (long long)v.asInt());
    return true;
  }
  if (v.isString())
  {
    const auto &b = v.bytes();
    // The prefix counts bytes, not characters, and the bytes follow unescaped, so binary data
    // survives.
    out += IxStr::format("%zu:", b.size());
    out.append(b.begin(), b.end());
    return true;
  }
  if (v.isArray())
  {
    out += 'l';
    for (auto &it : v.arrayItems())
      if (!writeValue(out, it))
        return false;
    out += 'e';
    return true;
  }
  if (v.isDict())
  {
    out += 'd';
    for (auto &kv : v.dict())
    {
      out += IxStr::format("%zu:", kv.first.size());
      out += kv.first;
      if (!writeValue(out, kv.second))
        return false;
    }
    out += 'e';
    return true;
  }
  IxLog::printf("Value type incompatible with bencode");
  return false;
}
