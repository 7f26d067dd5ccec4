/*
 * Turns UTF-16 units into UTF-8 in one pass, replacing what the output string held and going by
 * the given length, so embedded NULs survive.
 */
#include "launcher/window/utf16Text.h"

#include <stdint.h>

void utf16ToUtf8(const char16_t *s, size_t n, std::string &out)
{
  out.clear();
  for (size_t i = 0; i < n; i++)
  {
    uint32_t c = s[i];
    // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80)
      out += char(c);
    else if (c < 0x800)
      out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
    else if (c < 0x10000)
      out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
    else
      out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 0x3F)), out += char(0x80 | (c >> 6 & 0x3F)),
        out += char(0x80 | (c & 0x3F));
  }
}
