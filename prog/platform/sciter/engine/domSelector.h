#pragma once
// CSS selectors of the engine: tag, *, #id, .class, [attr] and [attr='x'],
// compounds, descendant and child combinators, comma lists. A selector that
// does not parse matches nothing.
#include "platform/sciter/engine/domTree.h"

#include <string>
#include <vector>

namespace skengine
{
struct SimpleSelector
{
  std::string tag; // empty: any
  std::vector<std::string> ids, classes;
  struct Attr
  {
    std::string name, value;
    bool hasValue;
  };
  std::vector<Attr> attrs;
};

struct ComplexSelector
{
  // parts[0] is the leftmost; childOf[i] tells whether parts[i] must be the
  // parent (true) or any ancestor (false) of parts[i + 1]
  std::vector<SimpleSelector> parts;
  std::vector<bool> childOf;
};

struct SelectorList
{
  bool valid = false;
  std::vector<ComplexSelector> alternatives;
};

SelectorList parse_selector(const std::string &text);
bool matches(const SelectorList &sel, const SkDomNode *n);
// Elements below SCOPE (not SCOPE itself) that match, in document order.
std::vector<SkDomNode *> select_all(SkDomNode *scope, const SelectorList &sel);
} // namespace skengine
