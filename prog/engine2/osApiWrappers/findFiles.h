#pragma once
// Directory search by wildcard mask, and suffix lists from mounted images and the disk.
#include <stdint.h>

template <class T>
class DynTab;
struct FileFindState;

enum
{
  FILE_FIND_INCLUDE_FOLDERS = 0x10, // flags: report folders as well as files
  FILE_ATTR_FOLDER = 0x11,
  FILE_ATTR_FILE = 0x01,
};

constexpr int FILE_FIND_MASK_BUF = 468;
constexpr int FILE_FIND_NAME_BUF = 516;
constexpr int FILE_FIND_MAX_SEARCHES = 32;

struct FileFindData
{
  int32_t basePathIndex = -1; // slot being read, -2 for an absolute mask, -1 when no search is active
  uint8_t flags = 0;
  FileFindState *state = nullptr;
  char mask[FILE_FIND_MASK_BUF] = {};
  char name[FILE_FIND_NAME_BUF] = {};
  int64_t atime = -1, mtime = -1, ctime = -1;
  int32_t size = 0;
  uint32_t attr = 0;
};

// '*' any run, '?' one character, everything else itself (case-sensitive); the whole name must match.
bool wildcard_match(const char *pattern, const char *name);

bool file_find_first(const char *mask, int flags, FileFindData *data);
bool file_find_next(FileFindData *data);
bool file_find_close(FileFindData *data);

// Appends names ending in SUFFIX (copies on string_allocator, owned by the caller); answers the count added.
int find_files_in_folder(DynTab<char *> &list, const char *folder, const char *suffix = "", bool from_images = true,
  bool from_disk = true, bool recursive = false);
int find_files_in_all_images(DynTab<char *> &list, const char *suffix);

// How the search reaches the mounted images (installed by the image registry): VISIT is called for each
// mounted image in slot order, under the registry lock, with its mount path (null for none) and sorted names.
typedef void (*vromfs_names_visitor_t)(void *ctx, const char *mount_path, const char *const *names, int64_t count);
extern void (*vromfs_walk_mounted_names)(vromfs_names_visitor_t visit, void *ctx);
