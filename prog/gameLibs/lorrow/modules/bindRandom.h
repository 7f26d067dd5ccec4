// The "tarsel.random" native module: the engine's shared generator (engine_random_seed),
// its bell-shaped tables, and stateless 32-bit hash and noise functions.
#pragma once

#include <stdint.h>

class SqModules;

namespace bindlorrow
{
struct GaussEntry
{
  float slope; // per step of the 7-bit fraction, 128 steps to the next entry's start
  float base;  // value at the entry's start
};
inline constexpr int GAUSS_TABLE_COUNT = 3;
inline constexpr int GAUSS_TABLE_ENTRIES = 256;
// Inverse normal distributions of sigma 0.3, 0.2 and 0.1 over -1 .. 1, in 256 linear pieces.
extern const GaussEntry GAUSS_TABLES[GAUSS_TABLE_COUNT][GAUSS_TABLE_ENTRIES];

// The mixing function behind uint32_hash and the noise functions.
uint32_t uint_noise1d(uint32_t pos, uint32_t seed);
uint32_t uint_noise2d(uint32_t x, uint32_t y, uint32_t seed);
uint32_t uint_noise3d(uint32_t x, uint32_t y, uint32_t z, uint32_t seed);

void bind_tarsel_random(SqModules *module_mgr);
} // namespace bindlorrow
