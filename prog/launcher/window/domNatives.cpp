// DOM natives over the engine's element calls. Texts bound for the engine go
// through one UTF-16 buffer; texts answered to the adapters live in one UTF-8
// buffer until the next such call.
#include "launcher/window/domNatives.h"

#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixWatchdog.h"
#include "launcher/window/appWindow.h"
#include "launcher/window/sciterHost.h"
#include "platform/sciter/sciterText.h"
#include "engine2/msgbox/msgBox.h"

#include <string.h>
#include <string>
#include <vector>

namespace
{
// Each to8 call overwrites this, so a text from getValueStr or getElementValue must be used or
// copied before the next one.
std::string utf8Buffer;
std::u16string utf16Buffer;
// While this is null, alerts run without pausing a watchdog.
IxWatchdog *alertWatchdog = nullptr;

const std::u16string &to16(const char *s)
{
  // Null text becomes empty text. The reference returned is the shared buffer itself, so a second
  // call changes what the first one gave; a caller that needs the text longer copies it, as
  // getValueStr does.
  utf8ToUtf16(s ? s : "", s ? strlen(s) : 0, utf16Buffer);
  return utf16Buffer;
}

const char *to8(const char16_t *s, size_t n)
{
  utf16ToUtf8(s, n, utf8Buffer);
  return utf8Buffer.c_str();
}

HELEMENT find(const char *id)
{
  AppWindow *w = AppWindow::instance();
  return w ? w->findElement(id) : nullptr;
}

// The matches are gathered before the callers change them, so the selection is not walking the
// page while it is being altered.
std::vector<HELEMENT> find_all(const char *text)
{
  std::vector<HELEMENT> list;
  if (AppWindow *w = AppWindow::instance())
    w->findElements(text, list);
  return list;
}

void set_state_all(const char *idOrSelector, unsigned set, unsigned clear)
{
  for (HELEMENT he : find_all(idOrSelector))
    SAPI()->SciterSetElementState(he, set, clear, true);
}

void set_style_all(const char *idOrSelector, const char *name, const char *value)
{
  // Converted once for the whole list. The loop does not call to16 again, so v keeps its text.
  const std::u16string &v = to16(value);
  for (HELEMENT he : find_all(idOrSelector))
  {
    SAPI()->SciterSetStyleAttribute(he, name, v.c_str());
    SAPI()->SciterUpdateElement(he, true);
  }
}

void take_u16(const char16_t *s, unsigned n, void *param) { static_cast<std::u16string *>(param)->assign(s, n); }

// The value's text compared letter by letter in lower case, as a prefix only.
bool style_starts_with(HELEMENT he, const char *name, const char *prefix)
{
  std::u16string v;
  SAPI()->SciterGetStyleAttributeCB(he, name, take_u16, &v);
  size_t i = 0;
  for (; prefix[i]; i++)
  {
    // A value of "hid" does not match the prefix "hidden", but a longer value that begins with
    // "hidden" does. "Hidden" fails at its capital H.
    if (i >= v.size())
      return false;
    char16_t c = v[i];
    if (c >= u'A' && c <= u'Z')
      return false; // only lower-case letters match
    if (c != char16_t(prefix[i]))
      return false;
  }
  return true;
}

// Reads the element's value through the engine; the VALUE is cleared by the caller.
bool read_value(HELEMENT he, VALUE &v)
{
  // Initialised before the read so that the caller can clear v even when the read fails.
  SAPI()->ValueInit(&v);
  return SAPI()->SciterGetValue(he, &v) == SCDOM_OK;
}

void set_value(const char *id, VALUE &v)
{
  if (HELEMENT he = find(id))
    SAPI()->SciterSetValue(he, &v);
  // Cleared even when no element has the id, so the setters that hand over a VALUE have nothing
  // left to release.
  SAPI()->ValueClear(&v);
}

// Keeps the watchdog off for as long as the object lives. An alert holds up the main thread until
// it is answered, which would otherwise look like a hang; the destructor turns the watchdog on
// again however the function is left.
struct WatchdogPause
{
  WatchdogPause()
  {
    if (alertWatchdog)
      alertWatchdog->enabled = false;
  }
  ~WatchdogPause()
  {
    if (alertWatchdog)
      alertWatchdog->enabled = true;
  }
};

void modal_hook(bool shown)
{
  if (alertWatchdog)
    alertWatchdog->enabled = !shown;
}
} // namespace

void setDomAlertWatchdog(IxWatchdog *watchdog)
{
  alertWatchdog = watchdog;
  // message boxes of the engine's own callers pause it as well
  set_msgbox_modal_hook(watchdog ? modal_hook : nullptr);
}

void setControlState(const char *idOrSelector, int32_t bitsToSet, int32_t bitsToClear)
{
  set_state_all(idOrSelector, unsigned(bitsToSet), unsigned(bitsToClear));
}

int32_t getControlState(const char *id)
{
  unsigned bits = 0;
  if (HELEMENT he = find(id))
    SAPI()->SciterGetElementState(he, &bits);
  return int32_t(bits);
}

void enable(const char *idOrSelector) { set_state_all(idOrSelector, 0, STATE_DISABLED); }
void disable(const char *idOrSelector) { set_state_all(idOrSelector, STATE_DISABLED, 0); }
// A missing element reads as state 0, so it counts as enabled here and as unchecked in isChecked.
bool isEnabled(const char *id) { return (getControlState(id) & STATE_DISABLED) == 0; }
void check(const char *idOrSelector) { set_state_all(idOrSelector, STATE_CHECKED, 0); }
void uncheck(const char *idOrSelector) { set_state_all(idOrSelector, 0, STATE_CHECKED); }
bool isChecked(const char *id) { return (getControlState(id) & STATE_CHECKED) != 0; }
// visibility keeps the element's room in the layout, whereas display() with false takes the
// element out of it. display() with true sets "block", whatever the element had before.
void show(const char *idOrSelector) { set_style_all(idOrSelector, "visibility", "visible"); }
void hide(const char *idOrSelector) { set_style_all(idOrSelector, "visibility", "hidden"); }
void display(const char *idOrSelector, bool visible) { set_style_all(idOrSelector, "display", visible ? "block" : "none"); }

bool isVisible(const char *id)
{
  HELEMENT he = find(id);
  // A missing element counts as visible; exists() tells the two cases apart.
  if (!he)
    return true;
  return !style_starts_with(he, "visibility", "hidden") && !style_starts_with(he, "display", "none");
}

bool exists(const char *id) { return find(id) != nullptr; }

void setHtml(const char *id, const char *html)
{
  if (HELEMENT he = find(id))
  {
    std::string s = html ? html : "";
    // Replaces what is inside the element and keeps the element itself. The markup goes over as
    // UTF-8 bytes, so the UTF-16 buffer is not used.
    SAPI()->SciterSetElementHtml(he, reinterpret_cast<const uint8_t *>(s.data()), unsigned(s.size()), SIH_REPLACE_CONTENT);
  }
}

void setText(const char *id, const char *text)
{
  if (HELEMENT he = find(id))
  {
    const std::u16string &t = to16(text);
    SAPI()->SciterSetElementText(he, t.c_str(), unsigned(t.size()));
  }
}

void setAttribute(const char *idOrSelector, const char *name, const char *value)
{
  std::vector<HELEMENT> list = find_all(idOrSelector);
  const std::u16string &v = to16(value);
  for (HELEMENT he : list)
  {
    SAPI()->SciterSetAttributeByName(he, name, v.c_str());
    SAPI()->SciterUpdateElement(he, true);
  }
}

void setStyleAttribute(const char *idOrSelector, const char *name, const char *value)
{
  set_style_all(idOrSelector, name, value);
}

void setValueInt(const char *id, int32_t value)
{
  VALUE v;
  SAPI()->ValueInit(&v);
  SAPI()->ValueIntDataSet(&v, value, T_INT);
  set_value(id, v);
}

void setValueReal(const char *id, float value)
{
  VALUE v;
  SAPI()->ValueInit(&v);
  SAPI()->ValueFloatDataSet(&v, value);
  set_value(id, v);
}

void setValueBool(const char *id, bool value)
{
  VALUE v;
  SAPI()->ValueInit(&v);
  // A bool travels as the integer 0 or 1 marked T_BOOL.
  SAPI()->ValueIntDataSet(&v, value, T_BOOL);
  set_value(id, v);
}

void setValueStr(const char *id, const char *value)
{
  if (!find(id))
    return;
  const std::u16string &s = to16(value);
  VALUE v;
  SAPI()->ValueInit(&v);
  SAPI()->ValueStringDataSet(&v, s.data(), unsigned(s.size()));
  set_value(id, v);
}

void setValue(const char *id, const LorrowObject &value)
{
  switch (value.GetType())
  {
    case OT_BOOL: setValueBool(id, value.ToBool()); break;
    // A script integer is narrowed to 32 bits here, and a float to single precision below.
    case OT_INTEGER: setValueInt(id, int32_t(value.ToInteger())); break;
    case OT_FLOAT: setValueReal(id, float(value.ToFloat())); break;
    case OT_STRING: setValueStr(id, value.ToString()); break;
    default: break; // tables, arrays, null: nothing to show
  }
}

int32_t getValueInt(const char *id, int32_t def)
{
  HELEMENT he = find(id);
  if (!he)
    return def;
  VALUE v;
  int32_t out = def;
  // After a failed read, out still holds def. After a failed conversion it is set back, since the
  // call had its address and may have written to it.
  if (read_value(he, v) && SAPI()->ValueIntData(&v, &out) != HV_OK)
    out = def;
  SAPI()->ValueClear(&v);
  return out;
}

float getValueReal(const char *id, float def)
{
  HELEMENT he = find(id);
  if (!he)
    return def;
  VALUE v;
  double d = def;
  if (read_value(he, v) && SAPI()->ValueFloatData(&v, &d) != HV_OK)
    d = def;
  SAPI()->ValueClear(&v);
  return float(d);
}

bool getValueBool(const char *id, bool def)
{
  HELEMENT he = find(id);
  if (!he)
    return def;
  VALUE v;
  int32_t i = 0;
  bool out = def;
  // A number other than 0 gives true; a failed read or conversion leaves def.
  if (read_value(he, v) && SAPI()->ValueIntData(&v, &i) == HV_OK)
    out = i != 0;
  SAPI()->ValueClear(&v);
  return out;
}

const char *getValueStr(const char *id, const char *def)
{
  HELEMENT he = find(id);
  if (!he)
    return def;
  // A copy, made before to8 below overwrites the UTF-8 buffer, so def may itself be a text from an
  // earlier getValueStr call. For a missing element, def has already been returned as it came.
  std::u16string fallback = to16(def);
  VALUE v;
  const char16_t *chars = fallback.c_str();
  unsigned n = unsigned(fallback.size());
  const char16_t *got;
  unsigned gotN;
  if (read_value(he, v) && SAPI()->ValueStringData(&v, &got, &gotN) == HV_OK)
    chars = got, n = gotN;
  // Must come before ValueClear, because chars may point into the value's own storage.
  const char *out = to8(chars, n);
  SAPI()->ValueClear(&v);
  return out;
}

ElementValue getElementValue(const char *id)
{
  ElementValue ev;
  HELEMENT he = find(id);
  if (!he)
    return ev;
  VALUE v;
  read_value(he, v);
  int32_t i = 0;
  double d = 0;
  const char16_t *chars;
  unsigned n;
  switch (v.t)
  {
    case T_BOOL:
      ev.kind = ElementValue::BOOL;
      ev.b = SAPI()->ValueIntData(&v, &i) == HV_OK && i != 0;
      break;
    case T_INT:
      ev.kind = ElementValue::INTEGER;
      ev.i = SAPI()->ValueIntData(&v, &i) == HV_OK ? i : 0;
      break;
    case T_FLOAT:
      ev.kind = ElementValue::FLOAT;
      ev.f = SAPI()->ValueFloatData(&v, &d) == HV_OK ? float(d) : 0.f;
      break;
    case T_STRING:
    {
      if (SAPI()->ValueStringData(&v, &chars, &n) != HV_OK)
        chars = u"", n = 0;
      ev.s = to8(chars, n);
      unsigned type = CTL_NO;
      SAPI()->SciterControlGetType(he, &type);
      std::string text = ev.s;
      // A checkbox whose text is "true" is reported as BOOL with b set; the same text in another
      // control stays a STRING. If the type cannot be read, it remains CTL_NO and the text stays a
      // STRING too.
      if (type == CTL_CHECKBOX && (text == "true" || text == "false"))
        ev.kind = ElementValue::BOOL, ev.b = text == "true";
      else
        ev.kind = ElementValue::STRING;
      break;
    }
    default: break;
  }
  SAPI()->ValueClear(&v);
  return ev;
}

LorrowObject getValue(const char *id)
{
  ElementValue ev = getElementValue(id);
  SQVM *vm = LorrowVM::GetVMPtr();
  LorrowObject out;
  if (!vm)
    return out;
  switch (ev.kind)
  {
    case ElementValue::INTEGER: sq_pushinteger(vm, ev.i); break;
    case ElementValue::FLOAT: sq_pushfloat(vm, ev.f); break;
    case ElementValue::STRING: sq_pushstring(vm, ev.s, -1); break;
    case ElementValue::BOOL: sq_pushbool(vm, ev.b); break;
    // Nothing has been pushed for this kind, so it must return before the pop below.
    default: return out;
  }
  // The object is attached while the value is still on top of the script stack; the pop then
  // brings the stack back to its old height. Popping first would attach out to whatever lay
  // beneath.
  out.AttachToStackObject(-1);
  sq_pop(vm, 1);
  return out;
}

void infoMessage(const char *text, const char *)
{
  WatchdogPause pause;
  showInfoAlert(text);
}

void errorMessage(const char *text, const char *)
{
  WatchdogPause pause;
  showErrorAlert(text);
}

bool questMessage(const char *text, const char *)
{
  WatchdogPause pause;
  // The answer is worked out before pause is destroyed, so the watchdog stays off until the user
  // has chosen.
  return showYesNoAlert(text);
}
