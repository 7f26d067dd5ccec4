#pragma once
// Resource pack patcher: rebuilds the packs of a resource folder for an update from the pieces the installed
// packs already hold; what cannot be reused is left as zeros for the download.
#include <stdint.h>

#include "ixvane/gameResPatch/gameResPack.h"

class IGameResPatchProgressBar;

// Maximal size of a header image file read by patch_update_game_resources_from_file.
constexpr int64_t GAMERES_MAX_IMAGE_FILE_SIZE = 134217728;

// Share of bytes reused or identical in percent (100 without packs); -1 when the patch could not be done or
// was cancelled; 0 when the installed header image (root/mount/cache_fn) cannot be loaded.
int patch_update_game_resources(const char *root, const void *new_vromfs, int new_vromfs_sz, const char *mount,
  IGameResPatchProgressBar *bar, bool dry_run, const char *cache_fn, const char *res_list_fn);
int patch_update_game_resources_from_file(const char *root, const char *new_vromfs_fn, const char *mount,
  IGameResPatchProgressBar *bar, bool dry_run, const char *cache_fn, const char *res_list_fn);

// Old resource of NAME that can serve a new one of NEW_SIZE; PREFERRED (or -1) is the same-named old pack,
// searched first. out_res is -1 when no pack holds the name.
bool findReusableRes(GrpPackList &old, int preferred, const char *name, int64_t new_size, int &out_pack, int &out_res);
// Old texture of PLAIN_NAME with the same width, height and format as NEW_TEX_HEADER (32 bytes).
bool findReusableTex(DxpPackList &old, int preferred, const char *plain_name, const uint8_t *new_tex_header,
  int64_t new_packed_size, int &out_pack, int &out_tex);
