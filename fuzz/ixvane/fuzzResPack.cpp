// Resource packs: any GRP2 or DxP2 bytes load or are left out cleanly, whole or header only;
// every name and table of a loaded pack lies inside its bytes.
// The first input byte picks the pack kind (bit 0: texture pack) and header-only reading (bit 1).
#include "engine2/base/debugLog.h"
#include "ixvane/gameResPatch/gameResPack.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

static int quiet(int, const char *, const FmtArg *, int, const char *, int) { return 0; }

static void check(bool ok, const char *what)
{
  if (ok)
    return;
  fprintf(stderr, "RESOURCE PACK CHECK FAILED: %s\n", what);
  abort();
}

static void writeFile(const std::string &path, const uint8_t *data, size_t size)
{
  FILE *f = fopen(path.c_str(), "wb");
  // The order of the chain matters: a failed fopen stops it before fwrite gets a null file, and
  // fclose is checked too because buffered bytes may reach the disk only there. Size 0 passes,
  // since fwrite then returns 0, so a one-byte input gives an empty pack.
  check(f && fwrite(data, 1, size, f) == size && fclose(f) == 0, "cannot write the input");
}

static const std::string &folder()
{
  static std::string dir = [] {
    char tmpl[] = "/tmp/fuzz_respack.XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "no temporary folder");
    std::string d = tmpl;
    std::string list = "ddsxTexPacks{\n  pack:t=\"t.dxp.bin\"\n}\ngameResPacks{\n  pack:t=\"a.grp\"\n}\n";
    writeFile(d + "/resPacks.blk", (const uint8_t *)list.data(), list.size());
    // The atexit handler cannot capture, so it needs a static copy of the path. It must be keep
    // and not dir: keep is built before the handler is registered and so outlives it, while dir is
    // finished later and is destroyed before the handler runs.
    static std::string keep = d;
    atexit([] {
      for (const char *n : {"/resPacks.blk", "/a.grp", "/a.grpcache.bin", "/t.dxp.bin", "/t.dxp.bincache.bin"})
        unlink((keep + n).c_str());
      // rmdir removes only an empty folder, so a new file written there must also join the list
      // above.
      rmdir(keep.c_str());
    });
    return d;
  }();
  return dir;
}

// A range that ends exactly at the end of raw still counts as inside.
static bool inside(const std::vector<uint8_t> &raw, const void *p, size_t n)
{
  const uint8_t *b = (const uint8_t *)p;
  return b >= raw.data() && b + n <= raw.data() + raw.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool init = (set_log_hook(quiet), true);
  (void)init;
  if (size < 1 || size > (1 << 20))
    return 0;
  const std::string &dir = folder();
  bool texture = data[0] & 1, headerOnly = data[0] & 2;
  std::string pack = dir + (texture ? "/t.dxp.bin" : "/a.grp");
  std::string other = dir + (texture ? "/a.grp" : "/t.dxp.bin");
  // Packs of earlier inputs stay on disk, so the other kind is removed; otherwise both listed
  // packs could load and the "at most one" check below would fail.
  unlink(other.c_str());
  unlink((other + "cache.bin").c_str());
  writeFile(pack, data + 1, size - 1);
  // The same bytes go under the cache name, so the input is what gets read whichever of the two
  // files the loader opens.
  writeFile(pack + "cache.bin", data + 1, size - 1);

  GrpPackList grp;
  DxpPackList dxp;
  // The list is well formed, so the call must succeed even when the pack is broken; a bad pack may
  // only be missing from grp or dxp.
  check(loadResPackList((dir + "/resPacks.blk").c_str(), nullptr, grp, dxp, headerOnly, nullptr), "the list itself failed");
  check(grp.size() + dxp.size() <= 1, "more packs than listed");
  for (auto &g : grp)
  {
    check(g->raw.size() >= size_t(GRP2_HEADER_SIZE), "short raw bytes");
    for (const char *n : g->names)
      check(inside(g->raw, n, 1) && memchr(n, 0, g->raw.data() + g->raw.size() - (const uint8_t *)n), "name outside the pack");
    for (size_t j = 0; j < g->res.size(); j++)
    {
      check(g->res[j].ofs >= 0 && g->res[j].size >= 0, "negative resource range");
      check(g->res[j].nameIdx < int(g->names.size()), "name index");
      if (const char *n = g->resName(int(j)))
      {
        // Names may repeat, so the look-up may find an earlier entry: if entries 0 and 2 share a
        // name, asking for the name of 2 may give 0. It must never give a later one.
        int found = g->findRes(n);
        check(found >= 0 && found <= int(j) && !strcmp(g->resName(found), n), "resource look-up");
      }
    }
  }
  for (auto &d : dxp)
    for (auto &t : d->tex)
    {
      check(inside(d->raw, t.name, 1) && memchr(t.name, 0, d->raw.data() + d->raw.size() - (const uint8_t *)t.name),
        "texture name outside");
      check(inside(d->raw, t.header, DXP2_TEX_HDR_SIZE), "texture header outside");
      check(t.ofs >= 0 && t.packedSize >= 0, "negative texture range");
      // The results are dropped; the calls are made so that the readers run over header bytes
      // taken from the input.
      dxp_tex_format(t.header);
      dxp_tex_width(t.header);
      dxp_tex_height(t.header);
      check(d->findTexByPlainName(dxp_plain_tex_name(t.name).c_str()) >= 0, "texture look-up");
    }
  return 0;
}
