// Version texts compared by their numbers.
#include "launcher/base/versionCompare.h"

#include <gtest/gtest.h>

TEST(CompareStrVersion, Table)
{
  struct Case
  {
    const char *a, *b;
    int want;
  } cases[] = {
    {"1.2.10", "1.2.9", 1},
    {"1.2", "1.2.0", -1},
    {"ver1.2b", "1.2", 0},
    {"2", "10", -1},
    {"1.a.3", "1.3", 0},
    {"", "", 0},
    {"1..2", "1.2", 0}, // an empty token gives no number
    {"1.02", "1.2", 0}, // leading zeros are one number
    {"\xC3\xA9"
     "3",
      "3", 0},                                                 // bytes above 127 are skipped before the digits
    {"1.2x5", "1.2", 0},                                       // only the first run of digits counts
    {"99999999999999999999999", "99999999999999999999998", 1}, // no overflow
    {"1.0.0", "", 1},
    {nullptr, "1", -1},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(compareStrVersion(c.a, c.b), c.want) << (c.a ? c.a : "(null)") << " vs " << c.b;
    EXPECT_EQ(compareStrVersion(c.b, c.a), -c.want) << c.b << " vs " << (c.a ? c.a : "(null)");
  }
}
