// Package signature checks. Every failure logs one line naming the package and answers false.
#include "launcher/base/zipSign.h"
#include "launcher/base/zipSignParts.h"

#include "engine2/base/debugLog.h"

#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

// Proves that a zip package was signed by the holder of a key's private half. The end record is
// located from the back of the file or buffer, its comment is decoded into signature bytes, and
// everything before the comment-length field is hashed with SHA-256 and checked against the
// signature. File and memory packages differ only in how they find the tail and hash the body;
// decoding and the RSA check are shared. The steps run in that order because the position found
// first bounds the hash. Base64 helpers close the file, and decoding relies on validation having
// passed.
const std::string &launcherPublicKeyPem()
{
  static const std::string pem(launcherPublicKeyText());
  return pem;
}

// Searches backwards, so the match nearest the end wins. tail_offset is where the buffer starts
// within the package and turns the index into an absolute position.
bool findZipCommentPos(const uint8_t *tail, size_t size, int64_t tail_offset, ZipCommentPos &out)
{
  if (size < ZIP_END_RECORD_SIZE + 1)
    return false;
  // The first byte is never a candidate.
  for (size_t i = size - ZIP_END_RECORD_SIZE; i >= 1; --i)
  {
    if (tail[i] == 'P' && tail[i + 1] == 'K' && tail[i + 2] == 5 && tail[i + 3] == 6)
    {
      // Skips the 20 bytes before the comment-length field. Signing changes that field and the
      // comment, so the signed body must stop here: in a 1000-byte package with a 108-byte comment
      // the record starts at 870 and pos is 890.
      out.pos = tail_offset + int64_t(i) + 20;
      // Takes all bytes to the end of the buffer, so anything appended to the package counts as
      // signature text and must pass the Base64 check too.
      out.comment.assign(tail + i + ZIP_END_RECORD_SIZE, tail + size);
      return true;
    }
  }
  debug("Couldn't find comment position in .zip");
  return false;
}

bool readZipTail(FILE *f, const char *path, ZipCommentPos &out)
{
  if (fseeko(f, 0, SEEK_END) != 0)
  {
    debug("Couldn't set file pos in %s, error %d", path, errno);
    return false;
  }
  off_t size = ftello(f);
  if (size < 0)
  {
    debug("Couldn't get file %s size, error %d", path, errno);
    return false;
  }
  // At least 23 bytes are needed, matching the minimum of findZipCommentPos, which never tests
  // index 0.
  if (size <= off_t(ZIP_END_RECORD_SIZE))
  {
    debug("File %s size too small", path);
    return false;
  }
  // Only the stretch that can hold the end record is read: a 100000-byte file gives 65558 bytes
  // from offset 34442.
  size_t tail_size = size_t(size) < ZIP_TAIL_MAX ? size_t(size) : ZIP_TAIL_MAX;
  int64_t tail_offset = int64_t(size) - int64_t(tail_size);
  if (fseeko(f, off_t(tail_offset), SEEK_SET) != 0)
  {
    debug("Couldn't set file pos in %s, error %d", path, errno);
    return false;
  }
  std::vector<uint8_t> tail(tail_size);
  if (fread(tail.data(), 1, tail_size, f) != tail_size)
  {
    debug("Couldn't read file %s, error %d", path, errno);
    return false;
  }
  if (!findZipCommentPos(tail.data(), tail_size, tail_offset, out))
  {
    debug(".zip file %s seems invalid", path);
    return false;
  }
  return true;
}

// Hashes the first body_size bytes in chunks, so memory use stays fixed for large packages; 150000
// bytes are read as 65536, 65536 and 18928. The digest is meaningful only when the answer is true.
bool hashZipBody(FILE *f, const char *path, int64_t body_size, uint8_t digest[SHA256_SIZE])
{
  if (fseeko(f, 0, SEEK_SET) != 0)
  {
    debug("Couldn't set file pos in %s, error %d", path, errno);
    return false;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // A failed allocation leaves ok false, which skips the loop and the final step; freeing a null
  // context is harmless.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::vector<uint8_t> chunk(ZIP_HASH_CHUNK);
  for (int64_t left = body_size; ok && left > 0;)
  {
    size_t want = left < int64_t(ZIP_HASH_CHUNK) ? size_t(left) : ZIP_HASH_CHUNK;
    if (fread(chunk.data(), 1, want, f) != want)
    {
      debug("Couldn't read .zip file %s, error %d", path, errno);
      ok = false;
      break;
    }
    ok = EVP_DigestUpdate(ctx, chunk.data(), want) == 1;
    left -= int64_t(want);
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == SHA256_SIZE;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool hashZipBuffer(const uint8_t *data, size_t body_size, uint8_t digest[SHA256_SIZE])
{
  unsigned int len = 0;
  return EVP_Digest(data, body_size, digest, &len, EVP_sha256(), nullptr) == 1 && len == SHA256_SIZE;
}

// Turns the zip comment into raw signature bytes. The comment is not zero-terminated, so every
// step works with explicit lengths.
bool decodeZipSign(const std::vector<uint8_t> &comment, const char *name, std::vector<uint8_t> &sign)
{
  if (comment.size() <= ZIP_SIGN_PREFIX_LEN)
  {
    debug("Couldn't verify %s: sign too short", name);
    return false;
  }
  if (memcmp(comment.data(), ZIP_SIGN_PREFIX, ZIP_SIGN_PREFIX_LEN) != 0)
  {
    debug("Couldn't verify %s: unexpected sign form", name);
    return false;
  }
  const char *text = (const char *)comment.data() + ZIP_SIGN_PREFIX_LEN;
  size_t len = comment.size() - ZIP_SIGN_PREFIX_LEN;
  if (!base64IsValid(text, len))
  {
    debug("Couldn't verify %s: invalid sign", name);
    return false;
  }
  // Sized first because base64Decode writes nothing into a buffer that is too small. A 256-byte
  // signature arrives as 344 characters ending in two pads: 344 / 4 * 3 - 2 = 256.
  sign.resize(base64DecodedSize(text, len));
  sign.resize(base64Decode(text, len, sign.data(), sign.size()));
  return true;
}

// Logs the oldest queued error, then empties the queue so the rest cannot show up in a later
// report.
void logZipSignOpenSslError(const char *name)
{
  unsigned long code = ERR_get_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  debug("Couldn't verify %s, OpenSSL error %u %s", name, (unsigned)code, text);
  ERR_clear_error();
}

bool verifyZipSign(const std::vector<uint8_t> &sign, const uint8_t digest[SHA256_SIZE], const char *name,
  const std::string &pubkey_pem)
{
  // Errors left by earlier OpenSSL calls would otherwise be logged as the reason for this failure.
  ERR_clear_error();
  // The key is read anew for each check: nothing is cached between packages.
  BIO *bio = BIO_new_mem_buf(pubkey_pem.data(), int(pubkey_pem.size()));
  EVP_PKEY *key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  bool ok = false;
  // An unreadable key or one of another type skips the check and ends in the failure branch below.
  if (key && EVP_PKEY_is_a(key, "RSA"))
  {
    // PKCS #1 v1.5 over a given SHA-256 digest: the bytes of RSA_verify with NID_sha256.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Each call must answer exactly 1: EVP_PKEY_verify gives 0 for a mismatch and may give a
    // negative value for other errors, which a plain truth test would accept.
    ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx, sign.data(), sign.size(), digest, SHA256_SIZE) == 1;
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  if (!ok)
  {
    logZipSignOpenSslError(name);
    return false;
  }
  debug("%s sign match", name);
  return true;
}

bool verifyZipFileWithKey(const char *path, const std::string &pubkey_pem)
{
  FILE *f = fopen(path, "rb");
  if (!f)
  {
    debug("Couldn't open file %s, error %d", path, errno);
    return false;
  }
  ZipCommentPos cp;
  std::vector<uint8_t> sign;
  uint8_t digest[SHA256_SIZE];
  // The signature is decoded before the body is hashed, so an unsigned package is refused without
  // reading it whole. Whichever step fails, control still reaches fclose.
  bool ok = readZipTail(f, path, cp) && decodeZipSign(cp.comment, path, sign) && hashZipBody(f, path, cp.pos, digest) &&
            verifyZipSign(sign, digest, path, pubkey_pem);
  fclose(f);
  return ok;
}

bool verifyZipFile(const char *path) { return verifyZipFileWithKey(path, launcherPublicKeyPem()); }

// The whole buffer serves as the tail, so its offset is 0 and cp.pos is directly the number of
// bytes to hash.
bool verifyZipBuffer(const std::vector<uint8_t> &bytes)
{
  static const char name[] = ".zip";
  ZipCommentPos cp;
  std::vector<uint8_t> sign;
  uint8_t digest[SHA256_SIZE];
  return findZipCommentPos(bytes.data(), bytes.size(), 0, cp) && decodeZipSign(cp.comment, name, sign) &&
         hashZipBuffer(bytes.data(), size_t(cp.pos), digest) && verifyZipSign(sign, digest, name, launcherPublicKeyPem());
}

// Base64 of RFC 4648: standard alphabet, "=" padding, no line breaks. Strict, unlike the script module's
// and the engine's lenient decoders: a signature that is not exact Base64 is refused, never read as other bytes.
static const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a character, or -1 outside the alphabet; "=" is outside it, so callers
// treat padding separately.
static int b64_value(unsigned char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// Rounds up to whole groups of three before multiplying: 4 bytes give 6 / 3 * 4 = 8 characters.
size_t base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }

// Answers 0 when the buffer cannot hold the text. The closing zero is written only if there is
// room beyond it and is not counted. The single byte 0x4D becomes "TQ==".
size_t base64Encode(const uint8_t *data, size_t n, char *buf, size_t buf_size)
{
  size_t out_len = base64EncodedSize(n);
  if (buf_size < out_len)
    return 0;
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3)
  {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < n)
      v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n)
      v |= data[i + 2];
    buf[o++] = b64_alphabet[(v >> 18) & 63];
    buf[o++] = b64_alphabet[(v >> 12) & 63];
    buf[o++] = i + 1 < n ? b64_alphabet[(v >> 6) & 63] : '=';
    buf[o++] = i + 2 < n ? b64_alphabet[v & 63] : '=';
  }
  if (buf_size > out_len)
    buf[out_len] = 0;
  return out_len;
}

// Reads only the length and the last two characters; 0 means empty text or a length that is not a
// multiple of 4.
size_t base64DecodedSize(const char *text, size_t len)
{
  if (len == 0 || len % 4 != 0)
    return 0;
  size_t n = len / 4 * 3;
  if (text[len - 1] == '=')
    n -= text[len - 2] == '=' ? 2 : 1;
  return n;
}

// Allows "=" only as the last character or the last two, so "TQ==" passes and "TQ=A" does not.
bool base64IsValid(const char *text, size_t len)
{
  if (len == 0 || len % 4 != 0)
    return false;
  // Stops before the last two characters, the only places where padding may stand.
  for (size_t i = 0; i + 2 < len; i++)
    if (b64_value((unsigned char)text[i]) < 0)
      return false;
  bool last_pad = text[len - 1] == '=';
  bool second_pad = text[len - 2] == '=';
  if (second_pad && !last_pad)
    return false;
  if (!second_pad && b64_value((unsigned char)text[len - 2]) < 0)
    return false;
  return last_pad || b64_value((unsigned char)text[len - 1]) >= 0;
}

size_t base64Decode(const char *text, size_t len, uint8_t *buf, size_t buf_size)
{
  size_t out_len = base64DecodedSize(text, len);
  if (out_len == 0 || buf_size < out_len)
    return 0;
  size_t o = 0;
  for (size_t i = 0; i < len; i += 4)
  {
    // Unchecked characters (callers check first) decode as zero bits, never out of bounds.
    auto val = [&](size_t k) {
      int v = b64_value((unsigned char)text[i + k]);
      return uint32_t(v < 0 ? 0 : v);
    };
    uint32_t v = val(0) << 18 | val(1) << 12 | val(2) << 6 | val(3);
    uint8_t bytes[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    // Bytes that stand for padding are dropped by the out_len limit: "TQ==" unpacks to 0x4D, 0, 0
    // but has a decoded size of 1, so only 0x4D is stored.
    for (int k = 0; k < 3 && o < out_len; k++)
      buf[o++] = bytes[k];
  }
  return o;
}
