// Package signing: the comment of the end record carries "zipsign:" and the Base64 RSA signature.
#include "tools/zipsign/zipSigner.h"
#include "launcher/base/zipSignParts.h"

#include "engine2/base/debugLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

static constexpr size_t ZIP_COMMENT_MAX = 65535;

static size_t writeZipSign(FILE *f, const char *path, int64_t pos, const std::string &base64_text)
{
  size_t comment_len = ZIP_SIGN_PREFIX_LEN + base64_text.size();
  if (comment_len > ZIP_COMMENT_MAX)
    return 0;
  if (fseeko(f, off_t(pos), SEEK_SET) != 0)
  {
    debug("Couldn't set file pos in %s, error %d", path, errno);
    return 0;
  }
  uint8_t len_field[2] = {uint8_t(comment_len & 0xFF), uint8_t(comment_len >> 8)};
  if (fwrite(len_field, 1, 2, f) != 2 || fwrite(ZIP_SIGN_PREFIX, 1, ZIP_SIGN_PREFIX_LEN, f) != ZIP_SIGN_PREFIX_LEN ||
      fwrite(base64_text.data(), 1, base64_text.size(), f) != base64_text.size() || fflush(f) != 0)
  {
    debug("Couldn't write .zip file %s, error %d", path, errno);
    return 0;
  }
  // Nothing may follow the comment, or it would become part of the comment text.
  if (ftruncate(fileno(f), off_t(pos) + 2 + off_t(comment_len)) != 0)
  {
    debug("Couldn't truncate %s after comment written", path);
    return 0;
  }
  return comment_len;
}

static bool signDigest(const char *package, const char *key_path, const uint8_t digest[SHA256_SIZE], std::vector<uint8_t> &sign)
{
  FILE *kf = fopen(key_path, "rb");
  if (!kf)
  {
    debug("Couldn't open file %s, error %d", key_path, errno);
    return false;
  }
  ERR_clear_error();
  EVP_PKEY *key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  fclose(kf);
  bool ok = false;
  if (key && EVP_PKEY_is_a(key, "RSA"))
  {
    // PKCS #1 v1.5 over a given SHA-256 digest: the bytes of RSA_sign with NID_sha256.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = size_t(EVP_PKEY_get_size(key));
    sign.resize(len);
    ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 && EVP_PKEY_sign(ctx, sign.data(), &len, digest, SHA256_SIZE) == 1;
    sign.resize(ok ? len : 0);
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  if (!ok)
    logZipSignOpenSslError(package);
  return ok;
}

size_t signZipFile(const char *package, const char *key)
{
  FILE *f = fopen(package, "r+b");
  if (!f)
  {
    debug("Couldn't open file %s, error %d", package, errno);
    return 0;
  }
  size_t result = 0;
  ZipCommentPos cp;
  uint8_t digest[SHA256_SIZE];
  std::vector<uint8_t> sign;
  if (!readZipTail(f, package, cp))
    debug("Couldn't find comment chunk in %s", package);
  else if (!hashZipBody(f, package, cp.pos, digest))
    debug("Couldn't calculate hash from %s\n", package);
  else if (signDigest(package, key, digest, sign))
  {
    std::string text(base64EncodedSize(sign.size()), '\0');
    text.resize(base64Encode(sign.data(), sign.size(), text.data(), text.size()));
    result = writeZipSign(f, package, cp.pos, text);
    // The check takes the last end record: bytes of the old record that look like one could come
    // after the new comment's start and be taken instead, and the package would never pass.
    ZipCommentPos after;
    if (result && (!readZipTail(f, package, after) || after.pos != cp.pos))
    {
      debug("Couldn't sign %s: its end record is ambiguous", package);
      result = 0;
    }
  }
  fclose(f);
  return result;
}

bool packZipFolder(const std::string &folder, const std::string &out, std::string &error)
{
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
  {
    error = folder + ": not a folder";
    return false;
  }
  std::vector<std::string> names;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec))
      names.push_back(fs::relative(it->path(), folder, ec).generic_string());
  if (ec)
  {
    error = folder + ": " + ec.message();
    return false;
  }
  // A zip without entries has its end record at byte 0, which the signature search never finds.
  if (names.empty())
  {
    error = folder + ": no files to pack";
    return false;
  }
  std::sort(names.begin(), names.end());

  int zerr = 0;
  zip_t *za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za)
  {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    error = out + ": " + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return false;
  }
  for (const std::string &name : names)
  {
    std::string full = (fs::path(folder) / name).string();
    zip_source_t *src = zip_source_file(za, full.c_str(), 0, -1) /* -1: to the end */;
    if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0)
    {
      error = full + ": " + zip_strerror(za);
      zip_source_free(src);
      zip_discard(za);
      return false;
    }
  }
  if (zip_close(za) != 0)
  {
    error = out + ": " + zip_strerror(za);
    zip_discard(za);
    return false;
  }
  return true;
}
