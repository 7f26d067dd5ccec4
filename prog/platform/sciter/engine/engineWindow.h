#pragma once
// One engine window: its document, host callback, window-level handlers and
// the user actions (clicks, input, selection) that the model turns into page
// events. Main thread only.
#include "platform/sciter/engine/domTree.h"

#include <map>
#include <memory>
#include <string>

namespace skengine
{
enum class Mutation
{
  Text,   // the element's content was replaced (text or markup)
  Attr,   // an attribute changed: name given
  State,  // state bits changed
  Style,  // a style value changed: name given
  Value,  // the input value changed
  Insert, // the element was inserted under its parent
  Detach, // the element is about to leave its parent
};

// A display for the window (the GTK view); absent when headless.
struct Renderer
{
  virtual ~Renderer() {}
  virtual void pageLoaded() = 0;
  virtual void mutated(SkDomNode *n, Mutation kind, const std::string &name) = 0;
  virtual bool getFrame(SkRect &frame, int &cw, int &ch) = 0;
  virtual bool setFrame(int x, int y, int w, int h) = 0;
  virtual void setTitle(const char *utf8) = 0;
  virtual void windowOp(unsigned op) = 0;
  virtual bool isVisible() = 0;
  // rect of an element in window coordinates, reported later through the log sink
  virtual void queryRect(SkDomNode *n, const std::string &label) = 0;
  // data for a pending resource request arrived (SciterDataReady)
  virtual void dataReady(const std::string &uri, const std::string &bytes) = 0;
  virtual bool processPending() = 0;
  virtual int showAlert(const char *message, const char *informative, const char *const *buttons, int count, int style,
    SciterAlertSizer *sizer) = 0;
};

struct WindowHandler
{
  ElementEventProc *proc;
  void *tag;
  unsigned groups;
};

struct Window
{
  int width = 800, height = 600;
  SkDomNode *root = nullptr;
  SciterHostCallback *callback = nullptr;
  void *callbackParam = nullptr;
  std::vector<WindowHandler> handlers;
  SkDomNode *focused = nullptr;
  std::map<std::string, std::string> loaded; // URI -> bytes handed over by SciterDataReady
  SciterKeySink *keySink = nullptr;
  void *keySinkParam = nullptr;
  std::unique_ptr<Renderer> renderer;
};

void log_line(const std::string &line);
void notify(SkDomNode *n, Mutation kind, const std::string &name = std::string());

// Page events, as a user's action makes them.
void user_click(SkDomNode *target, unsigned buttons);
void user_mouse(SkDomNode *target, unsigned cmd, unsigned buttons);
void user_input(SkDomNode *edit, const std::string &text);
bool user_select(SkDomNode *select, const std::string &value);
bool user_key(Window *w, unsigned character, unsigned modifiers);

// Asks the host for a resource (SC_LOAD_DATA); answers the host's answer.
unsigned request_resource(Window *w, const std::string &uri);
// Renderer factory (null when no display can be opened).
std::unique_ptr<Renderer> make_gtk_renderer(Window *w);
} // namespace skengine
