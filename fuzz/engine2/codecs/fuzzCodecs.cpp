// Compressed bytes from outside: the readers either deliver data or throw LoadException.
#include "engine2/ioSys/memIo.h"
#include "engine2/ioSys/zlibIo.h"
#include "engine2/ioSys/zstdIo.h"
#include "engine2/memory/memAlloc.h"
#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (1 << 16))
    return 0;
  const uint8_t mode = data[0];
  const void *in = data + 1;
  const int n = (int)size - 1;
  char out[8192];
  try
  {
    switch (mode % 4)
    {
      case 0:
      case 1:
      {
        InPlaceMemLoadCB src(in, n);
        BufferedZlibLoadCB z(src, (mode & 4) ? n : 0x7FFFFFFF, mode & 1);
        for (int step = 1; z.readPartial(out, step) > 0; step = step * 3 % 8000 + 1)
          ;
        break;
      }
      case 2:
      {
        ZstdLoadFromMemCB z(in, n);
        while (z.readPartial(out, sizeof(out)) > 0)
          ;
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
        break;
      }
    }
  }
  catch (const IGenLoad::LoadException &)
  {
  }
  return 0;
}
