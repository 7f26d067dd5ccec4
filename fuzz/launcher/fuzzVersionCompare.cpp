// Version texts as servers and package files give them, three at a time (split at zero bytes).
// The comparison must be an order: -1, 0 or 1, the same both ways round, every text equal to
// itself, and transitive.
#include "launcher/base/versionCompare.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

static void fail(const char *what, const std::string &a, const std::string &b)
{
  fprintf(stderr, "VERSION ORDER CHECK FAILED: %s: \"%s\" \"%s\"\n", what, a.c_str(), b.c_str());
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  std::string text((const char *)data, size);
  std::string v[3];
  size_t at = 0;
  for (int i = 0; i < 3; i++)
  {
    size_t z = text.find('\0', at);
    v[i] = text.substr(at, z == std::string::npos ? std::string::npos : z - at);
    at = z == std::string::npos ? text.size() : z + 1;
  }
  int c[3][3];
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
    {
      c[i][j] = compareStrVersion(v[i].c_str(), v[j].c_str());
      if (c[i][j] < -1 || c[i][j] > 1)
        fail("the answer is not -1, 0 or 1", v[i], v[j]);
    }
  for (int i = 0; i < 3; i++)
  {
    if (c[i][i] != 0)
      fail("a text is not equal to itself", v[i], v[i]);
    for (int j = 0; j < 3; j++)
      if (c[i][j] != -c[j][i])
        fail("the order differs with the sides swapped", v[i], v[j]);
  }
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      for (int k = 0; k < 3; k++)
        if (c[i][j] <= 0 && c[j][k] <= 0 && c[i][k] > 0)
          fail("the order is not transitive", v[i], v[k]);
  return 0;
}
