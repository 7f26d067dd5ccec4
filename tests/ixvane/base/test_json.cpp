/*
 * Pins down a lenient JSON reader, its writer, and the dump they share a value type with. Text
 * goes through IxJson into a tree of IxParserVal, and IxJsoner turns such a tree back into text or
 * a file. Much of the input is deliberately malformed, to fix which slips are tolerated and which
 * make the parse fail. A root set beforehand serves as a marker for whether a parse replaced it.
 */
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixParser.h"
#include "tests/ixvane/base/logCapture.h"
#include "tests/testUtil/deepNesting.h"
#include <gtest/gtest.h>

// Parses with a fresh IxJson and returns its root by value. After a failure that is just the
// untouched default root, so callers that care must pass ok.
static IxParserVal parseJson(const std::string &text, bool *ok = nullptr)
{
  IxJson j;
  bool r = j.parseText(text);
  if (ok)
    *ok = r;
  return j.root;
}

static std::string bytesOf(const IxParserVal &v) { return v.asString(); }

TEST(IxJson, ForgivingObject)
{
  bool ok = false;
  // Neither the missing colon, the missing comma nor the trailing comma is an error.
  IxParserVal v = parseJson("{\"a\" 1 \"b\":2,}", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.dict().size(), 2u);
  EXPECT_EQ(v.get("a").asInt(), 1);
  EXPECT_EQ(v.get("b").asInt(), 2);
}

// A pair of surrogate escapes is one character of four bytes; a half without its partner is U+FFFD, so the
// text is UTF-8 whatever the escapes.
TEST(IxJson, SurrogatePairsMakeOneCharacterAndLoneHalvesAReplacement)
{
  const std::string FFFD = "\xEF\xBF\xBD";
  // An empty bytes field marks a row whose parse must fail. For the pairs, the low ten bits of
  // both halves are joined and 0x10000 added: d83d and de00 give 0x3D * 0x400 + 0x200 + 0x10000 =
  // 0x1F600.
  struct Case
  {
    const char *text;
    std::string bytes;
  } cases[] = {
    {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                            // U+1F600
    {R"("\uD800\uDC00")", "\xF0\x90\x80\x80"},                            // U+10000, the first beyond the first plane
    {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},                            // U+10FFFF, the last
    {R"("a\ud83d\ude00b")", std::string("a") + "\xF0\x9F\x98\x80" + "b"}, // with text around
    {R"("\ud800")", FFFD},                                                // a high half at the end of the string
    {R"("\udc00")", FFFD},                                                // a low half alone
    {R"("\ud800\n")", FFFD + "\n"},                                       // before another escape
    {R"("\ud800\u0041")", FFFD + "A"},                                    // before an escape that is no low half
    {R"("\ud800\ud800\udc00")", FFFD + "\xF0\x90\x80\x80"},               // a high half, then a pair
    {R"("\ude00\ud83d")", FFFD + FFFD},                                   // the halves the wrong way round
    {R"("\ud800x")", FFFD + "x"},                                         // before a plain character
    {R"("\ud800\u")", ""},                                                // the partner escape cut short fails
  };
  for (const Case &c : cases)
  {
    bool ok = false;
    IxParserVal v = parseJson(c.text, &ok);
    if (c.bytes.empty())
    {
      EXPECT_FALSE(ok) << c.text;
      continue;
    }
    EXPECT_TRUE(ok) << c.text;
    EXPECT_EQ(bytesOf(v), c.bytes) << c.text;
  }
}

TEST(IxJson, Scalars)
{
  // The letter in kind selects the type check below, and value holds the expected number for
  // numeric and bool rows. Reading a number stops where it no longer fits: "1.2.3" gives 1.2 and
  // "1e5" gives the integer 1.
  struct Case
  {
    const char *text;
    bool ok;
    const char *kind; // i f b n s
    double value;
  } cases[] = {
    {"12", true, "i", 12},
    {"-3.5", true, "f", -3.5},
    {"1.2.3", true, "f", 1.2f},
    {"-", true, "i", 0},
    {"1e5", true, "i", 1},
    {"x5", true, "i", 5},
    {"true", true, "b", 1},
    {"false", true, "b", 0},
    {"null", true, "n", 0},
    {"tru", false, "", 0},
    {"nul", false, "", 0},
    {"fals", false, "", 0},
  };
  for (auto &c : cases)
  {
    bool ok = false;
    IxParserVal v = parseJson(c.text, &ok);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ok, c.ok);
    // Failed rows have no kind and no value to compare.
    if (!c.ok)
      continue;
    switch (c.kind[0])
    {
      case 'i':
        // The second test keeps a bool from passing as an integer.
        EXPECT_TRUE(v.isInt() && !v.isBool());
        EXPECT_EQ(v.asInt(), int64_t(c.value));
        break;
      case 'f':
        EXPECT_TRUE(v.isFloat());
        EXPECT_FLOAT_EQ(v.asFloat(), float(c.value));
        break;
      case 'b':
        EXPECT_TRUE(v.isBool());
        EXPECT_EQ(v.asBool(), c.value != 0);
        break;
      case 'n': EXPECT_TRUE(v.isNull()); break;
    }
  }
}

TEST(IxJson, EmptyAndBlankBuffers)
{
  IxJson j;
  // A buffer without bytes fails, unlike one with nothing but blanks, which succeeds below without
  // setting a root.
  EXPECT_FALSE(j.parse(IxBytes{}));
  j.root.setInt(9);
  EXPECT_TRUE(j.parseText("   \n"));
  EXPECT_EQ(j.root.asInt(), 9); // nothing found: root kept
}

TEST(IxJson, ArraySeparatorsAreOptional)
{
  // Repeated and trailing commas add no empty items, so the four spellings give the same three
  // numbers.
  for (const char *t : {"[1,2,3]", "[1 2 3]", "[1,,2,3,]", "[ 1 , 2 ,, 3 ]"})
  {
    IxParserVal v = parseJson(t);
    SCOPED_TRACE(t);
    ASSERT_TRUE(v.isArray());
    ASSERT_EQ(v.arrayItems().size(), 3u);
    EXPECT_EQ(v.arrayItems()[2].asInt(), 3);
  }
}

TEST(IxJson, ObjectRules)
{
  bool ok = false;
  IxParserVal v = parseJson("{\"k\" \"v\", \"k\": 2}", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v.get("k").asInt(), 2); // last duplicate wins
  parseJson("{1: 2}", &ok);
  EXPECT_FALSE(ok);
  // A string cut off inside a container fails the parse, whereas the cut string at top level below
  // is accepted with the text read so far.
  parseJson("{\"a\": [1, \"cut", &ok);
  EXPECT_FALSE(ok);
  IxParserVal top = parseJson("\"cut", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(top.asString(), "cut");
}

TEST(IxJson, FailedParseKeepsRoot)
{
  IxJson j;
  j.root.setString("keep");
  // Two items have been read when the closing bracket turns out to be missing, yet nothing of them
  // may reach the root.
  EXPECT_FALSE(j.parseText("[1, 2"));
  EXPECT_EQ(j.root.asString(), "keep");
}

TEST(IxJson, Escapes)
{
  EXPECT_EQ(bytesOf(parseJson("\"\\u0041\"")), "A");
  EXPECT_EQ(bytesOf(parseJson("\"\\u00e9\"")), "\xC3\xA9");
  // An unknown escape is dropped together with its letter, so only "a" and "b" remain.
  EXPECT_EQ(bytesOf(parseJson("\"a\\xb\"")), "ab");
  EXPECT_EQ(bytesOf(parseJson("\"\\t\\v\\/\\'\"")), "\t\v/'");
  bool ok = true;
  parseJson("\"\\u12G4\"", &ok);
  EXPECT_FALSE(ok);
}

TEST(IxJson, DeepNestingFailsInsteadOfCrashing)
{
  for (const testutil::DeepCase &c : testutil::DEEP_CASES)
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}})
    {
      // Arrays and objects are both tried, since either kind can nest and must respect the depth
      // limit.
      IxJson j;
      j.root.setInt(7);
      EXPECT_FALSE(j.parseText(testutil::nestedText(open, "1", close, c))) << c.name << " " << open;
      EXPECT_EQ(j.root.asInt(), 7) << c.name; // a failed parse leaves the root as it was
    }
  // at the bound a value is read
  std::string deepest = testutil::nestedText("[", "1", "]", {"", IxParser::MAX_DEPTH, true});
  bool ok = false;
  IxParserVal v = parseJson(deepest, &ok);
  ASSERT_TRUE(ok);
  int depth = 0;
  // Steps into the first item until it meets the number, counting the arrays on the way. The
  // pointer refers into v, which must stay alive during the walk.
  for (const IxParserVal *p = &v; p->isArray(); p = &p->arrayItems()[0])
    depth++;
  EXPECT_EQ(depth, IxParser::MAX_DEPTH);
  // One more level than the bound must fail, which makes the limit exact.
  parseJson("[" + deepest + "]", &ok);
  EXPECT_FALSE(ok);
}

TEST(IxJsoner, Writes)
{
  IxJsoner w;
  // Keys are set out of order on purpose, as the output is expected sorted: a, b, l, s.
  w.root["b"].setInt(2);
  w.root["a"].setBool(true);
  w.root["s"].setString("q\"/\v\n");
  auto &arr = w.root["l"];
  // Makes the value an array before arrayItems() is used to append to it.
  arr.setArray({});
  arr.arrayItems().emplace_back();
  arr.arrayItems().back().setInt(1);
  arr.arrayItems().emplace_back();
  arr.arrayItems().back().setInt(2);
  std::string out;
  EXPECT_TRUE(w.toString(out));
  EXPECT_EQ(out, "{\"a\":true,\"b\":2,\"l\":[1,2],\"s\":\"q\\\"\\/\\u000b\\n\"}");
}

TEST(IxJsoner, FloatIsRefused)
{
  LogCapture log;
  IxJsoner w;
  IxParserVal::Array a(2);
  // The integer comes first so that some output exists before the float is refused. That is why
  // "[1," remains in the string.
  a[0].setInt(1);
  a[1].setFloat(2.5f);
  w.root.setArray(a);
  std::string out;
  EXPECT_FALSE(w.toString(out));
  EXPECT_TRUE(log.has("Value type incompatible with JSON"));
  EXPECT_EQ(out, "[1,"); // what came before the failure stays
  std::string tmp = IxFs::newTempPath().str();
  // Unlike the string, a file must not be left behind half written.
  EXPECT_FALSE(w.saveFile(tmp));
  EXPECT_FALSE(IxFs::exists(tmp));
}

TEST(IxJsoner, RoundTripThroughFile)
{
  IxJsoner w;
  w.root["name"].setString("x y");
  w.root["n"].setInt(-5);
  // The path is a name without a file yet. saveFile creates the file, and the test deletes it at
  // the end.
  std::string tmp = IxFs::newTempPath().str();
  ASSERT_TRUE(w.saveFile(tmp));
  IxJson r;
  ASSERT_TRUE(r.loadFile(tmp));
  EXPECT_EQ(r.root.get("name").asString(), "x y");
  EXPECT_EQ(r.root.get("n").asInt(), -5);
  IxFs::deleteFile(tmp);
}

TEST(IxParser, DumpValue)
{
  LogCapture log;
  IxJson j;
  ASSERT_TRUE(j.parseText("{\"a\":[1,true],\"b\":\"s\"}"));
  j.dump();
  // Leading spaces are part of the expected text. Scalars carry a type letter, and a bool prints
  // as 1 under [b].
  std::vector<std::string> expect = {"{", "  a:", "  [", "     [i] 1", "     [b] 1", "  ]", "  b:", "   [s] s", "}"};
  EXPECT_EQ(log.lines(), expect);
}
