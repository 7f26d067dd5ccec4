// Reads arbitrary bytes as JSON, writes the tree back and reads that again.
#include "ixvane/base/ixParser.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  IxJsoner j;
  if (!j.parse(IxBytes(data, data + size)))
    return 0;
  std::string out;
  if (j.toString(out))
  {
    IxJson again;
    again.parseText(out);
  }
  return 0;
}
