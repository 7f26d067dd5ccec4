// Base64 codec of the "base64" module: decoding any text never fails and never yields more
// than the decoded size or a zero byte; encoded bytes decode back to themselves.
#include "gameLibs/lorrow/modules/base64.h"
#include "fuzzCheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void check(bool ok, const char *what) { fuzzCheck(ok, "BASE64 CHECK FAILED", what); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 20))
    return 0;
  std::string text(reinterpret_cast<const char *>(data), size); // zero-terminated by the string
  Base64 codec;
  codec.setText(text.c_str());
  std::string out;
  codec.decode(out);
  check(out.size() <= codec.decodedSize(), "decoded more than the size");
  check(out.find('\0') == std::string::npos, "zero byte in the result");

  // encoding the bytes before the first zero and decoding gives them back
  std::string bytes(text.c_str());
  codec.encode(bytes.data(), uint32_t(bytes.size()));
  check(codec.length() % 4 == 0 && codec.length() <= (bytes.size() * 4 + 12) / 3 + 2, "encoded length");
  std::string back;
  codec.decode(back);
  check(back == bytes, "round trip");
  return 0;
}
