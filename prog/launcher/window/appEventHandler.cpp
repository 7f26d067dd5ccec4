// Page events to script calls; focus moves refused.
#include "launcher/window/appEventHandler.h"
#include "launcher/scriptApi/scriptMachine.h"
#include "platform/sciter/sciterText.h"

#include "launcher/window/appWindow.h"
#include "launcher/window/sciterHost.h"

#include <strings.h>
#include <utility>

// Made by the first moveFocusToSink that succeeds and used again by later ones.
HELEMENT focusSink = nullptr;

namespace
{
AppEH handler;

// The length is passed explicitly, so the text is copied by count and not up to a terminator.
void append_utf16(const char16_t *s, unsigned n, void *param)
{
  std::u16string *out = static_cast<std::u16string *>(param);
  out->assign(s, n);
}

void receive_tag(const char *s, unsigned n, void *param) { static_cast<std::string *>(param)->assign(s, n); }

std::string tag_of(HELEMENT he)
{
  std::string tag;
  if (he)
    SAPI()->SciterGetElementTypeCB(he, receive_tag, &tag);
  return tag;
}

} // namespace

AppEH &appEventHandler() { return handler; }

bool AppEH::subscription(HELEMENT, unsigned &event_groups)
{
  // These three groups match the handlers below; a handler for another kind of event needs its
  // group added here.
  event_groups = HANDLE_MOUSE | HANDLE_FOCUS | HANDLE_BEHAVIOR_EVENT;
  return true;
}

// The result points into the shared attrBuffer and is valid only until the next call. A missing
// attribute gives "", never null, so callers can test the first character.
const char *AppEH::getScriptAttribute(HELEMENT he, const char *name)
{
  attrBuffer.clear();
  std::u16string value;
  if (SAPI()->SciterGetAttributeByNameCB(he, name, append_utf16, &value) == SCDOM_OK && !value.empty())
    utf16ToUtf8(value.data(), value.size(), attrBuffer);
  return attrBuffer.c_str();
}

bool AppEH::call(const char *name)
{
  // An empty name means the element has no handler; for mouse events the false result leaves the
  // event unhandled.
  if (!*name)
    return false;
  callScriptFunction(name, true);
  return true;
}

bool AppEH::handle_mouse(HELEMENT he, MOUSE_PARAMS &params)
{
  const char *name = "";
  switch (params.cmd)
  {
    case MOUSE_ENTER: name = getScriptAttribute(he, "onMouseEnter"); break;
    case MOUSE_LEAVE: name = getScriptAttribute(he, "onMouseLeave"); break;
    case MOUSE_MOVE: name = getScriptAttribute(he, "onMouseMove"); break;
    case MOUSE_UP:
      if (params.button_state == MAIN_MOUSE_BUTTON)
        name = getScriptAttribute(he, "onMouseUp");
      break;
    case MOUSE_DOWN:
      if (params.button_state == MAIN_MOUSE_BUTTON)
        name = getScriptAttribute(he, "onMouseDown");
      break;
    case MOUSE_CLICK:
      if (params.button_state == MAIN_MOUSE_BUTTON)
      {
        HELEMENT e = params.target;
        name = getScriptAttribute(e, "onClick");
        // Climbs from the clicked element to the nearest ancestor with an "onClick": a click on a
        // plain span inside a div that has one calls the div's function. The search ends at the
        // first name found or when no parent is left.
        while (!*name && e)
        {
          HELEMENT parent = nullptr;
          if (SAPI()->SciterGetParentElement(e, &parent) != SCDOM_OK)
            break;
          e = parent;
          if (e)
            name = getScriptAttribute(e, "onClick");
        }
      }
      break;
    default: break; // phase flags: not ours
  }
  return call(name);
}

bool AppEH::handle_focus(HELEMENT, FOCUS_PARAMS &params)
{
  // The low byte holds the command itself; the bits above it carry flags such as the event phase.
  switch (params.cmd & 0xFF)
  {
    case FOCUS_LOST:
    case FOCUS_REQUEST:
    case FOCUS_ADVANCE_REQUEST: params.cancel = true; return true;
    default: return false;
  }
}

bool AppEH::handle_event(HELEMENT he, BEHAVIOR_EVENT_PARAMS &params)
{
  const char *name;
  switch (params.cmd)
  {
    case BUTTON_CLICK:
      // The focus is moved before the script function runs, so a focus change made by the script
      // is not overridden afterwards.
      onButtonClick(he);
      name = getScriptAttribute(he, "onClick");
      break;
    case BUTTON_STATE_CHANGED:
      moveFocusToSink();
      name = getScriptAttribute(he, "onChange");
      break;
    case EDIT_VALUE_CHANGED: name = getScriptAttribute(he, "onChange"); break;
    // Read from the event's target, unlike the other cases, which use the element the handler was
    // called for.
    case SELECT_SELECTION_CHANGED: name = getScriptAttribute(params.heTarget, "onChange"); break;
    default: return false;
  }
  // The result is dropped on purpose of the return below: these events count as handled even when
  // the element names no function.
  call(name);
  return true;
}

void AppEH::onButtonClick(HELEMENT he)
{
  if (strcasecmp(tag_of(he).c_str(), "button") != 0)
    return;
  HELEMENT parent = nullptr;
  SAPI()->SciterGetParentElement(he, &parent);
  // A button directly inside a select is left alone; for other buttons the focus goes to the sink.
  // Tag names are compared without regard to case.
  if (!parent || strcasecmp(tag_of(parent).c_str(), "select") != 0)
    moveFocusToSink();
}

void moveFocusToSink()
{
  const ISciterAPI *api = SAPI();
  AppWindow *w = AppWindow::instance();
  // The element is created on first use. The early returns leave focusSink null, so a call made
  // before the window or its page exists does nothing and a later call tries again.
  if (!focusSink)
  {
    HELEMENT root = nullptr;
    if (!w || api->SciterGetRootElement(w->windowHandle(), &root) != SCDOM_OK || !root)
      return;
    HELEMENT input = nullptr;
    if (api->SciterCreateElement("input", nullptr, &input) != SCDOM_OK)
      return;
    api->SciterInsertElement(input, root, 0);
    // It only holds the focus: out of the layout and never drawn, yet still able to take the focus.
    for (const auto &[name, value] : {std::pair<const char *, const char16_t *>{"position", u"absolute"}, {"left", u"-10000px"},
           {"top", u"-10000px"}, {"width", u"1px"}, {"height", u"1px"}, {"opacity", u"0"}})
      api->SciterSetStyleAttribute(input, name, value);
    focusSink = input;
  }
  // Sets the focus bit and clears none; the last argument asks for no immediate redraw.
  api->SciterSetElementState(focusSink, STATE_FOCUS, 0, false);
}
