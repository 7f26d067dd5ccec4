// Core start-up state: processor features text, random seed and the global settings blocks.
#include "engine2/startup/coreStartup.h"

#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/math/perlinNoise.h"
#include "engine2/base/fatalError.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// Holds process-wide start-up state: a processor description, the seed of a small random generator
// and two settings blocks reached through function pointers. startup_core_init fills the
// description along with other one-off preparations, but seeding the generator and installing the
// accessors are separate calls. Until init_random_seed runs, engine_rnd continues from the fixed
// initial seed and so repeats its sequence on every run.
char cpu_features_text[128] = "n/a";
uint32_t engine_random_seed = 1234567;

DataBlock global_settings_blk;
DataBlock global_params_blk;

const DataBlock *(*settings_getter_hook)() = nullptr;
const DataBlock *(*params_getter_hook)() = nullptr;

void detect_cpu_features()
{
  unsigned ecx1 = 0;
  char brand[64] = {};
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0, a, b, c, d);
  if (a != 0)
  {
    __cpuid(1, a, b, c, d);
    ecx1 = c;
  }
  __cpuid(0x80000000u, a, b, c, d);
  // Leaves above the reported maximum hold no brand text, so they are skipped. Three leaves of 16
  // bytes fill at most 48 of the 64 zeroed bytes, which keeps brand terminated.
  unsigned max_ext = a;
  for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u; leaf++)
    if (leaf <= max_ext)
    {
      unsigned r[4];
      __cpuid(leaf, r[0], r[1], r[2], r[3]);
      memcpy(brand + (leaf - 0x80000002u) * 16, r, 16);
    }
#endif
  const char *iset = "SSE2";
  // Later tests override earlier ones, so the last match wins: with both 0x80000 and 0x100000 set
  // the text says SSE42.
  if (ecx1 & 0x200)
    iset = "SSE3";
  if (ecx1 & 0x80000)
    iset = "SSE41";
  if (ecx1 & 0x100000)
    iset = "SSE42";
  snprintf(cpu_features_text, sizeof(cpu_features_text), "<%.64s> %s%s", brand, iset, (ecx1 & 0x800000) ? " popcnt" : "");
}

void startup_core_init()
{
  check_constant_tsc();
  init_quit_critsec();
  detect_cpu_features();
  init_case_tables();
  remember_main_thread();
}

// Clock time and nanoseconds are cut to 32 bits and then scrambled by shifts and multiplications,
// so that nearby start times give seeds far apart. Unsigned wrap-around is intended.
void init_random_seed()
{
  uint32_t t = uint32_t(uint64_t(time(nullptr)) + uint64_t(get_time_nsec()));
  uint32_t a = t * 0x68e31da4u;
  uint32_t b = (a ^ (a >> 8)) + 0xb5297a4du;
  uint32_t c = ((b << 8) ^ b) * 0x1b56c4e9u;
  engine_random_seed = (c >> 8) ^ c;
  init_noise_tables();
}

// A linear congruential step that returns bits 16 to 30, as the low bits of such a generator
// repeat quickly. Seed 1 becomes 1103527590 and yields 16838.
int engine_rnd()
{
  engine_random_seed = engine_random_seed * 1103515245u + 12345u;
  return int((engine_random_seed >> 16) & 0x7FFF);
}

void set_global_handle(void *h) { set_app_handle(h); }

const DataBlock *tgs_get_settings() { return &global_settings_blk; }
const DataBlock *get_global_params_blk() { return &global_params_blk; }

void install_settings_accessors()
{
  // Later calls change nothing, so a hook replaced after the first call stays replaced.
  static bool done = false;
  if (done)
    return;
  done = true;
  settings_getter_hook = &tgs_get_settings;
  params_getter_hook = &get_global_params_blk;
}
void install_settings_accessors_alt() { install_settings_accessors(); }

void release_settings_shared_names()
{
  global_settings_blk.resetAndReleaseSharedNames();
  global_params_blk.resetAndReleaseSharedNames();
  DataBlock::purgeSharedNames();
  DataBlock::purgeDictionaries();
}
void release_settings_shared_names_alt() { release_settings_shared_names(); }
