#pragma once
// The engine's document model: elements with ordered attributes, text and
// comment nodes. A node lives while it is in a tree, floats unattached in its
// document, or is held by the host (Sciter_UseElement); every handle from the
// host is checked against the live set before use.
#include "platform/sciter/sciterApi.h"
#include "platform/sciter/sciterText.h"

#include <functional>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

namespace skengine
{
struct Window;

struct Behavior
{
  ElementEventProc *proc;
  void *tag;
  unsigned groups;
};

struct NodeValue
{
  uint32_t t = T_UNDEFINED;
  int32_t i = 0;
  double f = 0;
  std::u16string s;
};

typedef std::vector<std::pair<std::string, std::string>> NameValues;
} // namespace skengine

struct SkDomNode
{
  unsigned type = NT_ELEMENT;
  std::string tag; // lower case
  skengine::NameValues attrs;
  std::string text; // text and comment nodes, UTF-8
  std::vector<SkDomNode *> children;
  SkDomNode *parent = nullptr;
  skengine::Window *window = nullptr; // null once its document is gone
  unsigned state = 0;
  skengine::NameValues style; // inline style, then values set
  skengine::NodeValue value;  // set through SciterSetValue (T_UNDEFINED: none)
  std::vector<skengine::Behavior> behaviors;
  int refs = 0;
  bool floating = false;
};

namespace skengine
{
bool is_live(const SkDomNode *n);
SkDomNode *new_node(unsigned type, Window *w);
// Frees N and every child that nothing else keeps, once N is out of any tree,
// not floating (created and never inserted) and not held.
void release_if_unused(SkDomNode *n);
// Called for each node just before it is freed (timers, focus, behaviours).
void node_freed(SkDomNode *n);
// Takes N out of its parent (no release).
void unlink(SkDomNode *n);
void insert_child(SkDomNode *parent, SkDomNode *child, size_t index);
// Detaches every node of the tree from window W (its document is going).
void orphan_tree(SkDomNode *root);
void adopt_tree(SkDomNode *root, Window *w);
void for_each_element(SkDomNode *root, bool includeRoot, const std::function<bool(SkDomNode *)> &fn);

// Attribute names compare without ASCII case.
bool same_name(const std::string &a, const char *b);
const std::string *find_attr(const SkDomNode *n, const char *name);
void set_attr(SkDomNode *n, const char *name, const std::string &value);
void parse_inline_style(SkDomNode *n);
const std::string *find_style(const SkDomNode *n, const char *name);
void set_style(SkDomNode *n, const std::string &name, const std::string &value);

// Parsed markup nests no deeper than this below the document's root element; deeper content is kept, in
// document order, as children of the element at this depth.
constexpr size_t MAX_PARSED_DEPTH = 512;

// Whole document; answers the html element (null on failure).
SkDomNode *parse_document(const char *html, size_t size, Window *w);
// Content for SciterSetElementHtml: the nodes the markup makes inside CONTEXT.
std::vector<SkDomNode *> parse_fragment(const char *html, size_t size, const SkDomNode *context, Window *w);
// Sets the initial states (checked, disabled, selected options) of a new tree.
void init_states(SkDomNode *root);

std::string text_of(const SkDomNode *n);
void serialize(const SkDomNode *n, std::string &out);
// Indices among element children from the root to N ("0/2/1"); empty for the root.
std::string element_path(const SkDomNode *n);

inline std::string to_utf8(const char16_t *s, size_t len) { return utf16ToUtf8(s, len); }
inline std::string to_utf8(const std::u16string &s) { return utf16ToUtf8(s); }
inline std::u16string to_utf16(const std::string &s) { return utf8ToUtf16(s); }
size_t u16len(const char16_t *s);
} // namespace skengine
