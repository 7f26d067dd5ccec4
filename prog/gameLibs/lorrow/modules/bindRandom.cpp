// Every generator function takes exactly one step of the engine generator; the seed is
// shared with every other user of it in the process (no lock: main thread only).
#include "gameLibs/lorrow/modules/bindRandom.h"

#include "engine2/startup/coreStartup.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"

namespace
{
// Gives scripts random numbers from the shared engine seed, and hashes that depend on their
// arguments alone. The generator functions step the seed and scale the output, while the
// bell-shaped one reads the stepped seed directly to pick a table piece. Setting the seed makes
// the sequence that follows repeatable as long as nothing else steps it.
constexpr float RND_SCALE = 1.f / 32768.f; // one 15-bit output to [0, 1)

int grnd() { return engine_rnd(); }
float gfrnd() { return float(engine_rnd()) * RND_SCALE; }
// With b below a the span is negative, and values run from a down towards b.
float rnd_float(float a, float b) { return a + float(engine_rnd()) * RND_SCALE * (b - a); }

// In 64 bits: the range times 32767 cannot overflow, so the result always lies in a..b.
int64_t rnd_int(int32_t a, int32_t b)
{
  int64_t r = engine_rnd();
  // For 1..6, r = 0 gives 1 and r = 32767 gives 1 + 196602 / 32768 = 6.
  return int64_t(a) + r * (int64_t(b) - int64_t(a) + 1) / 32768;
}

void set_rnd_seed(int32_t seed) { engine_random_seed = uint32_t(seed); }
int32_t get_rnd_seed() { return int32_t(engine_random_seed); }

SQInteger gauss_rnd(SQVM *v)
{
  // As unsigned, a negative number becomes huge, so one comparison covers both ends. A bad number
  // throws before the generator is stepped.
  uint32_t table = uint32_t(Lorbind::read_int32(v, 2));
  if (table >= uint32_t(bindlorrow::GAUSS_TABLE_COUNT))
    return sq_throwerror(v, "Argument (lookup table number) must be in range [0..2]");
  engine_rnd();
  uint32_t seed = engine_random_seed;
  // Bits 23 to 30 of the seed choose the entry and bits 16 to 22 the place within it: seed
  // 0x01850000 gives entry 3 and f = 5.
  const bindlorrow::GaussEntry &e = bindlorrow::GAUSS_TABLES[table][(seed >> 23) & 0xFF];
  float f = float((seed >> 16) & 0x7F);
  sq_pushfloat(v, SQFloat(f * e.slope + e.base));
  return 1;
}

// Returned in 64 bits so that results from 2^31 up stay positive in scripts.
int64_t uint32_hash(int32_t x) { return bindlorrow::uint_noise1d(uint32_t(x), 0); }
int64_t noise1d(int32_t pos, int32_t seed) { return bindlorrow::uint_noise1d(uint32_t(pos), uint32_t(seed)); }
int64_t noise2d(int32_t x, int32_t y, int32_t seed) { return bindlorrow::uint_noise2d(uint32_t(x), uint32_t(y), uint32_t(seed)); }
int64_t noise3d(int32_t x, int32_t y, int32_t z, int32_t seed)
{
  return bindlorrow::uint_noise3d(uint32_t(x), uint32_t(y), uint32_t(z), uint32_t(seed));
}
} // namespace

uint32_t bindlorrow::uint_noise1d(uint32_t pos, uint32_t seed)
{
  uint32_t m = pos * 0x68E31DA4u + seed;
  m ^= m >> 8;
  // Without this addition, position 0 with seed 0 would stay 0 through all the steps.
  m += 0xB5297A4Du;
  m ^= m << 8;
  m *= 0x1B56C4E9u;
  m ^= m >> 8;
  return m;
}

// Folds the point into one position, wrapping at 32 bits; with y = 0 it equals uint_noise1d(x,
// seed).
uint32_t bindlorrow::uint_noise2d(uint32_t x, uint32_t y, uint32_t seed) { return uint_noise1d(x + y * 0x0BD4BCB5u, seed); }

uint32_t bindlorrow::uint_noise3d(uint32_t x, uint32_t y, uint32_t z, uint32_t seed)
{
  return uint_noise1d(x + y * 0x0BD4BCB5u + z * 0x0063D68Du, seed);
}

void bindlorrow::bind_tarsel_random(SqModules *module_mgr)
{
  SQVM *vm = module_mgr->getVM();
  Lorbind::Table t(vm);
  t.BindFunction("grnd", grnd)
    .BindFunction("gfrnd", gfrnd)
    .BindFunction("gsrnd", gfrnd)
    .BindFunction("rnd_float", rnd_float)
    .BindFunction("rnd_int", rnd_int)
    .BindFunction("set_rnd_seed", set_rnd_seed)
    .BindFunction("get_rnd_seed", get_rnd_seed)
    .BindNative("gauss_rnd", gauss_rnd, 2, ".n")
    .BindFunction("uint32_hash", uint32_hash)
    .BindFunction("uint_noise1D", noise1d)
    .BindFunction("uint_noise2D", noise2d)
    .BindFunction("uint_noise3D", noise3d);
  module_mgr->addNativeModule("tarsel.random", t);
}
