// Reads arbitrary bytes as JSON. What is read is written back; that text must read again, and
// writing it once more gives the same text.
#include "ixvane/base/ixParser.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

static void fail(const char *what)
{
  fprintf(stderr, "JSON CHECK FAILED: %s\n", what);
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  IxJsoner j;
  if (!j.parse(IxBytes(data, data + size)))
    return 0;
  std::string out;
  if (!j.toString(out))
    return 0; // a tree the writer refuses (such as a non-finite number) is not written at all
  IxJsoner again;
  if (!again.parseText(out))
    fail("written text does not read again");
  std::string out2;
  if (!again.toString(out2))
    fail("a tree read from our own text cannot be written");
  if (out2 != out)
    fail("writing the tree read back gives another text");
  return 0;
}
