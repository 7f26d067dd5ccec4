// The launcher process with its window drawn on the virtual display: the page shows, a real click runs the
// page script's function once, the script's text and caption show, closing the window only hides it, and
// the menu's Show (Ctrl+O) brings it back. The demo page keeps its caption as the title, draws nothing
// above its header after a click, and leaves a screenshot.
#include "tests/launcher/fixture/launcherFixture.h"
#include "tests/testUtil/freshProcess.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/waitUntil.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdio.h>
#include <string.h>
#include <thread>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace launchertest;

namespace
{
const char PAGE[] = "<html style='width:400px;height:300px'><body style='margin:0;background:#ffffff'>"
                    "<button id=play onClick=onPlay style='position:absolute;left:50px;top:40px;width:200px;height:80px;"
                    "background:#0000ff;border:none'>Play</button>"
                    "<div id=label style='position:absolute;left:10px;top:160px;font-size:40px;color:#ff0000'></div>"
                    "</body></html>";
const char SCRIPT[] = R"(
local clicks = 0
::onPlay <- function() {
  clicks++
  print("play clicked " + clicks)
  setText("label", "Clicked")
  setCaption(clicks == 1 ? "x" : "clicked " + clicks)
}
)";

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

// The mapped top-level windows of process PID, one id a line.
std::string visibleWindows(pid_t pid)
{
  return run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
}

// The screen's pixels inside window ID (null when it has no area).
GdkPixbuf *windowPixels(const std::string &id)
{
  std::string geo = run("xdotool getwindowgeometry --shell " + id);
  int v[4] = {0, 0, 0, 0};
  const char *keys[4] = {"X=", "Y=", "WIDTH=", "HEIGHT="};
  for (int k = 0; k < 4; k++)
    for (size_t p = geo.find(keys[k]); p != std::string::npos; p = geo.find(keys[k], p + 1))
      if (p == 0 || geo[p - 1] == '\n')
      {
        v[k] = atoi(geo.c_str() + p + strlen(keys[k]));
        break;
      }
  if (v[2] <= 0 || v[3] <= 0)
    return nullptr;
  return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), v[0], v[1], v[2], v[3]);
}

// Calls FN (r, g, b) for every STEP-th pixel of window ID, in both directions.
template <class F>
void eachPixel(const std::string &id, int step, F fn)
{
  GdkPixbuf *pb = windowPixels(id);
  if (!pb)
    return;
  int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const guchar *px = gdk_pixbuf_get_pixels(pb);
  for (int j = 0; j < h; j += step)
    for (int i = 0; i < w; i += step)
    {
      const guchar *p = px + j * stride + i * n;
      fn(p[0], p[1], p[2]);
    }
  g_object_unref(pb);
}

// Distinct colours inside window ID, sampled every 4 pixels.
size_t coloursIn(const std::string &id)
{
  std::set<uint32_t> seen;
  eachPixel(id, 4, [&](int r, int g, int b) { seen.insert(uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b)); });
  return seen.size();
}

// Pixels of window ID that are plainly red (the label's text).
size_t redPixelsIn(const std::string &id)
{
  size_t n = 0;
  eachPixel(id, 1, [&](int r, int g, int b) { n += r > 180 && g < 90 && b < 90; });
  return n;
}

// Pixels of window ID in the colour of the demo page's problems (#ff9b8a), text edges aside.
size_t problemPixelsIn(const std::string &id)
{
  size_t n = 0;
  eachPixel(id, 1, [&](int r, int g, int b) { n += r > 235 && g > 135 && g < 170 && b > 115 && b < 150; });
  return n;
}

// Still running (not ended, not a zombie).
bool running(pid_t pid)
{
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f)
    return false;
  char state = 0;
  int got = fscanf(f, "%*d (%*[^)]) %c", &state);
  fclose(f);
  return got == 1 && state != 'Z';
}

// What a window manager sends when the user closes a window.
bool askToClose(const std::string &id)
{
  Display *d = XOpenDisplay(nullptr);
  if (!d)
    return false;
  Window w = Window(strtoul(id.c_str(), nullptr, 10));
  XEvent ev;
  memset(&ev, 0, sizeof(ev));
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status s = XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return s != 0;
}
} // namespace

TEST(RenderedLauncher, PageShowsClicksRunTheScriptCloseHidesCtrlOShows)
{
  if (!*testPrivateKey())
    GTEST_SKIP() << "the build checks packages against an outside key";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  LauncherBundle b;
  std::map<std::string, std::string> files = minimalPackage();
  files["main.html"] = PAGE;
  files["script.nut"] = SCRIPT;
  ASSERT_TRUE(b.writePackage(files));
  LauncherProcess p(b, {}, true, false);
  // The display tells how far the start is (the log follows line by line, see the demo page's test).
  std::string id;
  ASSERT_TRUE(testutil::waitUntil([&] { return !(id = visibleWindows(p.pid)).empty(); }, 90000, 50)) << "no window";
  id = id.substr(0, id.find('\n'));
  size_t colours = 0;
  ASSERT_TRUE(testutil::waitUntil([&] { return (colours = coloursIn(id)) >= 2; }, 90000, 50)) << "blank window";
  // a drawn page may not take clicks yet: the view reports them once its page has loaded
  ASSERT_TRUE(p.waitLog("Page load finished", 20)) << p.currentLog();
  auto title = [&] { return run("xdotool getwindowname " + id); };
  EXPECT_EQ(title(), ""); // start-up shows the window untitled
  EXPECT_EQ(redPixelsIn(id), 0u);

  // a real click on the button runs the script's function once: its text and caption show
  ASSERT_EQ(system(("xdotool mousemove --window " + id + " 150 80 click 1").c_str()), 0);
  ASSERT_TRUE(testutil::waitUntil([&] { return title() == "x"; }, 90000, 50)) << title();
  EXPECT_TRUE(testutil::waitUntil([&] { return redPixelsIn(id) > 50; }, 90000, 50)) << "the label's text does not show";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(title(), "x"); // not called a second time

  ASSERT_TRUE(askToClose(id));
  ASSERT_TRUE(testutil::waitUntil([&] { return visibleWindows(p.pid).empty(); }, 90000, 50)) << "still shown";
  // Closing never ends the launcher.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(running(p.pid)) << "ended on close";

  ASSERT_TRUE(p.send("key o ctrl"));
  ASSERT_TRUE(testutil::waitUntil([&] { return !visibleWindows(p.pid).empty(); }, 90000, 50)) << "not shown again";

  // A second start of the bundle brings this launcher's window forward and ends.
  ASSERT_TRUE(askToClose(id));
  ASSERT_TRUE(testutil::waitUntil([&] { return visibleWindows(p.pid).empty(); }, 90000, 50)) << "still shown";
  LauncherProcess second(b, {"-log_dir", b.tmp / "logs2"}, false, false);
  EXPECT_EQ(second.wait(30).status, 0);
  ASSERT_TRUE(testutil::waitUntil([&] { return !visibleWindows(p.pid).empty(); }, 90000, 50)) << "not raised by a second start";
  EXPECT_TRUE(p.waitLog("Activation request from pid " + std::to_string(second.pid), 20)) << p.currentLog();

  ASSERT_TRUE(p.send("quit"));
  RunResult r = p.wait(30);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.log.find("running headless"), std::string::npos) << r.log;
  EXPECT_EQ(countLines(r.log, "Quit command received"), 1) << r.log;
  EXPECT_EQ(countLines(r.log, "play clicked "), 1) << r.log;
}

namespace
{
std::string sourceFile(const std::string &rel) { return testutil::readFile(std::string(SK_SOURCE_DIR) + "/" + rel); }

// In one frame of window ID: the distinct colours (sampled every 4 pixels) and the pixels of its top
// ROWS that are near white (what an unstyled text box draws).
struct TopOfFrame
{
  size_t colours = 0, white = 0;
};
TopOfFrame topOfFrame(const std::string &id, int rows)
{
  TopOfFrame t;
  GdkPixbuf *pb = windowPixels(id);
  if (!pb)
    return t;
  int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const guchar *px = gdk_pixbuf_get_pixels(pb);
  std::set<uint32_t> seen;
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++)
    {
      const guchar *p = px + j * stride + i * n;
      if (i % 4 == 0 && j % 4 == 0)
        seen.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]));
      t.white += j < rows && p[0] > 200 && p[1] > 200 && p[2] > 200;
    }
  g_object_unref(pb);
  t.colours = seen.size();
  return t;
}
} // namespace

TEST(RenderedLauncher, DemoPageKeepsItsCaptionDrawsNothingAboveTheHeaderAndLeavesAScreenshot)
{
  if (!*testPrivateKey())
    GTEST_SKIP() << "the build checks packages against an outside key";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  LauncherBundle b;
  // The demo's page without a package master: nothing installed, no news.
  std::map<std::string, std::string> files;
  for (const char *f : {"settings.blk", "main.html", "style.css", "script.nut"})
    files[f] = sourceFile(std::string("prog/launcher/demo/") + f);
  // a folder of long names: the path breaks after its separators
  std::string folder = b.tmp.folder("game") + "/Skarnhold-demo-games/the-game-of-the-demo/installed-here";
  files["demo.json"] = "{\"project\": \"game\", \"folder\": \"" + folder + "\"}";
  ASSERT_TRUE(b.writePackage(files));
  LauncherProcess p(b, {}, true, false);
  std::string id;
  ASSERT_TRUE(testutil::waitUntil([&] { return !(id = visibleWindows(p.pid)).empty(); }, 90000, 50)) << "no window";
  id = id.substr(0, id.find('\n'));
  ASSERT_TRUE(testutil::waitUntil([&] { return coloursIn(id) >= 8; }, 90000, 50)) << "blank window";
  // A drawn run writes each log line at once: the page's lines can be followed while it runs.
  ASSERT_TRUE(p.waitLog("Page: Not installed [Install]", 20)) << p.currentLog();
  // The title is the caption the page gave while the window was made.
  EXPECT_EQ(run("xdotool getwindowname " + id), "Skarnhold");

  // A button click parks the focus on an input of the launcher's own: it is never drawn.
  ASSERT_TRUE(p.send("click #primary"));
  ASSERT_TRUE(p.waitLog("Page: Installing", 20)) << p.currentLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The first drawn frame from here: without a compositor an exposed window shows its plain light
  // background until the view repaints, which takes a while on a busy machine.
  TopOfFrame top;
  ASSERT_TRUE(testutil::waitUntil([&] { return (top = topOfFrame(id, 16)).colours >= 8; }, 90000, 50)) << "blank window";
  EXPECT_EQ(top.white, 0u) << "something light is drawn above the header";
  EXPECT_EQ(run("xdotool getwindowname " + id), "Skarnhold");

  // Without a package file the install fails: its sentence is drawn as a problem is.
  ASSERT_TRUE(p.waitLog("Page: The install failed: ", 20)) << p.currentLog();
  EXPECT_TRUE(testutil::waitUntil([&] { return problemPixelsIn(id) > 30; }, 90000, 50))
    << "the failure is not drawn as a problem";
  size_t from = p.currentLog().size();
  ASSERT_TRUE(p.send("dump"));
  ASSERT_TRUE(testutil::waitUntil([&] { return p.currentLog().find("</html>", from) != std::string::npos; }, 90000, 50));
  std::string dump = p.currentLog().substr(from);
  size_t at = dump.find("id=\"gamefolder\"");
  ASSERT_NE(at, std::string::npos) << dump;
  std::string shown = dump.substr(at, dump.find("</div>", at) - at);
  EXPECT_EQ(countLines(shown, "<wbr"), int(std::count(folder.begin(), folder.end(), '/'))) << shown;           // one a separator
  EXPECT_EQ(countLines(shown, "class=\"name\""), int(std::count(folder.begin(), folder.end(), '/'))) << shown; // names unbroken

  std::filesystem::create_directories(SK_ARTEFACT_DIR);
  std::string shot = std::string(SK_ARTEFACT_DIR) + "/demo-window.png";
  GdkPixbuf *pb = windowPixels(id);
  ASSERT_TRUE(pb);
  EXPECT_TRUE(gdk_pixbuf_save(pb, shot.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);

  ASSERT_TRUE(p.send("quit"));
  RunResult r = p.wait(30);
  EXPECT_EQ(r.status, 0) << r.log;
}

namespace
{
// A display number no server on the machine has: no lock file and no socket for it in /tmp.
int freeDisplay()
{
  for (int n = 4000 + int(getpid() % 1000) * 4, end = n + 400; n < end; n++)
    if (!std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
        !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      return n;
  return -1;
}

// DISPLAY set to TEXT while it lives (the launcher inherits it).
struct DisplayVar
{
  explicit DisplayVar(const std::string &text)
  {
    if (const char *d = getenv("DISPLAY"))
      before = d, had = true;
    setenv("DISPLAY", text.c_str(), 1);
  }
  ~DisplayVar() { had ? setenv("DISPLAY", before.c_str(), 1) : unsetenv("DISPLAY"); }
  std::string before;
  bool had = false;
};

// An Xvfb on display NAME, ended and reaped on every way out of the test. Its output goes to /dev/null,
// so a server left behind never holds the test's output open, and it dies with the test program.
struct XvfbChild
{
  explicit XvfbChild(const std::string &name)
  {
    pid = testutil::forkDyingWithParent();
    if (pid == 0)
    {
      int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execlp("Xvfb", "Xvfb", name.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24", (char *)nullptr);
      _exit(127);
    }
  }
  XvfbChild(const XvfbChild &) = delete;
  XvfbChild &operator=(const XvfbChild &) = delete;
  ~XvfbChild() { end(); }

  void end()
  {
    if (pid <= 0)
      return;
    kill(pid, SIGTERM);
    if (!testutil::waitUntil([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, 30000, 20))
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }

  pid_t pid = -1;
};

} // namespace

// A windowed start whose display does not answer says so on its terminal and asks again for a while: a
// display that comes up meanwhile gets the window; one that never does leaves the launcher running
// without a window, which the terminal is told too.
TEST(RenderedLauncher, AWindowedStartWaitsForItsDisplayForAWhile)
{
  if (!*testPrivateKey())
    GTEST_SKIP() << "the build checks packages against an outside key";
  LauncherBundle b;
  std::map<std::string, std::string> files = minimalPackage();
  files["main.html"] = PAGE;
  files["script.nut"] = SCRIPT;
  ASSERT_TRUE(b.writePackage(files));
  int number = freeDisplay();
  ASSERT_GE(number, 0) << "no free display";
  std::string name = ":" + std::to_string(number);
  const std::string waiting = "Skarnhold: couldn't open the display \"" + name + "\"; trying again for ";

  {
    // the display comes up a second after the start
    DisplayVar display(name);
    LauncherProcess p(b, {}, true, false);
    ASSERT_TRUE(testutil::waitUntil([&] { return testutil::readFile(p.errFile).find(waiting) != std::string::npos; }, 90000, 50))
      << testutil::readFile(p.errFile);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    XvfbChild xvfb(name);
    ASSERT_GT(xvfb.pid, 0);
    EXPECT_TRUE(p.waitLog("The display \"" + name + "\" answered", 20)) << p.currentLog();
    EXPECT_TRUE(testutil::waitUntil(
      [&] {
        return !run("DISPLAY=" + name + " xdotool search --onlyvisible --pid " + std::to_string(p.pid) + " 2>/dev/null").empty();
      },
      90000, 50))
      << "no window";
    ASSERT_TRUE(p.send("quit"));
    RunResult r = p.wait(30);
    xvfb.end();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.log.find("running headless"), std::string::npos) << r.log;
    EXPECT_EQ(countLines(r.err, "\n"), 1) << r.err;
  }

  {
    // no display ever: the launcher runs on without a window once the wait is over
    DisplayVar display(name);
    LauncherProcess p(b, {"-log_dir", b.tmp / "logs2"}, true, false);
    EXPECT_TRUE(p.waitLog("Couldn't open display, running headless", 30)) << p.currentLog();
    ASSERT_TRUE(p.send("click #play"));
    EXPECT_TRUE(p.waitLog("play clicked 1", 20)) << p.currentLog();
    ASSERT_TRUE(p.send("quit"));
    RunResult r = p.wait(30);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.err, waiting + "8 s\nSkarnhold: couldn't open the display \"" + name + "\": running without a window\n");
    EXPECT_EQ(countLines(r.log, "Couldn't open the display \"" + name + "\"; trying again for 8 s"), 1) << r.log;
  }
}
