/*
 * Checks tables that map a random draw to a normally distributed value in straight pieces, each
 * entry giving base + draw * slope. A few rows are compared exactly, then a loop tests every entry
 * against the distribution and against its neighbour, so that the pieces join without gaps or
 * overlaps.
 */
#include <gtest/gtest.h>

#include "gameLibs/lorrow/modules/bindRandom.h"

#include <math.h>

using namespace bindlorrow;

namespace
{
// Standard deviation for each table, in the order of GAUSS_TABLES.
constexpr double SIGMA[GAUSS_TABLE_COUNT] = {0.3, 0.2, 0.1};

// Inverse of the standard normal distribution by bisection on erfc.
double normal_quantile(double p)
{
  // The bracket covers every p asked for here, which lies from 1/GAUSS_TABLE_ENTRIES up to just
  // below 1.
  double lo = -10, hi = 10;
  for (int i = 0; i < 200; i++)
  {
    // 0.5 * erfc(-x / sqrt(2)) is the probability of a value below x. If it is under p the answer
    // lies higher and the lower end moves up, otherwise the upper end comes down.
    double mid = (lo + hi) / 2;
    (0.5 * erfc(-mid / sqrt(2.0)) < p ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

struct Row
{
  int table, entry;
  float slope, base;
};
const Row TELLING_ROWS[] = {
  {0, 0, 0.00157237f, -1.f},
  {0, 1, 0.000570773f, -0.798737f},
  {0, 64, 2.86102e-05f, -0.202423f},
  {0, 128, 2.28875e-05f, -0.000122f},
  {0, 192, 2.88484e-05f, 0.202148f},
  {0, 255, 0.00163269f, 0.791016f},
  {1, 0, 0.00365591f, -1.f},
  {1, 1, 0.000379085f, -0.532044f},
  {1, 64, 1.93117e-05f, -0.134949f},
  {1, 128, 1.52586e-05f, -0.000061f},
  {1, 192, 1.93117e-05f, 0.134766f},
  {1, 255, 0.00368929f, 0.527771f},
  {2, 0, 0.00573421f, -1.f},
  {2, 1, 0.000189542f, -0.266022f},
  {2, 64, 9.53672e-06f, -0.0674743f},
  {2, 128, 7.62891e-06f, -0.0000305f},
  {2, 192, 9.775e-06f, 0.0673828f},
  {2, 255, 0.00575090f, 0.263885f},
};
} // namespace

TEST(GaussTables, TellingRowsAreExact)
{
  for (const Row &r : TELLING_ROWS)
  {
    EXPECT_EQ(GAUSS_TABLES[r.table][r.entry].slope, r.slope) << r.table << "/" << r.entry;
    EXPECT_EQ(GAUSS_TABLES[r.table][r.entry].base, r.base) << r.table << "/" << r.entry;
  }
}

TEST(GaussTables, EveryEntryFollowsTheRule)
{
  for (int t = 0; t < GAUSS_TABLE_COUNT; t++)
  {
    EXPECT_EQ(GAUSS_TABLES[t][0].base, -1.f);
    for (int e = 0; e < GAUSS_TABLE_ENTRIES; e++)
    {
      const GaussEntry &g = GAUSS_TABLES[t][e];
      // The first entry has no finite quantile, so its base is fixed at -1 and checked above.
      if (e > 0)
      {
        EXPECT_NEAR(g.base, SIGMA[t] * normal_quantile(double(e) / GAUSS_TABLE_ENTRIES), 0.01) << t << "/" << e;
      }
      // Entry 0 of table 0: -1 + 128 * 0.00157237 = -0.798737, the base of entry 1. The last entry
      // has no successor and must arrive at 1.
      double end = double(g.base) + 128.0 * g.slope;
      double next = e + 1 < GAUSS_TABLE_ENTRIES ? GAUSS_TABLES[t][e + 1].base : 1.0;
      EXPECT_NEAR(end, next, 2e-5) << t << "/" << e; // each slope carries its start to the next entry's start
      EXPECT_GT(g.slope, 0.f) << t << "/" << e;
      // the largest draw of an entry stays below the next start, so every result lies in [-1, 1)
      EXPECT_LT(g.base + 127.f * g.slope, float(next)) << t << "/" << e;
    }
  }
}
