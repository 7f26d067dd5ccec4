/*
 * Checks the text side of DataBlock: parsing, directives, includes, error reports, writing, and
 * loading and saving files. Most cases parse a literal, then compare the return value, isValid,
 * the stored tree and the messages caught by RecordingPipe and LogCapture. Writer cases go the
 * other way and often parse the output again, so reader and writer are held to the same syntax.
 * Parser switches are process-wide and are set through scoped guards. File cases work in a
 * temporary folder, and the failed-save case runs in a child process because it changes process
 * limits.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <stdlib.h>
#include <string.h>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "tests/engine2/ioSys/dataBlock/blkTestUtil.h"
#include "tests/engine2/osApiWrappers/forkChild.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/osApiWrappers/basePath.h"
#include "tests/testUtil/deepNesting.h"
#include "tests/testUtil/tempFolder.h"

namespace
{
// Returns exactly what the writer emits, line endings included. Level 0 gives the indented form
// with CRLF; level -1 gives the compact form with LF.
std::string write_text(const DataBlock &b, int level)
{
  DynamicMemGeneralSaveCB cwr(default_allocator, 0, 256);
  DataBlock::writeText(b, cwr, level);
  return std::string((const char *)cwr.data(), size_t(cwr.size()));
}

bool load_str(DataBlock &b, const std::string &text, const char *name = "t.blk")
{
  return b.loadText(text.data(), int(text.size()), name);
}

using TempDir = testutil::TempFolder;

// A literal with the NUL bytes inside it.
template <size_t N>
std::string with_nuls(const char (&s)[N])
{
  return std::string(s, N - 1);
}

// Sets a global switch for one scope and puts the old value back in the destructor. A failed
// ASSERT returns from the test early, and the destructor still runs then, so the setting cannot
// leak into later tests.
struct SwitchGuard
{
  bool *sw;
  bool saved;
  explicit SwitchGuard(bool &s, bool v) : sw(&s), saved(s) { s = v; }
  ~SwitchGuard() { *sw = saved; }
};
} // namespace

// Pins which value spellings each type accepts. Some are looser than they look: "0x" without
// digits is zero, and a p2 ignores text after its second number. Others are stricter: a
// hexadecimal value takes neither a minus sign nor a capital X, and matrix rows are not separated
// by commas.
TEST(BlkText, ValueTable)
{
  LenientSwitches lenient;
  struct Case
  {
    const char *text;
    bool ok;
  } cases[] = {
    {"x:i=0x1F", true},
    {"x:i=+7", true},
    {"x:i=-12", true},
    {"x:i=0x", true},
    {"x:i=-0x1F", false},
    {"x:i=0X1F", false},
    {"x:i=5a", false},
    {"x:i=a", false},
    {"x:i=", false},
    {"x:i64=-0x1", false},
    {"x:i64=9000000000", true},
    {"f:b=YES", true},
    {"f:b=off", true},
    {"f:b=2", false},
    {"c:c=255, 0, 0", true},
    {"c:c=1,2,3,4", true},
    {"c:c=256,0,0", false},
    {"c:c=0,0,0,300", false},
    {"c:c=-1,0,0", false},
    {"p:p3=1,2", false},
    {"p:p2=1 , +2 junk", true},
    {"p:p4=1,2,3,4", true},
    {"i:ip2=1, -2", true},
    {"i:ip3=1,2", false},
    {"r:r=1.5e3", true},
    {"r:r=+inf", true},
    {"r:r=NaN", true},
    {"r:r=1.5x", false},
    {"r:r=", false},
    {"m:m=[[1, 0, 0] [0, 1, 0] [0, 0, 1] [10, 20, 30]]", true},
    {"m:m=[[1, 0, 0], [0, 1, 0] [0, 0, 1] [10, 20, 30]]", false},
    {"m:m=[[1, 0, 0] [0, 1, 0] [0, 0, 1]]", false},
    {"s:t=a /*c*/ b", true},
  };
  for (const Case &c : cases)
  {
    RecordingPipe pipe;
    LogCapture log;
    DataBlock b;
    EXPECT_EQ(load_str(b, c.text), c.ok) << c.text;
    EXPECT_EQ(DataBlock::isValid(b), c.ok) << c.text;
    if (!c.ok)
    {
      // One bad value must give exactly one report, with no follow-up errors from the rest of the
      // text.
      EXPECT_EQ(pipe.msgs.size(), 1u) << c.text;
    }
  }
  DataBlock b;
  // The table above checks only acceptance; this text checks what the accepted spellings turn
  // into.
  ASSERT_TRUE(load_str(b, "x:i=0x1F\nq:i=+7\nz:i=0x\nf:b=YES\nc:c=255, 0, 0\nd:c=1,2,3,4\n"
                          "m:m=[[1, 0, 0] [0, 1, 0] [0, 0, 1] [10, 20, 30]]\ns:t=a /*c*/ b\np:p2=1 , +2 junk\n"
                          "w:i=4294967297\nl:i64=-9223372036854775808\n"));
  EXPECT_EQ(b.getInt("x"), 31);
  EXPECT_EQ(b.getInt("q"), 7);
  EXPECT_EQ(b.getInt("z"), 0);
  EXPECT_TRUE(b.getBool("f"));
  // A color with three components gets alpha 255. The packed value holds alpha in the top byte,
  // then red, green and blue, so 1,2,3,4 becomes 0x04010203.
  EXPECT_EQ(b.getE3dcolor("c").u, 0xFFFF0000u);
  EXPECT_EQ(b.getE3dcolor("d").u, 0x04010203u);
  TMatrix m = b.getTm("m");
  const float expect[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 20, 30};
  // The matrix is compared as twelve consecutive floats, in the order of the four bracketed groups
  // in the text.
  EXPECT_EQ(memcmp(m.m, expect, sizeof(expect)), 0);
  // The comment is cut out but the space on each side stays, which leaves two spaces.
  EXPECT_STREQ(b.getStr("s"), "a  b");
  EXPECT_EQ(b.getPoint2("p"), Point2(1, 2));
  // 4294967297 is 2^32 + 1, so the low 32 bits are 1. Plain int values wrap, while directive
  // ordinals of the same size are refused.
  EXPECT_EQ(b.getInt("w"), 1); // wraps
  EXPECT_EQ(b.getInt64("l"), INT64_MIN);
}

TEST(BlkText, InvalidValueReport)
{
  LenientSwitches lenient;
  RecordingPipe pipe;
  LogCapture log;
  DataBlock b;
  // A bare value runs to the end of the line or to a ';'. Without the separator the second param
  // becomes part of the first value, "1 y:i=2", which is not an int.
  EXPECT_FALSE(load_str(b, "x:i=1 y:i=2"));
  EXPECT_FALSE(DataBlock::isValid(b));
  EXPECT_TRUE(log.has(1, "DataBlockParser: invalid value '1 y:i=2' at line 1 of file 't.blk'"));
  ASSERT_EQ(pipe.msgs.size(), 1u);
  EXPECT_EQ(pipe.msgs[0].text, "BLK invalid x (type int) value in line 1 of 't.blk': '1 y:i=2'");
  EXPECT_FALSE(pipe.msgs[0].serious);

  DataBlock ok;
  EXPECT_TRUE(load_str(ok, "x:i=1; y:i=2"));
  EXPECT_EQ(ok.getInt("y"), 2);
}

// Pairs short texts with the parser message each must give. A null message means the text loads
// with no report, except for the type conflict, which has its own branch because its report has
// another format.
TEST(BlkText, SyntaxAndErrors)
{
  LenientSwitches lenient;
  struct Case
  {
    const char *text;
    const char *msg; // null: loads
  } cases[] = {
    {"", nullptr},
    {"  // only a comment\n/* and /* nested */ one */\n", nullptr},
    {"a{}", nullptr},
    {"a{x:i=1}", nullptr},
    {"a{", "unexpected EOF"},
    {"}", "unexpected '}' in top block"},
    {"@x:i=1", "expected identifier"},
    {"a b", "syntax error"},
    {"a:=1", "expected type identifier"},
    {"a:q=1", "unknown type"},
    {"a:i 1", "expected '='"},
    {"a:i=\n1", "unexpected CR/LF"},
    {"a:t=\"abc\nd\"", "unclosed string"},
    {"/* open", "unexpected EOF inside comment"},
    {"a:t=x /* open", "unclosed string"},
    {"a:i", "unexpected EOF"},
    {"\"@x\":i[]=[1]", "wrong identifier"},
    {"a:i[]=1", "expected '['"},
    {"x:i=1\nx:r=2", nullptr /* reported as a conflict */},
    {"x:i=1\nx:i=1", nullptr},
    {"a = b", "syntax error"},
  };
  for (const Case &c : cases)
  {
    RecordingPipe pipe;
    LogCapture log;
    DataBlock b;
    bool ok = load_str(b, c.text);
    if (strcmp(c.text, "x:i=1\nx:r=2") == 0)
    {
      // A second x with another type fails the load, while a repeated x of the same type, as in
      // the next case, is simply stored again.
      EXPECT_FALSE(ok);
      ASSERT_EQ(pipe.msgs.size(), 1u);
      EXPECT_EQ(pipe.msgs[0].text, "BLK param 'x' (type real) already exists with type int in file <t.blk>, block '(null)'");
      continue;
    }
    if (!c.msg)
    {
      EXPECT_TRUE(ok) << c.text;
      EXPECT_TRUE(pipe.msgs.empty()) << c.text << ": " << (pipe.msgs.empty() ? "" : pipe.msgs[0].text);
      continue;
    }
    EXPECT_FALSE(ok) << c.text;
    ASSERT_EQ(pipe.msgs.size(), 1u) << c.text;
    // The message is matched with the ": " before it and the ":\n" after it, so a longer message
    // that merely contains the words does not pass.
    EXPECT_NE(pipe.msgs[0].text.find(std::string(": ") + c.msg + ":\n"), std::string::npos)
      << c.text << " -> " << pipe.msgs[0].text;
  }
  DataBlock b;
  RecordingPipe pipe;
  load_str(b, "a:i=1\nb:i=2\nc:i 3\n");
  ASSERT_EQ(pipe.msgs.size(), 1u);
  // The report carries the file name, the line number and the text of the offending line. Here the
  // error is on the third line, so the two params before it are already stored.
  EXPECT_EQ(pipe.msgs[0].text, "BLK error 't.blk',3: expected '=':\n\nc:i 3\n");
  EXPECT_EQ(b.getParamCount(), 2u); // stored before the error stays
}

// A NUL byte is damage wherever the text comes from: the load fails there, the rest is not dropped in silence.
TEST(BlkText, NulByteIsAnErrorAtItsLineAndColumn)
{
  LenientSwitches lenient;
  TempDir td;
  // The report quotes the bad line up to the NUL, or "unknown" if nothing precedes it there.
  // Columns count from 1: five characters of "a:i=1" put the NUL at column 6.
  struct Case
  {
    std::string text;
    std::string report; // after "BLK error 'NAME',"
  } cases[] = {
    {with_nuls("\0garbage\x01\xff"), "1: NUL byte in text at column 1:\n\nunknown\n"},
    {with_nuls("a:i=1\0garbage"), "1: NUL byte in text at column 6:\n\na:i=1\n"},
    {with_nuls("a:i=1\nb:i=2\n\0c:i=3\n"), "3: NUL byte in text at column 1:\n\nunknown\n"},
    {with_nuls("\xEF\xBB\xBF"
               "a:i=1\r\n  x\0y"),
      "2: NUL byte in text at column 4:\n\n  x\n"},
    {with_nuls("a:t=\"x\0y\"\n"), "1: NUL byte in text at column 7:\n\na:t=\"x\n"},
    {std::string(20000, ' ') + with_nuls("\n\0\0\0x"), "2: NUL byte in text at column 1:\n\nunknown\n"},
  };
  for (const Case &c : cases)
  {
    std::string file = td.file("nul.blk", c.text);
    // The same bytes go through loadText, loadFromStream and a real file. All three must give the
    // same report, differing only in the name shown.
    for (int via = 0; via < 3; via++)
    {
      RecordingPipe pipe;
      LogCapture log;
      DataBlock b;
      bool ok;
      std::string name = via == 2 ? file : "t.blk";
      if (via == 0)
        ok = load_str(b, c.text);
      else if (via == 1)
      {
        InPlaceMemLoadCB crd(c.text.data(), int(c.text.size()));
        ok = b.loadFromStream(crd, "t.blk", 128);
      }
      else
        ok = b.load(file.c_str());
      EXPECT_FALSE(ok) << via << ": " << c.text;
      EXPECT_FALSE(DataBlock::isValid(b));
      ASSERT_EQ(pipe.msgs.size(), 1u) << via << ": " << c.text;
      EXPECT_EQ(pipe.msgs[0].text, "BLK error '" + name + "'," + c.report) << via;
    }
  }

  // NULs to the very end are the text's terminator (or padding), in a file and in an include too
  td.file("inc/padded.blk", with_nuls("y:i=2\n\0\0"));
  // Only NULs that run to the very end are accepted. In the second text both the including file
  // and the included one are padded, and neither may raise a report.
  for (const std::string &text : {with_nuls("a:i=1\0"), with_nuls("a:i=1\ninclude inc/padded.blk\n\0\0\0")})
  {
    RecordingPipe pipe;
    DataBlock b;
    std::string file = td.file("padded.blk", text);
    EXPECT_TRUE(b.load(file.c_str())) << text;
    EXPECT_EQ(b.getInt("a"), 1);
    EXPECT_TRUE(pipe.msgs.empty()) << pipe.msgs[0].text;
  }

  // in an included file the report names that file and the place in it
  td.file("inc/part.blk", with_nuls("y:i=2\nz\0junk\n"));
  std::string top = td.file("inc/top.blk", "x:i=1\ninclude part.blk\nw:i=3\n");
  RecordingPipe pipe;
  LogCapture log;
  DataBlock b;
  EXPECT_FALSE(b.load(top.c_str()));
  EXPECT_FALSE(DataBlock::isValid(b));
  ASSERT_EQ(pipe.msgs.size(), 1u);
  EXPECT_EQ(pipe.msgs[0].text, "BLK error '" + td.path + "/inc/part.blk',2: NUL byte in text at column 2:\n\nz\n");

  // the binary forms keep their own rules: their NULs are data
  DataBlock src;
  src.addStr("s", "text");
  // The zero int makes sure that the saved file has NUL bytes in its values as well as in its
  // structure.
  src.addInt("i", 0);
  std::string bin = td.path + "/b.bin";
  ASSERT_TRUE(DataBlock::saveToBinaryFile(src, bin.c_str()));
  DataBlock back;
  ASSERT_TRUE(back.load(bin.c_str()));
  EXPECT_STREQ(back.getStr("s"), "text");
}

// The tilde is the escape character, but only inside quotes: "~n" is a newline in a quoted string
// and stays two characters in a bare one. Triple quotes drop the line break right after the
// opening and right before the closing, and turn CRLF into LF. Bare values lose their trailing
// spaces.
TEST(BlkText, QuotingForms)
{
  DataBlock b;
  ASSERT_TRUE(load_str(b, "a:t='say \"hi\"'\n"
                          "b:t=\"it's\"\n"
                          "c:t=\"x~ny~t~~~\"\"\n"
                          "d:t=bare~n\n"
                          "e:t='''\n  line1\r\nline2\n'''\n"
                          "f:t='''inline'''; g:t=\"q\"\n"
                          "\"odd name\":i=1\n"
                          "h:t=hello world   \n"));
  EXPECT_STREQ(b.getStr("a"), "say \"hi\"");
  EXPECT_STREQ(b.getStr("b"), "it's");
  EXPECT_STREQ(b.getStr("c"), "x\ny\t~\"");
  EXPECT_STREQ(b.getStr("d"), "bare~n");
  EXPECT_STREQ(b.getStr("e"), "  line1\nline2");
  EXPECT_STREQ(b.getStr("f"), "inline");
  EXPECT_STREQ(b.getStr("g"), "q");
  EXPECT_EQ(b.getInt("odd name"), 1);
  EXPECT_STREQ(b.getStr("h"), "hello world");
}

TEST(BlkText, ArraysUntypedAndFlags)
{
  LenientSwitches lenient;
  DataBlock b;
  // An array is stored as repeated params with the same name, not as one value. Elements may be
  // separated by line breaks or ';', and quoted strings by a space alone. The three v values take
  // indices 0 to 2, so "b" is at index 4.
  ASSERT_TRUE(load_str(b, "v:i[]=[\n 1\n 2; 3\n]\nw:t[]=[\"a\" 'b']\n"));
  EXPECT_EQ(b.paramCountById(b.getNameId("v")), 3);
  EXPECT_EQ(b.getInt(2u), 3);
  EXPECT_STREQ(b.getStr(4u), "b");

  const char untyped[] = "name = value text\n";
  DataBlock u;
  {
    RecordingPipe pipe;
    EXPECT_FALSE(u.loadText(untyped, int(strlen(untyped)), nullptr));
  }
  // Flag 8 permits "name = value" for this one call and stores the value as a string. The same
  // text without the flag was refused just above, and the global allowUntypedParams must be
  // unchanged afterwards.
  EXPECT_TRUE(u.loadText(untyped, int(strlen(untyped)), 8u, nullptr));
  EXPECT_STREQ(u.getStr("name"), "value text");
  EXPECT_FALSE(allowUntypedParams);

  DataBlock r;
  // With 4 in the mask the flags read back as 0 although 1 was passed too. Passed alone, 1 stays
  // set on the block and shows up in the shared store as FLG_ROBUST_OPS.
  EXPECT_TRUE(r.loadText("a:i=1", 5, 1u | 4u, nullptr));
  EXPECT_EQ(DataBlock::getLoadFlags(r), 0u);
  EXPECT_TRUE(r.loadText("a:i=1", 5, 1u, nullptr));
  EXPECT_EQ(DataBlock::getLoadFlags(r), 1u);
  EXPECT_TRUE(r.store->flags & DataBlockShared::FLG_ROBUST_OPS);
  EXPECT_FALSE(r.loadText("a:i=1", 5, 2u, nullptr)); // binary only: text refused
  EXPECT_FALSE(DataBlock::isValid(r));
}

// Follows the "@" directives through the order in which they apply, because each one acts on what
// has been read so far. Ordinals count from 1, negative ones count from the end, and a missing
// ordinal means the first. A directive whose target is not found is logged but does not fail the
// load.
TEST(BlkText, Directives)
{
  LenientSwitches lenient;
  LogCapture log;
  DataBlock b;
  // The x values go from 1,2,3 to 1,2,30 by [-1], then to 10,2,30 by the plain override. Ordinal 0
  // matches nothing. Deleting [2] leaves 10,30, so the later [3] finds no param. The type and
  // value given to a delete do not matter.
  ASSERT_TRUE(load_str(b, "a{x:i=1}\n\"@clone-last:b\"{ y:i=2 }\n"
                          "x:i=1\nx:i=2\nx:i=3\n"
                          "\"@override:x[-1]\":i=30\n\"@override:x\":i=10\n\"@override:x[0]\":i=0\n"
                          "\"@delete:x[2]\":t=whatever\n\"@delete:x[3]\":i=0\n"
                          "s:t=str\n"
                          "\"@unknown\":i=1\n\"@include\":t=kept\n"));
  const DataBlock *bb = b.getBlockByNameId(b.getNameId("b"));
  ASSERT_NE(bb, nullptr);
  EXPECT_EQ(bb->getInt("x"), 1);
  EXPECT_EQ(bb->getInt("y"), 2);
  int xid = b.getNameId("x");
  ASSERT_EQ(b.paramCountById(xid), 2);
  EXPECT_EQ(b.getInt(uint32_t(b.findParam(xid))), 10);
  EXPECT_EQ(b.getInt(uint32_t(b.findParam(xid, b.findParam(xid)))), 30); // the last, replaced in place
  EXPECT_TRUE(log.has(1, "cannot find param <x> (ordinal 0) for override in file t.blk"));
  EXPECT_TRUE(log.has(1, "cannot find param x (ordinal 3) for deletion in file t.blk"));
  const char untyped[] = "\"@override:s\" = new\n\"@delete:x\" = 1\n\"@other\" = 1\n";
  // The name ".patch" applies the text on top of the present content instead of replacing it. The
  // untyped override keeps s a string, and the delete removes the first of the two x params.
  EXPECT_TRUE(b.loadText(untyped, int(strlen(untyped)), 8u, ".patch"));
  EXPECT_STREQ(b.getStr("s"), "new");
  EXPECT_EQ(b.paramCountById(xid), 1);
  // An unknown "@" param is dropped without failing the load, whereas "@include" written as a
  // param is stored like any other.
  EXPECT_EQ(b.getNameId("@unknown"), -1);
  EXPECT_STREQ(b.getStr("@include"), "kept");

  DataBlock c;
  ASSERT_TRUE(
    load_str(c, "\"@clone-last:b\"{ y:i=2 }\nz{}\nk{ q:i=1 }\n\"@override-last\"{ z:i=3 }\n\"@override:z\"{ w:i=1 }\n"
                "\"@delete:z\"{}\n\"@delete-last\"{}\n\"@delete-last\"{}\n\"@delete-last\"{}\n\"@override-last\"{ bad:i=1 }\n"
                "x:i=1\nx:i=2\n\"@delete-all:x\":i=0\n"));
  EXPECT_EQ(c.getBlockCount(), 0u);
  EXPECT_EQ(c.getParamCount(), 0u);
  EXPECT_TRUE(log.has(1, "cannot find block for @delete-last in file t.blk"));
  EXPECT_TRUE(log.has(1, "cannot find block for @override-last in file t.blk"));

  // a directive body is still checked
  RecordingPipe pipe;
  DataBlock d;
  // There is no block to delete here, yet the syntax error inside the braces must still fail the
  // load.
  EXPECT_FALSE(load_str(d, "\"@delete-last\"{ bad }\n"));

  DataBlock e;
  {
    SwitchGuard g(DataBlock::allowVarTypeChange, true);
    // With type changes allowed, the override replaces both int params named x by a single real.
    // Without the switch, the next block keeps its int and logs the mismatch.
    ASSERT_TRUE(load_str(e, "x:i=1\nx:i=2\n\"@override:x\":r=5\n"));
  }
  ASSERT_EQ(e.getParamCount(), 1u);
  EXPECT_EQ(e.getReal("x"), 5.f);
  DataBlock f;
  ASSERT_TRUE(load_str(f, "x:i=1\n\"@override:x\":r=5\n"));
  EXPECT_EQ(f.getInt("x"), 1);
  EXPECT_TRUE(log.has(1, "different types (3 != 2) of param <x> (ordinal 1) for override in file t.blk"));

  {
    SwitchGuard g(datablock_parseOverridesNotApply, true);
    DataBlock n;
    ASSERT_TRUE(load_str(n, "\"@delete:x\":i=0\n\"@clone-last:q\"{}\n"));
    // With this switch directives are stored under their literal names. The default of 5 differs
    // from the stored 0, so the check proves that the param exists.
    EXPECT_EQ(n.getInt("@delete:x", 5), 0);
    EXPECT_EQ(n.getBlockCount(), 1u);
  }
  {
    SwitchGuard g(datablock_parseOverridesIgnored, true);
    DataBlock n;
    // In this mode directives vanish completely: they neither change x nor leave a param or block
    // of their own.
    ASSERT_TRUE(load_str(n, "x:i=1\n\"@delete:x\":i=0\n\"@override:x\"{ y:i=1 }\n"));
    EXPECT_EQ(n.getParamCount(), 1u);
    EXPECT_EQ(n.getBlockCount(), 0u);
  }
}

// An ordinal that does not fit an int must not be cut down to one that names an existing block or param.
TEST(BlkText, DirectiveOrdinalOutOfRangeFailsOnItsLine)
{
  LenientSwitches lenient;
  const std::string kept = "a{ first:i=1 }\na{ second:i=2 }\nx:i=1\nx:i=2\n";
  // Cut to 32 bits, 4294967297 would become 1 and -4294967297 would become -1, which name the
  // first and the last match. 2147483648 is one more than the largest int.
  const char *directives[] = {
    "\"@delete:a[4294967297]\"{}\n",
    "\"@delete:a[-4294967297]\"{}\n",
    "\"@override:a[4294967297]\"{ y:i=1 }\n",
    "\"@delete:x[4294967297]\":i=0\n",
    "\"@override:x[4294967297]\":i=9\n",
    "\"@override:x[99999999999999999999999]\":i=9\n",
    "\"@delete:x[2147483648]\" = 1\n",
  };
  for (const char *d : directives)
  {
    SCOPED_TRACE(d);
    RecordingPipe pipe;
    DataBlock b;
    // Flag 8 is needed for the last directive, which has no type. The joined string is a temporary
    // that lives until the call returns, so passing its data pointer is valid.
    EXPECT_FALSE(b.loadText((kept + d).data(), int(kept.size() + strlen(d)), 8u, "t.blk"));
    ASSERT_EQ(pipe.msgs.size(), 1u);
    EXPECT_NE(pipe.msgs[0].text.find("'t.blk',5: ordinal out of range"), std::string::npos) << pipe.msgs[0].text;
  }
  // the largest ordinal that fits is looked up, and found missing
  LogCapture log;
  DataBlock b;
  ASSERT_TRUE(load_str(b, kept + "\"@delete:a[2147483647]\"{}\n\"@delete:x[-2147483647]\":i=0\n"));
  EXPECT_EQ(b.getBlockCount(), 2u);
  EXPECT_EQ(b.getParamCount(), 2u);
  EXPECT_TRUE(log.has(1, "cannot find block a (ordinal 2147483647) for deletion in file t.blk"));
}

TEST(BlkText, Includes)
{
  LenientSwitches lenient;
  TempDir td;
  td.file("dir/b.blk", "y:i=2\n");
  // The block is left open on purpose. Included text continues the including file's text, so the
  // '}' in a.blk closes the block that open.blk began.
  td.file("dir/open.blk", "blk{ inner:i=1\n");
  // A plain include name is looked up beside the including file, quotes around it are optional,
  // and the keyword is accepted in capitals.
  std::string a = td.file("dir/a.blk", "x:i=1\ninclude b.blk\nINCLUDE \"open.blk\"\n}\nz:i=3\n");
  {
    DataBlock b;
    ASSERT_TRUE(b.load(a.c_str()));
    EXPECT_EQ(b.getInt("x"), 1);
    EXPECT_EQ(b.getInt("y"), 2);
    EXPECT_EQ(b.getInt("z"), 3);
    EXPECT_EQ(b.getBlock(0u)->getInt("inner"), 1);
    EXPECT_STREQ(b.resolveFilename(), a.c_str());
  }
  {
    SwitchGuard g(datablock_parseIncludesAsParams, true);
    DataBlock b;
    // With this switch the file is not opened at all; the name is kept as a string param. No b.blk
    // is therefore needed beside "t.blk".
    ASSERT_TRUE(load_str(b, "include b.blk\n"));
    EXPECT_STREQ(b.getStr("@include"), "b.blk");
  }
  {
    // missing include
    RecordingPipe pipe;
    LogCapture log;
    std::string m = td.file("dir/m.blk", "include missing.blk\n");
    DataBlock b;
    EXPECT_FALSE(b.load(m.c_str()));
    EXPECT_FALSE(DataBlock::isValid(b));
    // The log shows the path after resolution against the including file's folder, together with
    // the file that asked for it.
    EXPECT_TRUE(log.has(1, "can't open include file '" + td.path + "/dir/missing.blk' for '" + m + "'"));
    ASSERT_EQ(pipe.msgs.size(), 1u);
    EXPECT_NE(pipe.msgs[0].text.find("can't open include file"), std::string::npos);
  }
  {
    // self and mutual inclusion fail cleanly
    std::string s = td.file("dir/self.blk", "a:i=1\ninclude self.blk\n");
    td.file("dir/p.blk", "include q.blk\n");
    std::string q = td.file("dir/q.blk", "include p.blk\n");
    for (const std::string &f : {s, q})
    {
      RecordingPipe pipe;
      LogCapture log;
      DataBlock b;
      EXPECT_FALSE(b.load(f.c_str()));
      EXPECT_TRUE(log.contains("can't open include file"));
    }
  }
  {
    // deep but finite nesting works up to the limit
    for (int i = 0; i < 40; i++)
      td.file("deep/d" + std::to_string(i) + ".blk",
        "v" + std::to_string(i) + ":i=1\ninclude d" + std::to_string(i + 1) + ".blk\n");
    td.file("deep/d40.blk", "end:i=1\n");
    td.file("deep/d31x.blk", "");
    RecordingPipe pipe;
    LogCapture log;
    DataBlock b;
    EXPECT_FALSE(b.load((td.path + "/deep/d0.blk").c_str()));
    std::string ok10 = td.file("deep/e.blk", "include d30.blk\n");
    DataBlock c;
    EXPECT_TRUE(c.load(ok10.c_str()));
    EXPECT_EQ(c.getInt("end"), 1);
  }
  {
    // root-relative names
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working folder is process-wide. It is saved here and restored at the end, because the
    // temporary folder goes away with the test.
    ASSERT_EQ(chdir(td.path.c_str()), 0);
    add_base_path(""); // relative names from the current folder
    td.file("cfg/common/a.blk", "r:i=7\n");
    td.file("common/a.blk", "r:i=8\n");
    td.file("b.blk", "top:i=1\n");
    DataBlock::IIncludeFileResolver *prev = DataBlock::getIncludeResolver();
    // '#' names are resolved from the root set here, so r comes from cfg/common/a.blk and is 7.
    // After the root is cleared the same name finds common/a.blk and gives 8. A name starting with
    // ":/" resolves to b.blk in the current folder, not to the one in dir.
    datablock_set_root("cfg");
    DataBlock b;
    // "dir/x.blk" never has to exist; the name only tells the parser which folder plain includes
    // are relative to.
    EXPECT_TRUE(load_str(b, "include \"#common/a.blk\"\ninclude \":/b.blk\"\n", "dir/x.blk"));
    EXPECT_EQ(b.getInt("r"), 7);
    EXPECT_EQ(b.getInt("top"), 1);
    datablock_set_root(nullptr);
    DataBlock c;
    EXPECT_TRUE(load_str(c, "include \"#common/a.blk\"\ninclude b.blk\n", "dir/x.blk"));
    EXPECT_EQ(c.getInt("r"), 8);
    EXPECT_EQ(c.getInt("y"), 2); // x.blk's folder
    DataBlock::setIncludeResolver(prev);
    ASSERT_EQ(chdir(cwd), 0);
  }
}

// Comments are kept as entries with special names that tell a comment on its own line from one
// trailing a value. One followed by a param is stored as a string param; one before a closing
// brace or after it is stored as a block with the text as its first param.
TEST(BlkText, CommentsAsParams)
{
  SwitchGuard g(datablock_parseCommentsAsParams, true);
  DataBlock b;
  ASSERT_TRUE(load_str(b, "x:i=1 // note\n// own line\ny:i=2\nblk{\n  z:i=1\n  // before close\n} // after\n"));
  const char trailing[] = {'@', 0x0C, 0x11, 0}, own[] = {'@', 0x0C, 0x01, 0};
  ASSERT_EQ(b.getParamCount(), 4u);
  EXPECT_STREQ(b.getName(b.getParamNameId(1u)), trailing);
  EXPECT_STREQ(b.getStr(1u), " note");
  EXPECT_STREQ(b.getName(b.getParamNameId(2u)), own);
  EXPECT_STREQ(b.getStr(2u), " own line");
  const DataBlock *blk = b.getBlock(0u);
  ASSERT_EQ(blk->getBlockCount(), 1u);
  EXPECT_STREQ(blk->getBlock(0u)->getBlockName(), own);
  EXPECT_STREQ(blk->getBlock(0u)->getStr(0u), " before close");
  ASSERT_EQ(b.getBlockCount(), 2u);
  EXPECT_STREQ(b.getBlock(1u)->getBlockName(), trailing);

  // written back and read again, the comments survive (a comment block after '}' is not written)
  b.removeBlockById(1u);
  std::string text = write_text(b, 0);
  EXPECT_NE(text.find("x:i=1 // note\r\n"), std::string::npos) << text;
  DataBlock again;
  ASSERT_TRUE(load_str(again, text)) << text;
  EXPECT_TRUE(again.isEqual(b)) << text;
}

// Fixes the exact output of both forms, down to line ends and blank lines.
TEST(BlkText, Writer)
{
  DataBlock r;
  r.addInt("x", 1);
  r.addStr("s", "v");
  r.addNewBlock("b")->addReal("y", 0.5f);
  // The indented form puts an empty line between the params and the first block. The compact form
  // writes a block with a single param on one line and ends that param with ';'.
  EXPECT_EQ(write_text(r, 0), "x:i=1\r\ns:t=\"v\"\r\n\r\nb{\r\n  y:r=0.5\r\n}\r\n");
  EXPECT_EQ(write_text(r, -1), "x:i=1\ns:t=\"v\"\nb{y:r=0.5;}\n");

  DataBlock e;
  EXPECT_EQ(write_text(e, 0), "");
  e.addNewBlock("a");
  EXPECT_EQ(write_text(e, 0), "a{}\r\n");
  EXPECT_EQ(write_text(e, -1), "a{}\n");
  DataBlock one;
  one.addInt("a", 1);
  EXPECT_EQ(write_text(one, -1), "a:i=1;");

  DataBlock two;
  two.addNewBlock("a")->addInt("i", 1);
  two.addNewBlock("e");
  two.addNewBlock("b")->addInt("i", 2);
  // An empty line follows a block that has content, but not an empty block such as e, and none is
  // added after the last block.
  EXPECT_EQ(write_text(two, 0), "a{\r\n  i:i=1\r\n}\r\n\r\ne{}\r\nb{\r\n  i:i=2\r\n}\r\n");

  // The quoting depends on the content. A value with only double quotes is put in single quotes;
  // one with both kinds uses double quotes with ~ escapes. A line break selects triple quotes,
  // where inner double quotes are escaped so that they cannot end the string early.
  struct Case
  {
    const char *value, *written;
  } quoting[] = {
    {"say \"hi\"", "'say \"hi\"'"},
    {"both \" and '", "\"both ~\" and '\""},
    {"a\tb~", "\"a~tb~~\""},
    {"l1\nl2", "\"\"\"\nl1\nl2\n\"\"\""},
    {"q\"\"\"'\n", "\"\"\"\nq~\"~\"\"'\n\n\"\"\""},
    {"", "\"\""},
  };
  for (const Case &c : quoting)
  {
    DataBlock q;
    q.addStr("s", c.value);
    EXPECT_EQ(write_text(q, 0), std::string("s:t=") + c.written + "\r\n") << c.value;
    DataBlock back;
    std::string t = write_text(q, 0);
    ASSERT_TRUE(load_str(back, t)) << t;
    EXPECT_STREQ(back.getStr("s"), c.value);
  }
  DataBlock names;
  names.addInt("with space", 1);
  names.addInt("a:b", 2);
  names.addInt("", 3);
  // A name made of letters, digits and these punctuation marks is written bare. Names with a space
  // or a colon, and the empty name, need quotes to be read back.
  names.addInt("ok.-~_9", 4);
  EXPECT_EQ(write_text(names, -1), "\"with space\":i=1\n\"a:b\":i=2\n\"\":i=3\nok.-~_9:i=4\n");

  DataBlock v;
  v.addReal("r", 0.1234567f);
  v.addE3dcolor("c", E3DCOLOR(255, 0, 0, 128));
  v.addBool("t", true);
  v.addBool("f", false);
  v.addInt64("l", -5);
  v.addIPoint3("ip", IPoint3(1, -2, 3));
  // Reals are printed with six significant digits, so text loses precision: 0.1234567 comes back
  // as 0.123457. Colors are written as red, green, blue, alpha.
  EXPECT_EQ(write_text(v, -1), "r:r=0.123457\nc:c=255, 0, 0, 128\nt:b=yes\nf:b=no\nl:i64=-5\nip:ip3=1, -2, 3\n");
}

// A limit of -1 means no limit. Reaching the line limit adds "..." and returns false, even when
// the limit equals the number of params and all of them were printed.
TEST(BlkText, LimitedWriter)
{
  DataBlock b;
  b.addInt("a", 1);
  b.addInt("b", 2);
  b.addInt("c", 3);
  auto limited = [&](const DataBlock &blk, int lines, int depth, bool &ok) {
    DynamicMemGeneralSaveCB cwr(default_allocator, 0, 256);
    ok = DataBlock::printToTextStreamLimited(blk, cwr, lines, depth, 0);
    return std::string((const char *)cwr.data(), size_t(cwr.size()));
  };
  bool ok;
  EXPECT_EQ(limited(b, 3, -1, ok), "a:i=1\nb:i=2\nc:i=3\n...\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(limited(b, 2, -1, ok), "a:i=1\nb:i=2\n...\n");
  EXPECT_EQ(limited(b, -1, -1, ok), "a:i=1\nb:i=2\nc:i=3\n");
  EXPECT_TRUE(ok);
  DataBlock d;
  d.addInt("p", 1);
  d.addNewBlock("x")->addInt("i", 1);
  d.addNewBlock("y");
  // At the depth limit a block with content is shortened to "{ ... }" while an empty one is
  // written in full. Unlike the line limit, this still returns true.
  EXPECT_EQ(limited(d, -1, 1, ok), "p:i=1\n\nx{ ... }\ny{}\n");
  EXPECT_TRUE(ok);
}

// Reads each text, writes it, reads it again and writes it again. The trees must be equal and the
// second output must match the first byte for byte, in both the indented and the compact form.
TEST(BlkText, RoundTripCorpus)
{
  const char *corpus[] = {
    "a:i=1\nb:r=2.5\nc:p2=1, 2\nd:p3=1, 2, 3\ne:p4=1, 2, 3, 4\nf:ip2=1, 2\ng:ip3=-1, 0, 1\nh:b=yes\n"
    "i:c=1, 2, 3, 4\nj:m=[[1, 2, 3] [4, 5, 6] [7, 8, 9] [10, 11, 12]]\nk:i64=123456789012\nl:t=text\n",
    "outer{\n  mid{ inner{ deep:i=1 } }\n  x:t='quoted \"double\"'\n}\nouter{}\n",
    "// comment\ns:t=\"\"\"\nmulti\nline\n\"\"\"\n/* block\ncomment */ t:t=\"tab~there\"\n",
    "\"quoted name\":t=\"~~tilde\"\nempty:t=\"\"\nsemi:i=1; other:i=2\nname:t=name\n",
    "a{b{c{d{e{f:r=0.000123}}}}}\nlist:i[]=[1; 2; 3;]\n",
  };
  for (const char *text : corpus)
  {
    DataBlock first;
    ASSERT_TRUE(load_str(first, text)) << text;
    for (int level : {0, -1})
    {
      std::string w = write_text(first, level);
      DataBlock second;
      ASSERT_TRUE(load_str(second, w)) << w;
      EXPECT_TRUE(second.isEqual(first)) << text << "\n--\n" << w;
      EXPECT_EQ(write_text(second, level), w);
    }
  }
}

TEST(BlkLoad, FilesStreamsAndForms)
{
  LenientSwitches lenient;
  TempDir td;
  td.file("settings.blk", "\xEF\xBB\xBFv:i=5\n");
  td.file("empty.blk", "");
  {
    DataBlock b;
    // A name without an extension gets ".blk" added. One that has another extension is taken as it
    // is, so settings.txt fails below even though settings.blk exists.
    EXPECT_TRUE(b.load((td.path + "/settings").c_str()));
    EXPECT_EQ(b.getInt("v"), 5);
    EXPECT_STREQ(b.resolveFilename(), (td.path + "/settings.blk").c_str());
    RecordingPipe pipe;
    LogCapture log;
    EXPECT_FALSE(b.load((td.path + "/settings.txt").c_str()));
    EXPECT_FALSE(DataBlock::isValid(b));
    // A failed load also clears what the block held before.
    EXPECT_EQ(b.getParamCount(), 0u);
    ASSERT_EQ(pipe.msgs.size(), 1u);
    EXPECT_EQ(pipe.msgs[0].text, "BLK not found: '" + td.path + "/settings.txt'");
    EXPECT_TRUE(log.contains("BLK: failed to open file"));
    EXPECT_FALSE(b.load(""));
    EXPECT_FALSE(b.load(nullptr));
    ASSERT_EQ(pipe.msgs.size(), 3u);
    EXPECT_EQ(pipe.msgs[1].text, "invalid BLK filename: ''");
  }
  {
    DataBlock b;
    b.addInt("old", 1);
    // An empty file is a valid, empty BLK, and loading it replaces the old content.
    EXPECT_TRUE(b.load((td.path + "/empty.blk").c_str()));
    EXPECT_EQ(b.getParamCount(), 0u);
    EXPECT_TRUE(b.loadText("", 0, nullptr));
  }
  {
    // short texts and NUL bytes through a stream
    DataBlock b;
    // Five bytes are fewer than the 12-byte headers used further down, so a short text must not be
    // taken for a cut binary.
    InPlaceMemLoadCB s1("a:i=1", 5);
    EXPECT_TRUE(b.loadFromStream(s1, "s.blk", 128));
    EXPECT_EQ(b.getInt("a"), 1);
    const char withNul[] = "a:i=1\nb:i=2\n\0c:i=3\n";
    // The explicit size leaves out the literal's own terminator, so the only NUL is the one in the
    // middle.
    InPlaceMemLoadCB s2(withNul, int(sizeof(withNul) - 1));
    EXPECT_FALSE(b.loadFromStream(s2, "s.blk", 128)); // the NUL is damage, not the end
    EXPECT_FALSE(DataBlock::isValid(b));
    InPlaceMemLoadCB empty("", 0);
    EXPECT_TRUE(b.loadFromStream(empty, nullptr, 128));
    std::string big;
    for (int i = 0; i < 5000; i++)
      big += "p" + std::to_string(i) + ":i=" + std::to_string(i) + "\n";
    InPlaceMemLoadCB s3(big.data(), int(big.size()));
    EXPECT_TRUE(b.loadFromStream(s3, "big.blk", 16));
    EXPECT_EQ(b.getParamCount(), 5000u);
    EXPECT_EQ(b.getInt("p4999"), 4999);
  }
  {
    // ".patch" applies on top
    DataBlock b;
    load_str(b, "a:i=1\nb:i=2\n");
    const char patch[] = "\"@override:a\":i=10\nc:i=3\n";
    EXPECT_TRUE(b.loadText(patch, int(strlen(patch)), ".patch"));
    EXPECT_EQ(b.getInt("a"), 10);
    EXPECT_EQ(b.getInt("b"), 2);
    EXPECT_EQ(b.getInt("c"), 3);
    // Applying a patch does not rename the block; it still reports the file it was first loaded
    // from.
    EXPECT_STREQ(b.resolveFilename(), "t.blk");
  }
  {
    // zlib container around a text BLK
    const char inner[] = "zipped:i=42\n";
    uLongf packedLen = compressBound(sizeof(inner));
    // The container starts with 12 bytes: a 4-byte signature, the unpacked size and the packed
    // size. The zlib stream follows directly, which is why compress writes at offset 12.
    std::vector<uint8_t> data(12 + packedLen);
    ASSERT_EQ(compress(data.data() + 12, &packedLen, (const Bytef *)inner, sizeof(inner) - 1), Z_OK);
    data.resize(12 + packedLen);
    uint32_t un = sizeof(inner) - 1, pk = uint32_t(packedLen);
    memcpy(data.data(), "\0BBz", 4);
    memcpy(data.data() + 4, &un, 4);
    memcpy(data.data() + 8, &pk, 4);
    DataBlock b;
    InPlaceMemLoadCB s(data.data(), int(data.size()));
    EXPECT_TRUE(b.loadFromStream(s, "z.blk", 128));
    EXPECT_EQ(b.getInt("zipped"), 42);
    // a corrupt container is a read error, not a crash
    data[14] ^= 0xFF;
    data[15] ^= 0xFF;
    RecordingPipe pipe;
    InPlaceMemLoadCB bad(data.data(), int(data.size()));
    EXPECT_FALSE(b.loadFromStream(bad, "z.blk", 128));
    EXPECT_FALSE(DataBlock::isValid(b));
    EXPECT_TRUE(pipe.has("BLK read error, '(mem)'"));
  }
  {
    RecordingPipe pipe;
    DataBlock b;
    const uint8_t bbf2[12] = {0, 'B', 'B', 'F', 2, 0, 0, 0, 0, 0, 0, 0};
    InPlaceMemLoadCB s(bbf2, 12);
    EXPECT_FALSE(b.loadFromStream(s, "old.blk", 128));
    EXPECT_TRUE(pipe.has("BLK wrong format: 2, expected 3, 'old.blk'"));
    const uint8_t obs[12] = {'b', 'l', 'k', ' ', 0, '1', '.', '1', 0, 0, 0, 0};
    InPlaceMemLoadCB s2(obs, 12);
    EXPECT_FALSE(b.loadFromStream(s2, "o.blk", 128));
    EXPECT_TRUE(pipe.has("obsolete binary BLK: format 1.1, '(mem)'"));
    const uint8_t obsText[12] = {0, 0, 'S', 'B', 1, 2, 3, 4, 0, 'b', 'l', 'k'};
    InPlaceMemLoadCB s3(obsText, 12);
    EXPECT_FALSE(b.loadFromStream(s3, "o2.blk", 128));
    EXPECT_TRUE(pipe.has("obsolete text BLK in stream, '(mem)'"));
    DataBlock bo;
    // Load flag 2 accepts binary data only. Text is refused, and so is an empty stream, which
    // would otherwise load as an empty block.
    DataBlock::setLoadFlags(bo, 2);
    InPlaceMemLoadCB s4("a:i=1\nb:i=2\n", 12);
    EXPECT_FALSE(bo.loadFromStream(s4, "t", 128));
    InPlaceMemLoadCB s5("", 0);
    EXPECT_FALSE(bo.loadFromStream(s5, "t", 128));
  }
}

TEST(BlkLoad, ConstructorLoadsFile)
{
  TempDir td;
  std::string f = td.file("c.blk", "k:t=v\n");
  DataBlock b(f.c_str());
  EXPECT_STREQ(b.getStr("k"), "v");
  EXPECT_TRUE(DataBlock::isValid(b));
  EXPECT_TRUE(DataBlock::saveToTextFileCompact(b, (td.path + "/out.blk").c_str()));
  DataBlock c((td.path + "/out.blk").c_str());
  EXPECT_TRUE(c.isEqual(b));
  // Saving does not create missing folders; it returns false.
  EXPECT_FALSE(DataBlock::saveToTextFile(b, (td.path + "/no/such/dir/x.blk").c_str()));
}

// A save that cannot be written whole fails and leaves the file it would replace as it was: a text that
// fits stdio's buffer fails only when the file is closed, a longer one in its writes. The volume's limit
// is the file size limit of a child process.
TEST(BlkSave, FailedWriteKeepsTheOldFile)
{
  TempDir td;
  const std::string old = "kept:t=\"the old settings\"\n";
  // Both lengths are well above the 100-byte limit set in the child. They differ in where the
  // failure appears: at close for the short text, during the writes for the long one.
  for (size_t length : {1000u, 200000u})
  {
    SCOPED_TRACE(length);
    std::string f = td.file("settings.blk", old);
    DataBlock b;
    b.setStr("text", std::string(length, 'x').c_str());
    // The limit and the signal setting apply to a whole process, and a lowered hard limit cannot
    // normally be raised again, so the save runs in a child.
    ChildResult r = run_in_child([&] {
      signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
      rlimit limit{100, 100};
      setrlimit(RLIMIT_FSIZE, &limit);
      // The exit code is inverted: 0 means that the save reported failure, as it must. _exit skips
      // the exit handlers and stdio flushing inherited from the test program.
      _exit(DataBlock::saveToTextFile(b, f.c_str()) ? 1 : 0);
    });
    EXPECT_TRUE(r.exited && r.exitCode == 0) << "the save said it was written";
    EXPECT_EQ(testutil::readFile(f), old);
    // The new content goes to a ".part" file first, and a failed save must not leave it behind.
    EXPECT_FALSE(std::filesystem::exists(f + ".part"));
    // and a save that fits replaces it
    ASSERT_TRUE(DataBlock::saveToTextFile(b, f.c_str()));
    EXPECT_STREQ(DataBlock(f.c_str()).getStr("text"), std::string(length, 'x').c_str());
  }
}

// A replaced file keeps its permissions, and a link stays a link to the file it names.
TEST(BlkSave, ReplacedFileKeepsItsModeAndLinks)
{
  TempDir td;
  std::string f = td.file("real/settings.blk", "v:i=1\n");
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  std::string link = td.path + "/settings.blk";
  ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
  DataBlock b;
  b.setInt("v", 2);
  // The save goes through the link. Replacing the link itself would turn it into a plain file and
  // leave the real one with the old value, so the link, the mode and the content are all checked.
  ASSERT_TRUE(DataBlock::saveToTextFile(b, link.c_str()));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(DataBlock(f.c_str()).getInt("v", 0), 2);
  EXPECT_FALSE(std::filesystem::exists(f + ".part"));
}

// Runs the command line tool on the same kind of text and expects the writer's indented and
// compact output unchanged. Bad or missing input must give exit code 1 along with the messages.
TEST(BlkTool, PrintCompactAndFailure)
{
  TempDir td;
  std::string f = td.file("t.blk", "x:i=1\ns:t=v\nb{y:r=0.5}\n");
  std::string bad = td.file("bad.blk", "x:i=1 y:i=2\n");
  auto run = [](const std::string &cmd, std::string &out) {
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    out.clear();
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
      out.append(buf, n);
    // pclose returns a wait status, not an exit code. A tool ended by a signal gives -1 here,
    // which matches none of the expected codes.
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  std::string tool = std::string(SK_BIN_DIR) + "/blktool";
  if (access(tool.c_str(), X_OK) != 0)
    GTEST_SKIP() << "blktool not built";
  std::string out;
  EXPECT_EQ(run(tool + " print " + f, out), 0);
  EXPECT_EQ(out, "x:i=1\r\ns:t=\"v\"\r\n\r\nb{\r\n  y:r=0.5\r\n}\r\n");
  EXPECT_EQ(run(tool + " compact " + f, out), 0);
  EXPECT_EQ(out, "x:i=1\ns:t=\"v\"\nb{y:r=0.5;}\n");
  // popen reads only standard output, so the error stream is redirected into it to make the
  // messages visible.
  EXPECT_EQ(run(tool + " print " + bad + " 2>&1", out), 1);
  EXPECT_NE(out.find("BLK invalid x (type int) value in line 1 of '" + bad + "': '1 y:i=2'"), std::string::npos);
  EXPECT_NE(out.find("DataBlockParser: invalid value '1 y:i=2' at line 1"), std::string::npos);
  EXPECT_EQ(run(tool + " print " + td.path + "/missing.blk 2>&1", out), 1);
  EXPECT_NE(out.find("BLK not found"), std::string::npos);
}

TEST(BlkText, CountLimitsAndLongStrings)
{
  LenientSwitches lenient;
  std::string params, blocks;
  for (int i = 0; i < 65536; i++)
  {
    params += "p:i=1\n";
    blocks += "a{}\n";
  }
  for (const std::string *t : {&params, &blocks})
  {
    RecordingPipe pipe;
    LogCapture log;
    DataBlock b;
    EXPECT_FALSE(load_str(b, *t));
    ASSERT_EQ(pipe.msgs.size(), 1u);
    const char *msg = t == &params ? "parameters count exceeds maximum value" : "blocks count exceeds maximum value";
    EXPECT_NE(pipe.msgs[0].text.find(msg), std::string::npos) << pipe.msgs[0].text;
    EXPECT_NE(pipe.msgs[0].text.find("',65536: "), std::string::npos) << pipe.msgs[0].text;
    // Each text fills only one of the two counts, so the sum shows that everything before the
    // refused entry was kept.
    EXPECT_EQ(b.getParamCount() + b.getBlockCount(), 65535u);
  }
  LogCapture log;
  DataBlock b;
  std::string longText(9000, 'x');
  ASSERT_TRUE(load_str(b, "s:t=\"" + longText + "\"\n"));
  EXPECT_EQ(strlen(b.getStr("s")), 9000u);
  // A very long string is still stored in full; it only causes a log entry, which repeats the
  // whole text.
  EXPECT_TRUE(log.has(2, "BLK parsed string for param 's' is really long (9000 bytes) in line 1 of 't.blk': '" + longText + "'"));
}

TEST(BlkText, NestingPastTheDepthLimitIsAParseError)
{
  LenientSwitches lenient;
  auto depthOf = [](const DataBlock &b) {
    uint32_t d = 0;
    // Follows first children in a loop, so measuring the depth does not itself recurse through
    // thousands of levels.
    for (const DataBlock *p = &b; p->getBlockCount(); p = p->getBlock(0))
      d++;
    return d;
  };
  for (const testutil::DeepCase &c : testutil::DEEP_CASES)
  {
    RecordingPipe pipe;
    LogCapture log;
    DataBlock b;
    bool ok = load_str(b, testutil::nestedText("a{\n", "x:i=1\n", "}\n", c));
    if (uint32_t(c.levels) <= DataBlock::MAX_DEPTH)
    {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(depthOf(b), uint32_t(c.levels)) << c.name;
      continue;
    }
    EXPECT_FALSE(ok) << c.name;
    ASSERT_EQ(pipe.msgs.size(), 1u) << c.name;
    EXPECT_NE(pipe.msgs[0].text.find("',4097: blocks nested too deep"), std::string::npos) << pipe.msgs[0].text;
    EXPECT_EQ(depthOf(b), DataBlock::MAX_DEPTH) << c.name; // what was read before the error stays
  }
}

TEST(BlkText, BrokenBinaryIncludeFailsTheParse)
{
  LenientSwitches lenient;
  TempDir td;
  td.file("bin.blk", std::string("\x01\xff\xff\xff\xff\xff", 6));
  std::string a = td.file("a.blk", "x:i=1\ninclude bin.blk\n");
  RecordingPipe pipe;
  LogCapture log;
  DataBlock b;
  EXPECT_FALSE(b.load(a.c_str()));
  EXPECT_FALSE(DataBlock::isValid(b));
  EXPECT_TRUE(log.has(2, "including binary file '" + td.path + "/bin.blk', not fastest codepath"));
  bool parseError = false;
  // The broken include may produce a report of its own as well as the parser's, so the messages
  // are searched instead of counted.
  for (const RecordingPipe::Msg &m : pipe.msgs)
    parseError = parseError || m.text.find("error loading include file") != std::string::npos;
  EXPECT_TRUE(parseError);
}

TEST(BlkText, TripleQuotesAndLines)
{
  DataBlock b;
  ASSERT_TRUE(load_str(b, "t:t='''\nfirst\nsecond\n'''\nu:t=\"\"\"x\"\"\"\n"));
  EXPECT_STREQ(b.getStr("t"), "first\nsecond");
  EXPECT_STREQ(b.getStr("u"), "x");
  RecordingPipe pipe;
  LenientSwitches lenient;
  DataBlock c;
  EXPECT_FALSE(load_str(c, "a:i=1\r\n/* two\r\nlines */\r\nb:i=2\r\nc:i x\r\n"));
  ASSERT_EQ(pipe.msgs.size(), 1u);
  EXPECT_EQ(pipe.msgs[0].text, "BLK error 't.blk',5: expected '=':\n\nc:i x\n");
}

// A binary include is merged as a tree, not turned into text first. The reals here need more than
// the writer's six digits, so the exact comparisons would fail if the values passed through text.
TEST(BlkText, BinaryIncludeMergesItsTreeWithExactValues)
{
  TempDir td;
  DataBlock src;
  const float odd = 0.1f + 1e-8f; // a value the text writer would round
  src.addReal("r", odd);
  src.addPoint3("p", Point3(odd, -odd, 1.f / 3.f));
  src.addStr("s", "two\nlines \"quoted\"");
  DataBlock *inner = src.addNewBlock("inner");
  inner->addReal("deep", 1.f / 7.f);
  inner->addNewBlock("leaf")->addInt("n", 3);
  std::string bin = td.path + "/bin.blk";
  ASSERT_TRUE(DataBlock::saveToBinaryFile(src, bin.c_str()));

  // The include sits inside a block, so its params and sub-blocks must land in outer, before the
  // param that follows, and not in the root.
  std::string a = td.file("a.blk", "x:i=1\nouter{\n  include bin.blk\n  after:i=2\n}\ny:i=3\n");
  LogCapture log;
  DataBlock b;
  ASSERT_TRUE(b.load(a.c_str()));
  EXPECT_TRUE(log.has(2, "including binary file '" + bin + "', not fastest codepath"));
  EXPECT_EQ(b.getInt("x", 0), 1);
  EXPECT_EQ(b.getInt("y", 0), 3);
  const DataBlock *outer = b.getBlockByNameId(b.getNameId("outer"));
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(outer->getParamCount(), 4u); // r, p, s, then the param after the include
  EXPECT_EQ(outer->getReal("r", 0), odd);
  EXPECT_EQ(outer->getPoint3("p", Point3()).x, odd);
  EXPECT_EQ(outer->getPoint3("p", Point3()).z, 1.f / 3.f);
  EXPECT_STREQ(outer->getStr("s", ""), "two\nlines \"quoted\"");
  EXPECT_STREQ(outer->getName(outer->getParamNameId(3)), "after");
  ASSERT_EQ(outer->getBlockCount(), 1u);
  const DataBlock *in = outer->getBlock(0);
  EXPECT_STREQ(in->getBlockName(), "inner");
  EXPECT_EQ(in->getReal("deep", 0), 1.f / 7.f);
  ASSERT_EQ(in->getBlockCount(), 1u);
  EXPECT_EQ(in->getBlock(0)->getInt("n", 0), 3);
}

TEST(BlkText, CutBinaryHeaderIsAReadErrorNotAnEmptyText)
{
  LenientSwitches lenient;
  // The lengths are given explicitly because the bytes contain NULs. Both texts stop inside the
  // header, 6 and 8 bytes in, and must be reported as failures.
  for (const std::string &bytes : {std::string("\0BBF\3\0", 6), std::string("\0BBz\x10\0\0\0", 8)})
  {
    RecordingPipe pipe;
    LogCapture log;
    DataBlock b;
    TempDir td;
    std::string f = td.file("cut.blk", bytes);
    EXPECT_FALSE(b.load(f.c_str()));
    EXPECT_FALSE(DataBlock::isValid(b));
  }
}

TEST(BlkText, ByteOrderMarkIsDroppedInFilesIncludesAndText)
{
  TempDir td;
  td.file("inc.blk", "\xEF\xBB\xBFin:i=2\n");
  // The literal is split so that the 'a' after the mark is not taken as another hex digit of the
  // escape.
  std::string a = td.file("a.blk", "\xEF\xBB\xBF"
                                   "a:i=1\ninclude inc.blk\n");
  DataBlock b;
  ASSERT_TRUE(b.load(a.c_str()));
  EXPECT_EQ(b.getInt("a", 0), 1);
  EXPECT_EQ(b.getInt("in", 0), 2);
  DataBlock t;
  // Nine bytes are three for the mark, five for the text and the literal's terminator, which is
  // accepted as a trailing NUL.
  ASSERT_TRUE(t.loadText("\xEF\xBB\xBFq:i=4", 9));
  EXPECT_EQ(t.getInt("q", 0), 4);
  DataBlock e;
  EXPECT_TRUE(e.loadText("\xEF\xBB\xBF", 3));
  EXPECT_EQ(e.getParamCount(), 0u);
}

// A trailing block comment holding "/*" after a value: written on the value's line it must not be read
// as part of the value (a bare value ends its comment at the first "*/", a comment of its own nests).
TEST(BlkText, NestedTrailingCommentReadsBackAfterEveryValue)
{
  SwitchGuard g(datablock_parseCommentsAsParams, true);
  LenientSwitches lenient; // a text that does not read back fails the case, not the program
  const char trailingBlock[] = {'@', 0x0C, 0x12, 0};
  struct
  {
    const char *comment;
    const char *line; // how the value's line is written
  } cases[] = {
    {" plain ", "x:b=yes /* plain */"},
    {"*0/c/**/=o/**/c/\xff", "x:b=yes; /**0/c/**/=o/**/c/\xff*/"},
    {" a /* b */ c ", "x:b=yes; /* a /* b */ c */"},
  };
  for (const auto &c : cases)
  {
    // Puts the comment after a bool, int, real, string and point, since each value type is read in
    // its own way.
    DataBlock b;
    b.addBool("x", true);
    b.addStr(trailingBlock, c.comment);
    b.addInt("i", 1);
    b.addStr(trailingBlock, c.comment);
    b.addReal("r", 0.5f);
    b.addStr(trailingBlock, c.comment);
    b.addStr("s", "v");
    b.addStr(trailingBlock, c.comment);
    b.addPoint2("p", Point2(1, 2));
    b.addStr(trailingBlock, c.comment);
    for (int level : {0, -1})
    {
      std::string text = write_text(b, level);
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
      DataBlock again;
      ASSERT_TRUE(load_str(again, text)) << text;
      EXPECT_TRUE(again.isEqual(b)) << text;
    }
  }
}
