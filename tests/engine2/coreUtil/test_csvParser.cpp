/*
 * Checks the reading of semicolon-separated localization tables with quoted fields, backslash
 * escapes and a key in the first column. load parses one language column into a Table, where the
 * id of a key is also the index of its text, while FullCB receives several columns in one pass.
 * Bad input is judged by both the return value and the logged lines. Those lines pile up in one
 * shared list, which a new LogCapture empties and which is otherwise cleared by hand between
 * parses.
 */
#include <gtest/gtest.h>
#include "tests/engine2/engineLogLines.h"

#include <string.h>

#include <string>
#include <vector>

#include "engine2/coreUtil/csvParser.h"
#include "engine2/coreUtil/oaHashNameMap.h"
#include "engine2/base/typedFormat.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"

namespace
{
// the engine capture, swallowing lines as these tests always have
struct LogCapture : engine_test::LogCapture
{
  LogCapture() : engine_test::LogCapture(true) {}
};
std::vector<std::string> &log_lines = engine_test::g_lines;

struct Table
{
  OAHashNameMap keys;
  DynTab<char *> texts;
  // The array elements are plain pointers, so the texts have to be freed one by one.
  ~Table()
  {
    for (char *t : texts)
      memfree(t);
  }
  std::string text(const char *k)
  {
    int id = keys.getNameId(k);
    return id < 0 || id >= texts.size() ? std::string("<none>") : std::string(texts[id]);
  }
};

// column counts the languages from 0, leaving out the key column; skip drops the header row.
bool load(Table &t, const std::string &csv, int column = 0, bool skip = true)
{
  LoadColParserCB cb(t.keys, t.texts);
  return parse_csv(csv.data(), (int)csv.size(), column, cb, skip);
}

// Collects what parseCsvV2Full hands over.
struct FullCB : ICsvParserCB
{
  OAHashNameMap keys;
  std::vector<std::vector<std::string>> texts;
  int rows = -1;
  void reserveKeys(int) override {}
  int keyCount(bool) override { return keys.nameCount(); }
  char *allocKeyText(int, int size) override { return (char *)memalloc(size); }
  int findKey(const char *k, bool) override { return keys.getNameId(k); }
  bool addKey(int, char *text, bool) override
  {
    keys.addNameId(text);
    texts.resize(keys.nameCount(), std::vector<std::string>(3, "<none>"));
    memfree(text);
    return true;
  }
  std::string buf;
  int lastLang = -1;
  // addText is not told the language, so it is remembered here. One buffer serves all texts, so
  // each addText must follow its own allocText before the next one overwrites it.
  char *allocText(int, int size, int lang) override
  {
    buf.assign(size, 0);
    lastLang = lang;
    return buf.data();
  }
  void addText(int id, const char *t) override { texts[id][lastLang] = t; }
  void reserveRows(int n) override { rows = n; }
};
} // namespace

TEST(CsvReader, FieldForms)
{
  // Inside quotes a doubled quote stands for one, and semicolons and newlines are plain text.
  // Blanks after a closing quote are dropped, but blanks in an unquoted field are kept. An unknown
  // escape such as \q keeps its backslash. In the last row the escaped \r survives while the real
  // carriage return before the newline is dropped.
  struct Case
  {
    const char *row, *want;
  } cases[] = {
    {"k;\"a\"\"b\"\n", "a\"b"},
    {"k;a\\nb\n", "a\nb"},
    {"k;a\\qb\n", "a\\qb"},
    {"k;\"x;y\nz\"\n", "x;y\nz"},
    {"k;\"a\"  \t;next\n", "a"},
    {"k;a  ;next\n", "a  "},
    {"k;last", "last"},
    {"k\n", ""},
    {"k;a\\tb\\r\r\n", "a\tb\r"},
  };
  for (const Case &c : cases)
  {
    Table t;
    EXPECT_TRUE(load(t, std::string("key;English\n") + c.row)) << c.row;
    EXPECT_EQ(t.text("k"), c.want) << c.row;
  }
}

TEST(CsvReader, BomHeaderAndColumns)
{
  // The three leading bytes are the UTF-8 byte order mark. If they stayed, the first key would not
  // be found as "key" below.
  std::string csv = "\xEF\xBB\xBFkey;<English>;German\nk1;one;eins\nk2;two;zwei\n";
  Table t;
  EXPECT_TRUE(load(t, csv, 1));
  EXPECT_EQ(t.text("k1"), "eins");
  EXPECT_EQ(t.text("k2"), "zwei");
  EXPECT_EQ(t.keys.getNameId("key"), -1);
  // The angle brackets around a language name are ignored in this search, though the header read
  // as a row keeps them.
  EXPECT_EQ(find_csv_lang_column(csv.data(), (int)csv.size(), "English"), 0);
  EXPECT_EQ(find_csv_lang_column(csv.data(), (int)csv.size(), "German"), 1);
  EXPECT_EQ(find_csv_lang_column(csv.data(), (int)csv.size(), "French"), -1);
  EXPECT_EQ(find_csv_lang_column("", 0, "English"), -1);

  Table h; // without skipping, the header is a row
  EXPECT_TRUE(load(h, csv, 0, false));
  EXPECT_EQ(h.text("key"), "<English>");
}

TEST(CsvReader, BadFieldIsLoggedAndReadingGoesOn)
{
  LogCapture lc;
  Table t;
  EXPECT_TRUE(load(t, "key;English\nk;\"a\"x;b\nk2;c\n", 1));
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_EQ(log_lines[0], "parse error at <\"a\"x;b\nk2;c\n>, missing ';' or <CR> after field");
  EXPECT_EQ(t.text("k"), "x"); // the stray text is the next field
  EXPECT_EQ(t.text("k2"), ""); // row has no column 1: stored as empty
}

TEST(CsvReader, RowsAndEnds)
{
  {
    Table t;
    EXPECT_TRUE(load(t, "key;English\n;skipped\nk;v\n"));
    EXPECT_EQ(t.keys.nameCount(), 1u);
    EXPECT_EQ(t.text("k"), "v");
  }
  {
    Table t;
    // A header with a newline but no rows fails, whereas a header without the newline and an empty
    // input succeed.
    EXPECT_FALSE(load(t, "key;English\n"));
    EXPECT_TRUE(load(t, "key;English"));
    EXPECT_TRUE(load(t, ""));
  }
  {
    LogCapture lc;
    Table t;
    // The name is global state that ends up in the messages, so it is reset at the end of this
    // block.
    set_loc_current_file("f.csv");
    // The open quote swallows the rest of the input. Rows are counted from 1 with the header
    // included, hence row 2.
    EXPECT_FALSE(load(t, "key;English\nk;\"open\nk2;x"));
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0], "Non-paired quotation marks in row 2 (k), f.csv");
    log_lines.clear();
    // A row cut off by the end of input before the wanted column is an error; one ended by a
    // newline would give an empty text.
    EXPECT_FALSE(load(t, "key;E;F\nk2;a", 1));
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0], "unexpected end in row 2 (k2), lang column 1, f.csv");
    log_lines.clear();
    Table u;
    EXPECT_FALSE(load(u, "key;E\nk3"));
    EXPECT_EQ(log_lines[0], "unexpected end in row 2 (k3), f.csv");
    set_loc_current_file("");
  }
}

TEST(CsvReader, BadKeysSkipTheirRow)
{
  LogCapture lc;
  Table t;
  // 256 characters is one more than a key may have, as the 255 check below shows. The 5000-byte
  // key passes the 4096 limit and gets a message without its text.
  std::string long_key(256, 'k'), huge_key(5000, 'h');
  std::string csv = "key;E\ndup;1\n" + long_key + ";x\ndup;2\n" + huge_key + ";y\nok;3\n";
  EXPECT_TRUE(load(t, csv));
  ASSERT_EQ(log_lines.size(), 3u);
  EXPECT_EQ(log_lines[0], "Too long key in CSV, len = 256, key = " + long_key);
  EXPECT_EQ(log_lines[1], "Duplicate localization table entry 'dup'");
  EXPECT_EQ(log_lines[2], "key longer than 4096 bytes in CSV");
  EXPECT_EQ(t.keys.nameCount(), 2u);
  EXPECT_EQ(t.text("dup"), "1");
  EXPECT_EQ(t.text("ok"), "3"); // key ids still index the texts
  Table m;
  EXPECT_TRUE(load(m, "key;E\n" + std::string(255, 'm') + ";fits\n"));
  EXPECT_EQ(m.text(std::string(255, 'm').c_str()), "fits");
}

TEST(CsvReader, FullRead)
{
  std::string csv = "key;English;German;French\na;A;Ae;Af\nb;B\n";
  FullCB cb;
  // Slot i takes language column cols[i], so slot 0 is French and slot 1 English; -1 leaves slot 2
  // untouched.
  int cols[3] = {2, 0, -1};
  EXPECT_TRUE(parseCsvV2Full(csv.data(), (int)csv.size(), cols, 3, cb, true));
  EXPECT_EQ(cb.rows, 2);
  ASSERT_EQ(cb.keys.nameCount(), 2u);
  EXPECT_EQ(cb.texts[0][0], "Af");
  EXPECT_EQ(cb.texts[0][1], "A");
  EXPECT_EQ(cb.texts[0][2], "<none>");
  EXPECT_EQ(cb.texts[1][0], "");
  EXPECT_EQ(cb.texts[1][1], "B");

  LogCapture lc;
  int none[2] = {-1, -1};
  EXPECT_FALSE(parseCsvV2Full(csv.data(), (int)csv.size(), none, 2, cb, true));
  EXPECT_FALSE(parseCsvV2Full(csv.data(), (int)csv.size(), none, 0, cb, true));
  ASSERT_EQ(log_lines.size(), 2u);
  EXPECT_EQ(log_lines[0], "parseCsvV2Full found no required translations");
}
