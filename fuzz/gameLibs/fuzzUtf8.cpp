// The "utf8" text class over any bytes: the kept text is well-formed and a prefix of the input,
// and every answer (cuts, translations, searches) stays well-formed and inside the text.
// Input: text, from, to and a search text separated by 0xFF bytes (never part of UTF-8); the
// last four bytes pick the cut bounds and the search start.
#include "gameLibs/lorrow/modules/bindUtf8.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using bindlorrow::Utf8;
using bindlorrow::utf8_valid_prefix;

static void fail(const char *what)
{
  fprintf(stderr, "UTF8 CHECK FAILED: %s\n", what);
  abort();
}

static bool wellFormed(const char *s) { return utf8_valid_prefix(s, strlen(s)) == strlen(s); }

static int countChars(const char *s)
{
  int n = 0;
  for (const unsigned char *p = (const unsigned char *)s; *p; p++)
    n += (*p & 0xC0) != 0x80;
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 4 || size > 4096)
    return 0;
  int8_t a = int8_t(data[size - 4]), b = int8_t(data[size - 3]), c = int8_t(data[size - 2]);
  bool twoBounds = data[size - 1] & 1;
  std::vector<std::string> parts(1);
  for (size_t i = 0; i + 4 < size; i++)
  {
    if (data[i] == 0xFF && parts.size() < 4)
      parts.emplace_back();
    else if (data[i])
      parts.back() += char(data[i]);
  }
  parts.resize(4);
  const std::string &text = parts[0];

  Utf8 u(text.c_str());
  std::string kept = u.str();
  if (!wellFormed(kept.c_str()) || text.compare(0, kept.size(), kept) != 0)
    fail("the kept text is not a well-formed prefix");
  if (utf8_valid_prefix(text.c_str(), text.size()) != kept.size())
    fail("the kept text is not the longest well-formed prefix");
  int count = u.charCount();
  if (count != countChars(kept.c_str()))
    fail("the character count is wrong");

  std::string cut = twoBounds ? u.slice(a, b) : u.slice(a);
  if (!wellFormed(cut.c_str()) || kept.find(cut) == std::string::npos)
    fail("a cut is not a well-formed part of the text");
  if (countChars(cut.c_str()) > count)
    fail("a cut is longer than the text");

  std::string tr = u.strtr(parts[1].c_str(), parts[2].c_str());
  if (!wellFormed(tr.c_str()))
    fail("a translation is not well-formed");
  if (u.str() != kept)
    fail("a translation changed the text");

  const std::string &sub = parts[3];
  int64_t at = u.indexOf(sub.c_str(), c);
  if (at < -1 || at > count)
    fail("a search answered outside the text");
  if (at >= 0 && wellFormed(sub.c_str()))
  {
    std::string found = u.slice(int32_t(at), int32_t(at + countChars(sub.c_str())));
    if (found != sub)
      fail("a search answer does not hold the searched text");
  }
  return 0;
}
