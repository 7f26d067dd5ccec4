// Compressed bytes from outside: the readers either deliver data or throw LoadException. What a
// reader delivers is packed again by our own writer of that format and must read back the same.
#include "engine2/ioSys/memIo.h"
#include "engine2/ioSys/zlibIo.h"
#include "engine2/ioSys/zstdIo.h"
#include "engine2/memory/memAlloc.h"
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{
// Unpacks the input with one of the zlib or zstd readers, packs the result with the matching
// writer and requires the same bytes back. The first byte picks the reader and its variant; the
// rest is the compressed data. A LoadException on the input is a normal refusal and ends the run
// quietly, but the same exception on data packed here leads to fail, which aborts.
[[noreturn]] void fail(const char *what)
{
  fprintf(stderr, "CODEC CHECK FAILED: %s\n", what);
  abort();
}

std::string zlibUnpack(const void *in, int n, bool raw, int limit)
{
  InPlaceMemLoadCB src(in, n);
  BufferedZlibLoadCB z(src, limit, raw);
  std::string out;
  char buf[8192];
  // Request sizes vary, so reads stop at many different places in the stream: 1, 4, 13, 40, 121,
  // 364, 1093, 3280, then 1841. The remainder plus one stays within 1 to 8000, so a request is
  // never empty and always fits buf.
  for (int step = 1, got; (got = z.readPartial(buf, step)) > 0; step = step * 3 % 8000 + 1)
    out.append(buf, size_t(got));
  return out;
}

void zlibRoundTrip(const std::string &plain, bool raw)
{
  DynamicMemGeneralSaveCB packed(default_allocator);
  {
    ZlibSaveCB z(packed, 6, raw);
    if (!plain.empty())
      z.write(plain.data(), int(plain.size()));
    // Empty data skips the write but not finish, because an empty stream has to read back as well.
    z.finish();
  }
  std::string back;
  try
  {
    back = zlibUnpack(packed.data(), int(packed.size()), raw, int(packed.size()));
  }
  catch (const IGenLoad::LoadException &)
  {
    fail("our own zlib stream does not read back");
  }
  if (back != plain)
    fail("zlib round trip changed the bytes");
}

void zstdRoundTrip(const std::string &plain)
{
  DynamicMemGeneralSaveCB packed(default_allocator);
  InPlaceMemLoadCB src(plain.data(), int(plain.size()));
  int64_t csize = zstd_compress_data(packed, src, int64_t(plain.size()), 3);
  // The reported size is used below as the length to decompress, so it must equal what was
  // written.
  if (csize != packed.size())
    fail("zstd writer reported another size than it wrote");
  DynamicMemGeneralSaveCB back(default_allocator);
  try
  {
    InPlaceMemLoadCB again(packed.data(), int(packed.size()));
    zstd_decompress_data(back, again, csize);
  }
  catch (const IGenLoad::LoadException &)
  {
    fail("our own zstd frame does not read back");
  }
  // memcmp is skipped for an empty result, whose data pointer may be null.
  if (size_t(back.size()) != plain.size() || (back.size() && memcmp(back.data(), plain.data(), plain.size()) != 0))
    fail("zstd round trip changed the bytes");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (1 << 16))
    return 0;
  const uint8_t mode = data[0];
  const void *in = data + 1;
  const int n = (int)size - 1;
  std::string plain;
  // Kinds 0 and 1 are zlib, with kind 1 raw; 2 reads zstd piece by piece and 3 in one call. Bit 4
  // picks a variant for every kind but 2: mode 5 is raw zlib limited to n bytes, and mode 7 is
  // zstd_decompress_all.
  int kind = mode % 4;
  try
  {
    switch (kind)
    {
      case 0:
      case 1: plain = zlibUnpack(in, n, mode & 1, (mode & 4) ? n : 0x7FFFFFFF); break;
      case 2:
      {
        ZstdLoadFromMemCB z(in, n);
        char out[8192];
        for (int got; (got = z.readPartial(out, sizeof(out))) > 0;)
          plain.append(out, size_t(got));
        break;
      }
      case 3:
      {
        InPlaceMemLoadCB src(in, n);
        DynamicMemGeneralSaveCB dst(default_allocator);
        if (mode & 4)
          zstd_decompress_all(dst, src);
        else
          zstd_decompress_data(dst, src, n);
        plain.assign((const char *)dst.data(), size_t(dst.size()));
        break;
      }
    }
  }
  catch (const IGenLoad::LoadException &)
  {
    // Anything unpacked before the exception is dropped, so only input that was read to its end
    // reaches the round trip.
    return 0;
  }
  // A small input can unpack to a very large one; above 4 MiB the costly repacking is skipped.
  if (plain.size() > (4u << 20))
    return 0;
  if (kind < 2)
    zlibRoundTrip(plain, mode & 1);
  else
    zstdRoundTrip(plain);
  return 0;
}
