// The skin's behaviours on the window engine with a stand-in clock: the carousel's ticks and new content,
// and ext_href's press and release.
#include "engine2/base/platformInfo.h"
#include "launcher/base/fileManager.h"
#include "launcher/window/appWindow.h"
#include "launcher/window/pageBehaviours.h"
#include "launcher/window/sciterHost.h"
#include "platform/app/platformApp.h"
#include "platform/shell/shellOpen.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>

namespace
{
// Drives the carousel and link behaviours through an AppWindow whose engine takes its time from
// fakeNow, so time passes only when a test adds to it. Each test loads a page from a temporary
// folder, moves the clock or calls the mouse handler directly, then checks the element states the
// engine reports. fakeNow is not set back between tests and only grows. SetUp installs the clock
// before load creates the window, so the carousel's periods are measured on it from the start.
uint64_t fakeNow = 1000;

class PageBehaviours : public ::testing::Test
{
protected:
  testutil::TempFolder dir{"sk_behaviours"};
  // Declared before window, which is built from it. Members are destroyed in reverse order, so
  // files outlives the window.
  FileManager files{false, true};
  AppWindow window{files};

  void SetUp() override
  {
    remember_main_thread();
    AppWindow::resetForTests();
    platapp::options().headless = true;
    SAPI()->SciterSetClock([] { return fakeNow; });
    // The carousel is a singleton, so content queued by one test would otherwise turn up in the
    // next.
    Carousel::instance().pending.clear();
    Carousel::instance().removalPending = false;
  }
  void TearDown() override { SAPI()->SciterSetClock(nullptr); }

  void load(const std::string &body)
  {
    dir.file("main.html", "<html><body>" + body + "</body></html>");
    // Old mounts go first, so main.html can only come from this test's folder.
    files.unmountAll();
    ASSERT_TRUE(files.mountFolder("", IxPath(dir.path)));
    ASSERT_TRUE(window.createWindow(100, 100, "main.html"));
  }

  void tick()
  {
    // The clock moves by exactly one period, and the engine acts on the new time in
    // SciterProcessPending.
    fakeNow += Carousel::PERIOD_MS;
    SAPI()->SciterProcessPending();
  }

  // The ids of the carousel's children, the current one in brackets.
  std::string children(const char *id)
  {
    HELEMENT c = window.findElement(id);
    unsigned n = 0;
    SAPI()->SciterGetChildrenCount(c, &n);
    std::string s;
    for (unsigned i = 0; i < n; i++)
    {
      HELEMENT ch;
      SAPI()->SciterGetNthChild(c, i, &ch);
      std::string cid;
      // The callback receives UTF-16 units and narrows them one by one, so the ids in these pages
      // must be ASCII.
      SAPI()->SciterGetAttributeByNameCB(
        ch, "id", [](const char16_t *t, unsigned k, void *p) { static_cast<std::string *>(p)->assign(t, t + k); }, &cid);
      unsigned st = 0;
      SAPI()->SciterGetElementState(ch, &st);
      s += (s.empty() ? "" : " ") + ((st & STATE_CURRENT) ? "[" + cid + "]" : cid);
    }
    return s;
  }
};
} // namespace

TEST_F(PageBehaviours, CarouselMovesOnEveryPeriod)
{
  load("<div id=c style='behavior:carousel'><p id=a>a</p><p id=b>b</p><p id=d>d</p></div>");
  EXPECT_EQ(children("c"), "[a] b d");
  // One millisecond short of a period must not move it. The first tick below then ends 2 *
  // PERIOD_MS - 1 after the load, and still only one step is expected.
  fakeNow += Carousel::PERIOD_MS - 1;
  SAPI()->SciterProcessPending();
  EXPECT_EQ(children("c"), "[a] b d");
  const char *steps[] = {"a [b] d", "a b [d]", "[a] b d"};
  for (const char *s : steps)
  {
    tick();
    EXPECT_EQ(children("c"), s);
  }
}

TEST_F(PageBehaviours, OneChildNeverChanges)
{
  load("<div id=c style='behavior:carousel'><p id=a>a</p></div>");
  for (int i = 0; i < 3; i++)
  {
    tick();
    EXPECT_EQ(children("c"), "[a]");
  }
}

TEST_F(PageBehaviours, NewContentReplacesTheOldChildrenOverTwoTicks)
{
  load("<div id=c style='behavior:carousel'><p id=a>a</p><p id=b>b</p><p id=d>d</p></div>");
  tick();
  tick();
  EXPECT_EQ(children("c"), "a b [d]");
  // The current child d stays for one tick beside the new x and y, then goes as y becomes current.
  // The empty update must not discard the queued x and y.
  updateCarousel("<p id=x>x</p><p id=y>y</p>");
  updateCarousel("");
  tick();
  EXPECT_EQ(children("c"), "d [x] y");
  tick();
  EXPECT_EQ(children("c"), "x [y]");
  tick();
  EXPECT_EQ(children("c"), "[x] y");
}

TEST_F(PageBehaviours, TwoUpdatesInAPeriodShowTheSecondAndAnEmptyCarouselFills)
{
  load("<div id=c style='behavior:carousel'></div>");
  tick();
  EXPECT_EQ(children("c"), "");
  updateCarousel("<p id=x>x</p>");
  // The second call replaces the queued x. With no old child to keep, one tick finishes the change
  // and removalPending stays false.
  updateCarousel("<p id=y>y</p><p id=z>z</p>");
  tick();
  EXPECT_EQ(children("c"), "[y] z");
  EXPECT_FALSE(Carousel::instance().removalPending);
  tick();
  EXPECT_EQ(children("c"), "y [z]");
}

TEST_F(PageBehaviours, ExtHrefOpensAfterAMainButtonPressAndRelease)
{
  load("<a id=l href='https://example.test/news' style='behavior:ext_href'>l</a>"
       "<a id=n style='behavior:ext_href'>n</a>");
  platform_shell_set_recorder(true);
  struct Case
  {
    const char *id;
    // The link n has no href: its main-button press is still handled, but the release opens
    // nothing.
    unsigned button;
    bool opens;
  } cases[] = {{"l", MAIN_MOUSE_BUTTON, true}, {"l", 2, false}, {"n", MAIN_MOUSE_BUTTON, false}};
  for (const Case &c : cases)
  {
    HELEMENT he = window.findElement(c.id);
    MOUSE_PARAMS down{};
    down.cmd = MOUSE_DOWN;
    down.button_state = c.button;
    MOUSE_PARAMS up = down;
    up.cmd = MOUSE_UP;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ExtHref::instance().handle_mouse(he, down), c.button == MAIN_MOUSE_BUTTON);
    EXPECT_FALSE(ExtHref::instance().handle_mouse(he, up));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[shell] open https://example.test/news") != std::string::npos, c.opens) << c.id << " " << err;
    unsigned st = 0;
    SAPI()->SciterGetElementState(he, &st);
    EXPECT_EQ(st & STATE_CURRENT, 0u);
  }
  platform_shell_set_recorder(false);
}
