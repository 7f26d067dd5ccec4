// Path texts (normalisation, names, extensions) and the file layer's path operations through base paths.
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "engine2/osApiWrappers/vromfsSeam.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// --- normalisation ---

static void erase_chars(char *s, size_t at, size_t n) { memmove(s + at, s + at + n, strlen(s + at + n) + 1); }
static bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Works in place and never lengthens the text, so any buffer that holds the path is big enough.
// The steps build on each other: slashes are unified before doubles are merged, and "." parts are
// gone before ".." looks for the part in front of it.
void normalize_path(char *path)
{
  if (!path)
    return;
  char *s = path;
  for (int i = 0; i < 8 && s[i]; i++)
    if (s[i] == ':')
    {
      if (s[i + 1] == '/' && s[i + 2] == '/' && s[i + 3])
        s += i + 3;
      break;
    }
  // A leading "%name/" is left untouched and only the rest is cleaned; without a slash there is
  // nothing to clean.
  if (*s == '%')
  {
    char *slash = strchr(s, '/');
    if (!slash)
      return;
    s = slash + 1;
  }

  // Repeats until nothing changes, because removing a pair of quotes can bare new blanks or
  // another pair: quoted " a " first loses its quotes, then its blanks.
  for (bool changed = true; changed;)
  {
    changed = false;
    size_t lead = 0;
    while (is_blank(s[lead]))
      lead++;
    if (lead)
    {
      erase_chars(s, 0, lead);
      changed = true;
    }
    size_t len = strlen(s), e = len;
    while (e > 0 && is_blank(s[e - 1]))
      e--;
    if (e < len)
    {
      s[e] = 0;
      changed = true;
    }
    if (char *q1 = strchr(s, '"'))
      if (char *q2 = strchr(q1 + 1, '"'))
      {
        // The later quote goes first, so that the position of the earlier one still holds.
        erase_chars(s, size_t(q2 - s), 1);
        erase_chars(s, size_t(q1 - s), 1);
        changed = true;
      }
  }

  if (strlen(s) < 2)
    return;
  for (char *p = s + 1; *p; p++)
    if (*p == '\\')
      *p = '/';

  {
    // Merges runs of slashes in one pass; w never gets ahead of r, so the same buffer serves for
    // reading and writing.
    char *w = s;
    for (char *r = s; *r; r++)
    {
      if (*r == '/' && w > s && w[-1] == '/')
        continue;
      *w++ = *r;
    }
    *w = 0;
  }

  if (strlen(s) < 2)
    return;
  while (s[0] == '.' && s[1] == '/')
  {
    erase_chars(s, 0, 2);
    if (strlen(s) <= 1)
      break;
  }

  if (strlen(s) < 2)
    return;
  // Drops "." parts: "a/./b" becomes "a/b" and "a/." becomes "a/". The index stays put after a
  // removal, since the next part has moved into its place.
  for (size_t i = 1; s[i];)
  {
    if (s[i] == '.' && (s[i - 1] == '/' || s[i - 1] == ':') && (s[i + 1] == '/' || s[i + 1] == 0))
    {
      erase_chars(s, i, s[i + 1] ? 2 : 1);
      continue;
    }
    i++;
  }

  if (strlen(s) < 3)
    return;
  // Removes a part together with the ".." behind it. In "a/b/../../c" the slash at 3 takes out
  // "b/../", leaving "a/../c"; stepping back to the slash at 1 then finds the next pair and leaves
  // "c".
  for (size_t i = 0; s[i];)
  {
    if (s[i] == '/' && s[i + 1] == '.' && s[i + 2] == '.' && (s[i + 3] == '/' || s[i + 3] == 0))
    {
      size_t st = i;
      while (st > 0 && s[st - 1] != '/' && s[st - 1] != ':')
        st--;
      size_t seg = i - st;
      // With no part in front, or with another "..", there is nothing to cancel, so "/../x" and
      // "../../x" stay as they are.
      if (seg == 0 || (seg == 2 && s[st] == '.' && s[st + 1] == '.'))
      {
        i++;
        continue;
      }
      erase_chars(s, st, seg + 3 + (s[i + 3] == '/' ? 1 : 0));
      i = st > 0 ? st - 1 : 0;
      continue;
    }
    i++;
  }
}

// Cuts text that is too long to cap - 1 characters and terminates it, so cap must be at least 1.
// memmove allows src to lie within dst.
static void copy_path(char *dst, const char *src, size_t cap = DFILE_PATH_BUF)
{
  size_t n = strnlen(src, cap - 1);
  memmove(dst, src, n);
  dst[n] = 0;
}

// Compares cleaned copies without regard to ASCII case, so "A/./b" equals "a/b". Two nulls are
// equal, and the disk is not asked.
bool same_path(const char *a, const char *b)
{
  if (!a && !b)
    return true;
  if (!a || !b)
    return false;
  char x[DFILE_PATH_BUF], y[DFILE_PATH_BUF];
  copy_path(x, a);
  copy_path(y, b);
  normalize_path(x);
  normalize_path(y);
  return ascii_stricmp(x, y) == 0;
}

// The buffer needs one spare byte. An empty path stays empty, as a slash would turn it into the
// root.
void append_slash(char *path)
{
  if (!path || !*path)
    return;
  size_t n = strlen(path);
  if (path[n - 1] != '/' && path[n - 1] != '\\')
  {
    path[n] = '/';
    path[n + 1] = 0;
  }
}

// The result points into path, or is path itself when there is no separator; a path ending in a
// slash gives an empty name.
const char *path_file_name(const char *path)
{
  if (!path || !*path)
    return path;
  if (const char *b = strrchr(path, '\\'))
    path = b + 1;
  if (const char *s = strrchr(path, '/'))
    path = s + 1;
  return path;
}

const char *path_extension(const char *path)
{
  if (!path || !*path)
    return nullptr;
  // Searching only the file name keeps a dot in a folder from counting: "a.d/file" has no
  // extension. The result includes the dot.
  return strrchr(path_file_name(path), '.');
}

// buf must hold DFILE_PATH_BUF bytes. The separator is kept: "a/b.txt" gives "a/", "c:x" gives
// "c:", and a bare name gives an empty text. Inline names are left out because a slash there may
// be data.
char *path_location(char *buf, const char *path)
{
  buf[0] = 0;
  if (!path || strncmp(path, "b64://", 6) == 0)
    return buf;
  copy_path(buf, path);
  normalize_path(buf);
  if (char *s = strrchr(buf, '/'))
    s[1] = 0;
  else if (char *c = strchr(buf, ':'))
    c[1] = 0;
  else
    buf[0] = 0;
  return buf;
}

// The result usually points into buf, behind the folder part, but an empty path or a buffer
// without room gives back path itself. Only the last extension goes: "dir/a.b.txt" gives "a.b".
const char *path_name_no_ext(char *buf, int buf_size, const char *path)
{
  if (!path)
    return nullptr;
  if (!*path || buf_size <= 0)
    return path;
  copy_path(buf, path, size_t(buf_size));
  normalize_path(buf);
  if (char *ext = (char *)path_extension(buf))
    *ext = 0;
  return path_file_name(buf);
}

// --- search order helpers ---

bool vromfs_first = true;

// A single leading backslash or a drive letter does not count as absolute, and "%name" paths are
// left to the mount lookup.
bool is_path_abs(const char *name)
{
  if (!name || *name == '%')
    return false;
  return name[0] == '/' || (name[0] == '\\' && name[1] == '\\') || strncmp(name, "asset://", 8) == 0;
}

static const char *strip_dot_slash(const char *name)
{
  if (name && name[0] == '.' && (name[1] == '/' || name[1] == '\\'))
    return name + 2;
  return name;
}

static bool stat_is_dir(const char *p)
{
  struct stat st;
  return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

static bool stat_is_readable_file(const char *p)
{
  struct stat st;
  // Any read bit will do, whether for owner, group or others, so true does not promise that this
  // process may open the file.
  return stat(p, &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) != 0;
}

static bool passes_filter(const char *p) { return (!file_open_filter || file_open_filter(p)) && strncmp(p, "asset://", 8) != 0; }

// Chooses between the two lookup hooks and tells only whether the name was found; a missing hook
// counts as not found.
static const void *image_lookup(bool through_base_paths, const char *name, bool want_image)
{
  const VromfsFileLayerHooks *vh = get_vromfs_file_layer_hooks();
  auto fn = vh ? (through_base_paths ? vh->findFile : vh->findInImages) : nullptr;
  if (!fn)
    return nullptr;
  int64_t sz = 0;
  VromfsImage *img = nullptr;
  return fn(name, &sz, want_image ? &img : nullptr);
}

// --- file-system operations ---

bool dfile_rename(const char *from, const char *to)
{
  if (!from || !to)
    return false;
  from = strip_dot_slash(from);
  to = strip_dot_slash(to);
  // Only the source decides: if it is absolute, the target is used as given, without any base
  // path.
  if (is_path_abs(from))
    return rename(from, to) == 0;
  const char *f1, *f2;
  const char *r1 = resolve_named_mount(from, &f1);
  const char *r2 = resolve_named_mount(to, &f2);
  char a[DFILE_PATH_BUF], b[DFILE_PATH_BUF];
  // Both names are built under the same base path, hence the two buffers, and the first base where
  // the rename works ends the search.
  return walk_base_paths([&](const char *base, int) {
    return rename(base_path_candidate(a, sizeof(a), base, f1, r1, BasePathNorm::Whole),
             base_path_candidate(b, sizeof(b), base, f2, r2, BasePathNorm::Whole)) == 0;
  }) >= 0;
}

// Erase, rmdir and mkdir leave the base path's own text alone.
template <typename Op>
static bool through_base_paths(const char *name, Op op)
{
  char buf[DFILE_PATH_BUF];
  // The operation also learns the length of the base text, which make_dirs uses to know where the
  // caller's part begins.
  return walk_base_path_candidates(name, buf, sizeof(buf), BasePathNorm::AfterBase,
           [&](const char *cand, const char *base, int) { return op(cand, int(strlen(base))); }) >= 0;
}

bool dfile_erase(const char *name)
{
  if (!name)
    return false;
  name = strip_dot_slash(name);
  if (is_path_abs(name))
  {
    // For an absolute name the hook is called whatever the outcome; under the base paths it hears
    // only of the candidate that was removed.
    bool ok = remove(name) == 0;
    if (file_erase_hook)
      file_erase_hook(name);
    return ok;
  }
  return through_base_paths(name, [](const char *p, int) {
    if (remove(p) != 0)
      return false;
    if (file_erase_hook)
      file_erase_hook(p);
    return true;
  });
}

bool dfile_rmdir(const char *name)
{
  if (!name)
    return false;
  name = strip_dot_slash(name);
  if (is_path_abs(name))
    return rmdir(name) == 0;
  return through_base_paths(name, [](const char *p, int) { return rmdir(p) == 0; });
}

bool dfile_mkdir(const char *name)
{
  if (!name)
    return false;
  name = strip_dot_slash(name);
  if (is_path_abs(name))
  {
    char buf[DFILE_PATH_BUF];
    copy_path(buf, name);
    normalize_path(buf);
    return make_dirs(buf, 0);
  }
  // Starting behind the base text keeps make_dirs from working through the folders of the base
  // path itself.
  return through_base_paths(name, [](const char *p, int base_len) { return make_dirs(p, base_len); });
}

// Cuts the path at each slash in turn: "a/b/c" makes "a", "a/b" and then "a/b/c". Results for the
// parents are ignored, since they may exist already; the last mkdir decides.
bool make_dirs(const char *path, int start_ofs)
{
  if (!path)
    return false;
  char buf[DFILE_PATH_BUF];
  copy_path(buf, path);
  size_t len = strlen(buf);
  for (size_t i = start_ofs > 0 ? size_t(start_ofs) : 0; i < len; i++)
  {
    if (buf[i] != '/')
      continue;
    // The root slash has no name in front of it, and a slash after a colon belongs to a prefix, so
    // neither is a folder to create.
    if (i == 0 || (i >= 2 && buf[i - 1] == ':'))
      continue;
    buf[i] = 0;
    mkdir(buf, 0755);
    buf[i] = '/';
  }
  if (!len)
    return true;
  if (mkdir(buf, 0755) == 0)
    return true;
  // an existing file of that name is not a folder
  return errno == EEXIST && stat_is_dir(buf);
}

bool make_dir_for_file(const char *path)
{
  if (!path || !*path || strncmp(path, "b64://", 6) == 0 || strncmp(path, "asset://", 8) == 0)
    return false;
  char buf[DFILE_PATH_BUF];
  copy_path(buf, path);
  normalize_path(buf);
  char *slash = strrchr(buf, '/');
  // A bare file name needs no folder, so this counts as success.
  if (!slash)
    return true;
  *slash = 0;
  if (dfile_dir_exists(buf))
    return true;
  return dfile_mkdir(buf);
}

bool dfile_dir_exists(const char *name)
{
  if (!name)
    return false;
  name = strip_dot_slash(name);
  if (is_path_abs(name))
    return stat_is_dir(name);
  char buf[DFILE_PATH_BUF];
  return walk_base_path_candidates(name, buf, sizeof(buf), BasePathNorm::None,
           [](const char *cand, const char *, int) { return stat_is_dir(cand); }) >= 0;
}

// Inline names exist without a look at their text, and asset names never do. Images are asked
// before the disk and are not subject to the filter.
bool dd_file_exist(const char *name)
{
  if (!name)
    return false;
  name = strip_dot_slash(name);
  if (strncmp(name, "b64://", 6) == 0)
    return true;
  if (strncmp(name, "asset://", 8) == 0)
    return false;
  size_t n = strlen(name);
  // A name ending in a slash means a folder, which is not a file here.
  if (!n || name[n - 1] == '/' || name[n - 1] == '\\')
    return false;
  if (image_lookup(true, name, false))
    return true;

  char buf[DFILE_PATH_BUF];
  if (is_path_abs(name))
  {
    copy_path(buf, name);
    normalize_path(buf);
    if (passes_filter(buf) && stat_is_readable_file(buf))
      return true;
    // "/x" is tried again under each base path
    if (name[0] != '/')
      return false;
  }
  return walk_base_path_candidates(name, buf, sizeof(buf), BasePathNorm::None,
           [](const char *cand, const char *, int) { return passes_filter(cand) && stat_is_readable_file(cand); }) >= 0;
}

// --- resolver ---

static constexpr int RESOLVE_BUF = 512;
// One buffer per thread: a resolved path is good only until the next resolve call on the same
// thread, so copy it to keep it.
static thread_local char resolve_buf[RESOLVE_BUF];

// If resolving changed nothing, the caller's own pointer comes back, which later calls do not
// overwrite.
static const char *same_or_buf(const char *name, const char *res)
{
  if (res == resolve_buf && strcmp(resolve_buf, name) == 0)
    return name;
  return res;
}

const char *resolve_in_images(const char *name)
{
  if (!name)
    return nullptr;
  const char *folder;
  const char *rest = resolve_named_mount(name, &folder);
  // Each try writes its candidate into resolve_buf, so after a hit the buffer already holds the
  // answer.
  auto found = [&](const char *base) {
    return image_lookup(false, base_path_candidate(resolve_buf, RESOLVE_BUF, base, folder, rest, BasePathNorm::WholeUnlessBare),
             true) != nullptr;
  };
  bool had_empty_base = false;
  if (walk_base_paths([&](const char *base, int) {
        // Remembers whether the bare name was among the tries, so that it is not looked up twice.
        had_empty_base |= !*base;
        return found(base);
      }) >= 0)
    return same_or_buf(name, resolve_buf);
  // Without the empty base path the name is tried once as it stands.
  if (had_empty_base || !found(""))
    return nullptr;
  return same_or_buf(name, resolve_buf);
}

// Folders are sought on disk only. For files, vromfs_first decides whether images come before or
// after the base paths; an absolute name asks images first either way and is not retried under the
// base paths.
const char *resolve_path(const char *name, bool want_folder, bool allow_images)
{
  if (!name)
    return nullptr;
  if (is_path_abs(name))
  {
    copy_path(resolve_buf, name, RESOLVE_BUF);
    normalize_path(resolve_buf);
    if (want_folder)
      return stat_is_dir(resolve_buf) ? same_or_buf(name, resolve_buf) : nullptr;
    if (allow_images && image_lookup(true, resolve_buf, true))
      return same_or_buf(name, resolve_buf);
    if (!passes_filter(resolve_buf))
      return nullptr;
    return stat_is_readable_file(resolve_buf) ? same_or_buf(name, resolve_buf) : nullptr;
  }
  if (!want_folder && allow_images && vromfs_first)
    if (const char *r = resolve_in_images(name))
      return r;

  if (walk_base_path_candidates(name, resolve_buf, RESOLVE_BUF, BasePathNorm::WholeUnlessBare,
        [&](const char *cand, const char *, int) {
          return want_folder ? stat_is_dir(cand) : (passes_filter(cand) && stat_is_readable_file(cand));
        }) >= 0)
    return same_or_buf(name, resolve_buf);
  // Images have been tried already or are not wanted, so the search ends here.
  if (vromfs_first || want_folder || !allow_images)
    return nullptr;
  return resolve_in_images(name);
}

const char *resolve_file_name(const char *name) { return resolve_path(name, false, true); }
const char *resolve_real_file_name(const char *name) { return resolve_path(name, false, false); }
const char *resolve_dir_name(const char *name) { return resolve_path(name, true, false); }
