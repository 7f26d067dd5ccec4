// Texts are read up to their first zero byte, blobs and digested strings whole.
#include "gameLibs/lorrow/modules/bindBase64.h"

#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/digest.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/memory/memAlloc.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/modules/base64.h"
#include "gameLibs/lorrow/modules/sqJson.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <stdio.h>
#include <string>

namespace
{
constexpr int BLK_STREAM_STEP = 64 << 10; // bytes the binary DataBlock stream grows by

// Every encoder of the module ends here. COUNT decides how much is read, so zero bytes inside the
// data are encoded like others.
std::string encoded(const void *data, uint32_t count)
{
  Base64 codec;
  codec.encode(data, count);
  return std::string(codec.text(), codec.length());
}

std::string encoded_text(const std::string &s) { return encoded(s.data(), uint32_t(s.size())); }

// Stops at the first zero byte because strlen sets the count, whereas encoded_text takes the
// string's stored size.
std::string encode_string(const char *s) { return encoded(s, uint32_t(strlen(s))); }

// Cannot report bad input: the codec yields some bytes or an empty text, and the script receives
// that.
std::string decode_string(const char *s)
{
  Base64 codec;
  codec.setText(s);
  std::string out;
  codec.decode(out);
  return out;
}

// Writes the block in its stream form into memory first, then encodes those bytes. The buffer
// comes from the frame allocator and is gone on return, so the result has to be a string of its
// own.
std::string encode_blk(const DataBlock &blk)
{
  DynamicMemGeneralSaveCB stream(frame_allocator(), 0, BLK_STREAM_STEP);
  DataBlock::saveToStream(blk, stream);
  return encoded(stream.data(), uint32_t(stream.size()));
}

// A container as its compact JSON text, a root number, string or bool as its own JSON value.
SQInteger encode_json(SQVM *v)
{
  std::string s = encoded_text(json_write_text(script_root_to_json(v, 2), false));
  sq_pushstring(v, s.c_str(), SQInteger(s.size()));
  return 1;
}

SQInteger encode_blob(SQVM *v)
{
  SQUserPointer data = nullptr;
  // The binding's mask admits any instance, so this is where one that is not a blob is turned
  // away.
  if (SQ_FAILED(sqstd_getblob(v, 2, &data)))
    return sq_throwerror(v, "Invalid blob");
  SQInteger size = sqstd_getblobsize(v, 2);
  // Checked before the cast below, which would turn a negative size into a huge count. Size 0 is
  // accepted and gives an empty text.
  if (size < 0)
    return sq_throwerror(v, "Invalid blob");
  std::string s = encoded(data, uint32_t(size));
  sq_pushstring(v, s.c_str(), SQInteger(s.size()));
  return 1;
}

void push_hex(SQVM *v, const unsigned char *digest, int n)
{
  // Room for 20 digest bytes as 40 digits plus the closing zero, so N may be at most 20.
  char hex[41];
  for (int i = 0; i < n; i++)
    snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  sq_pushstring(v, hex, 2 * n);
}

// Digests the string by its stored length, so zero bytes count. 16 digest bytes give 32 digits.
SQInteger md5_hex(SQVM *v)
{
  const SQChar *s = nullptr;
  SQInteger len = 0;
  sq_getstringandsize(v, 2, &s, &len);
  Md5Context ctx;
  md5_ctx_init(ctx);
  md5_ctx_update(ctx, s, int(len));
  unsigned char digest[16];
  md5_ctx_final(ctx, digest);
  push_hex(v, digest, 16);
  return 1;
}

// Same path as md5_hex with a 20-byte digest, hence 40 digits, the most push_hex has room for.
SQInteger sha1_hex(SQVM *v)
{
  const SQChar *s = nullptr;
  SQInteger len = 0;
  sq_getstringandsize(v, 2, &s, &len);
  Sha1Context ctx;
  sha1_ctx_init(ctx);
  sha1_ctx_update(ctx, s, int(len));
  unsigned char digest[20];
  sha1_ctx_final(ctx, digest);
  push_hex(v, digest, 20);
  return 1;
}
} // namespace

void bindlorrow::bind_base64(SqModules *module_mgr)
{
  SQVM *vm = module_mgr->getVM();
  Lorbind::Table t(vm);
  // Functions taking plain C++ arguments are bound with BindFunction; the natives read the stack
  // themselves. "encodeJson" has no type mask, as its argument may be a container or a plain
  // value.
  t.BindFunction("encodeString", encode_string)
    .BindFunction("decodeString", decode_string)
    .BindNative("encodeJson", encode_json, 2)
    .BindFunction("encodeBlk", encode_blk)
    .BindNative("encodeBlob", encode_blob, 2, ".x");
  module_mgr->addNativeModule("base64", t);
}

void bindlorrow::bind_hash(SqModules *module_mgr)
{
  SQVM *vm = module_mgr->getVM();
  Lorbind::Table t(vm);
  t.BindNative("md5", md5_hex, 2, ".s").BindNative("sha1", sha1_hex, 2, ".s");
  module_mgr->addNativeModule("hash", t);
}
