#pragma once
// Texts of the HTML engine arrive as UTF-16; the launcher works in UTF-8.
#include <stddef.h>
#include <string>

// Surrogate pairs join into one character; a lone surrogate is written as its own code.
void utf16ToUtf8(const char16_t *s, size_t n, std::string &out);
inline std::string utf16ToUtf8(const char16_t *s, size_t n)
{
  std::string out;
  utf16ToUtf8(s, n, out);
  return out;
}
