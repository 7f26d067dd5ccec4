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

// How a candidate path is normalised: not at all, whole, only after the base
// path (whose own text is kept), or whole unless base and folder are both
// empty (then the rest is taken verbatim).
enum class BasePathNorm
{
  None,
  Whole,
  AfterBase,
  WholeUnlessBare,
};

// The one candidate builder: BASE + FOLDER + REST into BUF (CAP bytes, cut to
// fit), normalised as NORM says; answers BUF.
char *base_path_candidate(char *buf, int cap, const char *base, const char *folder, const char *rest, BasePathNorm norm);

// The one walker: the base paths in list order from START_SLOT up to the first
// empty slot, VISIT(base, slot) until it answers true. Answers that slot or -1.
template <class Visit>
inline int walk_base_paths(Visit &&visit, int start_slot = 0)
{
  int idx = start_slot;
  while (const char *base = next_base_path(&idx))
    if (visit(base, idx - 1))
      return idx - 1;
  return -1;
}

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

// Splits a "%name/" prefix off NAME, then offers the candidate of each base
// path (built into BUF as NORM says) to TRY(candidate, base, slot) until it
// answers true. Answers that slot or -1.
template <class Try>
inline int walk_base_path_candidates(const char *name, char *buf, int cap, BasePathNorm norm, Try &&try_candidate)
{
  const char *folder = "";
  const char *rest = resolve_named_mount(name, &folder);
  return walk_base_paths([&](const char *base, int slot) {
    return try_candidate(base_path_candidate(buf, cap, base, folder, rest, norm), base, slot);
  });
}

// True for the empty base path and for base paths with a mounted vromfs image below.
bool base_path_has_images(int slot);
void update_base_path_image_flags();
