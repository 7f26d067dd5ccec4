/*
 * Declares the calls that load settings and global parameters and that layer overrides onto a
 * DataBlock, taken from another DataBlock, a file or argument strings. Targets are non-const
 * references, so the block a caller passes is the one worked on. Some calls also take the
 * overrides by non-const reference, so a caller that needs them unchanged has to keep its own
 * copy.
 */
#pragma once
// Settings loader: per-platform patch file, texture-streaming splice and allow-listed overrides.

#include <stdint.h>

#include <functional>

class DataBlock;
class OAHashNameMap;

// Being a std::function, it can hold a lambda with captures; calling an empty one throws
// std::bad_function_call.
typedef std::function<bool(const char *arg)> ConfigOverrideFilter;

void tgs_load_settings_blk(bool apply_cmdline, const char *path, const DataBlock &overrides, bool allow_force_def, bool keep_copy,
  const OAHashNameMap *forbidden);
void tgs_load_settings_blk(bool apply_cmdline, const char *path, const char *overrides_file, bool allow_force_def,
  bool keep_copy);
bool load_global_params_blk(const char *file);
// Name of the per-platform patch next to the settings file.
void settings_patch_file_name(const char *settings_path, const char *tag, char *buf, int size);

void apply_config_overrides(DataBlock &target, DataBlock &overrides, bool allow_force_def, bool keep_copy, bool merge);
void apply_config_overrides(DataBlock &overrides, bool allow_force_def, bool keep_copy, bool merge);
void apply_config_override_args(DataBlock &target, const ConfigOverrideFilter *filter);
void apply_config_override_arg(DataBlock &target, const char *arg, const char *option);
ConfigOverrideFilter gen_default_override_filter(const OAHashNameMap *forbidden);

void remove_excluded_overrides(DataBlock &overrides, const DataBlock &allowed);
void apply_allowed_overrides(DataBlock &target, const DataBlock &overrides, const DataBlock &allowed);
void replace_override_blocks(DataBlock &target, const DataBlock &overrides);
void merge_override_blocks(DataBlock &target, const DataBlock &overrides);
void merge_override_params(DataBlock &target, const DataBlock &overrides);
void copy_param_from(DataBlock &target, const DataBlock &src, uint32_t src_idx, bool set_mode, const char *name = nullptr);
// Both indices are unsigned, so a negative lookup result must be caught before the call or it
// becomes a huge index.
void set_param_from(DataBlock &target, uint32_t target_idx, const DataBlock &src, uint32_t src_idx);
