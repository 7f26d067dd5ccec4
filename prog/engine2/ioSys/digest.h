#pragma once
// Incremental MD5 and SHA-1 digests on OpenSSL EVP.
#include <stdint.h>

#include <string>

struct evp_md_ctx_st;

struct Md5Context
{
  evp_md_ctx_st *evp = nullptr;
  uint32_t bits[2] = {0, 0}; // message bits so far, low word first

  Md5Context() = default;
  Md5Context(const Md5Context &) = delete;
  Md5Context &operator=(const Md5Context &) = delete;
  ~Md5Context();
};

struct Sha1Context
{
  evp_md_ctx_st *evp = nullptr;
  uint32_t bytes[2] = {0, 0}; // bytes passed to update, low word first

  Sha1Context() = default;
  Sha1Context(const Sha1Context &) = delete;
  Sha1Context &operator=(const Sha1Context &) = delete;
  ~Sha1Context();
};

void md5_ctx_init(Md5Context &ctx);
void md5_ctx_update(Md5Context &ctx, const void *data, int length);
void md5_ctx_final(Md5Context &ctx, unsigned char digest[16]);
// Feeds one 64-byte block (one compression step when the context is block-aligned).
void md5_transform(Md5Context &ctx, const void *block);

void sha1_ctx_init(Sha1Context &ctx);
void sha1_ctx_update(Sha1Context &ctx, const void *data, int length);
void sha1_ctx_final(Sha1Context &ctx, unsigned char digest[20]);
void sha1_digest(const void *data, int length, unsigned char digest[20]);

// One-call MD5 (convenience for image checks).
void md5_digest(const void *data, int length, unsigned char digest[16]);

// The MD5 digest of TEXT as 32 lower-case hexadecimal digits; 32 "0" for a missing or empty text.
std::string hash16ToHex(const char *text);
