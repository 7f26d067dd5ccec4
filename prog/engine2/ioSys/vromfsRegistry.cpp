// The registry of mounted vromfs images and the file layer's view of them.
#include "engine2/ioSys/vromfs.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/base/critSec.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "engine2/osApiWrappers/findFiles.h"
#include "engine2/osApiWrappers/vromfsSeam.h"
#include <stdio.h>
#include <string.h>

// Keeps the mounted images in an ordered table and answers path look-ups from it, trying the
// lowest slot first, so an image put in front shadows the ones behind it. vromfs_find_file walks
// the base paths and hands candidate paths to vromfs_find_in_images, which normalizes the path,
// strips an image's mount prefix and binary-searches its names. Mounting, unmounting and path
// changes happen under one lock and then refresh the base path flags. The file layer reaches the
// look-ups through a hook table installed during static initialization and again by add_vromfs.
void (*vromfs_unmount_hook)(VromfsImage *image) = nullptr;
VromfsImage *(*vromfs_entry_provider)(VromfsImage *image, int *entry, int want, int reserved, const char *mount_path) = nullptr;

namespace
{
// Three parallel arrays: index i describes one mount in each of them, and entries 0 to reg_count-1
// are kept without gaps. Slot order is search order, so code that shifts one array must shift the
// other two alike.
VromfsImage *reg_images[VROMFS_MAX_IMAGES];
char *reg_mounts[VROMFS_MAX_IMAGES];
int reg_mount_lens[VROMFS_MAX_IMAGES];
int reg_count = 0;

// Never destroyed: look-ups may still run from other units' exit code.
CritSec &reg_lock()
{
  // The function-local static is built on the first call, so static initializers in other units
  // can take the lock before this unit's own globals have been constructed.
  static CritSec *cs = [] {
    CritSec *c = new CritSec;
    create_critsec(c, "vromfs");
    return c;
  }();
  return *cs;
}
struct RegInit
{
  RegInit() { reg_lock(); }
} reg_init;

// Matches by pointer identity. The index holds only while the caller keeps the lock, because
// adding in front or removing shifts the slots.
int slot_of(const VromfsImage *img)
{
  for (int i = 0; i < reg_count; i++)
    if (reg_images[i] == img)
      return i;
  return -1;
}

// Edits the caller's buffer in place, so mount paths must be writable. Look-ups lower-case their
// candidate and compare with strncmp, so a mount left in mixed case would not match.
void prepare_mount_path(char *mp)
{
  if (!mp)
    return;
  normalize_path(mp);
  ascii_strlwr(mp);
}

int name_cmp(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : ""); }

// Needs the names sorted in strcmp order, and in lower case to be found from
// vromfs_find_in_images. Both ends are tested first, which also rejects names outside the range.
// With 5 names and the match at index 3, the loop starts with lo=0, hi=4, tries 2, sets lo=2, then
// tries 3 and returns it.
int find_name(const VromfsImage *img, const char *name)
{
  int64_t n = (int64_t)img->nameCount;
  if (n <= 0 || !img->names)
    return -1;
  const char *const *names = img->names;
  int c = name_cmp(name, names[0]);
  if (c < 0)
    return -1;
  if (c == 0)
    return 0;
  if (n == 1)
    return -1;
  c = name_cmp(name, names[n - 1]);
  if (c > 0)
    return -1;
  if (c == 0)
    return (int)(n - 1);
  int64_t lo = 0, hi = n - 1;
  // The name sorts strictly between names[lo] and names[hi] throughout, so once the two are
  // neighbours it is absent.
  while (hi - lo > 1)
  {
    int64_t mid = (lo + hi) / 2;
    c = name_cmp(name, names[mid]);
    if (c == 0)
      return (int)mid;
    if (c < 0)
      hi = mid;
    else
      lo = mid;
  }
  return -1;
}

const void *hook_find_file(const char *name, int64_t *size, VromfsImage **img) { return vromfs_find_file(name, size, img); }
const void *hook_find_in_images(const char *path, int64_t *size, VromfsImage **img)
{
  return vromfs_find_in_images(path, size, img);
}
int hook_priority(const VromfsImage *img) { return img ? img->priority : 0; }
int64_t hook_time_stamp(const VromfsImage *img) { return img ? img->timeStamp : -1; }
// The tag is looked at only when a backing path came back; without one, tagged becomes false
// whatever the image's tag is.
const char *hook_backing_file(const VromfsImage *img, bool *tagged)
{
  const char *p = vromfs_backing_path(img);
  if (tagged)
    *tagged = p && img->tag != 0;
  return p;
}
// Asks whether a mount begins with the prefix, not the reverse: "a/b/" with len 4 finds a mount at
// "a/b/c/". Images mounted without a path are not counted.
bool hook_any_mount_under(const char *prefix, int len)
{
  CritSecLock l(reg_lock());
  for (int i = 0; i < reg_count; i++)
    if (reg_mounts[i] && reg_mount_lens[i] > 0 && strncmp(reg_mounts[i], prefix, (size_t)len) == 0)
      return true;
  return false;
}

const VromfsFileLayerHooks file_layer_hooks = {hook_find_file, hook_find_in_images, hook_priority, hook_time_stamp,
  hook_backing_file, hook_any_mount_under};

// The visitor runs with the lock held and gets the images in search order; the mount path it
// receives may be null.
void walk_mounted_names(vromfs_names_visitor_t visit, void *ctx)
{
  CritSecLock l(reg_lock());
  for (int i = 0; i < reg_count; i++)
    visit(ctx, reg_mounts[i], reg_images[i]->names, (int64_t)reg_images[i]->nameCount);
}

// Repeating this is harmless, as it stores the same pointers. add_vromfs calls it too, so an image
// mounted from another unit's static initializer has the hooks in place even if hooks_init has not
// run yet.
void install_hooks()
{
  set_vromfs_file_layer_hooks(&file_layer_hooks);
  vromfs_walk_mounted_names = walk_mounted_names;
}

struct HooksInit
{
  HooksInit() { install_hooks(); }
} hooks_init;

void after_change() { update_base_path_image_flags(); }
} // namespace

// Stores the mount_path pointer without copying, so the buffer must live until remove_vromfs or
// set_vromfs_mount_path hands it back. With a null image or a full table nothing is stored and the
// path is left unedited.
void add_vromfs(VromfsImage *img, bool put_first, char *mount_path)
{
  if (!img)
    return;
  install_hooks();
  CritSecLock l(reg_lock());
  if (reg_count >= VROMFS_MAX_IMAGES)
    return;
  prepare_mount_path(mount_path);
  int slot = reg_count;
  if (put_first)
  {
    // The ranges overlap, hence memmove. With 3 mounts, slots 0..2 move to 1..3; the capacity
    // check above guarantees the extra slot.
    memmove(reg_images + 1, reg_images, sizeof(reg_images[0]) * reg_count);
    memmove(reg_mounts + 1, reg_mounts, sizeof(reg_mounts[0]) * reg_count);
    memmove(reg_mount_lens + 1, reg_mount_lens, sizeof(reg_mount_lens[0]) * reg_count);
    slot = 0;
  }
  reg_images[slot] = img;
  reg_mounts[slot] = mount_path;
  reg_mount_lens[slot] = mount_path ? (int)strlen(mount_path) : 0;
  reg_count++;
  after_change();
}

// Returns the pointer given at mount time so the caller can release it. Null means either that the
// image was not mounted or that it had no mount path.
char *remove_vromfs(VromfsImage *img)
{
  if (!img)
    return nullptr;
  char *mp;
  {
    CritSecLock l(reg_lock());
    int s = slot_of(img);
    if (s < 0)
      return nullptr;
    mp = reg_mounts[s];
    // With 5 mounts and s=1, tail is 3: slots 2..4 move down to 1..3 and slot 4 is cleared.
    int tail = reg_count - s - 1;
    memmove(reg_images + s, reg_images + s + 1, sizeof(reg_images[0]) * tail);
    memmove(reg_mounts + s, reg_mounts + s + 1, sizeof(reg_mounts[0]) * tail);
    memmove(reg_mount_lens + s, reg_mount_lens + s + 1, sizeof(reg_mount_lens[0]) * tail);
    reg_count--;
    reg_images[reg_count] = nullptr;
    reg_mounts[reg_count] = nullptr;
    reg_mount_lens[reg_count] = 0;
    after_change();
  }
  // Called after the lock scope has closed and the image has left the table, so the hook does not
  // run under this function's lock.
  if (vromfs_unmount_hook)
    vromfs_unmount_hook(img);
  return mp;
}

// Swaps the image pointer alone; the slot keeps its search position and mount path. The new image
// must not be null, because the look-up and the name walk dereference the occupied slots.
VromfsImage *replace_vromfs_at(int slot, VromfsImage *img)
{
  CritSecLock l(reg_lock());
  if (slot < 0 || slot >= VROMFS_MAX_IMAGES || slot >= reg_count || !reg_images[slot])
    return nullptr;
  VromfsImage *old = reg_images[slot];
  reg_images[slot] = img;
  return old;
}

const char *get_vromfs_mount_path(const VromfsImage *img)
{
  CritSecLock l(reg_lock());
  int s = slot_of(img);
  return s < 0 ? nullptr : reg_mounts[s];
}

// Returns the previous path for the caller to release. If the image is not mounted, the new path
// is neither edited nor stored, and stays with the caller.
char *set_vromfs_mount_path(VromfsImage *img, char *mount_path)
{
  CritSecLock l(reg_lock());
  int s = slot_of(img);
  if (s < 0)
    return nullptr;
  prepare_mount_path(mount_path);
  char *old = reg_mounts[s];
  reg_mounts[s] = mount_path;
  reg_mount_lens[s] = mount_path ? (int)strlen(mount_path) : 0;
  after_change();
  return old;
}

// Hands out the live array, not a snapshot: later mounts and unmounts shift its entries.
VromfsImage *const *get_vromfs_list(int *out_count)
{
  if (out_count)
    *out_count = reg_count;
  return reg_images;
}

const char *get_vromfs_mount_path_at(int slot)
{
  CritSecLock l(reg_lock());
  return (slot >= 0 && slot < reg_count) ? reg_mounts[slot] : nullptr;
}

const void *vromfs_find_in_images(const char *path, int64_t *out_size, VromfsImage **out_image)
{
  if (out_image)
    *out_image = nullptr;
  if (out_size)
    *out_size = 0;
  if (!path || reg_count == 0)
    return nullptr;

  CritSec &cs = reg_lock();
  enter_critsec(&cs);
  const char *folder = "";
  const char *rest = resolve_named_mount(path, &folder);
  char cand[DFILE_PATH_BUF];
  // A joined path that does not fit in DFILE_PATH_BUF is cut. Lower-casing afterwards matches the
  // form prepare_mount_path gives the mounts.
  snprintf(cand, sizeof(cand), "%s%s", folder ? folder : "", rest ? rest : "");
  normalize_path(cand);
  ascii_strlwr(cand);

  for (int i = 0; i < reg_count; i++)
  {
    VromfsImage *img = reg_images[i];
    const char *name = cand;
    // An image without a mount path is searched by the whole candidate. Otherwise "data/ui/a.txt"
    // under the mount "data/ui/" (length 8) is searched as "a.txt"; the slash has to be part of
    // the mount, or it would stay at the head of the name.
    if (reg_mounts[i])
    {
      if (strncmp(cand, reg_mounts[i], (size_t)reg_mount_lens[i]) != 0)
        continue;
      name = cand + reg_mount_lens[i];
    }
    int idx = find_name(img, name);
    if (idx < 0)
      continue;
    // Ending the loop makes this a miss, so an image further down cannot supply its own entry in
    // place of the shadowing one.
    if (vromfs_is_file_backed(img) && !out_image)
      break; // such entries can only be opened by callers that ask for the image
    if (out_image && vromfs_entry_provider && img->tag == VROMFS_PROVIDER_TAG)
    {
      // The mount pointer is fetched while the lock is held, since slots may shift once it is
      // released for the provider call.
      const char *mp = reg_mounts[i];
      leave_critsec(&cs);
      int entry = idx;
      VromfsImage *res = vromfs_entry_provider(img, &entry, 1, 0, mp);
      *out_image = res;
      // The provider may answer with another image and entry index, so the index is checked
      // against the returned image. A failure here ends the look-up without trying further images.
      if (!res || entry < 0 || (uint64_t)entry >= res->nameCount || !res->data)
      {
        *out_image = nullptr;
        return nullptr;
      }
      if (out_size)
        *out_size = res->data[entry].size;
      return res->data[entry].ptr;
    }
    if (out_image)
      *out_image = img;
    if (out_size)
      *out_size = img->data[idx].size;
    const void *p = img->data[idx].ptr;
    leave_critsec(&cs);
    return p;
  }
  leave_critsec(&cs);
  return nullptr;
}

// Resolves the named mount once, then tries it under the base paths flagged as having images,
// stopping at the first hit. Outputs are cleared up front, so a miss reports size 0 and no image.
const void *vromfs_find_file(const char *name, int64_t *out_size, VromfsImage **out_image)
{
  if (out_image)
    *out_image = nullptr;
  if (out_size)
    *out_size = 0;
  if (!name || reg_count == 0)
    return nullptr;
  const char *folder = "";
  const char *rest = resolve_named_mount(name, &folder);
  char buf[DFILE_PATH_BUF];
  const void *hit = nullptr;
  auto find_under = [&](const char *base) {
    hit = vromfs_find_in_images(base_path_candidate(buf, sizeof(buf), base, folder, rest, BasePathNorm::None), out_size,
      out_image);
    return hit != nullptr;
  };
  bool had_empty = false;
  if (walk_base_paths([&](const char *bp, int slot) {
        if (!base_path_has_images(slot))
          return false;
        // Set after the flag check, so it records an empty base path that was really tried. One
        // that was skipped still leaves the final try below to run.
        had_empty |= !*bp;
        return find_under(bp);
      }) >= 0)
    return hit;
  // Without the empty base path among them the name is tried once as it stands.
  if (had_empty)
    return nullptr;
  find_under("");
  return hit;
}
