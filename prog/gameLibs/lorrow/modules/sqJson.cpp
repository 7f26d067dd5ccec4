// JSON conversion of script values of any VM, our writer in jsoncpp's layout, and the
// "json" module.
#include "gameLibs/lorrow/modules/sqJson.h"

#include "engine2/base/debugLog.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <algorithm>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <vector>

// ---- writer ----

std::string json_real_text(double value)
{
  // JSON has no form for NaN, so it is written as null and does not come back as a number.
  if (isnan(value))
    return "null";
  // These texts overflow a double, so json_parse_text recognizes them and turns them back into
  // infinities.
  if (isinf(value))
    return value < 0 ? "-1e+9999" : "1e+9999";
  char buf[64];
  // The # flag keeps the point and the trailing zeros, so a whole number still reads as a real: 2
  // prints as 2.000000000000000 and is trimmed to 2.0, while 1.5 ends as 1.50.
  snprintf(buf, sizeof(buf), "%#.16g", value);
  std::string s = buf;
  // Exponent forms skip the trimming, which would eat zeros of the exponent:
  // 1.000000000000000e+100 would become e+10.
  if (s.find_first_of("eE") != std::string::npos)
    return s;
  size_t last = s.find_last_not_of('0');
  // keep one zero after the last non-zero digit or after the point
  if (last != std::string::npos && last + 1 < s.size())
    s.resize(last + 2);
  return s;
}

namespace
{
void append_hex(std::string &out, unsigned cp)
{
  static const char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += digits[(cp >> shift) & 0xF];
}

// One code point of UTF-8 text, S on its first byte and left on its last. An ill-formed sequence (a stray
// continuation byte or a bad lead byte; a lead cut short of its continuation bytes; an overlong form, a
// surrogate or a value above U+10FFFF) gives one U+FFFD and consumes only its own bytes, so what follows
// it is read afresh.
unsigned utf8_code_point(const char *&s, const char *e)
{
  const unsigned REPLACEMENT = 0xFFFD;
  unsigned c0 = (unsigned char)s[0];
  if (c0 < 0x80)
    return c0;
  // Sequence length taken from the lead byte; 0 marks a byte that cannot start a sequence.
  int n = (c0 >= 0xC0 && c0 <= 0xDF) ? 2 : (c0 >= 0xE0 && c0 <= 0xEF) ? 3 : (c0 >= 0xF0 && c0 <= 0xF7) ? 4 : 0;
  if (n == 0)
    return REPLACEMENT;
  auto isCont = [](char c) { return ((unsigned char)c & 0xC0) == 0x80; };
  // Counts the bytes present, the lead included, and stops at the end of the text or at the first
  // byte that is no continuation.
  int got = 1;
  while (got < n && e - s > got && isCont(s[got]))
    got++;
  if (got < n)
  {
    // For E2 82 followed by 'A', got is 2 and s moves to 82, so the caller's next step lands on
    // the 'A'.
    s += got - 1;
    return REPLACEMENT;
  }
  // The shift clears the length bits of the lead: 0x7F >> 3 is 0x0F. For E2 82 AC this gives 2,
  // then 0x82, then 0x20AC.
  unsigned cp = c0 & (0x7F >> n);
  for (int i = 1; i < n; i++)
    cp = (cp << 6) | ((unsigned char)s[i] & 0x3F);
  // Moved before the range checks, so a complete but forbidden sequence is consumed whole and
  // yields one replacement.
  s += n - 1;
  // Indexed by the sequence length. C0 80 decodes to 0, below the 0x80 that two bytes must reach,
  // and is refused.
  static const unsigned MIN_CP[5] = {0, 0, 0x80, 0x800, 0x10000}; // below: an overlong form
  if (cp < MIN_CP[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return REPLACEMENT;
  return cp;
}

void append_quoted(std::string &out, const char *s, size_t len)
{
  out += '"';
  const char *e = s + len;
  for (const char *c = s; c != e; ++c)
  {
    switch (*c)
    {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
      {
        // Leaves c on the last byte of the sequence, and the loop's own increment then steps to
        // the next one.
        unsigned cp = utf8_code_point(c, e);
        if (cp < 0x20)
          append_hex(out, cp);
        else if (cp < 0x80)
          out += char(cp);
        else if (cp < 0x10000)
          append_hex(out, cp);
        else
        {
          // Above 0xFFFF a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600; its upper ten
          // bits 0x3D give d83d and its lower ten bits 0x200 give de00.
          cp -= 0x10000;
          append_hex(out, 0xD800 + ((cp >> 10) & 0x3FF));
          append_hex(out, 0xDC00 + (cp & 0x3FF));
        }
      }
    }
  }
  out += '"';
}

std::string quoted(const char *s, size_t len)
{
  std::string out;
  append_quoted(out, s, len);
  return out;
}

// Text of a value that is not a container, shared by both writers and by keyText. Arrays and
// objects give an empty text, so callers sort them out beforehand.
std::string scalar_text(const Json::Value &v)
{
  switch (v.type())
  {
    case Json::nullValue: return "null";
    case Json::intValue: return std::to_string(v.asLargestInt());
    case Json::uintValue: return std::to_string(v.asLargestUInt());
    case Json::realValue: return json_real_text(v.asDouble());
    case Json::booleanValue: return v.asBool() ? "true" : "false";
    case Json::stringValue:
    {
      const char *b = nullptr, *e = nullptr;
      return v.getString(&b, &e) ? quoted(b, size_t(e - b)) : std::string();
    }
    default: return std::string();
  }
}

void write_compact(const Json::Value &v, std::string &out)
{
  if (v.isArray())
  {
    out += '[';
    for (Json::ArrayIndex i = 0, n = v.size(); i < n; i++)
    {
      if (i)
        out += ',';
      write_compact(v[i], out);
    }
    out += ']';
  }
  else if (v.isObject())
  {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it)
    {
      if (!first)
        out += ',';
      first = false;
      const char *e = nullptr;
      // Taken with its end pointer, so a key holding a zero byte is written in full.
      const char *b = it.memberName(&e);
      append_quoted(out, b, size_t(e - b));
      out += ':';
      write_compact(*it, out);
    }
    out += '}';
  }
  else
    out += scalar_text(v);
}

// jsoncpp's indented writer without comments: 3 spaces per level; an array of
// scalars stays on one line "[ a, b ]" while it is shorter than 74 columns.
class StyledWriter
{
public:
  std::string write(const Json::Value &root)
  {
    doc.clear();
    indentText.clear();
    addChildValues = false;
    writeValue(root);
    doc += '\n';
    return std::move(doc);
  }

private:
  static constexpr unsigned INDENT = 3, MARGIN = 74;
  std::string doc, indentText;
  // Texts of the children of the array measured last. isMultiline fills it and writeArray reads it
  // right after, before another array can overwrite it.
  std::vector<std::string> childValues;
  bool addChildValues = false;

  // While isMultiline measures an array, texts are gathered as children; otherwise they go
  // straight to the document.
  void pushValue(const std::string &v)
  {
    if (addChildValues)
      childValues.push_back(v);
    else
      doc += v;
  }
  // Starts a fresh indented line unless the document already ends in a space. That keeps an
  // opening brace on the line of its key after " : ", and stops a nested container from breaking
  // the line twice.
  void writeIndent()
  {
    if (!doc.empty())
    {
      char last = doc.back();
      if (last == ' ')
        return;
      if (last != '\n')
        doc += '\n';
    }
    doc += indentText;
  }
  void writeWithIndent(const std::string &v)
  {
    writeIndent();
    doc += v;
  }
  void indent() { indentText.append(INDENT, ' '); }
  void unindent() { indentText.resize(indentText.size() - INDENT); }

  void writeValue(const Json::Value &v)
  {
    if (v.isArray())
      writeArray(v);
    else if (v.isObject())
    {
      // An empty object is pushed like a scalar, so it can stand as a child in a one-line array.
      if (v.empty())
      {
        pushValue("{}");
        return;
      }
      writeWithIndent("{");
      indent();
      for (auto it = v.begin(); it != v.end();)
      {
        writeWithIndent(quoted(it.name().c_str(), strlen(it.name().c_str())));
        doc += " : ";
        writeValue(*it);
        if (++it != v.end())
          doc += ',';
      }
      unindent();
      writeWithIndent("}");
    }
    else
      pushValue(scalar_text(v));
  }

  void writeArray(const Json::Value &v)
  {
    unsigned size = v.size();
    if (size == 0)
    {
      pushValue("[]");
      return;
    }
    // Must run before either branch, as it also prepares childValues.
    if (isMultiline(v))
    {
      writeWithIndent("[");
      indent();
      // Empty when isMultiline gave up before measuring. The children are then written directly,
      // and nested arrays may refill childValues meanwhile, so the choice is fixed here once.
      bool hasChildValue = !childValues.empty();
      for (unsigned i = 0;;)
      {
        if (hasChildValue)
          writeWithIndent(childValues[i]);
        else
        {
          writeIndent();
          writeValue(v[i]);
        }
        // Leaves before the comma, so none follows the last element.
        if (++i == size)
          break;
        doc += ',';
      }
      unindent();
      writeWithIndent("]");
    }
    else
    {
      doc += "[ ";
      for (unsigned i = 0; i < size; i++)
      {
        if (i)
          doc += ", ";
        doc += childValues[i];
      }
      doc += " ]";
    }
  }

  // Decides the layout of a non-empty array. Many elements or a non-empty container inside settle
  // it at once; otherwise the children are rendered into childValues and their lengths added up.
  bool isMultiline(const Json::Value &v)
  {
    unsigned size = v.size();
    // An element takes at least one character and a two-character separator, so 25 elements (75)
    // are too wide without measuring, while 24 (72) still get measured.
    bool multi = size * 3 >= MARGIN;
    childValues.clear();
    for (unsigned i = 0; i < size && !multi; i++)
      multi = (v[i].isArray() || v[i].isObject()) && !v[i].empty();
    if (!multi)
    {
      childValues.reserve(size);
      addChildValues = true;
      // Four for the brackets with their spaces and two for each separator. [1,2,3] gives 4 + 4 +
      // 3 = 11, the length of "[ 1, 2, 3 ]". The array is not empty here, so size - 1 does not
      // wrap.
      unsigned lineLength = 4 + (size - 1) * 2;
      for (unsigned i = 0; i < size; i++)
      {
        // Adds exactly one entry to childValues, since just scalars and empty containers get this
        // far; the index on the next line relies on it.
        writeValue(v[i]);
        lineLength += unsigned(childValues[i].size());
      }
      addChildValues = false;
      multi = lineLength >= MARGIN;
    }
    return multi;
  }
};
} // namespace

// The pretty form ends with a line break, the compact one does not.
std::string json_write_text(const Json::Value &value, bool pretty)
{
  if (pretty)
    return StyledWriter().write(value);
  std::string out;
  write_compact(value, out);
  return out;
}

namespace
{
// Walks without recursion: the tree is not yet known to be shallow.
bool nested_within(const Json::Value &root, int limit)
{
  std::vector<std::pair<const Json::Value *, int>> todo{{&root, 1}};
  while (!todo.empty())
  {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->isArray() && !v->isObject())
      continue;
    // Scalars do not count as a level: with a limit of 2, [[1]] passes and [[[1]]] fails.
    if (depth > limit)
      return false;
    for (auto it = v->begin(); it != v->end(); ++it)
      if (it->isArray() || it->isObject())
        todo.push_back({&*it, depth + 1});
  }
  return true;
}
} // namespace

namespace
{
// Offsets of the numbers in TEXT too large for a double, with their signs. jsoncpp refuses them, though
// the writer writes an infinity as one ("1e+9999"): each is blanked in COPY to a zero of its own length,
// so that every offset stays, and made an infinity after the parse. Strings and comments are passed over.
std::vector<std::pair<size_t, bool>> blank_huge_numbers(const char *text, size_t len, std::string &copy)
{
  std::vector<std::pair<size_t, bool>> found;
  auto isNumberByte = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; };
  for (size_t i = 0; i < len;)
  {
    char c = text[i];
    if (c == '"')
    {
      // A backslash also skips the byte after it, so an escaped quote does not end the string.
      for (i++; i < len && text[i] != '"'; i++)
        if (text[i] == '\\')
          i++;
      i++;
    }
    else if (c == '/' && i + 1 < len && text[i + 1] == '/')
      while (i < len && text[i] != '\n')
        i++;
    else if (c == '/' && i + 1 < len && text[i + 1] == '*')
    {
      i += 2;
      while (i + 1 < len && !(text[i] == '*' && text[i + 1] == '/'))
        i++;
      i += 2;
    }
    else if (c == '-' || (c >= '0' && c <= '9'))
    {
      size_t end = i;
      while (end < len && isNumberByte(text[end]))
        end++;
      // Copied because strtod needs a terminated text, which the input need not be.
      std::string token(text + i, end - i);
      char *stop = nullptr;
      double v = strtod(token.c_str(), &stop);
      // The whole token must be a number. A malformed run such as 1e9999-2 is left as it stands
      // for the reader to judge.
      if (isinf(v) && stop == token.c_str() + token.size())
      {
        if (copy.empty())
          copy.assign(text, len);
        bool negative = c == '-';
        // "1e+9999" becomes a 0 and six spaces, "-1e+9999" becomes -0 and six spaces; both keep
        // their length.
        copy.replace(i, end - i, std::string(negative ? "-0" : "0") + std::string(end - i - (negative ? 2 : 1), ' '));
        // The scan runs left to right, so the offsets come out ascending, as the binary search in
        // restore_infinities needs.
        found.emplace_back(i, negative);
      }
      i = end;
    }
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      while (i < len &&
             ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '0' && text[i] <= '9')))
        i++;
    else
      i++;
  }
  return found;
}

// The values of ROOT that stand at the offsets of FOUND become infinities of their signs.
void restore_infinities(Json::Value &root, const std::vector<std::pair<size_t, bool>> &found)
{
  // Pointers into the tree stay valid during the walk, because scalars are replaced in place and
  // no container changes its size.
  std::vector<Json::Value *> todo{&root};
  while (!todo.empty())
  {
    Json::Value *v = todo.back();
    todo.pop_back();
    if (v->isArray() || v->isObject())
    {
      for (auto it = v->begin(); it != v->end(); ++it)
        todo.push_back(&*it);
      continue;
    }
    if (!v->isNumeric())
      continue;
    size_t at = size_t(v->getOffsetStart());
    // false sorts before true, so this pair is the smallest for its offset and finds an entry of
    // either sign.
    auto it = std::lower_bound(found.begin(), found.end(), std::make_pair(at, false));
    if (it != found.end() && it->first == at)
      *v = Json::Value(it->second ? -HUGE_VAL : HUGE_VAL);
  }
}
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Blanks oversized numbers, parses, puts the infinities back and then checks the depth. Both
// reader failures and excessive nesting end as false with a text in errors.
bool json_parse_text(const char *text, size_t len, Json::Value &root, std::string &errors)
{
  Json::Reader reader; // the classic reader: comments, any root, no trailing commas
  std::string copy;
  std::vector<std::pair<size_t, bool>> huge = blank_huge_numbers(text, len, copy);
  // The reader now works on the copy, which has to live until the error messages are formatted at
  // the end.
  if (!huge.empty())
    text = copy.data();
  try
  {
    if (reader.parse(text, text + len, root, true))
    {
      if (!huge.empty())
        restore_infinities(root, huge);
      if (nested_within(root, JSON_MAX_DEPTH))
        return true;
      // A tree that is too deep is dropped, so the caller is not left with a value the recursive
      // converters should not walk.
      root = Json::Value();
      errors = "* Nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels\n";
      return false;
    }
  }
  catch (const std::exception &e) // nesting past the reader's stack limit throws
  {
    root = Json::Value();
    errors = std::string("* ") + e.what() + "\n";
    return false;
  }
  errors = reader.getFormattedErrorMessages();
  return false;
}
#pragma GCC diagnostic pop

// ---- JSON to script values ----

namespace
{
// Each level holds its container and a key on the script stack, which pushes never grow: the
// room is reserved per level. False (the VM's error set) when the stack cannot grow.
bool push_json_item(SQVM *vm, const Json::Value &v, const JsonMemberFilter &filter);

// Leaves one table on the stack, or returns false with leftovers that the caller must cut away. A
// value that is not an object gives an empty table.
bool push_json_object(SQVM *vm, const Json::Value &v, const JsonMemberFilter &filter)
{
  if (SQ_FAILED(sq_reservestack(vm, 3)))
    return false;
  sq_newtable(vm);
  if (!v.isObject())
    return true;
  for (auto it = v.begin(); it != v.end(); ++it)
  {
    const char *e = nullptr;
    const char *b = it.memberName(&e);
    std::string name(b, e);
    // A refused member is skipped before its conversion, so nothing below it is converted or shown
    // to the filter.
    if (filter && !filter(name.c_str(), *it))
      continue;
    sq_pushstring(vm, name.data(), SQInteger(name.size()));
    if (!push_json_item(vm, *it, filter))
      return false;
    sq_newslot(vm, -3, SQFalse);
  }
  return true;
}

// Expects an array or null; null has size 0 and gives an empty array. The filter is not asked
// about elements, just about members of objects inside them.
bool push_json_array(SQVM *vm, const Json::Value &v, const JsonMemberFilter &filter)
{
  if (SQ_FAILED(sq_reservestack(vm, 3)))
    return false;
  sq_newarray(vm, 0);
  for (Json::ArrayIndex i = 0, n = v.size(); i < n; i++)
  {
    if (!push_json_item(vm, v[i], filter))
      return false;
    sq_arrayappend(vm, -2);
  }
  return true;
}

bool push_json_item(SQVM *vm, const Json::Value &v, const JsonMemberFilter &filter)
{
  switch (v.type())
  {
    case Json::nullValue: sq_pushnull(vm); break;
    case Json::intValue: sq_pushinteger(vm, SQInteger(v.asLargestInt())); break;
    // above the signed range: the same 64 bits
    case Json::uintValue: sq_pushinteger(vm, SQInteger(v.asLargestUInt())); break;
    case Json::realValue: sq_pushfloat(vm, SQFloat(v.asDouble())); break;
    case Json::stringValue: sq_pushstring(vm, v.asCString(), -1); break;
    case Json::booleanValue: sq_pushbool(vm, v.asBool()); break;
    case Json::arrayValue: return push_json_array(vm, v, filter);
    case Json::objectValue: return push_json_object(vm, v, filter);
  }
  return true;
}

// One value on top of the stack, or the stack as it was and false.
template <class Push>
bool push_whole(SQVM *vm, Push push)
{
  // The helpers return in the middle of a container when they fail, so the height is noted here to
  // remove whatever they left.
  SQInteger top = sq_gettop(vm);
  if (push())
    return true;
  sq_settop(vm, top);
  return false;
}

// For roots: null stays null and an array gives an array, while a scalar falls to push_json_object
// and becomes an empty table. push_json_item keeps scalars.
bool push_json_value(SQVM *vm, const Json::Value &v, const JsonMemberFilter &filter)
{
  return push_whole(vm, [&] {
    if (!v.isNull())
      return v.isArray() ? push_json_array(vm, v, filter) : push_json_object(vm, v, filter);
    sq_pushnull(vm);
    return true;
  });
}

// The object takes its reference before the value leaves the stack, which may hold the last other
// one.
Lorbind::Object pop_object(SQVM *vm)
{
  tagSQObject o;
  sq_getstackobj(vm, -1, &o);
  Lorbind::Object result(o, vm);
  sq_poptop(vm);
  return result;
}
} // namespace

Lorbind::Object json_to_script_value(SQVM *vm, const Json::Value &value, const JsonMemberFilter &filter)
{
  if (push_json_value(vm, value, filter))
    return pop_object(vm);
  logerr("json: value too deep for the script stack, given as null");
  return Lorbind::Object(vm);
}

Lorbind::Object json_array_to_script_array(SQVM *vm, const Json::Value &value, const JsonMemberFilter &filter)
{
  if (push_whole(vm, [&] { return push_json_array(vm, value, filter); }))
    return pop_object(vm);
  logerr("json: value too deep for the script stack, given as null");
  return Lorbind::Object(vm);
}

void json_member_to_slot(Lorbind::Object &table, const char *name, const Json::Value &value, const JsonMemberFilter &filter)
{
  // The filter judges the named member itself first, then the members inside it through
  // push_json_item.
  if (filter && !filter(name, value))
    return;
  SQVM *vm = table.GetVM();
  SQInteger top = sq_gettop(vm);
  if (SQ_FAILED(sq_reservestack(vm, 2)))
    return;
  sq_pushobject(vm, table.GetHandle());
  sq_pushstring(vm, name, -1);
  if (push_json_item(vm, value, filter))
    sq_newslot(vm, -3, SQFalse);
  else
    logerr("json: value too deep for the script stack, member '%s' left out", name);
  // Serves both outcomes: it removes the table after a stored member, and also the name and a
  // half-built value after a failure.
  sq_settop(vm, top);
}

Lorbind::Object json_text_to_script_object(SQVM *vm, const char *text, int len, const JsonMemberFilter &filter)
{
  // A negative length means the text is zero-terminated.
  size_t n = len < 0 ? strlen(text) : size_t(len);
  Json::Value root;
  std::string errors;
  if (!json_parse_text(text, n, root, errors))
  {
    logwarn("Failed to parse json: %s\n%s", errors.c_str(), std::string(text, n).c_str());
    return Lorbind::Object(vm);
  }
  return json_to_script_value(vm, root, filter);
}

// ---- script values to JSON ----

namespace
{
bool is_container(SQObjectType t) { return t == OT_TABLE || t == OT_ARRAY || t == OT_CLASS || t == OT_INSTANCE; }

// Converts the values of one VM, reading them from its stack by index. item handles any type and
// hands containers to container, which calls item for each value it iterates; path and reported
// span that whole recursion, so one object serves one conversion.
class ToJson
{
public:
  ToJson(SQVM *v, const JsonMemberFilter &f) : vm(v), filter(f) {}

  void item(SQInteger idx, Json::Value &out)
  {
    switch (sq_gettype(vm, idx))
    {
      case OT_NULL: out = Json::Value(); break;
      case OT_BOOL:
      {
        SQBool b = SQFalse;
        sq_getbool(vm, idx, &b);
        // The cast selects the boolean form of Json::Value; SQBool itself is an integer type.
        out = bool(b);
        break;
      }
      case OT_INTEGER:
      {
        SQInteger i = 0;
        sq_getinteger(vm, idx, &i);
        out = Json::Int64(i);
        break;
      }
      case OT_FLOAT:
      {
        SQFloat f = 0;
        sq_getfloat(vm, idx, &f);
        out = double(f);
        break;
      }
      case OT_STRING:
      {
        const SQChar *s = nullptr;
        SQInteger n = 0;
        sq_getstringandsize(vm, idx, &s, &n);
        // Built from both ends, so zero bytes inside the string are kept.
        out = Json::Value(s, s + n);
        break;
      }
      case OT_TABLE:
      case OT_ARRAY:
      case OT_CLASS:
      case OT_INSTANCE: container(idx, out); break;
      case OT_CLOSURE: out = "<closure>"; break;
      case OT_NATIVECLOSURE: out = "<nativeclosure>"; break;
      case OT_GENERATOR: out = "<generator>"; break;
      case OT_THREAD: out = "<thread>"; break;
      case OT_FUNCPROTO: out = "<funcproto>"; break;
      case OT_WEAKREF: out = "<weakref>"; break;
      case OT_USERDATA: out = "<userdata>"; break;
      case OT_USERPOINTER: out = "<userpointer>"; break;
      default: out = "<unsupported type>"; break;
    }
  }

  // A container: null stays null, an array gives an array, the rest an object.
  void container(SQInteger idx, Json::Value &out)
  {
    // The iterator, key and value pushed below would shift a relative index.
    idx = absolute(idx);
    SQObjectType t = sq_gettype(vm, idx);
    if (t == OT_NULL)
    {
      out = Json::Value();
      return;
    }
    tagSQObject o;
    sq_getstackobj(vm, idx, &o);
    const void *self = is_container(t) ? (const void *)o._unVal.pRefCounted : nullptr;
    // path holds just the enclosing containers, so a table reached twice side by side is written
    // twice, and one met inside itself counts as a cycle. The depth limit is the one
    // json_parse_text applies, so nesting written here is accepted there.
    if (self && (int(path.size()) >= JSON_MAX_DEPTH || std::find(path.begin(), path.end(), self) != path.end()))
    {
      // One log entry per conversion, however many values are replaced.
      if (!reported)
        logerr("json: cyclic or too deep value written as null");
      reported = true;
      out = Json::Value();
      return;
    }
    bool isArray = t == OT_ARRAY;
    // Typed before the loop, so an empty table is written as {} and an empty array as [], not as
    // null.
    out = Json::Value(isArray ? Json::arrayValue : Json::objectValue);
    // Only what iteration can walk without running a generator or a thread.
    if (!is_container(t) && t != OT_STRING)
      return;
    // the iterator, a key and a value per level: pushes never grow the stack
    if (SQ_FAILED(sq_reservestack(vm, 3)))
    {
      if (!reported)
        logerr("json: value too deep for the script stack written as null");
      reported = true;
      out = Json::Value();
      return;
    }
    if (self)
      path.push_back(self);
    SQInteger top = sq_gettop(vm);
    // A null iterator starts the walk. Each sq_next then puts a key and a value above it, at -2
    // and -1.
    sq_pushnull(vm);
    while (SQ_SUCCEEDED(sq_next(vm, idx)))
    {
      Json::Value v;
      item(-1, v);
      if (isArray)
        out.append(std::move(v));
      else
      {
        // Different keys can give the same name, such as the integer 1 and the string "1"; the one
        // iterated later replaces the earlier.
        std::string name = keyText(-2);
        if (!filter || filter(name.c_str(), v))
          out[name] = std::move(v);
      }
      // Removes the key and value but leaves the iterator, which the next sq_next continues from.
      sq_pop(vm, 2);
    }
    sq_settop(vm, top);
    if (self)
      path.pop_back();
  }

  // A non-string key converted as a value and then turned into text.
  std::string keyText(SQInteger idx)
  {
    if (sq_gettype(vm, idx) == OT_STRING)
    {
      const SQChar *s = nullptr;
      SQInteger n = 0;
      sq_getstringandsize(vm, idx, &s, &n);
      return std::string(s, size_t(n));
    }
    Json::Value k;
    item(idx, k);
    // An integer key 7 becomes "7", a float key 1.5 becomes "1.50" and a null key "null".
    // Container keys share the empty name.
    switch (k.type())
    {
      case Json::stringValue: return k.asString();
      case Json::arrayValue:
      case Json::objectValue: return std::string();
      default: return scalar_text(k);
    }
  }

private:
  SQVM *vm;
  // Held by reference, so the filter must outlive the converter.
  const JsonMemberFilter &filter;
  std::vector<const void *> path; // containers being converted, outermost first
  bool reported = false;

  SQInteger absolute(SQInteger idx) { return idx < 0 ? sq_gettop(vm) + idx + 1 : idx; }
};

// Runs a conversion with the value on top of its VM's stack and removes it afterwards. An object
// without a VM gives null.
template <class F>
Json::Value with_pushed(const Lorbind::Object &value, F f)
{
  Json::Value out;
  SQVM *vm = value.GetVM();
  if (!vm)
    return out;
  sq_pushobject(vm, value.GetHandle());
  f(vm, out);
  sq_poptop(vm);
  return out;
}
} // namespace

// Treats the value as a container, so a number or a bool gives an empty object;
// script_item_to_json keeps such values.
Json::Value script_value_to_json(const Lorbind::Object &value, const JsonMemberFilter &filter)
{
  return with_pushed(value, [&](SQVM *vm, Json::Value &out) { ToJson(vm, filter).container(-1, out); });
}

Json::Value script_item_to_json(const Lorbind::Object &value, const JsonMemberFilter &filter)
{
  return with_pushed(value, [&](SQVM *vm, Json::Value &out) { ToJson(vm, filter).item(-1, out); });
}

Json::Value script_root_to_json(SQVM *vm, SQInteger idx, const JsonMemberFilter &filter)
{
  Json::Value out;
  ToJson conv(vm, filter);
  SQObjectType t = sq_gettype(vm, idx);
  // Scalars are written as themselves. Types such as closures go to container instead and give an
  // empty object, not the "<closure>" text they have as members.
  if (t == OT_INTEGER || t == OT_FLOAT || t == OT_BOOL || t == OT_STRING)
    conv.item(idx, out);
  else
    conv.container(idx, out);
  return out;
}

Lorbind::Object script_object_to_json_text(const Lorbind::Object &value, bool pretty, const JsonMemberFilter &filter)
{
  SQVM *vm = value.GetVM();
  // Without a VM there is nowhere to create the string, so the result is an empty object.
  if (!vm)
    return Lorbind::Object();
  sq_pushobject(vm, value.GetHandle());
  std::string text = json_write_text(script_root_to_json(vm, -1, filter), pretty);
  sq_poptop(vm);
  sq_pushstring(vm, text.data(), SQInteger(text.size()));
  return pop_object(vm);
}

// ---- the "json" module ----

namespace
{
// Scalar roots: to_string of a number, string or bool writes that value's JSON (an empty object
// would lose the value), while parse of such a text gives an empty table, as a root without members.
SQInteger json_parse(SQVM *vm)
{
  const SQChar *text = nullptr;
  SQInteger len = 0;
  sq_getstringandsize(vm, 2, &text, &len);
  Json::Value root;
  std::string errors;
  if (!json_parse_text(text, size_t(len), root, errors))
  {
    logwarn("Failed to parse json: %s\n%s", errors.c_str(), std::string(text, size_t(len)).c_str());
    // The script error carries the parser's messages, while the log entry above also holds the
    // full text.
    return sqstd_throwerrorf(vm, "Failed to parse json: %s", errors.c_str());
  }
  // On failure the error was already set when the stack could not grow, so the code is just passed
  // on.
  return push_json_value(vm, root, nullptr) ? 1 : SQ_ERROR;
}

SQInteger json_to_string(SQVM *vm)
{
  SQBool pretty = SQFalse;
  if (sq_gettop(vm) >= 3)
    sq_getbool(vm, 3, &pretty);
  std::string text = json_write_text(script_root_to_json(vm, 2), pretty != SQFalse);
  sq_pushstring(vm, text.data(), SQInteger(text.size()));
  return 1;
}
} // namespace

void bindlorrow::bind_json(SqModules *module_mgr)
{
  Lorbind::Table t(module_mgr->getVM());
  // parse takes exactly one string besides this; to_string takes any value and an optional bool
  // for the pretty form.
  t.BindNative("parse", json_parse, 2, ".s").BindNative("to_string", json_to_string, -2, "..b");
  module_mgr->addNativeModule("json", t);
}
