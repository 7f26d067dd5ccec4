#pragma once
// The natives through which the scripts change the skin page, as plain host
// functions of the argument adapters' kinds (text, integer, float, bool,
// object). Main thread only, during a script call.
#include <stdint.h>

class LorrowObject;

// The typed value of an element as getElementValue reads it.
struct ElementValue
{
  enum Kind
  {
    NONE = 0,
    INTEGER = 1,
    FLOAT = 2,
    STRING = 3,
    BOOL = 4,
  };
  Kind kind = NONE;
  int32_t i = 0;
  float f = 0;
  const char *s = nullptr; // in the shared UTF-8 buffer until the next such call
  bool b = false;
};
ElementValue getElementValue(const char *id);

// "id" arguments name one element by its id; "id or selector" arguments name
// every element a plain id or a CSS selector matches.
void setControlState(const char *idOrSelector, int32_t bitsToSet, int32_t bitsToClear);
int32_t getControlState(const char *id);
void enable(const char *idOrSelector);
void disable(const char *idOrSelector);
bool isEnabled(const char *id);
void check(const char *idOrSelector);
void uncheck(const char *idOrSelector);
bool isChecked(const char *id);
void show(const char *idOrSelector);
void hide(const char *idOrSelector);
void display(const char *idOrSelector, bool visible);
bool isVisible(const char *id);
bool exists(const char *id);
void setHtml(const char *id, const char *html);
void setText(const char *id, const char *text);
void setAttribute(const char *idOrSelector, const char *name, const char *value);
void setStyleAttribute(const char *idOrSelector, const char *name, const char *value);
void setValueInt(const char *id, int32_t value);
void setValueReal(const char *id, float value);
void setValueBool(const char *id, bool value);
void setValueStr(const char *id, const char *value);
void setValue(const char *id, const LorrowObject &value);
int32_t getValueInt(const char *id, int32_t def);
float getValueReal(const char *id, float def);
bool getValueBool(const char *id, bool def);
const char *getValueStr(const char *id, const char *def);
LorrowObject getValue(const char *id);
void infoMessage(const char *text, const char *ignored);
void errorMessage(const char *text, const char *ignored);
bool questMessage(const char *text, const char *ignored);

// The launcher's watchdog, whose counting the alerts suspend (set by start-up).
class IxWatchdog;
void setDomAlertWatchdog(IxWatchdog *watchdog);
