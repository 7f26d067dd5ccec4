// Tokenizer: literals, operators, comments, directives, line tracking and string interpolation.
#include "lorrow/sqlexer.h"
#include "lorrow/sqstate.h"

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

namespace
{

// Carries the first lexer error out of lex(); whoever drives the lexer catches it.
struct LexError
{
  std::string msg;
};

// Reader state for one lexAll call: init gets the address of this object and hands it back to
// read, so it must outlive the lexer's use of it.
struct Source
{
  std::string text;
  size_t pos = 0;
  static SQInteger read(SQUserPointer up)
  {
    Source *s = static_cast<Source *>(up);
    if (s->pos >= s->text.size())
      return 0;
    // The signed cast makes bytes above 0x7f negative: 0xC3 arrives as -61. A NUL byte in the text
    // gives 0, the same value as the end of input.
    return (SQInteger)(signed char)s->text[s->pos++];
  }
};

// Snapshot of the lexer after one token, taken because the next lex() call overwrites those
// fields. The numbers are copied for each token whatever its kind, so n has meaning only for
// TK_INTEGER and f only for TK_FLOAT.
struct Tok
{
  SQInteger id;
  std::string text; // identifier, string, docstring or directive text
  SQInteger n = 0;
  SQFloat f = 0;
  SQInteger prev = 0;
  SQInteger line = 0;
};

// Throwing unwinds straight out of lex(), so nothing after the first error is lexed.
void throwingError(void *, const SQChar *msg) { throw LexError{msg}; }

struct LexerTest : public ::testing::Test
{
  SQAllocContext *ctx = nullptr;
  SQSharedState *ss = nullptr;

  void SetUp() override
  {
    sq_vm_createallocctx(&ctx);
    // The state is built in memory from the context's own allocator, so TearDown has to call the
    // destructor by hand and give the memory back with the same size.
    ss = new (sq_vm_malloc(ctx, sizeof(SQSharedState))) SQSharedState(ctx);
    ss->init();
  }
  void TearDown() override
  {
    // The order matters: the state's destructor and sq_vm_free both still need the context, so
    // that goes last.
    ss->~SQSharedState();
    sq_vm_free(ctx, ss, sizeof(SQSharedState));
    sq_vm_destroyallocctx(&ctx);
  }

  // Tokens up to the end, or the error text in err.
  std::vector<Tok> lexAll(const std::string &text, std::string *err = nullptr)
  {
    Source src{text};
    SQLexer lx;
    std::vector<Tok> out;
    try
    {
      lx.init(ss, Source::read, &src, throwingError, nullptr);
      for (;;)
      {
        SQInteger t = lx.lex();
        // Token 0 is the end of input and is not stored.
        if (t == 0)
          break;
        Tok tk{t};
        // Only these tokens have text. Its length comes from _longstr less the terminator, not
        // from a scan for NUL, so a literal such as a\0b keeps its 3 bytes.
        if (t == TK_IDENTIFIER || t == TK_STRING_LITERAL || t == TK_DOCSTRING || t == TK_DIRECTIVE || t == TK_CONSTRUCTOR)
          tk.text.assign(lx._svalue, size_t(lx._longstr.size() - 1));
        tk.n = lx._nvalue;
        tk.f = lx._fvalue;
        tk.prev = lx._prevtoken;
        tk.line = lx._currentline;
        out.push_back(tk);
        // Stops a lexer that never reaches token 0: the loop ends with the 10001st token.
        if (out.size() > 10000)
          break;
      }
    }
    catch (const LexError &e)
    {
      // An error nobody asked for fails the test; either way the tokens gathered before it are
      // returned.
      if (err)
        *err = e.msg;
      else
        ADD_FAILURE() << "unexpected lexer error '" << e.msg << "' for: " << text;
    }
    return out;
  }

  // Returns an empty string when the text lexes without error, which lets a test also assert that
  // a source is accepted.
  std::string errorOf(const std::string &text)
  {
    std::string err;
    lexAll(text, &err);
    return err;
  }
};

TEST_F(LexerTest, IntegerForms)
{
  // Underscores are dropped and 0x without digits is 0. A value of 2^63 or more wraps:
  // 9223372036854775808 becomes INT64_MIN and sixteen F digits become -1. A character constant is
  // a signed byte, hence -1 for '\xff'. 08 is read as decimal, while 078, which starts as octal,
  // is an error in ErrorTexts.
  struct Case
  {
    const char *src;
    SQInteger value;
  } cases[] = {
    {"0x_FF", 255},
    {"1_000", 1000},
    {"1_000_000", 1000000},
    {"07", 7},
    {"08", 8},
    {"0", 0},
    {"0x", 0},
    {"0xFFFFFFFFFFFFFFFF", -1},
    {"0x0000000000000001", 1},
    {"9223372036854775808", INT64_MIN},
    {"'a'", 97},
    {"'\\xff'", -1},
    {"'\\n'", 10},
  };
  for (const Case &c : cases)
  {
    std::vector<Tok> t = lexAll(c.src);
    ASSERT_EQ(t.size(), 1u) << c.src;
    EXPECT_EQ(t[0].id, TK_INTEGER) << c.src;
    EXPECT_EQ(t[0].n, c.value) << c.src;
  }
}

TEST_F(LexerTest, FloatForms)
{
  // A trailing point is part of the number, so "1." is one token. 1e300 is too large for a float
  // and becomes infinity, which is HUGE_VALF.
  struct Case
  {
    const char *src;
    SQFloat value;
  } cases[] = {{"1.", 1.0f}, {"1.5", 1.5f}, {"1.5e3", 1500.0f}, {"2E-1", 0.2f}, {"1_0.2_5", 10.25f}, {"1e300", HUGE_VALF}};
  for (const Case &c : cases)
  {
    std::vector<Tok> t = lexAll(c.src);
    ASSERT_EQ(t.size(), 1u) << c.src;
    EXPECT_EQ(t[0].id, TK_FLOAT) << c.src;
    EXPECT_FLOAT_EQ(t[0].f, c.value) << c.src;
  }
  // A point cannot start a number: .5 is the token '.' and then the integer 5.
  std::vector<Tok> t = lexAll(".5");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, '.');
  EXPECT_EQ(t[1].id, TK_INTEGER);
  EXPECT_EQ(t[1].n, 5);
}

TEST_F(LexerTest, ErrorTexts)
{
  struct Case
  {
    const char *src;
    const char *error;
  } cases[] = {
    {"078", "invalid octal number"},
    {"0x00000000000000001", "too many digits for an Hex number"},
    {"1e", "exponent expected"},
    {"1e+", "exponent expected"},
    {"''", "empty constant"},
    {"'ab'", "constant too long"},
    {"'\\u00e9'", "constant too long"},
    {"\"a\nb\"", "newline in a constant"},
    {"\"abc", "unfinished string"},
    {"\"", "error parsing the string"},
    {"\"\\q\"", "unrecognised escaper char"},
    {"\"\\x\"", "hexadecimal number expected"},
    {"\"\\", "unrecognised escaper char"},
    {"..x", "invalid token '..'"},
    {"..", "invalid token '..'"},
    {"/* abc", "missing \"*/\" in comment"},
    {"a \x01", "unexpected character(control)"},
    {"\x7f", "unexpected character(control)"},
    {"#", "error parsing directive"},
    {"@@", "error parsing docstring"},
    {"$x", "expected string"},
    {"$\"{(x}\"", "in brace order"},
    {"$\"x}\"", "in brace order"},
    {"$\"{x/*c*/}\"", "comments inside interpolated string are not supported"},
    {"$\"{x//c\n}\"", "comments inside interpolated string are not supported"},
    {"$\"{ $\"{x}\" }\"", "recursion in reader macro"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(errorOf(c.src), c.error) << c.src;
}

TEST_F(LexerTest, ReaderValueAbove255IsInvalid)
{
  struct Wide
  {
    static SQInteger read(SQUserPointer up)
    {
      // The counter belongs to the test and comes in through the user pointer: the first call
      // gives 'a', later ones give 300, which no byte can hold.
      int &n = *static_cast<int *>(up);
      return n++ == 0 ? 'a' : 300;
    }
  };
  int n = 0;
  // The lexer is driven by hand here because Source can only return byte values.
  SQLexer lx;
  std::string err;
  try
  {
    lx.init(ss, Wide::read, &n, throwingError, nullptr);
    lx.lex();
  }
  catch (const LexError &e)
  {
    err = e.msg;
  }
  EXPECT_EQ(err, "Invalid character");
}

TEST_F(LexerTest, StringLiterals)
{
  struct Case
  {
    const char *src;
    std::string value;
  } cases[] = {
    {"\"\\u00e9\"", "\xC3\xA9"},
    {"\"\\u20AC\"", "\xE2\x82\xAC"},
    {"\"\\U0001F600\"", "\xF0\x9F\x98\x80"},
    {"\"\\U00110000\"", ""},
    {"\"a\\0b\"", std::string("a\0b", 3)},
    {"\"\\x41\\x4A2\"", "AJ2"},
    {"\"\\t\\\"\\'\\\\\"", "\t\"'\\"},
    {"@\"a\"\"b\"", "a\"b"},
    {"@\"c:\\dir\\n\"", "c:\\dir\\n"},
  };
  for (const Case &c : cases)
  {
    std::vector<Tok> t = lexAll(c.src);
    ASSERT_EQ(t.size(), 1u) << c.src;
    EXPECT_EQ(t[0].id, TK_STRING_LITERAL) << c.src;
    EXPECT_EQ(t[0].text, c.value) << c.src;
  }
}

TEST_F(LexerTest, VerbatimNewlineCountsAsLine)
{
  std::vector<Tok> t = lexAll("@\"a\nb\" x");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].text, "a\nb");
  // The newline inside the literal moves the line count on, but it is not a token before x, so
  // prev must not report it.
  EXPECT_EQ(t[1].line, 2);
  EXPECT_NE(t[1].prev, '\n');
}

TEST_F(LexerTest, Docstring)
{
  std::vector<Tok> t = lexAll("@@\"doc\"\"s\" x");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, TK_DOCSTRING);
  // Docstrings follow the doubled-quote rule of @ strings.
  EXPECT_EQ(t[0].text, "doc\"s");
}

TEST_F(LexerTest, OperatorTokens)
{
  // Spaces keep neighbours from joining into longer operators. Operators of one character use
  // their character code as the token id.
  std::vector<Tok> t = lexAll("<=> >>> >> << <= >= <- == != && || ?. ?? ?[ ?( := :: ... ++ -- += -= *= /= %= "
                              "< > = ! ? : . , ; ( ) [ ] { } ^ ~ & | + - * / % @ \\ `");
  std::vector<SQInteger> expect = {TK_3WAYSCMP, TK_USHIFTR, TK_SHIFTR, TK_SHIFTL, TK_LE, TK_GE, TK_NEWSLOT, TK_EQ, TK_NE, TK_AND,
    TK_OR, TK_NULLGETSTR, TK_NULLCOALESCE, TK_NULLGETOBJ, TK_NULLCALL, TK_INEXPR_ASSIGNMENT, TK_DOUBLE_COLON, TK_VARPARAMS,
    TK_PLUSPLUS, TK_MINUSMINUS, TK_PLUSEQ, TK_MINUSEQ, TK_MULEQ, TK_DIVEQ, TK_MODEQ, '<', '>', '=', '!', '?', ':', '.', ',', ';',
    '(', ')', '[', ']', '{', '}', '^', '~', '&', '|', '+', '-', '*', '/', '%', '@', '\\', '`'};
  // Must be an ASSERT, since the loop indexes expect by the positions of t.
  ASSERT_EQ(t.size(), expect.size());
  for (size_t i = 0; i < t.size(); i++)
    EXPECT_EQ(t[i].id, expect[i]) << i;
}

TEST_F(LexerTest, HighBytesAreTheirOwnTokens)
{
  // The reader delivers these bytes as -61 and -87, yet the ids must come back as the unsigned
  // values 195 and 169.
  std::vector<Tok> t = lexAll("\xC3\xA9");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, 0xC3);
  EXPECT_EQ(t[1].id, 0xA9);
}

TEST_F(LexerTest, KeywordsAndIdentifiers)
{
  // A keyword must match the whole word, so whilex is an identifier. constructor has an id of its
  // own but still carries its text.
  std::vector<Tok> t = lexAll("while whilex _a1 constructor let not __FILE__ global");
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[0].id, TK_WHILE);
  EXPECT_EQ(t[1].id, TK_IDENTIFIER);
  EXPECT_EQ(t[1].text, "whilex");
  EXPECT_EQ(t[2].text, "_a1");
  EXPECT_EQ(t[3].id, TK_CONSTRUCTOR);
  EXPECT_EQ(t[3].text, "constructor");
  EXPECT_EQ(t[4].id, TK_LET);
  EXPECT_EQ(t[5].id, TK_NOT);
  EXPECT_EQ(t[6].id, TK___FILE__);
  EXPECT_EQ(t[7].id, TK_GLOBAL);

  // tokenToString needs an initialised lexer but no input, so the source is empty and lex() is
  // never called.
  Source src{""};
  SQLexer lx;
  lx.init(ss, Source::read, &src, throwingError, nullptr);
  EXPECT_STREQ(lx.tokenToString(TK_WHILE), "while");
  EXPECT_STREQ(lx.tokenToString(TK_LET), "let");
  EXPECT_EQ(lx.tokenToString(TK_IDENTIFIER), nullptr);
  // Operators have no entry even though their spelling is fixed, so callers must be ready for
  // nullptr.
  EXPECT_EQ(lx.tokenToString(TK_NE), nullptr);
}

TEST_F(LexerTest, CommentsAndNewlines)
{
  std::vector<Tok> t = lexAll("a // note\nb /* x\ny */ c\n\nd");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[1].prev, '\n');
  EXPECT_EQ(t[1].line, 2);
  EXPECT_EQ(t[2].prev, TK_IDENTIFIER); // a block comment over lines is no newline
  EXPECT_EQ(t[2].line, 3);
  EXPECT_EQ(t[3].prev, '\n');
  EXPECT_EQ(t[3].line, 5);
  // The five tokens are a, b, '*', '*' and '/'.
  EXPECT_EQ(lexAll("a /**/ b **/").size(), 5u); // "**/" is not a comment end outside a comment
  EXPECT_EQ(lexAll("/* a **/ b").size(), 1u);
}

TEST_F(LexerTest, Directives)
{
  // A space ends a directive's text once it has begun, but a space right after # is kept, as in "
  // strict".
  std::vector<Tok> t = lexAll("#strict\n#pos:12:4 # strict");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].id, TK_DIRECTIVE);
  EXPECT_EQ(t[0].text, "strict");
  EXPECT_EQ(t[1].text, "pos:12:4");
  EXPECT_EQ(t[1].prev, '\n');
  EXPECT_EQ(t[2].text, " strict");
  EXPECT_EQ(t[2].prev, TK_DIRECTIVE);
}

TEST_F(LexerTest, NulFromReaderEndsInput)
{
  // The explicit length keeps the NUL in the string; Source::read then returns 0 for it and b is
  // never reached.
  std::vector<Tok> t = lexAll(std::string("a\0b", 3));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].text, "a");
}

TEST_F(LexerTest, NulByteInTheSourceIsAnError)
{
  // what the source readers return for a NUL byte that is not the end
  struct WithNul
  {
    static SQInteger read(SQUserPointer up)
    {
      int &n = *static_cast<int *>(up);
      // SQ_LEXREAD_NUL lets a reader tell a NUL byte from the end of input, which is plain 0.
      return n++ == 0 ? 'a' : SQ_LEXREAD_NUL;
    }
  };
  int n = 0;
  SQLexer lx;
  std::string err;
  try
  {
    lx.init(ss, WithNul::read, &n, throwingError, nullptr);
    lx.lex();
  }
  catch (const LexError &e)
  {
    err = e.msg;
  }
  EXPECT_EQ(err, "NUL byte in text");
  EXPECT_EQ(lx._currentcolumn, 1);
}

TEST_F(LexerTest, InterpolationRewrite)
{
  std::vector<Tok> t = lexAll("\n\n$\"a{x}b{y+1}c\" z");
  std::string joined;
  for (const Tok &k : t)
  {
    // Puts the tokens back into source form so that the whole rewrite is compared as one string.
    if (k.id == TK_STRING_LITERAL)
      joined += "\"" + k.text + "\"";
    else if (k.id == TK_IDENTIFIER)
      joined += k.text;
    else if (k.id == TK_INTEGER)
      joined += std::to_string(k.n);
    else if (k.id == TK_DIRECTIVE)
      joined += "#" + k.text + " ";
    else
      joined += char(k.id);
  }
  EXPECT_EQ(joined, "\"a{0}b{1}c\".subst((#pos:3:3 x),(#pos:3:7 y+1))#pos:3:13 z");
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front().prev, TK_READER_MACRO); // the $ counts as a token
  EXPECT_EQ(t[1].prev, TK_STRING_LITERAL);
}

TEST_F(LexerTest, InterpolationEscapesAndQuotes)
{
  std::vector<Tok> t = lexAll("$\"a\\{b\\}\"");
  // Escaped braces are literal text, and without an expression no .subst call is added.
  ASSERT_EQ(t.size(), 2u); // the string and the closing position directive
  EXPECT_EQ(t[0].text, "a{b}");
  EXPECT_EQ(t[1].id, TK_DIRECTIVE);

  // braces inside a quoted part of the expression neither open nor close
  t = lexAll("$\"{f(\"}\")}\"");
  ASSERT_GE(t.size(), 1u);
  EXPECT_EQ(t[0].text, "{0}");
  // The literal "}" must come out as a string token of the argument, which shows that the
  // expression was not cut at that brace.
  bool sawInner = false;
  for (const Tok &k : t)
    if (k.id == TK_STRING_LITERAL && k.text == "}")
      sawInner = true;
  EXPECT_TRUE(sawInner);

  // An empty expression is accepted: errorOf returns no text.
  EXPECT_EQ(errorOf("$\"{}\""), "");
}

} // namespace
