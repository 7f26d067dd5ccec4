#pragma once
// Building blocks of the package signature, shared with the signing tool; launcher code calls zipSign.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

static constexpr size_t ZIP_END_RECORD_SIZE = 22;
// Largest end record with the largest comment, plus one.
static constexpr size_t ZIP_TAIL_MAX = 65558;
static constexpr size_t ZIP_HASH_CHUNK = 65536;
static constexpr size_t SHA256_SIZE = 32;
static constexpr char ZIP_SIGN_PREFIX[] = "zipsign:";
static constexpr size_t ZIP_SIGN_PREFIX_LEN = 8;

struct ZipCommentPos
{
  int64_t pos = 0; // offset of the comment-length field
  std::vector<uint8_t> comment;
};

bool findZipCommentPos(const uint8_t *tail, size_t size, int64_t tail_offset, ZipCommentPos &out);
bool readZipTail(FILE *f, const char *path, ZipCommentPos &out);
bool hashZipBody(FILE *f, const char *path, int64_t body_size, uint8_t digest[SHA256_SIZE]);
bool hashZipBuffer(const uint8_t *data, size_t body_size, uint8_t digest[SHA256_SIZE]);
bool decodeZipSign(const std::vector<uint8_t> &comment, const char *name, std::vector<uint8_t> &sign);
bool verifyZipSign(const std::vector<uint8_t> &sign, const uint8_t digest[SHA256_SIZE], const char *name,
  const std::string &pubkey_pem);
// The OpenSSL failure line shared by the check and the signing.
void logZipSignOpenSslError(const char *name);

size_t base64EncodedSize(size_t n);
size_t base64Encode(const uint8_t *data, size_t n, char *buf, size_t buf_size);
size_t base64DecodedSize(const char *text, size_t len);
bool base64IsValid(const char *text, size_t len);
size_t base64Decode(const char *text, size_t len, uint8_t *buf, size_t buf_size);
