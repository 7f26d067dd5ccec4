// vromfs image loading: header, packed and scrambled bodies and the directory, every range checked before use.
#include "engine2/ioSys/digest.h"
#include "engine2/ioSys/vromfs.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include <string.h>
#include <zlib.h>
#include <zstd.h>

// The two windows of a zstd-packed body are combined with these masks; the image
// builder uses the same function, so they live only here.
static const uint8_t vromfs_scramble_mask_head[16] = {0x5B, 0x1E, 0xC4, 0x7A, 0x93, 0x2D, 0xE8, 0x61, 0x0F, 0xB6, 0x4C, 0xD9,
  0x35, 0xA2, 0x7E, 0x18};
static const uint8_t vromfs_scramble_mask_tail[16] = {0xE2, 0x47, 0x9C, 0x13, 0x6F, 0xD0, 0x2B, 0x85, 0xBA, 0x39, 0xF4, 0x5E,
  0x01, 0xC7, 0x68, 0xAD};

// Each window is XORed with its mask, so a second call restores the bytes; load_vromfs_dump relies
// on that to get the stored form back. Under 16 bytes nothing changes, and from 16 to 31 only the
// head window does.
void vromfs_scramble_packed(void *data, uint32_t packed_size)
{
  uint8_t *p = (uint8_t *)data;
  if (packed_size >= 16)
    for (int i = 0; i < 16; i++)
      p[i] ^= vromfs_scramble_mask_head[i];
  if (packed_size >= 32)
  {
    // The tail window ends at the last whole 4-byte word, not at the last byte. For a size of 35
    // it covers bytes 16 to 31 and leaves 32 to 34 alone. The limit of 32 keeps it from
    // overlapping the head window.
    uint8_t *w = p + 4 * (packed_size / 4) - 16;
    for (int i = 0; i < 16; i++)
      w[i] ^= vromfs_scramble_mask_tail[i];
  }
}

namespace
{
// Copying through memcpy allows a read at any alignment, which matters for headers in caller
// buffers. The value is taken in host byte order.
uint32_t rd32(const void *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t rd16(const void *p)
{
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint64_t rd64(const void *p)
{
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Needs 8 readable bytes. EXTENDED is written only when the magic matches, so callers must not use
// it after a false result.
bool header_ok(const uint8_t *h, bool &extended)
{
  if (memcmp(h, "VRFs", 4) == 0)
    extended = false;
  else if (memcmp(h, "VRFx", 4) == 0)
    extended = true;
  else
    return false;
  return memcmp(h + 4, "\0\0PC", 4) == 0 || memcmp(h + 4, "\0and", 4) == 0 || memcmp(h + 4, "\0iOS", 4) == 0;
}

// Fills the 16 bytes before the body, which the stored body does not contain. make_one_entry
// raises hasOwner afterwards, because only its images record an allocator.
void set_prefix(VromfsImage *img, int64_t ts, uint16_t flags, uint32_t version)
{
  img->timeStamp = ts;
  img->version = version;
  img->flags = flags;
  img->priority = 1;
  img->hasOwner = 0;
}

bool ranges_overlap(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 < b1 && b0 < a1; }

// Checks a raw directory before the fix-up so that no table, name or content
// range read later can leave the image. DIR_LIMIT: bytes of the body in memory;
// CONTENT_LIMIT: where content ranges must end (body-relative). Null: sound.
const char *check_directory(const char *body, uint64_t dir_limit, uint64_t content_limit, bool allow_raw_offsets)
{
  if (dir_limit < VROMFS_BODY_DESC_SIZE)
    return "body shorter than its descriptors";
  // The sums are 64-bit so that a huge 32-bit offset or count cannot wrap past the limit. With
  // names at 48 and 3 of them, n_end is 72; 3 data rows at 72 end at 120. A zero data count is
  // sized by the name count, as the fix-up then rewrites one row per name.
  uint64_t n_ofs = rd32(body), n_cnt = rd32(body + 4);
  uint64_t d_ofs = rd32(body + 16), d_cnt = rd32(body + 20);
  uint64_t n_end = n_ofs + n_cnt * 8, d_rows = d_cnt ? d_cnt : n_cnt, d_end = d_ofs + d_rows * 16;
  // Offsets below 48 would put the table inside the descriptors, which the fix-up overwrites. The
  // multiple of 8 is needed because the slots are later used as pointers.
  if (n_cnt && (n_ofs < VROMFS_BODY_DESC_SIZE || n_end > dir_limit || (n_ofs & 7)))
    return "name table out of range";
  if (d_rows && (d_ofs < VROMFS_BODY_DESC_SIZE || d_end > dir_limit || (d_ofs & 7)))
    return "data table out of range";
  // The fix-up rewrites the name table first and then the data table, so shared bytes would be
  // read back as already converted pointers.
  if (n_cnt && d_rows && ranges_overlap(n_ofs, n_end, d_ofs, d_end))
    return "name and data tables overlap";
  // There must be a data row for each name; surplus rows are accepted.
  if (d_cnt && d_cnt < n_cnt)
    return "fewer data entries than names";
  // Only open_vromfs_pack allows a missing data count, since its rows hold plain numbers rather
  // than addresses in memory.
  if (n_cnt && !d_cnt && !allow_raw_offsets)
    return "data table missing";
  for (uint64_t i = 0; i < n_cnt; i++)
  {
    // Only the low 4 bytes of the 8-byte slot are read. A set top bit means the slot has no name,
    // and the fix-up turns it into a null pointer.
    uint32_t o = rd32(body + n_ofs + i * 8);
    if (o & 0x80000000u)
      continue;
    if (o < VROMFS_BODY_DESC_SIZE || o >= dir_limit)
      return "name out of range";
    // The terminator must lie inside the directory bytes in memory, otherwise string functions on
    // the name would run past them.
    const char *z = (const char *)memchr(body + o, 0, dir_limit - o);
    if (!z)
      return "name not terminated";
    // The end includes the terminator. A name sharing bytes with a table would be destroyed when
    // the fix-up writes pointers there.
    uint64_t e = (uint64_t)(z - body) + 1;
    if ((n_cnt && ranges_overlap(o, e, n_ofs, n_end)) || (d_rows && ranges_overlap(o, e, d_ofs, d_end)))
      return "name inside a table";
  }
  if (d_cnt)
    for (uint64_t i = 0; i < d_cnt; i++)
    {
      // Empty rows may carry any offset, because the fix-up replaces it. The sum is 64-bit and
      // cannot wrap.
      uint64_t o = rd32(body + d_ofs + i * 16), s = rd32(body + d_ofs + i * 16 + 4);
      if (s && o + s > content_limit)
        return "file data out of range";
    }
  return nullptr;
}

// The constant false lets a caller assign the result straight to its success flag, or log and
// return null in one statement.
bool refuse(const char *source, const char *why)
{
  logerr("vromfs <%s> refused: %s", source, why);
  return false;
}

// Largest unpacked body a packed image may ask for; deflate cannot expand more than about 1032:1.
constexpr uint64_t VROMFS_MAX_UNPACKED = 1ull << 30;

// Refuses a packed body whose stated unpacked size it cannot have, before that much memory is
// taken. ZSTD_BYTES: the unscrambled zstd frame (null for zlib).
const char *check_unpacked_size(uint32_t body_size, uint32_t packed, const void *zstd_bytes)
{
  if (body_size > VROMFS_MAX_UNPACKED)
    return "unpacked size too large";
  // 100 packed bytes may claim at most 100 * 1032 + 1024 = 104224 unpacked bytes; the extra 1024
  // leaves slack for tiny bodies.
  if (!zstd_bytes)
    return (uint64_t)body_size > (uint64_t)packed * 1032 + 1024 ? "unpacked size impossible for zlib" : nullptr;
  // The frame header is only readable after unscrambling, so callers do that first. A frame that
  // does not state its size passes here, and the loaders compare the real decompressed size later.
  unsigned long long fcs = ZSTD_getFrameContentSize(zstd_bytes, packed);
  if (fcs == ZSTD_CONTENTSIZE_ERROR)
    return "bad zstd frame";
  if (fcs != ZSTD_CONTENTSIZE_UNKNOWN && fcs != body_size)
    return "zstd frame size differs from the body size";
  return nullptr;
}

// Frees the temporary block on whichever path leaves the loader, so early returns need no cleanup.
// The block must come from temp_allocator.
struct TempBuf
{
  void *p = nullptr;
  ~TempBuf()
  {
    if (p)
      temp_allocator->deallocate(p);
  }
};
} // namespace

// Run it once, and only on a directory that check_directory accepted: it checks no range itself,
// and a second run would read pointers as offsets. Digests and signatures over the body must be
// taken before it.
void vromfs_fixup(VromfsImage *img, const char *data_base)
{
  char *b = img->body();
  // The offsets and counts are read up front because the image's pointer fields occupy the same
  // bytes: storing img->names overwrites the raw name offset and count.
  uint32_t n_ofs = rd32(b), n_cnt = rd32(b + 4);
  uint32_t d_ofs = rd32(b + 16), d_cnt = rd32(b + 20);

  const char **names = n_cnt ? (const char **)(b + n_ofs) : nullptr;
  for (uint32_t i = 0; i < n_cnt; i++)
  {
    uint32_t o = rd32(b + n_ofs + i * 8);
    const char *p = (o & 0x80000000u) ? nullptr : b + o;
    memcpy(b + n_ofs + i * 8, &p, sizeof(p));
  }
  img->names = names;
  img->nameCount = n_cnt;

  const char *base = data_base ? data_base : b;
  VromfsEntryData *data = (d_cnt || n_cnt) ? (VromfsEntryData *)(b + d_ofs) : nullptr;
  // With names but no data count, the rows keep their offsets as plain numbers without BASE added.
  // dataCount then stays 0 although data is set.
  bool raw = d_cnt == 0 && n_cnt != 0;
  uint32_t rows = raw ? n_cnt : d_cnt;
  for (uint32_t i = 0; i < rows; i++)
  {
    // Offset and size share the first 8 bytes of the 16-byte row that the new entry replaces, so
    // both must be read before the copy back.
    uint32_t o = rd32(b + d_ofs + i * 16), s = rd32(b + d_ofs + i * 16 + 4);
    VromfsEntryData e;
    if (raw)
      e = {s ? (const char *)(uintptr_t)o : nullptr, (int64_t)s};
    else if (s == 0)
      e = {(const char *)1, 0};
    else
      e = {base + o, (int64_t)s};
    memcpy(b + d_ofs + i * 16, &e, sizeof(e));
  }
  img->data = rows ? data : nullptr;
  img->dataCount = raw ? 0 : d_cnt;
}

// A null part is skipped together with its size, so the two arrays must stay parallel.
void log_vromfs_digest(const char *source, const void *const *parts, const uint32_t *sizes, int count)
{
  Md5Context ctx;
  md5_ctx_init(ctx);
  for (int i = 0; i < count; i++)
    if (parts[i])
      md5_ctx_update(ctx, parts[i], (int)sizes[i]);
  unsigned char d[16];
  md5_ctx_final(ctx, d);
  debug("loaded vromfs dump <%s> MD5=%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X", source, d[0], d[1], d[2],
    d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

// Checks the header, unpacks or copies the body into a new image, validates the directory and only
// then converts offsets to pointers. The result does not refer to DATA, which may be freed
// afterwards.
VromfsImage *load_vromfs_from_memory(const void *data, int size, IMemAlloc *alloc)
{
  const uint8_t *p = (const uint8_t *)data;
  bool ext = false;
  if (!p || size < VROMFS_HEADER_SIZE || !header_ok(p, ext))
    return nullptr;
  // The low 26 bits hold the packed size and the high bits are flags, so 0x40000400 means 1024
  // bytes of zstd data. A packed size of 0 means the body is stored as is.
  uint32_t body_size = rd32(p + 8), packed_word = rd32(p + 12), packed = packed_word & VROMFS_PACKED_SIZE_MASK;
  uint16_t flags = 0;
  uint32_t version = 0;
  uint64_t body_start = VROMFS_HEADER_SIZE;
  if (ext)
  {
    if (size < 18)
      return nullptr;
    // The extended header's size includes this 2-byte field. Flags and version exist only from
    // size 8 on; a size of 8 puts the body at 16 + 8 = 24.
    uint16_t e = rd16(p + 16);
    if (e >= 8)
    {
      if (size < 24)
        return nullptr;
      flags = rd16(p + 18);
      version = rd32(p + 20);
    }
    body_start += e;
  }
  if (body_start + (packed ? packed : body_size) > (uint64_t)size || body_size < VROMFS_BODY_DESC_SIZE)
    return nullptr;

  const uint8_t *src = p + body_start;
  TempBuf tmp;
  if (packed)
  {
    bool zstd = packed_word & VROMFS_PACKED_ZSTD;
    if (zstd)
    {
      // Unscrambling works in place and the caller's bytes are const, so it needs a copy. zlib
      // bodies are not scrambled and are read straight from the source.
      tmp.p = temp_allocator->tryAllocate(packed < 64 ? 64 : packed);
      if (!tmp.p)
        return nullptr;
      memcpy(tmp.p, src, packed);
      vromfs_scramble_packed(tmp.p, packed);
    }
    if (const char *why = check_unpacked_size(body_size, packed, zstd ? tmp.p : nullptr))
      return refuse("mem://", why), nullptr;
  }

  VromfsImage *img = (VromfsImage *)alloc->tryAllocate(VROMFS_HEADER_SIZE + (size_t)body_size);
  if (!img)
    return nullptr;
  set_prefix(img, -1, flags, version);
  char *body = img->body();
  memset(body, 0, 32);
  uint64_t unpacked = body_size;
  bool ok = true;
  // The digest covers the base header and the body as stored, still packed and scrambled. It is
  // logged before unpacking, so refused images can appear in the log too.
  const void *parts[2] = {p, src};
  uint32_t sizes[2] = {VROMFS_HEADER_SIZE, packed ? packed : body_size};
  log_vromfs_digest("mem://", parts, sizes, 2);
  if (!packed)
    memcpy(body, src, body_size);
  else if (packed_word & VROMFS_PACKED_ZSTD)
  {
    size_t r = ZSTD_decompress(body, body_size, tmp.p, packed);
    ok = !ZSTD_isError(r) && r == body_size;
  }
  else
  {
    // uncompress replaces n with the size actually produced. A zlib body may come out shorter than
    // the header says, so the directory is checked against that size; zstd must match exactly.
    uLongf n = body_size;
    ok = uncompress((Bytef *)body, &n, src, packed) == Z_OK;
    unpacked = n;
  }
  if (ok)
  {
    // A non-zero marker would make vromfs_is_file_backed treat this in-memory image as a file, so
    // it is refused.
    const char *why = check_directory(body, unpacked, unpacked, false);
    if (!why && rd64(body + 40) != 0)
      why = "backing marker set";
    if (why)
      ok = refuse("mem://", why);
  }
  if (!ok)
  {
    alloc->deallocate(img);
    return nullptr;
  }
  vromfs_fixup(img, nullptr);
  return img;
}

VromfsImage *load_vromfs_dump(const char *path, IMemAlloc *alloc, VromfsSignatureCheck check, const VromfsExtraBytes *extra,
  int open_flags)
{
  debug("%s <%s>", "load_vromfs_dump", path);
  DFileHandle h = dfile_open(path, open_flags | DF_READ);
  if (!h)
    return nullptr;
  DFileInfo fi;
  int64_t ts = dfile_fstat(h, &fi) == 0 ? fi.mtime : -1;

  VromfsImage *img = nullptr;
  TempBuf packed_buf;
  uint8_t hdr[16], md5[16];
  char sig[1024];
  int sig_len = 0;
  bool has_md5 = false, ext = false, ok = false;
  uint32_t body_size = 0, packed_word = 0, packed = 0;
  uint64_t unpacked = 0;
  const void *stored = nullptr;
  uint32_t stored_size = 0;

  // A single-pass loop: any failure breaks out with ok still false, and the code after it frees
  // the image and closes the file. ok is set only once every check has passed.
  do
  {
    if (dfile_read(h, hdr, 16) != 16 || !header_ok(hdr, ext))
      break;
    body_size = rd32(hdr + 8);
    packed_word = rd32(hdr + 12);
    packed = packed_word & VROMFS_PACKED_SIZE_MASK;
    if (body_size < VROMFS_BODY_DESC_SIZE)
      break;
    uint16_t flags = 0, e = 0;
    uint32_t version = 0;
    if (ext)
    {
      uint8_t e8[8];
      if (dfile_read(h, e8, 8) != 8)
        break;
      e = rd16(e8);
      if (e >= 8)
      {
        flags = rd16(e8 + 2);
        version = rd32(e8 + 4);
      }
      // Eight bytes have been read whatever the stated size, so the position is corrected: a size
      // of 24 skips 16 more bytes, while a size of 2 steps back 6.
      if (e != 8 && dfile_seek_rel(h, (int)e - 8) < 0)
        break;
    }
    // what the header asks for must be in the file before memory is taken for it
    int64_t file_len = dfile_length(h);
    // A failed or negative length counts as 0 and ends the load here.
    if ((uint64_t)VROMFS_HEADER_SIZE + e + (packed ? packed : body_size) > (uint64_t)(file_len > 0 ? file_len : 0))
      break;
    bool zstd = packed && (packed_word & VROMFS_PACKED_ZSTD);
    if (packed)
    {
      packed_buf.p = temp_allocator->tryAllocate(packed < 64 ? 64 : packed);
      if (!packed_buf.p || dfile_read(h, packed_buf.p, (int)packed) != (int)packed)
        break;
      if (zstd)
        vromfs_scramble_packed(packed_buf.p, packed);
      if (const char *why = check_unpacked_size(body_size, packed, zstd ? packed_buf.p : nullptr))
      {
        refuse(path, why);
        break;
      }
    }
    img = (VromfsImage *)alloc->tryAllocate(VROMFS_HEADER_SIZE + (size_t)body_size);
    if (!img)
      break;
    set_prefix(img, ts, flags, version);
    char *body = img->body();
    memset(body, 0, 32);
    if (packed)
    {
      if (zstd)
      {
        size_t r = ZSTD_decompress(body, body_size, packed_buf.p, packed);
        vromfs_scramble_packed(packed_buf.p, packed); // back to the stored bytes, which the signature covers
        if (ZSTD_isError(r) || r != body_size)
          break;
        unpacked = body_size;
      }
      else
      {
        uLongf n = body_size;
        if (uncompress((Bytef *)body, &n, (const Bytef *)packed_buf.p, packed) != Z_OK)
          break;
        unpacked = n;
      }
      // These name the bytes as they are in the file, for the signature and the digest. For an
      // unpacked file they are the image body itself, so both uses must come before the fix-up.
      stored = packed_buf.p;
      stored_size = packed;
    }
    else
    {
      if (dfile_read(h, body, (int)body_size) != (int)body_size)
        break;
      unpacked = body_size;
      stored = body;
      stored_size = body_size;
    }

    // The MD5 and the signature after it are optional trailers. Fewer than 16 bytes left means
    // neither is present, and at most 1024 signature bytes are read.
    has_md5 = dfile_read(h, md5, 16) == 16;
    if (has_md5)
    {
      int n = dfile_read(h, sig, sizeof(sig));
      sig_len = n > 0 ? n : 0;
    }

    if (sig_len > 0 && check)
    {
      const void *parts[5];
      uint32_t sizes[5];
      int k = 0;
      // Without the flag the signature covers header, stored bytes and MD5; with it, only the
      // unpacked body. At most three parts, the extra bytes and the null end marker fill the five
      // slots.
      if (!(packed_word & VROMFS_SIGNED_BODY))
      {
        parts[k] = hdr, sizes[k++] = 16;
        parts[k] = stored, sizes[k++] = stored_size;
        parts[k] = md5, sizes[k++] = 16;
      }
      else
        parts[k] = body, sizes[k++] = (uint32_t)unpacked;
      if (extra && extra->data)
        parts[k] = extra->data, sizes[k++] = extra->size;
      parts[k] = nullptr, sizes[k] = 0;
      if (!check(parts, sizes, sig, sig_len))
        break;
    }
    else
    {
      // The call with null arguments asks the callback whether a file without a signature is
      // acceptable.
      if (check && !check(nullptr, nullptr, nullptr, 0))
        break; // an unsigned file is refused
      if (has_md5)
      {
        // This MD5 is over the unpacked body, unlike the logged digest, which covers stored bytes.
        unsigned char d[16];
        md5_digest(body, (int)unpacked, d);
        if (memcmp(d, md5, 16) != 0)
          break;
      }
    }

    const char *why = check_directory(body, unpacked, unpacked, false);
    if (!why && rd64(body + 40) != 0)
      why = "backing marker set";
    if (why)
    {
      refuse(path, why);
      break;
    }
    ok = true;
  } while (false);

  if (ok)
  {
    const void *parts[4] = {hdr, stored, has_md5 ? md5 : nullptr, sig_len ? sig : nullptr};
    uint32_t sizes[4] = {16, stored_size, 16, (uint32_t)sig_len};
    // Must precede the fix-up, because STORED may point at the body that is about to be rewritten.
    log_vromfs_digest(path, parts, sizes, 4);
    vromfs_fixup(img, nullptr);
  }
  else if (img)
  {
    alloc->deallocate(img);
    img = nullptr;
  }
  dfile_close(h);
  return img;
}

// Loads only the directory; contents stay in the file, and each entry pointer is a file offset.
// The resolved path is appended after the directory so that the file can be found again from the
// image alone.
VromfsImage *open_vromfs_pack(const char *path, IMemAlloc *alloc, int open_flags)
{
  debug("%s <%s>", "open_vromfs_pack", path);
  DFileHandle h = dfile_open(path, open_flags | DF_READ);
  VromfsImage *img = nullptr;
  bool ok = false;
  do
  {
    if (!h)
      break;
    DFileInfo fi;
    int64_t ts = dfile_fstat(h, &fi) == 0 ? fi.mtime : -1;
    int64_t file_len = dfile_length(h);
    uint8_t hdr[16];
    bool ext = false;
    if (dfile_read(h, hdr, 16) != 16 || !header_ok(hdr, ext))
      break;
    uint16_t flags = 0, e = 0;
    uint32_t version = 0;
    if (ext)
    {
      uint8_t e8[8];
      if (dfile_read(h, e8, 8) != 8)
        break;
      e = rd16(e8);
      // Stricter than load_vromfs_dump: an extended header without flags and version is refused.
      if (e < 8)
        break;
      flags = rd16(e8 + 2);
      version = rd32(e8 + 4);
      if (e > 8 && dfile_seek_rel(h, (int)e - 8) < 0)
        break;
    }
    uint8_t d48[VROMFS_BODY_DESC_SIZE];
    if (dfile_read(h, d48, sizeof(d48)) != (int)sizeof(d48))
      break;
    // Packed files have no directly addressable contents. The second test reads name offset and
    // count as one 64-bit value, so it fires when the count is 0 and the offset is below 48;
    // check_directory covers offsets with a non-zero count.
    if ((rd32(hdr + 12) & VROMFS_PACKED_SIZE_MASK) != 0 || rd64(d48) < VROMFS_BODY_DESC_SIZE)
      break;
    uint32_t dir_size = rd32(d48 + 32);
    uint64_t body_start = VROMFS_HEADER_SIZE + e;
    if (dir_size < VROMFS_BODY_DESC_SIZE || body_start + dir_size > (uint64_t)file_len)
      break;
    const char *real = resolve_real_file_name(path);
    if (!real)
      break;
    char real_copy[DFILE_PATH_BUF];
    snprintf(real_copy, sizeof(real_copy), "%s", real);
    size_t real_len = strlen(real_copy);
    // One block holds prefix, directory and the path with its terminator, so a single deallocate
    // releases everything.
    img = (VromfsImage *)alloc->tryAllocate(VROMFS_HEADER_SIZE + (size_t)dir_size + real_len + 1);
    if (!img)
      break;
    set_prefix(img, -1, flags, version);
    img->timeStamp = ts;
    char *body = img->body();
    // The descriptors were already consumed for the early checks, so the position returns to the
    // body start to read the directory whole.
    if (dfile_seek_to(h, (int)body_start) < 0 || dfile_read(h, body, (int)dir_size) != (int)dir_size)
      break;
    const char *why = check_directory(body, dir_size, (uint64_t)file_len - body_start, true);
    if (why)
    {
      refuse(path, why);
      break;
    }
    uint64_t marker = rd64(body + 40);
    // The body's file position serves as the base: with the body at 24, an entry offset of 4096
    // becomes 4120, counted from the start of the file.
    vromfs_fixup(img, (const char *)(uintptr_t)body_start);
    img->tag = 0;
    // The value must be non-zero even without a marker, since vromfs_is_file_backed tests it.
    img->backing = marker ? (uint64_t)(uintptr_t)body + marker : 1;
    // vromfs_backing_path looks for the path exactly here, at the end of the directory. With no
    // names it is not written, and vromfs_is_file_backed reports false for such an image.
    if (img->names && (const char *)img->names >= body + VROMFS_BODY_DESC_SIZE)
      memcpy(body + dir_size, real_copy, real_len + 1);
    ok = true;
  } while (false);

  if (!ok)
  {
    if (!(open_flags & DF_QUIET))
      logerr("%s <%s>  failed", "open_vromfs_pack", path);
    if (img)
      alloc->deallocate(img);
    img = nullptr;
  }
  if (h)
    dfile_close(h);
  return img;
}

VromfsImage *make_vromfs_over_buffer(const void *data, int size, IMemAlloc *alloc, int *out_dir_end, int *out_size_check)
{
  const uint8_t *p = (const uint8_t *)data;
  bool ext = false;
  if (!p || size < VROMFS_HEADER_SIZE || !header_ok(p, ext))
    return nullptr;
  uint32_t body_size = rd32(p + 8);
  if (rd32(p + 12) & VROMFS_PACKED_SIZE_MASK)
    return nullptr; // only stored images can be used in place
  uint16_t flags = 0, e = 0;
  uint32_t version = 0;
  if (ext)
  {
    if (size < 24)
      return nullptr;
    e = rd16(p + 16);
    if (e >= 8)
    {
      flags = rd16(p + 18);
      version = rd32(p + 20);
    }
  }
  uint64_t body_start = VROMFS_HEADER_SIZE + e;
  if (body_start + VROMFS_BODY_DESC_SIZE > (uint64_t)size || body_size < VROMFS_BODY_DESC_SIZE)
    return nullptr;
  const char *src = (const char *)p + body_start;
  uint32_t dir_size = rd32(src + 32);
  if (dir_size < VROMFS_BODY_DESC_SIZE || dir_size > body_size || body_start + dir_size > (uint64_t)size)
    return nullptr;
  // The buffer may end before the body does, as long as the directory and each listed content
  // range are present. With 1000 bytes, a body start of 16 and a body size of 2000, contents must
  // end by 984.
  uint64_t avail = (uint64_t)size - body_start;
  uint64_t content_limit = body_size < avail ? body_size : avail;
  if (const char *why = check_directory(src, dir_size, content_limit, false))
  {
    refuse("mem://", why);
    return nullptr;
  }
  if (rd64(src + 40) != 0)
    return refuse("mem://", "backing marker set"), nullptr;
  VromfsImage *img = (VromfsImage *)alloc->tryAllocate(VROMFS_HEADER_SIZE + (size_t)dir_size);
  if (!img)
    return nullptr;
  set_prefix(img, -1, flags, version);
  memcpy(img->body(), src, dir_size);
  // Names point into the new copy of the directory, but contents point into the caller's buffer,
  // because SRC is the data base.
  vromfs_fixup(img, src);
  if (out_dir_end)
    *out_dir_end = (int)(body_start + dir_size);
  if (out_size_check)
    *out_size_check = body_size < (uint32_t)size ? (int)body_size : -1;
  return img;
}

namespace
{
// One-entry image: descriptors, owner, name pointer, data entry, then the name.
constexpr uint32_t ONE_OWNER = 48, ONE_NAMES = 56, ONE_DATA = 64, ONE_NAME = 80;

// Builds the directory with real pointers, so no fix-up may follow. TAIL bytes are reserved after
// it for the caller, who must also fill data[0]. For a 5-character name the directory is 80 + 5 +
// 1 = 86 bytes and the tail starts there.
VromfsImage *make_one_entry(IMemAlloc *alloc, const char *name, size_t tail)
{
  if (!alloc || !name)
    return nullptr;
  char tmp[DFILE_PATH_BUF];
  snprintf(tmp, sizeof(tmp), "%s", name);
  normalize_path(tmp);
  ascii_strlwr(tmp);
  size_t nl = strlen(tmp);
  size_t dir = ONE_NAME + nl + 1;
  VromfsImage *img = (VromfsImage *)alloc->tryAllocate(VROMFS_HEADER_SIZE + dir + tail);
  if (!img)
    return nullptr;
  set_prefix(img, -1, 0, 0);
  img->hasOwner = 1;
  char *b = img->body();
  memcpy(b + ONE_OWNER, &alloc, sizeof(alloc));
  memcpy(b + ONE_NAME, tmp, nl + 1);
  img->names = (const char **)(b + ONE_NAMES);
  img->names[0] = b + ONE_NAME;
  img->nameCount = 1;
  img->data = (VromfsEntryData *)(b + ONE_DATA);
  img->dataCount = 1;
  img->dirSize = (uint32_t)dir;
  img->tag = 0;
  img->backing = 0;
  return img;
}
} // namespace

// The tail holds the real path with its terminator, placed at dirSize where vromfs_backing_path
// expects it.
VromfsImage *make_vromfs_file_entry(IMemAlloc *alloc, const char *real_path, int64_t file_offset, int64_t size, const char *name)
{
  if (!real_path)
    return nullptr;
  size_t rl = strlen(real_path);
  VromfsImage *img = make_one_entry(alloc, name, rl + 1);
  if (!img)
    return nullptr;
  memcpy(img->body() + img->dirSize, real_path, rl + 1);
  // offset 0 is stored as -1 so that it is not taken for a missing entry; opens clamp it to 0
  img->data[0].ptr = (const char *)(intptr_t)(file_offset == 0 ? -1 : file_offset);
  img->data[0].size = size;
  img->backing = 1;
  return img;
}

// Without COPY the entry borrows DATA, which must then outlive the image. Null data is accepted
// only with size 0.
VromfsImage *make_vromfs_memory_entry(IMemAlloc *alloc, const void *data, int64_t size, const char *name, bool copy)
{
  if (size < 0 || (!data && size > 0))
    return nullptr;
  size_t extra = copy ? (size_t)size + 15 : 0;
  VromfsImage *img = make_one_entry(alloc, name, extra);
  if (!img)
    return nullptr;
  const char *content = (const char *)data;
  if (copy && size > 0)
  {
    // Rounds up to a 16-byte boundary: an address ending in 0x46 becomes one ending in 0x50. At
    // most 15 bytes are skipped, which is what the reservation above allows for.
    uintptr_t at = ((uintptr_t)img->body() + img->dirSize + 15) & ~(uintptr_t)15;
    memcpy((void *)at, data, (size_t)size);
    content = (const char *)at;
  }
  img->data[0].ptr = size ? content : (const char *)1;
  img->data[0].size = size;
  return img;
}

bool vromfs_is_file_backed(const VromfsImage *img)
{
  // A marker alone is not enough: the name table must also lie inside this image's own directory,
  // since the path is found relative to it.
  if (!img || !img->backing || !img->names)
    return false;
  const char *n = (const char *)img->names;
  return n >= img->body() + VROMFS_BODY_DESC_SIZE && n < img->body() + img->dirSize;
}

const char *vromfs_backing_path(const VromfsImage *img)
{
  return vromfs_is_file_backed(img) ? img->body() + img->dirSize : nullptr;
}

void release_vromfs_image(VromfsImage *img, IMemAlloc *alloc)
{
  if (!img || !alloc || !vromfs_is_file_backed(img))
    return;
  // The recorded allocator takes precedence over ALLOC, because a one-entry image must go back to
  // the allocator it came from.
  if (img->hasOwner)
  {
    release_vromfs_via_owner(img);
    return;
  }
  alloc->deallocate(img);
}

void release_vromfs_via_owner(VromfsImage *img)
{
  if (!img || !img->hasOwner)
    return;
  IMemAlloc *a;
  // The allocator pointer lives inside the block being freed, so it is copied out first.
  memcpy(&a, img->body() + ONE_OWNER, sizeof(a));
  a->deallocate(img);
}

namespace
{
// Opens PATH and reads the header; E is the extended header size (0 for "VRFs").
DFileHandle open_header(const char *path, uint8_t hdr[16], bool &ext, uint16_t &e, uint8_t e8[8])
{
  // On success the caller owns the handle and must close it; on failure it is already closed.
  // Opening is quiet, so probing an absent file logs nothing here.
  DFileHandle h = dfile_open(path, DF_READ | DF_QUIET);
  if (!h)
    return nullptr;
  e = 0;
  if (dfile_read(h, hdr, 16) != 16 || !header_ok(hdr, ext) || (ext && dfile_read(h, e8, 8) != 8))
  {
    dfile_close(h);
    return nullptr;
  }
  if (ext)
    e = rd16(e8);
  return h;
}
} // namespace

bool read_vromfs_md5(const char *path, unsigned char out_md5[16])
{
  uint8_t hdr[16], e8[8];
  uint16_t e;
  bool ext;
  DFileHandle h = open_header(path, hdr, ext, e, e8);
  if (!h)
    return false;
  uint32_t packed = rd32(hdr + 12) & VROMFS_PACKED_SIZE_MASK;
  // The MD5 directly follows the stored body, so the body is skipped unread: an extended header of
  // 8 and 1000 packed bytes give 16 + 8 + 1000 = 1024.
  int64_t md5_at = VROMFS_HEADER_SIZE + (int64_t)e + (packed ? packed : rd32(hdr + 8));
  // The seek takes an int, so a position beyond that range fails instead of being truncated.
  bool ok = md5_at <= 0x7FFFFFFF && dfile_seek_to(h, (int)md5_at) >= 0 && dfile_read(h, out_md5, 16) == 16;
  dfile_close(h);
  return ok;
}

// A result of 0 can mean an unreadable file, a header without a version or a stored version of 0;
// the caller cannot tell them apart.
uint32_t read_vromfs_version(const char *path)
{
  uint8_t hdr[16], e8[8];
  uint16_t e;
  bool ext;
  DFileHandle h = open_header(path, hdr, ext, e, e8);
  if (!h)
    return 0;
  uint32_t v = (ext && e >= 8) ? rd32(e8 + 4) : 0;
  dfile_close(h);
  return v;
}
