// Result objects: ids in byte order, case-insensitive reply matching, prices, tags and flags.
#include "ixvane/base/ixParser.h"
#include "ixvane/session/ixSessionResults.h"
#include <gtest/gtest.h>

static IxParserVal parseJson(const std::string &text)
{
  IxJson j;
  EXPECT_TRUE(j.parse(text)) << text;
  return j.root;
}

TEST(SessionResults, StringsAndBinary)
{
  // The explicit length keeps the zero byte inside the string. Comparing 4 bytes also checks the
  // terminator after the 3 counted ones.
  IIxvane2String *s = new IxSessionString(std::string("a\0b", 3));
  EXPECT_EQ(3u, s->getLength());
  EXPECT_EQ(0, memcmp("a\0b", s->getText(), 4));
  s->release();

  std::vector<std::string> v{"x", "", "z"};
  IIxvane2Strings *l = new IxSessionStrings(v.begin(), v.end());
  EXPECT_EQ(3u, l->getCount());
  EXPECT_STREQ("", l->getItem(1));
  EXPECT_STREQ("z", l->getItem(2));
  EXPECT_EQ(nullptr, l->getItem(3));
  // The cast gives 4294967295, the largest index, which must be out of range like 3.
  EXPECT_EQ(nullptr, l->getItem(uint32_t(-1)));
  l->release();

  IIxvane2Binary *b = new IxBinary("1.2.3", 5);
  EXPECT_EQ(5u, b->getSize());
  EXPECT_EQ(0, memcmp("1.2.3", b->getData(), 5));
  b->release();
}

TEST(SessionResults, PurchaseCountsKeepRequestedIds)
{
  IxParserVal root = parseJson(R"({"items":{"ab1":3,"big":4294967301}})");
  IIxvane2ItemPurchases *p = new IxItemPurchases(root, IxStringSet{"AB1", "xyz", "BIG"});
  EXPECT_EQ(3u, p->getCount());
  EXPECT_EQ(3, p->getPurchaseCount("AB1"));
  // The reply is matched without regard to case, but the lookup takes the id exactly as requested,
  // so ab1 gives 0 where AB1 gives 3.
  EXPECT_EQ(0, p->getPurchaseCount("ab1"));
  EXPECT_EQ(0, p->getPurchaseCount("xyz"));
  EXPECT_EQ(5, p->getPurchaseCount("BIG")); // 2^32 + 5 cut to 32 bits
  EXPECT_EQ(0, p->getPurchaseCount(nullptr));
  EXPECT_STREQ("AB1", p->getId(0));
  // Capitals sort before small letters in byte order, so BIG comes ahead of xyz.
  EXPECT_STREQ("BIG", p->getId(1));
  EXPECT_STREQ("xyz", p->getId(2));
  EXPECT_EQ(nullptr, p->getId(3));
  EXPECT_EQ(nullptr, p->getId(-1));
  p->release();

  // Both writings in the reply: the later key in byte order (ab1) wins.
  IxParserVal twice = parseJson(R"({"items":{"ab1":1,"AB1":2}})");
  IIxvane2ItemPurchases *q = new IxItemPurchases(twice, IxStringSet{"Ab1"});
  EXPECT_EQ(1, q->getPurchaseCount("Ab1"));
  q->release();

  // A reply with no items still keeps the requested id, with a count of 0.
  IIxvane2ItemPurchases *none = new IxItemPurchases(parseJson("{}"), IxStringSet{"a"});
  EXPECT_EQ(1u, none->getCount());
  EXPECT_EQ(0, none->getPurchaseCount("a"));
  none->release();
}

TEST(SessionResults, ItemsInfoOnlyMatchedIds)
{
  IxParserVal root = parseJson(R"({"items":{"ab1":{"title":"T","url":"U","short_desc":"S","price":4.5,"multi_purch":true}}})");
  // Unlike the purchase counts, an id that the reply lacks is left out here: xyz gets no entry and
  // the count is 1.
  IIxvane2ItemsInfo *s = new IxItemsInfo(root, IxStringSet{"AB1", "xyz"});
  ASSERT_EQ(1u, s->getCount());
  EXPECT_STREQ("AB1", s->getId(0));
  EXPECT_EQ(nullptr, s->getId(1));
  EXPECT_EQ(nullptr, s->getItem("ab1"));
  EXPECT_EQ(nullptr, s->getItem(nullptr));
  // The item gets no release of its own, so its checks come before the set is released.
  IIxvane2ItemInfo *i = s->getItem("AB1");
  ASSERT_NE(nullptr, i);
  EXPECT_STREQ("AB1", i->getId());
  EXPECT_STREQ("T", i->getTitle());
  EXPECT_STREQ("U", i->getUrl());
  EXPECT_STREQ("S", i->getShortDesc());
  EXPECT_FLOAT_EQ(4.5f, i->getPrice());
  EXPECT_EQ(1u, i->getFlags());
  s->release();
}

TEST(SessionResults, ItemPriceAndFlagTable)
{
  // A price of 0.01 reads as 0 while 0.02 stays, a number in a string is accepted, and a negative
  // price becomes 0. The flag is set by true or the number 1, not by the string "1".
  struct Case
  {
    const char *entry;
    float price;
    uint32_t flags;
  } cases[] = {
    {R"({"price":0.01})", 0.f, 0},
    {R"({"price":0.02})", 0.02f, 0},
    {R"({"price":"4.99"})", 4.99f, 0},
    {R"({})", 0.f, 0},
    {R"({"price":-3})", 0.f, 0},
    {R"({"multi_purch":true})", 0.f, 1},
    {R"({"multi_purch":1})", 0.f, 1},
    {R"({"multi_purch":"1"})", 0.f, 0},
  };
  for (auto &c : cases)
  {
    IxItemInfo info;
    // The leftover 99 shows that fill overwrites the flags: the cases that expect 0 would fail if
    // it kept or added to the old value.
    info.flags = 99;
    EXPECT_TRUE(info.fill("id", parseJson(c.entry)));
    EXPECT_FLOAT_EQ(c.price, info.getPrice()) << c.entry;
    EXPECT_EQ(c.flags, info.getFlags()) << c.entry;
  }
}

TEST(SessionResults, UserInfoTagsAndFlags)
{
  // The user id stops at the first character that is no digit. The tags split into five pieces,
  // and sorting them without the repeated a leaves four, the empty piece included.
  IIxvane2UserInfo *u = new IxBasicUserInfo("12345abc", "n", "t", "b,a,,autopay_pp,a", "no");
  EXPECT_EQ(12345, u->getUserId());
  EXPECT_STREQ("n", u->getNick());
  EXPECT_STREQ("t", u->getToken());
  EXPECT_STREQ("no", u->getNickOrig());
  // 36 is 32 + 4. The description made from empty strings below has just the 32.
  EXPECT_EQ(36u, u->getFlags());
  IIxvane2Strings *tags = u->getTags();
  u->release(); // the tag list outlives the description
  ASSERT_EQ(4u, tags->getCount());
  EXPECT_STREQ("", tags->getItem(0));
  EXPECT_STREQ("a", tags->getItem(1));
  EXPECT_STREQ("autopay_pp", tags->getItem(2));
  EXPECT_STREQ("b", tags->getItem(3));
  tags->release();

  IIxvane2UserInfo *e = new IxBasicUserInfo("", "", "", "", "");
  EXPECT_EQ(0, e->getUserId());
  EXPECT_EQ(32u, e->getFlags());
  IIxvane2Strings *none = e->getTags();
  // An empty tag string gives no tags at all, although an empty piece between two commas counts as
  // one.
  EXPECT_EQ(0u, none->getCount());
  none->release();
  e->release();
}
