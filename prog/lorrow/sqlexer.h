// Tokenizer of the script compiler.
#pragma once

#include "lorrow/lorrow.h"

// Token ids seen by the parser; single-character tokens are their character code.
enum SQTokenId : SQInteger
{
  // Named ids start at 258, past the range of an 8-bit character code, so none of them can be
  // mistaken for a single-character token.
  TK_IDENTIFIER = 258,
  TK_STRING_LITERAL = 259,
  TK_INTEGER = 260,
  TK_FLOAT = 261,
  TK_BASE = 262,
  TK_DELETE = 263,
  TK_EQ = 264,
  TK_NE = 265,
  TK_LE = 266,
  TK_GE = 267,
  TK_SWITCH = 268,
  TK_AND = 270,
  TK_OR = 271,
  TK_IF = 272,
  TK_ELSE = 273,
  TK_WHILE = 274,
  TK_BREAK = 275,
  TK_FOR = 276,
  TK_DO = 277,
  TK_NULL = 278,
  TK_FOREACH = 279,
  TK_IN = 280,
  TK_NEWSLOT = 281,
  TK_LOCAL = 283,
  TK_CLONE = 284,
  TK_FUNCTION = 285,
  TK_RETURN = 286,
  TK_TYPEOF = 287,
  TK_PLUSEQ = 289,
  TK_MINUSEQ = 290,
  TK_CONTINUE = 291,
  TK_YIELD = 292,
  TK_TRY = 293,
  TK_CATCH = 294,
  TK_THROW = 295,
  TK_SHIFTL = 296,
  TK_SHIFTR = 297,
  TK_RESUME = 298,
  TK_DOUBLE_COLON = 299,
  TK_CASE = 300,
  TK_DEFAULT = 301,
  TK_THIS = 302,
  TK_PLUSPLUS = 303,
  TK_MINUSMINUS = 304,
  TK_3WAYSCMP = 305,
  TK_USHIFTR = 306,
  TK_CLASS = 307,
  TK_EXTENDS = 308,
  TK_CONSTRUCTOR = 310,
  TK_INSTANCEOF = 311,
  TK_VARPARAMS = 312,
  TK___LINE__ = 313,
  TK___FILE__ = 314,
  TK_TRUE = 315,
  TK_FALSE = 316,
  TK_MULEQ = 317,
  TK_DIVEQ = 318,
  TK_MODEQ = 319,
  TK_STATIC = 322,
  TK_ENUM = 323,
  TK_CONST = 324,
  TK_RAWCALL = 325,
  TK_NULLGETSTR = 326,
  TK_NULLGETOBJ = 327,
  TK_NULLCOALESCE = 328,
  TK_NULLCALL = 329,
  TK_DOCSTRING = 330,
  TK_GLOBAL = 331,
  TK_DIRECTIVE = 332,
  TK_READER_MACRO = 333,
  TK_NOT = 334,
  TK_INEXPR_ASSIGNMENT = 335,
  TK_LET = 336,
};

// Never returns: the compiler leaves the compilation from here.
typedef void (*SQLexErrorFunc)(void *target, const SQChar *msg);

// Growable byte buffer on the VM allocator: starts at 4 bytes, doubles when full.
class SQLexBuffer
{
public:
  SQLexBuffer() = default;
  // Copying is disabled because two buffers holding the same _data would both release it in their
  // destructors.
  SQLexBuffer(const SQLexBuffer &) = delete;
  SQLexBuffer &operator=(const SQLexBuffer &) = delete;
  ~SQLexBuffer() { release(); }

  // Set this before the first push and keep it while the buffer holds memory: the allocator needs
  // the same context and the exact size to free a block.
  void setAllocator(SQAllocContext *ctx) { _ctx = ctx; }
  // An empty buffer has _size and _cap both 0, so the first push already allocates. With 4 bytes
  // stored, the fifth push grows the buffer to 8 before it writes. Growing may move the bytes, so
  // a pointer taken from data() is good only until the next push.
  void push(SQChar c)
  {
    if (_size == _cap)
      grow();
    _data[_size++] = c;
  }
  // The source must not lie inside this buffer, since a push halfway through may move it. A count
  // of zero or less appends nothing.
  void append(const SQChar *s, SQInteger n)
  {
    for (SQInteger i = 0; i < n; i++)
      push(s[i]);
  }
  void append(const SQChar *s);
  // Keeps the memory and the capacity, so refilling to the same length allocates nothing.
  void clear() { _size = 0; }
  void release();
  SQInteger size() const { return (SQInteger)_size; }
  bool empty() const { return _size == 0; }
  // Null until something is pushed. No terminator is added, so a caller that needs a C string has
  // to push the zero itself.
  SQChar *data() { return _data; }
  const SQChar *data() const { return _data; }
  // Needs a non-empty buffer: _size is unsigned, and 0 - 1 wraps to a huge index.
  SQChar back() const { return _data[_size - 1]; }
  // Needs a non-empty buffer as well. A wrapped _size would no longer equal _cap, and the next
  // push would skip grow().
  void popBack() { _size--; }

private:
  void grow();
  SQAllocContext *_ctx = nullptr;
  SQChar *_data = nullptr;
  SQUnsignedInteger _size = 0;
  SQUnsignedInteger _cap = 0;
};

struct SQLexer
{
  SQLexer() = default;
  SQLexer(const SQLexer &) = delete;
  SQLexer &operator=(const SQLexer &) = delete;
  ~SQLexer();

  // Has to come before lex(), as the reader and the error handler are null until they are supplied
  // here.
  void init(SQSharedState *ss, SQLexReadFunc rg, SQUserPointer up, SQLexErrorFunc efunc, void *ed);
  SQInteger lex();
  const SQChar *tokenToString(SQInteger tok);

  SQInteger _curtoken = 0;
  SQTable *_keywords = nullptr;
  bool _reached_eof = false;

  // string interpolation: the rewritten text replaces the reader until it is used up
  bool _macro_active = false;
  // The _saved fields mirror _readf, _up, _currdata and _reached_eof. There is one slot for each,
  // so only one outer reader can be held at a time.
  SQLexReadFunc _saved_readf = nullptr;
  SQUserPointer _saved_up = nullptr;
  SQChar _saved_currdata = 0;
  bool _saved_eof = false;
  SQLexBuffer _macrobuf;
  SQLexBuffer _macroargs;
  SQInt32 _macro_pos = 0;

  // -1 is neither a character code nor a token id, so it can stand for no token before the first
  // one.
  SQInteger _prevtoken = -1;
  SQInteger _currentline = 1;
  SQInteger _lasttokenline = 1;
  SQInteger _currentcolumn = 0;
  const SQChar *_svalue = nullptr;
  SQInteger _nvalue = 0;
  SQFloat _fvalue = 0;
  SQLexReadFunc _readf = nullptr;
  SQUserPointer _up = nullptr;
  SQChar _currdata = 0;
  SQSharedState *_sharedstate = nullptr;
  SQLexBuffer _longstr;
  SQLexErrorFunc _errfunc = nullptr;
  void *_errtarget = nullptr;

private:
  // The noreturn promise rests on the error handler never coming back.
  [[noreturn]] void error(const SQChar *msg);
  void next();
  SQInteger scan();
  SQInteger returnToken(SQInteger t);
  SQInteger readId();
  SQInteger readNumber();
  SQInteger readString(SQInteger ndelim, bool verbatim, bool docstring);
  SQInteger readDirective();
  bool readReaderMacro();
  void appendPosDirective(SQLexBuffer &buf);
  void lexBlockComment();
  void lexLineComment();
  void addUtf8(SQUnsignedInteger ch);
  SQInteger keywordLookup(const SQChar *s, SQInteger len);
  // Static because SQLexReadFunc is a plain function pointer without an object; its state has to
  // arrive through up.
  static SQInteger macroReader(SQUserPointer up);
};
