#pragma once
// Named locations on the user's machine: standard folders and ones added by name.
#include "engine2/coreUtil/dynString.h"

void get_executable_path(DynString &out);

DynString folders_get_exe_path();
DynString folders_get_game_dir();
DynString folders_get_gamedata_dir();
DynString folders_get_temp_dir();
DynString folders_get_local_appdata_dir();
DynString folders_get_common_appdata_dir();
DynString folders_get_downloads_dir();

void folders_set_app_name(const char *name);
const char *folders_get_app_name();
void folders_initialize(const char *app_name);
bool folders_is_initialized();
// PATH: prefix{standard key}tail; a key that is not one of the seven gives an empty path.
void folders_add_location(const char *name, const char *path, bool create);
void folders_remove_location(const char *name);
const char *folders_get_location(const char *name, const char *def = nullptr);

// For every string param of the block: folders_add_location(name, text, true). Only once initialised.
// Any block type with getParamCount/getParamType/getParamNameId/getName/getStr serves.
template <class Block>
void folders_load_locations(const Block &blk)
{
  if (!folders_is_initialized())
    return;
  for (uint32_t i = 0, n = blk.getParamCount(); i < n; i++)
    if (blk.getParamType(i) == Block::TYPE_STRING)
      folders_add_location(blk.getName(blk.getParamNameId(i)), blk.getStr(i), true);
}
