#pragma once
// Core engine start-up state: processor description, random seed, settings blocks and their accessors.

#include <stdint.h>

class DataBlock;

extern char cpu_features_text[128];
extern uint32_t engine_random_seed;

void detect_cpu_features();
void startup_core_init();
void init_random_seed();
// One step of the engine generator shared by every user of engine_random_seed: 0 .. 32767.
int engine_rnd();

void set_global_handle(void *h);

extern DataBlock global_settings_blk;
extern DataBlock global_params_blk;
const DataBlock *tgs_get_settings();
const DataBlock *get_global_params_blk();

// Hooks through which other code reaches the settings; null until install_settings_accessors.
extern const DataBlock *(*settings_getter_hook)();
extern const DataBlock *(*params_getter_hook)();
void install_settings_accessors();
void install_settings_accessors_alt();
void release_settings_shared_names();
void release_settings_shared_names_alt();
