// Signed packages as they could arrive: any bytes as a whole zip (no signature this fuzzer can
// forge passes the built-in key), the end-record search and the comment's signature decoding.
// With SK_FUZZ_SIGN=1 in the environment every input that has a zip end record is first signed
// with the build's test key, so the check passes and the package's contents reach the mount.
#include "launcher/base/fileManager.h"
#include "launcher/base/zipSign.h"
#include "launcher/base/zipSignParts.h"
#include "tools/zipsign/zipSigner.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

static void fail(const char *what)
{
  fprintf(stderr, "ZIP SIGN CHECK FAILED: %s\n", what);
  abort();
}

static bool signMode()
{
  static const bool on = [] {
    const char *v = getenv("SK_FUZZ_SIGN");
    return v && *v == '1' && *SK_LAUNCHER_TEST_PRIVKEY;
  }();
  return on;
}

// Signs BYTES with the test key through a file; false when the signer finds no end record.
static bool signWithTestKey(std::vector<uint8_t> &bytes)
{
  static const std::string path = [] {
    char tmpl[] = "/tmp/sk_fuzz_zipsign.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0)
      close(fd);
    return std::string(tmpl);
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)bytes.data(), std::streamsize(bytes.size()));
  }
  if (!signZipFile(path.c_str(), SK_LAUNCHER_TEST_PRIVKEY))
    return false;
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

static void mountSigned(std::vector<uint8_t> &bytes)
{
  if (!signWithTestKey(bytes))
    return;
  if (!verifyZipBuffer(bytes))
    fail("a buffer signed with the test key does not pass the check");
  FileManager fm(true, false);
  if (!fm.mountZipData("", bytes))
    return;
  for (auto &f : fm.files)
  {
    MemGeneralLoadCB *r = fm.getFile(f.first.c_str());
    if (!r)
      fail("a mounted name is not found again");
    // The bytes' XOR is stored to a volatile, so no read of them (each checked by the sanitizer) is optimised away.
    uint8_t sum = 0;
    for (int64_t i = 0; i < r->dataSize(); i++)
      sum ^= ((const uint8_t *)r->getData())[i];
    volatile uint8_t sink = sum;
    (void)sink;
    delete fm.readText(r, true);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 20))
    return 0;
  std::vector<uint8_t> bytes(data, data + size);
  if (signMode())
  {
    mountSigned(bytes);
    return 0;
  }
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
