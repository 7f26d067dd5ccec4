/*
 * Builds a small read-only block image byte by byte, loads it, and checks lookups, conversion to a
 * mutable DataBlock and refusal of damaged images. Img supplies the valid bytes, load runs them
 * through the loader and turns a LoadException into null, and RoPtr frees the result. The refusal
 * test patches or shortens the same image, so its cases depend on Img's offsets.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <vector>

#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/dataBlock/roDataBlock.h"
#include "engine2/ioSys/memIo.h"

namespace
{
struct Img
{
  std::vector<uint8_t> b = std::vector<uint8_t>(176, 0);
  void u32(size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
  void node(size_t at, uint32_t poff, uint32_t pcnt, uint32_t boff, uint32_t bcnt, int32_t data, int32_t name)
  {
    u32(at, poff), u32(at + 4, pcnt), u32(at + 16, boff), u32(at + 20, bcnt), u32(at + 32, uint32_t(data)),
      u32(at + 40, uint32_t(name));
  }
  // root {a:i=7; b:t="hello"; b{}} with a null name, a and b
  Img()
  {
    // Params start at 48 (8 bytes each), the child node at 64, the data area at 112, and the name
    // table at 144.
    node(0, 48, 2, 64, 1, 112, -1);
    u32(48, 7), b[52] = 1, b[54] = DataBlock::TYPE_INT;
    // String values are relative to the data area: 112 + 16 = 128, where "hello" is stored.
    u32(56, 16), b[60] = 2, b[62] = DataBlock::TYPE_STRING;
    node(64, 0, 0, 0, 0, -1, 2);
    u32(112, 144), u32(116, 3);
    memcpy(&b[128], "hello", 6);
    u32(144, 0xFFFFFFFFu), u32(152, 168), u32(160, 170);
    memcpy(&b[168], "a\0b", 4);
  }
};

struct RoPtr
{
  RoDataBlock *p;
  ~RoPtr() { free_ro_blk_image(p); }
};
RoDataBlock *load(const std::vector<uint8_t> &bytes, int size)
{
  InPlaceMemLoadCB crd(bytes.data(), int(bytes.size()));
  try
  {
    return load_ro_blk_image(crd, size);
  }
  catch (const IGenLoad::LoadException &)
  {
    return nullptr;
  }
}
} // namespace

TEST(RoBlkImage, LoadLookUpAndConvert)
{
  Img img;
  // Size -1 makes the loader take the length from the stream, so a four-byte count of 176 goes in
  // front.
  std::vector<uint8_t> sized(4);
  uint32_t n = uint32_t(img.b.size());
  memcpy(sized.data(), &n, 4);
  sized.insert(sized.end(), img.b.begin(), img.b.end());
  RoPtr r{load(sized, -1)};
  ASSERT_NE(r.p, nullptr);
  const RoDataBlock &root = *r.p;
  EXPECT_EQ(root.paramCount, 2u);
  EXPECT_EQ(ro_blk_find_name(root, "a"), 1);
  EXPECT_EQ(ro_blk_find_name(root, "b"), 2);
  EXPECT_EQ(ro_blk_find_name(root, "c"), -1);
  EXPECT_EQ(ro_blk_find_name(root, "0"), -1);
  EXPECT_EQ(ro_blk_name_by_id(root, 0), nullptr);
  EXPECT_EQ(ro_blk_find_param(root, 1), 0);
  EXPECT_EQ(ro_blk_find_param(root, 2), 1);
  EXPECT_EQ(ro_blk_find_param(root, 2, 1), -1);
  const RoDataBlock *child = ro_blk_find_block(root, 2);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->params, nullptr);
  EXPECT_EQ(child->blocks, nullptr);
  EXPECT_EQ(child->paramCount + child->blockCount, 0u);
  EXPECT_EQ(child->data, nullptr);
  EXPECT_EQ(ro_blk_find_block(root, 2, 0), nullptr);

  DataBlock b;
  b.addInt("old", 1);
  DataBlock::setFromReadOnlyImage(b, root);
  EXPECT_EQ(b.getParamCount(), 2u);
  EXPECT_EQ(b.getInt("a", 0), 7);
  EXPECT_STREQ(b.getStr("b", ""), "hello");
  ASSERT_EQ(b.getBlockCount(), 1u);
  EXPECT_STREQ(b.getBlock(0u)->getBlockName(), "b");
}

TEST(RoBlkImage, InconsistentImagesAreRefused)
{
  struct Case
  {
    const char *what;
    size_t at;
    uint32_t v;
  } cases[] = {
    {"params past the end", 0, 170},
    {"sub-blocks back at the root", 16, 0},
    {"sub-block array past the end", 20, 3},
    {"string value outside", 56, 1000},
    {"name table outside", 116, 1000},
    {"name text outside", 152, 5000},
    {"child with its own data area", 64 + 32, 128},
  };
  for (const Case &c : cases)
  {
    Img img;
    img.u32(c.at, c.v);
    RoPtr r{load(img.b, int(img.b.size()))};
    EXPECT_EQ(r.p, nullptr) << c.what;
  }
  Img img;
  // The declared size stays 176 while the stream holds only n bytes, from 0 to 168.
  for (size_t n = 0; n < img.b.size(); n += 8)
  {
    std::vector<uint8_t> cut(img.b.begin(), img.b.begin() + long(n));
    RoPtr r{load(cut, int(img.b.size()))};
    EXPECT_EQ(r.p, nullptr) << n;
  }
}
