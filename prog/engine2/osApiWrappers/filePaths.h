#pragma once

// The case helpers lived here first; callers still find them through this header.
#include "engine2/base/asciiCase.h"

// In place; only shortens the text.
void normalize_path(char *path);
bool same_path(const char *a, const char *b);
void append_slash(char *path);
const char *path_file_name(const char *path);
const char *path_extension(const char *path);
// BUF holds 516 bytes.
char *path_location(char *buf, const char *path);
const char *path_name_no_ext(char *buf, int buf_size, const char *path);

// File-system operations through named mounts and base paths.
bool dfile_rename(const char *from, const char *to);
bool dfile_erase(const char *name);
bool dfile_mkdir(const char *name);
bool dfile_rmdir(const char *name);
// Creates every folder of PATH from START_OFS on (0755).
bool make_dirs(const char *path, int start_ofs = 0);
bool make_dir_for_file(const char *path);
bool dfile_dir_exists(const char *name);
bool dd_file_exist(const char *name);

// When set, resolving and searching look in mounted images before the disk.
extern bool vromfs_first;

// Results live in a per-thread buffer until the same thread resolves again; an
// unchanged name is answered with the input pointer itself.
const char *resolve_path(const char *name, bool want_folder, bool allow_images);
const char *resolve_file_name(const char *name);
const char *resolve_real_file_name(const char *name);
const char *resolve_dir_name(const char *name);
const char *resolve_in_images(const char *name);

// True for names the file layer treats as absolute ("//", "\\\\", "/", "asset://"; not '%').
bool is_path_abs(const char *name);
