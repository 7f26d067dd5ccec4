// Platform window operations over the engine's view or the headless model.
#include "launcher/window/launcherWindow.h"

#include "launcher/window/sciterHost.h"
#include "platform/app/platformApp.h"

namespace
{
// Backs a headless window completely. For a drawn window it still supplies the title and the
// minimized flag, which the getters below read here and not from the engine.
struct HeadlessWindow
{
  HWINDOW view = nullptr;
  // Sampled once on attach and true only with a non-null view, so the getters can test it alone
  // before they call the engine.
  bool rendered = false;
  int x = 0, y = 0, contentWidth = 0, contentHeight = 0;
  std::string title;
  bool visible = false, minimized = false;
} win;
} // namespace

void attachLauncherWindow(HWINDOW view, int contentWidth, int contentHeight)
{
  // Starting from a fresh model keeps the title, position and flags of an earlier window from
  // showing through after a new attach.
  win = HeadlessWindow();
  win.view = view;
  win.rendered = view && SAPI()->SciterWindowIsRendered(view);
  win.contentWidth = contentWidth;
  win.contentHeight = contentHeight;
}

void getWindowContentSize(int &width, int &height)
{
  width = height = 0;
  SkRect frame;
  if (win.rendered && SAPI()->SciterWindowGetFrame(win.view, &frame, &width, &height))
    return;
  if (win.view)
    width = win.contentWidth, height = win.contentHeight;
}

int getWindowTitleBarHeight()
{
  SkRect frame;
  int cw, ch;
  // The bar is what the frame has beyond the content: a frame from 100 to 740 around a content
  // height of 612 gives 28.
  if (win.rendered && SAPI()->SciterWindowGetFrame(win.view, &frame, &cw, &ch))
    return (frame.bottom - frame.top) - ch;
  return win.view ? platapp::screen().titleBarHeight : 0;
}

void getWindowFrame(int &x, int &y, int &width, int &height)
{
  x = y = width = height = 0;
  SkRect frame;
  int cw, ch;
  if (win.rendered && SAPI()->SciterWindowGetFrame(win.view, &frame, &cw, &ch))
  {
    x = frame.left, y = frame.top, width = frame.right - frame.left, height = frame.bottom - frame.top;
    return;
  }
  if (!win.view)
    return;
  x = win.x, y = win.y, width = win.contentWidth;
  // The model stores the content height, so the bar is added here and taken off in setWindowFrame.
  // With a bar of 28, a frame height of 628 is stored as 600 and read back as 628.
  height = win.contentHeight + platapp::screen().titleBarHeight;
}

void setWindowFrame(int x, int y, int width, int height)
{
  if (!win.view)
    return;
  // Once the engine has taken the frame the model is left as it was; it is written for a headless
  // window or when the engine refuses.
  if (win.rendered && SAPI()->SciterWindowSetFrame(win.view, x, y, width, height))
    return;
  win.x = x, win.y = y, win.contentWidth = width;
  win.contentHeight = height - platapp::screen().titleBarHeight;
}

void setWindowTitle(const char *utf8)
{
  if (!win.view || !utf8)
    return;
  win.title = utf8;
  if (win.rendered)
    SAPI()->SciterWindowSetTitle(win.view, utf8);
}

std::string getWindowTitle() { return win.title; }

void showAppWindow()
{
  if (!win.view)
    return;
  win.visible = true, win.minimized = false;
  if (win.rendered)
    SAPI()->SciterWindowOp(win.view, SWO_SHOW);
  // Set for drawn and headless windows alike; hiding and minimizing leave it alone.
  platapp::Application::shared().active = true;
}

void minimizeAppWindow()
{
  if (!win.view)
    return;
  win.minimized = true;
  if (win.rendered)
    SAPI()->SciterWindowOp(win.view, SWO_MINIMIZE);
}

void hideAppWindow()
{
  if (!win.view)
    return;
  win.visible = false;
  if (win.rendered)
    SAPI()->SciterWindowOp(win.view, SWO_HIDE);
}

bool isAppWindowVisible()
{
  if (win.rendered)
    return SAPI()->SciterWindowIsVisible(win.view);
  return win.view && win.visible;
}

bool isAppWindowMinimized() { return win.view && win.minimized; }
