// Pack list loading: base folders, header-only reads, size and table checks, corrupted offsets.
#include "ixvane/gameResPatch/gameResPack.h"
#include "tests/ixvane/gameResPatch/resPatchTestUtil.h"

#include <string.h>
#include <unistd.h>

using namespace respatch_test;

namespace
{
// The two lists are members so that load() and the tests share them. load() empties both before
// loading; a test that calls loadResPackList itself gets no such clearing.
class ResPackList : public TempFolderTest
{
protected:
  GrpPackList grp;
  DxpPackList dxp;

  // Writes the packs and the list of F into dir/FOLDER and loads them.
  bool load(const ResFolderBuild &f, const std::string &folder, bool header_only, IGameResPatchProgressBar *bar = nullptr)
  {
    std::string err;
    std::string base = dir + "/" + folder;
    EXPECT_TRUE(write_res_folder(f, base, true, &err)) << err;
    // The header-only copy sits beside the pack, its name made by appending to the pack's full
    // name: "a.grp" gives "a.grpcache.bin". It holds just the leading bytes, and it is written in
    // addition to the whole pack.
    if (header_only)
      for (auto &g : f.grp)
        write(folder + "/" + g.path + "cache.bin", respack_leading_bytes(build_grp2(g)));
    if (header_only)
      for (auto &d : f.dxp)
        write(folder + "/" + d.path + "cache.bin", respack_leading_bytes(build_dxp2(d)));
    grp.clear();
    dxp.clear();
    // The null folder makes the packs be looked for beside the list, which is where
    // write_res_folder put them.
    return loadResPackList((base + "/" + f.packList).c_str(), nullptr, grp, dxp, header_only, bar);
  }
};

// Pack bytes with one little-endian field replaced.
std::string patched(std::string b, size_t at, uint32_t v)
{
  // Lowest byte first: 0x1234 is stored as 34 12 00 00. Four bytes from AT on must lie inside B,
  // which is a copy, so the caller's pack stays as built.
  for (int i = 0; i < 4; i++)
    b[at + i] = char(v >> (8 * i));
  return b;
}
} // namespace

// Loads the list by its bare name from inside its own folder, once with an empty resource folder
// and once with a null one. Both must give "./a.grp", not "/a.grp", which would point at the root.
TEST_F(ResPackList, EmptyResourceFolderAndTopLevelListGiveTheCurrentFolder)
{
  ResFolderBuild f;
  f.grp.push_back({"a.grp", {res("x", "12345")}});
  ASSERT_TRUE(write_res_folder(f, dir, true));
  // The working directory belongs to the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  char cwd[1024];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(chdir(dir.c_str()), 0);
  for (const char *folder : {"", (const char *)nullptr})
  {
    // A new bar for each pass, so that asked holds this pass's single question.
    RecordingBar bar;
    grp.clear();
    EXPECT_TRUE(loadResPackList("resPacks.blk", folder, grp, dxp, false, &bar));
    ASSERT_EQ(bar.asked.size(), 1u);
    EXPECT_EQ(bar.asked[0], "./a.grp");
    ASSERT_EQ(grp.size(), 1u);
    EXPECT_EQ(grp[0]->res.size(), 1u);
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// The list and the packs are in different folders, and of the pack only the cache copy is written.
// The load can thus succeed only by reading "a.grpcache.bin", while the recorded path and the path
// given to the bar must name the pack itself.
TEST_F(ResPackList, HeaderOnlyReadsTheCacheCopyAndRecordsThePackPath)
{
  ResFolderBuild f;
  f.grp.push_back({"res/a.grp", {res("x", "12345")}});
  write("g/res/res/a.grpcache.bin", respack_leading_bytes(build_grp2(f.grp[0])));
  write("list/resPacks.blk", build_res_pack_list(f));
  RecordingBar bar;
  LevelLog log;
  ASSERT_TRUE(loadResPackList((dir + "/list/resPacks.blk").c_str(), (dir + "/g/res").c_str(), grp, dxp, true, &bar));
  ASSERT_EQ(grp.size(), 1u) << log.dump();
  EXPECT_EQ(grp[0]->path, dir + "/g/res/res/a.grp");
  EXPECT_EQ(bar.asked, std::vector<std::string>{dir + "/g/res/res/a.grp"});
  // No whole pack exists on disk here, so this size has to come from the leading bytes.
  EXPECT_EQ(grp[0]->fileSize, int64_t(build_grp2(f.grp[0]).size()));
  EXPECT_TRUE(log.has("loaded 1 grp(s) and 0 dxp(s) from " + dir + "/list/resPacks.blk", LOGLEVEL_DEBUG));
}

// The size field is made 7 larger than the real size. A full read drops the pack for it, without
// an error or warning, and the list still loads; a header-only read keeps the pack and reports the
// size with the 7 added.
TEST_F(ResPackList, SizeFieldIsCheckedInFullReadsAndTrustedInHeaderOnlyMode)
{
  ResFolderBuild f;
  f.grp.push_back({"a.grp", {res("x", "12345")}});
  f.grp[0].sizeFieldDelta = 7;
  LevelLog log;
  ASSERT_TRUE(load(f, "full", false));
  EXPECT_TRUE(grp.empty());
  EXPECT_EQ(log.problems(), 0) << log.dump();

  ASSERT_TRUE(load(f, "hdr", true));
  ASSERT_EQ(grp.size(), 1u);
  EXPECT_EQ(grp[0]->fileSize, int64_t(build_grp2(f.grp[0]).size()) + 7);
}

// The longest accepted name has 2047 characters, for resources and textures alike. Each kind is
// tried on both sides of the limit, and the number in the message tells which check refused the
// pack.
TEST_F(ResPackList, NameLengthLimit)
{
  struct Case
  {
    bool texture;
    int length;
    const char *error; // null: accepted
  } cases[] = {
    {false, 2047, nullptr},
    {false, 2048, "(231)"},
    {true, 2047, nullptr},
    {true, 2048, "(376)"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.length) + (c.texture ? " texture" : " resource"));
    ResFolderBuild f;
    std::string name(size_t(c.length), 'n');
    if (c.texture)
      f.dxp.push_back({"t.dxp.bin", {tex(name, 4, 4, 1, "abcd")}});
    else
      f.grp.push_back({"a.grp", {res(name, "abc")}});
    LevelLog log;
    // The folder name carries length and kind, such as "n2048t", so no case finds files of
    // another.
    ASSERT_TRUE(load(f, "n" + std::to_string(c.length) + (c.texture ? "t" : "r"), false));
    size_t n = c.texture ? dxp.size() : grp.size();
    if (!c.error)
    {
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(log.problems(), 0) << log.dump();
    }
    else
    {
      EXPECT_EQ(n, 0u);
      std::string pack = dir + "/n" + std::to_string(c.length) + (c.texture ? "t/t.dxp.bin" : "r/a.grp");
      EXPECT_TRUE(log.has("file is corrupted: " + pack + " " + c.error, LOGLEVEL_ERR)) << log.dump();
    }
  }
}

// A resource's size is the distance to the next offset, and for the last one to the end of the
// file: 150 - 100 = 50, 400 - 150 = 250, 1000 - 400 = 600.
TEST_F(ResPackList, ResourceSizesFollowFromTheOffsets)
{
  ResFolderBuild f;
  GrpBuildPack g{"a.grp", {res("", std::string(50, 'a')), res("", std::string(250, 'b')), res("", std::string(600, 'c'))}};
  g.headerAlign = 1;
  f.grp.push_back(g);
  // Pins the layout the numbers below rest on: the data takes 50 + 250 + 600 = 900 bytes, so in a
  // pack of 1000 it starts at 100. A change to the builder's header layout shows up here first.
  ASSERT_EQ(build_grp2(g).size(), 1000u);
  ASSERT_TRUE(load(f, "r", false));
  ASSERT_EQ(grp.size(), 1u);
  ASSERT_LT(grp[0]->hdrSize, 100u);
  ASSERT_EQ(grp[0]->res.size(), 3u);
  int64_t ofs[] = {100, 150, 400}, size[] = {50, 250, 600};
  for (int j = 0; j < 3; j++)
  {
    EXPECT_EQ(grp[0]->res[j].ofs, ofs[j]);
    EXPECT_EQ(grp[0]->res[j].size, size[j]);
  }
}

// Only the first record is damaged. The pack must stay loaded, with that resource emptied and its
// neighbour untouched.
TEST_F(ResPackList, ResourceOffsetInsideTheHeaderIsZeroed)
{
  GrpBuildPack g{"a.grp", {res("a", "0123456789"), res("b", "abcdef")}};
  std::string bytes = build_grp2(g);
  // resource table offset is the second descriptor's first word; the first record's data offset at +4
  uint32_t res_tab = uint8_t(bytes[32]) | uint8_t(bytes[33]) << 8;
  // Records are 12 bytes apart, so the second one's data offset is at 12 + 4 = 16. Reading two
  // bytes of each field is enough while offsets stay below 65536.
  uint32_t second = uint8_t(bytes[res_tab + 16]) | uint8_t(bytes[res_tab + 17]) << 8;
  write("r/a.grp", patched(bytes, res_tab + 4, 10));
  write("r/resPacks.blk", "gameResPacks{ pack:t=\"a.grp\" }\n");
  LevelLog log;
  ASSERT_TRUE(loadResPackList((dir + "/r/resPacks.blk").c_str(), nullptr, grp, dxp, false, nullptr));
  ASSERT_EQ(grp.size(), 1u);
  // The warning gives the values as computed from the damaged table, offset 10 and the distance
  // from there to the second resource; the zeros are what remains in the loaded list.
  EXPECT_TRUE(log.has(dir + "/r/a.grp: corrupted res 0 <a>  ofs=10 sz=" + std::to_string(second - 10), LOGLEVEL_WARN))
    << log.dump();
  EXPECT_EQ(grp[0]->res[0].ofs, 0);
  EXPECT_EQ(grp[0]->res[0].size, 0);
  // "abcdef" keeps its 6 bytes, as its size does not depend on the first record's offset.
  EXPECT_EQ(grp[0]->res[1].size, 6);
}

// Goes through three packs: one without textures, a whole one, and one cut short. The cut one is
// kept with a warning, and only the texture that no longer fits loses its size.
TEST_F(ResPackList, TextureChecks)
{
  ResFolderBuild f;
  f.dxp.push_back({"empty.dxp.bin", {}});
  ASSERT_TRUE(load(f, "e", true));
  ASSERT_EQ(dxp.size(), 1u);
  EXPECT_EQ(dxp[0]->packSize, 0);

  ResFolderBuild g;
  g.dxp.push_back({"t.dxp.bin", {tex("a", 4, 4, 1, "0123456789"), tex("b", 8, 8, 2, "xyz")}});
  ASSERT_TRUE(load(g, "t", true));
  ASSERT_EQ(dxp.size(), 1u);
  std::string full = build_dxp2(g.dxp[0]);
  EXPECT_EQ(dxp[0]->packSize, int64_t(full.size()));
  EXPECT_EQ(dxp[0]->tex[1].packedSize, 3);
  EXPECT_EQ(dxp_tex_width(dxp[0]->tex[1].header), 8);
  EXPECT_EQ(dxp_tex_format(dxp[0]->tex[1].header), 2u);

  // a texture running past the end of the file
  std::string cut = full.substr(0, full.size() - 1);
  // One byte less leaves "b" with 2 of its 3 bytes, while "a", stored before it, is still
  // complete.
  write("c/t.dxp.bin", cut);
  write("c/resPacks.blk", "ddsxTexPacks{ pack:t=\"t.dxp.bin\" }\n");
  LevelLog log;
  // This load bypasses load(), so the pack of the previous step is removed by hand.
  dxp.clear();
  ASSERT_TRUE(loadResPackList((dir + "/c/resPacks.blk").c_str(), nullptr, grp, dxp, false, nullptr));
  ASSERT_EQ(dxp.size(), 1u);
  EXPECT_TRUE(log.has(dir + "/c/t.dxp.bin: corrupted tex 1 <b>", LOGLEVEL_WARN)) << log.dump();
  EXPECT_EQ(dxp[0]->tex[1].packedSize, 0);
  // The pack size follows the file as it is on disk, one byte below the built one.
  EXPECT_EQ(dxp[0]->packSize, int64_t(cut.size()));
}

// Each case breaks one table of an otherwise good pack. Unlike a single bad data offset, which
// costs one entry, a bad table costs the whole pack, yet the list load still answers true.
TEST_F(ResPackList, TableChecks)
{
  struct Case
  {
    const char *what;
    bool texture;
    // The first number picks the table, counted from 0; the second moves its offset; with true,
    // the last one replaces its count. So {1, 0, true, 1000} leaves the resource table in place
    // and claims 1000 records for it.
    ResPackTableFault fault;
    int badName; // >= 0: a third-table record naming this index
    // The number expected in parentheses at the end of the error line; it tells which check fired,
    // so a pack refused for another reason fails the case.
    int check;
  } cases[] = {
    {"name table past the block", false, {0, 4096}, -1, 228},
    {"negative name count", false, {0, 0, true, -1}, -1, 228},
    {"resource table past the block", false, {1, 4096}, -1, 234},
    {"resource count too large", false, {1, 0, true, 1000}, -1, 234},
    {"resource table before the block", false, {1, -64}, -1, 234},
    {"third table past the block", false, {2, 4096, true, 1}, -1, 241},
    {"first link name out of range", false, {}, 5, 245},
    {"texture name table past the directory", true, {0, 4096}, -1, 373},
    {"texture headers past the directory", true, {1, 4096}, -1, 380},
    {"short texture header table", true, {1, 0, true, 1}, -1, 380},
    {"short texture record table", true, {2, 0, true, 1}, -1, 383},
  };
  int i = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    ResFolderBuild f;
    if (c.texture)
    {
      f.dxp.push_back({"t.dxp.bin", {tex("a", 4, 4, 1, "0123"), tex("b", 4, 4, 1, "4567")}});
      f.dxp[0].tableFault = c.fault;
    }
    else
    {
      f.grp.push_back({"a.grp", {res("a", "0123"), res("b", "4567")}});
      f.grp[0].tableFault = c.fault;
      // The pack has two resources, so index 5 names none of them. Other cases add no record here.
      if (c.badName >= 0)
        f.grp[0].links.push_back({c.badName, 0, {1, 2}});
    }
    std::string folder = "c" + std::to_string(i++);
    LevelLog log;
    ASSERT_TRUE(load(f, folder, false));
    EXPECT_TRUE(grp.empty() && dxp.empty());
    std::string pack = dir + "/" + folder + (c.texture ? "/t.dxp.bin" : "/a.grp");
    EXPECT_TRUE(log.has("file is corrupted: " + pack + " (" + std::to_string(c.check) + ")", LOGLEVEL_ERR)) << log.dump();
  }
}

// Covers the fields of one third-table record: both name indices and the place of its value list.
// The pack is written by hand and not through load(), because the list offset is patched in the
// finished bytes.
TEST_F(ResPackList, ThirdTableRecordsAreChecked)
{
  struct Case
  {
    // With two resources, 0 and 1 are valid, and -1 is accepted in both places. An index of -2 in
    // the first stops at check 245, an index of 2 in the second at check 247.
    int nameA, nameB;
    int listShift; // moves the value list of the record
    int check;     // 0: accepted
  } cases[] = {
    {0, 1, 0, 0},
    {-1, -1, 0, 0},
    {-2, 0, 0, 245},
    {0, 2, 0, 247},
    {0, 1, 4096, 250},
  };
  int i = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(i);
    GrpBuildPack g{"a.grp", {res("a", "0123"), res("b", "4567")}};
    g.links.push_back({c.nameA, c.nameB, {1, 2, 3}});
    std::string bytes = build_grp2(g);
    if (c.listShift)
    {
      // The third table's offset is at byte 48, 16 after the resource table's at 32, and the
      // record keeps its list offset at +8. Adding 4096 to that moves the list out of this small
      // pack.
      uint32_t link_tab = uint8_t(bytes[48]) | uint8_t(bytes[49]) << 8;
      uint32_t list_ofs = uint8_t(bytes[link_tab + 8]) | uint8_t(bytes[link_tab + 9]) << 8;
      bytes = patched(bytes, link_tab + 8, list_ofs + c.listShift);
    }
    std::string folder = "l" + std::to_string(i++);
    write(folder + "/a.grp", bytes);
    write(folder + "/resPacks.blk", "gameResPacks{ pack:t=\"a.grp\" }\n");
    LevelLog log;
    grp.clear();
    ASSERT_TRUE(loadResPackList((dir + "/" + folder + "/resPacks.blk").c_str(), nullptr, grp, dxp, false, nullptr));
    if (!c.check)
    {
      ASSERT_EQ(grp.size(), 1u) << log.dump();
      EXPECT_EQ(grp[0]->thirdCount, 1);
    }
    else
    {
      EXPECT_TRUE(grp.empty());
      // Only the check number is looked for, not the path as in the table checks.
      EXPECT_TRUE(log.has("(" + std::to_string(c.check) + ")", LOGLEVEL_ERR)) << log.dump();
    }
  }
}

// Five packs, of which one is good; each of the others is left out for a different reason. The
// load must answer true and keep the good one.
TEST_F(ResPackList, BadPacksAreLeftOutAndTheListStillLoads)
{
  ResFolderBuild f;
  f.grp.push_back({"good.grp", {res("x", "1")}});
  f.grp.push_back({"missing.grp", {res("x", "1")}});
  f.grp.push_back({"skipped.grp", {res("x", "1")}});
  f.grp.push_back({"junk.grp", {res("x", "1")}});
  f.dxp.push_back({"v3.dxp.bin", {tex("a", 1, 1, 1, "a")}});
  f.dxp[0].version = 3;
  ASSERT_TRUE(write_res_folder(f, dir + "/b", true));
  // Has to come after write_res_folder, which has just written good bytes under this name; the
  // list goes on naming the file. The same order holds for the removal below.
  write("b/junk.grp", "not a pack at all");
  (void)unlink((dir + "/b/missing.grp").c_str());
  RecordingBar bar;
  // The bar compares whole strings, so the entry must be the path as the loader builds it: the
  // list's folder, a slash, then the pack's name.
  bar.skip.insert(dir + "/b/skipped.grp");
  LevelLog log;
  ASSERT_TRUE(loadResPackList((dir + "/b/resPacks.blk").c_str(), nullptr, grp, dxp, false, &bar));
  ASSERT_EQ(grp.size(), 1u);
  EXPECT_EQ(grp[0]->path, dir + "/b/good.grp");
  EXPECT_TRUE(dxp.empty());
  EXPECT_TRUE(log.has("failed to open " + dir + "/b/missing.grp", LOGLEVEL_ERR));
  EXPECT_TRUE(log.has("skipped " + dir + "/b/skipped.grp", LOGLEVEL_DEBUG));
  // The one problem is the missing file; a skipped pack is logged at debug level.
  EXPECT_EQ(log.problems(), 1) << log.dump(); // junk and the wrong version are dropped silently
  // texture packs are asked first, in list order
  std::vector<std::string> order = {dir + "/b/v3.dxp.bin", dir + "/b/good.grp", dir + "/b/missing.grp", dir + "/b/skipped.grp",
    dir + "/b/junk.grp"};
  // The missing and the skipped pack are in the order too, so the bar is asked about a pack even
  // when nothing is loaded from it.
  EXPECT_EQ(bar.asked, order);
}

// The two cases where the whole load answers false: a list that cannot be read, which logs an
// error, and a cancel.
TEST_F(ResPackList, UnreadableListOrCancelFails)
{
  LevelLog log;
  std::string missing = dir + "/none/resPacks.blk";
  EXPECT_FALSE(loadResPackList(missing.c_str(), nullptr, grp, dxp, false, nullptr));
  EXPECT_TRUE(log.has("cannot load res pack list: " + missing, LOGLEVEL_ERR));

  ResFolderBuild f;
  f.grp.push_back({"a.grp", {res("x", "1")}});
  ASSERT_TRUE(write_res_folder(f, dir + "/c", true));
  RecordingBar bar;
  // Cancels from the first question on, so even the good pack of this list must not end up in grp.
  bar.cancel = [] { return true; };
  EXPECT_FALSE(loadResPackList((dir + "/c/resPacks.blk").c_str(), nullptr, grp, dxp, false, &bar));
  EXPECT_TRUE(grp.empty());
}

// The name ends at the "?", so "rock?Ac" gives "rock"; a name without one comes back whole,
// underscores included.
TEST_F(ResPackList, PlainTextureNames)
{
  EXPECT_EQ(dxp_plain_tex_name("rock?Ac"), "rock");
  EXPECT_EQ(dxp_plain_tex_name("rock"), "rock");
  EXPECT_EQ(dxp_plain_tex_name("rock_big"), "rock_big");
}
