// Pure helpers of the script callbacks: the progress sizes and the project id digest.
#include "launcher/scriptApi/scriptCallbacks.h"

#include <gtest/gtest.h>

TEST(ScriptCallbacks, ProgressSizes)
{
  struct Case
  {
    uint64_t bytes;
    float value;
    int magnitude;
  } cases[] = {
    {536870912, 0.5f, 3}, {524288, 0.5f, 2}, {524287, 511.9f, 1}, {1025, 1.0f, 1}, {1024, 1024.0f, 0}, {1536, 1.5f, 1},
    {0, 0.0f, 0}, {3ull << 30, 3.0f, 3},
  };
  for (const Case &c : cases)
  {
    ProgressSize s = progressSize(c.bytes);
    EXPECT_FLOAT_EQ(s.value, c.value) << c.bytes;
    EXPECT_EQ(s.magnitude, c.magnitude) << c.bytes;
  }
}

TEST(ScriptCallbacks, Hash16ToHex)
{
  EXPECT_EQ(hash16ToHex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hash16ToHex(""), std::string(32, '0'));
  EXPECT_EQ(hash16ToHex(nullptr), std::string(32, '0'));
}
