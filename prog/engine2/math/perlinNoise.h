#pragma once
// Classic gradient noise on seeded tables, improved 4-D noise, turbulence, fBm, bias and gain.
#include "engine2/math/point2.h"
#include "engine2/math/point3.h"

// Start-up step on the main thread: fixed-seed tables and the thread's floating-point mode
// (round to nearest, denormals flushed to zero).
void init_noise_tables();
void seed_noise_tables(unsigned seed);

float perlin_noise1(float x);
float perlin_noise2(const Point2 &p);
float perlin_noise3(const Point3 &p);
int perlin_perm(unsigned index);
float improved_noise4(float x, float y, float z, float w);
float perlin_turbulence(const Point3 &p, float freq);
// The 2-D and 3-D forms leave P multiplied by lacunarity once per full octave.
float perlin_fbm1(float x, float H, float lacunarity, float octaves);
float perlin_fbm2(Point2 &p, float H, float lacunarity, float octaves);
float perlin_fbm3(Point3 &p, float H, float lacunarity, float octaves);
float noise_bias(float t, float b);
float noise_gain(float t, float g);
