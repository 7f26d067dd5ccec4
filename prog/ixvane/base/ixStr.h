/*
 * Supplies the shared text containers and the free functions that split, join, trim, replace,
 * hash, convert and match text. Input comes by reference, by pointer or as a borrowed IxTextView.
 * Results are returned, except where a reference parameter is filled in: out in sha1 and in two of
 * the converters, map in addIndexedFields.
 */
#pragma once
// Text containers and text helpers of the client library.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

using IxBytes = std::vector<uint8_t>;
using IxStrings = std::vector<std::string>;
using IxStringList = std::list<std::string>;
using IxStringSet = std::set<std::string>; // std::string orders bytes as unsigned, prefix first
using IxStringMap = std::map<std::string, std::string>;
using IxStringsList = std::vector<IxStrings>;
using U16String = std::u16string;

namespace IxStr
{
struct LessNoCase
{
  // Two strings of which neither sorts before the other are one element to IxStringSetNoCase, and
  // the spelling inserted first stays.
  bool operator()(const std::string &a, const std::string &b) const;
};
} // namespace IxStr
using IxStringSetNoCase = std::set<std::string, IxStr::LessNoCase>;

// Borrows its bytes: their owner must outlive the view and leave them in place, and no closing
// zero is promised, so size must travel with data.
struct IxTextView
{
  const char *data = nullptr;
  size_t size = 0;
  IxTextView() = default;
  IxTextView(const char *d, size_t n) : data(d), size(n) {}
  // Implicit, so a std::string fits where a view is wanted; a view kept from a temporary string
  // dangles after the full expression.
  IxTextView(const std::string &s) : data(s.data()), size(s.size()) {}
};

namespace IxStr
{
bool startsWith(const void *data, size_t len, const char *text);
bool startsWith(const char *text, const char *prefix);

IxStrings split(const std::string &s, char sep);
IxStrings split(const std::string &s, const std::string &sep);
IxStrings split(IxTextView s, char sep);
// A set keeps one copy of equal parts in sorted order, so repeats and the original order are lost.
IxStringSet splitToSet(const std::string &s, char sep);
IxStringSet splitToSet(const std::string &s, const std::string &sep);

std::string join(const IxStrings &v, const std::string &sep);
std::string join(const IxStrings &v, const std::string &sep, size_t start, int count);
std::string join(const IxStrings &v, char sep);
std::string join(const IxStrings &v, char sep, size_t start, int count);
std::string join(const IxStringList &v, const std::string &sep);
std::string join(const IxStringList &v, char sep);
std::string join(const IxStringSet &v, const std::string &sep);
std::string join(const IxStringSet &v, char sep);
std::string join(const IxStringSetNoCase &v, const std::string &sep);
std::string join(const IxStringSetNoCase &v, char sep);

std::string trim(const std::string &s);
std::string trim(IxTextView s);

std::string replaceAll(const std::string &s, const std::string &what, const std::string &with);
std::string replaceCharWith(const std::string &s, char c, const std::string &with);
std::string replaceChar(const std::string &s, char c, char with);
U16String replaceAll(const U16String &s, const U16String &what, const U16String &with);
U16String replaceCharWith(const U16String &s, char16_t c, const U16String &with);
// A char16_t is one UTF-16 unit. A character above U+FFFF takes two, so it needs replaceAll with
// strings instead.
U16String replaceChar(const U16String &s, char16_t c, char16_t with);

std::string toHex(const void *data, size_t len);
const uint8_t *sha1(const void *data, size_t len, IxBytes &out);
std::string sha1Hex(const void *data, size_t len);

std::string formatSize(int64_t v, const char *u1, const char *u2, const char *u3, const char *u4);

std::string quoteArg(const char *arg);
std::string joinArgs(const char *const *argv, int count, int first);

bool addIndexedFields(IxStringMap &map, const char *base, const char *const *texts, unsigned count);

std::string utf16ToUtf8(const U16String &s);
void utf16ToUtf8(const U16String &s, std::string &out);
std::string utf16ToUtf8(const char16_t *begin, const char16_t *end);
U16String utf8ToUtf16(const std::string &s);
void utf8ToUtf16(const std::string &s, U16String &out);

// The map holds one value per key, sorted by key, so the order of the lines does not survive.
IxStringMap parseKeyValueLines(IxTextView text);
IxStringsList parseRows(IxTextView text);

// Case-insensitive helpers (ASCII letters only) and the wildcard match.
bool equalsNoCase(const std::string &a, const std::string &b);
bool lessNoCase(const std::string &a, const std::string &b);
bool wildcardMatch(const std::string &text, const std::string &pattern);
bool wildcardMatchRaw(const std::string &text, const std::string &pattern);

// printf into a new string, no length limit.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
} // namespace IxStr
