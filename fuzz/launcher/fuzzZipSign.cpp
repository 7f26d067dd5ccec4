// Signed packages as they could arrive: any bytes as a whole zip (no signature this fuzzer can
// forge passes the built-in key), the end-record search and the comment's signature decoding.
#include "launcher/scriptApi/zipSign.h"
#include "launcher/scriptApi/zipSignParts.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void fail(const char *what)
{
  fprintf(stderr, "ZIP SIGN CHECK FAILED: %s\n", what);
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 20))
    return 0;
  std::vector<uint8_t> bytes(data, data + size);
  if (verifyZipBuffer(bytes))
    fail("an unsigned buffer passed the check");

  ZipCommentPos pos;
  if (findZipCommentPos(data, size, 1000, pos))
  {
    if (pos.pos < 1000 + 20 || size_t(pos.pos - 1000) + 2 + pos.comment.size() != size)
      fail("the comment does not end the buffer");
    std::vector<uint8_t> sign;
    if (decodeZipSign(pos.comment, "fuzz", sign))
    {
      // The decoded signature encodes back to the comment's text, up to the unchecked
      // low bits of the last character before the padding.
      std::vector<char> text(base64EncodedSize(sign.size()) + 1);
      size_t n = base64Encode(sign.data(), sign.size(), text.data(), text.size());
      if (n != pos.comment.size() - ZIP_SIGN_PREFIX_LEN)
        fail("the signature length does not match its text");
    }
  }

  // Base64 round trip over the raw bytes.
  std::vector<char> text(base64EncodedSize(size) + 1);
  size_t n = base64Encode(data, size, text.data(), text.size());
  if (size && (n != text.size() - 1 || !base64IsValid(text.data(), n)))
    fail("encoded text is not valid");
  if (size)
  {
    std::vector<uint8_t> back(base64DecodedSize(text.data(), n));
    if (back.size() != size || base64Decode(text.data(), n, back.data(), back.size()) != size ||
        memcmp(back.data(), data, size) != 0)
      fail("base64 round trip changed the bytes");
  }
  return 0;
}
