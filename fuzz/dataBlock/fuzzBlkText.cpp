// Text BLK: parse, write in both layouts, parse again; a rewrite that no longer parses is a fault.
#include <stdint.h>
#include <string.h>
#include <string>
#include <stdlib.h>
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"

// Parses the input as BLK text and aborts if the block, once written as text, does not parse
// again. The first byte sets global parser switches and the rest is the text. The rewritten text
// is read under the same switches, and only its parsing is checked, not whether the content is
// equal.
struct QuietPipe : DataBlock::IErrorReporterPipe
{
  void reportError(const char *, bool) override {}
};
static int quiet(int, const char *, const FmtArg *, int, const char *, int) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool init = (set_log_hook(quiet), true);
  (void)init;
  if (size < 1)
    return 0;
  uint8_t sw = data[0];
  // Each input sets all these globals again, so nothing carries over from the one before. A first
  // byte of 5 turns on comments as params and ignored overrides.
  datablock_parseCommentsAsParams = sw & 1;
  datablock_parseOverridesNotApply = sw & 2;
  datablock_parseOverridesIgnored = sw & 4;
  datablock_parseIncludesAsParams = true;
  allowUntypedParams = sw & 8;
  QuietPipe pipe;
  DataBlock::ErrorReporterScope scope(&pipe);
  DataBlock b;
  std::string text((const char *)data + 1, size - 1);
  if (!b.loadText(text.data(), int(text.size()), "f.blk"))
    return 0;
  for (int level : {0, -1})
  {
    DynamicMemGeneralSaveCB cwr(default_allocator, 0, 4096);
    DataBlock::writeText(b, cwr, level);
    DataBlock c;
    if (!c.loadText((const char *)cwr.data(), int(cwr.size()), "g.blk"))
    {
      fprintf(stderr, "REPARSE FAILED level %d:\n%.*s\n", level, int(cwr.size()), (const char *)cwr.data());
      abort();
    }
  }
  return 0;
}
