/*
 * Checks a printf-like formatter whose arguments carry their own types, mainly through a table of
 * formats, arguments and wanted texts. Small makers wrap values as FmtArg, and fmt_str runs
 * format_typed on a buffer and cuts it to the returned length. Later tests send formats through
 * the length count, a FILE, a va_list and packed C++ values, where the same markers and cuts must
 * appear. The last test covers TextCursor, which fills a fixed buffer piece by piece and tracks
 * the room left.
 */
#include "engine2/base/typedFormat.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
FmtArg I(int64_t v) { return make_fmt_arg_int(v); }
FmtArg D(double v) { return make_fmt_arg_double(v); }
FmtArg S(const char *s) { return make_fmt_arg_text(s); }
// The kind must match what p points to, since a void pointer says nothing about element type or
// count.
FmtArg K(int kind, const void *p) { return fmt_arg_ptr(kind, p); }

const float P3[3] = {1.f, 2.5f, -3.f};
const float P2[2] = {0.5f, 1.f};
const int IP2[2] = {4, -5};
const float C4[4] = {0.25f, 0.5f, 0.75f, 1.f};
// Twelve floats read as four groups of three: the table expects the last group, 10 20 30, to be
// printed last.
const float TM[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 20, 30};
const float BB3[6] = {0, 0, 0, 1, 2, 3};

struct Case
{
  const char *fmt;
  std::vector<FmtArg> args;
  const char *want;
};

std::string fmt_str(const char *fmt, const std::vector<FmtArg> &args, int size = 512)
{
  // The 0x7f fill makes bytes that were counted but never written show up in the comparison, and
  // cutting to the returned count makes a wrong count fail too.
  std::string buf(size_t(size), '\x7f');
  int n = format_typed(buf.data(), size, fmt, args.data(), int(args.size()));
  buf.resize(size_t(n));
  return buf;
}
} // namespace

TEST(TypedFormat, Table)
{
  // Once an argument list is given, a conversion that finds no argument is shown as ~(...)~, so
  // "%d %d" with 7 gives "7 ~(%d)~", while a spare "%@" stays as it is. Where letter and argument
  // disagree, numbers are converted (%x of 255.9 drops the fraction and prints ff) and text is
  // printed as text. The highest byte of a packed colour comes out last: 0x80FF0010 gives
  // (255,0,16,128).
  const Case cases[] = {
    {"%d", {}, "%d"},
    {"100%%", {}, "100%%"}, // count 0: verbatim
    {"%d", {I(5)}, "5"},
    {"%d %d", {I(7)}, "7 ~(%d)~"},
    {"%5.1f", {I(3)}, "  3.0"},
    {"%@", {make_fmt_arg_color(0x80FF0010)}, "(255,0,16,128)"},
    {"%s", {I(12)}, "12"},
    {"%d", {S("text")}, "text"},
    {"%x", {D(255.9)}, "ff"},
    {"%g", {D(0.5)}, "0.5"},
    {"%@", {K(FmtArg::TYPE_POINT3, P3)}, "(1.000,2.500,-3.000)"},
    {"%~p3", {K(FmtArg::TYPE_POINT3, P3)}, "(1.000,2.500,-3.000)"},
    {"%~p2|%d", {K(FmtArg::TYPE_POINT3, P3), I(1)}, "%~p2|1"}, // kind mismatch consumes the argument
    {"%~zz", {I(1)}, "%~zz"},                                  // unknown tag consumes nothing
    {"%~p2", {K(FmtArg::TYPE_IPOINT2, IP2)}, "(4,-5)"},
    {"%~p2", {K(FmtArg::TYPE_POINT2, P2)}, "(0.500,1.000)"},
    {"%~c4", {K(FmtArg::TYPE_COLOR4, C4)}, "(0.25,0.50,0.75,1.00)"},
    {"%~c4", {make_fmt_arg_color(0xFF010203)}, "(1,2,3,255)"},
    {"%~tm", {K(FmtArg::TYPE_TMATRIX, TM)},
      "{(1.000,0.000,0.000) (0.000,1.000,0.000) (0.000,0.000,1.000) (10.000,20.000,30.000)}"},
    {"%~bb3", {K(FmtArg::TYPE_BBOX3, BB3)}, "(0.000,0.000,0.000)-(1.000,2.000,3.000)"},
    {"% d", {I(1)}, "~(% )~d"},
    {"a%", {I(1)}, "a"},
    {"%@ %@", {I(1)}, "1 %@"},
    {"%% %d", {I(2)}, "% 2"},
    {"%*d|", {I(4), I(7)}, "   7|"},
    {"%.*f", {I(2), D(3.14159)}, "3.14"},
    {"%*d", {S("x"), I(7)}, "7"},               // a non-integer width counts as 0
    {"%d", {I(0x100000005LL)}, "5"},            // plain d shows the low 32 bits
    {"%lld", {I(0x100000005LL)}, "4294967301"}, // ll shows all 64
    {"%ld", {I(-1)}, "-1"},
    {"%hhd", {I(257)}, "1"},
    {"%c", {I('A')}, "A"},
    {"%5s|", {S("ab")}, "   ab|"},
    {"%ls", {S("narrow")}, "narrow"}, // a wide modifier must not reinterpret the text
    {"%d", {D(2.9)}, "2"},
    {"%f", {S("t")}, "t"},
    {"%s", {D(1.5)}, "1.5"},
    {"%s", {make_fmt_arg_color(1)}, ""}, // colour has no fallback form
    {"%nd", {I(1)}, "~(%nd)~"},          // %n never reaches printf
    {"%1$d", {I(1)}, "~(%1$d)~"},
    {"%@", {fmt_arg_raw(42, 0)}, ""},
    {"%s", {S(nullptr)}, "(null)"},
    {"%QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQd", {I(1)}, "QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQd"}, // nothing within 30 characters
    {"%Q d", {I(1)}, "~(%Q )~d"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fmt_str(c.fmt, c.args), c.want) << "format: " << c.fmt;
}

TEST(TypedFormat, PointerConversions)
{
  int x;
  char want[64];
  // The look of %p differs between C libraries, so the wanted text comes from snprintf itself.
  snprintf(want, sizeof(want), "%p", (void *)&x);
  EXPECT_EQ(fmt_str("%p", {K(FmtArg::TYPE_PTR, &x)}), want);
  EXPECT_EQ(fmt_str("%d", {K(FmtArg::TYPE_PTR, &x)}), want); // fallback is the pointer itself
  EXPECT_EQ(fmt_str("%@", {K(FmtArg::TYPE_PTR, &x)}), want);
}

TEST(TypedFormat, Truncation)
{
  char buf[4];
  // Size 4 leaves three characters and the zero. The return value is what was stored, not the full
  // length that snprintf would report.
  EXPECT_EQ(format_typed(buf, 4, "abcdef", nullptr, 0), 3);
  EXPECT_STREQ(buf, "abc");
  FmtArg a[] = {S("abcdef")};
  EXPECT_EQ(format_typed(buf, 4, "%s", a, 1), 3);
  EXPECT_STREQ(buf, "abc");
  // The x takes one of three places, so the text gives only "ab" and the marker for the second %d
  // finds no room.
  EXPECT_EQ(format_typed(buf, 4, "x%d%d", a, 1), 3);
  EXPECT_STREQ(buf, "xab");
  EXPECT_EQ(format_typed(buf, 1, "abc", nullptr, 0), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(format_typed(buf, 0, "abc", nullptr, 0), 0);
}

TEST(TypedFormat, LengthMatchesOutput)
{
  const std::vector<FmtArg> args = {I(7), S("hello"), D(2.5), K(FmtArg::TYPE_POINT3, P3)};
  // Some of these formats have more conversions than arguments or a mismatched kind, so markers
  // and verbatim tags must be counted as well.
  for (const char *f : {"%d %s %g %@", "%d %d %d %d %d", "%~p3 %s", "plain", "%5.1f|%@|%@|%@|%@"})
  {
    // The buffer is large enough that nothing is cut; a cut text would be shorter than the
    // measured length.
    std::string s = fmt_str(f, args, 4096);
    EXPECT_EQ(format_typed_length(f, args.data(), int(args.size())), int(s.size())) << f;
  }
}

namespace
{
struct Upper : IFmtSelfFormatting
{
  const char *text;
  explicit Upper(const char *t) : text(t) {}
  // Here room includes the terminator: at most room - 1 characters are copied, and room drops by
  // those characters alone. It must be at least 1 on entry, as the zero is written in every case.
  void formatTo(char *buf, int &room) const override
  {
    int n = 0;
    for (; text[n] && n < room - 1; n++)
      buf[n] = char(toupper(text[n]));
    buf[n] = 0;
    room -= n;
  }
  // Must equal what formatTo writes when room suffices: the length of "[%@]" is these 3 characters
  // plus two brackets.
  int textLength() const override { return int(strlen(text)); }
};
} // namespace

TEST(TypedFormat, SelfFormattingObject)
{
  Upper u("abc");
  std::vector<FmtArg> args = {to_fmt_arg(u)};
  EXPECT_EQ(fmt_str("[%@]", args), "[ABC]");
  EXPECT_EQ(format_typed_length("[%@]", args.data(), 1), 5);
  EXPECT_EQ(fmt_str("[%@]", args, 4), "[AB");

  // a stream has no room to hand out: the object is consumed and prints nothing
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  FmtArg two[] = {to_fmt_arg(u), to_fmt_arg(u)};
  // The second object meets %d and prints nothing either, so the three characters counted are "<",
  // "|" and ">".
  EXPECT_EQ(format_typed_file(f, "<%@|%d>", two, 2), 3);
  // A stream needs a repositioning call between writing and reading.
  rewind(f);
  char buf[16] = {};
  ASSERT_NE(fgets(buf, sizeof(buf), f), nullptr);
  EXPECT_STREQ(buf, "<|>");
  fclose(f);
}

TEST(TypedFormat, FileAndVaForms)
{
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  FmtArg a[] = {I(3), S("x")};
  // "3-x-" is 4 characters and the marker "~(%d)~" another 6.
  EXPECT_EQ(format_typed_file(f, "%d-%s-%d", a, 2), 10);
  rewind(f);
  char buf[64] = {};
  ASSERT_NE(fgets(buf, sizeof(buf), f), nullptr);
  EXPECT_STREQ(buf, "3-x-~(%d)~");
  fclose(f);

  // Passes a va_list with a count of -1 in place of an argument array. C varargs carry no types,
  // so the format must match the values passed.
  auto va_fmt = [](char *out, int size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list cp;
    va_copy(cp, ap);
    int n = format_to_buffer(out, size, fmt, FMT_VA_ARGS(&cp), -1);
    va_end(cp);
    va_end(ap);
    return n;
  };
  EXPECT_EQ(va_fmt(buf, sizeof(buf), "%d/%s", 42, "y"), 4);
  EXPECT_STREQ(buf, "42/y");
  EXPECT_EQ(va_fmt(buf, 3, "%d", 12345), 2);
  EXPECT_STREQ(buf, "12");
}

TEST(TypedFormat, VariadicPacking)
{
  char buf[128];
  unsigned long long big = 0xFFFFFFFFFFFFFFFFull;
  // 2.25 is exact in binary, so %.1f meets a tie and rounds to the even digit, 2.2. All 64 bits
  // set read as signed give -1.
  format_typed_v(buf, sizeof(buf), "%s %d %.1f %lld %d", std::string("s"), short(-3), 2.25f, big, true);
  EXPECT_STREQ(buf, "s -3 2.2 -1 1");
}

TEST(TextCursor, AppendAndPrintf)
{
  char buf[8];
  TextCursor c = text_cursor(buf, sizeof(buf));
  text_cursor_append(c, "abc", 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(c.remaining, 5);
  // With 5 bytes left, four characters and the zero fit. The remainder then becomes 0, which turns
  // later appends into no-ops.
  text_cursor_append(c, "defgh", 5);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(c.remaining, 0);
  text_cursor_append(c, "x", 1);
  EXPECT_STREQ(buf, "abcdefg");

  c = text_cursor(buf, sizeof(buf));
  text_cursor_printf(c, "%d", 12345);
  EXPECT_EQ(c.remaining, 3);
  text_cursor_printf(c, "%s", "6789");
  EXPECT_STREQ(buf, "1234567");
  // After a cut printf the remainder only has to be 0 or less; the next call must then write
  // nothing.
  EXPECT_LE(c.remaining, 0);
  text_cursor_printf(c, "z");
  EXPECT_STREQ(buf, "1234567");
}
