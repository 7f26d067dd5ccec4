/*
 * Checks lattice noise in one to four dimensions, the octave sums built on it and two shaping
 * curves. Tests on the fixture start from freshly seeded tables, so they can compare floats
 * exactly and do not depend on what an earlier test seeded; the death test needs the opposite, a
 * process where nothing has been seeded yet. Expected octave sums are rebuilt here from single
 * noise calls, and the curve tests use no tables.
 */
#include "engine2/math/perlinNoise.h"
#include <gtest/gtest.h>
#include <math.h>
#include <set>
#include <stdlib.h>
#include <xmmintrin.h>

namespace
{
// Seeds the tables like start-up does and puts the caller's floating-point mode back afterwards.
struct SeededNoise : ::testing::Test
{
  // Seeding leaves flush-to-zero and denormals-are-zero set in this per-thread register, so
  // without the restore later tests on the same thread would inherit that mode.
  unsigned saved_csr = 0;
  void SetUp() override
  {
    saved_csr = _mm_getcsr();
    init_noise_tables();
  }
  void TearDown() override { _mm_setcsr(saved_csr); }
};
} // namespace

TEST(PerlinNoiseDeathTest, EverythingIsZeroBeforeSeeding)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: the tables are still empty
  // The child folds its four checks into the exit code, because a failed expectation inside it
  // would not be counted in this process.
  EXPECT_EXIT(
    {
      bool zero = perlin_noise1(0.3f) == 0.f && perlin_noise2(Point2(0.3f, 1.7f)) == 0.f &&
                  perlin_noise3(Point3(0.3f, 1.7f, -2.2f)) == 0.f && perlin_perm(5) == 0;
      exit(zero ? 0 : 1);
    },
    ::testing::ExitedWithCode(0), "");
}

TEST_F(SeededNoise, StartUpSeedAndFloatingPointMode)
{
  unsigned csr = _mm_getcsr();
  EXPECT_TRUE(csr & (1u << 6));    // denormals are zero
  EXPECT_TRUE(csr & (1u << 15));   // flush to zero
  EXPECT_EQ(csr & (3u << 13), 0u); // round to nearest

  float a1 = perlin_noise1(12.345f), a3 = perlin_noise3(Point3(1.5f, -2.25f, 7.125f));
  std::set<int> perm;
  // A set drops duplicates, so 256 entries from 256 indices prove that no value repeats. Index 263
  // then wraps to 7.
  for (unsigned i = 0; i < 256; i++)
    perm.insert(perlin_perm(i));
  EXPECT_EQ(perm.size(), 256u);
  EXPECT_EQ(perlin_perm(256 + 7), perlin_perm(7));

  // Another seed must change the noise, and 1120272305 must bring back the exact start-up values,
  // which pins it as the seed that init_noise_tables uses.
  seed_noise_tables(99);
  EXPECT_NE(perlin_noise1(12.345f), a1);
  seed_noise_tables(1120272305u);
  EXPECT_EQ(perlin_noise1(12.345f), a1);
  EXPECT_EQ(perlin_noise3(Point3(1.5f, -2.25f, 7.125f)), a3);
  EXPECT_NE(a1, 0.f);
}

TEST_F(SeededNoise, ZeroAtLatticePoints)
{
  for (int x = -3; x <= 3; x++)
    for (int y = -2; y <= 2; y++)
      for (int z = -2; z <= 2; z++)
      {
        EXPECT_EQ(perlin_noise1(float(x)), 0.f);
        EXPECT_EQ(perlin_noise2(Point2(float(x), float(y))), 0.f);
        EXPECT_EQ(perlin_noise3(Point3(float(x), float(y), float(z))), 0.f);
        for (int w : {-1, 0, 5})
          EXPECT_EQ(improved_noise4(float(x), float(y), float(z), float(w)), 0.f);
      }
}

TEST_F(SeededNoise, PeriodOf256OnEveryAxis)
{
  // These fractions are exact in binary, so adding 256 or 512 loses no bits and both sides can be
  // compared for equality. A value such as 0.3f would be rounded by the shift.
  const float xs[] = {0.25f, 3.5f, -7.75f, 100.125f};
  // Guards against the equalities holding merely because everything returned zero.
  bool any_nonzero = false;
  for (float x : xs)
  {
    EXPECT_EQ(perlin_noise1(x), perlin_noise1(x + 256.f)) << x;
    EXPECT_EQ(perlin_noise2(Point2(x, 1.5f)), perlin_noise2(Point2(x + 256.f, 1.5f - 256.f))) << x;
    EXPECT_EQ(perlin_noise3(Point3(x, 2.25f, -0.5f)), perlin_noise3(Point3(x, 2.25f + 256.f, -0.5f + 512.f))) << x;
    EXPECT_EQ(improved_noise4(x, 0.5f, 1.25f, 2.75f), improved_noise4(x + 256.f, 0.5f, 1.25f - 256.f, 2.75f)) << x;
    any_nonzero |= perlin_noise1(x) != 0.f && improved_noise4(x, 0.5f, 1.25f, 2.75f) != 0.f;
  }
  EXPECT_TRUE(any_nonzero);
  // negative coordinates use floor: -0.25 lies in cell 255 with fraction 0.75
  EXPECT_EQ(perlin_noise1(-0.25f), perlin_noise1(255.75f));
  EXPECT_LE(fabsf(perlin_noise3(Point3(0.3f, 0.6f, 0.9f))), 1.5f);
}

TEST_F(SeededNoise, Turbulence)
{
  Point3 p(0.3f, 1.2f, 2.6f);
  EXPECT_EQ(perlin_turbulence(p, 0.9f), 0.f);
  EXPECT_EQ(perlin_turbulence(p, 1.f), fabsf(perlin_noise3(p)));
  // Size 4 adds octaves at frequencies 4, 2 and 1, each divided by its own frequency. A size below
  // 1 adds none.
  float four = fabsf(perlin_noise3(p * 4.f)) / 4.f;
  four += fabsf(perlin_noise3(p * 2.f)) / 2.f;
  four += fabsf(perlin_noise3(p));
  EXPECT_FLOAT_EQ(perlin_turbulence(p, 4.f), four);
  EXPECT_EQ(p, Point3(0.3f, 1.2f, 2.6f));
}

TEST_F(SeededNoise, FractionalBrownianMotion)
{
  // no octaves: 0 and the point stays
  for (float oct : {0.f, -2.f})
  {
    Point3 p(1.1f, 2.2f, 3.3f);
    EXPECT_EQ(perlin_fbm3(p, 0.5f, 2.f, oct), 0.f);
    EXPECT_EQ(p, Point3(1.1f, 2.2f, 3.3f));
  }

  // 2.5 octaves: two full ones and half of a third with its own computed weight
  const float H = 0.7f, lac = 1.9f;
  // perlin_fbm3 scales the caller's point in place, so q tracks by hand where p must end: after
  // two full octaves, 1.9 * 1.9 = 3.61 times the start.
  Point3 p(0.37f, 1.41f, -2.2f), q = p;
  float w0 = powf(1.f, -H), w1 = powf(lac, -H), w2 = powf(lac * lac, -H);
  float want = perlin_noise3(q) * w0;
  q = q * lac;
  want += perlin_noise3(q) * w1;
  q = q * lac;
  want += 0.5f * perlin_noise3(q) * w2;
  EXPECT_FLOAT_EQ(perlin_fbm3(p, H, lac, 2.5f), want);
  EXPECT_EQ(p, q); // multiplied once per full octave

  Point2 p2(0.37f, 1.41f);
  float want2 = perlin_noise2(p2) * w0 + 0.5f * perlin_noise2(Point2(p2.x * lac, p2.y * lac)) * w1;
  EXPECT_FLOAT_EQ(perlin_fbm2(p2, H, lac, 1.5f), want2);
  EXPECT_FLOAT_EQ(perlin_fbm1(0.37f, H, lac, 1.f), perlin_noise1(0.37f));

  // octaves are capped at 50
  Point3 a(0.2f, 0.3f, 0.4f), b = a;
  // Each call needs its own copy because the point is changed. Equal end points show that the
  // capped call also stops scaling after 50 octaves.
  EXPECT_EQ(perlin_fbm3(a, 0.9f, 1.1f, 100.f), perlin_fbm3(b, 0.9f, 1.1f, 50.f));
  EXPECT_EQ(a, b);

  // the weights follow H (within 1e-5) and the lacunarity
  float base = perlin_fbm1(0.61f, 1.f, 2.f, 3.f);
  // H differs by about 1e-6, inside the tolerance, so the result must be identical and not just
  // close.
  EXPECT_EQ(perlin_fbm1(0.61f, 1.000001f, 2.f, 3.f), base);
  EXPECT_NE(perlin_fbm1(0.61f, 1.1f, 2.f, 3.f), base);
  // With H = 1 and lacunarity 3 the weights are 1, 1/3 and 1/9. H is the same as in the base call,
  // so stale weights for lacunarity 2 would show up here.
  float x = 0.61f, manual = 0.f;
  for (int i = 0; i < 3; i++, x *= 3.f)
    manual += perlin_noise1(x) * powf(powf(3.f, float(i)), -1.f);
  EXPECT_FLOAT_EQ(perlin_fbm1(0.61f, 1.f, 3.f, 3.f), manual);
}

TEST(NoiseCurves, BiasAndGain)
{
  for (float g : {0.1f, 0.5f, 0.9f})
  {
    // Inputs this close to either end land exactly on 0 or 1, whatever the gain.
    EXPECT_EQ(noise_gain(0.0005f, g), 0.f);
    EXPECT_EQ(noise_gain(0.9995f, g), 1.f);
  }
  EXPECT_EQ(noise_gain(NAN, 0.3f), 0.f);
  EXPECT_FLOAT_EQ(noise_gain(0.5f, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(noise_gain(0.25f, 0.5f), 0.25f); // g = 0.5 is the identity
  EXPECT_LT(noise_gain(0.25f, 0.8f), 0.25f);
  for (float t : {0.f, 0.1f, 0.5f, 0.77f, 1.f})
    EXPECT_FLOAT_EQ(noise_bias(t, 0.5f), t);
  EXPECT_GT(noise_bias(0.5f, 0.8f), 0.5f);
}
