// String and number default delegates, and the string workers shared with the string library.
#include "lorrow/sqbaselib.h"

#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// Implements the script methods of strings and numbers, including parsing, searching, case
// conversion, substitution, joining, splitting and escaping. String natives read their source from
// the stack and push a new string or, where nothing changes, often the original one. Workers that
// take a stack index are shared with the string library, and the delegate natives call them with
// index 1, where `this` lies. Two registration tables at the end of their sections connect the
// script names with the natives and state the argument types these rely on.
static SQString *thisString(SQVM *v, SQInteger idx = 1) { return sqString(v->stackAt(idx)); }

static void pushText(SQVM *v, const std::string &s) { sq_pushstring(v, s.data(), SQInteger(s.size())); }

// ---- number parsing ----

static bool parseNumberText(const SQChar *s, SQInteger base, SQObjectRef &res)
{
  // A point marks the text as a float, and so does an e, unless the base is 14 or higher, where e
  // may be a digit. "1e2" is therefore 100.0 in base 10 but the integer 482 in base 16.
  bool isfloat = false;
  for (const SQChar *p = s; *p; p++)
    if (*p == '.' || (base < 14 && (*p == 'e' || *p == 'E')))
      isfloat = true;
  char *end = nullptr;
  if (isfloat)
  {
    double d = strtod(s, &end);
    if (end == s)
      return false;
    res = SQFloat(d);
    return true;
  }
  // Base 0 is let through, as strtoll then picks the base from the prefix of the text.
  if (base != 0 && (base < 2 || base > 36))
    return false;
  // Parsing stops at the first character that doesn't fit, so "12abc" gives 12. Text is rejected
  // only when no digit could be read at all, in which case end still equals s. Values beyond the
  // range of long long come back as its limit.
  long long r = strtoll(s, &end, int(base));
  if (end == s)
    return false;
  res = SQInteger(r);
  return true;
}

static SQInteger string_len(SQVM *v)
{
  sq_pushinteger(v, thisString(v)->_len);
  return 1;
}

static SQInteger string_tointeger(SQVM *v)
{
  SQInteger base = 10;
  if (sq_gettop(v) > 1)
    sqbGetIndexArg(v, 2, base);
  SQObjectRef res;
  if (!parseNumberText(thisString(v)->_val, base, res))
    return sq_throwerror(v, "cannot convert the string");
  // Text written as a float is still accepted and converted, so "1e3" gives 1000.
  if (res._type == OT_FLOAT)
    res = sqFloatToInt(sqFloat(res));
  v->push(res);
  return 1;
}

static SQInteger string_tofloat(SQVM *v)
{
  const SQChar *s = thisString(v)->_val;
  // Text without a point or an e is read as a decimal integer and then converted. Words that
  // strtod would accept, such as "inf" and "nan", are thus refused.
  bool isfloat = strpbrk(s, ".eE") != nullptr;
  char *end = nullptr;
  SQFloat f;
  if (isfloat)
    f = SQFloat(strtod(s, &end));
  else
    f = SQFloat(strtoll(s, &end, 10));
  if (end == s)
    return sq_throwerror(v, "cannot convert the string");
  sq_pushfloat(v, f);
  return 1;
}

static SQInteger string_tostring(SQVM *v)
{
  sq_push(v, 1);
  return 1;
}

static SQInteger string_hash(SQVM *v)
{
  SQInteger h = SQInteger(thisString(v)->_hash);
  // Flipping the bits makes a negative hash non-negative: -1 becomes 0 and -5 becomes 4. Unlike
  // negation, this also works for the smallest integer, which has no positive counterpart.
  sq_pushinteger(v, h < 0 ? ~h : h);
  return 1;
}

static SQInteger string_slice(SQVM *v)
{
  SQString *str = thisString(v);
  SQInteger len = str->_len;
  SQInteger top = sq_gettop(v);
  SQInteger start = 0, end = len;
  if (top > 1)
    sqbGetIndexArg(v, 2, start);
  if (top > 2)
    sqbGetIndexArg(v, 3, end);
  // Negative bounds count from the end, then both are clamped. For "hello", slice(-3, -1) gives
  // start 2 and end 4, which yields "ll". Bounds that leave nothing between them yield an empty
  // string, not an error.
  if (start < 0)
    start += len;
  if (end < 0)
    end += len;
  start = start < 0 ? 0 : (start > len ? len : start);
  end = end < 0 ? 0 : (end > len ? len : end);
  if (len > 0 && start < end)
    sq_pushstring(v, str->_val + start, end - start);
  else
    sq_pushstring(v, "", 0);
  return 1;
}

// Position of the substring at or after the optional start; -1 when absent; -2 on error.
static SQInteger findSub(SQVM *v)
{
  SQString *str = thisString(v);
  SQString *sub = thisString(v, 2);
  // An empty substring would match everywhere, so it is an error, with its own return code to keep
  // it apart from a plain miss.
  if (sub->_len == 0)
  {
    sq_throwerror(v, "empty substring");
    return -2;
  }
  SQInteger start = 0;
  if (sq_gettop(v) > 2)
    sqbGetIndexArg(v, 3, start);
  // Here a negative start isn't counted from the end. It gives no match, just like a start at or
  // past the end.
  if (start < 0 || start >= str->_len)
    return -1;
  const SQChar *p = strstr(str->_val + start, sub->_val);
  // The position is relative to the whole string, not to start: "banana" searched for "an" from 2
  // gives 3.
  return p ? SQInteger(p - str->_val) : -1;
}

static SQInteger string_indexof(SQVM *v)
{
  SQInteger r = findSub(v);
  // The error has already been set by findSub and only needs to be passed on. A plain miss becomes
  // null below.
  if (r == -2)
    return SQ_ERROR;
  if (r < 0)
    return 0;
  sq_pushinteger(v, r);
  return 1;
}

static SQInteger string_contains(SQVM *v)
{
  SQInteger r = findSub(v);
  if (r == -2)
    return SQ_ERROR;
  sq_pushbool(v, r >= 0);
  return 1;
}

// Converts the characters from start up to, but not including, end and returns the whole string:
// "hello" with toupper(1, 3) gives "hELlo". Unlike slice, it reports bounds outside the string as
// errors.
static SQInteger caseImpl(SQVM *v, int (*conv)(int))
{
  SQString *str = thisString(v);
  SQInteger len = str->_len;
  SQInteger top = sq_gettop(v);
  SQInteger start = 0, end = len;
  if (top > 1)
    sqbGetIndexArg(v, 2, start);
  if (top > 2)
    sqbGetIndexArg(v, 3, end);
  if (start < 0)
    start += len;
  if (end < 0)
    end += len;
  if (end < start)
    return sq_throwerror(v, "wrong indexes");
  if (end > len || start < 0)
    return sq_throwerror(v, "slice out of range");
  std::string s(str->_val, size_t(len));
  // The checks above guarantee 0 <= start <= end <= len. The cast to unsigned char is needed
  // because the C conversion functions are undefined for negative values, which plain char can
  // hold.
  for (SQInteger i = start; i < end; i++)
    s[size_t(i)] = char(conv(static_cast<unsigned char>(s[size_t(i)])));
  pushText(v, s);
  return 1;
}

static SQInteger string_tolower(SQVM *v) { return caseImpl(v, tolower); }
static SQInteger string_toupper(SQVM *v) { return caseImpl(v, toupper); }

// Replaces {0}, {1} and so on by argument position, and {name} by a lookup in the table arguments.
// Placeholders that can't be resolved stay in the text unchanged.
static SQInteger string_subst(SQVM *v)
{
  SQString *fmt = thisString(v);
  // The shortest placeholder, such as {0}, has three characters, so shorter text can't contain
  // one.
  if (fmt->_len < 3)
  {
    sq_push(v, 1);
    return 1;
  }
  SQInteger top = sq_gettop(v);
  SQInteger nargs = top - 1;
  std::string s(fmt->_val, size_t(fmt->_len));
  size_t pos = 0;
  while (pos + 2 < s.size())
  {
    if (s[pos] != '{')
    {
      pos++;
      continue;
    }
    size_t j = pos + 1;
    // Counts inner braces so that the name ends at the matching closing brace, not at the first
    // one.
    int depth = 0;
    for (; j < s.size(); j++)
    {
      if (s[j] == '{')
        depth++;
      else if (s[j] == '}')
      {
        if (depth == 0)
          break;
        depth--;
      }
    }
    // An opening brace without a partner and an empty pair are ordinary text. Only the brace
    // itself is skipped, so that what follows is still examined.
    if (j >= s.size() || j == pos + 1)
    {
      pos++;
      continue;
    }
    std::string name = s.substr(pos + 1, j - pos - 1);
    SQObjectRef val;
    bool found = false;
    bool digits = true;
    int32_t num = 0;
    for (char c : name)
    {
      if (c < '0' || c > '9')
      {
        digits = false;
        break;
      }
      // The arithmetic is unsigned because signed overflow would be undefined. A very long number
      // can wrap to a negative value, which the num >= 0 test below turns away.
      num = int32_t(uint32_t(num) * 10u + uint32_t(c - '0'));
    }
    if (digits && num >= 0 && SQInteger(num) < nargs)
    {
      // Arguments start at stack position 2, so {0} is the first one after the string.
      val = v->stackAt(2 + num);
      found = true;
    }
    // Also reached by numbers without a matching argument, which are then tried as string keys.
    // The first table that has the key supplies the value.
    if (!found && nargs > 0)
    {
      SQObjectRef key(SQString::create(v->_ss, name.data(), SQInteger(name.size())));
      for (SQInteger i = 2; i <= top && !found; i++)
        if (v->stackAt(i)._type == OT_TABLE)
          found = sqTable(v->stackAt(i))->get(key, val);
    }
    if (!found)
    {
      // Moving on by one character lets a placeholder inside an unresolved one still be filled in.
      // In "{a{0}}" the name a{0} is unknown, but the scan then finds {0}.
      pos++;
      continue;
    }
    SQObjectRef text;
    if (!v->toString(val, text) || text._type != OT_STRING)
      return sq_throwerror(v, "subst: Failed to convert value to string");
    SQString *ts = sqString(text);
    s.replace(pos, j - pos + 1, ts->_val, size_t(ts->_len));
    // Continues after the inserted text, so braces in an argument's value aren't expanded in turn.
    pos += size_t(ts->_len);
  }
  pushText(v, s);
  return 1;
}

static SQInteger string_replace(SQVM *v)
{
  SQString *str = thisString(v);
  SQString *from = thisString(v, 2);
  SQString *to = thisString(v, 3);
  // An empty search text would match at each position without moving i forward, so the string is
  // returned as it is.
  if (from->_len == 0)
  {
    sq_push(v, 1);
    return 1;
  }
  std::string out;
  out.reserve(size_t(str->_len));
  SQInteger i = 0;
  while (i < str->_len)
  {
    // The length test comes first and keeps memcmp inside the string. Matches are taken from the
    // left and don't overlap, so replacing "aa" with "b" in "aaa" gives "ba".
    if (i + from->_len <= str->_len && memcmp(str->_val + i, from->_val, size_t(from->_len)) == 0)
    {
      out.append(to->_val, size_t(to->_len));
      i += from->_len;
    }
    else
      out.push_back(str->_val[i++]);
  }
  pushText(v, out);
  return 1;
}

// join of an array of strings (nulls too when they are skipped): the result is sized and built once.
// False, with nothing pushed, when an item needs its string form made.
static bool joinStrings(SQVM *v, SQString *sep, SQArray *a, bool skipempty)
{
  // The first pass adds up the lengths and finds items that rule out this path. With skipping on,
  // "a", "" and "b" joined by ", " keep 2 items, and the total is 2 + 2 = 4 characters.
  SQInteger total = 0, kept = 0, n = a->size();
  // The raw pointer can be kept through both passes because no script code runs in between.
  const SQObjectRef *items = a->_values._vals;
  for (SQInteger i = 0; i < n; i++)
  {
    const SQObjectRef &item = items[i];
    if (item._type == OT_STRING)
    {
      if (skipempty && sqString(item)->_len == 0)
        continue;
      total += sqString(item)->_len;
      kept++;
    }
    else if (!(skipempty && item._type == OT_NULL))
      return false;
  }
  // There is one separator fewer than there are kept items. The condition also keeps the total
  // from going below zero when there are none.
  if (kept > 1)
    total += sep->_len * (kept - 1);
  SQStringTable *st = v->_ss->_stringtable;
  // Gives a string with space for total characters, which is filled in place and then handed to
  // the string table by addBuilt.
  SQString *res = st->newBuilt(total);
  SQChar *out = res->_val;
  bool any = false;
  for (SQInteger i = 0; i < n; i++)
  {
    const SQObjectRef &item = items[i];
    // This must skip the same items as the first pass, or the copies would no longer fit the
    // computed size.
    if (item._type != OT_STRING || (skipempty && sqString(item)->_len == 0))
      continue;
    if (any)
    {
      memcpy(out, sep->_val, size_t(sep->_len));
      out += sep->_len;
    }
    memcpy(out, sqString(item)->_val, size_t(sqString(item)->_len));
    out += sqString(item)->_len;
    any = true;
  }
  v->push(SQObjectRef(OT_STRING, st->addBuilt(res)));
  return true;
}

static SQInteger string_join(SQVM *v)
{
  SQInteger top = sq_gettop(v);
  // The registered count sets only a minimum of arguments, so the upper limit is checked here.
  if (top > 3)
    return sq_throwerror(v, "Too many arguments");
  SQString *sep = thisString(v);
  SQObjectRef arrhold(v->stackAt(2));
  SQArray *a = sqArray(arrhold);
  SQObjectRef filter;
  if (top > 2)
    filter = v->stackAt(3);
  // Without a filter function the quick path is tried first. It declines arrays with items that
  // aren't strings, and the loop below then converts them one by one.
  if (filter._type != OT_CLOSURE && filter._type != OT_NATIVECLOSURE && joinStrings(v, sep, a, sqBool(filter)))
    return 1;
  std::string out;
  bool any = false;
  // The size is read anew on each round and the item is held by a reference, since a filter
  // function may change the array.
  for (SQInteger i = 0; i < a->size(); i++)
  {
    SQObjectRef item(a->_values[SQUnsignedInteger(i)]);
    if (filter._type == OT_BOOL)
    {
      if (sqBool(filter) && (item._type == OT_NULL || (item._type == OT_STRING && sqString(item)->_len == 0)))
        continue;
    }
    else if (filter._type == OT_CLOSURE || filter._type == OT_NATIVECLOSURE)
    {
      if (SQ_FAILED(sq_reservestack(v, 3)))
        return SQ_ERROR;
      // The filter is called with the separator string as its `this` and the item as its only
      // argument, hence the count of 2.
      v->push(filter);
      sq_push(v, 1);
      v->push(item);
      if (SQ_FAILED(sq_call(v, 2, SQTrue, SQTrue)))
        return SQ_ERROR;
      bool keep = !SQVM::isFalse(v->getFromTop(-1));
      // Removes the result and the filter copy, so the stack doesn't grow with the number of
      // items.
      v->pop(2);
      if (!keep)
        continue;
    }
    SQObjectRef text;
    if (!v->toString(item, text) || text._type != OT_STRING)
      return sq_throwerror(v, "Failed to convert array item to string");
    if (any)
      out.append(sep->_val, size_t(sep->_len));
    out.append(sqString(text)->_val, size_t(sqString(text)->_len));
    any = true;
  }
  pushText(v, out);
  return 1;
}

// The string itself is the separator between the arguments: ", ".concat(1, "a") gives "1, a".
// Non-string arguments are converted first.
static SQInteger string_concat(SQVM *v)
{
  SQString *sep = thisString(v);
  SQInteger top = sq_gettop(v);
  std::string out;
  for (SQInteger i = 2; i <= top; i++)
  {
    SQObjectRef text;
    if (!v->toString(v->stackAt(i), text) || text._type != OT_STRING)
      return sq_throwerror(v, "Failed to convert array item to string");
    if (i > 2)
      out.append(sep->_val, size_t(sep->_len));
    out.append(sqString(text)->_val, size_t(sqString(text)->_len));
  }
  pushText(v, out);
  return 1;
}

static void appendPiece(SQVM *v, SQArray *a, const SQChar *s, SQInteger len)
{
  a->append(SQObjectRef(SQString::create(v->_ss, s, len)));
}

static SQInteger string_split(SQVM *v)
{
  SQString *str = thisString(v);
  SQObjectRef res(SQArray::create(v->_ss, 0));
  SQArray *a = sqArray(res);
  const SQChar *s = str->_val;
  SQInteger len = str->_len;
  if (sq_gettop(v) < 2)
  {
    // Without a separator the text is cut at runs of whitespace, and no empty pieces arise from
    // leading, trailing or repeated blanks.
    SQInteger i = 0;
    while (i < len)
    {
      while (i < len && isspace(static_cast<unsigned char>(s[i])))
        i++;
      SQInteger b = i;
      while (i < len && !isspace(static_cast<unsigned char>(s[i])))
        i++;
      if (i > b)
        appendPiece(v, a, s + b, i - b);
    }
  }
  else
  {
    SQString *sep = thisString(v, 2);
    if (sep->_len == 0)
      return sq_throwerror(v, "empty separator");
    // With a separator the empty pieces are kept, so "a,,b" split at "," gives "a", "" and "b".
    // Here b is the start of the current piece and i the position being tested.
    SQInteger b = 0, i = 0;
    while (i + sep->_len <= len)
    {
      if (memcmp(s + i, sep->_val, size_t(sep->_len)) == 0)
      {
        appendPiece(v, a, s + b, i - b);
        i += sep->_len;
        b = i;
      }
      else
        i++;
    }
    // The rest after the last separator is appended even when empty, so an empty string gives one
    // empty piece.
    appendPiece(v, a, s + b, len - b);
  }
  v->push(res);
  return 1;
}

// ---- workers shared with the string library ----

static SQInteger stripImpl(SQVM *v, SQInteger idx, bool left, bool right)
{
  SQString *str = thisString(v, idx);
  const SQChar *s = str->_val;
  SQInteger b = 0, e = str->_len;
  if (left)
    while (b < e && isspace(static_cast<unsigned char>(s[b])))
      b++;
  // The comparison with b stops the right side where the left side ended, so text made only of
  // whitespace gives an empty string and not a negative length.
  if (right)
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1])))
      e--;
  sq_pushstring(v, s + b, e - b);
  return 1;
}

SQInteger stringStripAt(SQVM *v, SQInteger idx) { return stripImpl(v, idx, true, true); }
SQInteger stringLStripAt(SQVM *v, SQInteger idx) { return stripImpl(v, idx, true, false); }
SQInteger stringRStripAt(SQVM *v, SQInteger idx) { return stripImpl(v, idx, false, true); }

SQInteger stringSplitByCharsAt(SQVM *v, SQInteger idx)
{
  SQString *str = thisString(v, idx);
  // The arguments follow the string, wherever it lies on the stack: the separator characters at
  // idx + 1 and the optional skip flag at idx + 2.
  SQString *seps = thisString(v, idx + 1);
  if (seps->_len == 0)
    return sq_throwerror(v, "empty separators string");
  bool skipEmpty = false;
  if (sq_gettop(v) > idx + 1)
  {
    SQBool b = SQFalse;
    sq_tobool(v, idx + 2, &b);
    skipEmpty = b != 0;
  }
  SQObjectRef res(SQArray::create(v->_ss, 0));
  SQArray *a = sqArray(res);
  const SQChar *s = str->_val;
  SQInteger len = SQInteger(strlen(s));
  SQInteger b = 0;
  for (SQInteger i = 0; i < len; i++)
  {
    // Each single character of the separator string splits on its own, unlike in string_split,
    // where the separator has to match as a whole.
    if (memchr(seps->_val, s[i], size_t(seps->_len)))
    {
      if (i > b || !skipEmpty)
        appendPiece(v, a, s + b, i - b);
      b = i + 1;
    }
  }
  // The last piece is added only if it has characters, whatever the skip flag says. Splitting
  // ",a," at "," without skipping gives "" and "a".
  if (len > b)
    appendPiece(v, a, s + b, len - b);
  v->push(res);
  return 1;
}

SQInteger stringEscapeAt(SQVM *v, SQInteger idx)
{
  SQString *str = thisString(v, idx);
  SQInteger len = str->_len;
  if (len == 0)
  {
    sq_push(v, idx);
    return 1;
  }
  // A byte written as a backslash, an x and two hex digits takes four characters, the longest form
  // there is, so four times the length is enough for any input.
  SQChar *buf = sq_getscratchpad(v, len * 4);
  SQChar *d = buf;
  bool changed = false;
  for (SQInteger i = 0; i < len; i++)
  {
    unsigned char c = static_cast<unsigned char>(str->_val[i]);
    if (c == 0)
    {
      *d++ = '\\';
      *d++ = '0';
      changed = true;
    }
    else if (!isprint(c))
    {
      // The high half of the byte comes first: a line feed, value 10, has the halves 0 and 10 and
      // is written as \x0a.
      static const char hex[] = "0123456789abcdef";
      *d++ = '\\';
      *d++ = 'x';
      *d++ = hex[c >> 4];
      *d++ = hex[c & 15];
      changed = true;
    }
    else if (c == '"' || c == '\'' || c == '\\')
    {
      *d++ = '\\';
      *d++ = SQChar(c);
      changed = true;
    }
    else
      *d++ = SQChar(c);
  }
  // When nothing needed escaping, the original string is pushed and no new one is built.
  if (!changed)
    sq_push(v, idx);
  else
    sq_pushstring(v, buf, SQInteger(d - buf));
  return 1;
}

SQInteger stringStartsWithAt(SQVM *v, SQInteger idx)
{
  SQString *str = thisString(v, idx);
  SQString *p = thisString(v, idx + 1);
  // The length test must come first, as it keeps memcmp from reading past the shorter string. An
  // empty prefix matches any string.
  sq_pushbool(v, p->_len <= str->_len && memcmp(str->_val, p->_val, size_t(p->_len)) == 0);
  return 1;
}

SQInteger stringEndsWithAt(SQVM *v, SQInteger idx)
{
  SQString *str = thisString(v, idx);
  SQString *p = thisString(v, idx + 1);
  // The comparison starts where the suffix would have to begin: for "hello" and "lo" at 5 - 2 = 3.
  // A suffix longer than the string is rejected before that offset could turn negative.
  sq_pushbool(v, p->_len <= str->_len && memcmp(str->_val + str->_len - p->_len, p->_val, size_t(p->_len)) == 0);
  return 1;
}

static SQInteger string_strip(SQVM *v) { return stringStripAt(v, 1); }
static SQInteger string_lstrip(SQVM *v) { return stringLStripAt(v, 1); }
static SQInteger string_rstrip(SQVM *v) { return stringRStripAt(v, 1); }
static SQInteger string_split_by_chars(SQVM *v) { return stringSplitByCharsAt(v, 1); }
static SQInteger string_escape(SQVM *v) { return stringEscapeAt(v, 1); }
static SQInteger string_startswith(SQVM *v) { return stringStartsWithAt(v, 1); }
static SQInteger string_endswith(SQVM *v) { return stringEndsWithAt(v, 1); }

// Natives with optional arguments have a negative count and look at the stack height before
// reading them. In the join row, "b|c" lets the third value be either a bool or a function.
const SQRegFunction sq_string_delegate_funcs[] = {
  {"len", string_len, 1, "s"},
  {"tointeger", string_tointeger, -1, "sn"},
  {"tofloat", string_tofloat, 1, "s"},
  {"tostring", string_tostring, 1, "."},
  {"hash", string_hash, 1, "s"},
  {"slice", string_slice, -1, "s n  n"},
  {"indexof", string_indexof, -2, "s s n"},
  {"contains", string_contains, -2, "s s n"},
  {"tolower", string_tolower, -1, "s n n"},
  {"toupper", string_toupper, -1, "s n n"},
  {"subst", string_subst, -2, "s"},
  {"replace", string_replace, 3, "s s s"},
  {"join", string_join, -2, "s a b|c"},
  {"concat", string_concat, -2, "s"},
  {"split", string_split, -1, "s s"},
  {"weakref", sqbWeakRef, 1, nullptr},
  {"strip", string_strip, 1, "s"},
  {"lstrip", string_lstrip, 1, "s"},
  {"rstrip", string_rstrip, 1, "s"},
  {"split_by_chars", string_split_by_chars, -2, "ssb"},
  {"escape", string_escape, 1, "s"},
  {"startswith", string_startswith, 2, "ss"},
  {"endswith", string_endswith, 2, "ss"},
  {nullptr, nullptr, 0, nullptr},
};

// ---- numbers ----

static SQInteger number_tointeger(SQVM *v)
{
  SQInteger i = 0;
  // The mask admits only numbers and bools, so the conversion can't fail and its result is
  // ignored.
  sqbGetIndexArg(v, 1, i);
  sq_pushinteger(v, i);
  return 1;
}

static SQInteger number_tofloat(SQVM *v)
{
  const tagSQObject &o = v->stackAt(1);
  // Bools have no float form of their own and go through 1 or 0.
  SQFloat f = o._type == OT_FLOAT ? sqFloat(o) : SQFloat(o._type == OT_INTEGER ? sqInteger(o) : (sqBool(o) ? 1 : 0));
  sq_pushfloat(v, f);
  return 1;
}

static SQInteger number_tochar(SQVM *v)
{
  SQInteger i = 0;
  sqbGetIndexArg(v, 1, i);
  // Only the low byte counts, so 321 gives the same character as 65. The explicit length of 1
  // below lets the value 0 produce a string of one zero character.
  SQChar c = SQChar(i & 0xff);
  sq_pushstring(v, &c, 1);
  return 1;
}

// Numbers are plain values without an object to refer to, so the number itself is returned in
// place of a weak reference.
static SQInteger number_weakref(SQVM *v)
{
  sq_push(v, 1);
  return 1;
}

const SQRegFunction sq_number_delegate_funcs[] = {
  {"tointeger", number_tointeger, 1, "n|b"},
  {"tofloat", number_tofloat, 1, "n|b"},
  {"tostring", sqbToString, 1, "."},
  {"tochar", number_tochar, 1, "n|b"},
  {"weakref", number_weakref, 1, nullptr},
  {nullptr, nullptr, 0, nullptr},
};
