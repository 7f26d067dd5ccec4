/*
 * Tests the containers that hold names and fixed-size elements: the hash map from names to ids
 * with its string pool, the paged element pool and the sorted name table. The map gives out ids in
 * order of adding and stores texts in pool pages, so the tests pin exact hashes, slot counts and
 * references as well as lookups. The pool tests follow pages as they double, fill up and are
 * freed.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine2/coreUtil/oaHashNameMap.h"
#include "engine2/memory/fixedBlockPool.h"

TEST(NameMap, HashValues)
{
  EXPECT_EQ(mum_hash("abc", 3, 0), 0x5f1d4e983e71a6a4ULL);
  EXPECT_EQ(mum_hash("", 0, 0), 0u);
  // The map's hash is the low 32 bits of mum_hash, as "abc" shows, but a zero is replaced by
  // 0x80000000.
  EXPECT_EQ(DefaultOAHasher::hash("", 0), 0x80000000u);
  EXPECT_EQ(DefaultOAHasher::hash("abc", 3), 0x3e71a6a4u);
  // long inputs take the 64-byte loop and the word/tail steps; equal bytes hash equal, seeds differ
  std::string a(200, 'x'), b(200, 'x');
  EXPECT_EQ(mum_hash(a.data(), a.size(), 7), mum_hash(b.data(), b.size(), 7));
  EXPECT_NE(mum_hash(a.data(), a.size(), 7), mum_hash(a.data(), a.size(), 8));
  b[199] = 'y';
  EXPECT_NE(mum_hash(a.data(), a.size(), 0), mum_hash(b.data(), b.size(), 0));
  EXPECT_NE(mum_hash(a.data(), 64, 0), mum_hash(a.data(), 65, 0));
}

TEST(NameMap, IdsAndSlots)
{
  OAHashNameMap m;
  EXPECT_EQ(m.getNameId("a"), -1);
  EXPECT_EQ(m.hashSlotCount(), 0u);
  EXPECT_EQ(m.nameRefCapacity(), 0u); // empty map allocates nothing

  // The table doubles before it gets crowded: the third name takes it from 4 to 8 slots and the
  // sixth from 8 to 16.
  const uint32_t expectSlots[] = {4, 4, 8, 8, 8, 16, 16};
  for (int i = 0; i < 7; i++)
  {
    std::string n = "name" + std::to_string(i);
    EXPECT_EQ(m.addNameId(n.c_str()), i);
    EXPECT_EQ(m.hashSlotCount(), expectSlots[i]) << "after name " << i + 1;
  }
  EXPECT_EQ(m.addNameId("name3"), 3);
  EXPECT_EQ(m.nameCount(), 7u);
  EXPECT_STREQ(m.getName(5), "name5");

  // prefixes and case are different names
  EXPECT_EQ(m.getNameId("name"), -1);
  EXPECT_EQ(m.getNameId("name33"), -1);
  EXPECT_EQ(m.getNameId("NAME3"), -1);
  int big = m.addNameId("Name3");
  EXPECT_EQ(big, 7);
  EXPECT_EQ(m.getNameId("name3"), 3);
  // explicit lengths: embedded prefix of a longer buffer
  EXPECT_EQ(m.getNameId("name3xyz", 5), 3);
}

TEST(NameMap, ShrinkToFitAndReset)
{
  struct Case
  {
    int names;
    // Shrinking packs tighter than growing: 3 names fit in 4 slots here, while adding the third
    // name made 8. An empty map ends up with 4 slots but no name references.
    uint32_t slots;
  } cases[] = {{0, 4}, {3, 4}, {4, 8}, {7, 16}};
  for (const Case &c : cases)
  {
    OAHashNameMap m;
    for (int i = 0; i < c.names; i++)
      m.addNameId(("n" + std::to_string(i)).c_str());
    m.shrinkToFit();
    EXPECT_EQ(m.hashSlotCount(), c.slots) << c.names;
    EXPECT_EQ(m.nameRefCapacity(), c.names ? (uint32_t)std::max(c.names, 4) : 0u);
    for (int i = 0; i < c.names; i++)
      EXPECT_EQ(m.getNameId(("n" + std::to_string(i)).c_str()), i);
  }
  OAHashNameMap m;
  m.addNameId("a");
  m.addNameId("b");
  m.reset();
  EXPECT_EQ(m.nameCount(), 0u);
  EXPECT_EQ(m.getNameId("a"), -1);
  // Ids start again from 0 after reset, so the two names swap their ids.
  EXPECT_EQ(m.addNameId("b"), 0);
  EXPECT_EQ(m.addNameId("a"), 1);
}

TEST(NameMap, StringPoolReferences)
{
  OAHashNameMap m;
  m.addNameId("first");
  EXPECT_EQ(m.nameRef(0), 0u);
  m.addNameId("second");
  // "first" takes 6 bytes with its zero, so the second text starts at 6.
  EXPECT_EQ(m.nameRef(1), 6u);
  // fill the 256-byte page, the next text goes to page 1 (512 bytes) at offset 0
  std::string filler(256 - 6 - 7 - 1, 'f');
  // 6 + 7 bytes are used already, and 242 letters plus a zero make 243, which gives exactly 256.
  m.addNameId(filler.c_str()); // exactly fills the page
  EXPECT_EQ(m.pool().currentPage().left, 0u);
  int id = m.addNameId("next");
  // A reference has the offset in its low 13 bits and the page number above them: page 1, offset 0
  // is 1 << 13 = 8192.
  EXPECT_EQ(m.nameRef(id), 8192u);
  EXPECT_EQ(m.pool().currentPage().left + m.pool().currentPage().used, 512u);

  // a huge text gets a page of its own size at offset 0
  std::string huge(10000, 'h');
  // The text needs 10001 bytes, more than 13 bits can address, but only its start has to be
  // encoded.
  int hid = m.addNameId(huge.c_str());
  EXPECT_EQ(m.nameRef(hid) & 8191u, 0u);
  EXPECT_EQ(m.getName(hid), huge);
  EXPECT_EQ(m.pool().currentPage().used, 10001u);
  EXPECT_EQ(m.getNameId(huge.c_str()), hid);
  EXPECT_STREQ(m.getName(id), "next");

  // first text of an empty pool that is huge raises the offset width instead
  OAHashNameMap m2;
  int h2 = m2.addNameId(huge.c_str());
  EXPECT_EQ(m2.nameRef(h2), 0u);
  // 2^13 = 8192 is too small for 10001 bytes and 2^14 = 16384 is enough.
  EXPECT_EQ(m2.pool().getMaxPageShift(), 14);
  EXPECT_EQ(m2.getName(m2.addNameId("x")), std::string("x"));
}

TEST(FixedBlockPool, PagesGrowAndFree)
{
  FixedBlockPool pool(16, 1);
  std::vector<void *> els;
  const uint32_t expect[] = {1, 2, 4, 8};
  uint32_t total = 0;
  for (uint32_t cap : expect)
  {
    for (uint32_t i = 0; i < cap; i++)
      els.push_back(pool.allocate());
    total += cap;
    // The newest page sits at index 0, and each page holds twice as many elements as the one
    // before.
    EXPECT_EQ(pool.getPage(0)->capacity, cap);
    EXPECT_EQ(pool.getPage(0)->usedCount, cap);
  }
  EXPECT_EQ(pool.livePageCount(), 4u);
  EXPECT_EQ(pool.getPageSlots(), 4u);
  // 1 + 2 + 4 + 8 = 15 elements fill four pages, so the 16th needs a fifth, and the page array
  // grows from 4 to 8.
  els.push_back(pool.allocate());
  EXPECT_EQ(pool.getPage(0)->capacity, 16u);
  EXPECT_EQ(pool.getPageSlots(), 8u);

  // distinct, writable elements
  for (size_t i = 0; i < els.size(); i++)
    memset(els[i], int(i), 16);
  for (size_t i = 0; i < els.size(); i++)
    EXPECT_EQ(((unsigned char *)els[i])[15], (unsigned char)i);

  // the one-element page is freed at once when its element comes back
  EXPECT_TRUE(pool.owns(els[0]));
  pool.release(els[0]);
  EXPECT_FALSE(pool.owns(els[0]));
  EXPECT_EQ(pool.livePageCount(), 4u);
  int unrelated;
  pool.release(&unrelated); // ignored
}

TEST(FixedBlockPool, FreedSlotReusedBeforeNewPage)
{
  FixedBlockPool pool(8, 1);
  void *a = pool.allocate(); // page of 1
  void *b = pool.allocate(); // page of 2
  void *c = pool.allocate();
  pool.release(a); // page of 1 freed
  EXPECT_EQ(pool.livePageCount(), 1u);
  pool.release(b);
  EXPECT_EQ(pool.allocate(), b);
  // c is still in use and b was just handed out again, so the page of 2 has no room left.
  EXPECT_NE(pool.allocate(), c); // full again: a page of 4 comes
  EXPECT_EQ(pool.getPage(0)->capacity, 4u);
  EXPECT_EQ(pool.livePageCount(), 2u);
}

TEST(FixedBlockPool, LargePagesCapped)
{
  FixedBlockPool pool(4, 30000);
  // The first page takes 30000 elements, and the last allocation forces a second one, whose size
  // is limited.
  for (int i = 0; i < 30001; i++)
    pool.allocate();
  EXPECT_EQ(pool.getPage(0)->capacity, FixedBlockPool::MAX_PAGE_ELEMENTS);
}

#include "engine2/coreUtil/sortedNameTable.h"

TEST(SortedNameTable, OrderLookupAndCase)
{
  for (bool ci : {false, true})
  {
    SortedNameTable t(ci);
    // Both variants run through the same steps; only the lookup in mixed case at the end may
    // differ.
    auto find = ci ? find_sorted_name_ci : find_sorted_name;
    auto insert = ci ? insert_sorted_name_ci : insert_sorted_name;
    const char *names[] = {"MID", "ALPHA", "ZULU", "KILO", "BRAVO", "YANKEE", "CHARLIE", "LIMA", "DELTA"};
    uint64_t v = 1;
    for (const char *n : names)
    {
      // get-or-add
      if (!find(t, n))
        insert(t, SortedNameEntry{t.copyName(n), v++});
    }
    ASSERT_EQ(t.count(), 9);
    // Strictly less, so this also rules out duplicates.
    for (int i = 1; i < t.count(); i++)
      EXPECT_LT(strcmp(t.entries[i - 1].name, t.entries[i].name), 0);
    for (const char *n : names)
      ASSERT_NE(find(t, n), nullptr) << n;
    // KILO was the fourth name inserted, so its value shows that entries keep it when later
    // inserts shift them.
    EXPECT_EQ(find(t, "KILO")->value, 4u);
    // The three misses fall before the first entry, after the last, and between DELTA and KILO.
    EXPECT_EQ(find(t, "AAA"), nullptr);
    EXPECT_EQ(find(t, "ZZZ"), nullptr);
    EXPECT_EQ(find(t, "JULIET"), nullptr);
    SortedNameEntry *mixed = find(t, "Kilo");
    if (ci)
      EXPECT_NE(mixed, nullptr);
    else
      EXPECT_EQ(mixed, nullptr);
  }
}
