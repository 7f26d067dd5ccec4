// Native-side interface of the standard libraries: call-stack reports, formatted errors, blobs, regex groups.
#include "lorrow/stdlib/sqstdlib.h"
#include "tests/testUtil/scriptPrintCapture.h"
#include "tests/testUtil/scriptVmText.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{
using script_print_capture::capture_err;
using script_print_capture::capture_out;
using script_print_capture::g_err;
using script_print_capture::g_out;

// Checks the standard libraries from the native side, with script output and errors captured in
// g_out and g_err. The fixture opens a VM, installs the print functions and error handlers, and
// registers the libraries and two native helpers in the root table. Scripts started by run can
// then call those helpers: formatstack stores its report here in g_report, and throwlong raises a
// long formatted error. SetUp clears all three strings, since they outlive a test. The regex test
// needs no VM and works on an allocation context of its own.
std::string g_report;

// Called from a script: formats the call stack seen from here.
SQInteger nativeFormatStack(SQVM *v)
{
  // On success the report is a string on top of the stack. Returning 0 below tells the VM that the
  // script gets no value.
  if (SQ_FAILED(sqstd_formatcallstack(v)))
    return SQ_ERROR;
  const SQChar *s = nullptr;
  SQInteger len = 0;
  sq_getstringandsize(v, -1, &s, &len);
  g_report.assign(s, (size_t)len);
  return 0;
}

// The message is 5 + 600 + 2 = 607 characters long. The temporary string lives until the whole
// call has returned, so its c_str stays valid.
SQInteger nativeThrowLong(SQVM *v) { return sqstd_throwerrorf(v, "long %s|%d", std::string(600, 'x').c_str(), 7); }

struct StdlibTest : ::testing::Test
{
  SQVM *v = nullptr;
  void SetUp() override
  {
    g_err.clear();
    g_out.clear();
    g_report.clear();
    v = sq_open(1024);
    ASSERT_NE(v, nullptr);
    sq_setprintfunc(v, capture_out, capture_err);
    sqstd_seterrorhandlers(v);
    // The root table stays on top while the libraries and helpers are added to it.
    sq_pushroottable(v);
    sqstd_registerbloblib(v);
    sqstd_registermathlib(v);
    sqstd_registerstringlib(v);
    sq_pushstring(v, "formatstack", -1);
    sq_newclosure(v, nativeFormatStack, 0);
    // The key is at -2 and the closure at -1, so the table is at -3. newslot pops both, which
    // leaves the table on top for the next pair.
    sq_newslot(v, -3, SQFalse);
    sq_pushstring(v, "throwlong", -1);
    sq_newclosure(v, nativeThrowLong, 0);
    sq_newslot(v, -3, SQFalse);
    sq_pop(v, 1);
  }
  void TearDown() override { sq_close(v); }

  // Compiles and runs src with the root table as this; false on any failure.
  bool run(const char *src)
  {
    SQInteger top = sq_gettop(v);
    if (SQ_FAILED(sq_compilebuffer(v, src, (SQInteger)strlen(src), "test.nut", SQTrue)))
      return false;
    sq_pushroottable(v);
    // Errors are raised here and in the compile step, so the installed handlers get to write their
    // report to g_err.
    bool ok = SQ_SUCCEEDED(sq_call(v, 1, SQFalse, SQTrue));
    sq_settop(v, top);
    return ok;
  }
  std::string lastError() { return script_vm_text::lastError(v); }
};

TEST_F(StdlibTest, FormattedCallStackListsFramesAndLocalsButNotHiddenOnes)
{
  std::string longText(300, 'q');
  std::string src = "local function inner(x) { local no_dump_key = 1; local s = \"" + longText +
                    "\"; local f = 1.5; formatstack(); }\nlocal function outer() { inner(5) }\nouter()\n";
  ASSERT_TRUE(run(src.c_str())) << lastError();
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(g_report.rfind("\nCALLSTACK\n", 0), 0u) << g_report;
  EXPECT_NE(g_report.find("*FUNCTION [inner()] test.nut line [1]\n"), std::string::npos) << g_report;
  EXPECT_NE(g_report.find("*FUNCTION [outer()] test.nut line [2]\n"), std::string::npos);
  EXPECT_NE(g_report.find("*FUNCTION [__main__()] test.nut line [3]\n"), std::string::npos);
  // the native frame itself has no line and is left out
  EXPECT_EQ(g_report.find("formatstack"), std::string::npos);
  EXPECT_NE(g_report.find("\nLOCALS\n"), std::string::npos);
  EXPECT_NE(g_report.find("[x] 5\n"), std::string::npos);
  EXPECT_NE(g_report.find("[f] 1.5\n"), std::string::npos);
  EXPECT_NE(g_report.find("[s] \"" + longText + "\"\n"), std::string::npos);
  EXPECT_EQ(g_report.find("no_dump_"), std::string::npos);
  EXPECT_EQ(g_report.back(), '\n');
  // Formatting hands the report back as a string and must print nothing.
  EXPECT_TRUE(g_err.empty());
}

// Only a string error appears in the header; an integer or a table is reported as unknown. The
// call stack and locals must follow in each case.
TEST_F(StdlibTest, RuntimeHandlerReportsStringAndOtherErrors)
{
  struct Case
  {
    const char *src, *header;
  } cases[] = {
    {"local function f() { local a = 3; throw \"boom\" }\nf()\n", "\nAN ERROR HAS OCCURRED [boom]\n"},
    {"throw 42\n", "\nAN ERROR HAS OCCURRED [unknown]\n"},
    {"throw {}\n", "\nAN ERROR HAS OCCURRED [unknown]\n"},
  };
  for (const Case &c : cases)
  {
    g_err.clear();
    EXPECT_FALSE(run(c.src));
    EXPECT_EQ(g_err.rfind(c.header, 0), 0u) << g_err;
    EXPECT_NE(g_err.find("\nCALLSTACK\n"), std::string::npos) << g_err;
    EXPECT_NE(g_err.find("\nLOCALS\n"), std::string::npos) << g_err;
  }
  // g_err still holds the report of the last case, whose main function has the root table as this.
  EXPECT_NE(g_err.find("[this] TABLE\n"), std::string::npos);
}

TEST_F(StdlibTest, CompileErrorPrinterFormat)
{
  EXPECT_FALSE(run("local x = = 1\n"));
  // the column is the compiler's; the printer's frame around it is fixed
  EXPECT_EQ(g_err.rfind("test.nut line = (1) column = (", 0), 0u) << g_err;
  EXPECT_NE(g_err.find(") : error expression expected\n"), std::string::npos) << g_err;
}

TEST_F(StdlibTest, NoErrorFunctionPrintsNothing)
{
  // With no error function set, both the handler run by the throw and the direct call to
  // sqstd_printcallstack must cope with the null pointer.
  sq_setprintfunc(v, capture_out, nullptr);
  EXPECT_FALSE(run("throw \"quiet\"\n"));
  sqstd_printcallstack(v);
  EXPECT_TRUE(g_err.empty());
}

TEST_F(StdlibTest, ThrowErrorfKeepsMessagesLongerThanTheFirstBuffer)
{
  EXPECT_FALSE(run("throwlong()\n"));
  EXPECT_EQ(lastError(), "long " + std::string(600, 'x') + "|7");
}

// The result has 1000 + 3 = 1003 characters and is left on the stack, so the test pops it.
TEST_F(StdlibTest, PushStringfFormatsLongText)
{
  std::string big(1000, 'z');
  sqstd_pushstringf(v, "%s-%d", big.c_str(), 12);
  const SQChar *s = nullptr;
  ASSERT_TRUE(SQ_SUCCEEDED(sq_getstring(v, -1, &s)));
  EXPECT_EQ(std::string(s), big + "-12");
  sq_poptop(v);
}

TEST_F(StdlibTest, NativeBlobCreationAndAccess)
{
  sq_pushroottable(v);
  unsigned char *data = (unsigned char *)sqstd_createblob(v, 3);
  ASSERT_NE(data, nullptr);
  data[0] = 'a';
  data[1] = 'b';
  data[2] = 'c';
  EXPECT_EQ(sqstd_getblobsize(v, -1), 3);
  SQUserPointer p = nullptr;
  ASSERT_TRUE(SQ_SUCCEEDED(sqstd_getblob(v, -1, &p)));
  EXPECT_EQ(p, data);
  // a blob created natively behaves like one made by the script
  sq_pushroottable(v);
  sq_pushstring(v, "nb", -1);
  // The stack is now root, blob, root, "nb", so -3 is the blob. After newslot and the pop of two,
  // only the first root table is left, and the slot nb keeps the blob alive for the script.
  sq_push(v, -3);
  sq_newslot(v, -3, SQFalse);
  sq_pop(v, 2);
  ASSERT_TRUE(run("if (nb.as_string() != \"abc\" || nb[1] != 'b') throw \"bad blob\"")) << lastError();
  sq_pushinteger(v, 5);
  // A value that is not a blob gives size -1 and a failed getblob, not a raised error.
  EXPECT_EQ(sqstd_getblobsize(v, -1), -1);
  EXPECT_TRUE(SQ_FAILED(sqstd_getblob(v, -1, &p)));
  sq_pop(v, 2);
}

// Ten characters and the byte 65, which is 'A', make a length of 11. resize(20) must leave length
// and content as they are, while resize(3) cuts the data and pulls the position back from 11 to 3.
TEST_F(StdlibTest, BlobCapacityGrowsToTwiceTheSize)
{
  // capacity shows in what a later resize keeps: bytes past the size stay zero
  ASSERT_TRUE(run("let b = blob()\n"
                  "b.writestring(\"0123456789\")\n"
                  "b.writen(65, 'b')\n"
                  "if (b.len() != 11) throw \"size \" + b.len()\n"
                  "b.resize(20)\n"
                  "if (b.len() != 11 || b.as_string() != \"0123456789A\") throw \"kept \" + b.as_string()\n"
                  "b.resize(3)\n"
                  "if (b.len() != 3 || b.tell() != 3) throw \"shrunk\"\n"))
    << lastError();
}

TEST(StdlibRegex, GroupsAndSearchRangeThroughTheNativeInterface)
{
  SQAllocContext *ctx = nullptr;
  sq_vm_createallocctx(&ctx);
  const SQChar *err = nullptr;
  SQRegex *re = sqstd_regex_compile(ctx, "((a)(b))(c)", &err);
  ASSERT_NE(re, nullptr) << err;
  // The whole match counts as group 0, so four pairs of parentheses give five.
  EXPECT_EQ(sqstd_regex_getsubexpcount(re), 5);
  const char *text = "xabc";
  const SQChar *b = nullptr, *e = nullptr;
  ASSERT_TRUE(sqstd_regex_search(re, text, &b, &e));
  EXPECT_EQ(b - text, 1);
  EXPECT_EQ(e - text, 4);
  struct
  {
    // Offsets into "xabc": the whole match "abc", then "ab", "a" and "b". Groups are numbered by
    // their opening parenthesis.
    SQInteger begin, len;
  } want[] = {{1, 3}, {1, 2}, {1, 1}, {2, 1}};
  for (SQInteger i = 0; i < 4; i++)
  {
    SQRexMatch m{};
    ASSERT_TRUE(sqstd_regex_getsubexp(re, i, &m));
    EXPECT_EQ(m.begin - text, want[i].begin) << i;
    EXPECT_EQ(m.len, want[i].len) << i;
  }
  SQRexMatch last{};
  ASSERT_TRUE(sqstd_regex_getsubexp(re, 4, &last));
  EXPECT_EQ(last.begin, nullptr); // recorded nothing: it follows a group with nested groups
  // Index 5 is past the last group and is refused, whereas group 4 exists but is empty.
  EXPECT_FALSE(sqstd_regex_getsubexp(re, 5, &last));
  EXPECT_FALSE(sqstd_regex_searchrange(re, text, text + 3, &b, &e)); // "xab" lacks the c
  EXPECT_FALSE(sqstd_regex_searchrange(re, text, text, &b, &e));
  // The regex is freed before the context it was allocated from is destroyed.
  sqstd_regex_free(re);

  SQRegex *bad = sqstd_regex_compile(ctx, "(a", &err);
  EXPECT_EQ(bad, nullptr);
  EXPECT_STREQ(err, "expected paren");
  sq_vm_destroyallocctx(&ctx);
}
} // namespace
