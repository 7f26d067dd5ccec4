// One line per native: n.NAME = &function; (see scriptApi/nativeRegistry.h).
#include "launcher/window/windowNativeSlots.h"

#include "launcher/scriptApi/nativeRegistry.h"
#include "launcher/window/appWindow.h"
#include "launcher/window/domNatives.h"
#include "launcher/window/pageBehaviours.h"

// Plain assignments into the global registry, independent of each other in order; running it again
// stores the same pointers.
void installWindowNatives()
{
  LauncherNatives &n = launcherNatives;

  // window
  n.setCaption = &setCaption;

  // DOM
  n.setControlState = &setControlState;
  n.getControlState = &getControlState;
  n.enable = &enable;
  n.disable = &disable;
  n.isEnabled = &isEnabled;
  n.check = &check;
  n.uncheck = &uncheck;
  n.isChecked = &isChecked;
  n.show = &show;
  n.hide = &hide;
  n.display = &display;
  n.isVisible = &isVisible;
  n.exists = &exists;
  n.setHtml = &setHtml;
  // The Raw slots share the function of their plain namesakes, so a change to setHtml,
  // setAttribute or setText reaches scripts under both names.
  n.setHtmlRaw = &setHtml;
  n.setAttribute = &setAttribute;
  n.setAttributeRaw = &setAttribute;
  n.setStyleAttribute = &setStyleAttribute;
  n.setText = &setText;
  n.setTextRaw = &setText;
  n.setValueInt = &setValueInt;
  n.setValueReal = &setValueReal;
  n.setValueStr = &setValueStr;
  n.setValueBool = &setValueBool;
  n.setValue = &setValue;
  n.getValueBool = &getValueBool;
  n.getValueInt = &getValueInt;
  n.getValueStr = &getValueStr;
  n.getValueReal = &getValueReal;
  // The slot passes two arguments while getValue is called with the id alone, so a wrapper stands
  // between them.
  n.getValue = [](const char *id, const LorrowObject &) { return getValue(id); }; // the second argument is not used
  n.infoMessage = &infoMessage;
  // Both spellings of a message native end in one function, which therefore receives text from
  // either in the same way.
  n.infoMessageUtf = &infoMessage;
  n.errorMessage = &errorMessage;
  n.errorMessageUtf = &errorMessage;
  n.questMessage = &questMessage;
  n.questMessageUtf = &questMessage;

  // page behaviours
  n.updateCarousel = &updateCarousel;
}
