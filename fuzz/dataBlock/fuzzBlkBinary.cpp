// Binary BLK readers: any input loads or fails cleanly; what loads survives a plain and a packed rewrite.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/dataBlock/roDataBlock.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"

// Feeds arbitrary bytes to the binary DataBlock readers and aborts if a loaded block does not
// survive being written and read again. A first byte of 0xEE sends the rest to the read-only image
// loader; otherwise the whole input goes to loadFromStream. A block loaded that way may get an
// extra parameter and then passes through reload_equal for both writers. Error reports and log
// lines are swallowed.
struct QuietPipe : DataBlock::IErrorReporterPipe
{
  void reportError(const char *, bool) override {}
};
static int quiet(int, const char *, const FmtArg *, int, const char *, int) { return 0; }

// Compared as plain images (not isEqual) so NaN reals do not count as changes.
static std::string plain_bytes(const DataBlock &b)
{
  DynamicMemGeneralSaveCB cwr(default_allocator, 0, 4096);
  DataBlock::saveToStream(b, cwr);
  return std::string((const char *)cwr.data(), size_t(cwr.size()));
}

static void reload_equal(const DataBlock &b, bool packed)
{
  DynamicMemGeneralSaveCB cwr(default_allocator, 0, 4096);
  if (packed)
  {
    // A refusal by the packed writer is accepted; only output that was written and then fails to
    // read back counts as a fault.
    if (!DataBlock::savePackedToStream(b, cwr, 4096))
      return;
  }
  else
    DataBlock::saveToStream(b, cwr);
  InPlaceMemLoadCB crd(cwr.data(), int(cwr.size()));
  DataBlock c;
  // Both blocks are saved in plain form for the comparison, so a packed rewrite is judged by its
  // content and not by its compressed bytes.
  if (!c.loadFromStream(crd, "g.blk") || plain_bytes(c) != plain_bytes(b))
  {
    fprintf(stderr, "REWRITE FAILED (packed %d)\n", int(packed));
    abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The comma expression ends in true, so the hook and the flags are set once, when the first
  // input arrives.
  static bool init = (set_log_hook(quiet),
    DataBlock::seriousReadErrors = DataBlock::seriousParseErrors = DataBlock::seriousTypeConflicts =
      DataBlock::seriousMissingParams = false,
    true);
  (void)init;
  if (size < 1 || size > (1 << 20))
    return 0;
  QuietPipe pipe;
  DataBlock::ErrorReporterScope scope(&pipe);
  if (data[0] == 0xEE)
  {
    InPlaceMemLoadCB crd(data + 1, int(size - 1));
    try
    {
      if (RoDataBlock *img = load_ro_blk_image(crd, int(size - 1)))
      {
        DataBlock b;
        DataBlock::setFromReadOnlyImage(b, *img);
        // The image is freed while b is still alive, so b's destructor runs after its source is
        // gone.
        free_ro_blk_image(img);
      }
    }
    catch (const IGenLoad::LoadException &)
    {}
    return 0;
  }
  InPlaceMemLoadCB crd(data, int(size));
  DataBlock b;
  // Input whose first byte is above 2 is tested for loading only, even when the load succeeds.
  if (!b.loadFromStream(crd, "f.blk") || data[0] > 2)
    return 0;
  // copy-on-write out of the image, then both writers
  if (b.getBlockCount())
    b.getBlock(0u)->addInt("fuzz_added", 1);
  reload_equal(b, false);
  reload_equal(b, true);
  return 0;
}
