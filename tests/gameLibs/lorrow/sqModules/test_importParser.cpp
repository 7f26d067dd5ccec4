/*
 * Feeds short script texts to ImportPreParser, which reads the import statements at the head of a
 * script, and compares the outcome as text. parse() runs the parser once and flattens its
 * directives into a Parsed, so a table row can state its expectation as one string. on_error fills
 * the error of that same Parsed through the user pointer. Reported lines count from 0 and columns
 * from 1: the name in "import math" stands at offset 7 and is reported as 0:8.
 */
#include "gameLibs/lorrow/sqModules/importParser.h"

#include <gtest/gtest.h>
#include <string>

namespace
{
struct Parsed
{
  bool ok;
  std::string directives; // "MOD as ALIAS @L:C [PATH->NAME@L:C ...]" joined by "; "
  std::string error;      // "L:C message"
  long end;               // offset of the head's end
  std::vector<std::string> words;
  std::vector<ImportKeptRange> kept;
};

// USER is the error string of the Parsed being filled. A string that already holds text means the
// parser went on after its first error, which fails the test.
void on_error(void *user, const char *message, int line, int column)
{
  std::string &e = *(std::string *)user;
  EXPECT_TRUE(e.empty()) << "second error reported: " << message;
  e = std::to_string(line) + ":" + std::to_string(column) + " " + message;
}

Parsed parse(const std::string &text)
{
  Parsed p;
  const char *pos = text.c_str();
  int line = 0, column = 0;
  std::vector<ImportDirective> dirs;
  ImportPreParser parser;
  p.ok = parser.parse(pos, line, column, dirs, p.words, p.kept, on_error, &p.error);
  // The parser moves pos past the head, so the distance is where the script proper starts: 12 for
  // "import math\nlet x", with the newline taken in, and 0 when there is no head.
  p.end = long(pos - text.c_str());
  for (const ImportDirective &d : dirs)
  {
    if (!p.directives.empty())
      p.directives += "; ";
    // A from-import without "as" after the module has an empty alias, which shows as two spaces:
    // "math as  @0:6".
    p.directives += d.moduleName + " as " + d.alias + " @" + std::to_string(d.line) + ":" + std::to_string(d.column);
    if (!d.fields.empty())
    {
      p.directives += " [";
      for (size_t i = 0; i < d.fields.size(); i++)
      {
        // A star field has an empty name, so "a.*" prints as "a.*->@0:22", while "a.b" is bound
        // under its last part, "b".
        const ImportField &f = d.fields[i];
        std::string path;
        for (const std::string &s : f.path)
          path += (path.empty() ? "" : ".") + s;
        p.directives += (i ? " " : "") + path + "->" + f.name + "@" + std::to_string(f.line) + ":" + std::to_string(f.column);
      }
      p.directives += "]";
    }
  }
  return p;
}
} // namespace

// An unquoted module name is one identifier, so "tarsel.math" ends the head at the dot, offset 13.
// A quoted name is taken as written: doubled backslashes stay doubled. The bytes of a leading byte
// order mark count as columns, which moves the name from 8 to 11.
TEST(ImportPreParser, Heads)
{
  struct Case
  {
    const char *text;
    const char *directives;
    long end; // -1: end of text
  } cases[] = {
    {"", "", -1},
    {"let x = 1", "", 0},
    {"import math\nlet x", "math as math @0:8", 12},
    {"import \"tarsel.math\"", "tarsel.math as tarsel_math @0:8", -1},
    {"import tarsel.math", "tarsel as tarsel @0:8", 13},
    {"import \"ui/widgets/button.nut\"", "ui/widgets/button.nut as button @0:8", -1},
    {"import \"ui\\\\w\\\\a.b.nut\"", "ui\\\\w\\\\a.b.nut as a @0:8", -1},
    {"import \".nut\"", ".nut as _nut @0:8", -1}, // not longer than four characters
    {"import \"my-mod\" as m;import n;", "my-mod as m @0:8; n as n @0:29", -1},
    {"from \"math\" import abs, floor as fl\nx", "math as  @0:6 [abs->abs@0:20 floor->fl@0:25]", 36},
    {"from math as mm import abs", "math as mm @0:6 [abs->abs@0:24]", -1},
    {"from \"m\" import *", "m as  @0:6 [*->@0:17]", -1},
    {"from \"m\" import a.b, a.*", "m as  @0:6 [a.b->b@0:17 a.*->@0:22]", -1},
    {"from \"m\" import \"quoted name\"", "m as  @0:6 [quoted name->quoted name@0:17]", -1},
    {"importer()", "", 0},
    {"fromage()", "", 0},
    {"import a\r\nimport b", "a as a @0:8; b as b @1:8", -1},
    {"import a\rimport b", "a as a @0:8; b as b @0:17", -1}, // a lone CR ends no line
    {"\xEF\xBB\xBFimport a", "a as a @0:11", -1},
    {"// c\n/* b\n */ import a // d\n\nx", "a as a @2:12", 29},
  };
  for (const Case &c : cases)
  {
    Parsed p = parse(c.text);
    EXPECT_TRUE(p.ok) << c.text << ": " << p.error;
    EXPECT_EQ(p.directives, c.directives) << c.text;
    EXPECT_EQ(p.end, c.end < 0 ? long(strlen(c.text)) : c.end) << c.text;
  }
}

// An error at the end of the text lies one column past the last character: "import" has six, so
// 0:7. Renaming a star is reported at the new name, not at the star.
TEST(ImportPreParser, Errors)
{
  struct Case
  {
    const char *text;
    const char *error;
  } cases[] = {
    {"import 5", "0:8 expected identifier"},
    {"import", "0:7 expected identifier"},
    {"import a as \"b\"", "0:13 expected identifier"}, // binding names are never quoted
    {"import \"abc", "0:12 unexpected end of file inside string"},
    {"import \"ab\ncd\"", "0:11 end of line inside string"},
    {"/* open", "0:8 unexpected end of file inside comment"},
    {"import a /* open\n", "1:1 unexpected end of file inside comment"},
    {"from \"m\" abs", "0:10 expected 'import'"},
    {"from \"m\" import * as y", "0:22 cannot rename '*'"},
    {"from \"m\" import a.* as y", "0:24 cannot rename '*'"},
    {"from \"m\" import a,", "0:19 expected identifier"},
    {"import a\nfrom \"b\" imp", "1:10 expected 'import'"},
  };
  for (const Case &c : cases)
  {
    Parsed p = parse(c.text);
    EXPECT_FALSE(p.ok) << c.text;
    EXPECT_EQ(p.error, c.error) << c.text;
  }
}

TEST(ImportPreParser, KeptCommentsAndDirectiveWords)
{
  std::string text = "#strict #no-plus-concat\n// line\n/* block */import a\nlet x";
  Parsed p = parse(text);
  ASSERT_TRUE(p.ok) << p.error;
  // A directive word carries the one separator after it, a space or a newline, and its kept range
  // does the same. A kept line comment stops before its newline.
  EXPECT_EQ(p.words, (std::vector<std::string>{"#strict ", "#no-plus-concat\n"}));
  ASSERT_EQ(p.kept.size(), 4u);
  // Kept ranges are half-open offsets into the parsed text, so end minus start is the length.
  auto span = [&](int i) { return text.substr(size_t(p.kept[i].start), size_t(p.kept[i].end - p.kept[i].start)); };
  EXPECT_EQ(span(0), "#strict ");
  EXPECT_EQ(span(1), "#no-plus-concat\n");
  EXPECT_EQ(span(2), "// line");
  EXPECT_EQ(span(3), "/* block */");
  EXPECT_EQ(text.substr(size_t(p.end)), "let x");

  // a directive word at the very end keeps its span inside the text
  Parsed last = parse("#strict");
  ASSERT_EQ(last.kept.size(), 1u);
  EXPECT_EQ(last.kept[0].end, 7);
}

// The folder goes first. A name longer than ".nut" that ends with it is then cut at its first dot,
// so "c.d.nut" gives "c"; otherwise dots become underscores, as in "tarsel_math".
TEST(ImportPreParser, DefaultAlias)
{
  EXPECT_EQ(import_default_alias("a/b/c.nut"), "c");
  EXPECT_EQ(import_default_alias("c.d.nut"), "c");
  EXPECT_EQ(import_default_alias("tarsel.math"), "tarsel_math");
  EXPECT_EQ(import_default_alias("a.nut"), "a");
  EXPECT_EQ(import_default_alias(".nut"), "_nut");
}
