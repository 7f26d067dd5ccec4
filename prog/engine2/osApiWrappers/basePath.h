#pragma once

// Base paths: relative names are tried under each entry in order. A non-empty
// entry is expected to end in '/'; the empty entry stands for the working folder.
constexpr int BASE_PATH_SLOTS = 64;
constexpr int BASE_PATH_POOL_SIZE = 4096;

bool add_base_path(const char *path, bool prepend = false);
// Answers the removed string (readable until the pool is next compacted) or null.
const char *remove_base_path(const char *path);
void clear_base_paths();
// The first occupied slot at or after *index; *index becomes that slot + 1
// (64 at the end, with null returned).
const char *next_base_path(int *index);
void dump_base_paths();
// True for the empty base path and for base paths with a mounted vromfs image below.
bool base_path_has_images(int slot);
void update_base_path_image_flags();

// Named mounts: "%name/rest" stands for the folder registered under name.
constexpr int NAMED_MOUNT_MAX_NAME = 63;

// A null folder removes the mount; "." is stored as "".
void set_named_mount(const char *name, const char *folder);
// LEN < 0: NAME is NUL-terminated.
const char *find_named_mount(const char *name, int len = -1);
bool is_named_mount_path_valid(const char *path);
// Splits "%name/rest": *out_folder gets the mount's folder ("" when none) and
// the result is the remainder to append after it.
const char *resolve_named_mount(const char *path, const char **out_folder);
void dump_named_mounts();
