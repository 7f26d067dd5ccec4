// Base paths and named mounts of the file layer; paths are resolved against them in order.
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "engine2/base/timeUtil.h"
#include "engine2/osApiWrappers/vromfsSeam.h"

#include <atomic>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unordered_map>

// --- base paths ---

static const char *base_paths[BASE_PATH_SLOTS];
// One flag for each slot of base_paths. Adding or removing a path can shift the slots, so
// update_base_path_image_flags recomputes the whole array instead of moving it along.
static unsigned char base_path_image_flag[BASE_PATH_SLOTS];
// Holds the text of the listed paths as NUL-terminated strings, back to back; base_paths points
// into it.
static char base_path_pool[BASE_PATH_POOL_SIZE];
static int base_path_pool_used = 0;
// Counts removed strings, not bytes. Zero means a compaction could free nothing.
static uint32_t base_path_garbage = 0;

// Appends S to the pool; if it does not fit, compacts the pool and tries once more, with null when
// it still does not fit. Compaction moves the strings: base_paths is updated, but pointers handed
// out earlier by next_base_path or remove_base_path no longer match their text.
static char *base_path_pool_store(const char *s, int slot_to_skip)
{
  int n = int(strlen(s)) + 1;
  if (base_path_pool_used + n <= BASE_PATH_POOL_SIZE)
  {
    char *p = base_path_pool + base_path_pool_used;
    memcpy(p, s, n);
    base_path_pool_used += n;
    return p;
  }
  if (base_path_garbage == 0)
    return nullptr;

  static char tmp[BASE_PATH_POOL_SIZE];
  // Strings are rewritten in slot order, which a prepend makes differ from pool order, so moving
  // them within the pool itself could overwrite text not yet copied.
  memcpy(tmp, base_path_pool, sizeof(tmp));
  base_path_pool_used = 0;
  base_path_garbage = 0;
  for (int i = 0; i < BASE_PATH_SLOTS && base_paths[i]; i++)
  {
    if (i == slot_to_skip)
      continue;
    const char *old = tmp + (base_paths[i] - base_path_pool);
    int len = int(strlen(old)) + 1;
    memcpy(base_path_pool + base_path_pool_used, old, len);
    base_paths[i] = base_path_pool + base_path_pool_used;
    base_path_pool_used += len;
  }
  if (base_path_pool_used + n > BASE_PATH_POOL_SIZE)
    return nullptr;
  char *p = base_path_pool + base_path_pool_used;
  memcpy(p, s, n);
  base_path_pool_used += n;
  return p;
}

// Compares as remove_base_path does, so a path refused here as a duplicate is one that a removal
// finds.
static bool base_path_listed(const char *path)
{
  for (int i = 0; i < BASE_PATH_SLOTS && base_paths[i]; i++)
    if (ascii_stricmp(base_paths[i], path) == 0)
      return true;
  return false;
}

bool add_base_path(const char *path, bool prepend)
{
  if (!path)
    return false;
  if (base_path_listed(path))
    return false;
  if (prepend)
  {
    // Entries are packed from slot 0, so a used last slot means a full list, and the shift below
    // would push that entry out.
    if (base_paths[BASE_PATH_SLOTS - 1])
      return false;
    // store first: a refused store leaves every slot where it was
    char *s = base_path_pool_store(path, -1);
    if (!s)
      return false;
    memmove(base_paths + 1, base_paths, sizeof(base_paths[0]) * (BASE_PATH_SLOTS - 1));
    base_paths[0] = s;
  }
  else
  {
    int i = 0;
    while (i < BASE_PATH_SLOTS && base_paths[i])
      i++;
    if (i == BASE_PATH_SLOTS)
      return false;
    char *s = base_path_pool_store(path, -1);
    if (!s)
      return false;
    base_paths[i] = s;
  }
  update_base_path_image_flags();
  return true;
}

const char *remove_base_path(const char *path)
{
  if (!path)
    return nullptr;
  for (int i = 0; i < BASE_PATH_SLOTS && base_paths[i]; i++)
    if (ascii_stricmp(base_paths[i], path) == 0)
    {
      const char *s = base_paths[i];
      // Keeps the list packed, which the loops that stop at the first empty slot rely on. With i =
      // 2, the 61 entries of slots 3 to 63 move to 2 to 62.
      memmove(base_paths + i, base_paths + i + 1, sizeof(base_paths[0]) * (BASE_PATH_SLOTS - 1 - i));
      base_paths[BASE_PATH_SLOTS - 1] = nullptr;
      base_path_garbage++;
      update_base_path_image_flags();
      return s;
    }
  return nullptr;
}

void clear_base_paths()
{
  memset(base_paths, 0, sizeof(base_paths));
  memset(base_path_image_flag, 0, sizeof(base_path_image_flag));
  // Only the fill mark is reset, so strings handed out earlier get overwritten by the next
  // additions.
  base_path_pool_used = 0;
  base_path_garbage = 0;
}

char *base_path_candidate(char *buf, int cap, const char *base, const char *folder, const char *rest, BasePathNorm norm)
{
  if (!buf || cap <= 0)
    return buf;
  base = base ? base : "";
  folder = folder ? folder : "";
  snprintf(buf, size_t(cap), "%s%s%s", base, folder, rest ? rest : "");
  switch (norm)
  {
    case BasePathNorm::None: break;
    case BasePathNorm::Whole: normalize_path(buf); break;
    case BasePathNorm::WholeUnlessBare:
      if (*base || *folder)
        normalize_path(buf);
      break;
    case BasePathNorm::AfterBase:
    {
      size_t base_len = strlen(base);
      // False when nothing follows the base or when the base alone filled the buffer; buf +
      // base_len would then lie at or past the terminator.
      if (base_len < strlen(buf))
        normalize_path(buf + base_len);
      break;
    }
  }
  return buf;
}

const char *next_base_path(int *index)
{
  if (!index)
    return nullptr;
  if (*index >= BASE_PATH_SLOTS)
    return nullptr;
  for (int i = *index < 0 ? 0 : *index; i < BASE_PATH_SLOTS; i++)
    if (base_paths[i])
    {
      *index = i + 1;
      return base_paths[i];
    }
  *index = BASE_PATH_SLOTS;
  return nullptr;
}

void dump_base_paths()
{
  debug("Base path list:");
  for (int i = 0; i < BASE_PATH_SLOTS && base_paths[i]; i++)
    debug("%i: '%s'", i, base_paths[i]);
  debug("End of base path list");
}

bool base_path_has_images(int slot) { return slot >= 0 && slot < BASE_PATH_SLOTS && base_path_image_flag[slot]; }

void update_base_path_image_flags()
{
  const VromfsFileLayerHooks *vh = get_vromfs_file_layer_hooks();
  // Visits empty slots as well, so that a slot vacated by a removal loses its old flag.
  for (int i = 0; i < BASE_PATH_SLOTS; i++)
  {
    const char *p = base_paths[i];
    if (!p)
      base_path_image_flag[i] = 0;
    else if (!*p)
      base_path_image_flag[i] = 1;
    else
      base_path_image_flag[i] = (vh && vh->anyMountPathUnder && vh->anyMountPathUnder(p, int(strlen(p)))) ? 1 : 0;
  }
}

// --- named mounts ---

namespace
{
struct MountNameHash
{
  size_t operator()(const std::string &s) const
  {
    // FNV-1 order: multiply, then xor. Bytes are read as unsigned so that those from 0x80 up do
    // not sign-extend. The closing 64-bit multiply carries the 32-bit result into the high half.
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
      h = (h * 16777619u) ^ c;
    return size_t(uint64_t(h) * 0x9E3779B97F4A7C15ull);
  }
};
using MountMap = std::unordered_map<std::string, std::string, MountNameHash>;

MountMap &mount_map()
{
  // Constructed on the first call, so mounts can be set even while other files' statics are being
  // initialised.
  static MountMap m;
  return m;
}

// Readers count in the low 20 bits and a writer adds WRITER above them: 3 is three readers,
// 0x100002 is a writer with two readers waiting for it.
std::atomic<uint32_t> mount_lock_word{0};
constexpr uint32_t WRITER = 0x100000;

// Backs off in steps: a CPU pause below 8192 spins, sleep_ms(0) up to 16383, then sleep_ms(1).
void spin_pause(uint32_t &spins)
{
  if (spins < 8192)
    __builtin_ia32_pause();
  else
    sleep_ms(spins > 16383 ? 1 : 0);
  spins++;
}

void report_wait(int kind, int64_t t0)
{
  if (wait_profiler_hook)
    wait_profiler_hook(nullptr, kind, uint32_t((get_time_nsec() - t0) / 1000));
}

struct MountWriteLock
{
  MountWriteLock()
  {
    int64_t t0 = wait_profiler_hook ? get_time_nsec() : 0;
    uint32_t spins = 1;
    for (;;)
    {
      // A failed exchange stores the value it saw here, so this must be reset to 0 on each round.
      uint32_t expected = 0;
      if (mount_lock_word.compare_exchange_weak(expected, WRITER, std::memory_order_acquire))
        break;
      while (mount_lock_word.load(std::memory_order_relaxed) != 0)
        spin_pause(spins);
    }
    report_wait(WAIT_KIND_SPIN, t0);
  }
  // Subtracts instead of storing 0, because readers that arrived meanwhile have already added
  // themselves to the word.
  ~MountWriteLock() { mount_lock_word.fetch_sub(WRITER, std::memory_order_release); }
};

struct MountReadLock
{
  MountReadLock()
  {
    int64_t t0 = wait_profiler_hook ? get_time_nsec() : 0;
    uint32_t spins = 1;
    // The reader registers first and keeps its count while it waits, so only a writer can hold it
    // up. With a writer inside, the new value is at least 0x100001, above 0xfffff.
    if (mount_lock_word.fetch_add(1, std::memory_order_acquire) + 1 > 0xfffff)
      while (mount_lock_word.load(std::memory_order_acquire) > 0xfffff)
        spin_pause(spins);
    report_wait(WAIT_KIND_RWLOCK_READ, t0);
  }
  ~MountReadLock() { mount_lock_word.fetch_sub(1, std::memory_order_release); }
};

bool mount_name_valid(const char *name)
{
  int n = 0;
  for (const char *p = name; *p; p++, n++)
  {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return n <= NAMED_MOUNT_MAX_NAME;
}
} // namespace

void set_named_mount(const char *name, const char *folder)
{
  if (!name)
    return;
  // "%data" and "data" name the same mount.
  if (*name == '%')
    name++;
  if (folder)
  {
    if (!mount_name_valid(name))
      return;
    if (strcmp(folder, ".") == 0)
      folder = "";
    MountWriteLock lock;
    mount_map()[name] = folder;
  }
  else
  {
    MountWriteLock lock;
    mount_map().erase(name);
  }
}

// The answer points into the stored string, so it holds only until that mount is set again or
// removed.
const char *find_named_mount(const char *name, int len)
{
  if (!name)
    return nullptr;
  std::string key = len < 0 ? std::string(name) : std::string(name, strnlen(name, size_t(len)));
  MountReadLock lock;
  MountMap &m = mount_map();
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.c_str();
}

bool is_named_mount_path_valid(const char *path)
{
  if (!path || *path != '%')
    return true;
  const char *slash = strchr(path + 1, '/');
  return find_named_mount(path + 1, slash ? int(slash - path - 1) : -1) != nullptr;
}

// With "data" mounted at "mnt", "%data/a.txt" gives the folder "mnt" and the rest "/a.txt". An
// unknown mount is logged and the path comes back whole, '%' included, with an empty folder.
const char *resolve_named_mount(const char *path, const char **out_folder)
{
  const char *dummy;
  if (!out_folder)
    out_folder = &dummy;
  *out_folder = "";
  if (!path || *path != '%')
    return path;
  const char *slash = strchr(path + 1, '/');
  int name_len = slash ? int(slash - path - 1) : int(strlen(path + 1));
  const char *folder = find_named_mount(path + 1, name_len);
  if (!folder)
  {
    std::string name(path + 1, size_t(name_len));
    if (slash)
      logerr("named mount <%s> not set for %s", name.c_str(), path);
    else
      logerr("named mount <%s> not set", name.c_str());
    return path;
  }
  *out_folder = folder;
  if (!slash)
    return "";
  // With an empty folder the slash is dropped too; otherwise the joined path would start at the
  // root.
  return *folder ? slash : slash + 1;
}

void dump_named_mounts()
{
  MountReadLock lock;
  MountMap &m = mount_map();
  debug("registered %d named mount(s)%s", int(m.size()), m.empty() ? "" : ":");
  for (auto &kv : m)
    debug("  %%%s = %s", kv.first.c_str(), kv.second.c_str());
}
