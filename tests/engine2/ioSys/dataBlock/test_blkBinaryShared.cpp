/*
 * Checks the binary forms that leave shared names out of the stream and take them from the vromfs
 * image holding the file. The tree is saved against a hand-made map, packed into images with or
 * without a name map, and loaded through their mount paths. Loaded trees hold references to the
 * map, so images with equal keys share one map, and it can be purged once the trees are gone.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "tests/engine2/ioSys/dataBlock/blkTestUtil.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/ioSys/vromfs.h"
#include "engine2/ioSys/zstdIo.h"
#include "engine2/osApiWrappers/basePath.h"
#include "tools/vromfsbuild/vromfsBuild.h"

namespace
{
// Joins an 8-byte key, 32 filler bytes and the compressed names section: count 2, size 4, then "a"
// and "b". The key must have at least 8 characters, since exactly 8 are read.
std::string name_map_file(const char *key8)
{
  const char names[] = {2, 4, 'a', 0, 'b', 0};
  std::vector<char> packed(256);
  size_t n = zstd_compress(packed.data(), packed.size(), names, sizeof(names), 3);
  EXPECT_FALSE(zstd_is_error(n));
  return std::string(key8, 8) + std::string(32, '\x11') + std::string(packed.data(), n);
}

std::string shared_form(const DataBlock &b, const SharedNameMap *m, bool compress)
{
  DynamicMemGeneralSaveCB out(default_allocator, 0, 4096);
  EXPECT_TRUE(DataBlock::saveWithSharedNames(b, out, m, compress, nullptr));
  return std::string((const char *)out.data(), size_t(out.size()));
}

VromfsImage *make_image(const std::vector<VromfsBuildFile> &files, const char *key8)
{
  VromfsBuildOptions o;
  if (key8)
  {
    o.withNameMap = true;
    o.nameMap = name_map_file(key8);
  }
  std::string image, err;
  EXPECT_TRUE(vromfs_build_image(files, o, image, &err)) << err;
  return load_vromfs_from_memory(image.data(), (int)image.size(), default_allocator);
}
} // namespace

TEST(BlkBinaryShared, FormsThreeAndFourFromImages)
{
  LenientSwitches lenient;
  clear_base_paths();
  add_base_path("");
  // The names must go in as "a" then "b", the order used in the images' own map, because the
  // stream stores bare ids that are looked up there.
  SharedNameMap *m = SharedNameMap::create();
  m->addNameId("a");
  m->addNameId("b");
  DataBlock tree;
  tree.addInt("a", 1);
  // The value equals a shared name, so it tests a string reference into the shared map.
  tree.addStr("c", "b");
  tree.addNewBlock("b")->addInt("d", 2);
  std::string f3 = shared_form(tree, m, false), f4 = shared_form(tree, m, true);
  ASSERT_FALSE(f3.empty());
  EXPECT_EQ(f3[0], 3);
  EXPECT_EQ(f4[0], 4);
  // only the names the shared map lacks are stored
  EXPECT_EQ(f3.substr(1, 6), std::string("\x02\x04"
                                         "c\0d\0",
                               6));

  VromfsImage *one = make_image({{"f3.blk", f3}, {"f4.blk", f4}}, "KEY00001");
  VromfsImage *two = make_image({{"f3.blk", f3}}, "KEY00001");
  VromfsImage *none = make_image({{"f3.blk", f3}}, nullptr);
  ASSERT_TRUE(one && two && none);
  char mp1[] = "one/", mp2[] = "two/", mp3[] = "none/";
  add_vromfs(one, false, mp1);
  add_vromfs(two, false, mp2);
  add_vromfs(none, false, mp3);
  {
    DataBlock a, b, c;
    EXPECT_TRUE(a.load("one/f3.blk"));
    EXPECT_TRUE(a.isEqual(tree));
    EXPECT_TRUE(b.load("one/f4.blk"));
    EXPECT_TRUE(b.isEqual(tree));
    EXPECT_TRUE(c.load("two/f3.blk"));
    EXPECT_TRUE(c.isEqual(tree));
    ASSERT_NE(a.store->sharedNames, nullptr);
    EXPECT_EQ(a.store->sharedNames, c.store->sharedNames); // one map per key
    // One reference for each of the three loaded trees a, b and c.
    EXPECT_EQ(a.store->sharedNames->refCount.load(), 3u);

    RecordingPipe pipe;
    LogCapture log;
    DataBlock d;
    EXPECT_FALSE(d.load("none/f3.blk"));
    bool seen = log.contains("missing shared namemap for binary format (\\3, \\4, \\5)");
    for (auto &msg : pipe.msgs)
      seen = seen || msg.text.find("missing shared namemap for binary format (\\3, \\4, \\5)") != std::string::npos;
    EXPECT_TRUE(seen);
    EXPECT_EQ(DataBlock::purgeSharedNames(), 1); // still used
  }
  EXPECT_EQ(DataBlock::purgeSharedNames(), 0);
  // The images are unmounted before their memory is freed, and after the trees that were loaded
  // from them are gone.
  remove_vromfs(one);
  remove_vromfs(two);
  remove_vromfs(none);
  default_allocator->deallocate(one);
  default_allocator->deallocate(two);
  default_allocator->deallocate(none);
  SharedNameMap::destroy(m);
  clear_base_paths();
}
