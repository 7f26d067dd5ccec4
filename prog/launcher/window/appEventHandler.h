#pragma once
// The window-level page event handler: calls the script functions that the
// page's elements name in their attributes, and keeps the keyboard focus on a
// hidden input instead of letting it wander. Main thread only.
#include "platform/sciter/sciterApi.h"

#include <string>

class AppEH : public sciter::event_handler
{
public:
  bool subscription(HELEMENT he, unsigned &event_groups) override;
  bool handle_mouse(HELEMENT he, MOUSE_PARAMS &params) override;
  bool handle_focus(HELEMENT he, FOCUS_PARAMS &params) override;
  bool handle_event(HELEMENT he, BEHAVIOR_EVENT_PARAMS &params) override;

  // The attribute's UTF-8 text, "" when absent; valid until the next read.
  const char *getScriptAttribute(HELEMENT he, const char *name);
  void onButtonClick(HELEMENT he);

private:
  bool call(const char *name);
  std::string attrBuffer;
};

AppEH &appEventHandler();
void moveFocusToSink();
// The parked-focus input of the page shown; forgotten at every page load.
extern HELEMENT focusSink;
