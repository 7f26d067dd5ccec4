// The engine's controls: their kinds by tag and type, their values in and out, radio groups and the
// options of a select.
#include "platform/sciter/engine/engineState.h"

#include <stdio.h>

namespace skengine
{
namespace
{
std::string option_value(const SkDomNode *o)
{
  // Falls back to the text only when the attribute is missing; one that is present but empty stays
  // the option's value.
  const std::string *v = find_attr(o, "value");
  return v ? *v : text_of(o);
}

std::vector<SkDomNode *> options_of(SkDomNode *select)
{
  std::vector<SkDomNode *> out;
  for_each_element(select, false, [&](SkDomNode *n) {
    if (n->tag == "option")
      out.push_back(n);
    return false;
  });
  return out;
}

std::string value_text(const NodeValue &v)
{
  char buf[64];
  switch (v.t)
  {
    case T_STRING: return to_utf8(v.s);
    case T_BOOL: return v.i ? "true" : "false";
    case T_INT: return std::to_string(v.i);
    // %g keeps six significant digits, so 0.1234567 becomes 0.123457 and 1234567 becomes
    // 1.23457e+06.
    case T_FLOAT: snprintf(buf, sizeof(buf), "%g", v.f); return buf;
    // Null and undefined values give empty text, so setting one on a text control empties it.
    default: return std::string();
  }
}

bool is_text_kind(unsigned k)
{
  return k == CTL_EDIT || k == CTL_NUMERIC || k == CTL_PASSWORD || k == CTL_TEXTAREA || k == CTL_HIDDEN;
}
} // namespace

std::string lower(std::string s)
{
  // Works on the ASCII range alone, so the bytes of multi-byte UTF-8 characters pass unchanged.
  for (char &c : s)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return s;
}

std::string attr_or_empty(const SkDomNode *n, const char *name)
{
  const std::string *v = find_attr(n, name);
  return v ? *v : std::string();
}

void set_state_bits(SkDomNode *n, unsigned set, unsigned clear)
{
  unsigned old = n->state;
  // Focus belongs to the window as well as to the state bit, so both move together. Clearing the
  // bit releases the window's focus only if this node holds it.
  if ((set & STATE_FOCUS) && n->window)
    set_focus(n->window, n);
  else if ((clear & STATE_FOCUS) && n->window && n->window->focused == n)
    n->window->focused = nullptr;
  // Clearing comes before setting, so a bit given in both masks ends up set.
  n->state = (n->state & ~clear) | set;
  if (n->state != old)
    notify(n, Mutation::State);
}

unsigned control_type(const SkDomNode *n)
{
  if (n->type != NT_ELEMENT)
    return CTL_NO;
  const std::string &t = n->tag;
  if (t == "input")
  {
    // The type compares without regard to case. An unknown one, such as date, falls through to a
    // plain edit at the end.
    std::string type = lower(attr_or_empty(n, "type"));
    if (type.empty() || type == "text" || type == "search" || type == "email" || type == "url" || type == "tel")
      return CTL_EDIT;
    if (type == "password")
      return CTL_PASSWORD;
    if (type == "checkbox")
      return CTL_CHECKBOX;
    if (type == "radio")
      return CTL_RADIO;
    if (type == "button" || type == "submit" || type == "reset" || type == "image")
      return CTL_BUTTON;
    if (type == "number")
      return CTL_NUMERIC;
    if (type == "hidden")
      return CTL_HIDDEN;
    return CTL_EDIT;
  }
  if (t == "button")
    return CTL_BUTTON;
  if (t == "textarea")
    return CTL_TEXTAREA;
  if (t == "select")
    return find_attr(n, "multiple") ? CTL_SELECT_MULTIPLE : CTL_SELECT_SINGLE;
  // An anchor without href is no control, so it takes focus only through tabindex.
  if (t == "a" && find_attr(n, "href"))
    return CTL_HYPERLINK;
  if (t == "form")
    return CTL_FORM;
  if (t == "img")
    return CTL_IMAGE;
  if (t == "progress")
    return CTL_PROGRESS;
  if (t == "label")
    return CTL_LABEL;
  return CTL_NO;
}

void get_value(const SkDomNode *n, NodeValue &v)
{
  unsigned kind = control_type(n);
  v = NodeValue();
  if (kind == CTL_CHECKBOX || kind == CTL_RADIO)
  {
    // A value stored by set_value hides the checked bit until a boolean is set or, for a checkbox,
    // the user presses it.
    if (n->value.t != T_UNDEFINED)
      v = n->value;
    else
      v.t = T_BOOL, v.i = (n->state & STATE_CHECKED) != 0;
    return;
  }
  if (is_text_kind(kind))
  {
    v.t = T_STRING;
    // The stored value wins once there is one; before that the markup supplies it, from the text
    // of a textarea or the value attribute of the others.
    if (n->value.t != T_UNDEFINED)
      v.s = n->value.s;
    else
      v.s = to_utf16(kind == CTL_TEXTAREA ? text_of(n) : attr_or_empty(n, "value"));
    return;
  }
  if (kind == CTL_SELECT_SINGLE || kind == CTL_SELECT_MULTIPLE)
  {
    // A select stores no value of its own: it is read from the first checked option, else the
    // first option, else it is null. The cast only satisfies options_of, as nothing is changed
    // here.
    std::vector<SkDomNode *> opts = options_of(const_cast<SkDomNode *>(n));
    for (SkDomNode *o : opts)
      if (o->state & STATE_CHECKED)
      {
        v.t = T_STRING, v.s = to_utf16(option_value(o));
        return;
      }
    if (!opts.empty())
      v.t = T_STRING, v.s = to_utf16(option_value(opts[0]));
    else
      v.t = T_NULL;
    return;
  }
  if (n->value.t != T_UNDEFINED)
    v = n->value;
  else
    v.t = T_STRING, v.s = to_utf16(text_of(n));
}

void set_value(SkDomNode *n, const NodeValue &v)
{
  unsigned kind = control_type(n);
  if (kind == CTL_CHECKBOX || kind == CTL_RADIO)
  {
    if (v.t == T_BOOL)
    {
      // Dropping the stored value lets get_value read the checked bit again. Turning on a radio
      // goes through check_radio, so the rest of its group is cleared.
      n->value = NodeValue();
      if (v.i && kind == CTL_RADIO)
        check_radio(n);
      else
        set_state_bits(n, v.i ? STATE_CHECKED : 0, v.i ? 0 : STATE_CHECKED);
    }
    else
      n->value = v; // kept as set: the engine does not convert it
    notify(n, Mutation::Value);
    return;
  }
  if (is_text_kind(kind))
  {
    // Starts from a fresh value so that nothing of an earlier type remains. No page event is sent
    // here; user_input adds that for typed text.
    n->value = NodeValue();
    n->value.t = T_STRING;
    n->value.s = to_utf16(value_text(v));
    notify(n, Mutation::Value);
    return;
  }
  if (kind == CTL_SELECT_SINGLE || kind == CTL_SELECT_MULTIPLE)
  {
    // A value that fits no option leaves the selection as it was and notifies nothing.
    if (SkDomNode *o = find_option(n, value_text(v)))
      select_option(n, o);
    return;
  }
  n->value = v;
  notify(n, Mutation::Value);
}

void set_focus(Window *w, SkDomNode *n)
{
  SkDomNode *old = w->focused;
  // State bits are written directly because set_state_bits calls this function for STATE_FOCUS.
  // Focus events are not sent from here either; request_focus does that around the call.
  if (old && old != n && is_live(old))
  {
    old->state &= ~STATE_FOCUS;
    notify(old, Mutation::State);
  }
  w->focused = n;
  if (!(n->state & STATE_FOCUS))
  {
    n->state |= STATE_FOCUS;
    notify(n, Mutation::State);
  }
}

void check_radio(SkDomNode *radio)
{
  std::string name = attr_or_empty(radio, "name");
  // The group is the radios of the same name in the whole tree, so the search starts at the
  // topmost ancestor. A radio without a name has no group and is just checked.
  SkDomNode *top = radio;
  while (top->parent)
    top = top->parent;
  if (!name.empty())
    for_each_element(top, true, [&](SkDomNode *n) {
      if (n != radio && control_type(n) == CTL_RADIO && attr_or_empty(n, "name") == name && (n->state & STATE_CHECKED))
        set_state_bits(n, 0, STATE_CHECKED);
      return false;
    });
  set_state_bits(radio, STATE_CHECKED, 0);
}

SkDomNode *find_option(SkDomNode *select, const std::string &value)
{
  // With duplicate values the first option in the walk is taken.
  for (SkDomNode *o : options_of(select))
    if (option_value(o) == value)
      return o;
  return nullptr;
}

void select_option(SkDomNode *select, SkDomNode *option)
{
  // The other options are unchecked for a multiple select too, so one choice replaces the earlier
  // ones. The select is notified even when OPTION was already checked.
  for (SkDomNode *o : options_of(select))
    if (o != option && (o->state & STATE_CHECKED))
      set_state_bits(o, 0, STATE_CHECKED);
  set_state_bits(option, STATE_CHECKED, 0);
  notify(select, Mutation::Value);
}
} // namespace skengine
