#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixParser.h"
#include "tests/ixvane/base/logCapture.h"
#include "tests/testUtil/deepNesting.h"
#include <gtest/gtest.h>

static IxBytes B(const std::string &s) { return IxBytes(s.begin(), s.end()); }

TEST(IxBencode, InfoDigestAndCanonicalRewrite)
{
  IxBencoder b;
  IxBytes digest;
  ASSERT_TRUE(b.parse(B("d1:xi1e4:infod1:bi1e1:ai2eee"), &digest));
  EXPECT_EQ(IxStr::toHex(digest.data(), digest.size()), "28e6bb72ba5d7919ac19cdf1042326bd9939a064");
  std::string out;
  ASSERT_TRUE(b.toString(out));
  EXPECT_EQ(out, "d4:infod1:ai2e1:bi1ee1:xi1ee");
  EXPECT_FALSE(b.parse(B("3:ab")));
}

TEST(IxBencode, Values)
{
  struct Case
  {
    const char *in;
    bool ok;
    long long i;
  } ints[] = {{"i42e", true, 42}, {"i-7e", true, -7}, {"ie", true, 0}, {"i-e", true, 0}, {"i007e", true, 7}, {"i4x2e", false, 0},
    {"i12", false, 0}, {"i", false, 0}, {"x", false, 0}};
  for (auto &c : ints)
  {
    IxBencode b;
    SCOPED_TRACE(c.in);
    EXPECT_EQ(b.parse(B(c.in)), c.ok);
    if (c.ok)
    {
      EXPECT_EQ(b.root.asInt(), c.i);
    }
  }
  IxBencode s;
  ASSERT_TRUE(s.parse(B("4:spam")));
  EXPECT_EQ(s.root.asString(), "spam");
  ASSERT_TRUE(s.parse(B("0:")));
  EXPECT_TRUE(s.root.isString());
  EXPECT_EQ(s.root.asString(), "");
  EXPECT_FALSE(s.parse(B("5:spam")));
  EXPECT_FALSE(s.parse(B(":spam")));
  EXPECT_FALSE(s.parse(B("99999999999:x")));
  ASSERT_TRUE(s.parse(B("le")));
  EXPECT_TRUE(s.root.isArray());
  ASSERT_TRUE(s.parse(B("de")));
  EXPECT_TRUE(s.root.isDict());
  EXPECT_FALSE(s.parse(B("li1e")));
  EXPECT_FALSE(s.parse(B("d1:ai1e")));
  EXPECT_FALSE(s.parse(B("d1:a")));
}

TEST(IxBencode, DigestUsesRawBytesAndOnlyTopLevel)
{
  std::string info = "d1:bi01e1:ai2ee"; // keys out of order, a leading zero
  std::string doc = "d4:info" + info + "e";
  IxBencode b;
  IxBytes digest;
  ASSERT_TRUE(b.parse(B(doc), &digest));
  EXPECT_EQ(IxStr::toHex(digest.data(), digest.size()), IxStr::sha1Hex(info.data(), info.size()));

  IxBytes keep(20, 0xAA);
  ASSERT_TRUE(b.parse(B("d1:xd4:infoi1eee"), &keep));
  EXPECT_EQ(keep, IxBytes(20, 0xAA));
}

TEST(IxBencode, FailedParseLeavesRoot)
{
  IxBencode b;
  b.root.setInt(3);
  EXPECT_FALSE(b.parse(B("l4:spam")));
  EXPECT_EQ(b.root.asInt(), 3);
}

TEST(IxBencode, DeepNestingFails)
{
  for (const testutil::DeepCase &c : testutil::DEEP_CASES)
    for (auto [open, close] : {std::pair{"l", "e"}, std::pair{"d1:a", "e"}})
    {
      IxBencode b;
      b.root.setInt(7);
      EXPECT_FALSE(b.parse(B(testutil::nestedText(open, "i1e", close, c)))) << c.name << " " << open;
      EXPECT_EQ(b.root.asInt(), 7) << c.name; // a failed parse leaves the root as it was
    }
  IxBencode b;
  EXPECT_TRUE(b.parse(B(testutil::nestedText("l", "i1e", "e", {"", IxParser::MAX_DEPTH, true}))));
  EXPECT_FALSE(b.parse(B(testutil::nestedText("l", "i1e", "e", {"", IxParser::MAX_DEPTH + 1, true}))));
}

TEST(IxBencoder, WritesAndRefuses)
{
  {
    IxBencoder w;
    w.root.setBool(true);
    std::string out;
    ASSERT_TRUE(w.toString(out));
    EXPECT_EQ(out, "i1e");
  }
  {
    IxBencoder w;
    const char k[] = {'k', 0};
    const char v[] = {0, 'v', 0};
    w.root[std::string(k, 2)].setString(v, 3);
    std::string out;
    ASSERT_TRUE(w.toString(out));
    EXPECT_EQ(out, std::string("d2:k\0"
                               "3:\0v\0e",
                     11));
  }
  for (int kind = 0; kind < 2; kind++)
  {
    LogCapture log;
    IxBencoder w;
    if (kind == 0)
      w.root["f"].setFloat(1.5f);
    else
      w.root["empty"];
    std::string out;
    EXPECT_FALSE(w.toString(out));
    EXPECT_EQ(log.count("Value type incompatible with bencode"), 1u);
  }
}

TEST(IxBencoder, FileRoundTrip)
{
  IxBencoder w;
  w.root["a"].setString("1");
  w.root["list"].setArray(IxParserVal::Array(1));
  w.root["list"].arrayItems()[0].setInt(5);
  std::string tmp = IxFs::newTempPath().str();
  ASSERT_TRUE(w.saveFile(tmp));
  IxBencode r;
  ASSERT_TRUE(r.loadFile(tmp));
  EXPECT_EQ(r.root.get("list").arrayItems()[0].asInt(), 5);
  IxFs::deleteFile(tmp);
}
