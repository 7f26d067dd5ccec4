// UTF-16 and UTF-8 texts of the page engine's call table.
#include "platform/sciter/sciterText.h"

#include <stdint.h>

void utf16ToUtf8(const char16_t *s, size_t n, std::string &out)
{
  // The source must not lie inside out, which is emptied before the first read.
  out.clear();
  out.reserve(n);
  for (size_t i = 0; i < n; i++)
  {
    uint32_t c = s[i];
    // The bound is tested before the next unit is read. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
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

void utf8ToUtf16(const char *text, size_t n, std::u16string &out)
{
  out.clear();
  // Enough for any input: no sequence yields more units than it has bytes.
  out.reserve(n);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  for (size_t i = 0; i < n;)
  {
    uint32_t c = p[i];
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // A longer sequence must end within n, so the loop below stays inside the input.
    bool ok = extra >= 0 && i + extra < n + (extra == 0);
    for (int k = 1; ok && k <= extra; k++)
      ok = (p[i + k] & 0xC0) == 0x80;
    if (!ok)
    {
      out += u'\xFFFD';
      // Skips one byte only, so a character after a broken lead survives: E2 41 gives U+FFFD, then
      // A.
      i++;
      continue;
    }
    // Drops the lead byte's length bits: E2 has extra 2, so the mask 0x0F leaves 2.
    if (extra)
      c &= 0x3F >> extra;
    for (int k = 1; k <= extra; k++)
      c = c << 6 | (p[i + k] & 0x3F);
    i += extra + 1;
    if (c >= 0x10000)
      out += char16_t(0xD800 + ((c - 0x10000) >> 10)), out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    else
      out += char16_t(c);
  }
}
