/*
 * Checks how DataBlock trees are written to and read from binary streams, down to single bytes.
 * Trees pass through an in-memory save and an in-memory load, and the result is compared with
 * isEqual or byte by byte. The leading byte picks the form: 1 is plain, 2 is packed, and 3 to 5
 * need names held outside the stream. Images of an older form, which start with a zero byte, are
 * put together by hand from little-endian pieces. Cut or altered images must be refused, or else
 * load into a tree that can be saved again.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <vector>

#include "tests/engine2/ioSys/dataBlock/blkTestUtil.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/memIo.h"
#include "tests/testUtil/tempFolder.h"

namespace
{
// The bytes are copied into the returned vector because the save buffer dies with this call.
std::vector<uint8_t> save_plain(const DataBlock &b)
{
  DynamicMemGeneralSaveCB out(default_allocator, 0, 4096);
  DataBlock::saveToStream(b, out);
  return std::vector<uint8_t>((const uint8_t *)out.data(), (const uint8_t *)out.data() + out.size());
}

// A report goes to the pipe or to the log, so both are searched. Any recorded message may match,
// not just the first.
bool reported(const RecordingPipe &pipe, const LogCapture &log, const std::string &part)
{
  for (const RecordingPipe::Msg &m : pipe.msgs)
    if (m.text.find(part) != std::string::npos)
      return true;
  return log.contains(part);
}

// The name takes no part in reading from memory, but it shows up in error texts, as 'old.blk' does
// further down.
bool load_bytes(DataBlock &b, const std::vector<uint8_t> &bytes, const char *name = "mem.blk")
{
  InPlaceMemLoadCB crd(bytes.data(), int(bytes.size()));
  return b.loadFromStream(crd, name);
}

// Holds a param of each of the twelve types, plus the cases the writer treats specially: equal
// values, a string equal to a name, nested blocks and a block whose name is empty.
DataBlock make_rich_tree()
{
  DataBlock b;
  b.addStr("name", "alpha");
  b.addInt("count", -5);
  b.addReal("ratio", 0.25f);
  b.addBool("on", true);
  b.addPoint2("p2", Point2(1, 2));
  b.addPoint3("p3", Point3(1, 2, 3));
  // Same value as p3, so the two params can share one copy of the data.
  b.addPoint3("p3b", Point3(1, 2, 3));
  b.addPoint4("p4", Point4(1, 2, 3, 4));
  b.addIPoint2("i2", IPoint2(-1, 7));
  b.addIPoint3("i3", IPoint3(4, 5, 6));
  b.addE3dcolor("c", E3DCOLOR(1, 2, 3, 4));
  // Needs more than 32 bits; a value cut to an int would come back as 0.
  b.addInt64("big", int64_t(1) << 40);
  TMatrix tm;
  ((float *)&tm)[0] = 1.5f;
  ((float *)&tm)[11] = -2.f;
  b.addTm("tm", tm);
  DataBlock *a = b.addNewBlock("A");
  a->addStr("s", "alpha");
  // The text "name" is also a param name in this tree, so it is stored as a reference to that
  // name.
  a->addNewBlock("A1")->addStr("ref", "name");
  b.addNewBlock("B")->addInt("x", 3);
  b.addNewBlock("");
  return b;
}
} // namespace

TEST(BlkBinary, ExactBytesOfSmallTrees)
{
  DataBlock empty;
  // In order: form 1, zero names (no blob size follows), one block, zero params, zero data bytes,
  // then the root record with no name, no params and no children.
  EXPECT_EQ(save_plain(empty), (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 0}));

  DataBlock one;
  one.addInt("a", 1);
  // After the name "a" come the counts 1 block, 1 param, 0 data bytes. The param record is name id
  // 0 with type 2 in its fourth byte, then the value 1 in place, low byte first. The root record
  // 0, 1, 0 ends the stream.
  EXPECT_EQ(save_plain(one), (std::vector<uint8_t>{1, 1, 2, 0x61, 0, 1, 1, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 1, 0}));

  DataBlock many;
  // Counts carry seven bits per byte, low bits first, with the top bit meaning that more follows.
  // 200 is 72 + 1 * 128, so it is written as 0xC8, 1.
  for (int i = 0; i < 200; i++)
    many.addInt("v", i);
  std::vector<uint8_t> bytes = save_plain(many);
  ASSERT_GE(bytes.size(), 4u);
  // the root record closes the stream: no name, 200 params as two bytes, no children
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<uint8_t>{0, 0xC8, 1, 0}));
}

TEST(BlkBinary, BreadthFirstRecordsAndPadding)
{
  DataBlock b;
  // A gets its child after B exists, yet A1 must be written last: records go level by level, so
  // the children of one block lie side by side and a first index plus a count finds them.
  DataBlock *a = b.addNewBlock("A");
  b.addNewBlock("B");
  a->addNewBlock("A1");
  std::vector<uint8_t> bytes = save_plain(b);
  // names A, B, A1 (ids 0..2); records: root(children 2 from 1), A(1 child at 3), B, A1
  std::vector<uint8_t> tail = {0, 0, 2, 1, 1, 0, 1, 3, 2, 0, 0, 3, 0, 0};
  ASSERT_GE(bytes.size(), tail.size());
  // Block names are stored as id + 1, with 0 for no name, so A, B and A1 show as 1, 2 and 3. The
  // first child index is present only when the child count is not zero, which is why B and A1 take
  // three bytes and the others four.
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - long(tail.size()), bytes.end()), tail);

  DataBlock p;
  p.addStr("s", "ab");
  p.addPoint2("v", Point2(1, 2));
  bytes = save_plain(p);
  // names section: 1 (count), 2 (count) ... find K P D right after it: 1 name blob "s\0v\0" = 4 bytes
  // layout: 01 | 02 04 's' 0 'v' 0 | K=1 P=2 D=12 | "ab\0" pad | 8 bytes
  ASSERT_GT(bytes.size(), 12u);
  EXPECT_EQ(bytes[7], 1);
  EXPECT_EQ(bytes[8], 2);
  EXPECT_EQ(bytes[9], 12);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 14), (std::vector<uint8_t>{'a', 'b', 0, 0}));
  uint32_t vrec[2];
  // Skips the 10 bytes before the data, the 12 data bytes and the first 8-byte param record. The
  // second word of a record is the data offset, here 4, because "ab" with its zero takes 3 bytes
  // and the point starts on a multiple of four.
  memcpy(vrec, bytes.data() + 10 + 12 + 8, 8);
  EXPECT_EQ(vrec[1], 4u);
}

TEST(BlkBinary, NameReferencesAndDeduplication)
{
  DataBlock b;
  b.addStr("x", "x");
  b.addStr("s", "same");
  b.addStr("t", "same");
  b.addPoint3("p", Point3(1, 2, 3));
  b.addPoint3("q", Point3(1, 2, 3));
  std::vector<uint8_t> bytes = save_plain(b);
  DataBlock r;
  ASSERT_TRUE(load_bytes(r, bytes));
  EXPECT_TRUE(r.isEqual(b));
  // name section: count 5, size 10, "x s t p q"; then K, P, D
  size_t at = 1 + 1 + 1 + 10;
  EXPECT_EQ(bytes[at], 1);
  EXPECT_EQ(bytes[at + 1], 5);
  EXPECT_EQ(bytes[at + 2], 8 + 12); // "same\0" once, padding, then one point3
  const uint8_t *recs = bytes.data() + at + 3 + 20;
  // Five records of two words each: even words hold name and type, odd words hold the value or its
  // offset.
  uint32_t w[10];
  memcpy(w, recs, sizeof(w));
  // The top bit marks a string kept as a name id instead of a data offset; the id here is 0.
  EXPECT_EQ(w[1], 0x80000000u); // "x" names param x
  // Equal offsets show that both "same" strings, and below them both points, are stored once.
  EXPECT_EQ(w[3], w[5]);
  EXPECT_EQ(w[7], w[9]);
}

TEST(BlkBinary, PlainAndPackedRoundTrip)
{
  LenientSwitches lenient;
  DataBlock src = make_rich_tree();
  DataBlock plain;
  ASSERT_TRUE(load_bytes(plain, save_plain(src)));
  EXPECT_TRUE(plain.isEqual(src));
  EXPECT_STREQ(plain.getBlockByNameId(plain.getNameId("A"))->getBlock(0u)->getStr("ref"), "name");

  DynamicMemGeneralSaveCB out(default_allocator, 0, 4096);
  ASSERT_TRUE(DataBlock::savePackedToStream(src, out, 256));
  std::vector<uint8_t> packed((const uint8_t *)out.data(), (const uint8_t *)out.data() + out.size());
  ASSERT_GT(packed.size(), 4u);
  EXPECT_EQ(packed[0], 2);
  // The three bytes after the form are the payload size, low byte first. Bytes 0x10, 0x01, 0x00
  // would mean 272, and the whole stream would then be 276 bytes long.
  uint32_t c = packed[1] | packed[2] << 8 | packed[3] << 16;
  EXPECT_EQ(c + 4, packed.size());
  DataBlock unpacked;
  ASSERT_TRUE(load_bytes(unpacked, packed));
  EXPECT_TRUE(unpacked.isEqual(src));

  // a loaded image stays editable: changes copy blocks out of it
  unpacked.getBlock(0u)->setInt("added", 9);
  unpacked.addNewBlock("C")->addStr("z", "q");
  EXPECT_EQ(unpacked.getBlock(0u)->getInt("added", 0), 9);
  EXPECT_FALSE(unpacked.isEqual(src));
  DataBlock again;
  // Saves a tree that mixes blocks from the loaded image with blocks added later; both kinds must
  // end up in one consistent stream.
  ASSERT_TRUE(load_bytes(again, save_plain(unpacked)));
  EXPECT_TRUE(again.isEqual(unpacked));
}

TEST(BlkBinary, SharedNameFormsNeedAnImage)
{
  LenientSwitches lenient;
  for (uint8_t form : {3, 4, 5})
  {
    RecordingPipe pipe;
    LogCapture log;
    DataBlock b;
    // Apart from the form byte this is the valid empty tree of the first test, so the refusal can
    // come only from the form.
    std::vector<uint8_t> bytes = {form, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_FALSE(load_bytes(b, bytes));
    EXPECT_TRUE(log.contains("binary format with shared namemap (\\3, \\4, \\5) may be read from vromfs only") ||
                (!pipe.msgs.empty() &&
                  pipe.msgs[0].text.find("binary format with shared namemap (\\3, \\4, \\5) may be read from vromfs only") !=
                    std::string::npos))
      << int(form);
  }
  const char *text = nullptr;
  EXPECT_FALSE(DataBlock::checkSharedNames(nullptr, &text));
  EXPECT_STREQ(text, "binary format with shared namemap (\\3, \\4, \\5) may be read from vromfs only");
  // A null image or map is accepted by these calls: acquiring gives null and releasing gives -1.
  EXPECT_EQ(DataBlock::acquireSharedNames(nullptr), nullptr);
  EXPECT_EQ(DataBlock::releaseSharedNames(nullptr), -1);
  EXPECT_EQ(DataBlock::releaseDictionary(nullptr), -1);
}

TEST(BlkBinary, RepeatedNamesKeepTheirIds)
{
  // two ids for "a": the param uses id 1, lookups find id 0
  std::vector<uint8_t> bytes = {1, 2, 4, 'a', 0, 'a', 0, 1, 1, 0, 1, 0, 0, 2, 5, 0, 0, 0, 0, 1, 0};
  DataBlock b;
  ASSERT_TRUE(load_bytes(b, bytes));
  EXPECT_EQ(b.getNameId("a"), 0);
  // The param record starts with 1, 0, 0, 2, which is name id 1 and type int. Records refer to
  // names by position, so merging the two equal names while loading would shift the ids that
  // follow.
  EXPECT_EQ(b.getParamNameId(0u), 1);
  EXPECT_STREQ(b.getName(1), "a");
}

TEST(BlkBinary, DamagedImagesFailWithoutReadingOutside)
{
  LenientSwitches lenient;
  RecordingPipe pipe;
  LogCapture log;
  DataBlock src = make_rich_tree();
  std::vector<uint8_t> good = save_plain(src);
  // Tries every proper prefix from one byte up; the full length is left out because it loads.
  for (size_t n = 1; n < good.size(); n++)
  {
    DataBlock b;
    EXPECT_FALSE(load_bytes(b, std::vector<uint8_t>(good.begin(), good.begin() + long(n)))) << n;
  }
  // every single byte changed to a few values: must load or fail, never crash
  for (size_t i = 1; i < good.size(); i++)
    for (uint8_t v : {0x00, 0x7F, 0x80, 0xFF})
    {
      std::vector<uint8_t> bad = good;
      // The index starts at 1, so the form byte stays 1 and the plain reader is the one being
      // tested.
      bad[i] = v;
      DataBlock b;
      // Saving walks the names, offsets and child indexes the loader accepted, so a bad one that
      // slipped through would show up here.
      if (load_bytes(b, bad))
        (void)save_plain(b);
    }
  // Each image breaks one rule. A string offset of 9 points past an empty data section. A root
  // whose first child is block 0 would contain itself, and walking it would not end. One param is
  // counted in the header while the root claims none. The five bytes FF FF FF FF 0F read as
  // 4294967295, which must not lead to a huge allocation or a size that wraps.
  struct Case
  {
    const char *what;
    std::vector<uint8_t> bytes;
  } cases[] = {
    {"no blocks", {1, 0, 0, 0, 0}},
    {"param name out of range", {1, 0, 1, 1, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 1, 0}},
    {"string offset outside blob", {1, 1, 2, 'a', 0, 1, 1, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0, 1, 0}},
    {"child index to itself", {1, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
    {"params not matching records", {1, 1, 2, 'a', 0, 1, 1, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0}},
    {"huge counts", {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}},
    {"packed garbage", {2, 3, 0, 0, 1, 2, 3}},
  };
  for (const Case &c : cases)
  {
    DataBlock b;
    EXPECT_FALSE(load_bytes(b, c.bytes)) << c.what;
    EXPECT_TRUE(reported(pipe, log, "BLK read error")) << c.what;
  }
}

namespace
{
// Collects the body first and adds the header in file(), because the header holds the body size.
struct Bbf
{
  std::vector<uint8_t> body;
  void u8(uint8_t v) { body.push_back(v); }
  void u16(uint16_t v) { u8(uint8_t(v)), u8(uint8_t(v >> 8)); }
  void u32(uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); }
  // Strings carry a length byte and no closing zero, so they must stay under 256 characters.
  void text(const char *s)
  {
    u8(uint8_t(strlen(s)));
    body.insert(body.end(), s, s + strlen(s));
  }
  // Adds zeros until the distance from the given start is a multiple of four; 10 bytes get 2 more.
  void pad(size_t from)
  {
    while ((body.size() - from) & 3)
      u8(0);
  }
  // The header is 12 bytes: a zero and the letters, the version in two bytes, two zeros, and the
  // body size in four.
  std::vector<uint8_t> file(uint16_t version = 3) const
  {
    std::vector<uint8_t> f = {0, 'B', 'B', 'F', uint8_t(version), uint8_t(version >> 8), 0, 0};
    uint32_t n = uint32_t(body.size());
    for (int i = 0; i < 4; i++)
      f.push_back(uint8_t(n >> (8 * i)));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
};

// Name indexes in the old form are derived from this hash, so it must match the loader's bit for
// bit. Overflow wraps at 32 bits.
uint32_t djb2(const char *s)
{
  uint32_t h = 5381;
  for (; *s; s++)
    h = h * 33 + uint8_t(*s);
  return h;
}

// Names "v", "col", "str", "" (T = 4) and a root with three params and a child named "".
Bbf make_bbf(bool empty_param_name = false)
{
  const char *names[] = {"v", "col", "str", ""};
  uint32_t idx[4], seen[4] = {};
  for (int i = 0; i < 4; i++)
  {
    uint32_t h = djb2(names[i]) & 3;
    // An index is the bucket plus 4 for each earlier name in the same bucket. "v" and "col" both
    // fall into bucket 3, so they get 3 and 7.
    idx[i] = h + 4 * seen[h]++;
  }
  Bbf b;
  b.u16(4 | (1 << 14));
  b.u8(4);
  for (const char *n : names)
    b.text(n);
  b.pad(0);
  size_t strings_at = b.body.size();
  b.u32(5 | (1u << 30));
  b.u8(1);
  b.text("hiya");
  b.pad(strings_at);
  b.u16(3);
  b.u16(1);
  // A param word has the name index in the low 24 bits and the type above it. The three words come
  // first, then their values in the same order. With empty_param_name set, the first param takes
  // the empty name, which is allowed for a block but refused for a param.
  b.u32(idx[empty_param_name ? 3 : 0] | (2u << 24));
  b.u32(idx[1] | (10u << 24));
  b.u32(idx[2] | (1u << 24));
  b.u32(42);
  b.body.insert(b.body.end(), {0x11, 0x22, 0x33, 0x44});
  b.u32(0);
  b.u32(idx[3]); // child with the empty name
  b.u16(1);
  b.u16(0);
  // A bool keeps its value in the top bit of its own word, so no value follows.
  b.u32(idx[0] | (9u << 24) | 0x80000000u);
  return b;
}
} // namespace

TEST(BlkBinary, OldFormVersion3)
{
  LenientSwitches lenient;
  DataBlock b;
  ASSERT_TRUE(load_bytes(b, make_bbf().file()));
  EXPECT_EQ(b.getInt("v", 0), 42);
  E3DCOLOR c = b.getE3dcolor("col", E3DCOLOR(0, 0, 0, 0));
  uint8_t cb[4];
  memcpy(cb, &c, 4);
  // The old form puts first the byte that memory holds last, so 11 22 33 44 loads as 22 33 44 11.
  EXPECT_EQ(std::vector<uint8_t>(cb, cb + 4), (std::vector<uint8_t>{0x22, 0x33, 0x44, 0x11}));
  EXPECT_STREQ(b.getStr("str", ""), "hiya");
  ASSERT_EQ(b.getBlockCount(), 1u);
  EXPECT_STREQ(b.getBlock(0u)->getBlockName(), "");
  EXPECT_TRUE(b.getBlock(0u)->getBool("v", false));

  {
    RecordingPipe pipe;
    LogCapture log;
    DataBlock w;
    EXPECT_FALSE(load_bytes(w, make_bbf().file(2), "old.blk"));
    EXPECT_TRUE(
      log.contains("BLK wrong format: 2, expected 3, 'old.blk'") ||
      (!pipe.msgs.empty() && pipe.msgs[0].text.find("BLK wrong format: 2, expected 3, 'old.blk'") != std::string::npos));
  }
  {
    RecordingPipe pipe;
    LogCapture log;
    DataBlock e;
    EXPECT_FALSE(load_bytes(e, make_bbf(true).file()));
    EXPECT_TRUE(log.contains("empty param name in BBF\\3 format") ||
                (!pipe.msgs.empty() && pipe.msgs[0].text.find("empty param name in BBF\\3 format") != std::string::npos));
  }
  std::vector<uint8_t> good = make_bbf().file();
  // Starts at 12, the header size, so the header is whole and the body is shorter than it says.
  for (size_t n = 12; n < good.size(); n++)
  {
    DataBlock t;
    EXPECT_FALSE(load_bytes(t, std::vector<uint8_t>(good.begin(), good.begin() + long(n)))) << n;
  }
}

#include <filesystem>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(BlkBinary, BlktoolWritesBothForms)
{
  std::string tool = std::string(SK_BIN_DIR) + "/blktool";
  if (access(tool.c_str(), X_OK) != 0)
    GTEST_SKIP() << "blktool not built";
  testutil::TempFolder tmp("blkbin");
  std::string dir = tmp.path;
  std::string text = dir + "/t.blk";
  FILE *f = fopen(text.c_str(), "wb");
  fputs("x:i=1\ns:t=\"v\"\nb{y:r=0.5; p:p3=1,2,3}\n", f);
  fclose(f);
  DataBlock want;
  ASSERT_TRUE(want.load(text.c_str()));
  for (const char *cmd : {"bin", "packed"})
  {
    std::string out = dir + "/" + cmd + ".out";
    EXPECT_EQ(system((tool + " " + cmd + " " + text + " " + out).c_str()), 0) << cmd;
    FILE *in = fopen(out.c_str(), "rb");
    ASSERT_NE(in, nullptr) << cmd;
    std::vector<uint8_t> bytes;
    // Kept as int so that a 0xFF byte is not taken for EOF.
    int c;
    while ((c = fgetc(in)) != EOF)
      bytes.push_back(uint8_t(c));
    fclose(in);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], strcmp(cmd, "bin") == 0 ? 1 : 2);
    DataBlock got;
    ASSERT_TRUE(load_bytes(got, bytes)) << cmd;
    EXPECT_TRUE(got.isEqual(want)) << cmd;
  }
  // A failed write has to reach the caller as a non-zero exit status.
  EXPECT_NE(system((tool + " bin " + text + " " + dir + "/no/such/dir/x 2>/dev/null").c_str()), 0);
}
