/*
 * Feeds bencoded text to the parser and checks what comes back, mostly by turning the tree into a
 * short text and comparing that. Tree owns one parse result for a scope and describe walks its
 * nodes recursively, so a case is an input and the text expected for it. Two outcomes are kept
 * apart: damaged data yields what was read before the damage, while a repeated key or an oversized
 * integer loses the whole tree. The later tests look at raw nodes, for the nesting bound, key
 * paths and the cursor that successive reads move.
 */
#include <gtest/gtest.h>

#include "gameLibs/lorrow/modules/bindIxpFile.h"
#include "tests/testUtil/deepNesting.h"

#include <string>

using namespace bindlorrow;

namespace
{
// Frees the tree at scope end, also when an ASSERT leaves the test early. Hold it in place: a copy
// would free the same root again.
struct Tree
{
  BencodeNode *root;
  explicit Tree(const std::string &data) : root(bencode_parse(data.data(), data.size())) {}
  ~Tree() { bencode_free_tree(root); }
};

// A null node becomes "null", so an input that gives no tree at all is compared in the same way as
// one that does.
std::string describe(const BencodeNode *n)
{
  if (!n)
    return "null";
  switch (n->kind)
  {
    // The length comes from bencode_string_length, not from a terminator, so "3:a\0b" shows all
    // three bytes. A string node without text stands for a malformed string.
    case BENCODE_STRING: return n->text ? "'" + std::string(n->text, size_t(bencode_string_length(n->text))) + "'" : "<no text>";
    case BENCODE_INTEGER: return std::to_string(n->integer);
    case BENCODE_LIST:
    {
      std::string s = "[";
      // A null pointer ends the list, so an empty list has it at once and gives "[]".
      for (BencodeNode **p = n->list; *p; p++)
        s += (p == n->list ? "" : ",") + describe(*p);
      return s + "]";
    }
    default:
    {
      std::string s = "{";
      // The entry without a value is the end mark. A key whose value is missing therefore does not
      // show: "d1:a" gives "{}".
      for (BencodeDictEntry *e = n->dict; e->value; e++)
        s += (e == n->dict ? "" : ",") + std::string(e->key) + ":" + describe(e->value);
      return s + "}";
    }
  }
}
} // namespace

TEST(Bencode, DecodesAsFarAsTheRulesReach)
{
  // Both sides are std::string, not C strings, because the last case carries a zero byte in input
  // and result.
  const std::pair<std::string, std::string> cases[] = {
    {"i42e", "42"},
    {"i-42e", "-42"},
    {"ie", "0"},
    {"i42", "null"},
    {"i4x2e", "null"},
    {"i9223372036854775807e", "9223372036854775807"},
    {"i-9223372036854775808e", "-9223372036854775808"},
    {"3:abc", "'abc'"},
    {"0:", "''"},
    {"3:ab", "<no text>"}, // the length runs past the end
    {"3abc", "<no text>"}, // no colon
    {"99999999999999999999:a", "<no text>"},
    {"le", "[]"},
    {"de", "{}"},
    {"li1e3:abce", "[1,'abc']"},
    {"li1ex3:abce", "[1]"}, // a bad element ends the list
    {"d1:ai1e1:bli2eee", "{a:1,b:[2]}"},
    {"d1:ai1ei2e1:bi3ee", "{a:1}"}, // an entry without a key ends the dictionary
    {"d1:a", "{}"},
    {"d1:ai1e1:b", "{a:1}"},
    {"l", "[]"},
    {"d", "{}"},
    {"i7etrailing", "7"},
    {"", "null"},
    {"x", "null"},
    {std::string("3:a\0b", 5), std::string("'a\0b'", 5)},
  };
  for (const auto &c : cases)
  {
    Tree t(c.first);
    EXPECT_EQ(describe(t.root), c.second) << c.first;
  }
}

// What another reader of the file could take its own way refuses the whole file: a key given twice in one
// dictionary, an integer outside the signed 64-bit range, wherever they stand.
TEST(Bencode, AKeyTwiceOrAnIntegerOutsideInt64RefusesTheWholeFile)
{
  // The key may repeat at any depth and may be empty: the third case repeats "path" inside a
  // dictionary in a list, the fourth repeats "". The integers begin one past each end of the
  // range.
  const char *const refused[] = {
    "d1:ai1e1:ai2ee", "d3:ixpd7:version3:1.07:version3:9.9ee", "d4:infod5:filesld4:pathl1:ae4:pathl1:beeeee", "ld0:i1e0:i2eee",
    "i9223372036854775808e", "i-9223372036854775809e", "i18446744073709551616e", "d1:ai1e1:bli99999999999999999999eee",
    "d1:ai1e1:ai1e", // the key twice before the data breaks off
  };
  for (const char *in : refused)
  {
    Tree t(in);
    EXPECT_EQ(describe(t.root), "null") << in;
  }
  // Keys out of order are accepted and stay in the order of the data.
  Tree outOfOrder("d1:bi1e1:ai2ee");
  EXPECT_EQ(describe(outOfOrder.root), "{b:1,a:2}");
  // The same key in different dictionaries is no duplicate, even when one is nested in the other.
  Tree nested("d1:ad1:ai1ee1:bd1:ai1eee");
  EXPECT_EQ(describe(nested.root), "{a:{a:1},b:{a:1}}");
  // The value of "b" is malformed and ends the dictionary there, so the second "a" behind it is
  // not read and cannot refuse the file.
  Tree afterABreak("d1:a3:xyz1:bi1x1:a3:dupe");
  EXPECT_EQ(describe(afterABreak.root), "{a:'xyz'}");
}

TEST(Bencode, NestingDeeperThan512LevelsEndsAsMalformed)
{
  auto nested = [](int levels) { return std::string(size_t(levels), 'l') + "i1e" + std::string(size_t(levels), 'e'); };
  // Follows first elements down. The flag tells why the walk stopped: true at a node that is no
  // list, false at the null that ends an empty list.
  auto depth_of = [](const BencodeNode *n) {
    int d = 0;
    for (; n && n->kind == BENCODE_LIST; n = n->list[0])
      d++;
    return std::make_pair(d, n != nullptr);
  };
  {
    Tree t(nested(BENCODE_MAX_DEPTH));
    EXPECT_EQ(depth_of(t.root), std::make_pair(BENCODE_MAX_DEPTH, true)); // the integer is reached
  }
  {
    // One list too many: 512 levels are built, the innermost stays empty, and the integer is never
    // reached.
    Tree t(nested(BENCODE_MAX_DEPTH + 1));
    EXPECT_EQ(depth_of(t.root), std::make_pair(BENCODE_MAX_DEPTH, false)); // the deepest list is null
  }
  // lists and dictionaries: read down to the bound, the rest dropped
  auto containers_of = [](const BencodeNode *n) {
    int d = 0;
    while (n && (n->kind == BENCODE_LIST || n->kind == BENCODE_DICT))
    {
      d++;
      // An empty dictionary also ends the walk, since the value of its end mark is null.
      n = n->kind == BENCODE_LIST ? n->list[0] : n->dict[0].value;
    }
    return d;
  };
  for (const testutil::DeepCase &c : testutil::DEEP_CASES)
    for (const char *open : {"l", "d1:a"})
    {
      Tree t(testutil::nestedText(open, "i1e", "e", c));
      // Too much depth drops only the inner part. The root must survive, unlike with a repeated
      // key.
      ASSERT_NE(t.root, nullptr) << c.name << " " << open;
      EXPECT_EQ(containers_of(t.root), BENCODE_MAX_DEPTH) << c.name << " " << open;
    }
}

TEST(Bencode, FindsByKeyPath)
{
  // Reads as {info: {name: 'abc', length: 7}, a: 1, "": 3}. The entry with the empty key is there
  // to show that an empty path means the root and not that entry.
  Tree t("d4:infod4:name3:abc6:lengthi7ee1:ai1e0:i3ee");
  int64_t v = 0;
  EXPECT_STREQ(bencode_find_str(t.root, "info/name"), "abc");
  EXPECT_STREQ(bencode_find_str(t.root, "//info///name//"), "abc");
  EXPECT_EQ(bencode_find_str(t.root, "info"), nullptr);
  EXPECT_EQ(bencode_find(t.root, ""), t.root);
  EXPECT_EQ(bencode_find(t.root, "///"), t.root);
  EXPECT_TRUE(bencode_find_int(t.root, "info/length", v));
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(bencode_find_int(t.root, "info/name", v));
  EXPECT_TRUE(bencode_find_int(t.root, "a", v));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(bencode_find(t.root, "info/name/x"), nullptr);
  // Keys match whole: neither a beginning of "info" nor a longer word that starts with it is
  // found.
  EXPECT_EQ(bencode_find(t.root, "inf"), nullptr);
  EXPECT_EQ(bencode_find(t.root, "information"), nullptr);
  // "info/name" is 9 characters, so the padding brings the path to exactly BENCODE_MAX_PATH. One
  // more slash fails, although slashes without a name between them are otherwise skipped.
  std::string atLimit = "info/name" + std::string(BENCODE_MAX_PATH - 9, '/');
  EXPECT_STREQ(bencode_find_str(t.root, atLimit.c_str()), "abc");
  EXPECT_EQ(bencode_find(t.root, (atLimit + "/").c_str()), nullptr);
  Tree list("li1ee");
  EXPECT_EQ(bencode_find(list.root, ""), nullptr); // the root must be a dictionary
  EXPECT_EQ(bencode_find(nullptr, "a"), nullptr);
}

TEST(Bencode, ParseTextAndReadValueAdvance)
{
  BencodeNode *n = bencode_parse_text("i5e");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->integer, 5);
  bencode_free(n);
  const char *data = "i1e3:abcX";
  const char *pos = data;
  size_t left = strlen(data);
  BencodeNode *a = bencode_read_value(pos, left);
  BencodeNode *b = bencode_read_value(pos, left);
  EXPECT_EQ(describe(a), "1");
  EXPECT_EQ(describe(b), "'abc'");
  // A failed read moves nothing. "i1e" and "3:abc" took 3 + 5 = 8 bytes, so the position stays at
  // the "X" with one byte left.
  EXPECT_EQ(bencode_read_value(pos, left), nullptr);
  EXPECT_EQ(pos, data + 8);
  EXPECT_EQ(left, 1u);
  bencode_free_tree(a);
  bencode_free_tree(b);
}
