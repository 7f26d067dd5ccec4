// The control-command line of tests and tools: a command, a selector (bare or quoted) and the rest of the
// line; "dump" answers the page's markup.
#include "platform/sciter/engine/engineState.h"
#include "platform/sciter/engine/domSelector.h"

#include <algorithm>
#include <stdlib.h>
#include <string.h>

namespace skengine
{
namespace
{
// Control commands take a selector, bare or quoted, then the rest of the line.
bool next_arg(const char *&p, std::string &out)
{
  // P is the caller's cursor and moves past what is read, so successive calls take the command,
  // the selector and the optional button in turn.
  while (*p == ' ' || *p == '\t')
    p++;
  if (!*p)
    return false;
  if (*p == '"' || *p == '\'')
  {
    // The token runs to the next quote of the same kind, with no escapes. The other kind may stand
    // inside, so "[name='x']" passes as one selector.
    char q = *p++;
    const char *e = strchr(p, q);
    if (!e)
      return false;
    out.assign(p, e - p);
    p = e + 1;
    return true;
  }
  const char *s = p;
  while (*p && *p != ' ' && *p != '\t')
    p++;
  out.assign(s, p - s);
  return true;
}

std::string rest_of(const char *p)
{
  while (*p == ' ' || *p == '\t')
    p++;
  // Line ends go first, otherwise a closing quote would not be the last character: "a b" followed
  // by a newline becomes a b. The size test keeps a lone quote as text.
  std::string s = p;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  if (s.size() >= 2 && (s[0] == '"' || s[0] == '\'') && s.back() == s[0])
    s = s.substr(1, s.size() - 2);
  return s;
}

SkDomNode *first_match(Window *w, const std::string &sel)
{
  if (!w->root)
    return nullptr;
  SelectorList list = parse_selector(sel);
  SkDomNode *found = nullptr;
  // The visitor answers true on a match, which ends the walk at the first matching element.
  for_each_element(w->root, true, [&](SkDomNode *n) {
    if (matches(list, n))
      found = n;
    return found != nullptr;
  });
  return found;
}

void reply(LPCSTR_RECEIVER *rcv, void *param, const std::string &text)
{
  // The receiver gets a pointer into TEXT, so it must copy whatever it keeps after the call.
  if (rcv)
    rcv(text.c_str(), unsigned(text.size()), param);
}

} // namespace

int control_line(Window *w, const char *line, LPCSTR_RECEIVER *rcv, void *param)
{
  const char *p = line;
  std::string cmd, sel;
  if (!next_arg(p, cmd))
    return 1;
  // Handled before the selector is read, because it takes none; a window without a root answers an
  // empty string.
  if (cmd == "dump")
  {
    std::string out;
    if (w->root)
      serialize(w->root, out);
    reply(rcv, param, out);
    return 0;
  }
  static const char *const known[] = {"click", "down", "up", "enter", "leave", "move", "input", "select", "rect"};
  if (std::find_if(std::begin(known), std::end(known), [&](const char *k) { return cmd == k; }) == std::end(known))
    return 1;
  if (!next_arg(p, sel))
  {
    reply(rcv, param, "usage: " + cmd + " SELECTOR");
    return 2;
  }
  SkDomNode *n = first_match(w, sel);
  if (!n)
  {
    reply(rcv, param, "No element matches " + sel);
    return 2;
  }
  if (cmd == "input")
  {
    user_input(n, rest_of(p));
    return 0;
  }
  if (cmd == "select")
  {
    std::string value = rest_of(p);
    if (user_select(n, value))
      return 0;
    reply(rcv, param, "No option " + value + " in " + sel);
    return 2;
  }
  if (cmd == "rect")
  {
    if (w->renderer)
      w->renderer->queryRect(n, sel);
    else
      reply(rcv, param, "rect " + sel + " 0 0 0 0");
    return 0;
  }
  // Pointer movement defaults to no button held, the rest to the main one; an optional last
  // argument overrides either.
  unsigned buttons = cmd == "enter" || cmd == "leave" || cmd == "move" ? 0 : MAIN_MOUSE_BUTTON;
  std::string b;
  if (next_arg(p, b))
  {
    char *end = nullptr;
    // Base 0 also takes hex and octal: 0x2 gives 2 and 010 gives 8. For 2x, END stops at the x, so
    // it is refused, as is -1.
    long v = strtol(b.c_str(), &end, 0);
    if (*end || v < 0)
    {
      reply(rcv, param, "Bad button " + b);
      return 2;
    }
    buttons = unsigned(v);
  }
  // A click runs the whole sequence of press, focus, release and click; the other commands send a
  // single mouse event.
  if (cmd == "click")
    user_click(n, buttons);
  else
    user_mouse(n,
      cmd == "down"    ? MOUSE_DOWN
      : cmd == "up"    ? MOUSE_UP
      : cmd == "enter" ? MOUSE_ENTER
      : cmd == "leave" ? MOUSE_LEAVE
                       : MOUSE_MOVE,
      buttons);
  return 0;
}

} // namespace skengine
