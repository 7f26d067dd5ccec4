// Pack list loading: headers of GRP2 and DxP2 packs read and checked before any pointer into them is used.
// Offsets and counts come from files on disk or from a downloaded image: every one is checked in 64 bits.
#include "ixvane/gameResPatch/gameResPack.h"
#include "ixvane/gameResPatch/gameResPatchProgressBar.h"

#include "engine2/coreUtil/dynString.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/textureMeta/textureMetaData.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include <string.h>

namespace
{
// Loads the texture and resource packs named by a pack list and appends those that pass the checks
// to the caller's lists. loadResPackList() finds the base folder and sends each entry through
// open_entry() to load_dxp() or load_grp(). These read the header block into raw, have its tables
// checked by resolve_dxp() or resolve_grp(), then zero the range of any item that does not fit the
// pack. A bad pack is dropped and loading goes on with the next one. Texture names and headers
// point into raw, so raw must not be resized afterwards.
uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
int32_t rd32s(const uint8_t *p) { return int32_t(rd32(p)); }
int16_t rd16s(const uint8_t *p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }

const char CACHE_SUFFIX[] = "cache.bin";
constexpr int CACHE_SUFFIX_LEN = 9;

// A table inside [block_begin, block_end) of the raw bytes; offsets relative to BASE.
struct TableRef
{
  int64_t ofs = 0;
  int32_t count = 0;
};

// The offset is read unsigned and the count signed, so a count of 0xFFFFFFFF becomes -1 and is
// refused by table_inside().
TableRef read_desc(const uint8_t *desc) { return {int64_t(rd32(desc)), rd32s(desc + 4)}; }

// Count 0 is an empty table; otherwise the whole table must lie inside [lo, hi).
bool table_inside(const TableRef &t, int64_t elem, int64_t lo, int64_t hi)
{
  // The offset of an empty table is not checked, so callers must not use it to reach data.
  if (t.count == 0)
    return true;
  if (t.count < 0)
    return false;
  // Widening the count first keeps the product from wrapping: 0x40000000 records of 4 bytes would
  // come to 0 in 32 bits and pass.
  return t.ofs >= lo && t.ofs + int64_t(t.count) * elem <= hi;
}

// A NUL-terminated name of at most RESPACK_MAX_NAME_LEN characters inside [lo, hi).
const char *name_inside(const std::vector<uint8_t> &raw, int64_t at, int64_t lo, int64_t hi)
{
  if (at < lo || at >= hi)
    return nullptr;
  const char *s = reinterpret_cast<const char *>(raw.data() + at);
  int64_t room = hi - at;
  // One more byte than the longest name is searched, to leave room for its NUL. The search still
  // ends at hi, so a name that runs up to the end of the block without a NUL is refused.
  if (room > RESPACK_MAX_NAME_LEN + 1)
    room = RESPACK_MAX_NAME_LEN + 1;
  const void *nul = memchr(s, 0, size_t(room));
  return nul ? s : nullptr;
}

// Gives a pack the same path whether it or its header cache was opened: "a.grpcache.bin" becomes
// "a.grp". A path that is nothing but the suffix is kept. The copy into a vector gives
// normalize_path() a writable, NUL-terminated buffer.
std::string record_path(const char *opened_name)
{
  std::string p = opened_name;
  if (p.size() > size_t(CACHE_SUFFIX_LEN) && p.compare(p.size() - CACHE_SUFFIX_LEN, CACHE_SUFFIX_LEN, CACHE_SUFFIX) == 0)
    p.resize(p.size() - CACHE_SUFFIX_LEN);
  std::vector<char> buf(p.begin(), p.end());
  buf.push_back(0);
  normalize_path(buf.data());
  return buf.data();
}

// The file layer takes an int length, so larger sizes are refused before the cast. A short read
// counts as failure.
bool read_exact(DFileHandle h, void *buf, int64_t n) { return n >= 0 && n <= INT32_MAX && dfile_read(h, buf, int(n)) == int(n); }

// The file layer's length of an open handle, or -1.
int64_t handle_length(DFileHandle h)
{
  int len = dfile_length(h);
  return len < 0 ? -1 : int64_t(len);
}

// Owns the handle of one pack and closes it however the load ends, which lets the loaders return
// early.
struct PackFile
{
  DFileHandle h = nullptr;
  ~PackFile()
  {
    if (h)
      dfile_close(h);
  }
};

void corrupted(const std::string &path, int check) { logerr("file is corrupted: %s (%d)", path.c_str(), check); }

// Resolves and checks the three tables of a GRP2 header block; 0 or the failed check's number.
int resolve_grp(GrpPackInfo &g)
{
  // Offsets in a GRP2 block count from the start of the file, and raw begins with the file header,
  // so they index raw directly. The lower bound keeps tables and names out of that header.
  const int64_t lo = GRP2_HEADER_SIZE, hi = GRP2_HEADER_SIZE + int64_t(g.hdrSize);
  const uint8_t *blk = g.raw.data() + GRP2_HEADER_SIZE;
  if (g.hdrSize < 3 * RESPACK_DESC_SIZE)
    return 228; // the descriptors themselves do not fit

  TableRef nt = read_desc(blk);
  if (!table_inside(nt, 4, lo, hi))
    return 228;
  g.names.resize(size_t(nt.count));
  for (int i = 0; i < nt.count; i++)
  {
    const char *s = name_inside(g.raw, rd32s(g.raw.data() + nt.ofs + 4 * i), lo, hi);
    if (!s)
      return 231;
    g.names[i] = s;
  }

  TableRef rt = read_desc(blk + 16);
  if (!table_inside(rt, GRP2_RES_REC_SIZE, lo, hi))
    return 234;
  g.res.resize(size_t(rt.count));
  for (int j = 0; j < rt.count; j++)
  {
    const uint8_t *r = g.raw.data() + rt.ofs + GRP2_RES_REC_SIZE * j;
    // The index -1 is allowed and means no name; anything else must hit the name table.
    int idx = rd16s(r + 8);
    if (idx < -1 || idx >= nt.count)
      return 237;
    g.res[j].ofs = rd32(r + 4);
    g.res[j].nameIdx = idx;
  }

  TableRef tt = read_desc(blk + 32);
  if (!table_inside(tt, GRP2_THIRD_REC_SIZE, lo, hi))
    return 241;
  // These records are only checked, not copied: two name indexes, and a nested table of 2-byte
  // elements that must lie in the block too.
  for (int k = 0; k < tt.count; k++)
  {
    const uint8_t *r = g.raw.data() + tt.ofs + GRP2_THIRD_REC_SIZE * k;
    int a = rd16s(r + 4), b = rd16s(r + 6);
    if (a < -1 || a >= nt.count)
      return 245;
    if (b < -1 || b >= nt.count)
      return 247;
    if (!table_inside(read_desc(r + 8), 2, lo, hi))
      return 250;
  }
  g.thirdCount = tt.count;
  return 0;
}

// Same for a DxP2 directory; offsets there count from the directory's start.
int resolve_dxp(DxpPackInfo &d)
{
  const int64_t base = DXP2_HEADER_SIZE;
  const int64_t lo = 0, hi = int64_t(d.dirSize);
  const uint8_t *dir = d.raw.data() + base;
  if (d.dirSize < 3 * RESPACK_DESC_SIZE)
    return 373;

  TableRef nt = read_desc(dir);
  if (!table_inside(nt, DXP2_NAME_REC_SIZE, lo, hi))
    return 373;
  d.tex.resize(size_t(nt.count));
  for (int i = 0; i < nt.count; i++)
  {
    // The name's offset counts from the directory, but name_inside() works on raw, so the position
    // and both bounds are moved by the file header's size.
    const char *s = name_inside(d.raw, base + int64_t(rd32s(dir + nt.ofs + DXP2_NAME_REC_SIZE * i)), base + lo, base + hi);
    if (!s)
      return 376;
    d.tex[i].name = s;
  }

  // Everything after uses the name count for all three tables, so shorter tables are corrupt.
  TableRef ht = read_desc(dir + 16);
  // With 10 names, a table of 10 or more headers passes and one of 9 is refused. Without this, the
  // loop below would read past the table's checked end.
  if (!table_inside(ht, DXP2_TEX_HDR_SIZE, lo, hi) || (nt.count > 0 && ht.count < nt.count))
    return 380;
  TableRef rt = read_desc(dir + 32);
  if (!table_inside(rt, DXP2_TEX_REC_SIZE, lo, hi) || (nt.count > 0 && rt.count < nt.count))
    return 383;
  for (int t = 0; t < nt.count; t++)
  {
    d.tex[t].header = dir + ht.ofs + DXP2_TEX_HDR_SIZE * t;
    const uint8_t *r = dir + rt.ofs + DXP2_TEX_REC_SIZE * t;
    d.tex[t].ofs = rd32s(r + 12);
    d.tex[t].packedSize = rd32s(r + 16);
  }
  return 0;
}

// Opens the file of one list entry; null when skipped or missing (logged).
DFileHandle open_entry(const std::string &base, const char *value, bool header_only, IGameResPatchProgressBar *bar,
  std::string &opened)
{
  std::string path = base + value;
  if (path.size() > size_t(RESPACK_PATH_MAX))
    path.resize(RESPACK_PATH_MAX);
  // Asked before the cache suffix is added, so the progress bar sees the same path in both modes.
  if (bar && bar->shouldSkip(path.c_str()))
  {
    debug("skipped %s", path.c_str());
    return nullptr;
  }
  if (header_only)
    path += CACHE_SUFFIX;
  DFileHandle h = dfile_open(path.c_str(), DF_READ | DF_QUIET);
  if (!h)
    logerr("failed to open %s", path.c_str());
  opened = path;
  return h;
}

void load_dxp(DFileHandle h, const std::string &opened, bool header_only, DxpPackList &list)
{
  auto d = std::make_unique<DxpPackInfo>();
  // A header cache is not the pack, so its length says nothing about where texture data may end;
  // -1 turns that test off.
  int64_t file_len = header_only ? -1 : handle_length(h);
  uint8_t hdr[DXP2_HEADER_SIZE];
  if (!read_exact(h, hdr, sizeof(hdr)) || memcmp(hdr, "DxP2", 4) != 0 || rd32(hdr + 4) != 2)
    return;
  d->dirSize = rd32(hdr + 12);
  int64_t avail = handle_length(h);
  // Compared with the file actually opened, cache or pack, before the buffer is sized: a damaged
  // size field then cannot ask for up to 4 GB.
  if (avail >= 0 && int64_t(d->dirSize) > avail - DXP2_HEADER_SIZE)
  {
    logerr("failed to read %s", opened.c_str());
    return;
  }
  d->raw.resize(DXP2_HEADER_SIZE + size_t(d->dirSize));
  memcpy(d->raw.data(), hdr, sizeof(hdr));
  if (!read_exact(h, d->raw.data() + DXP2_HEADER_SIZE, d->dirSize))
  {
    logerr("failed to read %s", opened.c_str());
    return;
  }
  d->path = record_path(opened.c_str());
  if (int check = resolve_dxp(*d))
  {
    corrupted(d->path, check);
    return;
  }

  const int64_t data_start = DXP2_HEADER_SIZE + int64_t(d->dirSize);
  int64_t max_end = 0;
  for (int t = 0; t < int(d->tex.size()); t++)
  {
    DxpPackInfo::Tex &x = d->tex[t];
    // Negative values are never usable, even where the file's length is not known.
    bool bad = x.ofs < data_start || x.packedSize < 0 || (file_len >= 0 && x.ofs + x.packedSize > file_len);
    if (bad)
    {
      logwarn("%s: corrupted tex %d <%s>  ofs=%d sz=%d", d->path.c_str(), t, x.name, x.ofs, x.packedSize);
      // A bad texture keeps its slot with an empty range, so the indexes of the others do not
      // shift and the rest of the pack stays usable.
      x.ofs = x.packedSize = 0;
    }
    if (x.ofs + x.packedSize > max_end)
      max_end = x.ofs + x.packedSize;
  }
  // When just the header is at hand, the furthest end of a usable texture stands in for the pack's
  // length: ranges 100+50 and 150+30 give 180.
  d->packSize = file_len >= 0 ? file_len : max_end;
  list.push_back(std::move(d));
}

void load_grp(DFileHandle h, const std::string &opened, bool header_only, GrpPackList &list)
{
  auto g = std::make_unique<GrpPackInfo>();
  int64_t file_len = header_only ? -1 : handle_length(h);
  uint8_t hdr[GRP2_HEADER_SIZE];
  if (!read_exact(h, hdr, sizeof(hdr)) || memcmp(hdr, "GRP2", 4) != 0)
    return;
  // The stored size leaves out 16 bytes: a pack of 1016 bytes stores 1000. A full pack whose real
  // length differs is dropped without a message.
  g->fileSize = int64_t(rd32(hdr + 12)) + 16;
  if (file_len >= 0 && file_len != g->fileSize)
    return;
  g->hdrSize = rd32(hdr + 8);
  int64_t avail = handle_length(h);
  if (avail >= 0 && int64_t(g->hdrSize) > avail - GRP2_HEADER_SIZE)
  {
    logerr("failed to read %s", opened.c_str());
    return;
  }
  // Rounded up to a multiple of 16, so 100 becomes 112 and 96 stays. The padding is zero and lies
  // outside the bounds resolve_grp() checks against.
  size_t raw_size = (GRP2_HEADER_SIZE + size_t(g->hdrSize) + 15) & ~size_t(15);
  g->raw.assign(raw_size, 0);
  memcpy(g->raw.data(), hdr, sizeof(hdr));
  if (!read_exact(h, g->raw.data() + GRP2_HEADER_SIZE, g->hdrSize))
  {
    logerr("failed to read %s", opened.c_str());
    return;
  }
  g->path = record_path(opened.c_str());
  if (int check = resolve_grp(*g))
  {
    corrupted(g->path, check);
    return;
  }

  const int64_t data_start = GRP2_HEADER_SIZE + int64_t(g->hdrSize);
  const int n = int(g->res.size());
  std::vector<int64_t> sizes(n);
  for (int j = 0; j < n; j++)
    sizes[j] = (j + 1 < n ? g->res[j + 1].ofs : g->fileSize) - g->res[j].ofs;
  for (int j = 0; j < n; j++)
  {
    GrpPackInfo::Res &r = g->res[j];
    r.size = sizes[j];
    if (r.ofs < data_start || r.ofs + r.size > g->fileSize || r.size < 0 || r.ofs > g->fileSize)
    {
      const char *name = g->resName(j);
      logwarn("%s: corrupted res %d <%s>  ofs=%d sz=%d", g->path.c_str(), j, name ? name : "", r.ofs, r.size);
      r.ofs = r.size = 0;
    }
  }
  list.push_back(std::move(g));
}

// A broken pack list is an outside input: its errors are reported here, never fatal.
struct ListErrorPipe : DataBlock::IErrorReporterPipe
{
  void reportError(const char *text, bool) override { debug("%s", text); }
};

// Calls f for each string parameter named "pack" in the block. A missing block or one without
// packs is no error. False means cancelled, which is tested before each pack; f returns nothing,
// so a pack that fails does not stop the walk.
template <class F>
bool for_each_pack(const DataBlock &blk, const char *block_name, IGameResPatchProgressBar *bar, F &&f)
{
  int bid = blk.getNameId(block_name);
  const DataBlock *b = bid < 0 ? nullptr : blk.getBlockByNameId(bid);
  if (!b)
    return true;
  int pack_id = b->getNameId("pack");
  if (pack_id < 0)
    return true;
  for (uint32_t i = 0; i < b->getParamCount(); i++)
  {
    if (b->getParamType(i) != DataBlock::TYPE_STRING || b->getParamNameId(i) != pack_id)
      continue;
    if (bar && bar->isCancelled())
      return false;
    if (const char *v = b->getStr(i))
      f(v);
  }
  return true;
}
} // namespace

uint32_t dxp_tex_format(const uint8_t *h) { return rd32(h + 4); }
uint16_t dxp_tex_width(const uint8_t *h) { return uint16_t(h[12] | h[13] << 8); }
uint16_t dxp_tex_height(const uint8_t *h) { return uint16_t(h[14] | h[15] << 8); }

// Gives the name without its metadata suffix. When the decoder refuses the name, it is cut at the
// first '?', so "wall?x" becomes "wall"; a name without one comes back whole.
std::string dxp_plain_tex_name(const char *name)
{
  TextureMetaData tmd;
  DynString out;
  if (const char *plain = tmd.decodeFromName(name, &out))
    return plain;
  // a suffix the metadata decoder rejects still is no part of the name
  const char *q = strchr(name, '?');
  return q ? std::string(name, size_t(q - name)) : std::string(name);
}

// Returns the index of the resource or -1. The map is built on the first call and not refreshed,
// so res and the names must be final by then. Resources without a name cannot be found.
int GrpPackInfo::findRes(const char *name)
{
  if (!nameMapBuilt)
  {
    nameMapBuilt = true;
    for (int j = 0; j < int(res.size()); j++)
      if (const char *n = resName(j))
        nameMap.emplace(n, j); // the first resource of a name wins
  }
  auto it = nameMap.find(name);
  return it == nameMap.end() ? -1 : it->second;
}

int DxpPackInfo::findTexByPlainName(const char *plain_name)
{
  if (!plainNameMapBuilt)
  {
    plainNameMapBuilt = true;
    // Names that differ only in their suffix share one key, and emplace() keeps the lowest index.
    for (int t = 0; t < int(tex.size()); t++)
      plainNameMap.emplace(dxp_plain_tex_name(tex[t].name), t);
  }
  auto it = plainNameMap.find(plain_name);
  return it == plainNameMap.end() ? -1 : it->second;
}

// False means the list could not be read or the user cancelled; packs loaded before a cancel stay
// in grp and dxp. True does not mean that every pack was loaded: skipped, missing and broken ones
// are simply absent from the lists.
bool loadResPackList(const char *pack_list_path, const char *res_folder, GrpPackList &grp, DxpPackList &dxp, bool header_only,
  IGameResPatchProgressBar *bar)
{
  DataBlock blk;
  bool loaded = false;
  if (pack_list_path)
  {
    ListErrorPipe pipe;
    DataBlock::ErrorReporterScope scope(&pipe);
    loaded = blk.load(pack_list_path);
  }
  if (!loaded)
  {
    logerr("cannot load res pack list: %s", pack_list_path ? pack_list_path : "");
    return false;
  }

  char base[DFILE_PATH_BUF];
  // Without a resource folder, entries are taken relative to the folder of the pack list itself.
  if (res_folder)
    snprintf(base, sizeof(base), "%s", res_folder);
  else
    path_location(base, pack_list_path);
  normalize_path(base);
  if (!*base)
    strcpy(base, "./");
  // Entry names are appended straight to the base, so it needs its closing slash; the test makes
  // sure there is room for one more character.
  if (strlen(base) + 1 < sizeof(base))
    append_slash(base);
  const std::string base_s = base;

  bool ok = for_each_pack(blk, "ddsxTexPacks", bar, [&](const char *v) {
    std::string opened;
    PackFile f;
    f.h = open_entry(base_s, v, header_only, bar, opened);
    if (f.h)
      load_dxp(f.h, opened, header_only, dxp);
  });
  if (!ok)
    return false;
  ok = for_each_pack(blk, "gameResPacks", bar, [&](const char *v) {
    std::string opened;
    PackFile f;
    f.h = open_entry(base_s, v, header_only, bar, opened);
    if (f.h)
      load_grp(f.h, opened, header_only, grp);
  });
  if (!ok)
    return false;

  debug("loaded %d grp(s) and %d dxp(s) from %s", int(grp.size()), int(dxp.size()), pack_list_path);
  return true;
}
