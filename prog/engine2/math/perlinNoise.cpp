// Gradient noise tables seeded once, and the noise functions over them.
#include "engine2/math/perlinNoise.h"
#include <math.h>
#include <xmmintrin.h>

namespace
{
constexpr int B = 256;
// Room for the 256 entries and a copy of the first 258 behind them, so a sum of two values in
// 0..255, at most 510, indexes the tables without another mask.
constexpr int N = 2 * B + 2;

// All zero until seed_noise_tables runs, and until then the perlin_noise functions return 0.
// Seeding rewrites the tables in place, so it must not overlap a noise call on another thread.
int perm[N];
float g1[N];
float g2[N][2];
float g3[N][3];

// Reference permutation of the improved noise, read twice in a row.
const unsigned char improved_perm_base[256] = {151, 160, 137, 91, 90, 15, 131, 13, 201, 95, 96, 53, 194, 233, 7, 225, 140, 36,
  103, 30, 69, 142, 8, 99, 37, 240, 21, 10, 23, 190, 6, 148, 247, 120, 234, 75, 0, 26, 197, 62, 94, 252, 219, 203, 117, 35, 11,
  32, 57, 177, 33, 88, 237, 149, 56, 87, 174, 20, 125, 136, 171, 168, 68, 175, 74, 165, 71, 134, 139, 48, 27, 166, 77, 146, 158,
  231, 83, 111, 229, 122, 60, 211, 133, 230, 220, 105, 92, 41, 55, 46, 245, 40, 244, 102, 143, 54, 65, 25, 63, 161, 1, 216, 80,
  73, 209, 76, 132, 187, 208, 89, 18, 169, 200, 196, 135, 130, 116, 188, 159, 86, 164, 100, 109, 198, 173, 186, 3, 64, 52, 217,
  226, 250, 124, 123, 5, 202, 38, 147, 118, 126, 255, 82, 85, 212, 207, 206, 59, 227, 47, 16, 58, 17, 182, 189, 28, 42, 223, 183,
  170, 213, 119, 248, 152, 2, 44, 154, 163, 70, 221, 153, 101, 155, 167, 43, 172, 9, 129, 22, 39, 253, 19, 98, 108, 110, 79, 113,
  224, 232, 178, 185, 112, 104, 218, 246, 97, 228, 251, 34, 242, 193, 238, 210, 144, 12, 191, 179, 162, 241, 81, 51, 145, 235,
  249, 14, 239, 107, 49, 192, 214, 31, 181, 199, 106, 157, 184, 84, 204, 176, 115, 121, 50, 45, 127, 4, 150, 254, 138, 236, 205,
  93, 222, 114, 67, 29, 24, 72, 243, 141, 128, 195, 78, 66, 215, 61, 156, 180};

struct ImprovedPerm
{
  unsigned char p[512];
  // Doubling the table saves a wrap after each addition in improved_noise4: a byte up to 255, a
  // cell coordinate up to 255 and a step of 1 reach p[511], the last entry.
  ImprovedPerm()
  {
    for (int i = 0; i < 512; i++)
      p[i] = improved_perm_base[i & 255];
  }
} const improved;

struct Lcg
{
  unsigned x;
  // The state wraps modulo 2^32. The high half is returned because the low bits of such a
  // generator repeat after short periods.
  unsigned draw()
  {
    x = x * 1103515245u + 12345u;
    return x >> 16;
  }
  // Nine bits mapped to [-1, 1): 0 gives -1, 256 gives 0 and 511 gives 0.99609375. The cast to int
  // comes before the subtraction, which would otherwise wrap for draws below 256.
  float component() { return float(int(draw() & 511) - 256) / 256.f; }
};

// 3r^2 - 2r^3 goes from 0 to 1 with zero slope at both ends, so neighbouring cells join without a
// crease.
inline float s_curve(float r)
{
  float r2 = r * r;
  return float((3.0 - 2.0 * double(r)) * double(r2));
}
inline float noise_lerp(float t, float a, float b) { return a + t * (b - a); }

// Splits one coordinate into its two lattice neighbours, wrapped to 0..255, and the signed
// distance to each. For v = -0.25 the floor is -1, so b0 = 255, b1 = 0, r0 = 0.75 and r1 = -0.25.
// The floor must fit an int.
struct Cell
{
  int b0, b1;
  float r0, r1;
  explicit Cell(float v)
  {
    float f = floorf(v);
    b0 = int(f) & 255;
    b1 = (b0 + 1) & 255;
    r0 = v - f;
    r1 = r0 - 1.f;
  }
};

// Quintic blend: its first and second derivatives both vanish at 0 and 1, unlike s_curve, whose
// second derivative does not.
inline float fade(float t) { return t * t * t * (t * (t * 6.f - 15.f) + 10.f); }

// Dot product with a gradient that has one zero component and three of +1 or -1, picked by the low
// five bits of h. Bits 3 and 4 choose the omitted axis and bits 2 to 0 the signs: h = 13 selects
// case 1 and yields w - x + y.
float grad4(int h, float x, float y, float z, float w)
{
  float a, b, c;
  switch ((h >> 3) & 3)
  {
    case 1: a = w, b = x, c = y; break;
    case 2: a = z, b = w, c = x; break;
    default: a = y, b = z, c = w; break;
  }
  return ((h & 4) ? a : -a) + ((h & 2) ? b : -b) + ((h & 1) ? c : -c);
}

// One fBm weight cache per dimension.
struct FbmWeights
{
  float cachedH = -100000.f;
  float cachedLacunarity = 0.f;
  float w[52] = {};

  // Entry i is lacunarity^(-i*H); with lacunarity 2 and H 1 the weights run 1, 0.5, 0.25. The
  // returned pointer aims into the cache, so the next call with other parameters overwrites what
  // it shows.
  const float *get(float H, float lacunarity)
  {
    // lacunarity is part of the key and every entry is filled: the weights depend on both, and a
    // later call with more octaves must not read entries an earlier call never computed
    if (fabsf(H - cachedH) > 1e-5f || lacunarity != cachedLacunarity)
    {
      cachedH = H;
      cachedLacunarity = lacunarity;
      float f = 1.f;
      for (int i = 0; i <= 50; i++)
      {
        w[i] = powf(f, -H);
        f *= lacunarity;
      }
    }
    return w;
  }
};
FbmWeights fbm1_w, fbm2_w, fbm3_w;

// The point being sampled lives in the two callables: noise reads it and advance scales it for the
// next octave. Zero, negative or NaN octaves give 0.
template <class NoiseAt, class Advance>
float fbm(FbmWeights &cache, float H, float lacunarity, float octaves, NoiseAt noise, Advance advance)
{
  // Keeps the weight index inside the table that get fills.
  if (octaves > 50.f)
    octaves = 50.f;
  const float *weight = cache.get(H, lacunarity);
  float sum = 0.f;
  int full = octaves > 0.f ? int(floorf(octaves)) : 0;
  int i = 0;
  for (; i < full; i++)
  {
    sum += noise() * weight[i];
    advance();
  }
  // The fraction fades in one more octave, so the sum changes smoothly with octaves: 3.25 adds a
  // quarter of octave 3 to the full octaves 0 to 2. The point has already been advanced for it.
  float r = octaves - truncf(octaves);
  if (r > 0.f)
    sum += r * noise() * weight[i];
  return sum;
}
} // namespace

// One generator feeds everything in a fixed order, six draws per entry and then the shuffle, so
// equal seeds give equal tables and reordering the draws changes the noise.
void seed_noise_tables(unsigned seed)
{
  Lcg rng{seed};
  for (int i = 0; i < B; i++)
  {
    perm[i] = i;
    g1[i] = rng.component();
    g2[i][0] = rng.component();
    g2[i][1] = rng.component();
    float l2 = sqrtf(g2[i][0] * g2[i][0] + g2[i][1] * g2[i][1]);
    // Gradients are scaled to unit length; a draw of all zeros takes the x axis instead of
    // dividing by zero.
    if (l2 > 0.f)
      g2[i][0] /= l2, g2[i][1] /= l2;
    else
      g2[i][0] = 1.f, g2[i][1] = 0.f;
    g3[i][0] = rng.component();
    g3[i][1] = rng.component();
    g3[i][2] = rng.component();
    float l3 = sqrtf(g3[i][0] * g3[i][0] + g3[i][1] * g3[i][1] + g3[i][2] * g3[i][2]);
    if (l3 > 0.f)
      g3[i][0] /= l3, g3[i][1] /= l3, g3[i][2] /= l3;
    else
      g3[i][0] = 1.f, g3[i][1] = 0.f, g3[i][2] = 0.f;
  }
  // Swaps alone keep perm a permutation of 0..255, whatever the draws are.
  for (int i = B - 1; i > 0; i--)
  {
    int j = int(rng.draw() & 255);
    int t = perm[i];
    perm[i] = perm[j];
    perm[j] = t;
  }
  // Must follow the shuffle, since it copies the final order. The last two rounds read entries 256
  // and 257, which the first two rounds wrote.
  for (int i = 0; i < B + 2; i++)
  {
    perm[B + i] = perm[i];
    g1[B + i] = g1[i];
    g2[B + i][0] = g2[i][0], g2[B + i][1] = g2[i][1];
    g3[B + i][0] = g3[i][0], g3[B + i][1] = g3[i][1], g3[B + i][2] = g3[i][2];
  }
}

void init_noise_tables()
{
  seed_noise_tables(1120272305u);
  unsigned csr = _mm_getcsr();
  // Bits 13 and 14 are the rounding mode, cleared for round to nearest; bit 6 treats denormal
  // inputs as zero and bit 15 flushes denormal results. The other bits, such as the exception
  // masks, keep their values.
  csr &= ~((1u << 6) | (1u << 13) | (1u << 14) | (1u << 15));
  csr |= (1u << 6) | (1u << 15);
  _mm_setcsr(csr);
}

int perlin_perm(unsigned index) { return perm[index & 255]; }

float perlin_noise1(float x)
{
  // Both distances are multiplied by a gradient, so the noise is 0 at whole numbers. It repeats
  // every 256 units.
  Cell c(x);
  float u = c.r0 * g1[perm[c.b0]];
  float v = c.r1 * g1[perm[c.b1]];
  return noise_lerp(s_curve(c.r0), u, v);
}

float perlin_noise2(const Point2 &p)
{
  Cell cx(p.x), cy(p.y);
  // Chained lookup: the permuted x corner plus the y corner is permuted again, giving each of the
  // four corners its gradient index.
  int i = perm[cx.b0], j = perm[cx.b1];
  int c00 = perm[i + cy.b0], c10 = perm[j + cy.b0], c01 = perm[i + cy.b1], c11 = perm[j + cy.b1];
  auto dot = [](int g, float a, float b) { return g2[g][0] * a + g2[g][1] * b; };
  float sx = s_curve(cx.r0), sy = s_curve(cy.r0);
  float a = noise_lerp(sx, dot(c00, cx.r0, cy.r0), dot(c10, cx.r1, cy.r0));
  float b = noise_lerp(sx, dot(c01, cx.r0, cy.r1), dot(c11, cx.r1, cy.r1));
  return noise_lerp(sy, a, b);
}

float perlin_noise3(const Point3 &p)
{
  Cell cx(p.x), cy(p.y), cz(p.z);
  int i = perm[cx.b0], j = perm[cx.b1];
  int c00 = perm[i + cy.b0], c10 = perm[j + cy.b0], c01 = perm[i + cy.b1], c11 = perm[j + cy.b1];
  auto dot = [](int g, float a, float b, float c) { return g3[g][0] * a + g3[g][1] * b + g3[g][2] * c; };
  float sx = s_curve(cx.r0), sy = s_curve(cy.r0), sz = s_curve(cz.r0);

  // The z corner is added to the index without a further permutation, so g3 is read up to entry
  // 510, inside its copied part.
  float a = noise_lerp(sx, dot(c00 + cz.b0, cx.r0, cy.r0, cz.r0), dot(c10 + cz.b0, cx.r1, cy.r0, cz.r0));
  float b = noise_lerp(sx, dot(c01 + cz.b0, cx.r0, cy.r1, cz.r0), dot(c11 + cz.b0, cx.r1, cy.r1, cz.r0));
  float near_z = noise_lerp(sy, a, b);
  a = noise_lerp(sx, dot(c00 + cz.b1, cx.r0, cy.r0, cz.r1), dot(c10 + cz.b1, cx.r1, cy.r0, cz.r1));
  b = noise_lerp(sx, dot(c01 + cz.b1, cx.r0, cy.r1, cz.r1), dot(c11 + cz.b1, cx.r1, cy.r1, cz.r1));
  float far_z = noise_lerp(sy, a, b);
  return noise_lerp(sz, near_z, far_z);
}

float improved_noise4(float x, float y, float z, float w)
{
  const unsigned char *p = improved.p;
  float fx = floorf(x), fy = floorf(y), fz = floorf(z), fw = floorf(w);
  int X = int(fx) & 255, Y = int(fy) & 255, Z = int(fz) & 255, W = int(fw) & 255;
  x -= fx, y -= fy, z -= fz, w -= fw;
  float u = fade(x), v = fade(y), t = fade(z), s = fade(w);

  // Hashes x, then y, then z, with W added last; the lookup that adds k in cube finishes the chain
  // for either w side.
  int A = p[X] + Y, AA = p[A] + Z, AB = p[A + 1] + Z;
  int Bq = p[X + 1] + Y, BA = p[Bq] + Z, BB = p[Bq + 1] + Z;
  int AAA = p[AA] + W, AAB = p[AA + 1] + W, ABA = p[AB] + W, ABB = p[AB + 1] + W;
  int BAA = p[BA] + W, BAB = p[BA + 1] + W, BBA = p[BB] + W, BBB = p[BB + 1] + W;

  auto cube = [&](int k, float ww) {
    return noise_lerp(t,
      noise_lerp(v, noise_lerp(u, grad4(p[AAA + k], x, y, z, ww), grad4(p[BAA + k], x - 1, y, z, ww)),
        noise_lerp(u, grad4(p[ABA + k], x, y - 1, z, ww), grad4(p[BBA + k], x - 1, y - 1, z, ww))),
      noise_lerp(v, noise_lerp(u, grad4(p[AAB + k], x, y, z - 1, ww), grad4(p[BAB + k], x - 1, y, z - 1, ww)),
        noise_lerp(u, grad4(p[ABB + k], x, y - 1, z - 1, ww), grad4(p[BBB + k], x - 1, y - 1, z - 1, ww))));
  };
  return noise_lerp(s, cube(0, w), cube(1, w - 1));
}

float perlin_turbulence(const Point3 &p, float freq)
{
  float sum = 0.f;
  if (freq < 1.f)
    return sum;
  // Each round halves the frequency and doubles the weight: freq = 4 sums |n(4p)|/4, |n(2p)|/2 and
  // |n(p)|.
  do
  {
    sum += fabsf(perlin_noise3(p * freq)) / freq;
    freq *= 0.5f;
  } while (freq >= 1.f);
  return sum;
}

float perlin_fbm1(float x, float H, float lacunarity, float octaves)
{
  // Both lambdas capture the local x by reference, so each advance moves the point that the next
  // noise call reads.
  return fbm(
    fbm1_w, H, lacunarity, octaves, [&] { return perlin_noise1(x); }, [&] { x *= lacunarity; });
}

float perlin_fbm2(Point2 &p, float H, float lacunarity, float octaves)
{
  return fbm(
    fbm2_w, H, lacunarity, octaves, [&] { return perlin_noise2(p); }, [&] { p.x *= lacunarity, p.y *= lacunarity; });
}

float perlin_fbm3(Point3 &p, float H, float lacunarity, float octaves)
{
  return fbm(
    fbm3_w, H, lacunarity, octaves, [&] { return perlin_noise3(p); },
    [&] { p.x *= lacunarity, p.y *= lacunarity, p.z *= lacunarity; });
}

float noise_bias(float t, float b) { return float(pow(double(t), log(double(b)) / -0.6931471805599453)); }

// Two mirrored power curves meeting at (0.5, 0.5); g must be below 1. With g = 0.75 the exponent
// is 2, so t = 0.25 gives 0.125 and t = 0.75 gives 0.875.
float noise_gain(float t, float g)
{
  float p = float(log(1.0 - double(g)) / -0.6931471805599453);
  // Written as a negated comparison so that a NaN t also returns 0.
  if (!(double(t) >= 0.001))
    return 0.f;
  if (double(t) > 0.999)
    return 1.f;
  if (t < 0.5f)
    return 0.5f * powf(2.f * t, p);
  return float(1.0 - 0.5 * pow(2.0 - 2.0 * double(t), double(p)));
}
