// Whole-file reads for the tests: binary, so a check sees exactly what was written.
#include "tests/testUtil/readFile.h"

#include <stdio.h>

namespace testutil
{
bool readFile(const std::string &path, std::string &out)
{
  out.clear();
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    out.append(buf, n);
  fclose(f);
  return true;
}

std::string readFile(const std::string &path)
{
  std::string s;
  readFile(path, s);
  return s;
}
} // namespace testutil
