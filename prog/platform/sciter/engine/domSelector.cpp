// Selector parsing and matching (right to left, backtracking over ancestors).
#include "platform/sciter/engine/domSelector.h"

namespace skengine
{
namespace
{
// Parses selector text into alternatives and tests elements against them. parse_selector has
// Parser::complex read each comma-separated alternative, which in turn calls compound for the
// parts between combinators. matches starts at an alternative's last part and lets match_from
// climb through the parents for the rest; select_all applies it to the elements under a scope.
// valid is set after the whole text was read, and both entry points test it first.
struct Parser
{
  const std::string &s;
  size_t p = 0;

  bool at_end() const { return p >= s.size(); }
  // Gives 0 at the end of the text, so callers can compare characters without a bounds check.
  char peek() const { return at_end() ? 0 : s[p]; }
  bool skip_ws()
  {
    size_t start = p;
    while (!at_end() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r'))
      p++;
    return p != start;
  }
  // Bytes from 0x80 up count as name characters, so UTF-8 names pass through undecoded.
  static bool ident_char(char c)
  {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           (unsigned char)c >= 0x80;
  }
  bool ident(std::string &out)
  {
    size_t start = p;
    while (!at_end() && ident_char(s[p]))
      p++;
    out = s.substr(start, p - start);
    return !out.empty();
  }
  // Without an opening quote the value is read as a name. A quoted value runs to the next equal
  // quote, with no escapes, and a missing closing quote fails.
  bool quoted(std::string &out)
  {
    char q = peek();
    if (q != '\'' && q != '"')
      return ident(out);
    size_t end = s.find(q, p + 1);
    if (end == std::string::npos)
      return false;
    out = s.substr(p + 1, end - p - 1);
    p = end + 1;
    return true;
  }

  // Reads one part without inner combinators, such as "div.a[x=1]". "*" leaves the tag empty,
  // which match_simple takes as any tag; the result is false when nothing was read.
  bool compound(SimpleSelector &out)
  {
    bool any = false;
    if (peek() == '*')
      p++, any = true;
    else if (ident_char(peek()))
    {
      ident(out.tag);
      for (char &c : out.tag)
        if (c >= 'A' && c <= 'Z')
          c = char(c - 'A' + 'a');
      any = true;
    }
    for (;;)
    {
      char c = peek();
      std::string name;
      if (c == '#' || c == '.')
      {
        p++;
        if (!ident(name))
          return false;
        (c == '#' ? out.ids : out.classes).push_back(name);
      }
      else if (c == '[')
      {
        p++;
        skip_ws();
        SimpleSelector::Attr a{"", "", false};
        if (!ident(a.name))
          return false;
        skip_ws();
        if (peek() == '=')
        {
          p++;
          skip_ws();
          if (!quoted(a.value))
            return false;
          // Keeps [a], which asks for presence, apart from [a=''], which asks for an empty value.
          a.hasValue = true;
          skip_ws();
        }
        if (peek() != ']')
          return false;
        p++;
        out.attrs.push_back(a);
      }
      else
        break;
      any = true;
    }
    return any;
  }

  // Stores parts left to right, with childOf[i] joining parts i and i+1: "ul > li a" gives ul, li,
  // a and childOf true, false. A comma is left for parse_selector.
  bool complex(ComplexSelector &out)
  {
    SimpleSelector first;
    if (!compound(first))
      return false;
    out.parts.push_back(first);
    for (;;)
    {
      // Blanks alone may be the descendant combinator, so whether there were any must be known
      // before the next character is judged.
      bool ws = skip_ws();
      char c = peek();
      if (at_end() || c == ',')
        return true;
      bool child = false;
      if (c == '>')
      {
        p++;
        skip_ws();
        child = true;
      }
      else if (!ws)
        return false;
      SimpleSelector next;
      if (!compound(next))
        return false;
      out.childOf.push_back(child);
      out.parts.push_back(next);
    }
  }
};

bool has_class(const SkDomNode *n, const std::string &cls)
{
  const std::string *v = find_attr(n, "class");
  if (!v)
    return false;
  size_t p = 0;
  while (p < v->size())
  {
    while (p < v->size() && (unsigned char)(*v)[p] <= ' ')
      p++;
    size_t e = p;
    while (e < v->size() && (unsigned char)(*v)[e] > ' ')
      e++;
    // Compares whole words, so "btn" is not found in "btn-big".
    if (e > p && v->compare(p, e - p, cls) == 0)
      return true;
    p = e;
  }
  return false;
}

bool match_simple(const SimpleSelector &s, const SkDomNode *n)
{
  if (n->type != NT_ELEMENT || (!s.tag.empty() && s.tag != n->tag))
    return false;
  for (auto &id : s.ids)
  {
    const std::string *v = find_attr(n, "id");
    if (!v || *v != id)
      return false;
  }
  for (auto &c : s.classes)
    if (!has_class(n, c))
      return false;
  for (auto &a : s.attrs)
  {
    const std::string *v = find_attr(n, a.name.c_str());
    if (!v || (a.hasValue && *v != a.value))
      return false;
  }
  return true;
}

bool match_from(const ComplexSelector &c, int idx, const SkDomNode *n)
{
  // Tests the part at idx first, then needs the parts before it to match among the ancestors.
  if (!match_simple(c.parts[idx], n))
    return false;
  if (idx == 0)
    return true;
  const SkDomNode *a = n->parent;
  if (c.childOf[idx - 1])
    return a && match_from(c, idx - 1, a);
  // Each ancestor is tried, not just the nearest match. For "div > p span" with a span inside p
  // inside p inside div, the inner p fails on its parent and the outer one succeeds.
  for (; a; a = a->parent)
    if (match_from(c, idx - 1, a))
      return true;
  return false;
}
} // namespace

SelectorList parse_selector(const std::string &text)
{
  SelectorList list;
  Parser ps{text};
  for (;;)
  {
    ps.skip_ws();
    ComplexSelector c;
    // One malformed alternative rejects the whole list, as do an empty text and a trailing comma.
    if (!ps.complex(c))
      return SelectorList();
    list.alternatives.push_back(c);
    ps.skip_ws();
    if (ps.at_end())
      break;
    if (ps.peek() != ',')
      return SelectorList();
    ps.p++;
  }
  list.valid = true;
  return list;
}

bool matches(const SelectorList &sel, const SkDomNode *n)
{
  if (!sel.valid)
    return false;
  for (auto &c : sel.alternatives)
    if (match_from(c, int(c.parts.size()) - 1, n))
      return true;
  return false;
}

std::vector<SkDomNode *> select_all(SkDomNode *scope, const SelectorList &sel)
{
  std::vector<SkDomNode *> out;
  if (!sel.valid)
    return out;
  for_each_element(scope, false, [&](SkDomNode *n) {
    // An element that fits several alternatives is still added once per visit, since matches stops
    // at the first.
    if (matches(sel, n))
      out.push_back(n);
    return false;
  });
  return out;
}
} // namespace skengine
