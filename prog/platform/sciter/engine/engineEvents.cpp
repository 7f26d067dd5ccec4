// Page events: behaviours from the target up, then the window's handlers for
// the groups they subscribed. Handlers may change the tree while an event runs,
// so every step checks that its node still lives.
#include "platform/sciter/engine/engineWindow.h"
#include "platform/sciter/engine/engineState.h"

#include <algorithm>
#include <stdio.h>

namespace skengine
{
namespace
{
SciterLogSink *logSink = nullptr;
void *logSinkParam = nullptr;

bool is_clickable_kind(unsigned k) { return k == CTL_BUTTON || k == CTL_CHECKBOX || k == CTL_RADIO; }

bool disabled_up(const SkDomNode *n)
{
  // The node itself counts too, so disabling a container disables the controls inside it.
  for (; n; n = n->parent)
    if (n->state & STATE_DISABLED)
      return true;
  return false;
}

bool is_focusable(const SkDomNode *n)
{
  switch (control_type(n))
  {
    case CTL_EDIT:
    case CTL_NUMERIC:
    case CTL_PASSWORD:
    case CTL_TEXTAREA:
    case CTL_BUTTON:
    case CTL_CHECKBOX:
    case CTL_RADIO:
    case CTL_SELECT_SINGLE:
    case CTL_SELECT_MULTIPLE:
    case CTL_HYPERLINK: return true;
    // Other elements become focusable by having a tabindex attribute, whatever its value.
    default: return find_attr(n, "tabindex") != nullptr;
  }
}

// Behaviours of START and its ancestors, then the window's handlers (given
// WINDOW_HE). BUILTIN, when given, runs at each node after its behaviours.
template <class Builtin>
bool dispatch(SkDomNode *start, unsigned group, void *prms, SkDomNode *windowHe, Builtin builtin)
{
  // Read before any handler runs, since START may be gone by the time the window's handlers are
  // reached.
  Window *w = start->window;
  for (SkDomNode *n = start; n;)
  {
    // A copy, because a behaviour may attach or detach others on this node and so change the
    // vector during the loop.
    std::vector<Behavior> list = n->behaviors;
    for (const Behavior &b : list)
    {
      if ((b.groups & group) && b.proc(b.tag, n, group, prms))
        return true;
      // A node removed by its own handler ends the event as handled: its parent link can no longer
      // be followed.
      if (!is_live(n))
        return true;
    }
    if (builtin(n))
      return true;
    n = n->parent;
  }
  // A handler may also have closed the window, so its handler list is read only after this test.
  if (!w || !window_alive(w))
    return false;
  std::vector<WindowHandler> handlers = w->handlers;
  for (const WindowHandler &h : handlers)
    if ((h.groups & group) && is_live(windowHe) && h.proc(h.tag, windowHe, group, prms))
      return true;
  return false;
}

bool dispatch(SkDomNode *start, unsigned group, void *prms, SkDomNode *windowHe)
{
  return dispatch(start, group, prms, windowHe, [](SkDomNode *) { return false; });
}

void behavior_event(SkDomNode *target, SkDomNode *he, unsigned cmd)
{
  if (!is_live(target) || !is_live(he))
    return;
  BEHAVIOR_EVENT_PARAMS p{cmd, target, he, 0};
  dispatch(he, HANDLE_BEHAVIOR_EVENT, &p, he);
}

bool focus_event(SkDomNode *n, unsigned cmd, bool byMouse)
{
  // Handlers refuse through p.cancel; whether one of them consumed the event has no effect on the
  // answer.
  FOCUS_PARAMS p{cmd, n, byMouse, false};
  dispatch(n, HANDLE_FOCUS, &p, n);
  return !p.cancel;
}

void request_focus(SkDomNode *target)
{
  // Focus goes to the nearest focusable ancestor, so a click on a span inside a button focuses the
  // button.
  SkDomNode *f = target;
  while (f && !is_focusable(f))
    f = f->parent;
  Window *w = target->window;
  if (!f || !w || f == w->focused || disabled_up(f))
    return;
  // The new node is asked first, then the old one is told of its loss, and either can cancel.
  // Handlers may remove nodes, so F is tested again after both calls, before the focus moves.
  if (!focus_event(f, FOCUS_REQUEST, true) || !is_live(f))
    return;
  SkDomNode *old = w->focused;
  if (old && is_live(old) && (!focus_event(old, FOCUS_LOST, true) || !is_live(f)))
    return;
  set_focus(w, f);
  focus_event(f, FOCUS_GOT, true);
}

void press(SkDomNode *b)
{
  unsigned kind = control_type(b);
  if (kind == CTL_CHECKBOX)
  {
    // Dropping the stored value makes get_value report the toggled bit. The state changes before
    // the events go out, so their handlers already see the new state.
    b->value = NodeValue();
    b->state ^= STATE_CHECKED;
    notify(b, Mutation::State);
    behavior_event(b, b, BUTTON_CLICK);
    behavior_event(b, b, BUTTON_STATE_CHANGED);
    return;
  }
  // A radio that is already checked stays so, but still reports the click below.
  if (kind == CTL_RADIO && !(b->state & STATE_CHECKED))
  {
    check_radio(b);
  }
  behavior_event(b, b, BUTTON_CLICK);
}
} // namespace

void set_log_sink(SciterLogSink *sink, void *param)
{
  logSink = sink;
  logSinkParam = param;
}

void log_line(const std::string &line)
{
  if (logSink)
    logSink(line.c_str(), logSinkParam);
  else
    fprintf(stderr, "%s\n", line.c_str());
}

void user_mouse(SkDomNode *target, unsigned cmd, unsigned buttons)
{
  if (!is_live(target))
    return;
  MOUSE_PARAMS p{};
  p.cmd = cmd;
  p.target = target;
  p.button_state = buttons;
  dispatch(target, HANDLE_MOUSE, &p, target);
}

void user_click(SkDomNode *target, unsigned buttons)
{
  user_mouse(target, MOUSE_DOWN, buttons);
  if (!is_live(target))
    return;
  // Focus moves between press and release, and only for exactly the main button; a combination of
  // buttons gets neither focus nor a click.
  if (buttons == MAIN_MOUSE_BUTTON)
    request_focus(target);
  user_mouse(target, MOUSE_UP, buttons);
  if (!is_live(target) || buttons != MAIN_MOUSE_BUTTON)
    return;
  // a button, checkbox or radio consumes the click and reports its own event
  SkDomNode *pressed = nullptr;
  MOUSE_PARAMS p{};
  p.cmd = MOUSE_CLICK;
  p.target = target;
  p.button_state = buttons;
  // The builtin step runs after a node's own behaviours, so a behaviour that handles the click on
  // a button keeps it from being pressed. A disabled control still consumes the click, which
  // therefore does not reach its ancestors, but PRESSED stays null.
  dispatch(target, HANDLE_MOUSE, &p, target, [&](SkDomNode *n) {
    if (!is_clickable_kind(control_type(n)))
      return false;
    if (!disabled_up(n))
      pressed = n;
    return true;
  });
  // The press waits until the dispatch is over, so its own events do not run inside the mouse
  // event.
  if (pressed && is_live(pressed))
    press(pressed);
}

void user_input(SkDomNode *edit, const std::string &text)
{
  if (!is_live(edit) || disabled_up(edit))
    return;
  NodeValue v;
  v.t = T_STRING;
  v.s = to_utf16(text);
  // The value is stored before the event, so a handler that reads the control gets the new text.
  set_value(edit, v);
  behavior_event(edit, edit, EDIT_VALUE_CHANGED);
}

bool user_select(SkDomNode *select, const std::string &value)
{
  if (!is_live(select) || disabled_up(select))
    return false;
  SkDomNode *option = find_option(select, value);
  if (!option)
    return false;
  select_option(select, option);
  // The event starts at the option and climbs from there, naming the select as its target.
  BEHAVIOR_EVENT_PARAMS p{SELECT_SELECTION_CHANGED, select, option, 0};
  dispatch(option, HANDLE_BEHAVIOR_EVENT, &p, option);
  return true;
}

bool user_key(Window *w, unsigned character, unsigned modifiers)
{
  // The key sink comes first and can swallow the key before the page sees it. Otherwise the key
  // goes to the focused node, or to the root when there is none.
  if (w->keySink && w->keySink(character, modifiers, w->keySinkParam))
    return true;
  SkDomNode *target = w->focused && is_live(w->focused) ? w->focused : w->root;
  if (!target)
    return false;
  KEY_PARAMS p{KEY_DOWN, target, character, modifiers};
  return dispatch(target, HANDLE_KEY, &p, target);
}

void attach_behavior(SkDomNode *n, ElementEventProc *proc, void *tag)
{
  // The pair of procedure and tag identifies a behaviour, so attaching the same pair twice has no
  // effect.
  for (const Behavior &b : n->behaviors)
    if (b.proc == proc && b.tag == tag)
      return;
  unsigned groups = 0;
  // The procedure is asked which groups it wants; if it does not answer, it gets the default set.
  // It is listed before the attach call, so it is already in place when that runs.
  if (!proc(tag, n, SUBSCRIPTIONS_REQUEST, &groups))
    groups = HANDLE_MOUSE | HANDLE_KEY | HANDLE_FOCUS | HANDLE_TIMER | HANDLE_BEHAVIOR_EVENT;
  n->behaviors.push_back({proc, tag, groups});
  INITIALIZATION_PARAMS init{BEHAVIOR_ATTACH};
  proc(tag, n, HANDLE_INITIALIZATION, &init);
}

void detach_behavior(SkDomNode *n, ElementEventProc *proc, void *tag)
{
  for (size_t i = 0; i < n->behaviors.size(); i++)
    if (n->behaviors[i].proc == proc && n->behaviors[i].tag == tag)
    {
      // The entry is removed before the procedure hears of it. The loop must end here, as the call
      // may change the list again.
      n->behaviors.erase(n->behaviors.begin() + i);
      INITIALIZATION_PARAMS init{BEHAVIOR_DETACH};
      proc(tag, n, HANDLE_INITIALIZATION, &init);
      return;
    }
}

void attach_page_behaviors(Window *w, SkDomNode *root)
{
  if (!w->callback)
    return;
  // Nodes are gathered first because the host's callback may change the tree, which must not
  // happen during the walk.
  std::vector<SkDomNode *> withBehavior;
  for_each_element(root, true, [&](SkDomNode *n) {
    if (find_style(n, "behavior"))
      withBehavior.push_back(n);
    return false;
  });
  for (SkDomNode *n : withBehavior)
  {
    if (!is_live(n))
      continue;
    // A copy of the space-separated names, since attaching one may change the style they came
    // from. A value of "a b" asks the host for a, then for b.
    std::string names = *find_style(n, "behavior");
    size_t p = 0;
    while (p < names.size())
    {
      while (p < names.size() && names[p] == ' ')
        p++;
      size_t e = names.find(' ', p);
      if (e == std::string::npos)
        e = names.size();
      std::string name = names.substr(p, e - p);
      p = e;
      if (name.empty() || !is_live(n) || !w->callback)
        continue;
      SCN_ATTACH_BEHAVIOR ns{SC_ATTACH_BEHAVIOR, handle_of(w), n, name.c_str(), nullptr, nullptr};
      if (w->callback(reinterpret_cast<SCITER_CALLBACK_NOTIFICATION *>(&ns), w->callbackParam) && ns.elementProc && is_live(n))
        attach_behavior(n, ns.elementProc, ns.elementTag);
    }
  }
}

void request_page_resources(Window *w, SkDomNode *root)
{
  // The addresses are copied before the first request, so later ones do not depend on nodes that a
  // callback may remove.
  std::vector<std::string> uris;
  for_each_element(root, true, [&](SkDomNode *n) {
    const std::string *u = nullptr;
    if (n->tag == "img")
      u = find_attr(n, "src");
    else if (n->tag == "link")
      u = find_attr(n, "href");
    if (u && !u->empty())
      uris.push_back(*u);
    return false;
  });
  for (const std::string &u : uris)
    if (window_alive(w))
      request_resource(w, u);
}

unsigned request_resource(Window *w, const std::string &uri)
{
  if (!w->callback)
    return LOAD_DISCARD;
  // Must outlive the callback, which receives a pointer into it.
  std::u16string u = to_utf16(uri);
  SCN_LOAD_DATA ns{SC_LOAD_DATA, handle_of(w), u.c_str(), nullptr, 0, 0, nullptr};
  unsigned answer = w->callback(reinterpret_cast<SCITER_CALLBACK_NOTIFICATION *>(&ns), w->callbackParam);
  // The host may hand over the bytes within the call; they are copied at once into a string of the
  // engine's own.
  if (answer == LOAD_OK && ns.outData && window_alive(w))
    data_ready(w, uri, std::string(reinterpret_cast<const char *>(ns.outData), ns.outDataSize));
  return answer;
}

void data_ready(Window *w, const std::string &uri, std::string bytes)
{
  // The renderer is served first, because the next line moves the bytes away.
  if (w->renderer)
    w->renderer->dataReady(uri, bytes);
  w->loaded[uri] = std::move(bytes);
}

// Element timers ---------------------------------------------------------

namespace
{
struct ElementTimer
{
  SkDomNode *node;
  uintptr_t id;
  unsigned periodMs;
  // The due time on the now_ms clock, not a remaining delay.
  uint64_t next;
};
std::vector<ElementTimer> timers;
} // namespace

void set_timer(SkDomNode *n, unsigned ms, uintptr_t id)
{
  // A node has at most one timer per id: setting it again restarts it, and a period of 0 just
  // removes it.
  for (size_t i = 0; i < timers.size(); i++)
    if (timers[i].node == n && timers[i].id == id)
    {
      timers.erase(timers.begin() + i);
      break;
    }
  if (ms)
    timers.push_back({n, id, ms, now_ms() + ms});
}

void drop_timers(SkDomNode *n)
{
  // Goes backwards so that erasing an entry does not skip the one after it.
  for (size_t i = timers.size(); i-- > 0;)
    if (timers[i].node == n)
      timers.erase(timers.begin() + i);
}

unsigned ms_to_next_timer(unsigned cap)
{
  uint64_t now = now_ms(), ms = cap;
  // With a cap of 100, a timer due in 30 ms gives 30 and an overdue one gives 0. Comparing first
  // keeps the unsigned subtraction from wrapping.
  for (const ElementTimer &t : timers)
    ms = std::min<uint64_t>(ms, t.next <= now ? 0 : t.next - now);
  return unsigned(ms);
}

bool run_due_timers()
{
  bool ran = false;
  uint64_t now = now_ms();
  // Works from a copy, because handlers may set or drop timers while this runs. FIND looks the
  // live entry up again each time, as pointers into the vector may not survive such changes.
  std::vector<ElementTimer> due;
  for (const ElementTimer &t : timers)
    if (t.next <= now)
      due.push_back(t);
  for (const ElementTimer &t : due)
  {
    auto find = [&]() -> ElementTimer * {
      for (ElementTimer &x : timers)
        if (x.node == t.node && x.id == t.id)
          return &x;
      return nullptr;
    };
    if (!find() || !is_live(t.node))
      continue;
    ran = true;
    bool keep = false;
    TIMER_PARAMS p{t.id};
    std::vector<Behavior> list = t.node->behaviors;
    for (const Behavior &b : list)
      if ((b.groups & HANDLE_TIMER) && is_live(t.node) && b.proc(b.tag, t.node, HANDLE_TIMER, &p))
        keep = true;
    ElementTimer *cur = find();
    if (!cur)
      continue;
    if (!keep)
    {
      set_timer(t.node, 0, t.id);
      continue;
    }
    // A different due time means a handler set the timer anew, and that time stands. Otherwise it
    // moves on by one period, without catching up on missed runs: with period 100 and due time
    // 1000, a run at 1050 gives 1100, and one at 1250 gives 1350.
    if (cur->next == t.next)
    {
      cur->next += cur->periodMs;
      if (cur->next <= now)
        cur->next = now + cur->periodMs;
    }
  }
  return ran;
}
} // namespace skengine
