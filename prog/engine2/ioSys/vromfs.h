#pragma once
// Read-only file-system images: loaders, the 64-slot mount registry and the look-up.
#include <stdint.h>

struct IMemAlloc;

// One file of an image: content pointer (a byte offset into the backing file for
// file-backed images; 1 for an empty entry) and size.
struct VromfsEntryData
{
  const char *ptr;
  int64_t size;
};

// Header of the one allocation holding an image: a 16-byte prefix, then the body
// whose first 48 bytes are the three descriptors rewritten by the fix-up.
struct VromfsImage
{
  int64_t timeStamp; // modification time of the source file, or -1
  uint32_t version;
  uint16_t flags;
  uint8_t priority; // non-zero: entries win over disk files in read opens
  uint8_t hasOwner; // one-entry images keep their allocator right after the descriptors

  const char **names;
  uint64_t nameCount;
  VromfsEntryData *data;
  uint64_t dataCount;
  uint32_t dirSize; // body offset where the directory ends
  uint32_t tag;
  uint64_t backing; // backing marker: non-zero for file-backed images

  char *body() { return reinterpret_cast<char *>(this) + 16; }
  const char *body() const { return reinterpret_cast<const char *>(this) + 16; }
};
static_assert(sizeof(VromfsImage) == 64, "prefix plus the three descriptors");

constexpr int VROMFS_MAX_IMAGES = 64;
constexpr int VROMFS_HEADER_SIZE = 16;
constexpr int VROMFS_BODY_DESC_SIZE = 48;
constexpr uint32_t VROMFS_PACKED_SIZE_MASK = 0x03FFFFFFu;
constexpr uint32_t VROMFS_PACKED_ZSTD = 1u << 30;
constexpr uint32_t VROMFS_SIGNED_BODY = 1u << 31;
constexpr uint32_t VROMFS_PROVIDER_TAG = 'D' | ('K' << 8) | ('C' << 16) | ('B' << 24);

// Signature check: parts end at the first null entry; sizes run parallel.
typedef bool (*VromfsSignatureCheck)(const void *const *parts, const uint32_t *sizes, const void *signature, int signature_size);

struct VromfsExtraBytes
{
  const void *data;
  uint32_t size;
};

// Called after an image is unmounted.
extern void (*vromfs_unmount_hook)(VromfsImage *image);
// Resolves an entry of a tagged image: (image, in/out entry index, 1, 0, mount path) -> image holding the entry.
extern VromfsImage *(*vromfs_entry_provider)(VromfsImage *image, int *entry, int want, int reserved, const char *mount_path);

// Loaders: the image (one allocation from ALLOC) or null.
VromfsImage *load_vromfs_from_memory(const void *data, int size, IMemAlloc *alloc);
VromfsImage *load_vromfs_dump(const char *path, IMemAlloc *alloc, VromfsSignatureCheck check = nullptr,
  const VromfsExtraBytes *extra = nullptr, int open_flags = 0);
VromfsImage *open_vromfs_pack(const char *path, IMemAlloc *alloc, int open_flags = 0);
// For a stored image in a caller-owned buffer that must outlive the result.
VromfsImage *make_vromfs_over_buffer(const void *data, int size, IMemAlloc *alloc, int *out_dir_end, int *out_size_check);
VromfsImage *make_vromfs_file_entry(IMemAlloc *alloc, const char *real_path, int64_t file_offset, int64_t size, const char *name);
VromfsImage *make_vromfs_memory_entry(IMemAlloc *alloc, const void *data, int64_t size, const char *name, bool copy);

bool read_vromfs_md5(const char *path, unsigned char out_md5[16]);
uint32_t read_vromfs_version(const char *path);

// Frees file-backed images through ALLOC; other images stay with the caller.
void release_vromfs_image(VromfsImage *image, IMemAlloc *alloc);
// Frees one-entry images through the allocator they recorded.
void release_vromfs_via_owner(VromfsImage *image);

// Rewrites the descriptors of an image body in place (DATA_BASE null: the body itself).
void vromfs_fixup(VromfsImage *image, const char *data_base);
// The scrambled windows of zstd-packed bodies (symmetric).
void vromfs_scramble_packed(void *data, uint32_t packed_size);
// MD5 over the non-null parts, logged with SOURCE.
void log_vromfs_digest(const char *source, const void *const *parts, const uint32_t *sizes, int count);

bool vromfs_is_file_backed(const VromfsImage *image);
// Real path of a file-backed image, else null.
const char *vromfs_backing_path(const VromfsImage *image);

// Registry. MOUNT_PATH is kept by reference and normalised and lower-cased in place.
void add_vromfs(VromfsImage *image, bool put_first = false, char *mount_path = nullptr);
char *remove_vromfs(VromfsImage *image);
VromfsImage *replace_vromfs_at(int slot, VromfsImage *image);
const char *get_vromfs_mount_path(const VromfsImage *image);
char *set_vromfs_mount_path(VromfsImage *image, char *mount_path);
VromfsImage *const *get_vromfs_list(int *out_count);
// Mount path of a slot (null for none); for walkers of get_vromfs_list.
const char *get_vromfs_mount_path_at(int slot);

// Look-up: content pointer or null; *out_size the size.
const void *vromfs_find_in_images(const char *path, int64_t *out_size, VromfsImage **out_image = nullptr);
const void *vromfs_find_file(const char *name, int64_t *out_size, VromfsImage **out_image = nullptr);
