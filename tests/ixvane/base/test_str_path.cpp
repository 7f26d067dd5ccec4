/*
 * Tables of small inputs fix the edge cases of the string and path helpers. The IxStr half covers
 * splitting, joining, quoting, charsets, line formats and matching, mostly where input is empty,
 * cut short or null. The IxPath half starts with the normalisation done on construction, because
 * the later path operations work on its result. Where a test needs text that has not been
 * normalised, it goes through IxStr::assign instead.
 */
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"
#include <cstdlib>
#include <gtest/gtest.h>

TEST(IxStr, StartsWith)
{
  EXPECT_FALSE(IxStr::startsWith("", 0, "NOITEM"));
  EXPECT_TRUE(IxStr::startsWith("NOITEM\n", 7, "NOITEM"));
  // The length is shorter than the prefix, so the answer must be false without reading past the
  // five characters.
  EXPECT_FALSE(IxStr::startsWith("NOITE", 5, "NOITEM"));
  EXPECT_TRUE(IxStr::startsWith("x", 1, ""));
  EXPECT_TRUE(IxStr::startsWith("", ""));
  // Null text is allowed and does not match.
  EXPECT_FALSE(IxStr::startsWith(nullptr, "a"));
}

TEST(IxStr, SplitJoinTrim)
{
  // A separator at the very end adds no empty piece, but one between two separators does. Here the
  // first "\r\n" ends "GET", the second ends an empty piece, and nothing follows.
  EXPECT_EQ(IxStr::split(std::string("GET\r\n\r\n"), std::string("\r\n")), (IxStrings{"GET", ""}));
  EXPECT_EQ(IxStr::split(std::string("a,,b,"), ','), (IxStrings{"a", "", "b"}));
  EXPECT_EQ(IxStr::split(std::string(",a"), ','), (IxStrings{"", "a"}));
  EXPECT_EQ(IxStr::split(std::string(","), ','), (IxStrings{""}));
  EXPECT_EQ(IxStr::split(std::string(""), ','), IxStrings{});
  EXPECT_EQ(IxStr::split(std::string("a"), std::string("abc")), (IxStrings{"a"}));
  EXPECT_EQ(IxStr::splitToSet(std::string("b,a,b"), ','), (IxStringSet{"a", "b"}));
  IxStrings kv = IxStr::split(std::string("Content-Type: text"), ':');
  EXPECT_EQ(IxStr::trim(kv[1]), "text");
  EXPECT_EQ(IxStr::trim(std::string(" \t\r\n ")), "");
  // Empty items at the front vanish without a separator, while later ones keep theirs: after "a",
  // the empty item adds one comma and "b" another, giving "a,,b".
  EXPECT_EQ(IxStr::join(IxStrings{"", "", "a", "", "b"}, ','), "a,,b");
  EXPECT_EQ(IxStr::join(IxStrings{"", "x"}, ' '), "x");
  EXPECT_EQ(IxStr::join(IxStrings{"x", "", "y"}, ' '), "x  y");
  // Joining starts at index 1, and -1 as the last argument means up to the end.
  EXPECT_EQ(IxStr::join(IxStrings{"a", "b", "c"}, std::string("-"), 1, -1), "b-c");
  EXPECT_EQ(IxStr::join(IxStrings{"a", "b", "c"}, '-', 0, 2), "a-b");
  // A start beyond the list gives an empty string.
  EXPECT_EQ(IxStr::join(IxStrings{"a"}, '-', 5, 1), "");
}

TEST(IxStr, Replace)
{
  EXPECT_EQ(IxStr::replaceAll("aaa", "a", "aa"), "aaaaaa"); // inserted text is not searched again
  EXPECT_EQ(IxStr::replaceCharWith("a.b", '.', "_x_"), "a_x_b");
  EXPECT_EQ(IxStr::replaceChar("a.b.c", '.', '_'), "a_b_c");
  EXPECT_EQ(IxStr::replaceAll(U16String(u"abab"), U16String(u"b"), U16String(u"cd")), U16String(u"acdacd"));
}

TEST(IxStr, HexAndSize)
{
  // The zero byte must print as two digits and must not end the input.
  const uint8_t b[] = {0x00, 0xab, 0x10};
  EXPECT_EQ(IxStr::toHex(b, 3), "00ab10");
  EXPECT_EQ(IxStr::sha1Hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A larger unit is used once the value exceeds half of it: 512 stays in bytes, while 513 / 1024
  // rounds to 0.5KB and 600 / 1024 to 0.6KB. Negative values stay in bytes.
  struct
  {
    int64_t v;
    const char *s;
  } sizes[] = {{100, "100.0B"}, {512, "512.0B"}, {513, "0.5KB"}, {600, "0.6KB"}, {1 << 20, "1.0MB"}, {1LL << 30, "1.0GB"},
    {0, "0.0B"}, {-1, "-1.0B"}};
  for (auto &s : sizes)
    EXPECT_EQ(IxStr::formatSize(s.v, "GB", "MB", "KB", "B"), s.s) << s.v;
}

TEST(IxStr, QuoteAndJoinArgs)
{
  EXPECT_EQ(IxStr::quoteArg("a b"), "'a b'");
  EXPECT_EQ(IxStr::quoteArg("ab"), "ab");
  EXPECT_EQ(IxStr::quoteArg(""), "");
  // A single quote cannot be escaped inside single quotes in a shell, so the quoting closes, adds
  // \' and opens again.
  EXPECT_EQ(IxStr::quoteArg("it's a"), "'it'\\''s a'");
  // Empty and null entries are skipped without leaving a double space, even though the count of 5
  // includes them.
  const char *args[] = {"-x", "", "a b", "y", nullptr};
  EXPECT_EQ(IxStr::joinArgs(args, 5, 0), "-x 'a b' y");
  EXPECT_EQ(IxStr::joinArgs(args, 5, 2), "'a b' y");
  EXPECT_EQ(IxStr::joinArgs(args, 5, 9), "");
}

TEST(IxStr, IndexedFields)
{
  IxStringMap m;
  const char *t[] = {"p", "q", nullptr};
  // The null entry makes the call return false, but the two fields added before it stay in the
  // map.
  EXPECT_FALSE(IxStr::addIndexedFields(m, "ids", t, 3));
  EXPECT_EQ(m, (IxStringMap{{"ids[0]", "p"}, {"ids[1]", "q"}}));
  EXPECT_TRUE(IxStr::addIndexedFields(m, "ids", t, 0));
}

TEST(IxStr, Charsets)
{
  EXPECT_EQ(IxStr::utf8ToUtf16("\xD0\xB4\xD0\xB0"), U16String(u"\u0434\u0430"));
  // The four-byte character makes the whole conversion come back empty. The "a" before it is not
  // returned on its own.
  EXPECT_EQ(IxStr::utf8ToUtf16("a\xF0\x9F\x98\x80"), U16String());
  EXPECT_EQ(IxStr::utf16ToUtf8(U16String(1, char16_t(0xD800))), "");
  EXPECT_EQ(IxStr::utf16ToUtf8(U16String(u"h\u00e9")), "h\xC3\xA9");
  // Old content shows that the result replaces the string and is not appended.
  std::string out = "old";
  IxStr::utf16ToUtf8(U16String(u"x"), out);
  EXPECT_EQ(out, "x");
}

TEST(IxStr, LineFormats)
{
  // The carriage return is dropped, "c" is ignored for lack of "=", "=d" is stored under an empty
  // key, and the later "a" overwrites the first.
  std::string kv = "a=1\r\nb=\nc\n=d\na=2";
  EXPECT_EQ(IxStr::parseKeyValueLines(kv), (IxStringMap{{"a", "2"}, {"b", ""}, {"", "d"}}));
  // An empty line still makes a row, with one empty field.
  std::string rows = "x;y\n;z\n\nw";
  EXPECT_EQ(IxStr::parseRows(rows), (IxStringsList{{"x", "y"}, {"", "z"}, {""}, {"w"}}));
  // A semicolon before a newline leaves an empty last field, but one at the end of the text does
  // not.
  EXPECT_EQ(IxStr::parseRows(std::string("a;\nb;")), (IxStringsList{{"a", ""}, {"b"}}));
  EXPECT_EQ(IxStr::parseRows(std::string("a\n")), (IxStringsList{{"a"}}));
  EXPECT_TRUE(IxStr::parseRows(std::string()).empty());
}

TEST(IxStr, NoCaseAndWildcard)
{
  EXPECT_TRUE(IxStr::lessNoCase("ABC", "abd"));
  EXPECT_TRUE(IxStr::lessNoCase("ab", "ABC"));
  // Names that differ just in case must not be less than one another. The set below relies on this
  // to treat "A" and "a" as one entry.
  EXPECT_FALSE(IxStr::lessNoCase("ABC", "abc"));
  EXPECT_TRUE(IxStr::equalsNoCase("Readme", "README"));
  // "*" also runs across slashes, and case is ignored.
  EXPECT_TRUE(IxStr::wildcardMatch("Data/File.TXT", "*.txt"));
  EXPECT_FALSE(IxStr::wildcardMatch("a.bin", "*.txt"));
  IxStringSetNoCase s{"A", "a", "b"};
  EXPECT_EQ(s.size(), 2u);
}

TEST(IxPath, Normalisation)
{
  const char *home = getenv("HOME");
  (void)home;
  // Relative stays relative and absolute stays absolute: separator runs collapse before "./" goes.
  struct
  {
    // For ".//game" the slashes collapse to "./game" and then "./" goes. The other way round would
    // leave "/game", an absolute path. A leading "./" is removed once, so "././/x" ends as "./x".
    const char *in, *out;
  } table[] = {{"a\\b\\c\\", "a/b/c"}, {"./a/", "a"}, {"./", "."}, {"/", "/"}, {"", ""}, {"a//", "a"}, {".//game", "game"},
    {"./game", "game"}, {"a//b", "a/b"}, {"//abs", "/abs"}, {"/x//y", "/x/y"}, {"//", "/"}, {".//", "."}, {".\\\\game", "game"},
    {"././/x", "./x"}};
  for (auto &t : table)
    EXPECT_EQ(IxPath(t.in).str(), t.out) << '"' << t.in << '"';
  EXPECT_EQ(IxPath("~//x").str(), (IxPath("~") / "x").str());
  EXPECT_TRUE(IxPath::isAbsolute(IxPath("//abs").str()));
  EXPECT_FALSE(IxPath::isAbsolute(IxPath(".//game").str()));
  EXPECT_EQ(IxPath("~").str(), IxPath::fromNative(IxPath("~").str()));
  EXPECT_FALSE(IxPath("~").str().empty());
  // "~" must have been expanded to a real folder by the constructor.
  EXPECT_NE(IxPath("~").str()[0], '~');
  IxPath raw;
  // assign stores the text as given, so the trailing slash survives.
  IxStr::assign(raw, "x/");
  EXPECT_EQ(raw.str(), "x/");
}

TEST(IxPath, Operations)
{
  EXPECT_EQ((IxPath() / "x").str(), "x");
  EXPECT_EQ((IxPath("a/") / "b").str(), "a/b");
  // join puts even a path with a leading slash below the first one, whereas resolve further down
  // lets an absolute path replace it.
  EXPECT_EQ(IxPath::join(IxPath("a"), "/b").str(), "a/b");
  EXPECT_EQ((IxPath("a") / "").str(), "a");
  EXPECT_EQ(IxPath::resolve(IxPath("a"), "/b").str(), "/b");
  EXPECT_EQ(IxPath::folder("a/b/c").str(), "a/b");
  EXPECT_EQ(IxPath::folder("/a").str(), "/");
  EXPECT_EQ(IxPath::folder("a").str(), "");
  EXPECT_EQ(IxPath::fileName("a/b/c").str(), "c");
  EXPECT_EQ(IxPath::fileName("a").str(), "a");
  EXPECT_EQ(IxPath::withoutFirstComponent("a/b/c").str(), "b/c");
  EXPECT_EQ(IxPath::withoutFirstComponent("/a").str(), "a");
  EXPECT_EQ(IxPath::withoutFirstComponent("a").str(), "");
  EXPECT_EQ(IxPath::extension("a.txt"), "txt");
  EXPECT_EQ(IxPath::extension("dir/a.tar.gz"), "gz");
  // A leading dot belongs to the name, and a dot in a folder name does not count as an extension
  // either.
  EXPECT_EQ(IxPath::extension(".profile"), "");
  EXPECT_EQ(IxPath::extension("a.b/c"), "");
  EXPECT_EQ(IxPath::withoutExtension("dir/a.tar.gz").str(), "dir/a.tar");
  EXPECT_EQ(IxPath::withoutExtension("a.b/c").str(), "a.b/c");
  // The extension may be given with or without its dot, and the result has a single one.
  for (const char *ext : {"dat", ".dat"})
  {
    IxPath p("a.txt");
    IxPath::setExtension(p, ext);
    EXPECT_EQ(p.str(), "a.dat");
  }
  IxPath q("a");
  IxPath::setExtension(q, "dat");
  EXPECT_EQ(q.str(), "a.dat");
  IxPath t("/");
  // The root is no exception here: its single slash goes and the path becomes empty.
  IxPath::stripTrailingSlash(t);
  EXPECT_EQ(t.str(), "");
}

static std::vector<std::string> strs(const std::vector<IxPath> &v)
{
  std::vector<std::string> r;
  for (auto &p : v)
    r.push_back(p.str());
  return r;
}

TEST(IxPath, SplitPrefixRelativeCollapse)
{
  // The pieces are growing prefixes, not single components, so they run from the outermost folder
  // down to the path itself.
  EXPECT_EQ(strs(IxPath::split(IxPath("/a/b/c"))), (std::vector<std::string>{"/", "/a", "/a/b", "/a/b/c"}));
  EXPECT_EQ(strs(IxPath::split(IxPath("a/b"))), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_EQ(strs(IxPath::split(IxPath(""))), (std::vector<std::string>{""}));
  EXPECT_TRUE(IxPath::isPrefixOf("a/b", "a/b/c"));
  // A prefix has to end at a component boundary. The comparison also respects case, as "A/b" below
  // shows.
  EXPECT_FALSE(IxPath::isPrefixOf("a/b", "a/bc"));
  EXPECT_FALSE(IxPath::isPrefixOf("", "a"));
  EXPECT_FALSE(IxPath::isPrefixOf("A/b", "a/b/c"));
  EXPECT_EQ(IxPath::relative("/a/b/c", "/a").str(), "b/c");
  // One ".." is needed for both "c" and "d" to get back to the root, and then the path leads down
  // again.
  EXPECT_EQ(IxPath::relative("/a/b", "/c/d").str(), "../../a/b");
  EXPECT_EQ(IxPath::relative("/a", "/a").str(), "");
  // ".." removes the component before it and is dropped at the root, so "/../../a" gives "/a". In
  // a relative path a leading ".." stays, as there is nothing to remove.
  struct
  {
    const char *in, *out;
  } dots[] = {{"/a/./b/../c", "/a/c"}, {"/..", "/"}, {"a/./b", "a/b"}, {"../x", "../x"}, {"/../../a", "/a"}};
  for (auto &d : dots)
  {
    IxPath p;
    // Bypasses the constructor's normalisation, so collapseDots gets the input exactly as the
    // table has it.
    IxStr::assign(p, d.in);
    IxPath::collapseDots(p);
    EXPECT_EQ(p.str(), d.out) << d.in;
  }
  EXPECT_TRUE(IxPath::matchFileName("dir/File.TXT", "*.txt"));
  // The pattern must match through to the end of the whole path, so ".txt" in the folder name is
  // not enough.
  EXPECT_FALSE(IxPath::match("dir.txt/file", "*.txt"));
}
