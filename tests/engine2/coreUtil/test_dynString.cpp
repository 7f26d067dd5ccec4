/*
 * Checks the growing array DynTab and the string DynString: how blocks grow, where inserts land,
 * what happens when the source lies in the array itself, and how strings are replaced, formatted,
 * searched and moved. Once a string has content its count includes the terminating zero, while the
 * lengths and positions returned are in characters. The tests also pin which allocator a string
 * ends up with after formatting.
 */
#include "engine2/coreUtil/dynString.h"

#include <gtest/gtest.h>
#include <vector>

TEST(DynTab, GrowthByHalf)
{
  DynTab<int64_t> t;
  std::vector<int> caps;
  for (int i = 0; i < 27; i++)
  {
    int64_t v = i;
    t.push_back(v);
    // Records a capacity only when it changes: 8, then half as much again each time, 8+4=12,
    // 12+6=18, 18+9=27.
    if (caps.empty() || caps.back() != int(t.capacity))
      caps.push_back(int(t.capacity));
  }
  EXPECT_EQ(caps, (std::vector<int>{8, 12, 18, 27}));
  for (int i = 0; i < 27; i++)
    EXPECT_EQ(t[i], i);
}

TEST(DynTab, GrowthWithStep)
{
  DynTab<int> t;
  std::vector<int> src(32, 1);
  t.insert(0, 32, src.data(), 32);
  EXPECT_EQ(t.capacity, 32);
  int v = 2;
  // With a step of 32 the 33rd element takes the capacity to 64, where growth by half would give
  // 48.
  t.insert(t.count, 1, &v, 32);
  EXPECT_EQ(t.capacity, 64);
  EXPECT_EQ(t.count, 33);
}

TEST(DynTab, InsertPositions)
{
  DynTab<int> t;
  int a[] = {1, 2, 3};
  t.insert(0, 3, a);
  int b[] = {9, 8};
  EXPECT_EQ(t.insert(100, 2, b), 3); // clamped to the end
  EXPECT_EQ(t.insert(1, 2, b), 1);   // in the middle
  std::vector<int> got(t.begin(), t.end());
  EXPECT_EQ(got, (std::vector<int>{1, 9, 8, 2, 3, 9, 8}));
  int64_t out = -1;
  // The call returns the block, which has to be stored back as an insert may move it. Adding 0
  // elements changes nothing but still reports the position.
  t.data = (int *)dyntab_insert_raw(t.data, t.capacity, t.count, t.allocator, 2, 0, sizeof(int), b, 0, &out);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(t.count, 7);
  t.erase(1, 2);
  got.assign(t.begin(), t.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 9, 8}));
}

TEST(DynTab, InsertFromItself)
{
  DynTab<int> t;
  // Eight elements fill the first block exactly, so the next insert has to move it.
  for (int i = 0; i < 8; i++)
    t.push_back(i);
  // the source lies in the block that grows and moves
  t.insert(0, 4, t.data + 4);
  std::vector<int> got(t.begin(), t.end());
  EXPECT_EQ(got, (std::vector<int>{4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7}));
  t.append(2, t.data);
  EXPECT_EQ(t[12], 4);
  EXPECT_EQ(t[13], 5);
  // Reserving first keeps the next insert in the same block. Opening a gap of 3 at index 1 shifts
  // the source from index 10 to 13, and the values 6, 7, 4 must still be the ones copied.
  t.reserve(100);
  t.insert(1, 3, t.data + 10); // in place, source shifted by the move
  EXPECT_EQ(t[1], 6);
  EXPECT_EQ(t[2], 7);
  EXPECT_EQ(t[3], 4);
}

TEST(DynString, InsertAndAppend)
{
  DynString s("hello");
  s.insert(100, "abc", 3);
  EXPECT_STREQ(s.str(), "helloabc");
  // A negative position is clamped to the start, as one past the end is to the end.
  s.insert(-2, "xy", 2);
  EXPECT_STREQ(s.str(), "xyhelloabc");
  // A null source appends spaces. The result is the position of the added part, here the old
  // length of 10.
  EXPECT_EQ(s.append(nullptr, 2), 10);
  EXPECT_STREQ(s.str(), "xyhelloabc  ");
  EXPECT_EQ(s.append("q", 0), 12);
  DynString e;
  // A string without content still gives a valid empty C string, although its count is 0.
  EXPECT_STREQ(e.str(), "");
  EXPECT_EQ(e.count, 0);
  e.insert(5, nullptr, 3);
  EXPECT_STREQ(e.str(), "   ");
  EXPECT_EQ(e.count, 4);
  DynString neg("abc", -1);
  EXPECT_STREQ(neg.str(), "");
  DynString part("abcdef", 3);
  EXPECT_STREQ(part.str(), "abc");
}

TEST(DynString, ReplaceAndReplaceAll)
{
  // all is the result of replaceAll and single that of replace. An empty pattern leaves the text
  // alone in replaceAll, while replace puts the replacement around every character.
  struct
  {
    const char *text, *pat, *rep, *all, *single;
  } cases[] = {
    {"aabab", "ab", "x", "axx", "aabx"},
    {"abab", "ab", "x", "xx", "xab"},
    {"ab", "", "-", "ab", "-a-b-"},
    {"hello", "zz", "y", "hello", "hello"},
    {"abc", "abc", "", "", ""},
    {"a.b.c", ".", "::", "a::b::c", "a::b::c"},
  };
  for (auto &c : cases)
  {
    DynString a(c.text), b(c.text);
    a.replaceAll(c.pat, c.rep);
    b.replace(c.pat, c.rep);
    EXPECT_STREQ(a.str(), c.all) << c.text << " / " << c.pat;
    EXPECT_STREQ(b.str(), c.single) << c.text << " / " << c.pat;
  }
}

TEST(DynString, FormatMovesToStringAllocator)
{
  DynString s("abc", temp_allocator);
  EXPECT_EQ(s.allocator, temp_allocator);
  FmtArg a[] = {make_fmt_arg_int(42), make_fmt_arg_text("x")};
  EXPECT_EQ(s.format("%d-%s", a, 2), 4);
  // format moves the string to string_allocator, while formatInPlace below keeps the allocator it
  // had.
  EXPECT_EQ(s.allocator, string_allocator);
  EXPECT_STREQ(s.str(), "42-x");
  EXPECT_EQ(s.appendFormat("+%d", a, 1), 3);
  EXPECT_STREQ(s.str(), "42-x+42");
  // a + 1 skips the number, so %s receives the text argument.
  s.insertFormat(0, "<%s>", a + 1, 1);
  EXPECT_STREQ(s.str(), "<x>42-x+42");
  DynString t(temp_allocator);
  t.formatInPlace("%d", a, 1);
  EXPECT_EQ(t.allocator, temp_allocator);
  EXPECT_STREQ(t.str(), "42");
  EXPECT_STREQ(string_f("%s=%d", "k", 5).str(), "k=5");
}

TEST(DynString, Printf)
{
  DynString s;
  // The first argument, 2, does not limit the result: all 13 characters are written.
  EXPECT_EQ(s.printf(2, "%s-%d", "long text", 123), 13);
  EXPECT_STREQ(s.str(), "long text-123");
  EXPECT_EQ(s.capacity, 14); // shrunk to exactly length + 1
  EXPECT_EQ(s.aprintf(0, "[%d]", 7), 3);
  EXPECT_STREQ(s.str(), "long text-123[7]");
}

TEST(DynString, AssignAndSearch)
{
  DynString a("path/to/file.txt"), b;
  b.assign(a);
  EXPECT_STREQ(b.str(), "path/to/file.txt");
  DynString empty;
  b.assign(empty);
  EXPECT_STREQ(b.str(), "");
  EXPECT_NE(b.data, nullptr); // keeps its block
  EXPECT_EQ(b.data[0], 0);

  EXPECT_EQ(a.findChar('/', nullptr, false) - a.str(), 7);
  EXPECT_EQ(a.findChar('/') - a.str(), 4);
  EXPECT_EQ(a.findChar('/', a.str() + 5) - a.str(), 7);
  // A backward search starts before the given position, so the slash at 7 itself is not found and
  // the one at 4 is.
  EXPECT_EQ(a.findChar('/', a.str() + 7, false) - a.str(), 4);
  EXPECT_EQ(a.findChar('z'), nullptr);
  EXPECT_EQ(empty.findChar('a'), nullptr);
  EXPECT_EQ(a.find("file") - a.str(), 8);
  EXPECT_EQ(empty.find("x"), nullptr);
  EXPECT_TRUE(a.startsWith("path/"));
  EXPECT_FALSE(a.startsWith("file"));
  EXPECT_TRUE(a.endsWith(".txt"));
  // A suffix longer than the text has to be rejected before the comparison start is worked out, or
  // it would lie before the text.
  EXPECT_FALSE(a.endsWith("a much longer suffix than the text"));
  a.toUpper();
  EXPECT_STREQ(a.str(), "PATH/TO/FILE.TXT");
  a.toLower();
  EXPECT_STREQ(a.str(), "path/to/file.txt");
}

TEST(DynString, CopyAndMove)
{
  DynString a("one");
  DynString b(a);
  // The cast selects the move constructor, which leaves a empty but usable, so b has to be copied
  // from it first.
  DynString c(static_cast<DynString &&>(a));
  EXPECT_STREQ(b.str(), "one");
  EXPECT_STREQ(c.str(), "one");
  EXPECT_STREQ(a.str(), "");
  b += "two";
  b += c;
  EXPECT_STREQ(b.str(), "onetwoone");
}
