// Document model: building from markup (gumbo), lifetime, text and markup out.
#include "platform/sciter/engine/domTree.h"

#include <gumbo.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unordered_set>

namespace skengine
{
namespace
{
// Never destroyed: windows and their documents last until the process ends.
std::unordered_set<const SkDomNode *> &live_nodes()
{
  static auto *nodes = new std::unordered_set<const SkDomNode *>;
  return *nodes;
}

void free_tree(SkDomNode *n)
{
  node_freed(n);
  for (SkDomNode *c : n->children)
  {
    c->parent = nullptr;
    if (c->refs == 0)
      free_tree(c);
  }
  n->children.clear();
  live_nodes().erase(n);
  delete n;
}

std::string lower(std::string s)
{
  for (char &c : s)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string &s)
{
  size_t b = 0, e = s.size();
  while (b < e && (unsigned char)s[b] <= ' ')
    b++;
  while (e > b && (unsigned char)s[e - 1] <= ' ')
    e--;
  return s.substr(b, e - b);
}

// Names taken from the page's own bytes can be broken UTF-8 (text from the parser never is): each byte
// that does not belong to a well-formed sequence becomes U+FFFD.
std::string clean_utf8(const std::string &s)
{
  std::string out;
  for (size_t i = 0; i < s.size();)
  {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 && c >= 0xC2 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 && c <= 0xF4 ? 3 : 99;
    bool ok = n != 99 && i + n < s.size();
    for (size_t k = 1; ok && k <= n; k++)
      ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok && n == 2)
    {
      unsigned c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0); // no overlong forms, no surrogates
    }
    if (ok && n == 3)
    {
      unsigned c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok)
    {
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    out.append(s, i, n + 1);
    i += n + 1;
  }
  return out;
}

std::string tag_name(const GumboElement &el)
{
  if (el.tag != GUMBO_TAG_UNKNOWN)
    return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  // The name as written: a zero byte in it reads as U+FFFD, as the parser reads it, so no caller's
  // C string stops inside the name.
  std::string name;
  for (char c : std::string(piece.data, piece.length))
    name += c ? std::string(1, c) : std::string("\xEF\xBF\xBD");
  return clean_utf8(lower(name));
}

// One parsed node without its children (none for the parser's other kinds).
SkDomNode *convert_node(const GumboNode *g, Window *w)
{
  SkDomNode *n = nullptr;
  switch (g->type)
  {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
    {
      n = new_node(NT_ELEMENT, w);
      n->tag = tag_name(g->v.element);
      const GumboVector &attrs = g->v.element.attributes;
      for (unsigned i = 0; i < attrs.length; i++)
      {
        const GumboAttribute *a = static_cast<const GumboAttribute *>(attrs.data[i]);
        // the page's own spelling is kept; look-ups ignore case as HTML does
        std::string name = a->original_name.length ? clean_utf8(std::string(a->original_name.data, a->original_name.length))
                                                   : a->name;
        n->attrs.emplace_back(name, a->value);
      }
      parse_inline_style(n);
      break;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      n = new_node(NT_TEXT, w);
      n->text = g->v.text.text;
      break;
    case GUMBO_NODE_COMMENT:
      n = new_node(NT_COMMENT, w);
      n->text = g->v.text.text;
      break;
    default: break;
  }
  return n;
}

void append_child(SkDomNode *parent, SkDomNode *child)
{
  child->parent = parent;
  parent->children.push_back(child);
}

// G as a node at DEPTH (the document's root element is at 0). Markup nests no deeper than MAX_PARSED_DEPTH:
// below that every descendant becomes a child of the element there, in document order, as browsers do, so
// that no walk of the tree (here, in the launcher, in the view) runs out of stack whatever the page's bytes.
SkDomNode *convert(const GumboNode *g, Window *w, size_t depth)
{
  SkDomNode *n = convert_node(g, w);
  if (!n || n->type != NT_ELEMENT)
    return n;
  const GumboVector &kids = g->v.element.children;
  if (depth < MAX_PARSED_DEPTH)
  {
    for (unsigned i = 0; i < kids.length; i++)
      if (SkDomNode *c = convert(static_cast<const GumboNode *>(kids.data[i]), w, depth + 1))
        append_child(n, c);
    return n;
  }
  std::vector<const GumboNode *> stack;
  for (unsigned i = kids.length; i-- > 0;)
    stack.push_back(static_cast<const GumboNode *>(kids.data[i]));
  while (!stack.empty())
  {
    const GumboNode *k = stack.back();
    stack.pop_back();
    if (SkDomNode *c = convert_node(k, w))
      append_child(n, c);
    if (k->type == GUMBO_NODE_ELEMENT || k->type == GUMBO_NODE_TEMPLATE)
      for (unsigned i = k->v.element.children.length; i-- > 0;)
        stack.push_back(static_cast<const GumboNode *>(k->v.element.children.data[i]));
  }
  return n;
}

// The parser's memory for one parse, given back all at once: the parser frees its own tree by recursion,
// one level per level of nesting, which a deep page would take past the stack.
class ParseArena
{
public:
  ParseArena() = default;
  ParseArena(const ParseArena &) = delete;
  ParseArena &operator=(const ParseArena &) = delete;
  ~ParseArena()
  {
    for (void *b : blocks)
      free(b);
  }

  GumboOptions options(GumboOptions o)
  {
    o.allocator = allocate;
    o.deallocator = [](void *, void *) {};
    o.userdata = this;
    o.max_errors = 0; // nobody reads them, and each keeps a copy of the open elements
    return o;
  }

private:
  static constexpr size_t BLOCK = 64 << 10, ALIGN = 16;

  static void *allocate(void *self, size_t size)
  {
    ParseArena &a = *static_cast<ParseArena *>(self);
    size = (size + ALIGN - 1) & ~(ALIGN - 1);
    if (size > BLOCK / 4)
      return a.block(size);
    if (a.left < size)
    {
      a.next = static_cast<char *>(a.block(BLOCK));
      a.left = BLOCK;
    }
    void *p = a.next;
    a.next += size;
    a.left -= size;
    return p;
  }

  void *block(size_t size)
  {
    void *b = malloc(size);
    if (!b)
      abort(); // the parser cannot take a failed allocation
    blocks.push_back(b);
    return b;
  }

  std::vector<void *> blocks;
  char *next = nullptr;
  size_t left = 0;
};

const GumboNode *find_html(const GumboOutput *out)
{
  const GumboVector &kids = out->document->v.document.children;
  for (unsigned i = 0; i < kids.length; i++)
  {
    const GumboNode *k = static_cast<const GumboNode *>(kids.data[i]);
    if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_HTML)
      return k;
  }
  return out->root;
}

void escape(const std::string &s, bool attr, std::string &out)
{
  for (char c : s)
    switch (c)
    {
      case '&': out += "&amp;"; break;
      case '<': out += attr ? "<" : "&lt;"; break;
      case '>': out += attr ? ">" : "&gt;"; break;
      case '"': out += attr ? "&quot;" : "\""; break;
      default: out += c;
    }
}

bool is_void(const std::string &tag)
{
  static const char *const voids[] = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
    "source", "track", "wbr"};
  for (const char *v : voids)
    if (tag == v)
      return true;
  return false;
}
} // namespace

bool is_live(const SkDomNode *n) { return n && live_nodes().count(n) != 0; }

SkDomNode *new_node(unsigned type, Window *w)
{
  SkDomNode *n = new SkDomNode;
  n->type = type;
  n->window = w;
  live_nodes().insert(n);
  return n;
}

void release_if_unused(SkDomNode *n)
{
  if (n && !n->parent && n->refs == 0 && !n->floating)
    free_tree(n);
}

void unlink(SkDomNode *n)
{
  if (!n->parent)
    return;
  auto &sib = n->parent->children;
  for (size_t i = 0; i < sib.size(); i++)
    if (sib[i] == n)
    {
      sib.erase(sib.begin() + i);
      break;
    }
  n->parent = nullptr;
}

void insert_child(SkDomNode *parent, SkDomNode *child, size_t index)
{
  unlink(child);
  child->floating = false;
  if (index > parent->children.size())
    index = parent->children.size();
  parent->children.insert(parent->children.begin() + index, child);
  child->parent = parent;
}

void orphan_tree(SkDomNode *root)
{
  root->window = nullptr;
  for (SkDomNode *c : root->children)
    orphan_tree(c);
}

void adopt_tree(SkDomNode *root, Window *w)
{
  root->window = w;
  for (SkDomNode *c : root->children)
    adopt_tree(c, w);
}

void for_each_element(SkDomNode *root, bool includeRoot, const std::function<bool(SkDomNode *)> &fn)
{
  // iterative pre-order walk over a copy of each child list: FN may change the tree
  std::vector<SkDomNode *> stack;
  if (includeRoot)
    stack.push_back(root);
  else
    for (size_t i = root->children.size(); i-- > 0;)
      stack.push_back(root->children[i]);
  while (!stack.empty())
  {
    SkDomNode *n = stack.back();
    stack.pop_back();
    if (!is_live(n) || n->type != NT_ELEMENT)
      continue;
    if (fn(n))
      return;
    for (size_t i = n->children.size(); i-- > 0;)
      stack.push_back(n->children[i]);
  }
}

bool same_name(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

const std::string *find_attr(const SkDomNode *n, const char *name)
{
  for (auto &a : n->attrs)
    if (same_name(a.first, name))
      return &a.second;
  return nullptr;
}

void set_attr(SkDomNode *n, const char *name, const std::string &value)
{
  for (auto &a : n->attrs)
    if (same_name(a.first, name))
    {
      a.second = value;
      return;
    }
  n->attrs.emplace_back(name, value);
}

void parse_inline_style(SkDomNode *n)
{
  n->style.clear();
  const std::string *s = find_attr(n, "style");
  if (!s)
    return;
  size_t pos = 0;
  while (pos < s->size())
  {
    size_t end = s->find(';', pos);
    if (end == std::string::npos)
      end = s->size();
    std::string decl = s->substr(pos, end - pos);
    size_t colon = decl.find(':');
    if (colon != std::string::npos)
    {
      std::string name = lower(trim(decl.substr(0, colon)));
      std::string value = trim(decl.substr(colon + 1));
      if (!name.empty())
        set_style(n, name, value);
    }
    pos = end + 1;
  }
}

const std::string *find_style(const SkDomNode *n, const char *name)
{
  for (auto &a : n->style)
    if (a.first == name)
      return &a.second;
  return nullptr;
}

void set_style(SkDomNode *n, const std::string &name, const std::string &value)
{
  for (auto &a : n->style)
    if (a.first == name)
    {
      a.second = value;
      return;
    }
  n->style.emplace_back(name, value);
}

SkDomNode *parse_document(const char *html, size_t size, Window *w)
{
  ParseArena arena;
  GumboOptions opt = arena.options(kGumboDefaultOptions);
  GumboOutput *out = gumbo_parse_with_options(&opt, html, size);
  if (!out)
    return nullptr;
  SkDomNode *root = convert(find_html(out), w, 0);
  if (root)
    init_states(root);
  return root;
}

std::vector<SkDomNode *> parse_fragment(const char *html, size_t size, const SkDomNode *context, Window *w)
{
  ParseArena arena;
  GumboOptions opt = arena.options(kGumboDefaultOptions);
  GumboTag ctx = gumbo_tag_enum(context->tag.c_str());
  // the html element's content is parsed as a body's: a fragment never replaces the head
  opt.fragment_context = ctx == GUMBO_TAG_UNKNOWN || ctx == GUMBO_TAG_HTML ? GUMBO_TAG_BODY : ctx;
  opt.fragment_namespace = GUMBO_NAMESPACE_HTML;
  std::vector<SkDomNode *> nodes;
  GumboOutput *out = gumbo_parse_with_options(&opt, html, size);
  if (!out)
    return nodes;
  size_t depth = 1; // of the fragment's top nodes
  for (const SkDomNode *p = context; p->parent; p = p->parent)
    depth++;
  const GumboVector &kids = out->root->v.element.children;
  for (unsigned i = 0; i < kids.length; i++)
    if (SkDomNode *c = convert(static_cast<const GumboNode *>(kids.data[i]), w, depth))
    {
      init_states(c);
      nodes.push_back(c);
    }
  return nodes;
}

void init_states(SkDomNode *root)
{
  for_each_element(root, true, [](SkDomNode *n) {
    if (find_attr(n, "checked") || (n->tag == "option" && find_attr(n, "selected")))
      n->state |= STATE_CHECKED;
    if (find_attr(n, "disabled"))
      n->state |= STATE_DISABLED;
    return false;
  });
}

std::string text_of(const SkDomNode *n)
{
  if (n->type != NT_ELEMENT)
    return n->type == NT_TEXT ? n->text : std::string();
  std::string s;
  for (const SkDomNode *c : n->children)
    s += text_of(c);
  return s;
}

void serialize(const SkDomNode *n, std::string &out)
{
  if (n->type == NT_TEXT)
  {
    bool raw = n->parent && (n->parent->tag == "style" || n->parent->tag == "script");
    if (raw)
      out += n->text;
    else
      escape(n->text, false, out);
    return;
  }
  if (n->type == NT_COMMENT)
  {
    out += "<!--" + n->text + "-->";
    return;
  }
  out += "<" + n->tag;
  for (auto &a : n->attrs)
  {
    out += " " + a.first + "=\"";
    escape(a.second, true, out);
    out += "\"";
  }
  out += ">";
  if (is_void(n->tag) && n->children.empty())
    return;
  for (const SkDomNode *c : n->children)
    serialize(c, out);
  out += "</" + n->tag + ">";
}

std::string element_path(const SkDomNode *n)
{
  std::vector<unsigned> idx;
  for (; n->parent; n = n->parent)
  {
    unsigned k = 0;
    for (const SkDomNode *s : n->parent->children)
    {
      if (s == n)
        break;
      if (s->type == NT_ELEMENT)
        k++;
    }
    idx.push_back(k);
  }
  std::string path;
  for (size_t i = idx.size(); i-- > 0;)
    path += std::to_string(idx[i]) + (i ? "/" : "");
  return path;
}

size_t u16len(const char16_t *s)
{
  size_t n = 0;
  while (s && s[n])
    n++;
  return n;
}
} // namespace skengine
