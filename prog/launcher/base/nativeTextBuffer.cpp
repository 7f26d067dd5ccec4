// Grows to at least 64 bytes, then by half its size when too small.
#include "launcher/base/nativeTextBuffer.h"
#include <cstring>
#include <vector>

static constexpr size_t NATIVE_TEXT_MIN = 64;
static std::vector<char> nativeTextBuffer;

const char *setNativeText(const char *data, size_t size)
{
  if (!data || !size)
  {
    nativeTextBuffer.clear();
    return "";
  }
  size_t cap = nativeTextBuffer.size();
  if (cap < size + 1)
  {
    cap = cap < NATIVE_TEXT_MIN ? NATIVE_TEXT_MIN : cap;
    while (cap < size + 1)
      cap += cap / 2;
    nativeTextBuffer.resize(cap);
  }
  memcpy(nativeTextBuffer.data(), data, size);
  nativeTextBuffer[size] = 0;
  return nativeTextBuffer.data();
}
