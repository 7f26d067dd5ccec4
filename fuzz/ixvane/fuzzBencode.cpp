// Reads arbitrary bytes as bencode with the info digest; a tree that reads back must
// write back to a text that reads to the same text again.
#include "ixvane/base/ixParser.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  IxBencoder b;
  IxBytes digest;
  if (!b.parse(IxBytes(data, data + size), &digest))
    return 0;
  if (!digest.empty() && digest.size() != 20)
    abort();
  std::string first;
  if (!b.toString(first))
    return 0;
  IxBencoder again;
  if (!again.parse(IxBytes(first.begin(), first.end())))
    abort();
  std::string second;
  if (!again.toString(second) || second != first)
    abort();
  return 0;
}
