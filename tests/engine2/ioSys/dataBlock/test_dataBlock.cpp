/*
 * Exercises DataBlock trees from the outside and, where it matters, by looking at raw param
 * records and the store behind them. A root owns a DataBlockShared store with the names, and
 * children use the store of their root, so copies between roots must translate name ids. One
 * helper builds a store with a read-only image by hand, and its test follows how writes move
 * params out of that image. Reported refusals and type conflicts are counted with a RecordingPipe,
 * which is created just before the calls it measures.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "tests/engine2/ioSys/dataBlock/blkTestUtil.h"
#include "engine2/ioSys/dataBlock/blk_internal.h"

namespace
{
// Gives ROOT a store with a read-only image, laid out as a binary reader would:
// values, then param records, then the child handles.
//   root: big:i64=2^32 small:i64=-5 s:t="hello" p:p3=1,2,3 n:i=7 nm:t=<name "c">; child c { x:i=1 y:t="img" }
void make_image_tree(DataBlock &root)
{
  // The image is first gathered in a vector because the store must be created with its final size.
  // The strings take bytes 0 to 9, padding brings the size to 12, and the values land at 12 (big),
  // 20 (small) and 28 (p3), so the root records start at 40.
  std::vector<uint8_t> img;
  // Appends raw bytes and returns the offset where they begin. Offsets stay valid when the vector
  // grows and after the bytes are copied into the store; pointers would not.
  auto put = [&](const void *p, size_t n) {
    size_t at = img.size();
    img.insert(img.end(), (const uint8_t *)p, (const uint8_t *)p + n);
    return uint32_t(at);
  };
  // The lengths count the terminating zero, since the texts are read back as C strings.
  uint32_t hello = put("hello", 6), imgTxt = put("img", 4);
  while (img.size() % 4)
    img.push_back(0);
  int64_t big = int64_t(1) << 32, small = -5;
  uint32_t bigAt = put(&big, 8), smallAt = put(&small, 8);
  float p3[3] = {1, 2, 3};
  uint32_t p3At = put(p3, 12);

  DataBlockShared *s = DataBlockShared::create(0);
  // The position in this list is the name id the records use: c is 5, x is 6, y is 7, nm is 8.
  // Reordering the list means renumbering the records.
  const char *names[] = {"big", "small", "s", "p", "n", "c", "x", "y", "nm"};
  for (const char *n : names)
    s->names.addNameId(n);
  // A record holds 32 bits of value: an int goes in directly, while int64, point3 and plain text
  // store the offset of their bytes in the image.
  auto rec = [](int nid, int type, uint32_t v) {
    DataBlock::Param p;
    p.nameId = uint32_t(nid);
    p.type = uint32_t(type);
    p.value = v;
    return p;
  };
  // The last record refers to name id 5 through STR_NAME_ID_BIT, so nm reads as "c" from the name
  // map and needs no bytes in the image.
  DataBlock::Param rootParams[] = {rec(0, DataBlock::TYPE_INT64, bigAt), rec(1, DataBlock::TYPE_INT64, smallAt),
    rec(2, DataBlock::TYPE_STRING, hello), rec(3, DataBlock::TYPE_POINT3, p3At), rec(4, DataBlock::TYPE_INT, 7),
    rec(8, DataBlock::TYPE_STRING, 5u | DataBlock::STR_NAME_ID_BIT)};
  DataBlock::Param childParams[] = {rec(6, DataBlock::TYPE_INT, 1), rec(7, DataBlock::TYPE_STRING, imgTxt)};
  uint32_t rootAt = put(rootParams, sizeof(rootParams));
  uint32_t childAt = put(childParams, sizeof(childParams));
  // The child handle is a DataBlock constructed in place, so its offset is rounded up to 16, and
  // its room is reserved before the store is sized.
  while (img.size() % 16)
    img.push_back(0);
  uint32_t handlesAt = uint32_t(img.size());
  img.resize(img.size() + sizeof(DataBlock));

  DataBlockShared *full = DataBlockShared::create(uint32_t(img.size()));
  // move the names over: fill the real store's map the same way
  for (const char *n : names)
    full->names.addNameId(n);
  DataBlockShared::destroy(s);
  // The copy has to come before the handle is constructed, or the reserved zero bytes would
  // overwrite it.
  memcpy(full->image(), img.data(), img.size());
  full->imageBlockCount = 1;
  full->imageBlocksOffset = handlesAt;
  DataBlock *child = new (full->image() + handlesAt) DataBlock(nullptr, nullptr);
  // Name id 5 makes this child "c", with two params whose records begin at childAt.
  DataBlockInternal::initImageHandle(*child, full, 5, 2, 0, 0, int32_t(childAt));

  // The old storage and store are released while root.store still points to them. The counts set
  // afterwards must match the image: six root records at rootAt and one child handle.
  root.reset();
  DataBlockInternal::releaseStorage(root);
  DataBlockShared::destroy(root.store);
  root.store = full;
  root.paramCount = 6;
  root.blockCount = 1;
  root.imageParamsOffset = int32_t(rootAt);
  root.firstImageBlock = 0;
}
} // namespace

// A new root has a store but no storage of its own, and compact on an untouched block must not
// create any. A new child gets storage at once, with length 0.
TEST(DataBlockModel, FreshBlocks)
{
  DataBlock root;
  EXPECT_TRUE(root.ownsStore());
  EXPECT_EQ(root.firstImageBlock, 0);
  EXPECT_EQ(root.imageParamsOffset, 0);
  EXPECT_EQ(root.ownStorage, nullptr);
  EXPECT_EQ(root.store->flags, uint32_t(DataBlockShared::FLG_VALID));
  DataBlock *c = root.addNewBlock("c");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->ownsStore());
  ASSERT_NE(c->ownStorage, nullptr);
  EXPECT_EQ(c->ownStorage->length, 0u);
  EXPECT_STREQ(c->getBlockName(), "c");
  EXPECT_EQ(root.getBlockName(), nullptr);

  DataBlock untouched;
  untouched.compact();
  EXPECT_EQ(untouched.ownStorage, nullptr);

  EXPECT_EQ(root.getName(-1), nullptr);
  // Valid ids end at totalNameCount() - 1, so this is the first id past the range, as -1 is the
  // last one before it.
  EXPECT_EQ(root.getName(int(root.totalNameCount())), nullptr);
  EXPECT_STREQ(DataBlock::emptyBlock.resolveFilename(), "empty");
  EXPECT_STREQ(root.resolveFilename(), "unknown");
}

TEST(DataBlockModel, Int64Rules)
{
  DataBlock b;
  b.addInt64("big", int64_t(1) << 32);
  b.addInt64("neg", -5);
  // 2^32 does not fit an int: the read by index gives 0 and the read by name gives the default. It
  // is not cut to its low 32 bits, which -5 below would survive anyway.
  EXPECT_EQ(b.getInt(0u), 0);
  EXPECT_EQ(b.getInt("big", 9), 9);
  EXPECT_EQ(b.getInt("neg", 9), -5);
  b.addInt("i", -1);
  EXPECT_EQ(b.getInt64("i", 0), -1);

  b.addInt("v", 3);
  // 7 fits in 32 bits, so the param stays an int. 2^40 does not, so the later set turns the same
  // param into an int64, and getInt then gives its default.
  EXPECT_GE(b.setInt64("v", 7), 0);
  EXPECT_EQ(b.getParamType(uint32_t(b.findParam(b.getNameId("v")))), DataBlock::TYPE_INT);
  EXPECT_EQ(b.getInt("v", 0), 7);
  int idx = b.setInt64("v", int64_t(1) << 40);
  EXPECT_EQ(b.getParamType(uint32_t(idx)), DataBlock::TYPE_INT64);
  EXPECT_EQ(b.getInt("v", 9), 9);
  EXPECT_EQ(b.getInt64("v", 0), int64_t(1) << 40);
  // earlier stored values stay readable after the conversion inserted bytes
  EXPECT_EQ(b.getInt64("big", 0), int64_t(1) << 32);

  // There is no narrowing the other way: -1 would fit an int, but the param stays int64, so the
  // value must be sign-extended to 64 bits.
  b.setInt("big", -1);
  EXPECT_EQ(b.getParamType(0u), DataBlock::TYPE_INT64);
  EXPECT_EQ(b.getInt64("big", 0), -1);
}

TEST(DataBlockModel, AllFamiliesRoundTrip)
{
  DataBlock b;
  TMatrix tm;
  // Twelve different fractions, so swapped rows and columns or a value cut to an integer would
  // show in the comparison.
  for (int i = 0; i < 12; i++)
    tm.m[i / 3][i % 3] = float(i) + 0.5f;
  b.addStr("s", "text");
  b.addInt("i", 42);
  b.addE3dcolor("c", E3DCOLOR(1, 2, 3, 4));
  b.addInt64("l", -7);
  b.addReal("r", 2.5f);
  b.addBool("b", true);
  b.addPoint2("p2", Point2(1, 2));
  b.addPoint3("p3", Point3(1, 2, 3));
  b.addPoint4("p4", Point4(1, 2, 3, 4));
  b.addIPoint2("ip2", IPoint2(-1, 2));
  b.addIPoint3("ip3", IPoint3(1, -2, 3));
  b.addTm("m", tm);
  EXPECT_EQ(b.getParamCount(), 12u);
  // Runs on the block as built, after compact and on a copy, so each of these stages has to keep
  // all twelve params readable.
  auto check = [&](const DataBlock &x) {
    EXPECT_STREQ(x.getStr("s"), "text");
    EXPECT_EQ(x.getInt("i"), 42);
    EXPECT_EQ(x.getE3dcolor("c").u, E3DCOLOR(1, 2, 3, 4).u);
    EXPECT_EQ(x.getInt64("l"), -7);
    EXPECT_EQ(x.getReal("r"), 2.5f);
    EXPECT_TRUE(x.getBool("b"));
    EXPECT_EQ(x.getPoint2("p2"), Point2(1, 2));
    EXPECT_EQ(x.getPoint3("p3"), Point3(1, 2, 3));
    EXPECT_EQ(x.getPoint4("p4"), Point4(1, 2, 3, 4));
    EXPECT_EQ(x.getIPoint2("ip2"), IPoint2(-1, 2));
    EXPECT_EQ(x.getIPoint3("ip3"), IPoint3(1, -2, 3));
    EXPECT_EQ(x.getTm("m"), tm);
  };
  check(b);
  b.compact();
  check(b);
  DataBlock copy(b);
  check(copy);
  EXPECT_TRUE(copy.isEqual(b));

  // setters of each family overwrite in place
  b.setPoint3("p3", Point3(7, 8, 9));
  // Indexes follow the order of the adds: i is 1, b is 5 and m is 11.
  b.setTm(11u, TMatrix());
  b.setBool(5u, false);
  EXPECT_EQ(b.getPoint3("p3"), Point3(7, 8, 9));
  EXPECT_EQ(b.getTm("m"), TMatrix());
  EXPECT_FALSE(b.getBool("b"));
  EXPECT_EQ(b.getPoint4("p4"), Point4(1, 2, 3, 4));
  // The copy was taken before these writes. If the two blocks shared value bytes, they would still
  // be equal here.
  EXPECT_FALSE(copy.isEqual(b));

  // wrong family reads give the zero value or the default
  EXPECT_EQ(b.getReal(1u), 0.f);
  EXPECT_EQ(b.getReal("i", 3.f), 3.f);
  EXPECT_EQ(b.getStr(1u), nullptr);
  EXPECT_EQ(b.getParamType(99u), -1);
  EXPECT_EQ(b.getParamNameId(99u), -1);
}

TEST(DataBlockModel, BoolByteAndStrings)
{
  DataBlock b;
  b.addBool("f", true);
  DataBlockInternal::paramsBegin(b)[0].value = 2; // byte 2 reads as false
  EXPECT_FALSE(b.getBool("f"));
  // setBool replaces the record value rather than merging into it, so the 2 becomes exactly 1.
  EXPECT_TRUE(b.setBool(0u, true));
  EXPECT_EQ(DataBlockInternal::paramsBegin(b)[0].value, 1u);

  b.addStr("s", "long text");
  const char *before = b.getStr("s");
  // "short" needs 6 bytes and fits in the 10 of "long text". The 30-character text set next does
  // not fit, so it goes elsewhere and the pointer changes; don't hold a getStr result across a
  // setStr.
  b.setStr("s", "short");
  EXPECT_EQ(b.getStr("s"), before); // overwritten in place
  EXPECT_STREQ(b.getStr("s"), "short");
  b.setStr("s", "a much longer text than before");
  EXPECT_NE(b.getStr("s"), before);
  EXPECT_STREQ(b.getStr("s"), "a much longer text than before");
  // a text equal to a known name is stored as that name; a name-id text is never overwritten
  int ti = b.addStr("t", "f");
  EXPECT_TRUE(DataBlockInternal::paramsBegin(b)[ti].value & DataBlock::STR_NAME_ID_BIT);
  EXPECT_STREQ(b.getStr("t"), "f");
  // "s" is a param name as well, so only the id in the record changes. Writing the letters in
  // place would alter the name "f" itself, which the getName lookup below would reveal.
  b.setStr("t", "s");
  EXPECT_TRUE(DataBlockInternal::paramsBegin(b)[ti].value & DataBlock::STR_NAME_ID_BIT);
  EXPECT_STREQ(b.getStr("t"), "s");
  EXPECT_STREQ(b.getName(b.getNameId("f")), "f");
  b.setStr("t", "z");
  // "z" is not a known name, so the text is stored as plain bytes again and the bit goes away.
  EXPECT_FALSE(DataBlockInternal::paramsBegin(b)[ti].value & DataBlock::STR_NAME_ID_BIT);
  EXPECT_STREQ(b.getStr("t"), "z");
  b.setStr("s", nullptr);
  EXPECT_STREQ(b.getStr("s"), "");

  // setStr on another type changes nothing, reports nothing
  RecordingPipe pipe;
  b.addInt("n", 5);
  // The index of the existing param comes back although its value is kept, so a result of 0 or
  // more does not prove that the text was stored.
  int ni = b.setStr("n", "x");
  EXPECT_EQ(ni, b.findParam(b.getNameId("n")));
  EXPECT_EQ(b.getInt("n"), 5);
  EXPECT_TRUE(pipe.msgs.empty());
}

TEST(DataBlockModel, SettersAndAdders)
{
  DataBlock b;
  b.addInt("a", 1);
  b.addInt("a", 2);
  // With duplicate names, both the getter and the setter by name act on the first param; the
  // second keeps its 2 and is reached by index.
  EXPECT_EQ(b.getInt("a", 0), 1);
  b.setInt("a", 5);
  EXPECT_EQ(b.getInt(0u), 5);
  EXPECT_EQ(b.getInt(1u), 2);

  // Adding by id does not create names: ids just past the map or below 0 are refused with -1, and
  // no record is appended.
  EXPECT_EQ(b.addInt(int(b.totalNameCount()), 1), -1);
  EXPECT_EQ(b.addInt(-1, 1), -1);
  EXPECT_EQ(b.getParamCount(), 2u);
  EXPECT_FALSE(b.setInt(7u, 1));

  // getters never add names; setters do, even when the set fails
  EXPECT_EQ(b.getInt("never", 3), 3);
  EXPECT_EQ(b.getNameId("never"), -1);
  {
    LenientSwitches lenient;
    RecordingPipe pipe;
    b.addReal("r", 1.f);
    // Unlike setStr on an int, this type mismatch is reported, once, and the real value stays 1.
    b.setInt("r", 1);
    EXPECT_EQ(pipe.msgs.size(), 1u);
  }
  EXPECT_EQ(b.getReal("r"), 1.f);
  EXPECT_GE(b.getNameId("r"), 0);
}

TEST(DataBlockModel, ResetClearRename)
{
  DataBlock root;
  root.changeBlockName("rootname");
  root.addInt("x", 1);
  DataBlock *named = root.addNewBlock("named");
  named->addInt("y", 1);
  DataBlock *nameless = root.addNewBlock(nullptr);
  nameless->addInt("z", 1);
  nameless->addNewBlock("deep")->addInt("w", 1);

  // On a child, reset depends on the name: a named child keeps its contents, while a nameless one
  // loses its params and its whole subtree.
  named->reset();
  EXPECT_EQ(named->getParamCount(), 1u);
  nameless->reset();
  EXPECT_EQ(nameless->getParamCount(), 0u);
  EXPECT_EQ(nameless->getBlockCount(), 0u);

  // Empty and null names are ignored; they don't make the block nameless.
  named->changeBlockName("");
  named->changeBlockName(nullptr);
  EXPECT_STREQ(named->getBlockName(), "named");
  named->changeBlockName("renamed");
  EXPECT_STREQ(named->getBlockName(), "renamed");

  // Copying a child yields an independent root with its own store, and the block name comes along.
  DataBlock copyOfChild(*named);
  EXPECT_TRUE(copyOfChild.ownsStore());
  EXPECT_STREQ(copyOfChild.getBlockName(), "renamed");
  EXPECT_EQ(copyOfChild.getInt("y"), 1);

  // A child has no store of its own to hand over, so the move copies the contents and leaves the
  // source as it was. The result has no name, unlike the copy above.
  DataBlock movedFromChild(std::move(*named));
  EXPECT_EQ(movedFromChild.getBlockName(), nullptr);
  EXPECT_EQ(movedFromChild.getInt("y"), 1);
  EXPECT_EQ(named->getInt("y", 0), 1); // source child untouched

  // Resetting a root also forgets its block name and the names in its store, so ids obtained
  // earlier are no longer usable.
  root.reset();
  EXPECT_EQ(root.getBlockName(), nullptr);
  EXPECT_EQ(root.getParamCount(), 0u);
  EXPECT_EQ(root.getBlockCount(), 0u);
  EXPECT_EQ(root.getNameId("x"), -1);

  DataBlock src;
  src.addStr("k", "v");
  // Moving from a root passes on the store pointer itself. The source is left with a null store,
  // and name lookups on it must still answer -1 and null.
  DataBlockShared *st = src.store;
  DataBlock dst(std::move(src));
  EXPECT_EQ(dst.store, st);
  EXPECT_EQ(src.store, nullptr);
  EXPECT_EQ(src.getNameId("k"), -1);
  EXPECT_EQ(src.getName(0), nullptr);
  DataBlock assigned;
  assigned.addInt("old", 1);
  // The target's previous contents are dropped, not merged.
  assigned = std::move(dst);
  EXPECT_STREQ(assigned.getStr("k"), "v");
  EXPECT_EQ(assigned.getInt("old", -1), -1);
}

TEST(DataBlockModel, ImageBlocksCopyOnWrite)
{
  DataBlock root;
  make_image_tree(root);
  EXPECT_TRUE(DataBlockInternal::paramsInImage(root));
  EXPECT_EQ(root.getInt(0u), 0); // int64 2^32 through getInt
  EXPECT_EQ(root.getInt("big", 9), 9);
  EXPECT_EQ(root.getInt("small", 0), -5);
  EXPECT_STREQ(root.getStr("s"), "hello");
  EXPECT_STREQ(root.getStr("nm"), "c");
  EXPECT_EQ(root.getPoint3("p"), Point3(1, 2, 3));
  const DataBlock *c = root.getBlockByNameId(root.getNameId("c"));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(DataBlockInternal::isImageHandle(root, c));
  EXPECT_EQ(c->getInt("x"), 1);
  EXPECT_STREQ(c->getStr("y"), "img");

  DataBlock before(root); // deep copy out of the image
  EXPECT_TRUE(before.isEqual(root));

  // One changed int takes the whole param list out of the image. Values kept as offsets (big, s,
  // p) and by name id (nm) must still resolve from the new place.
  root.setInt("n", 8); // first write copies the params out
  EXPECT_FALSE(DataBlockInternal::paramsInImage(root));
  EXPECT_EQ(root.getInt("n"), 8);
  EXPECT_EQ(root.getInt64("big"), int64_t(1) << 32);
  EXPECT_EQ(root.getInt("small", 0), -5);
  EXPECT_STREQ(root.getStr("s"), "hello");
  EXPECT_STREQ(root.getStr("nm"), "c");
  EXPECT_EQ(root.getPoint3("p"), Point3(1, 2, 3));
  // With n back at 7 the tree must equal the earlier copy, although its params now live outside
  // the image.
  root.setInt("n", 7);
  EXPECT_TRUE(before.isEqual(root));

  // removing an image param shifts the image records in place
  DataBlock *cw = root.getBlock(0u);
  // x goes and y moves down to index 0. Neither this nor the rename below needs own storage, so
  // the child's params stay in the image.
  EXPECT_TRUE(cw->removeParamById(0u));
  EXPECT_TRUE(DataBlockInternal::paramsInImage(*cw));
  EXPECT_STREQ(cw->getStr("y"), "img");
  cw->changeParamName(0u, "yy");
  EXPECT_TRUE(DataBlockInternal::paramsInImage(*cw));
  EXPECT_STREQ(cw->getStr("yy"), "img");

  // an image child that got own storage, then a new own child
  cw->setInt("q", 3);
  cw->addNewBlock("own")->addInt("z", 1);
  // The image flag alone says little while a block has no children, so it is tested together with
  // the count.
  EXPECT_FALSE(DataBlockInternal::blocksInImage(*cw) && cw->getBlockCount());
  // cw is used again after this, so compacting the root must leave the child handle where it is.
  root.compact();
  EXPECT_EQ(cw->getInt("q"), 3);
  EXPECT_STREQ(cw->getStr("yy"), "img");
  EXPECT_EQ(cw->getBlock(0u)->getInt("z"), 1);

  // removing the image child leaves its handle in the image
  EXPECT_TRUE(root.removeBlockById(0u));
  EXPECT_EQ(root.getBlockCount(), 0u);
}

TEST(DataBlockBlocks, ChildrenOps)
{
  DataBlock root;
  DataBlock *a1 = root.addBlock("a");
  // addBlock returns an existing child of that name, while addNewBlock appends a second "a". A
  // null name works the same way and finds the nameless child.
  EXPECT_EQ(root.addBlock("a"), a1);
  root.addNewBlock("a");
  EXPECT_EQ(root.getBlockCount(), 2u);
  DataBlock *nl = root.addBlock(nullptr);
  EXPECT_EQ(root.addBlock(nullptr), nl);
  EXPECT_EQ(root.getBlockCount(), 3u);
  // An unknown name must lead to a new block and not be mistaken for the nameless child.
  DataBlock *fresh = root.addBlock("never_seen");
  EXPECT_NE(fresh, nl);
  EXPECT_STREQ(fresh->getBlockName(), "never_seen");

  DataBlock r2;
  r2.addNewBlock("a")->addInt("i", 1);
  r2.addNewBlock("b")->addInt("i", 2);
  r2.addNewBlock("a")->addInt("i", 3);
  int aid = r2.getNameId("a");
  // The children are a, b, a. The start index is excluded, so searching after 0 finds 2, and -1 is
  // needed to include the first child. The reverse search looks below its start, and a start past
  // the end is accepted.
  EXPECT_EQ(r2.findBlock(aid, 0), 2);
  EXPECT_EQ(r2.getBlockByNameId(aid, 2), nullptr);
  EXPECT_EQ(r2.getBlockByNameId(aid, -1)->getInt("i"), 1);
  EXPECT_EQ(r2.findBlockRev(aid, 0), -1);
  EXPECT_EQ(r2.findBlockRev(aid, 100), 2);
  EXPECT_EQ(r2.blockCountById(aid), 2);
  EXPECT_FALSE(r2.removeBlock("zzz"));
  EXPECT_FALSE(r2.removeBlock(nullptr));
  // Removes both blocks named "a", leaving only b.
  EXPECT_TRUE(r2.removeBlock("a"));
  ASSERT_EQ(r2.getBlockCount(), 1u);
  EXPECT_STREQ(r2.getBlock(0u)->getBlockName(), "b");
  EXPECT_EQ(r2.getBlock(0u)->getInt("i"), 2);
  EXPECT_FALSE(r2.removeBlockById(5u));
}

TEST(DataBlockBlocks, ParamListOps)
{
  DataBlock b;
  b.addInt("x", 1);
  b.addPoint3("p", Point3(1, 2, 3));
  b.addInt("x", 2);
  b.addPoint3("q", Point3(4, 5, 6));
  b.addNewBlock("child")->addInt("k", 1);
  int xid = b.getNameId("x");
  // The params are x, p, x, q, and the start index is excluded here too: after 0 comes 2, and
  // below 0 there is nothing.
  EXPECT_EQ(b.findParam(xid, 0), 2);
  EXPECT_EQ(b.findParamRev(xid, 0), -1);
  EXPECT_EQ(b.findParamRev(xid, 99), 2);
  EXPECT_EQ(b.paramCountById(xid), 2);
  // Removing p moves q from index 3 to 2, and its value must still be found.
  EXPECT_TRUE(b.removeParamById(1u));
  EXPECT_EQ(b.getPoint3("q"), Point3(4, 5, 6));
  // Both x params go in one call, which is why the second call finds nothing.
  EXPECT_TRUE(b.removeParam("x"));
  EXPECT_EQ(b.getParamCount(), 1u);
  EXPECT_FALSE(b.removeParam("x"));
  EXPECT_EQ(b.getBlock(0u)->getInt("k"), 1);
  // Only the params go; the children stay, also when a param is added afterwards.
  b.clearParams();
  EXPECT_EQ(b.getParamCount(), 0u);
  ASSERT_EQ(b.getBlockCount(), 1u);
  EXPECT_EQ(b.getBlock(0u)->getInt("k"), 1);
  b.addInt("after", 1);
  EXPECT_EQ(b.getInt("after"), 1);
  EXPECT_EQ(b.getBlock(0u)->getInt("k"), 1);

  DataBlock o1, o2;
  o1.addInt("a", 1);
  o1.addInt("b", 2);
  o2.addInt("b", 2);
  o2.addInt("a", 1);
  // The same params in another order do not count as equal.
  EXPECT_FALSE(o1.isEqual(o2));
}

TEST(DataBlockBlocks, DeepCopyBetweenRoots)
{
  DataBlock a;
  a.addStr("s", "x");
  DataBlock *c = a.addNewBlock("c");
  c->addTm("m", TMatrix());
  c->addNewBlock("d")->addStr("t", "c"); // string equal to a name
  DataBlock b;
  // This takes an id in b first, so a text stored as a name id in a would read wrongly if the id
  // were copied without translation.
  b.addInt("unrelated", 1); // different name ids in the target store
  DataBlock *copy = b.addNewBlock(&a, nullptr);
  EXPECT_EQ(copy->getBlockName(), nullptr);
  DataBlock wrap;
  wrap.setFrom(copy);
  EXPECT_TRUE(wrap.isEqual(a));
  // With a null name the copy takes the name of its source; the copy of the nameless root above
  // stays nameless.
  DataBlock *named = b.addNewBlock(c, nullptr);
  EXPECT_STREQ(named->getBlockName(), "c");
  EXPECT_TRUE(named->isEqual(*c));
  EXPECT_EQ(b.addNewBlock((const DataBlock *)nullptr, "x"), nullptr);
}

TEST(DataBlockBlocks, CopyParamsTypeConflict)
{
  LenientSwitches lenient;
  DataBlock dst, src;
  dst.addInt("a", 1);
  src.addStr("a", "s");
  {
    RecordingPipe pipe;
    // The conflicting param is appended beside the int, not converted, with one message.
    src.copyParamsTo(dst);
    EXPECT_EQ(pipe.msgs.size(), 1u);
  }
  EXPECT_EQ(dst.getParamCount(), 2u);
  // With this flag the same conflict goes unreported, but the param is still appended, which makes
  // three.
  DataBlock::setLoadFlags(dst, 1);
  {
    RecordingPipe pipe;
    src.copyParamsTo(dst);
    EXPECT_TRUE(pipe.msgs.empty());
  }
  // The count has to be fixed before appending, or the loop would chase its own additions: 3
  // params become 6.
  dst.appendParamsFrom(dst); // onto itself: doubles, terminates
  EXPECT_EQ(dst.getParamCount(), 6u);
}

TEST(DataBlockBlocks, ChildLimitReportsAndRefuses)
{
  LenientSwitches lenient;
  DataBlock b;
  for (uint32_t i = 0; i < DataBlock::MAX_COUNT; i++)
    ASSERT_NE(b.addNewBlock("c"), nullptr);
  // Created after the block is full, so it sees only the refused add.
  RecordingPipe pipe;
  EXPECT_EQ(b.addNewBlock("c"), nullptr);
  EXPECT_EQ(b.getBlockCount(), DataBlock::MAX_COUNT);
  ASSERT_EQ(pipe.msgs.size(), 1u);
  EXPECT_NE(pipe.msgs[0].text.find("blocks count exceeds maximum value"), std::string::npos);
}

TEST(DataBlockBlocks, ParamLimitReportsAndRefuses)
{
  LenientSwitches lenient;
  DataBlock b;
  DataBlock::setLoadFlags(b, 1);
  int id = b.addNameId("p");
  for (uint32_t i = 0; i < DataBlock::MAX_COUNT; i++)
    ASSERT_GE(b.addInt(id, int(i)), 0);
  RecordingPipe pipe;
  EXPECT_EQ(b.addInt(id, 1), -1);
  EXPECT_EQ(b.addStr("s", "x"), -1);
  EXPECT_EQ(b.getParamCount(), DataBlock::MAX_COUNT);
  // The loop stored each index as its value, so this shows that params near the limit are
  // addressed correctly.
  EXPECT_EQ(b.getInt(65534u), 65534);
  // One message for each refused add, even with the load flag that silences type conflicts.
  EXPECT_EQ(pipe.msgs.size(), 2u);
}

TEST(DataBlockBlocks, CopiesWithinOneTree)
{
  DataBlock root;
  root.addInt("r", 1);
  DataBlock *a = root.addNewBlock("a");
  a->addInt("x", 2);
  a->addNewBlock("deep")->addStr("s", "v");

  // a copy of an ancestor into its own descendant copies the tree as it was
  DataBlock expect(root);
  // The target lies inside the source. A copy that walked the live tree would meet its own output,
  // so the result is compared with one taken beforehand.
  DataBlock *copy = a->getBlock(0u)->addNewBlock(&root, "copy");
  ASSERT_NE(copy, nullptr);
  copy->changeBlockName("x"); // compare contents only
  DataBlock cmp(*copy);
  cmp.changeBlockName("-");
  DataBlock exp2(expect);
  exp2.changeBlockName("-");
  EXPECT_TRUE(cmp.isEqual(exp2));

  // setFrom a descendant (cleared first) and from an ancestor
  DataBlock t;
  t.addNewBlock("p")->addNewBlock("q")->addInt("z", 3);
  // The source is part of what gets cleared, so its contents must be secured first. t then holds
  // what p held: one child q with z = 3.
  t.setFrom(t.getBlock(0u));
  ASSERT_EQ(t.getBlockCount(), 1u);
  EXPECT_STREQ(t.getBlock(0u)->getBlockName(), "q");
  EXPECT_EQ(t.getBlock(0u)->getInt("z"), 3);
  DataBlock *q = t.getBlock(0u);
  // Now the target is inside the source: q receives t's contents as they were, so it gains a child
  // q that still has z = 3.
  q->setFrom(&t);
  EXPECT_EQ(q->getBlock(0u)->getInt("z"), 3);
  EXPECT_STREQ(q->getBlock(0u)->getBlockName(), "q");
}
