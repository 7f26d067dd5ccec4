// Update list files: any bytes read or fail cleanly; a list written back reads the same.
#include "ixvane/base/ixFs.h"
#include "ixvane/downloader/ixdFiles.h"
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

static const IxPath &ixpPath()
{
  static IxPath p = [] {
    IxPath dir = IxFs::newTempPath();
    IxFs::createFolders(dir);
    // Static because the captureless atexit handler below has no other way to reach the path.
    static std::string folder = dir.str();
    atexit([] { IxFs::removeTree(IxPath(folder), false); });
    return IxPath(dir.str() + "/game.ixp");
  }();
  return p;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 20))
    return 0;
  const IxPath &ixp = ixpPath();
  if (!IxFs::saveFile(updateListPath(ixp), IxBytes(data, data + size)))
    abort();
  IxdStrings *first = readUpdateList(ixp);
  if (!first)
    return 0;
  if (!first->items.empty())
  {
    // The input file is removed first, so the second read can only see what writeUpdateList wrote.
    // Empty lists skip the round trip.
    if (!removeUpdateList(ixp) || !writeUpdateList(ixp, *first))
      abort();
    IxdStrings *again = readUpdateList(ixp);
    if (!again || again->items != first->items)
    {
      fprintf(stderr, "UPDATE LIST ROUND TRIP FAILED: %zu items, read back %zu\n", first->items.size(),
        again ? again->items.size() : size_t(0));
      abort();
    }
    again->release();
  }
  // Each list that readUpdateList returns is released by this caller, on the path without a round
  // trip as well.
  first->release();
  return 0;
}
