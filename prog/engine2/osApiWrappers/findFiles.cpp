// Wildcard search over folders, mounted images and base paths.
#include "engine2/osApiWrappers/findFiles.h"
#include "engine2/coreUtil/dynTab.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/base/critSec.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/filePaths.h"
#include <algorithm>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

// Runs wildcard searches over disk folders as a first/next/close sequence, and builds suffix lists
// that merge disk files with names from mounted images. The first call expands a named mount, then
// tries either the absolute folder or the base paths in slot order; later calls drain the open
// folder and move on to the following slots. Open folders live in a fixed pool shared by all
// threads, whose lock covers claiming and freeing a slot but not reading from it. The lists use
// that same search for their disk part and the hook below for images, so a null hook adds no image
// names.
void (*vromfs_walk_mounted_names)(vromfs_names_visitor_t visit, void *ctx) = nullptr;

struct FileFindState
{
  unsigned char entryType;
  char entryName[256];
  struct stat st;
  bool statValid;
  // Taken from data->mask by path_file_name and not copied, so the caller's mask must stay
  // unchanged while the search runs.
  const char *pattern;
  char folder[FILE_FIND_NAME_BUF];
  // End of the folder text inside folder: each entry name is written here to form the full path
  // for stat, then cut off again.
  char *folderEnd;
  DIR *dir; // null: free slot
  bool includeFolders;
};

namespace
{
// Static storage starts zeroed, so each slot begins with a null dir and counts as free.
FileFindState find_states[FILE_FIND_MAX_SEARCHES];

// Created on first call and never destroyed, so a search may run from static constructors or exit
// code; states_init forces the creation during startup.
CritSec &states_lock()
{
  static CritSec *cs = [] {
    CritSec *c = new CritSec;
    create_critsec(c, "file_find");
    return c;
  }();
  return *cs;
}
struct StatesInit
{
  StatesInit() { states_lock(); }
} states_init;

// Claims the first free slot by storing DIR in it under the lock. With all 32 slots busy it
// answers null, and DIR stays the caller's to close.
FileFindState *take_state(DIR *dir)
{
  CritSecLock l(states_lock());
  for (FileFindState &s : find_states)
    if (!s.dir)
    {
      s.dir = dir;
      return &s;
    }
  return nullptr;
}

// Closes the folder and frees the slot. It also clears data->state, so a second call on the same
// DATA does nothing.
void release_state(FileFindData *data)
{
  if (!data->state)
    return;
  CritSecLock l(states_lock());
  if (data->state->dir)
    closedir(data->state->dir);
  data->state->dir = nullptr;
  data->state = nullptr;
}

// Reads on until an entry passes the pattern and the folder filter, then fills DATA. At the end of
// the folder it answers false and keeps the state, which the caller must release.
bool next_entry(FileFindData *data)
{
  FileFindState *s = data->state;
  while (dirent *e = readdir(s->dir))
  {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
      continue;
    if (!wildcard_match(s->pattern, e->d_name))
      continue;
    snprintf(s->entryName, sizeof(s->entryName), "%s", e->d_name);
    s->entryType = e->d_type;
    size_t room = sizeof(s->folder) - (size_t)(s->folderEnd - s->folder);
    snprintf(s->folderEnd, room, "%s", e->d_name);
    s->statValid = stat(s->folder, &s->st) == 0;
    *s->folderEnd = 0;
    // Some file systems report DT_UNKNOWN, and a link's own type says nothing of its target, so
    // both cases rely on stat, which follows links. A dangling link fails stat and is reported as
    // a file with times of -1.
    bool is_folder = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && s->statValid && S_ISDIR(s->st.st_mode)) ||
                     (e->d_type == DT_LNK && s->statValid && S_ISDIR(s->st.st_mode));
    if (is_folder && !s->includeFolders)
      continue;
    snprintf(data->name, sizeof(data->name), "%s", e->d_name);
    data->attr = is_folder ? FILE_ATTR_FOLDER : FILE_ATTR_FILE;
    if (s->statValid)
    {
      data->atime = (int64_t)s->st.st_atime;
      data->mtime = (int64_t)s->st.st_mtime;
      data->ctime = (int64_t)s->st.st_ctime;
      data->size = (int32_t)s->st.st_size;
    }
    else
    {
      data->atime = data->mtime = data->ctime = -1;
      data->size = 0;
    }
    return true;
  }
  return false;
}

bool find_in_folder(bool include_folders, FileFindData *data, const char *base)
{
  char full[FILE_FIND_NAME_BUF];
  snprintf(full, sizeof(full), "%s%s", base, data->mask);
  normalize_path(full);
  char folder[FILE_FIND_NAME_BUF];
  path_location(folder, full);
  const char *pattern = path_file_name(data->mask);
  // opendir fails on an empty name, so a mask without a folder part reads the current directory.
  DIR *dir = opendir(folder[0] ? folder : ".");
  if (!dir)
    return false;
  // Releasing before claiming keeps one search to one slot, even when the previous base path had
  // the folder but no match in it.
  release_state(data);
  FileFindState *s = take_state(dir);
  if (!s)
  {
    closedir(dir);
    return false;
  }
  data->state = s;
  s->pattern = pattern ? pattern : "";
  snprintf(s->folder, sizeof(s->folder), "%s", folder);
  s->folderEnd = s->folder + strlen(s->folder);
  s->includeFolders = include_folders;
  return next_entry(data);
}

// The walk stops at the first base path that yields a match. Its slot is stored so that
// file_find_next can resume at the one after it.
bool try_base_paths_from(FileFindData *data, int start_slot)
{
  int slot = walk_base_paths(
    [&](const char *bp, int) { return find_in_folder(data->flags & FILE_FIND_INCLUDE_FOLDERS, data, bp); }, start_slot);
  if (slot < 0)
    return false;
  data->basePathIndex = slot;
  return true;
}
} // namespace

// Matches in one pass and remembers only the latest '*'. On a mismatch that star takes one more
// character and matching resumes behind it. For "*.txt" against "a.b.txt", the first dot matches,
// 't' fails on 'b', and the star grows until it covers "a.b". A null on either side matches
// nothing.
bool wildcard_match(const char *p, const char *s)
{
  if (!p || !s)
    return false;
  const char *star = nullptr, *resume = nullptr;
  while (*s)
  {
    if (*p == '*')
    {
      star = p++;
      resume = s;
    }
    else if (*p == '?' || *p == *s)
      p++, s++;
    else if (star)
    {
      p = star + 1;
      s = ++resume;
    }
    else
      return false;
  }
  // Stars left over match the empty run, so "a*" accepts "a".
  while (*p == '*')
    p++;
  return *p == 0;
}

// Overwrites data->state without releasing it, so a search still open in DATA must be closed
// before this call.
bool file_find_first(const char *mask, int flags, FileFindData *data)
{
  if (!data)
    return false;
  data->basePathIndex = -1;
  data->flags = (uint8_t)flags;
  data->state = nullptr;
  if (!mask)
    return false;
  const char *folder = "";
  const char *rest = resolve_named_mount(mask, &folder);
  snprintf(data->mask, sizeof(data->mask), "%s%s", folder ? folder : "", rest ? rest : "");
  if (is_path_abs(data->mask))
  {
    if (find_in_folder(flags & FILE_FIND_INCLUDE_FOLDERS, data, ""))
    {
      // A value of -2 stops file_find_next from going on to base paths, yet file_find_close still
      // accepts it as an open search.
      data->basePathIndex = -2;
      return true;
    }
  }
  else if (try_base_paths_from(data, 0))
    return true;
  // A folder that opened but held no match still occupies a slot at this point.
  release_state(data);
  data->basePathIndex = -1;
  return false;
}

// A name present under two base paths is reported once for each. When nothing is left the state is
// released here, so a search run to its end needs no close.
bool file_find_next(FileFindData *data)
{
  if (!data || !data->state)
    return false;
  if (next_entry(data))
    return true;
  release_state(data);
  if (data->basePathIndex >= 0 && try_base_paths_from(data, data->basePathIndex + 1))
    return true;
  release_state(data);
  data->basePathIndex = -1;
  return false;
}

// Answers false when nothing is open, which includes a search that already ran to its end.
bool file_find_close(FileFindData *data)
{
  if (!data || data->basePathIndex < -2 || data->basePathIndex == -1 || !data->state)
    return false;
  release_state(data);
  return true;
}

namespace
{
void add_copy(DynTab<char *> &list, const char *s) { list.push_back(dup_string(s, string_allocator)); }

bool ends_with(const char *s, size_t n, const char *suffix, size_t sn) { return n >= sn && memcmp(s + n - sn, suffix, sn) == 0; }

struct ImageSearch
{
  DynTab<char *> *list;
  const char *prefix; // base + folder + "/", normalised, lower-cased
  const char *suffix;
  bool recursive;
  // Makes visit_image ignore prefix and select by suffix alone.
  bool allImages;
};

// Strips the mount path from the wanted prefix and compares the remainder with the image's own
// names. Mount "gui/" and prefix "gui/fonts/" leave "fonts/", so the name "fonts/a.bin" is listed
// as "gui/fonts/a.bin".
void visit_image(void *ctx, const char *mount, const char *const *names, int64_t count)
{
  ImageSearch &q = *(ImageSearch *)ctx;
  size_t ml = mount ? strlen(mount) : 0;
  const char *rel = "";
  if (!q.allImages)
  {
    if (ml && strncmp(q.prefix, mount, ml) != 0)
      return;
    rel = q.prefix + ml;
  }
  size_t rl = strlen(rel), sl = strlen(q.suffix);
  char buf[FILE_FIND_NAME_BUF];
  for (int64_t i = 0; i < count; i++)
  {
    const char *n = names[i];
    if (!n || strncmp(n, rel, rl) != 0)
      continue;
    size_t nl = strlen(n);
    if (!ends_with(n, nl, q.suffix, sl))
      continue;
    // A slash beyond the folder part means the name lies in a sub-folder.
    if (!q.recursive && strchr(n + rl, '/'))
      continue;
    if (ml)
    {
      snprintf(buf, sizeof(buf), "%s%s", mount, n);
      add_copy(*q.list, buf);
    }
    else
      add_copy(*q.list, n);
  }
}

void find_files_in_images(DynTab<char *> &list, const char *folder, const char *suffix, bool recursive)
{
  if (!vromfs_walk_mounted_names)
    return;
  char lsuffix[FILE_FIND_NAME_BUF];
  snprintf(lsuffix, sizeof(lsuffix), "%s", suffix);
  ascii_strlwr(lsuffix);
  auto search_under = [&](const char *base) {
    char prefix[FILE_FIND_NAME_BUF];
    ascii_strlwr(base_path_candidate(prefix, sizeof(prefix), base, folder, "/", BasePathNorm::Whole));
    ImageSearch q = {&list, prefix, lsuffix, recursive, false};
    vromfs_walk_mounted_names(visit_image, &q);
  };
  // The folder is tried as given first, which is why the walk below skips empty base paths.
  search_under("");
  walk_base_paths([&](const char *bp, int slot) {
    if (*bp && base_path_has_images(slot))
      search_under(bp);
    // Answering false keeps the walk going, so all slots are visited.
    return false;
  });
}

bool is_skipped_folder(const char *n)
{
  return !ascii_stricmp(n, "cvs") || !ascii_stricmp(n, ".svn") || !ascii_stricmp(n, ".git") || !strcmp(n, ".") ||
         !strcmp(n, "..");
}

// Listed paths are FOLDER plus the file name, without the base path under which the file was
// found.
void find_files_on_disk(DynTab<char *> &list, const char *folder, const char *suffix, bool recursive)
{
  char mask[FILE_FIND_NAME_BUF], path[FILE_FIND_NAME_BUF];
  FileFindData ff;
  snprintf(mask, sizeof(mask), "%s/*%s", folder, suffix);
  for (bool ok = file_find_first(mask, 0, &ff); ok; ok = file_find_next(&ff))
  {
    if (snprintf(path, sizeof(path), "%s/%s", folder, ff.name) >= (int)sizeof(path))
      continue; // a cut name would list a file that is not there
    add_copy(list, path);
  }
  if (!recursive)
    return;
  snprintf(mask, sizeof(mask), "%s/*", folder);
  // collect the sub-folders first: the recursion would otherwise hold one search per level
  DynTab<char *> subs(temp_allocator);
  // FILE_ATTR_FOLDER is 0x11 and FILE_ATTR_FILE is 0x01, so bit 0x10 tells them apart.
  for (bool ok = file_find_first(mask, FILE_FIND_INCLUDE_FOLDERS, &ff); ok; ok = file_find_next(&ff))
    if ((ff.attr & 0x10) && !is_skipped_folder(ff.name))
    {
      if (snprintf(path, sizeof(path), "%s/%s", folder, ff.name) >= (int)sizeof(path))
        continue;
      subs.push_back(dup_string(path, temp_allocator));
    }
  for (char *s : subs)
  {
    find_files_on_disk(list, s, suffix, true);
    temp_allocator->deallocate(s);
  }
  subs.release();
}

// '*' or '*.*' -> every file; '*.ext' -> '.ext'; null when wildcards remain.
const char *plain_suffix(const char *suffix)
{
  if (!suffix)
    return "";
  if (!strcmp(suffix, "*") || !strcmp(suffix, "*.*"))
    return "";
  if (suffix[0] == '*' && suffix[1] == '.' && !strpbrk(suffix + 1, "*?"))
    return suffix + 1;
  return strpbrk(suffix, "*?") ? nullptr : suffix;
}
} // namespace

int find_files_in_folder(DynTab<char *> &list, const char *folder, const char *suffix, bool from_images, bool from_disk,
  bool recursive)
{
  const char *sfx = plain_suffix(suffix);
  if (!sfx)
  {
    logerr("%s: bad file_suffix_to_match=\"%s\", no wildcard matching allowed!", "find_files_in_folder", suffix);
    return 0;
  }
  int start = list.size();
  char dir[FILE_FIND_NAME_BUF];
  const char *mfolder = "";
  const char *rest = resolve_named_mount(folder ? folder : "", &mfolder);
  snprintf(dir, sizeof(dir), "%s%s", mfolder ? mfolder : "", rest ? rest : "");
  if (!dir[0])
    snprintf(dir, sizeof(dir), ".");

  if (vromfs_first && from_images)
    find_files_in_images(list, dir, sfx, recursive);
  if (from_disk)
    find_files_on_disk(list, dir, sfx, recursive);
  if (!vromfs_first && from_images)
    find_files_in_images(list, dir, sfx, recursive);

  if (from_images && from_disk)
  {
    // Sorting puts equal names side by side, so comparing with the last kept entry finds each
    // duplicate. For a, a, b the second a is freed and w ends at 2.
    std::sort(list.begin(), list.end(), [](const char *a, const char *b) { return strcmp(a ? a : "", b ? b : "") < 0; });
    int w = 0;
    for (int i = 0; i < list.size(); i++)
    {
      if (w > 0 && strcmp(list[w - 1] ? list[w - 1] : "", list[i] ? list[i] : "") == 0)
      {
        string_allocator->deallocate(list[i]);
        continue;
      }
      list[w++] = list[i];
    }
    list.resize(w);
  }
  return list.size() - start;
}

// The suffix is compared literally in lower case; unlike find_files_in_folder, no leading '*' is
// removed here.
int find_files_in_all_images(DynTab<char *> &list, const char *suffix)
{
  if (!vromfs_walk_mounted_names)
    return 0;
  int start = list.size();
  const char *mfolder = "";
  const char *rest = resolve_named_mount(suffix ? suffix : "", &mfolder);
  char sfx[FILE_FIND_NAME_BUF];
  snprintf(sfx, sizeof(sfx), "%s%s", mfolder ? mfolder : "", rest ? rest : "");
  ascii_strlwr(sfx);
  ImageSearch q = {&list, "", sfx, true, true};
  vromfs_walk_mounted_names(visit_image, &q);
  return list.size() - start;
}
