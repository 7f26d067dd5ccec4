/*
 * Checks reading and writing of bencoded data: IxBencode parses bytes into a value tree, and
 * IxBencoder also writes the tree back with sorted keys. A parse can hand out the SHA-1 digest of
 * the top-level "info" value. A failed parse leaves the old tree in place, and some refusals also
 * set a reason in the fault text. Further tests cover nesting depth, values that bencode cannot
 * hold, and the checks readDictFile makes on a file.
 */
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixParser.h"
#include "tests/ixvane/base/logCapture.h"
#include "tests/testUtil/deepNesting.h"
#include "tests/testUtil/tempFolder.h"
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
  // Both dictionaries come out in key order: "info" before "x" and "a" before "b", the reverse of
  // the input.
  EXPECT_EQ(out, "d4:infod1:ai2e1:bi1ee1:xi1ee");
  // The length says 3 bytes but only 2 follow.
  EXPECT_FALSE(b.parse(B("3:ab")));
}

TEST(IxBencode, Values)
{
  struct Case
  {
    const char *in;
    bool ok;
    // The value is compared only for accepted input. No digits at all, as in "ie" or "i-e", read
    // as 0.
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
  // A length far beyond the data has to be refused before it is used to read or reserve anything.
  EXPECT_FALSE(s.parse(B("99999999999:x")));
  ASSERT_TRUE(s.parse(B("le")));
  EXPECT_TRUE(s.root.isArray());
  ASSERT_TRUE(s.parse(B("de")));
  EXPECT_TRUE(s.root.isDict());
  // Containers without their closing "e" fail, and so does a dictionary that ends after a key.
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
  // The expected hash is over the text as given. A rewritten dictionary would be "d1:ai2e1:bi1ee"
  // and hash differently.
  EXPECT_EQ(IxStr::toHex(digest.data(), digest.size()), IxStr::sha1Hex(info.data(), info.size()));

  // The "info" key here sits inside "x", so the parse succeeds without touching the digest; the
  // fill bytes show that.
  IxBytes keep(20, 0xAA);
  ASSERT_TRUE(b.parse(B("d1:xd4:infoi1eee"), &keep));
  EXPECT_EQ(keep, IxBytes(20, 0xAA));
}

TEST(IxBencode, FailedParseLeavesRoot)
{
  IxBencode b;
  b.root.setInt(3);
  // The string is read, but the list is not closed; the 3 set before must survive the partial
  // result.
  EXPECT_FALSE(b.parse(B("l4:spam")));
  EXPECT_EQ(b.root.asInt(), 3);
}

TEST(IxBencode, DeepNestingFails)
{
  // Lists and dictionaries are both tried. Opening with "d1:a" leaves a key waiting, so the next
  // level becomes its value.
  for (const testutil::DeepCase &c : testutil::DEEP_CASES)
    for (auto [open, close] : {std::pair{"l", "e"}, std::pair{"d1:a", "e"}})
    {
      IxBencode b;
      b.root.setInt(7);
      EXPECT_FALSE(b.parse(B(testutil::nestedText(open, "i1e", close, c)))) << c.name << " " << open;
      EXPECT_EQ(b.root.asInt(), 7) << c.name; // a failed parse leaves the root as it was
    }
  IxBencode b;
  // MAX_DEPTH levels are still accepted; one more is refused.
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
    // Bencode has no boolean type, so true is written as the integer 1.
    EXPECT_EQ(out, "i1e");
  }
  {
    IxBencoder w;
    const char k[] = {'k', 0};
    const char v[] = {0, 'v', 0};
    // Lengths are passed explicitly, since the key and the value contain NUL bytes that would end
    // a C string.
    w.root[std::string(k, 2)].setString(v, 3);
    std::string out;
    ASSERT_TRUE(w.toString(out));
    // The literal is split after "\0" because a digit right behind it would be read as part of the
    // octal escape. The 11 bytes are "d", 4 for the key, 5 for the value and "e".
    EXPECT_EQ(out, std::string("d2:k\0"
                               "3:\0v\0e",
                     11));
  }
  // The first round tries a float. In the second, the mere access by key creates an entry without
  // a type, which cannot be written either.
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
  // The array starts with one default element, so index 0 exists and can be set to 5.
  w.root["list"].setArray(IxParserVal::Array(1));
  w.root["list"].arrayItems()[0].setInt(5);
  std::string tmp = IxFs::newTempPath().str();
  ASSERT_TRUE(w.saveFile(tmp));
  IxBencode r;
  ASSERT_TRUE(r.loadFile(tmp));
  EXPECT_EQ(r.root.get("list").arrayItems()[0].asInt(), 5);
  IxFs::deleteFile(tmp);
}

// Data that readers could each take their own way is refused, with the reason: a key given twice in one
// dictionary (at any depth), an integer outside the signed 64-bit range. Keys out of order stay accepted.
TEST(IxBencode, AKeyTwiceOrAnIntegerOutsideInt64IsRefusedWithTheReason)
{
  struct Case
  {
    const char *in;
    const char *fault; // null: accepted
  } cases[] = {
    {"d1:ai1e1:ai2ee", "the key \"a\" is given twice in one dictionary"},
    {"d1:bi1e1:ai2e1:bi3ee", "the key \"b\" is given twice in one dictionary"},
    {"d3:ixpd7:version3:1.07:version3:9.9ee", "the key \"version\" is given twice in one dictionary"},
    {"ld0:i1e0:i2eee", "the key \"\" is given twice in one dictionary"},
    {"i9223372036854775808e", "the integer 9223372036854775808 is outside the signed 64-bit range"},
    {"i18446744073709551616e", "the integer 18446744073709551616 is outside the signed 64-bit range"},
    {"i-9223372036854775809e", "the integer -9223372036854775809 is outside the signed 64-bit range"},
    {"d1:ai99999999999999999999999999ee", "the integer 99999999999999999999999999 is outside the signed 64-bit range"},
    {"d1:bi1e1:ai2ee", nullptr},                     // out of order
    {"i9223372036854775807e", nullptr},              // the highest
    {"i-9223372036854775808e", nullptr},             // the lowest
    {"i00000000000000000000000000000042e", nullptr}, // leading zeros are no overflow
    {"d1:ad1:ai1ee1:bd1:ai1eee", nullptr},           // one key in two dictionaries
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.in);
    IxBencode b;
    EXPECT_EQ(b.parse(B(c.in)), c.fault == nullptr);
    // An accepted text must leave the reason empty, not just return true.
    EXPECT_EQ(b.fault, c.fault ? c.fault : "");
  }
  IxBencode b;
  // The lowest value has the magnitude 9223372036854775808, one more than the highest positive
  // value, so it cannot be read as a positive number and then negated.
  ASSERT_TRUE(b.parse(B("i-9223372036854775808e")));
  EXPECT_EQ(b.root.asInt(), INT64_MIN);
  ASSERT_TRUE(b.parse(B("i9223372036854775807e")));
  EXPECT_EQ(b.root.asInt(), INT64_MAX);
  // The reason of one parse does not stay for the next.
  EXPECT_FALSE(b.parse(B("d1:ai1e1:ai1ee")));
  // Plain malformed input fails without a reason, so the duplicate key reported just before would
  // show if it were kept.
  EXPECT_FALSE(b.parse(B("x")));
  EXPECT_EQ(b.fault, "");
}

// A file whose first bytes cannot begin a dictionary, or that is too large, is refused before it is read.
TEST(IxBencode, ReadDictFileJudgesTheFileBeforeReadingIt)
{
  testutil::TempFolder t;
  IxBytes out;
  std::string why;
  bool unreadable = false;
  // The text is 8 bytes long, which is why a limit of 7 refuses the same file below.
  std::string good = t.file("good", "d1:ai1ee");
  EXPECT_TRUE(IxBencode::readDictFile(good, 100, out, why, unreadable));
  EXPECT_EQ(std::string(out.begin(), out.end()), "d1:ai1ee");
  EXPECT_TRUE(IxBencode::readDictFile(t.file("emptyDict", "de"), 100, out, why, unreadable));
  struct Case
  {
    std::string path;
    uint64_t max;
    const char *why;
    // True where the file system stands in the way, as with a folder or a missing file; false
    // where the file's size or content is refused.
    bool unreadable;
  } cases[] = {
    {good, 7, "it is 8 bytes, more than such a file can be (at most 7)", false},
    {t.file("empty", ""), 100, "it is empty", false},
    {t.file("one", "d"), 100, "it does not begin as bencoded data of a dictionary", false},
    {t.file("list", "le"), 100, "it does not begin as bencoded data of a dictionary", false},
    {t.file("dd", "dd"), 100, "it does not begin as bencoded data of a dictionary", false},
    {t.folder("dir"), 100, "it is a folder", true},
    {t / "missing", 100, "No such file or directory", true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.path);
    // Known bytes go in first, so the last check shows that a refusal leaves the output as it was.
    out = {1, 2};
    EXPECT_FALSE(IxBencode::readDictFile(c.path, c.max, out, why, unreadable));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(unreadable, c.unreadable);
    EXPECT_EQ(out, (IxBytes{1, 2}));
  }
}
