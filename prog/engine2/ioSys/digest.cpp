// MD5 and SHA-1 digest contexts on OpenSSL EVP.
#include "engine2/ioSys/digest.h"
#include <openssl/evp.h>
#include "engine2/base/fatalError.h"

#include <stdio.h>
#include <string.h>

namespace
{
// The digest contexts cannot report failures; a missing algorithm or no memory is unrecoverable.
[[noreturn]] void digest_failed(const char *what) { SK_FATAL("digest failure in %s", what); }

// Takes the pointer by reference so the context allocated on first use is stored in the caller's
// struct. A later call reuses that context and restarts the message.
void evp_start(evp_md_ctx_st *&evp, const EVP_MD *md)
{
  if (!evp && !(evp = EVP_MD_CTX_new()))
    digest_failed("EVP_MD_CTX_new");
  if (!EVP_DigestInit_ex(evp, md, nullptr))
    digest_failed("EVP_DigestInit_ex");
}

void evp_update(evp_md_ctx_st *evp, const void *data, int length)
{
  // The length check must come before the cast below: a negative length turned into size_t would
  // become a huge count.
  if (!evp || length <= 0)
    return;
  if (!EVP_DigestUpdate(evp, data, (size_t)length))
    digest_failed("EVP_DigestUpdate");
}

// DIGEST must have room for the algorithm's full output: 16 bytes for MD5, 20 for SHA-1.
void evp_final(evp_md_ctx_st *&evp, const EVP_MD *md, unsigned char *digest)
{
  // With no update before it, this yields the digest of an empty message.
  if (!evp)
    evp_start(evp, md);
  unsigned len = 0;
  if (!EVP_DigestFinal_ex(evp, digest, &len))
    digest_failed("EVP_DigestFinal_ex");
  // re-arm so that a later update starts a new message instead of failing
  if (!EVP_DigestInit_ex(evp, md, nullptr))
    digest_failed("EVP_DigestInit_ex");
}

void add_count(uint32_t w[2], uint64_t n)
{
  // Joining both words lets the carry pass into the high one: {0xFFFFFFFF, 0} plus 8 gives
  // 0x100000007, stored as {7, 1}.
  uint64_t v = ((uint64_t)w[1] << 32 | w[0]) + n;
  w[0] = (uint32_t)v;
  w[1] = (uint32_t)(v >> 32);
}
} // namespace

// EVP_MD_CTX_free accepts null, so a context that was never started needs no check.
Md5Context::~Md5Context() { EVP_MD_CTX_free(evp); }
Sha1Context::~Sha1Context() { EVP_MD_CTX_free(evp); }

void md5_ctx_init(Md5Context &ctx)
{
  evp_start(ctx.evp, EVP_md5());
  ctx.bits[0] = ctx.bits[1] = 0;
}

void md5_ctx_update(Md5Context &ctx, const void *data, int length)
{
  if (length <= 0)
    return;
  // A default-constructed context may be updated without an explicit init; this starts it and
  // clears the counter.
  if (!ctx.evp)
    md5_ctx_init(ctx);
  evp_update(ctx.evp, data, length);
  // MD5 counts bits, so a 64-byte block adds 512; the SHA-1 context counts bytes.
  add_count(ctx.bits, (uint64_t)length * 8);
}

void md5_ctx_final(Md5Context &ctx, unsigned char digest[16]) { evp_final(ctx.evp, EVP_md5(), digest); }

void md5_transform(Md5Context &ctx, const void *block) { md5_ctx_update(ctx, block, 64); }

void md5_digest(const void *data, int length, unsigned char digest[16])
{
  Md5Context ctx;
  md5_ctx_init(ctx);
  md5_ctx_update(ctx, data, length);
  md5_ctx_final(ctx, digest);
}

void sha1_ctx_init(Sha1Context &ctx)
{
  evp_start(ctx.evp, EVP_sha1());
  ctx.bytes[0] = ctx.bytes[1] = 0;
}

void sha1_ctx_update(Sha1Context &ctx, const void *data, int length)
{
  if (length <= 0)
    return;
  if (!ctx.evp)
    sha1_ctx_init(ctx);
  evp_update(ctx.evp, data, length);
  add_count(ctx.bytes, (uint64_t)length);
}

void sha1_ctx_final(Sha1Context &ctx, unsigned char digest[20]) { evp_final(ctx.evp, EVP_sha1(), digest); }

void sha1_digest(const void *data, int length, unsigned char digest[20])
{
  Sha1Context ctx;
  sha1_ctx_init(ctx);
  sha1_ctx_update(ctx, data, length);
  sha1_ctx_final(ctx, digest);
}

std::string hash16ToHex(const char *text)
{
  if (!text || !*text)
    return std::string(32, '0');
  Md5Context ctx;
  md5_ctx_init(ctx);
  md5_ctx_update(ctx, text, int(strlen(text)));
  unsigned char d[16];
  md5_ctx_final(ctx, d);
  // Two digits per byte plus the terminator of the last snprintf; each earlier terminator is
  // overwritten by the next pair.
  char hex[33];
  for (int i = 0; i < 16; i++)
    snprintf(hex + i * 2, 3, "%02x", d[i]);
  return std::string(hex, 32);
}
