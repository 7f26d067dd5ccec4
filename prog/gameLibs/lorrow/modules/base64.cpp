// Decoding reads the text up to its first zero byte or '='; line feeds and spaces
// between characters are skipped.
// Lenient, unlike the decoders of "b64://" file names and package signatures: a script gets
// bytes for any text it hands in, never an error.
#include "gameLibs/lorrow/modules/base64.h"

#include <string.h>
#include <vector>

namespace
{
const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct ReverseTable
{
  unsigned char v[256] = {};
  ReverseTable()
  {
    for (int i = 0; i < 64; i++)
      v[(unsigned char)ALPHABET[i]] = (unsigned char)i;
  }
};

const unsigned char *reverse_table()
{
  static const ReverseTable t;
  return t.v;
}

inline bool is_end(char c) { return c == 0 || c == '='; }
inline bool is_skipped(char c) { return c == '\n' || c == ' '; }
} // namespace

void Base64::encode(const void *data, uint32_t count)
{
  const unsigned char *p = static_cast<const unsigned char *>(data);
  buf.clear();
  buf.reserve((uint64_t(count) * 4 + 12) / 3 + 2);
  uint32_t i = 0;
  for (; i + 3 <= count; i += 3)
  {
    uint32_t g = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    const char out[4] = {ALPHABET[g >> 18], ALPHABET[(g >> 12) & 63], ALPHABET[(g >> 6) & 63], ALPHABET[g & 63]};
    buf.append(out, 4);
  }
  if (count - i == 1)
  {
    uint32_t g = uint32_t(p[i]) << 16;
    const char out[4] = {ALPHABET[g >> 18], ALPHABET[(g >> 12) & 63], '=', '='};
    buf.append(out, 4);
  }
  else if (count - i == 2)
  {
    uint32_t g = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    const char out[4] = {ALPHABET[g >> 18], ALPHABET[(g >> 12) & 63], ALPHABET[(g >> 6) & 63], '='};
    buf.append(out, 4);
  }
}

void Base64::setText(const char *text) { buf.assign(text ? text : ""); }

uint32_t Base64::decodedSize() const
{
  // the text up to its first zero byte, as a zero-terminated buffer holds it
  size_t len = strnlen(buf.data(), buf.size());
  size_t pad = 0;
  while (pad < len && buf[len - 1 - pad] == '=')
    pad++;
  return uint32_t((3 * uint64_t(len) - 3 * uint64_t(pad)) / 4);
}

void Base64::decode(std::string &out) const
{
  out.clear();
  uint32_t size = decodedSize();
  if (size == 0)
    return;
  const unsigned char *rev = reverse_table();
  std::vector<unsigned char> bytes(size_t(size) + 1);
  uint32_t n = 0;
  unsigned char group[4] = {0, 0, 0, 0};
  int k = 0;
  const char *s = buf.c_str();
  for (size_t i = 0; !is_end(s[i]) && n < size; i++)
  {
    if (is_skipped(s[i]))
      continue;
    group[k++] = rev[(unsigned char)s[i]];
    // complete when full, or when the text ends right after this character
    if (k < 4 && !is_end(s[i + 1]))
      continue;
    const unsigned char b[3] = {(unsigned char)(group[0] << 2 | group[1] >> 4), (unsigned char)(group[1] << 4 | group[2] >> 2),
      (unsigned char)(group[2] << 6 | group[3])};
    for (int j = 0; j < k - 1 && n < size; j++)
      bytes[n++] = b[j];
    k = 0;
    memset(group, 0, sizeof(group));
  }
  size_t keep = strnlen(reinterpret_cast<const char *>(bytes.data()), n);
  out.assign(reinterpret_cast<const char *>(bytes.data()), keep);
}
