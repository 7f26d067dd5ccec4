// Version comparison by numbers; digit runs of any length compare without overflow.
#include "launcher/base/versionCompare.h"

#include <string>
#include <vector>

namespace
{
// The first digit run of every "."-token, leading zeros dropped ("" for zero).
std::vector<std::string> versionNumbers(const char *text)
{
  std::vector<std::string> out;
  if (!text)
    return out;
  const char *p = text;
  for (;;)
  {
    const char *end = p;
    while (*end && *end != '.')
      end++;
    const char *d = p;
    while (d < end && !(*d >= '0' && *d <= '9'))
      d++;
    if (d < end)
    {
      while (d < end && *d == '0')
        d++;
      std::string digits;
      while (d < end && *d >= '0' && *d <= '9')
        digits += *d++;
      out.push_back(digits);
    }
    if (!*end)
      break;
    p = end + 1;
  }
  return out;
}

int compareNumber(const std::string &a, const std::string &b)
{
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
} // namespace

int compareStrVersion(const char *a, const char *b)
{
  std::vector<std::string> x = versionNumbers(a), y = versionNumbers(b);
  size_t n = x.size() < y.size() ? x.size() : y.size();
  for (size_t i = 0; i < n; i++)
    if (int c = compareNumber(x[i], y[i]))
      return c;
  if (x.size() == y.size())
    return 0;
  return x.size() < y.size() ? -1 : 1;
}
