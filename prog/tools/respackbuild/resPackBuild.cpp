// Pack writers of respackbuild: lay out tables first, then apply the requested faults to the bytes.
#include "tools/respackbuild/resPackBuild.h"
#include "tools/vromfsbuild/vromfsBuild.h"

#include "engine2/ioSys/dataBlock/dataBlock.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string.h>

namespace
{
// A table descriptor is a 32-bit offset and a 32-bit count; the other 8 of its 16 bytes stay zero.
// Both pack kinds have three in a row, 48 bytes in all.
constexpr int DESC_SIZE = 16;
constexpr int DESC_AREA = 3 * DESC_SIZE;
const char CACHE_SUFFIX[] = "cache.bin";

// Lowest byte first, whatever the machine: 0x1234 is stored as 34 12 00 00. The four bytes must
// already exist, since the string is not grown.
void put32(std::string &b, size_t at, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    b[at + i] = char((v >> (8 * i)) & 0xff);
}
void put16(std::string &b, size_t at, uint16_t v)
{
  b[at] = char(v & 0xff);
  b[at + 1] = char(v >> 8);
}
uint32_t get32(const std::string &b, size_t at)
{
  uint32_t v = 0;
  // The cast to uint8_t is needed where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and spoil the higher bits.
  for (int i = 0; i < 4; i++)
    v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

// Works for any step, not just powers of two: 84 with 16 gives 99 / 16 * 16 = 96. A step of 1 or
// less leaves the value alone.
size_t align_up(size_t v, size_t a) { return a > 1 ? (v + a - 1) / a * a : v; }

void put_desc(std::string &b, size_t at, uint32_t ofs, int32_t count)
{
  put32(b, at, ofs);
  put32(b, at + 4, uint32_t(count));
}

// Changes a finished descriptor in place, so the tables and data it should describe stay where
// they are. A table outside 0 to 2 means no fault. The offset is shifted in 64 bits and cut to 32;
// the count changes only when one was asked for.
void apply_fault(std::string &b, size_t desc_area, const ResPackTableFault &f)
{
  if (f.table < 0 || f.table > 2)
    return;
  size_t at = desc_area + size_t(f.table) * DESC_SIZE;
  put32(b, at, uint32_t(int64_t(get32(b, at)) + f.offsetDelta));
  if (f.setCount)
    put32(b, at + 4, uint32_t(f.count));
}

bool read_file(const std::string &path, std::string &out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void set_err(std::string *err, const std::string &text)
{
  if (err)
    *err = text;
}

// Data of a "res" or "tex" block: file, data text, or SIZE bytes of FILL.
bool unit_data(const DataBlock &b, const std::string &desc_folder, std::string &data, std::string *err)
{
  if (const char *file = b.getStr("file", nullptr))
  {
    // A path with a leading slash is used as it is; others are relative to the description's
    // folder.
    std::string p = file[0] == '/' ? std::string(file) : desc_folder + "/" + file;
    if (!read_file(p, data))
    {
      set_err(err, "cannot read " + p);
      return false;
    }
    return true;
  }
  if (const char *text = b.getStr("data", nullptr))
  {
    data = text;
    return true;
  }
  // Without file, data or size the unit is empty, which is accepted.
  int size = b.getInt("size", 0);
  if (size < 0)
  {
    set_err(err, "negative size in block " + std::string(b.getBlockName() ? b.getBlockName() : ""));
    return false;
  }
  data.assign(size_t(size), char(b.getInt("fill", 0)));
  return true;
}

std::string unit_name(const DataBlock &b)
{
  std::string name = b.getStr("name", "");
  int len = b.getInt("nameLength", -1);
  // Cuts as well as pads: "ab" becomes "abxx" with length 4 and "a" with length 1. A missing or
  // negative length leaves the name alone.
  if (len >= 0)
    name.resize(size_t(len), 'x');
  return name;
}

ResPackTableFault table_fault(const DataBlock &b)
{
  ResPackTableFault f;
  f.table = b.getInt("breakTable", -1);
  f.offsetDelta = b.getInt64("breakTableOffset", 0);
  int id = b.getNameId("breakTableCount");
  // Tells an absent count from a count of 0, which is a fault one can ask for. The name's id is
  // negative when the name is unknown to the block.
  f.setCount = id >= 0 && b.findParam(id) >= 0;
  f.count = b.getInt("breakTableCount", 0);
  return f;
}

bool write_file(const std::string &path, const std::string &bytes, std::string *err)
{
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // The error code is not looked at here: if the folder could not be made, the write that follows
  // fails and reports it.
  if (!parent.empty())
    std::filesystem::create_directories(parent, ec);
  return vromfs_write_file(path, bytes, err);
}

std::string prefix_of(const ResFolderBuild &f) { return f.mount == "res" ? "res/" : ""; }
} // namespace

std::string build_grp2(const GrpBuildPack &p)
{
  // names: those of the resources in order of first use, then the extra ones
  std::vector<std::string> names;
  // Maps each name to its place in the list, so a name used by several resources, or repeated
  // among the extra ones, is stored once.
  std::map<std::string, int> index;
  auto add_name = [&](const std::string &n) {
    auto it = index.find(n);
    if (it != index.end())
      return it->second;
    index.emplace(n, int(names.size()));
    names.push_back(n);
    return int(names.size()) - 1;
  };
  // A resource without a name keeps -1, stored as 0xFFFF in its record.
  std::vector<int> res_name(p.res.size(), -1);
  for (size_t j = 0; j < p.res.size(); j++)
    if (!p.res[j].name.empty())
      res_name[j] = add_name(p.res[j].name);
  for (const std::string &n : p.extraNames)
    add_name(n);

  // All positions are worked out before a byte is written. For one resource "abc", no links and
  // headerAlign 16: names at 64, resources at 68, links, lists and strings at 80, end at 84, data
  // from 96. Offsets count from the start of the file, so base is already in them.
  const size_t base = 16;
  size_t name_tab = base + DESC_AREA;
  size_t res_tab = name_tab + 4 * names.size();
  size_t link_tab = res_tab + 12 * p.res.size();
  size_t lists = link_tab + 24 * p.links.size();
  size_t strings = lists;
  for (const GrpBuildLink &l : p.links)
    strings += 2 * l.values.size();
  size_t end = strings;
  for (const std::string &n : names)
    end += n.size() + 1;
  size_t data_start = align_up(end, size_t(std::max(p.headerAlign, 1)));
  // The header length leaves out the first 16 bytes: 80 in the example above.
  // respack_leading_bytes adds them back.
  uint32_t h = uint32_t(data_start - base);

  std::string b(data_start, '\0');
  memcpy(&b[0], "GRP2", 4);
  put32(b, 4, p.word4);
  put32(b, 8, h);
  put_desc(b, base, uint32_t(name_tab), int32_t(names.size()));
  put_desc(b, base + 16, uint32_t(res_tab), int32_t(p.res.size()));
  put_desc(b, base + 32, uint32_t(link_tab), int32_t(p.links.size()));
  size_t at = strings;
  for (size_t i = 0; i < names.size(); i++)
  {
    put32(b, name_tab + 4 * i, uint32_t(at));
    // The terminators need no writing: the buffer starts out as zeros and each name takes one byte
    // more than its length.
    memcpy(&b[at], names[i].data(), names[i].size());
    at += names[i].size() + 1;
  }
  at = lists;
  for (size_t k = 0; k < p.links.size(); k++)
  {
    const GrpBuildLink &l = p.links[k];
    size_t r = link_tab + 24 * k;
    put16(b, r + 4, uint16_t(int16_t(l.nameA)));
    put16(b, r + 6, uint16_t(int16_t(l.nameB)));
    // Each link record points to its own run of 16-bit values; the runs lie one after another
    // between the link records and the strings.
    put_desc(b, r + 8, uint32_t(at), int32_t(l.values.size()));
    for (uint16_t v : l.values)
    {
      put16(b, at, v);
      at += 2;
    }
  }
  for (size_t j = 0; j < p.res.size(); j++)
  {
    const GrpBuildRes &r = p.res[j];
    // An offset can only move data forward. At size 96, an offset of 128 adds 32 zero bytes, while
    // 64 or a negative one places the data at 96, right after what is there.
    if (r.offset >= 0 && size_t(r.offset) > b.size())
      b.resize(size_t(r.offset), '\0');
    put32(b, res_tab + 12 * j + 4, uint32_t(b.size()));
    put16(b, res_tab + 12 * j + 8, uint16_t(int16_t(res_name[j])));
    b += r.data;
  }
  // Written after the data, as it holds the final size without the first 16 bytes. The delta makes
  // it wrong on purpose when it is not 0.
  put32(b, 12, uint32_t(int64_t(b.size()) - 16 + p.sizeFieldDelta));
  apply_fault(b, base, p.tableFault);
  return b;
}

std::string build_dxp2(const DxpBuildPack &p)
{
  std::vector<DxpBuildTex> tex = p.tex;
  // A copy is sorted because the pack is const. Names go in byte order, and textures with equal
  // names keep their given order.
  std::stable_sort(tex.begin(), tex.end(), [](const DxpBuildTex &a, const DxpBuildTex &b) { return a.name < b.name; });
  const size_t n = tex.size();
  const size_t dir = 16;
  // Unlike in GRP2, these offsets count from byte 16, so dir is added wherever bytes are written.
  // One texture "ab" gives names at 48, headers at 56, records at 88, strings at 112 and an end of
  // 115.
  size_t name_tab = DESC_AREA;
  size_t hdr_tab = name_tab + 8 * n;
  size_t rec_tab = hdr_tab + 32 * n;
  size_t strings = rec_tab + 24 * n;
  size_t end = strings;
  for (const DxpBuildTex &t : tex)
    end += t.name.size() + 1;
  // The alignment applies to the position in the file: 16 + 115 = 131 goes up to 136, so s is 120
  // and the first texture's data starts on a multiple of 8.
  size_t s = align_up(dir + end, 8) - dir;

  std::string b(dir + s, '\0');
  memcpy(&b[0], "DxP2", 4);
  put32(b, 4, p.version);
  put32(b, 12, uint32_t(s));
  put_desc(b, dir, uint32_t(name_tab), int32_t(n));
  put_desc(b, dir + 16, uint32_t(hdr_tab), int32_t(n));
  put_desc(b, dir + 32, uint32_t(rec_tab), int32_t(n));
  size_t at = strings;
  for (size_t t = 0; t < n; t++)
  {
    put32(b, dir + name_tab + 8 * t, uint32_t(at));
    memcpy(&b[dir + at], tex[t].name.data(), tex[t].name.size());
    at += tex[t].name.size() + 1;
    size_t h = dir + hdr_tab + 32 * t;
    put32(b, h + 4, tex[t].format);
    put16(b, h + 12, tex[t].width);
    put16(b, h + 14, tex[t].height);
  }
  for (size_t t = 0; t < n; t++)
  {
    // The first data already starts aligned. Later ones are padded: 5 bytes at 136 end at 141, and
    // the next texture starts at 144.
    if (t > 0)
      b.resize(align_up(b.size(), 8), '\0');
    size_t r = dir + rec_tab + 24 * t;
    // The data offset counts from the start of the file, not from byte 16 like the table offsets,
    // and it must be taken before the data is appended.
    put32(b, r + 12, uint32_t(b.size()));
    put32(b, r + 16, uint32_t(tex[t].data.size()));
    b += tex[t].data;
  }
  apply_fault(b, dir, p.tableFault);
  return b;
}

std::string respack_leading_bytes(const std::string &pack)
{
  if (pack.size() < 16)
    return {};
  // Both kinds store the length of their tables without the first 16 bytes, GRP2 at byte 8 and
  // DxP2 at byte 12. The sum is where the data begins.
  size_t n = 16 + size_t(pack.compare(0, 4, "GRP2") == 0   ? get32(pack, 8)
                         : pack.compare(0, 4, "DxP2") == 0 ? get32(pack, 12)
                                                           : 0);
  // An unknown signature leaves n at 16, but so would a known one with a length of 0, so the
  // signatures are tested again before the result is emptied.
  if (n == 16 && pack.compare(0, 4, "GRP2") != 0 && pack.compare(0, 4, "DxP2") != 0)
    return {};
  return pack.substr(0, std::min(n, pack.size()));
}

std::string build_res_pack_list(const ResFolderBuild &f)
{
  // Texture packs come first, then resource packs, each in the order of the description.
  std::string t = "ddsxTexPacks{\n";
  for (const DxpBuildPack &d : f.dxp)
    t += "  pack:t=\"" + d.path + "\"\n";
  t += "}\ngameResPacks{\n";
  for (const GrpBuildPack &g : f.grp)
    t += "  pack:t=\"" + g.path + "\"\n";
  t += "}\n";
  return t;
}

bool build_res_header_image(const ResFolderBuild &f, std::string &image, std::string *err)
{
  const std::string prefix = prefix_of(f);
  std::vector<VromfsBuildFile> files;
  files.push_back({prefix + f.packList, build_res_pack_list(f)});
  // Each pack adds its leading bytes under its own path with the suffix attached: with mount
  // "res", "a.grp" becomes "res/a.grpcache.bin".
  for (const GrpBuildPack &g : f.grp)
    files.push_back({prefix + g.path + CACHE_SUFFIX, respack_leading_bytes(build_grp2(g))});
  for (const DxpBuildPack &d : f.dxp)
    files.push_back({prefix + d.path + CACHE_SUFFIX, respack_leading_bytes(build_dxp2(d))});
  return vromfs_build_image(std::move(files), VromfsBuildOptions{}, image, err);
}

bool write_res_folder(const ResFolderBuild &f, const std::string &folder, bool write_packs, std::string *err)
{
  // Without write_packs both the packs and the pack list are skipped, and the header image is the
  // one file written.
  if (write_packs)
  {
    for (const GrpBuildPack &g : f.grp)
      if (!write_file(folder + "/" + g.path, build_grp2(g), err))
        return false;
    for (const DxpBuildPack &d : f.dxp)
      if (!write_file(folder + "/" + d.path, build_dxp2(d), err))
        return false;
    if (!write_file(folder + "/" + f.packList, build_res_pack_list(f), err))
      return false;
  }
  // The image comes from packs built again in memory, not from the files just written, so it does
  // not depend on them being there. The first failure ends the work, and files written before it
  // stay.
  std::string image;
  if (!build_res_header_image(f, image, err))
    return false;
  return write_file(folder + "/" + f.headerImage, image, err);
}

bool res_folder_from_blk(const DataBlock &blk, const std::string &desc_folder, ResFolderBuild &f, std::string *err)
{
  // The values already in F serve as defaults for keys the description lacks.
  f.mount = blk.getStr("mount", f.mount.c_str());
  f.packList = blk.getStr("packList", f.packList.c_str());
  f.headerImage = blk.getStr("headerImage", f.headerImage.c_str());
  for (uint32_t i = 0; i < blk.getBlockCount(); i++)
  {
    const DataBlock *b = blk.getBlock(i);
    const char *kind = b->getBlockName() ? b->getBlockName() : "";
    const char *path = b->getStr("path", nullptr);
    // Tested once for both kinds, so the branches below can use path without a null check. Blocks
    // of other kinds are passed over.
    if ((!strcmp(kind, "grp") || !strcmp(kind, "dxp")) && (!path || !*path))
    {
      // The number counts all top-level blocks from 1, not just those of this kind.
      set_err(err, std::string("block ") + kind + " " + std::to_string(i + 1) + " has no path");
      return false;
    }
    if (!strcmp(kind, "grp"))
    {
      GrpBuildPack g;
      g.path = path;
      g.word4 = uint32_t(b->getInt("word4", 0));
      g.headerAlign = b->getInt("headerAlign", 16);
      g.sizeFieldDelta = b->getInt64("sizeFieldDelta", 0);
      g.tableFault = table_fault(*b);
      for (uint32_t k = 0; k < b->getBlockCount(); k++)
      {
        const DataBlock *r = b->getBlock(k);
        if (strcmp(r->getBlockName() ? r->getBlockName() : "", "res") != 0)
          continue;
        GrpBuildRes res;
        res.name = unit_name(*r);
        // -1, the default, makes build_grp2 append the data right after what is already there.
        res.offset = r->getInt64("offset", -1);
        // On failure the current pack is dropped, while those before it remain in F, so the caller
        // must not use F after a false result.
        if (!unit_data(*r, desc_folder, res.data, err))
          return false;
        g.res.push_back(std::move(res));
      }
      f.grp.push_back(std::move(g));
    }
    else if (!strcmp(kind, "dxp"))
    {
      DxpBuildPack d;
      d.path = path;
      d.version = uint32_t(b->getInt("version", 2));
      d.tableFault = table_fault(*b);
      for (uint32_t k = 0; k < b->getBlockCount(); k++)
      {
        const DataBlock *t = b->getBlock(k);
        if (strcmp(t->getBlockName() ? t->getBlockName() : "", "tex") != 0)
          continue;
        DxpBuildTex tex;
        tex.name = unit_name(*t);
        // Cut to 16 bits without a check: 65537 is stored as 1.
        tex.width = uint16_t(t->getInt("width", 0));
        tex.height = uint16_t(t->getInt("height", 0));
        tex.format = uint32_t(t->getInt("format", 0));
        if (!unit_data(*t, desc_folder, tex.data, err))
          return false;
        d.tex.push_back(std::move(tex));
      }
      f.dxp.push_back(std::move(d));
    }
  }
  return true;
}
