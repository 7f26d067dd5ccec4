// The script tokenizer. An out-of-range float literal becomes an infinity, never an undefined narrowing;
// identifiers are looked up in place, without a string object each.
#include "lorrow/sqlexer.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"

namespace
{
// Turns script text, read one character at a time through a callback, into tokens for the
// compiler. _currdata holds the one character of lookahead: init() loads the first, and each
// reading method leaves it on the first character it did not use. lex() drives scan(), which hands
// words, numbers and strings to their readers; these put values into _svalue, _nvalue or _fvalue.
// An interpolated string is rewritten as ordinary script text, and lex() swaps the read callback
// to run that text before going back to the source.
struct KeywordDef
{
  const SQChar *text;
  SQInteger id;
};
const KeywordDef keyword_defs[] = {{"while", TK_WHILE}, {"do", TK_DO}, {"if", TK_IF}, {"else", TK_ELSE}, {"break", TK_BREAK},
  {"continue", TK_CONTINUE}, {"return", TK_RETURN}, {"null", TK_NULL}, {"function", TK_FUNCTION}, {"local", TK_LOCAL},
  {"for", TK_FOR}, {"foreach", TK_FOREACH}, {"in", TK_IN}, {"typeof", TK_TYPEOF}, {"base", TK_BASE}, {"delete", TK_DELETE},
  {"try", TK_TRY}, {"catch", TK_CATCH}, {"throw", TK_THROW}, {"clone", TK_CLONE}, {"yield", TK_YIELD}, {"resume", TK_RESUME},
  {"switch", TK_SWITCH}, {"case", TK_CASE}, {"default", TK_DEFAULT}, {"this", TK_THIS}, {"class", TK_CLASS},
  {"extends", TK_EXTENDS}, {"constructor", TK_CONSTRUCTOR}, {"instanceof", TK_INSTANCEOF}, {"true", TK_TRUE}, {"false", TK_FALSE},
  {"static", TK_STATIC}, {"enum", TK_ENUM}, {"const", TK_CONST}, {"__LINE__", TK___LINE__}, {"__FILE__", TK___FILE__},
  {"rawcall", TK_RAWCALL}, {"global", TK_GLOBAL}, {"not", TK_NOT}, {"let", TK_LET}};
} // namespace

static SQTable *lexer_create_keywords(SQSharedState *ss)
{
  SQTable *t = SQTable::create(ss, 38);
  // The lexer keeps a raw pointer to the table, so it needs a counted reference of its own,
  // dropped by lexer_release_keywords().
  sqAddRefPtr(t);
  for (const KeywordDef &k : keyword_defs)
    t->newSlot(SQObjectRef(SQString::create(ss, k.text)), sqMakeInteger(k.id));
  return t;
}

static void lexer_release_keywords(SQTable *&t) { sqDropRefPtr(t); }

static SQAllocContext *lexer_alloc_ctx(SQSharedState *ss) { return ss->_alloc; }

// Walks the whole table, as it is keyed by text and not by token. The returned characters belong
// to the table's key, so they last as long as the table. A token that is not a keyword gives null.
static const SQChar *lexer_keyword_text(SQTable *t, SQInteger tok)
{
  if (!t)
    return nullptr;
  SQObjectRef key, val;
  SQObjectRef pos(SQInteger(0));
  SQInteger idx;
  while ((idx = t->next(false, pos, key, val)) != -1)
  {
    if (val._type == OT_INTEGER && sqInteger(val) == tok && key._type == OT_STRING)
      return sqString(key)->_val;
    pos = idx;
  }
  return nullptr;
}

// Probes the table with the bytes in place: no string object is made per identifier.
static SQInteger lexer_keyword_find(SQTable *t, const SQChar *s, SQInteger len)
{
  // The hash must be the one the table used for its string keys, or the probe would start in the
  // wrong chain.
  SQHash h = sqHashString(s, len);
  SQTable::_HashNode *n = &t->_nodes[h & t->_mask];
  do
  {
    if (n->key._type == OT_STRING)
    {
      SQString *ks = sqString(n->key);
      // Length is compared first, so "in" does not match "int" and memcmp stays inside both texts.
      if (ks->_len == len && memcmp(ks->_val, s, size_t(len)) == 0 && n->val._type == OT_INTEGER)
        return sqInteger(n->val);
    }
  } while ((n = n->next) != nullptr);
  return TK_IDENTIFIER;
}

static inline bool lex_isdigit(SQInteger c) { return c >= '0' && c <= '9'; }
static inline bool lex_isalpha(SQInteger c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static inline bool lex_isalnum(SQInteger c) { return lex_isdigit(c) || lex_isalpha(c); }
static inline bool lex_isxdigit(SQInteger c) { return lex_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
static inline bool lex_isodigit(SQInteger c) { return c >= '0' && c <= '7'; }
static inline SQInteger lex_hexval(SQInteger c)
{
  if (lex_isdigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

void SQLexBuffer::append(const SQChar *s) { append(s, (SQInteger)strlen(s)); }

// Doubles the capacity, starting at 4. The data may move, so pointers taken from data() before a
// push can be stale afterwards. Running out of memory ends the process.
void SQLexBuffer::grow()
{
  SQUnsignedInteger ncap = _cap ? _cap * 2 : 4;
  if (_ctx)
    _data = (SQChar *)sq_vm_realloc(_ctx, _data, _cap, ncap);
  else
    _data = (SQChar *)realloc(_data, ncap);
  if (!_data)
    abort();
  _cap = ncap;
}

void SQLexBuffer::release()
{
  if (_data)
  {
    // The allocator is given the capacity as the block size, so _cap must be exact until the block
    // is freed.
    if (_ctx)
      sq_vm_free(_ctx, _data, _cap);
    else
      free(_data);
  }
  _data = nullptr;
  _size = _cap = 0;
}

SQLexer::~SQLexer() { lexer_release_keywords(_keywords); }

void SQLexer::init(SQSharedState *ss, SQLexReadFunc rg, SQUserPointer up, SQLexErrorFunc efunc, void *ed)
{
  _sharedstate = ss;
  _errfunc = efunc;
  _errtarget = ed;
  SQAllocContext *ctx = lexer_alloc_ctx(ss);
  _longstr.setAllocator(ctx);
  _macrobuf.setAllocator(ctx);
  _macroargs.setAllocator(ctx);
  lexer_release_keywords(_keywords);
  _keywords = lexer_create_keywords(ss);

  // Clears a macro left open by an earlier run; with _saved_readf still set, the next interpolated
  // string would be refused as recursion.
  _macro_active = false;
  _saved_readf = nullptr;
  _saved_up = nullptr;
  _saved_currdata = 0;
  _saved_eof = false;
  _macrobuf.clear();
  _macroargs.clear();
  _longstr.clear();
  _macro_pos = 0;

  _readf = rg;
  _up = up;
  _prevtoken = -1;
  _curtoken = 0;
  _currentline = 1;
  _lasttokenline = 1;
  _currentcolumn = 0;
  _svalue = nullptr;
  _nvalue = 0;
  _fvalue = 0;
  _reached_eof = false;
  // the first read does not count as a column
  next();
  _currentcolumn = 0;
}

void SQLexer::error(const SQChar *msg)
{
  _errfunc(_errtarget, msg);
  abort(); // the error function never returns
}

// Moves the lookahead on by one character. A 0 from the reader means the end and is remembered,
// and _currdata then stays 0. A real NUL byte has its own code, so it is reported and not mistaken
// for the end.
void SQLexer::next()
{
  SQInteger t = 0;
  // a reader is not asked again once it has reported the end
  if (!_reached_eof)
    t = _readf(_up);
  _currentcolumn++;
  if (t == SQ_LEXREAD_NUL)
    error("NUL byte in text");
  if (t > 255)
    error("Invalid character");
  if (t != 0)
  {
    _currdata = (SQChar)t;
    return;
  }
  _currdata = 0;
  _reached_eof = true;
}

const SQChar *SQLexer::tokenToString(SQInteger tok) { return lexer_keyword_text(_keywords, tok); }

SQInteger SQLexer::keywordLookup(const SQChar *s, SQInteger len) { return lexer_keyword_find(_keywords, s, len); }

void SQLexer::lexBlockComment()
{
  for (;;)
  {
    switch (_currdata)
    {
      case '*':
        next();
        if (_currdata == '/')
        {
          next();
          return;
        }
        continue;
      case '\n':
        _currentline++;
        next();
        continue;
      case 0: error("missing \"*/\" in comment");
      default: next();
    }
  }
}

// Stops on the newline without consuming it, so scan() still counts the line.
void SQLexer::lexLineComment()
{
  do
  {
    next();
  } while (_currdata != '\n' && _currdata != 0);
}

SQInteger SQLexer::returnToken(SQInteger t)
{
  _prevtoken = _curtoken;
  _curtoken = t;
  return t;
}

// Returns the next token, 0 at the end of the source. Reader macros are dealt with here and do not
// reach the caller as tokens.
SQInteger SQLexer::lex()
{
  for (;;)
  {
    SQInteger tk = scan();
    if (tk == TK_READER_MACRO)
    {
      if (!readReaderMacro())
        return 0;
      // The lookahead still holds the closing quote of the macro; this replaces it with the first
      // character of the generated text.
      next();
      continue;
    }
    // The end reached is that of the generated text, not of the source, so the source's reader and
    // end flag come back and scanning goes on.
    if (tk == 0 && _macro_active)
    {
      _readf = _saved_readf;
      _up = _saved_up;
      _reached_eof = _saved_eof;
      _saved_readf = nullptr;
      _saved_up = nullptr;
      _saved_currdata = 0;
      _macro_active = false;
      // The character saved with the reader was the closing quote, already used, so a fresh one is
      // read. Clearing _saved_readf above is what allows the next macro.
      next();
      continue;
    }
    return tk;
  }
}

SQInteger SQLexer::scan()
{
  // Taken before blanks and newlines are skipped, so it is the line where the previous token
  // ended.
  _lasttokenline = _currentline;
  while (_currdata != 0)
  {
    switch (_currdata)
    {
      case '\t':
      case '\r':
      case ' ': next(); continue;
      case '\n':
        _currentline++;
        // A newline is not returned as a token, but it is recorded as the current one. The next
        // token then finds '\n' in _prevtoken, which shows that it began on a new line.
        _prevtoken = _curtoken;
        _curtoken = '\n';
        next();
        _currentcolumn = 1;
        continue;
      case '/':
        next();
        switch (_currdata)
        {
          case '*':
            next();
            lexBlockComment();
            continue;
          case '/': lexLineComment(); continue;
          case '=': next(); return returnToken(TK_DIVEQ);
          default: return returnToken('/');
        }
      case '=':
        next();
        if (_currdata != '=')
          return returnToken('=');
        next();
        return returnToken(TK_EQ);
      case '<':
        next();
        switch (_currdata)
        {
          case '=':
            next();
            // Longest match first: "<=>" is one token, "<=" another, and any other character after
            // "<=" stays in the lookahead.
            if (_currdata == '>')
            {
              next();
              return returnToken(TK_3WAYSCMP);
            }
            return returnToken(TK_LE);
          case '-': next(); return returnToken(TK_NEWSLOT);
          case '<': next(); return returnToken(TK_SHIFTL);
        }
        return returnToken('<');
      case '>':
        next();
        if (_currdata == '=')
        {
          next();
          return returnToken(TK_GE);
        }
        if (_currdata == '>')
        {
          next();
          if (_currdata == '>')
          {
            next();
            return returnToken(TK_USHIFTR);
          }
          return returnToken(TK_SHIFTR);
        }
        return returnToken('>');
      case '!':
        next();
        if (_currdata != '=')
          return returnToken('!');
        next();
        return returnToken(TK_NE);
      case '@':
      {
        next();
        if (_currdata == '"')
        {
          SQInteger stype = readString('"', true, false);
          if (stype == -1)
            error("error parsing the string");
          return returnToken(stype);
        }
        if (_currdata == '@')
        {
          next();
          // Whatever character follows the second @ serves as the delimiter of the docstring.
          SQInteger stype = readString((unsigned char)_currdata, true, true);
          if (stype == -1)
            error("error parsing docstring");
          return returnToken(TK_DOCSTRING);
        }
        return returnToken('@');
      }
      case '"':
      case '\'':
      {
        SQInteger stype = readString((unsigned char)_currdata, false, false);
        // -1 comes back when the text ends right after the opening quote; later failures are
        // reported inside readString().
        if (stype == -1)
          error("error parsing the string");
        return returnToken(stype);
      }
      case '#':
      {
        next();
        SQInteger t = readDirective();
        if (t == -1)
          error("error parsing directive");
        return returnToken(t);
      }
      case '$': next(); return returnToken(TK_READER_MACRO);
      case '{':
      case '}':
      case '(':
      case ')':
      case '[':
      case ']':
      case ';':
      case ',':
      case '^':
      case '~':
      {
        SQInteger ret = (unsigned char)_currdata;
        next();
        return returnToken(ret);
      }
      case '?':
        next();
        switch (_currdata)
        {
          case '(': next(); return returnToken(TK_NULLCALL);
          case '.': next(); return returnToken(TK_NULLGETSTR);
          case '?': next(); return returnToken(TK_NULLCOALESCE);
          case '[': next(); return returnToken(TK_NULLGETOBJ);
        }
        return returnToken('?');
      case '.':
        next();
        if (_currdata != '.')
          return returnToken('.');
        next();
        if (_currdata != '.')
          error("invalid token '..'");
        next();
        return returnToken(TK_VARPARAMS);
      case '&':
        next();
        if (_currdata != '&')
          return returnToken('&');
        next();
        return returnToken(TK_AND);
      case '|':
        next();
        if (_currdata != '|')
          return returnToken('|');
        next();
        return returnToken(TK_OR);
      case ':':
        next();
        if (_currdata == ':')
        {
          next();
          return returnToken(TK_DOUBLE_COLON);
        }
        if (_currdata == '=')
        {
          next();
          return returnToken(TK_INEXPR_ASSIGNMENT);
        }
        return returnToken(':');
      case '*':
        next();
        if (_currdata == '=')
        {
          next();
          return returnToken(TK_MULEQ);
        }
        return returnToken('*');
      case '%':
        next();
        if (_currdata == '=')
        {
          next();
          return returnToken(TK_MODEQ);
        }
        return returnToken('%');
      case '-':
        next();
        if (_currdata == '=')
        {
          next();
          return returnToken(TK_MINUSEQ);
        }
        if (_currdata == '-')
        {
          next();
          return returnToken(TK_MINUSMINUS);
        }
        return returnToken('-');
      case '+':
        next();
        if (_currdata == '=')
        {
          next();
          return returnToken(TK_PLUSEQ);
        }
        if (_currdata == '+')
        {
          next();
          return returnToken(TK_PLUSPLUS);
        }
        return returnToken('+');
      default:
      {
        // Unsigned, so bytes from 128 up do not look like control characters and are returned as
        // tokens of their own value.
        SQInteger c = (unsigned char)_currdata;
        if (lex_isdigit(c))
          return returnToken(readNumber());
        if (lex_isalpha(c) || c == '_')
          return returnToken(readId());
        if (c < 32 || c == 127)
          error("unexpected character(control)");
        next();
        return returnToken(c);
      }
    }
  }
  return 0;
}

// Reads a word and looks it up as a keyword. The length is taken before the terminator is added,
// as the look-up compares lengths.
SQInteger SQLexer::readId()
{
  _longstr.clear();
  do
  {
    _longstr.push(_currdata);
    next();
  } while (lex_isalnum((unsigned char)_currdata) || _currdata == '_');
  SQInteger len = _longstr.size();
  _longstr.push('\0');
  SQInteger res = keywordLookup(_longstr.data(), len);
  // "constructor" keeps its text as well, so it can also serve as a name. _svalue points into
  // _longstr, which the next word, string or number overwrites, so the caller must use or copy it
  // first.
  if (res == TK_IDENTIFIER || res == TK_CONSTRUCTOR)
    _svalue = _longstr.data();
  return res;
}

// Appends a code point as one to four bytes. 0x20AC falls below 0x10000 and gives E2 82 AC. Values
// from 0x110000 up append nothing.
void SQLexer::addUtf8(SQUnsignedInteger ch)
{
  if (ch < 0x80)
    _longstr.push((SQChar)ch);
  else if (ch < 0x800)
  {
    _longstr.push((SQChar)(0xC0 | (ch >> 6)));
    _longstr.push((SQChar)(0x80 | (ch & 0x3F)));
  }
  else if (ch < 0x10000)
  {
    _longstr.push((SQChar)(0xE0 | (ch >> 12)));
    _longstr.push((SQChar)(0x80 | ((ch >> 6) & 0x3F)));
    _longstr.push((SQChar)(0x80 | (ch & 0x3F)));
  }
  else if (ch < 0x110000)
  {
    _longstr.push((SQChar)(0xF0 | (ch >> 18)));
    _longstr.push((SQChar)(0x80 | ((ch >> 12) & 0x3F)));
    _longstr.push((SQChar)(0x80 | ((ch >> 6) & 0x3F)));
    _longstr.push((SQChar)(0x80 | (ch & 0x3F)));
  }
}

// Must be called with the lookahead on the opening delimiter, which the first next() skips. Plain
// strings decode escapes and refuse newlines; verbatim ones keep backslashes and newlines as they
// are. The result is left in _svalue, or in _nvalue for a character constant.
SQInteger SQLexer::readString(SQInteger ndelim, bool verbatim, bool docstring)
{
  _longstr.clear();
  next();
  if (_currdata == 0)
    return -1;
  for (;;)
  {
    SQInteger c = (unsigned char)_currdata;
    if (c == ndelim)
    {
      next();
      // A doubled quote stands for one quote in a verbatim string: @"a""b" yields a"b.
      if (verbatim && _currdata == '"')
      {
        _longstr.push('"');
        next();
        continue;
      }
      break;
    }
    switch (c)
    {
      case 0: error("unfinished string");
      case '\n':
        if (!verbatim)
          error("newline in a constant");
        _longstr.push(_currdata);
        next();
        _currentline++;
        break;
      case '\\':
        if (verbatim)
        {
          _longstr.push('\\');
          next();
          break;
        }
        next();
        switch (_currdata)
        {
          case 'x':
          case 'u':
          case 'U':
          {
            int maxdigits = _currdata == 'x' ? 2 : (_currdata == 'u' ? 4 : 8);
            bool isx = _currdata == 'x';
            next();
            if (!lex_isxdigit((unsigned char)_currdata))
              error("hexadecimal number expected");
            SQUnsignedInteger val = 0;
            // Fewer digits than the maximum are accepted: \x4g is the byte 4 followed by the
            // letter g.
            for (int n = 0; n < maxdigits && lex_isxdigit((unsigned char)_currdata); n++)
            {
              val = val * 16 + (SQUnsignedInteger)lex_hexval((unsigned char)_currdata);
              next();
            }
            if (isx)
              _longstr.push((SQChar)val);
            else
              addUtf8(val);
            break;
          }
          case 't':
            _longstr.push('\t');
            next();
            break;
          case 'a':
            _longstr.push('\a');
            next();
            break;
          case 'b':
            _longstr.push('\b');
            next();
            break;
          case 'n':
            _longstr.push('\n');
            next();
            break;
          case 'r':
            _longstr.push('\r');
            next();
            break;
          case 'v':
            _longstr.push('\v');
            next();
            break;
          case 'f':
            _longstr.push('\f');
            next();
            break;
          case '0':
            _longstr.push('\0');
            next();
            break;
          case '\\':
            _longstr.push('\\');
            next();
            break;
          case '"':
            _longstr.push('"');
            next();
            break;
          case '\'':
            _longstr.push('\'');
            next();
            break;
          default: error("unrecognised escaper char");
        }
        break;
      default: _longstr.push(_currdata); next();
    }
  }
  SQInteger len = _longstr.size();
  _longstr.push('\0');
  // Single quotes make an integer, except for a docstring, which stays text whatever its
  // delimiter.
  if (ndelim == '\'' && !docstring)
  {
    if (len == 0)
      error("empty constant");
    // The length is in bytes, so a character that takes several bytes in UTF-8 is refused.
    if (len > 1)
      error("constant too long");
    // The byte is read as signed: 'a' gives 97 and '\xFF' gives -1.
    _nvalue = (SQInteger)(signed char)_longstr.data()[0];
    return TK_INTEGER;
  }
  _svalue = _longstr.data();
  return TK_STRING_LITERAL;
}

// skips underscores between the digits of a number
#define LEX_NEXT_DIGIT() \
  do \
  { \
    next(); \
  } while (_currdata == '_')

// Gathers the digits in _longstr without prefix and underscores, then converts them by the kind
// found. A sign is not part of the number; scan() returns it as a separate token.
SQInteger SQLexer::readNumber()
{
  enum
  {
    TINT,
    TFLOAT,
    THEX,
    TOCTAL,
    TSCIENTIFIC
  };
  SQInteger type = TINT;
  SQInteger firstchar = (unsigned char)_currdata;
  _longstr.clear();
  LEX_NEXT_DIGIT();
  // The first character was consumed above, so the lookahead decides: x after 0 means hexadecimal,
  // an octal digit after 0 means octal (017 is 15), and the rest, such as 0 or 0.5, goes the
  // decimal way.
  if (firstchar == '0' && (_currdata == 'x' || _currdata == 'X'))
  {
    type = THEX;
    LEX_NEXT_DIGIT();
    while (lex_isxdigit((unsigned char)_currdata))
    {
      _longstr.push(_currdata);
      LEX_NEXT_DIGIT();
    }
    // 16 hexadecimal digits are 64 bits; more could not be held.
    if (_longstr.size() > 16)
      error("too many digits for an Hex number");
  }
  else if (firstchar == '0' && lex_isodigit((unsigned char)_currdata))
  {
    type = TOCTAL;
    while (lex_isodigit((unsigned char)_currdata))
    {
      _longstr.push(_currdata);
      LEX_NEXT_DIGIT();
    }
    if (lex_isdigit((unsigned char)_currdata))
      error("invalid octal number");
  }
  else
  {
    _longstr.push((SQChar)firstchar);
    while (_currdata == '.' || lex_isdigit((unsigned char)_currdata) || _currdata == 'e' || _currdata == 'E')
    {
      if (_currdata == '.')
        type = TFLOAT;
      if (_currdata == 'e' || _currdata == 'E')
      {
        type = TSCIENTIFIC;
        _longstr.push(_currdata);
        LEX_NEXT_DIGIT();
        if (_currdata == '+' || _currdata == '-')
        {
          _longstr.push(_currdata);
          LEX_NEXT_DIGIT();
        }
        // The first exponent digit is only checked here and is stored by the push below. For 1e5
        // the buffer goes from "1" to "1e" to "1e5".
        if (!lex_isdigit((unsigned char)_currdata))
          error("exponent expected");
      }
      _longstr.push(_currdata);
      LEX_NEXT_DIGIT();
    }
  }
  SQInteger len = _longstr.size();
  _longstr.push('\0');
  const SQChar *s = _longstr.data();
  SQUnsignedInteger val = 0;
  switch (type)
  {
    case TSCIENTIFIC:
    case TFLOAT:
    {
      // out-of-range doubles become infinities (a plain narrowing would be undefined);
      // values within half an ulp above FLT_MAX still round down to it
      double d = strtod(s, nullptr);
      // FLT_MAX is 2^128 - 2^104, and the next step would be 2^128, so half the gap is 2^103. A
      // value exactly at this midpoint rounds to infinity, hence the >= below.
      const double overflowAt = double(FLT_MAX) + ldexp(1.0, 103);
      if (d >= overflowAt)
        _fvalue = HUGE_VALF;
      else if (d <= -overflowAt)
        _fvalue = -HUGE_VALF;
      else if (d > FLT_MAX)
        _fvalue = FLT_MAX;
      else if (d < -FLT_MAX)
        _fvalue = -FLT_MAX;
      else
        _fvalue = (SQFloat)d;
      return TK_FLOAT;
    }
    case TINT:
      // The sum is unsigned, so a literal that is too large wraps around instead of causing
      // undefined signed overflow.
      for (SQInteger i = 0; i < len; i++)
        val = val * 10 + (SQUnsignedInteger)(s[i] - '0');
      break;
    case THEX:
      for (SQInteger i = 0; i < len; i++)
        val = val * 16 + (SQUnsignedInteger)lex_hexval((unsigned char)s[i]);
      break;
    case TOCTAL:
      for (SQInteger i = 0; i < len; i++)
        val = val * 8 + (SQUnsignedInteger)(s[i] - '0');
      break;
  }
  _nvalue = (SQInteger)val;
  return TK_INTEGER;
}

// Reads the word after #, which the caller has already skipped. The first character is taken
// whatever it is; the accepted set after that includes ':' and '-', so position directives stay in
// one piece.
SQInteger SQLexer::readDirective()
{
  _longstr.clear();
  _longstr.push(_currdata);
  if (_currdata == 0)
    return -1;
  next();
  while (lex_isalnum((unsigned char)_currdata) || _currdata == '-' || _currdata == ':' || _currdata == '_')
  {
    _longstr.push(_currdata);
    next();
  }
  _longstr.push('\0');
  _svalue = _longstr.data();
  return TK_DIRECTIVE;
}

void SQLexer::appendPosDirective(SQLexBuffer &buf)
{
  char tmp[64];
  snprintf(tmp, sizeof(tmp), "#pos:%lld:%lld ", (long long)_currentline, (long long)(_currentcolumn - 1));
  buf.append(tmp);
}

// Rewrites the string after $ as a call of subst on a plain string. $"a{x}b" becomes
// "a{0}b".subst((x)), with a position directive before x and another at the end. _macrobuf
// collects the text and _macroargs the expressions, and both are joined once the closing quote is
// found.
bool SQLexer::readReaderMacro()
{
  // The saved reader is set while generated text is being read, so a $ string inside an
  // interpolated expression ends up here.
  if (_saved_readf)
    error("recursion in reader macro");
  if (_currdata != '"')
    error("expected string");

  _macro_active = true;
  _macrobuf.clear();
  _macroargs.clear();
  _macrobuf.push('"');

  int depth = 0;  // 0: in the text, 1 and more: inside an expression
  int groups = 0; // open ( and [ inside the expression
  int argindex = 0;
  SQChar quote = 0; // quote open inside the expression
  bool escaped = false;
  bool slash = false; // unquoted '/' just seen inside the expression

  for (;;)
  {
    SQChar prev = _currdata;
    if (prev == 0)
      break;
    next();
    SQChar c = _currdata;
    if (c == 0)
      break;
    // An escape lasts for exactly one character. In "\\" the second backslash is itself escaped
    // and so does not escape what follows.
    bool isEscaped = escaped;
    escaped = (c == '\\' && !isEscaped);
    if (c == '\n')
    {
      _currentline++;
      _currentcolumn = 1;
    }
    SQLexBuffer &out = depth == 0 ? _macrobuf : _macroargs;
    if (isEscaped)
    {
      slash = false;
      // The backslash was already stored, and it is removed again because readString() knows no
      // escape for braces.
      if (c == '{' || c == '}')
        out.popBack();
      out.push(c);
      continue;
    }
    if (depth == 0)
    {
      if (c == '{')
      {
        // Arguments are separated by commas, and each sits in its own parentheses so that an
        // expression stays one argument.
        if (!_macroargs.empty())
          _macroargs.push(',');
        _macroargs.push('(');
        appendPosDirective(_macroargs);
        depth = 1;
        continue;
      }
      if (c == '}')
        error("in brace order");
      _macrobuf.push(c);
      if (c == '"')
        break;
      continue;
    }
    // Braces, brackets and slashes count only outside quotes, so the expression in {f("}")} ends
    // at the second closing brace.
    if (quote == 0)
    {
      // Two characters are needed to recognise a comment, so a lone slash still works as division.
      if (slash && (c == '*' || c == '/'))
        error("comments inside interpolated string are not supported");
      slash = (c == '/');
      if (c == '{')
        depth++;
      else if (c == '}')
      {
        if (depth > 1)
          depth--;
        else
        {
          // An expression may not end inside an open group, as in {f(a}; its closing parenthesis
          // would otherwise be taken from the generated call.
          if (groups != 0)
            error("in brace order");
          _macroargs.push(')');
          char tmp[32];
          // Placeholders are numbered from 0 in the order of the expressions, matching the
          // argument order of the call.
          snprintf(tmp, sizeof(tmp), "{%d}", argindex);
          _macrobuf.append(tmp);
          argindex++;
          depth = 0;
          continue;
        }
      }
      else if (c == '(' || c == '[')
        groups++;
      else if (c == ')' || c == ']')
        groups--;
      else if (c == '"' || c == '\'')
        quote = c;
      _macroargs.push(c);
      continue;
    }
    if (c == quote)
      quote = 0;
    slash = false;
    _macroargs.push(c);
  }

  // Without expressions no call is added, and the string is read back as a plain one.
  if (_macroargs.empty() && argindex != 0)
    error("no params collected for string interpolation");
  if (!_macroargs.empty())
  {
    _macrobuf.append(".subst(");
    _macrobuf.append(_macroargs.data(), _macroargs.size());
    _macrobuf.push(')');
  }
  appendPosDirective(_macrobuf);
  // macroReader() takes this terminator as the end of the text.
  _macrobuf.push('\0');

  _saved_readf = _readf;
  _saved_up = _up;
  _saved_currdata = _currdata;
  // The source may have ended right behind the closing quote. The flag is kept for the way back
  // and cleared below, since next() would otherwise not ask the new reader at all.
  _saved_eof = _reached_eof;
  _macro_pos = 0;
  _readf = macroReader;
  _up = this;
  _reached_eof = false;
  return true;
}

// Feeds the generated text to next() in place of the source. At the terminator it returns 0
// without moving on, so repeated calls stay at the end. _macrobuf must not change until lex() has
// restored the source's reader.
SQInteger SQLexer::macroReader(SQUserPointer up)
{
  SQLexer *lx = (SQLexer *)up;
  SQChar c = lx->_macrobuf.data()[lx->_macro_pos];
  if (c == 0)
    return 0;
  lx->_macro_pos++;
  return (SQInteger)c;
}
