// The launcher window drawn on a virtual display: the page shows, a real click
// calls its function once, changes show, the title follows setCaption, and
// closing only hides the window until the menu's Show.
#include "launcher/window/appWindow.h"
#include "launcher/window/domNatives.h"
#include "launcher/window/launcherWindow.h"
#include "launcher/window/sciterHost.h"

#include "engine2/base/platformInfo.h"
#include "tests/engine2/engineLogLines.h"
#include "launcher/base/fileManager.h"
#include "launcher/scriptApi/nativeRegistry.h"
#include "platform/app/platformApp.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <chrono>
#include <set>
#include <string.h>
#include <stdio.h>
#include <thread>

namespace
{
std::vector<std::string> calls;

const char PAGE[] = "<html style='width:400px;height:300px'><body style='margin:0;background:#ffffff'>"
                    "<button id=play onClick=playGame style='position:absolute;left:50px;top:40px;width:200px;height:80px;"
                    "background:#ff0000;border:none'>Play</button>"
                    "<div id=label style='position:absolute;left:10px;top:200px;font-size:40px;color:#000000'></div>"
                    "</body></html>";

// Pumps the application and the engine (as the launcher's loop does) until PRED or 90 s (only a loaded
// machine takes long).
template <class P>
bool pump(P pred, int ms = 90000)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  platapp::Application &app = platapp::Application::shared();
  while (!pred())
  {
    if (std::chrono::steady_clock::now() > end)
      return false;
    platapp::Event e;
    while (app.nextEvent(e))
    {
      app.sendEvent(e);
      if (e.type == platapp::EVENT_KEY_DOWN)
        app.performKeyEquivalent(e);
    }
    SAPI()->SciterProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string run(const std::string &cmd)
{
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p))
    out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

// Distinct colours inside the window's area of the screen.
size_t colours_in(const std::string &windowId)
{
  std::string geo = run("xdotool getwindowgeometry --shell " + windowId);
  int x = 0, y = 0, w = 0, h = 0;
  for (const char *k : {"X=", "Y=", "WIDTH=", "HEIGHT="})
  {
    size_t p = geo.find(std::string("\n") + k);
    if (p == std::string::npos)
      p = geo.find(k) == 0 ? 0 : std::string::npos;
    else
      p++;
    if (p == std::string::npos)
      continue;
    int v = atoi(geo.c_str() + p + strlen(k));
    (k[0] == 'X' ? x : k[0] == 'Y' ? y : k[0] == 'W' ? w : h) = v;
  }
  if (w <= 0 || h <= 0)
    return 0;
  GdkPixbuf *pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
  if (!pb)
    return 0;
  std::set<uint32_t> seen;
  int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  const guchar *px = gdk_pixbuf_get_pixels(pb);
  for (int j = 0; j < h; j += 4)
    for (int i = 0; i < w; i += 4)
    {
      const guchar *p = px + j * stride + i * n;
      seen.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  g_object_unref(pb);
  return seen.size();
}

struct ShowDelegate : platapp::AppDelegate
{
  bool performAction(const std::string &action) override
  {
    if (action != "showWindow:")
      return false;
    showAppWindow();
    return true;
  }
};
} // namespace

TEST(RenderedWindow, ShowsClicksMirrorsTitlesAndHides)
{
  remember_main_thread();
  testutil::TempFolder dir;
  dir.file("main.html", PAGE);
  FileManager files(false, true);
  ASSERT_TRUE(files.mountFolder("", IxPath(dir.path)));
  AppWindow window(files);
  // the page's handler: a root-table function of the script machine the window calls
  LorrowVM::Init(0);
  registerNative(
    "playGame", +[] { calls.push_back("playGame"); });
  platapp::options().headless = false;
  engine_test::LogCapture log(true);
  ASSERT_TRUE(window.createWindow(-1, -1, "main.html"));
  ASSERT_TRUE(SAPI()->SciterWindowIsRendered(window.windowHandle())) << "no display";
  setCaption("sk-render-test");
  showAppWindow();

  // the page shows: the button's box has a size once laid out
  auto rectOf = [&](const char *sel) {
    engine_test::g_lines.clear();
    SAPI()->SciterControl(window.windowHandle(), (std::string("rect ") + sel).c_str(), nullptr, nullptr);
    std::string prefix = std::string("rect ") + sel + " ";
    std::string got;
    pump(
      [&] {
        for (auto &l : engine_test::g_lines)
          if (l.compare(0, prefix.size(), prefix) == 0)
            return got = l.substr(prefix.size()), true;
        return false;
      },
      5000);
    return got;
  };
  std::string rect;
  ASSERT_TRUE(pump([&] { return (rect = rectOf("#play")) == "50 40 200 80"; })) << rect;
  // The window is mapped and named by this thread's own event pumping: a search that waits for it
  // (xdotool's --sync) while nothing pumps waits for ever once the pump above ended before the map.
  std::string id;
  ASSERT_TRUE(pump([&] { return !(id = run("xdotool search --name '^sk-render-test$' 2>/dev/null | head -1")).empty(); }))
    << "no window named sk-render-test";
  size_t before = 0;
  ASSERT_TRUE(pump([&] { return (before = colours_in(id)) >= 2; }, 30000)) << "blank window";

  // a real click calls the button's function once
  std::string click = "xdotool mousemove --window " + id + " 150 80 click 1 &";
  ASSERT_EQ(system(click.c_str()), 0);
  ASSERT_TRUE(pump([] { return !calls.empty(); }));
  pump([] { return false; }, 500);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "playGame");

  // a text set by a script shows
  setText("label", "Hello");
  ASSERT_TRUE(pump([&] { return rectOf("#label") != "10 200 0 0" && rectOf("#label").find(" 0 ") == std::string::npos; }));

  // the title follows setCaption
  setCaption("x");
  ASSERT_TRUE(pump([&] { return run("xdotool getwindowname " + id) == "x"; }, 30000));

  // closing hides the window; the menu's Show (Ctrl+O) brings it back
  ShowDelegate delegate;
  platapp::Application::shared().setDelegate(&delegate);
  auto menu = std::make_shared<platapp::Menu>();
  auto windowMenu = std::make_shared<platapp::Menu>();
  windowMenu->title = "Window";
  windowMenu->addItem("Show", "showWindow:", U"o");
  menu->addItem("", "", U"").submenu = windowMenu;
  platapp::Application::shared().setMainMenu(menu);
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)))
      gtk_window_close(GTK_WINDOW(l->data));
  g_list_free(tops);
  ASSERT_TRUE(pump([] { return !isAppWindowVisible(); }, 30000));
  ASSERT_TRUE(platapp::runControlCommand("key o ctrl"));
  ASSERT_TRUE(pump([] { return isAppWindowVisible(); }, 30000));
  platapp::Application::shared().setDelegate(nullptr);
  LorrowVM::Shutdown();
}
