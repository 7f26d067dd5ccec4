// Base64 codec (RFC 4648 alphabet, '=' padding) of the "base64" module. Decoding never
// fails: callers rely on that, so bytes outside the alphabet count as zero bits.
#pragma once

#include <stdint.h>
#include <string>

class Base64
{
public:
  // Replaces the buffer with the Base64 text of the COUNT bytes at DATA (no line breaks).
  void encode(const void *data, uint32_t count);
  // Replaces the buffer with a copy of TEXT.
  void setText(const char *text);
  // Byte count the buffer's text decodes to at most.
  uint32_t decodedSize() const;
  // Decodes the buffer into OUT: the bytes up to the first zero byte (empty when the first is zero).
  void decode(std::string &out) const;

  const char *text() const { return buf.c_str(); }
  uint32_t length() const { return uint32_t(buf.size()); }

private:
  std::string buf;
};
