// The engine's call table: windows, elements, nodes, values and the own
// entries for the host's loop, test control and the platform window. Every
// handle is checked before use; a stale one answers SCDOM_INVALID_HANDLE.
// The controls live in engineControls.cpp, the control-command line in
// engineControlLine.cpp.
#include "platform/sciter/engine/engineState.h"
#include "platform/sciter/engine/domSelector.h"

#include <algorithm>
#include <chrono>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

namespace skengine
{
namespace
{
// Never destroyed: a window lasts until the process ends.
std::vector<Window *> &windows = *new std::vector<Window *>;
// Null until set_clock installs a source; now_ms then asks it instead of the steady clock.
uint64_t (*clockFn)() = nullptr;
// Read only in create_window, so turning rendering on later gives no renderer to windows that
// already exist.
bool renderingOn = false;

// A window handle is the Window pointer itself. It is looked up in the window list before anything
// reads through it, so null or an unknown value gives null here.
Window *win(HWINDOW h)
{
  Window *w = reinterpret_cast<Window *>(h);
  return window_alive(w) ? w : nullptr;
}

// Works on a copy of the child list because unlink erases from the original. Releasing a child can
// run its behaviours' detach calls, which may change the tree, so each child is checked again,
// with is_live before its parent is read. A child the host holds survives, detached.
void remove_children(SkDomNode *n)
{
  std::vector<SkDomNode *> kids = n->children;
  for (SkDomNode *c : kids)
  {
    if (!is_live(c) || c->parent != n)
      continue;
    unlink(c);
    release_if_unused(c);
  }
}

// Counts a node as containing itself. insert_element relies on this to refuse putting an element
// inside itself or its own descendant, which would close a loop in the tree.
bool contains(const SkDomNode *ancestor, const SkDomNode *n)
{
  for (; n; n = n->parent)
    if (n == ancestor)
      return true;
  return false;
}

// W is null when the content went into an element that belongs to no window, such as one from
// create_element. The second step runs only if both the window and the node outlast the first.
void adopt_new(Window *w, SkDomNode *container)
{
  if (!w)
    return;
  attach_page_behaviors(w, container);
  if (window_alive(w) && is_live(container))
    request_page_resources(w, container);
}

// The UTF-16 text is a local, so RCV must copy what it wants to keep before returning. The length
// is in UTF-16 units without the final zero: a character outside the basic plane counts as 2.
void receive_u16(LPCWSTR_RECEIVER *rcv, void *param, const std::string &utf8)
{
  std::u16string s = to_utf16(utf8);
  rcv(s.c_str(), unsigned(s.size()), param);
}

// Returns from the enclosing function, so it fits only entries that answer an SCDOM code. Null
// fails the check too.
#define CHECK_EL(he) \
  if (!is_live(he)) \
  return SCDOM_INVALID_HANDLE

// ---- window entries
HWINDOW create_window(unsigned, const SkRect *frame, void *, void *, HWINDOW)
{
  Window *w = new Window;
  if (frame)
  {
    // A zero or negative extent leaves the Window's default for that axis; left 100 and right 900
    // give a width of 800.
    int width = frame->right - frame->left, height = frame->bottom - frame->top;
    if (width > 0)
      w->width = width;
    if (height > 0)
      w->height = height;
  }
  // Listed before the renderer is made, so that window_alive already holds for W while
  // make_gtk_renderer runs.
  windows.push_back(w);
  if (renderingOn)
    w->renderer = make_gtk_renderer(w);
  return handle_of(w);
}

void set_callback(HWINDOW h, SciterHostCallback *cb, void *param)
{
  if (Window *w = win(h))
    w->callback = cb, w->callbackParam = param;
}

// Replaces the window's document. The old one goes before the new markup is parsed, so a failed
// parse leaves the window with no document.
SBOOL load_html(HWINDOW h, const uint8_t *html, unsigned size, const char16_t *)
{
  Window *w = win(h);
  if (!w || (!html && size))
    return false;
  if (SkDomNode *old = w->root)
  {
    // The root is cleared and the old tree orphaned before the release, so behaviours called while
    // it is freed find no window on their nodes. The decrement gives back the reference taken when
    // that document was loaded; if the host still holds the root, the tree stays alive without a
    // window.
    w->root = nullptr;
    w->focused = nullptr;
    w->loaded.clear();
    orphan_tree(old);
    old->refs--;
    release_if_unused(old);
  }
  SkDomNode *root = parse_document(reinterpret_cast<const char *>(html), size, w);
  if (!root)
    return false;
  root->refs++; // the window keeps its document
  w->root = root;
  adopt_new(w, root);
  // Checked again because adopt_new comes in between.
  if (window_alive(w) && w->renderer)
    w->renderer->pageLoaded();
  return true;
}

// Whole pixels from a style value, or 0 when there is none to use: "800px" and "800" give 800,
// "12.7px" gives 12, "50%" and "auto" give 0. Spaces after the unit are dropped, but one between
// number and unit makes the value unusable.
unsigned px_style(const SkDomNode *n, const char *name)
{
  const std::string *v = n ? find_style(n, name) : nullptr;
  if (!v)
    return 0;
  char *end = nullptr;
  double d = strtod(v->c_str(), &end);
  std::string unit = end ? lower(std::string(end)) : std::string();
  while (!unit.empty() && unit.back() == ' ')
    unit.pop_back();
  return d > 0 && (unit == "px" || unit.empty()) ? unsigned(d) : 0;
}

SkDomNode *body_of(Window *w)
{
  if (!w->root)
    return nullptr;
  for (SkDomNode *c : w->root->children)
    if (c->type == NT_ELEMENT && c->tag == "body")
      return c;
  return nullptr;
}

// The html element's style wins, then the body's, then FALLBACK. With no width on html and "width:
// 640px" on body, the answer is 640. A 0 from px_style means "try the next".
unsigned min_size(Window *w, const char *name, unsigned fallback)
{
  if (unsigned v = px_style(w->root, name))
    return v;
  if (unsigned v = px_style(body_of(w), name))
    return v;
  return fallback;
}

unsigned get_min_width(HWINDOW h)
{
  Window *w = win(h);
  return w ? min_size(w, "width", unsigned(w->width)) : 0;
}

unsigned get_min_height(HWINDOW h, unsigned)
{
  Window *w = win(h);
  return w ? min_size(w, "height", unsigned(w->height)) : 0;
}

SBOOL data_ready_entry(HWINDOW h, const char16_t *uri, const uint8_t *data, unsigned size)
{
  Window *w = win(h);
  if (!w || !uri || (!data && size))
    return false;
  // The bytes travel with their length, so zero bytes inside the data are kept.
  data_ready(w, to_utf8(uri, u16len(uri)), std::string(reinterpret_cast<const char *>(data), size));
  return true;
}

// The pair of PEP and TAG identifies a handler. Attaching the same pair again only replaces its
// groups and keeps its place in the list, so one window_detach is enough to remove it.
int window_attach(HWINDOW h, ElementEventProc *pep, void *tag, unsigned groups)
{
  Window *w = win(h);
  if (!w)
    return SCDOM_INVALID_HWND;
  if (!pep)
    return SCDOM_INVALID_PARAMETER;
  for (WindowHandler &x : w->handlers)
    if (x.proc == pep && x.tag == tag)
    {
      x.groups = groups;
      return SCDOM_OK;
    }
  w->handlers.push_back({pep, tag, groups});
  return SCDOM_OK;
}

int window_detach(HWINDOW h, ElementEventProc *pep, void *tag)
{
  Window *w = win(h);
  if (!w)
    return SCDOM_INVALID_HWND;
  for (size_t i = 0; i < w->handlers.size(); i++)
    if (w->handlers[i].proc == pep && w->handlers[i].tag == tag)
    {
      w->handlers.erase(w->handlers.begin() + i);
      return SCDOM_OK;
    }
  return SCDOM_INVALID_PARAMETER;
}

// ---- element entries
int get_root(HWINDOW h, HELEMENT *phe)
{
  Window *w = win(h);
  if (!w || !phe)
    return SCDOM_INVALID_HWND;
  *phe = w->root;
  return w->root ? SCDOM_OK : SCDOM_OPERATION_FAILED;
}

// The matches are collected before the first callback, so CB may change the tree; elements freed
// meanwhile are skipped, though a later one may no longer match. A nonzero answer from CB ends the
// walk. A selector that does not parse still answers SCDOM_OK, without a call.
int select_elements(HELEMENT he, const char *css, SciterElementCallback *cb, void *param)
{
  CHECK_EL(he);
  if (!css || !cb)
    return SCDOM_INVALID_PARAMETER;
  for (SkDomNode *n : select_all(he, parse_selector(css)))
    if (is_live(n) && cb(n, param))
      break;
  return SCDOM_OK;
}

int use_element(HELEMENT he)
{
  CHECK_EL(he);
  he->refs++;
  return SCDOM_OK;
}

// The count stops at 0. Dropping the last hold frees the element only if it is out of any tree and
// not floating, so HE may be stale after this call.
int unuse_element(HELEMENT he)
{
  CHECK_EL(he);
  if (he->refs > 0)
    he->refs--;
  release_if_unused(he);
  return SCDOM_OK;
}

// An element with no parent answers SCDOM_OK with a null parent.
int get_parent(HELEMENT he, HELEMENT *p)
{
  CHECK_EL(he);
  *p = he->parent;
  return SCDOM_OK;
}

// Text and comments are left out, unlike in node_children_count: for "a<b>c</b>d" inside a p, this
// gives 1 and that gives 3.
int children_count(HELEMENT he, unsigned *count)
{
  CHECK_EL(he);
  *count = unsigned(std::count_if(he->children.begin(), he->children.end(), [](SkDomNode *c) { return c->type == NT_ELEMENT; }));
  return SCDOM_OK;
}

int nth_child(HELEMENT he, unsigned n, HELEMENT *phe)
{
  CHECK_EL(he);
  *phe = nullptr;
  // N goes down only at elements, because the type test comes first. With N = 1 over text, b,
  // text, i: b takes N to 0 and i is the answer.
  for (SkDomNode *c : he->children)
    if (c->type == NT_ELEMENT && n-- == 0)
    {
      *phe = c;
      return SCDOM_OK;
    }
  return SCDOM_INVALID_PARAMETER;
}

// Hands out a pointer into the node's own string, good only while the node lives; element_type_cb
// is the form that passes the length too.
int element_type(HELEMENT he, const char **type)
{
  CHECK_EL(he);
  *type = he->tag.c_str();
  return SCDOM_OK;
}

int element_type_cb(HELEMENT he, LPCSTR_RECEIVER *rcv, void *param)
{
  CHECK_EL(he);
  rcv(he->tag.c_str(), unsigned(he->tag.size()), param);
  return SCDOM_OK;
}

int attribute_by_name(HELEMENT he, const char *name, LPCWSTR_RECEIVER *rcv, void *param)
{
  CHECK_EL(he);
  // A missing attribute answers SCDOM_OK_NOT_HANDLED and RCV is not called; an attribute that is
  // present but empty calls it with length 0.
  const std::string *v = name ? find_attr(he, name) : nullptr;
  if (!v)
    return SCDOM_OK_NOT_HANDLED;
  receive_u16(rcv, param, *v);
  return SCDOM_OK;
}

// A null VALUE removes the attribute, while an empty string sets it to empty. The derived style
// and state are brought up to date before notify, so the renderer is told once the node is
// consistent.
int set_attribute(HELEMENT he, const char *name, const char16_t *value)
{
  CHECK_EL(he);
  if (!name || !*name)
    return SCDOM_INVALID_PARAMETER;
  std::string key = name;
  if (value)
    set_attr(he, name, to_utf8(value, u16len(value)));
  else
    he->attrs.erase(std::remove_if(he->attrs.begin(), he->attrs.end(), [&](auto &a) { return same_name(a.first, name); }),
      he->attrs.end());
  key = lower(key);
  // Parsing the attribute rebuilds the whole style list, so values set earlier through
  // set_style_attribute are lost. For disabled and checked only presence counts: the text "false"
  // still sets the state, and only null clears it.
  if (key == "style")
    parse_inline_style(he);
  else if (key == "disabled")
    set_state_bits(he, value ? STATE_DISABLED : 0, value ? 0 : STATE_DISABLED);
  else if (key == "checked")
    set_state_bits(he, value ? STATE_CHECKED : 0, value ? 0 : STATE_CHECKED);
  notify(he, Mutation::Attr, key);
  return SCDOM_OK;
}

int attribute_count(HELEMENT he, unsigned *count)
{
  CHECK_EL(he);
  *count = unsigned(he->attrs.size());
  return SCDOM_OK;
}

int nth_attribute_name(HELEMENT he, unsigned n, LPCSTR_RECEIVER *rcv, void *param)
{
  CHECK_EL(he);
  if (n >= he->attrs.size())
    return SCDOM_INVALID_PARAMETER;
  rcv(he->attrs[n].first.c_str(), unsigned(he->attrs[n].first.size()), param);
  return SCDOM_OK;
}

int nth_attribute_value(HELEMENT he, unsigned n, LPCWSTR_RECEIVER *rcv, void *param)
{
  CHECK_EL(he);
  if (n >= he->attrs.size())
    return SCDOM_INVALID_PARAMETER;
  receive_u16(rcv, param, he->attrs[n].second);
  return SCDOM_OK;
}

int style_attribute(HELEMENT he, const char *name, LPCWSTR_RECEIVER *rcv, void *param)
{
  CHECK_EL(he);
  const std::string *v = name ? find_style(he, lower(name).c_str()) : nullptr;
  if (!v)
    return SCDOM_OK_NOT_HANDLED;
  receive_u16(rcv, param, *v);
  return SCDOM_OK;
}

// Changes the parsed style list only; the element's "style" attribute keeps its text. Names are
// stored in lower case because find_style compares exactly.
int set_style_attribute(HELEMENT he, const char *name, const char16_t *value)
{
  CHECK_EL(he);
  if (!name || !*name)
    return SCDOM_INVALID_PARAMETER;
  std::string key = lower(name);
  if (value)
    set_style(he, key, to_utf8(value, u16len(value)));
  else
    he->style.erase(std::remove_if(he->style.begin(), he->style.end(), [&](auto &a) { return a.first == key; }), he->style.end());
  notify(he, Mutation::Style, key);
  return SCDOM_OK;
}

// TEXT is taken by LENGTH and becomes one text node, never markup: "<b>" stays three characters.
// With null or no length the element is left without children.
int set_element_text(HELEMENT he, const char16_t *text, unsigned length)
{
  CHECK_EL(he);
  if (he->type != NT_ELEMENT)
    return SCDOM_INVALID_PARAMETER;
  remove_children(he);
  if (control_type(he) == CTL_NO)
    he->value = NodeValue(); // a plain element's value is its text again
  if (text && length)
  {
    SkDomNode *t = new_node(NT_TEXT, he->window);
    t->text = to_utf8(text, length);
    insert_child(he, t, 0);
  }
  notify(he, Mutation::Text);
  return SCDOM_OK;
}

// The SIH modes change the content of HE, the SOH modes its place among its siblings. The range
// tests on WHERE depend on the numeric order of these constants, with SOH_INSERT_AFTER the last
// accepted.
int set_element_html(HELEMENT he, const uint8_t *html, unsigned length, unsigned where)
{
  CHECK_EL(he);
  if (where > SOH_INSERT_AFTER || (!html && length))
    return SCDOM_INVALID_PARAMETER;
  // The outer modes work on the parent's child list, so they fail for an element that has no
  // parent.
  SkDomNode *container = where <= SIH_APPEND_AFTER_LAST ? he : he->parent;
  if (!container)
    return SCDOM_INVALID_PARAMETER;
  std::vector<SkDomNode *> nodes = parse_fragment(reinterpret_cast<const char *>(html), length, container, container->window);
  size_t at = 0;
  if (where <= SIH_APPEND_AFTER_LAST && control_type(he) == CTL_NO)
    he->value = NodeValue();
  // In the remaining inner mode AT stays 0, which puts the new nodes before the existing children.
  if (where == SIH_REPLACE_CONTENT)
    remove_children(he);
  else if (where == SIH_APPEND_AFTER_LAST)
    at = he->children.size();
  else if (where >= SOH_REPLACE)
  {
    // For children a, HE, b and new nodes x, y, AT is 1. Inserting there gives a, x, y, HE, b;
    // SOH_INSERT_AFTER moves AT to 2 and gives a, HE, x, y, b. SOH_REPLACE starts like the first
    // and then takes HE out, leaving a, x, y, b.
    at = size_t(std::find(container->children.begin(), container->children.end(), he) - container->children.begin());
    if (where == SOH_INSERT_AFTER)
      at++;
  }
  for (SkDomNode *n : nodes)
    insert_child(container, n, at++);
  if (where == SOH_REPLACE)
  {
    unlink(he);
    release_if_unused(he);
  }
  // HE may have been freed by the replacement, so from here on only the container is used.
  Window *w = container->window;
  notify(container, Mutation::Text);
  // Adopting one node may remove or move the others, so each must still be live and in place.
  for (SkDomNode *n : nodes)
    if (is_live(n) && n->parent == container)
      adopt_new(w, n);
  return SCDOM_OK;
}

int get_state(HELEMENT he, unsigned *bits)
{
  CHECK_EL(he);
  *bits = he->state;
  return SCDOM_OK;
}

int set_state(HELEMENT he, unsigned set, unsigned clear, SBOOL)
{
  CHECK_EL(he);
  set_state_bits(he, set, clear);
  return SCDOM_OK;
}

// The new element belongs to no window and is marked floating, which keeps release_if_unused from
// freeing it although nobody holds it. insert_child clears the mark on first insertion; after
// that, being in a tree or held is what keeps it.
int create_element(const char *tag, const char16_t *text, HELEMENT *phe)
{
  if (!tag || !*tag || !phe)
    return SCDOM_INVALID_PARAMETER;
  SkDomNode *n = new_node(NT_ELEMENT, nullptr);
  n->tag = lower(tag);
  n->floating = true;
  if (text && *text)
  {
    SkDomNode *t = new_node(NT_TEXT, nullptr);
    t->text = to_utf8(text, u16len(text));
    insert_child(n, t, 0);
  }
  *phe = n;
  return SCDOM_OK;
}

// INDEX counts text and comment nodes too, and applies after HE has left its old place: moving a
// to index 2 within a, b, c gives b, c, a. An index past the end appends.
int insert_element(HELEMENT he, HELEMENT parent, unsigned index)
{
  CHECK_EL(he);
  CHECK_EL(parent);
  if (contains(he, parent) || parent->type != NT_ELEMENT)
    return SCDOM_INVALID_PARAMETER;
  // Told before the move, while HE is still at its old place and in its old window.
  if (he->parent)
    notify(he, Mutation::Detach);
  insert_child(parent, he, index);
  // The whole subtree takes the parent's window before the insertion is announced, since notify
  // finds the renderer through it.
  adopt_tree(he, parent->window);
  notify(he, Mutation::Insert);
  return SCDOM_OK;
}

// A host that wants to insert the element again must hold it with use_element first; otherwise the
// release frees it and the handle is stale. An element without a parent is left as it is.
int detach_element(HELEMENT he)
{
  CHECK_EL(he);
  if (!he->parent)
    return SCDOM_OK;
  notify(he, Mutation::Detach);
  unlink(he);
  release_if_unused(he);
  return SCDOM_OK;
}

// Only the handle is checked: changes of attributes, style, text and place have already been
// passed on by notify when they were made.
int update_element(HELEMENT he, SBOOL)
{
  CHECK_EL(he);
  return SCDOM_OK;
}

int set_timer_entry(HELEMENT he, unsigned ms, uintptr_t id)
{
  CHECK_EL(he);
  set_timer(he, ms, id);
  return SCDOM_OK;
}

int control_get_type(HELEMENT he, unsigned *type)
{
  CHECK_EL(he);
  *type = control_type(he);
  return SCDOM_OK;
}

int attach_handler(HELEMENT he, ElementEventProc *pep, void *tag)
{
  CHECK_EL(he);
  if (!pep)
    return SCDOM_INVALID_PARAMETER;
  attach_behavior(he, pep, tag);
  return SCDOM_OK;
}

int detach_handler(HELEMENT he, ElementEventProc *pep, void *tag)
{
  CHECK_EL(he);
  detach_behavior(he, pep, tag);
  return SCDOM_OK;
}

// ---- nodes
int node_from_element(HELEMENT he, HNODE *phn)
{
  // Node and element handles are the same pointer. Only the way back, in node_to_element, needs a
  // type test, as a node may be text or a comment.
  CHECK_EL(he);
  *phn = he;
  return SCDOM_OK;
}

int node_to_element(HNODE hn, HELEMENT *phe)
{
  CHECK_EL(hn);
  if (hn->type != NT_ELEMENT)
    return SCDOM_INVALID_PARAMETER;
  *phe = hn;
  return SCDOM_OK;
}

int node_children_count(HNODE hn, unsigned *n)
{
  CHECK_EL(hn);
  *n = unsigned(hn->children.size());
  return SCDOM_OK;
}

int node_nth_child(HNODE hn, unsigned n, HNODE *phn)
{
  CHECK_EL(hn);
  if (n >= hn->children.size())
    return SCDOM_INVALID_PARAMETER;
  *phn = hn->children[n];
  return SCDOM_OK;
}

int node_type(HNODE hn, unsigned *type)
{
  CHECK_EL(hn);
  *type = hn->type;
  return SCDOM_OK;
}

int node_text(HNODE hn, LPCWSTR_RECEIVER *rcv, void *param)
{
  CHECK_EL(hn);
  // An element gives the joined text of its descendants, comments left out; a comment node asked
  // directly gives its own text.
  receive_u16(rcv, param, hn->type == NT_ELEMENT ? text_of(hn) : hn->text);
  return SCDOM_OK;
}

// ---- values
unsigned value_init(VALUE *v)
{
  // Overwrites the value without freeing its string, so it suits fresh memory; a value already in
  // use goes through value_clear.
  if (!v)
    return HV_BAD_PARAMETER;
  *v = VALUE{T_UNDEFINED, 0, 0, nullptr, 0};
  return HV_OK;
}

unsigned value_clear(VALUE *v)
{
  if (!v)
    return HV_BAD_PARAMETER;
  // The string must be null or come from value_string_set. The setters all start here, so a VALUE
  // has to pass through value_init before its first use.
  delete[] v->s;
  return value_init(v);
}

unsigned value_int(const VALUE *v, int32_t *out)
{
  if (!v || !out)
    return HV_BAD_PARAMETER;
  // A boolean reads as 0 or 1; a float is refused, not truncated.
  if (v->t != T_INT && v->t != T_BOOL)
    return HV_INCOMPATIBLE_TYPE;
  *out = v->i;
  return HV_OK;
}

unsigned value_int_set(VALUE *v, int32_t data, unsigned type)
{
  if (!v || (type != T_INT && type != T_BOOL))
    return HV_BAD_PARAMETER;
  value_clear(v);
  v->t = type;
  // Booleans are stored as 0 or 1, so 5 becomes 1.
  v->i = type == T_BOOL ? data != 0 : data;
  return HV_OK;
}

// Integers widen to double, but booleans are refused.
unsigned value_float(const VALUE *v, double *out)
{
  if (!v || !out)
    return HV_BAD_PARAMETER;
  if (v->t == T_FLOAT)
    *out = v->f;
  else if (v->t == T_INT)
    *out = v->i;
  else
    return HV_INCOMPATIBLE_TYPE;
  return HV_OK;
}

unsigned value_float_set(VALUE *v, double data)
{
  if (!v)
    return HV_BAD_PARAMETER;
  value_clear(v);
  v->t = T_FLOAT;
  v->f = data;
  return HV_OK;
}

// The characters still belong to V and last until it is next cleared or set. A null string is
// given as an empty one, so the caller never gets a null pointer with HV_OK.
unsigned value_string(const VALUE *v, const char16_t **chars, unsigned *n)
{
  if (!v || !chars || !n)
    return HV_BAD_PARAMETER;
  if (v->t != T_STRING)
    return HV_INCOMPATIBLE_TYPE;
  static const char16_t empty[1] = {0};
  *chars = v->s ? v->s : empty;
  *n = v->len;
  return HV_OK;
}

// CHARS must not point into V's own string, which value_clear frees before the copy. One extra
// unit holds the final zero, which LEN does not count: "abc" takes 4 units with a length of 3.
unsigned value_string_set(VALUE *v, const char16_t *chars, unsigned n)
{
  if (!v || (!chars && n))
    return HV_BAD_PARAMETER;
  value_clear(v);
  v->t = T_STRING;
  v->s = new char16_t[n + 1];
  if (n)
    memcpy(v->s, chars, n * sizeof(char16_t));
  v->s[n] = 0;
  v->len = n;
  return HV_OK;
}

// OUT must already be initialised, since its old content is cleared. A string result is a fresh
// copy, which the caller gives back with value_clear.
int get_value_entry(HELEMENT he, VALUE *out)
{
  CHECK_EL(he);
  if (!out)
    return SCDOM_INVALID_PARAMETER;
  NodeValue v;
  get_value(he, v);
  value_clear(out);
  if (v.t == T_STRING)
    value_string_set(out, v.s.data(), unsigned(v.s.size()));
  else
    out->t = v.t, out->i = v.i, out->f = v.f;
  return SCDOM_OK;
}

int set_value_entry(HELEMENT he, const VALUE *in)
{
  CHECK_EL(he);
  if (!in)
    return SCDOM_INVALID_PARAMETER;
  NodeValue v;
  v.t = in->t;
  v.i = in->i;
  v.f = in->f;
  // The characters are copied by length, so IN stays the caller's and may be cleared afterwards.
  if (in->t == T_STRING && in->s)
    v.s.assign(in->s, in->len);
  set_value(he, v);
  return SCDOM_OK;
}

// ---- own entries
SBOOL process_pending()
{
  // One round of the host's loop: due timers first, then each window's renderer. The answer tells
  // whether anything ran.
  bool ran = run_due_timers();
  // Walks a copy, as handling events may create windows and so grow the list.
  std::vector<Window *> list = windows;
  for (Window *w : list)
    if (window_alive(w) && w->renderer && w->renderer->processPending())
      ran = true;
  return ran;
}

// The display gets the first chance to do the waiting; poll is used only when wait_on_display
// declines. Poll ignores a negative FD, which makes this a plain sleep.
void wait_pending(int fd, unsigned maxMs)
{
  unsigned ms = ms_to_next_timer(maxMs);
  if (wait_on_display(fd, ms))
    return;
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, int(ms)) < 0 && errno == EINTR)
  {}
}

// Null brings back the steady clock.
void set_clock(uint64_t (*fn)()) { clockFn = fn; }

void set_key_sink(HWINDOW h, SciterKeySink *sink, void *param)
{
  if (Window *w = win(h))
    w->keySink = sink, w->keySinkParam = param;
}

int control_entry(HWINDOW h, const char *line, LPCSTR_RECEIVER *rcv, void *param)
{
  Window *w = win(h);
  if (!w || !line)
    return 2;
  return control_line(w, line, rcv, param);
}

SBOOL loaded_data(HWINDOW h, const char16_t *uri, LPCBYTE_RECEIVER *rcv, void *param)
{
  Window *w = win(h);
  if (!w || !uri)
    return false;
  // The address must match the stored key exactly. Entries go when load_html replaces a document,
  // and a null RCV can be used just to ask whether one is there.
  auto it = w->loaded.find(to_utf8(uri, u16len(uri)));
  if (it == w->loaded.end())
    return false;
  if (rcv)
    rcv(reinterpret_cast<const uint8_t *>(it->second.data()), unsigned(it->second.size()), param);
  return true;
}

SBOOL is_rendered(HWINDOW h)
{
  Window *w = win(h);
  return w && w->renderer;
}

SBOOL get_frame(HWINDOW h, SkRect *frame, int *cw, int *ch)
{
  Window *w = win(h);
  return w && w->renderer && frame && cw && ch && w->renderer->getFrame(*frame, *cw, *ch);
}

SBOOL set_frame(HWINDOW h, int x, int y, int width, int height)
{
  Window *w = win(h);
  return w && w->renderer && w->renderer->setFrame(x, y, width, height);
}

SBOOL set_title(HWINDOW h, const char *utf8)
{
  Window *w = win(h);
  if (!w || !w->renderer || !utf8)
    return false;
  w->renderer->setTitle(utf8);
  return true;
}

SBOOL window_op(HWINDOW h, unsigned op)
{
  Window *w = win(h);
  if (!w || !w->renderer)
    return false;
  w->renderer->windowOp(op);
  return true;
}

SBOOL window_visible(HWINDOW h)
{
  Window *w = win(h);
  return w && w->renderer && w->renderer->isVisible();
}

void set_rendering(SBOOL on) { renderingOn = on; }

int show_alert(HWINDOW h, const char *message, const char *informative, const char *const *buttons, int count, int style,
  SciterAlertSizer *sizer)
{
  Window *w = win(h);
  if (!w || !w->renderer || !buttons || count <= 0)
    return 0;
  return w->renderer->showAlert(message ? message : "", informative ? informative : "", buttons, count, style, sizer);
}

// Filled by position, so the order must follow the fields of ISciterAPI exactly. Neighbours with
// the same signature, such as the functions around is_rendered and window_visible, could be
// swapped without a compile error.
const ISciterAPI api = {
  SCITER_API_VERSION,
  create_window,
  set_callback,
  load_html,
  get_min_width,
  get_min_height,
  data_ready_entry,
  window_attach,
  window_detach,
  get_root,
  select_elements,
  use_element,
  unuse_element,
  get_parent,
  children_count,
  nth_child,
  element_type,
  element_type_cb,
  attribute_by_name,
  set_attribute,
  attribute_count,
  nth_attribute_name,
  nth_attribute_value,
  style_attribute,
  set_style_attribute,
  set_element_text,
  set_element_html,
  get_state,
  set_state,
  create_element,
  insert_element,
  detach_element,
  update_element,
  set_timer_entry,
  control_get_type,
  attach_handler,
  detach_handler,
  node_from_element,
  node_to_element,
  node_children_count,
  node_nth_child,
  node_type,
  node_text,
  value_init,
  value_clear,
  value_int,
  value_int_set,
  value_float,
  value_float_set,
  value_string,
  value_string_set,
  get_value_entry,
  set_value_entry,
  process_pending,
  set_clock,
  set_log_sink,
  set_key_sink,
  control_entry,
  loaded_data,
  is_rendered,
  get_frame,
  set_frame,
  set_title,
  window_op,
  window_visible,
  screen_size,
  set_rendering,
  show_alert,
  wait_pending,
};
} // namespace

// Compares addresses and never reads through W, so it can be asked about any pointer, null
// included.
bool window_alive(const Window *w) { return w && std::find(windows.begin(), windows.end(), w) != windows.end(); }

HWINDOW handle_of(Window *w) { return reinterpret_cast<HWINDOW>(w); }

uint64_t now_ms()
{
  if (clockFn)
    return clockFn();
  return uint64_t(
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// free_tree calls this while N is still live and has its children, so behaviours can look at the
// node during their detach call. Timers and focus are dropped first, leaving nothing in a window's
// focus that points at it.
void node_freed(SkDomNode *n)
{
  drop_timers(n);
  for (Window *w : windows)
    if (w->focused == n)
      w->focused = nullptr;
  std::vector<Behavior> list;
  // Taken out of the node first, so a behaviour that attaches or detaches handlers during its call
  // does not disturb the loop.
  list.swap(n->behaviors);
  INITIALIZATION_PARAMS init{BEHAVIOR_DETACH};
  for (const Behavior &b : list)
    b.proc(b.tag, n, HANDLE_INITIALIZATION, &init);
}

// Passes a change to the window's renderer. Nodes without a window, windows without a renderer and
// windows between two documents, when the root is null, are passed over silently.
void notify(SkDomNode *n, Mutation kind, const std::string &name)
{
  Window *w = n->window;
  if (w && w->renderer && w->root && is_live(n))
    w->renderer->mutated(n, kind, name);
}

} // namespace skengine

// The C name and default visibility let a host look this up by name in a shared library. The table
// is static and is never freed by the caller.
extern "C" __attribute__((visibility("default"))) const ISciterAPI *SciterAPI() { return &skengine::api; }
