/*
 * Checks that the destroy hook reports blocks removed by name, by index, by clearData, by
 * setFrom's replacement and by deleting the root. The hook stores addresses in a shared set, which
 * the test compares with pointers it kept and does not follow once their blocks are gone.
 */
#include "engine2/ioSys/dataBlock/dataBlock.h"

#include <gtest/gtest.h>
#include <set>

namespace
{
// addresses only: the blocks are gone when they are looked up
std::set<uintptr_t> destroyed;
void record(DataBlock *b) { destroyed.insert(uintptr_t(b)); }
bool gone(const void *b) { return destroyed.count(uintptr_t(b)) != 0; }

// Empties the set and installs the recorder; the destructor puts the earlier hook back, even when
// the test stops early.
struct Hook
{
  DataBlock::DestroyHook old;
  Hook()
  {
    destroyed.clear();
    old = DataBlock::setDestroyHook(record);
  }
  ~Hook() { DataBlock::setDestroyHook(old); }
};
} // namespace

TEST(DataBlockDestroyHook, EveryWayABlockGoesIsReported)
{
  Hook hook;
  DataBlock *root = new DataBlock;
  DataBlock *a = root->addNewBlock("a");
  DataBlock *aa = a->addNewBlock("aa");
  DataBlock *b = root->addNewBlock("b");
  DataBlock *c = root->addNewBlock("c");
  DataBlock *d = root->addNewBlock("d");

  root->removeBlock("a");
  EXPECT_EQ(destroyed, (std::set<uintptr_t>{uintptr_t(a), uintptr_t(aa)}));
  // With "a" gone, index 0 is now b.
  root->removeBlockById(0);
  EXPECT_TRUE(gone(b));
  EXPECT_FALSE(gone(c));

  DataBlock other;
  other.addNewBlock("x");
  root->getBlock(0)->setFrom(&other); // replaces what c held, c itself stays
  EXPECT_FALSE(gone(c));
  DataBlock *cx = root->getBlock(0)->getBlock(0);
  root->clearData();
  EXPECT_TRUE(gone(c) && gone(cx) && gone(d));

  DataBlock *e = root->addNewBlock("e");
  uintptr_t rootAddr = uintptr_t(root);
  delete root;
  EXPECT_TRUE(gone(e));
  EXPECT_TRUE(destroyed.count(rootAddr));
}
