#pragma once
// The page engine's texts are UTF-16; its host and its document model work in UTF-8. One rule both ways:
// a surrogate pair joins into one character, a lone surrogate reads as U+FFFD, and a UTF-8 byte that
// starts no whole sequence reads as U+FFFD on its own.
#include <stddef.h>
#include <string>

void utf16ToUtf8(const char16_t *s, size_t n, std::string &out);
inline std::string utf16ToUtf8(const char16_t *s, size_t n)
{
  std::string out;
  utf16ToUtf8(s, n, out);
  return out;
}
inline std::string utf16ToUtf8(const std::u16string &s) { return utf16ToUtf8(s.data(), s.size()); }

void utf8ToUtf16(const char *s, size_t n, std::u16string &out);
inline std::u16string utf8ToUtf16(const std::string &s)
{
  std::u16string out;
  utf8ToUtf16(s.data(), s.size(), out);
  return out;
}
