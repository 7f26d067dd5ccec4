// Pages as the window engine reads them: any bytes parsed into the document model, a selector
// parsed from the tail and run over it, the text and markup of the result. Every node answered
// lies in the tree and matches; every element's path leads back to it.
#include "platform/sciter/engine/domSelector.h"
#include "platform/sciter/engine/domTree.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The engine's event side is not part of this reader; nothing here has timers or focus.
void skengine::node_freed(SkDomNode *) {}

namespace
{
[[noreturn]] void fail(const char *what)
{
  fprintf(stderr, "HTML DOM CHECK FAILED: %s\n", what);
  abort();
}

const SkDomNode *byPath(const SkDomNode *root, const std::string &path)
{
  const SkDomNode *n = root;
  size_t i = 0;
  while (n && i < path.size())
  {
    size_t slash = path.find('/', i);
    size_t idx = size_t(atoi(path.substr(i, slash - i).c_str()));
    const SkDomNode *next = nullptr;
    size_t k = 0;
    for (const SkDomNode *c : n->children)
      if (c->type == NT_ELEMENT && k++ == idx)
      {
        next = c;
        break;
      }
    n = next;
    i = slash == std::string::npos ? path.size() : slash + 1;
  }
  return n;
}

bool inTree(const SkDomNode *root, const SkDomNode *n)
{
  while (n && n != root)
    n = n->parent;
  return n == root;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 16))
    return 0;
  // Input: page, then after the first zero byte a selector.
  const char *text = (const char *)data;
  size_t pageLen = strnlen(text, size);
  std::string selector = pageLen < size ? std::string(text + pageLen + 1, size - pageLen - 1) : "div p, #a > .b[c='d']";

  SkDomNode *root = skengine::parse_document(text, pageLen, nullptr);
  if (!root)
    return 0;
  skengine::init_states(root);
  skengine::for_each_element(root, true, [&](SkDomNode *e) {
    if (byPath(root, skengine::element_path(e)) != e)
      fail("an element's path does not lead back to it");
    return true;
  });

  skengine::SelectorList sel = skengine::parse_selector(selector);
  std::vector<SkDomNode *> found = skengine::select_all(root, sel);
  if (!sel.valid && !found.empty())
    fail("a selector that does not parse matched");
  for (SkDomNode *n : found)
  {
    if (n == root || !inTree(root, n) || n->type != NT_ELEMENT)
      fail("a match is not an element below the scope");
    if (!skengine::matches(sel, n))
      fail("a selected element does not match");
    (void)skengine::text_of(n);
  }
  std::string markup;
  skengine::serialize(root, markup);
  (void)skengine::text_of(root);

  // The written markup reads back into a document again.
  SkDomNode *again = skengine::parse_document(markup.data(), markup.size(), nullptr);
  if (!again)
    fail("the written markup does not parse");
  for (SkDomNode *doc : {again, root})
  {
    doc->floating = false; // a document root is nobody's child; let it go
    skengine::release_if_unused(doc);
  }
  return 0;
}
