// The launcher window, its page events and DOM natives on the engine stand-in.
#include "launcher/window/appEventHandler.h"
#include "launcher/window/appWindow.h"
#include "launcher/window/domNatives.h"
#include "launcher/window/launcherWindow.h"
#include "launcher/window/sciterHost.h"
#include "launcher/app/nativeSlots.h"
#include "launcher/scriptApi/nativeRegistry.h"
#include "launcher/scriptApi/scriptMachine.h"
#include "tests/launcher/scriptApi/scriptTestVm.h"
#include "launcher/base/launcherContext.h"
#include "tests/testUtil/readFile.h"

#include "engine2/base/platformInfo.h"
#include "tests/engine2/engineLogLines.h"
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixWatchdog.h"
#include "engine2/msgbox/msgBox.h"
#include "launcher/base/caBundle.h"
#include "tests/launcher/scriptApi/caRegistrations.h"
#include "launcher/base/fileManager.h"
#include "platform/app/platformApp.h"
#include "tests/testUtil/loopbackSocket.h"
#include "tests/testUtil/smallStack.h"
#include "tests/testUtil/freshProcess.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// The page's handler names; recordScriptCalls makes each a root-table function that appends its name to
// the root table's "scriptCalls".
const char HANDLERS[] = "[\"boxClicked\", \"pressed\", \"released\", \"entered\", \"moved\", \"playGame\", "
                        "\"cbChanged\", \"edited\", \"picked\", \"wrong\"]";

// The root element's fixed 800x600 gives the sizing tests a known content size. The option carries
// onChange=wrong so that a select's change reported for the option instead of the select would
// show up as a recorded "wrong". The paragraphs hid, col, none and upper each hide themselves in a
// different way for the visibility checks.
const char PAGE[] = "<html style='width:800px;height:600px'><head></head><body>"
                    "<div id=menu class=menu><button id=play onClick=playGame>Play</button><button id=opt>O</button></div>"
                    "<div id=box onClick=boxClicked><span id=inner>x</span></div>"
                    "<input id=cb type=checkbox onChange=cbChanged>"
                    "<input id=ed value=true onChange=edited>"
                    "<select id=sel onChange=picked><option value=a onChange=wrong>A</option><option value=b>B</option>"
                    "</select>"
                    "<p id=hid style='visibility: hidden'>h</p><p id=col style='visibility:collapse'>c</p>"
                    "<p id=none style='display:none'>n</p><p id=upper style='visibility:HIDDEN'>u</p>"
                    "<table id=tb></table><div id=plain>text</div>"
                    "<div id=enter onMouseEnter=entered onMouseMove=moved onMouseDown=pressed onMouseUp=released></div>"
                    "</body></html>";

// Asks the engine what it holds for a URI and gives "(none)" when the call reports failure, so a
// test can tell missing data from data. The callback has no capture, as a plain C callback
// requires, and reaches the result through its last parameter. Widening the URI char by char is
// right for ASCII only.
std::string loaded(const std::string &uri)
{
  std::string out;
  std::u16string u(uri.begin(), uri.end());
  if (!SAPI()->SciterGetLoadedData(
        AppWindow::instance()->windowHandle(), u.c_str(),
        [](const uint8_t *b, unsigned n, void *p) { static_cast<std::string *>(p)->assign((const char *)b, n); }, &out))
    return "(none)";
  return out;
}

} // namespace

// Gives each test a fresh file manager and window over a temporary folder holding PAGE and one
// image. Nothing is created on the engine in SetUp: a test calls create() first, and
// recordScriptCalls() only if it needs a script machine. The helpers then drive the page through
// control commands and read back the effects.
class AppWindowTest : public ::testing::Test
{
protected:
  // The order of these members matters: the window is built on the file manager, so it is declared
  // after it and destroyed before it, and the folder outlives both.
  testutil::TempFolder dir;
  FileManager files{false, true};
  AppWindow window{files};

  void SetUp() override
  {
    remember_main_thread();
    AppWindow::resetForTests();
    // Options and screen are shared by the whole process and a test may change them, so each test
    // starts by setting them again.
    platapp::options().headless = true;
    platapp::screen() = platapp::Screen();
    dir.file("main.html", PAGE);
    // The explicit length of 8 (3 letters, a zero byte, 4 letters) keeps the part after the zero;
    // built from the bare literal the string would end at "PNG".
    dir.file("img/a.png", std::string("PNG\0data", 8));
    ASSERT_TRUE(files.mountFolder("", IxPath(dir.path)));
  }

  bool create(int w = -1, int h = -1)
  {
    bool ok = window.createWindow(w, h, "main.html");
    return ok;
  }

  // Puts HTML in place of the shown page by writing it as other.html, mounting the folder anew and
  // loading that skin. The ASSERTs leave only this helper, so a calling test runs on after a
  // failure here.
  void page(const std::string &html)
  {
    dir.file("other.html", html);
    files.unmountAll();
    ASSERT_TRUE(files.mountFolder("", IxPath(dir.path)));
    ASSERT_TRUE(window.loadSkin("other.html"));
  }

  // Runs one control command on the fixture's window and returns the engine's result code; the
  // tests take 0 as success. The null callback means that a command's output is not collected.
  int control(const std::string &line) { return SAPI()->SciterControl(window.windowHandle(), line.c_str(), nullptr, nullptr); }

  void TearDown() override
  {
    // Some tests never open the script machine and others shut it down themselves, hence the
    // check.
    if (LorrowVM::IsOpen())
      LorrowVM::Shutdown();
  }

  // A script machine whose handler functions record their calls (closed by TearDown).
  void recordScriptCalls()
  {
    LorrowVM::Init(0);
    // Splices HANDLERS into the script's foreach, so for "pressed" the root table gets a function
    // pressed() that appends "pressed". The local copy of the loop variable gives each closure its
    // own name to append.
    launcher_test::runScript((std::string("::scriptCalls <- []\nforeach (n in ") + HANDLERS +
                              ") { local name = n; ::getroottable()[n] <- function() { ::scriptCalls.append(name) } }")
                               .c_str());
  }

  // The recorded calls since the last look, blank-separated.
  std::string joinedCalls()
  {
    std::string s;
    if (!LorrowVM::IsOpen())
      return s;
    for (const std::string &c : launcher_test::rootArrayTexts("scriptCalls"))
      s += (s.empty() ? "" : " ") + c;
    // Emptying the array makes each look independent: after a click on #play the first look gives
    // "playGame", and a second one without a new event gives nothing.
    launcher_test::runScript("::scriptCalls.clear()");
    return s;
  }

  unsigned request(const std::string &uri)
  {
    // The load request only points into this string, so the string has to stay alive until
    // loadResourceData returns.
    std::u16string u(uri.begin(), uri.end());
    SCN_LOAD_DATA ld{SC_LOAD_DATA, window.windowHandle(), u.c_str(), nullptr, 0, 0, nullptr};
    return window.loadResourceData(&ld);
  }

  // Serves the main thread's queued work until PRED holds (10 s at most).
  template <class P>
  bool pumpUntil(P pred)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120); // far past a loaded sanitizer run
    platapp::Event e;
    // The condition is tested before the clock, so one that already holds returns true without a
    // drain. Each round drains once and sleeps 5 ms, which leaves other threads time to post their
    // work.
    while (!pred())
    {
      if (std::chrono::steady_clock::now() > end)
        return false;
      platapp::Application::shared().nextEvent(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// Follows one window from creation to refitting. The position centres the content plus a 22 pixel
// title bar on the 1920x1080 screen: for 800x600, x is (1920 - 800) / 2 = 560 and y is (1080 -
// 622) / 2 = 229.
TEST_F(AppWindowTest, CreateLoadsTheSkinAndFitsTheWindowOnTheContent)
{
  engine_test::LogCapture log(true);
  ASSERT_TRUE(create(640, 480));
  EXPECT_TRUE(log.has("Loaded skin main.html"));
  EXPECT_TRUE(log.has("Window size 640x480"));
  EXPECT_TRUE(log.has("Sciter content size 800x600"));
  EXPECT_TRUE(log.has("Reposition window to 560x229"));
  // The content size leaves the title bar out, so it equals the page's own 800x600 and not the
  // 640x480 asked for at creation.
  int cw, ch;
  getWindowContentSize(cw, ch);
  EXPECT_EQ(cw, 800);
  EXPECT_EQ(ch, 600);
  HWINDOW first = window.windowHandle();
  // The call still answers true, and the unchanged handle and skin name prove that its size and
  // skin were ignored.
  EXPECT_TRUE(window.createWindow(1, 1, "other.html")); // a second call creates nothing
  EXPECT_EQ(window.windowHandle(), first);
  EXPECT_EQ(window.skinName(), "main.html");

  // The cases build on each other: the first relies on the window still being 800x600 from
  // creation. A page larger than the screen is centred all the same, giving negative positions:
  // (1920 - 2000) / 2 = -40 and (1080 - 1222) / 2 = -71.
  struct Case
  {
    const char *style;
    const char *line;
  } cases[] = {
    {"width:800px;height:600px", nullptr},                          // equal: stays
    {"width:2000px;height:1200px", "Reposition window to -40x-71"}, // beyond the screen
    {"width:1000px;height:500px", "Reposition window to 460x279"},
  };
  for (const Case &c : cases)
  {
    page(std::string("<html style='") + c.style + "'><body></body></html>");
    // Clears what loading the page logged, so a "Reposition" line found below can only come from
    // this fitSize call.
    engine_test::g_lines.clear();
    window.fitSize();
    bool moved = log.has("Reposition window to");
    if (c.line)
      EXPECT_TRUE(log.has(c.line)) << c.style;
    else
      EXPECT_FALSE(moved) << c.style;
  }
}

TEST_F(AppWindowTest, WithoutADisplayTheWindowRunsHeadless)
{
  // With both variables gone and headless turned off, the window has to try for a display and
  // fail, which is the fallback under test.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  platapp::options().headless = false;
  engine_test::LogCapture log(true);
  ASSERT_TRUE(create());
  EXPECT_TRUE(log.has("Couldn't open display, running headless"));
  EXPECT_FALSE(SAPI()->SciterWindowIsRendered(window.windowHandle()));
  recordScriptCalls();
  // Losing the display must not cost the page its events: a click still has to reach the script
  // function named in the markup.
  EXPECT_EQ(control("click #play"), 0);
  EXPECT_EQ(joinedCalls(), "playGame");
}

TEST_F(AppWindowTest, AnswerCommandAnswersTheNextBox)
{
  ASSERT_TRUE(create());
  engine_test::LogCapture log(true);
  // A queued answer serves one box only. The first question takes the 2, which counts as No, and
  // the second falls back to 1, which counts as Yes.
  ASSERT_TRUE(platapp::runControlCommand("answer 2"));
  EXPECT_FALSE(questMessage("Stop?", ""));
  EXPECT_TRUE(questMessage("Stop?", ""));
  EXPECT_TRUE(log.has("[alert] Stop? |  | Yes,No -> 2"));
  EXPECT_TRUE(log.has("[alert] Stop? |  | Yes,No -> 1"));
}

namespace
{
// The presenter is a plain function without a context argument, so the watchdog it looks at and
// the state it saw travel through these two variables.
IxWatchdog *seenWatchdog = nullptr;
bool enabledWhileShown = true;
// Stands in for the message box: it notes whether the watchdog runs at the moment the box would be
// on screen, then answers 1 at once.
int watching_presenter(const MsgBoxRequest &)
{
  enabledWhileShown = seenWatchdog->enabled;
  return 1;
}
} // namespace

TEST_F(AppWindowTest, AlertsPauseTheWatchdogWhileShown)
{
  IxWatchdog dog(30);
  seenWatchdog = &dog;
  setDomAlertWatchdog(&dog);
  msgbox_presenter_t old = set_msgbox_presenter(watching_presenter);
  struct Case
  {
    const char *name;
    void (*show)();
  } cases[] = {{"info", [] { infoMessage("i", ""); }}, {"error", [] { errorMessage("e", ""); }},
    {"quest", [] { questMessage("q", ""); }}, {"box", [] { mac_message_box("t", "c", 0); }}};
  for (const Case &c : cases)
  {
    // Set back to true before each box, so a box that never reached the presenter fails the check
    // instead of passing on the previous case's false.
    enabledWhileShown = true;
    c.show();
    EXPECT_FALSE(enabledWhileShown) << c.name;
    EXPECT_TRUE(dog.enabled) << c.name;
  }
  // Both hooks outlive the test while the watchdog is a local object, so they have to be undone
  // before it goes out of scope.
  set_msgbox_presenter(old);
  setDomAlertWatchdog(nullptr);
}

TEST_F(AppWindowTest, MissingSkinFailsCreation)
{
  engine_test::LogCapture log(true);
  EXPECT_FALSE(window.createWindow(0, 0, "nope.html"));
  EXPECT_TRUE(log.has("Couldn't get skin file nope.html"));
}

TEST_F(AppWindowTest, ResourcesFromTheMountedFiles)
{
  ASSERT_TRUE(create());
  engine_test::LogCapture log(true);
  // The first four spellings must find the same mounted file: the file scheme with two or three
  // slashes, no scheme, and backslashes with capitals. The upper-case HTTP scheme is looked up as
  // a file and not found, while the lower-case one is refused as plain http. The sciter: address
  // is answered LOAD_OK without data being handed over.
  struct Case
  {
    const char *uri;
    unsigned answer;
    const char *data;
  } cases[] = {
    {"file:///img/a.png", LOAD_OK, "PNG"},
    {"file://img/a.png", LOAD_OK, "PNG"},
    {"img/a.png", LOAD_OK, "PNG"},
    {"IMG\\A.PNG", LOAD_OK, "PNG"},
    {"HTTP://x/a.png", LOAD_DISCARD, "(none)"},
    {"file:///img/missing.png", LOAD_DISCARD, "(none)"},
    {"sciter:debug.css", LOAD_OK, "(none)"},
    {"http://127.0.0.1:1/a.png", LOAD_DISCARD, "(none)"},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(request(c.uri), c.answer) << c.uri;
    // Three characters are enough to tell the outcomes apart: the image starts with "PNG" and the
    // missing marker with "(no".
    EXPECT_EQ(loaded(c.uri).substr(0, 3), std::string(c.data).substr(0, 3)) << c.uri;
  }
  // Compares all 8 bytes, so data cut at the embedded zero would show here.
  EXPECT_EQ(loaded("file:///img/a.png"), std::string("PNG\0data", 8));
  // The streamed lambda runs only when the expectation fails; it then prints the whole captured
  // log.
  EXPECT_TRUE(log.has("Resource HTTP://x/a.png not found")) << [] {
    std::string all;
    for (auto &l : engine_test::g_lines)
      all += l + "\n";
    return all;
  }();
  EXPECT_TRUE(log.has("Resource img/missing.png not found"));
  EXPECT_TRUE(log.has("Resource http://127.0.0.1:1/a.png refused: plain http"));
}

TEST_F(AppWindowTest, FetchedDataReachesTheEngineOnTheMainThreadForThePageShown)
{
  ASSERT_TRUE(create());
  const std::string url = "https://127.0.0.2:9/x.png"; // nothing listens: the real fetch fails
  // The request makes this address one that the current page waits for. LOAD_OK comes back at
  // once, before there is any data.
  EXPECT_EQ(request(url), unsigned(LOAD_OK));
  EXPECT_TRUE(window.onStart(url));
  // the HTTP thread hands the body over; only the main thread's drain gives it to the engine
  std::thread http([&] { window.onData(url, IxBytes{'a', 'b'}); });
  http.join();
  // The thread has been joined, so the body was already handed over; its absence here shows that
  // onData itself did not touch the engine.
  EXPECT_EQ(loaded(url), "(none)");
  EXPECT_TRUE(pumpUntil([&] { return loaded(url) != "(none)"; }));
  EXPECT_EQ(loaded(url), "ab");
  // a reply nothing on this page asked for is dropped
  const std::string other = "https://127.0.0.2:9/other.png";
  std::thread late([&] { window.onData(other, IxBytes{'z'}); });
  late.join();
  platapp::Event e;
  // One drain runs work that is already posted, so finding nothing afterwards means that the reply
  // was dropped and is not merely waiting.
  platapp::Application::shared().nextEvent(e);
  EXPECT_EQ(loaded(other), "(none)");
}

// A window that goes away stops its fetches and waits for them: their callbacks run on HTTP
// threads and must not reach a destroyed window. The server here takes the connection and never
// answers, so the fetch would otherwise run on until its time-out.
TEST_F(AppWindowTest, DestroyedWindowStopsAndWaitsForItsFetches)
{
  ASSERT_TRUE(create());
  uint16_t port = 0;
  int lfd = testutil::bindLoopback(SOCK_STREAM | SOCK_CLOEXEC, port);
  ASSERT_GE(lfd, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/slow.png";
  // A second window, held in an optional so that it can be destroyed in the middle of the test. It
  // never creates an engine window, which is why the request below carries the fixture's handle.
  std::optional<AppWindow> w(std::in_place, files);
  std::u16string u(url.begin(), url.end());
  SCN_LOAD_DATA ld{SC_LOAD_DATA, window.windowHandle(), u.c_str(), nullptr, 0, 0, nullptr};
  EXPECT_EQ(w->loadResourceData(&ld), unsigned(LOAD_OK));
  // A listening socket turns readable once a connection is waiting. Waiting up to 10 s for that
  // makes sure the fetch is really under way when the window is destroyed.
  pollfd p{lfd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the fetch never connected";
  // Runs the destructor, which must end the fetch before it returns.
  w.reset();
  // the fetch has ended: its connection is closed, the server reads its end
  int fd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // Without blocking, recv tells three cases apart: 0 is the peer's close, a positive count is
  // what the client had sent before and is skipped, and a negative result means waiting 100 ms.
  // The 300 rounds therefore last about 30 s at most.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  bool closed = false;
  char buf[4096];
  for (int i = 0; i < 300 && !closed; i++)
  {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n == 0)
      closed = true;
    else if (n < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed) << "the fetch still runs after its window was destroyed";
  close(fd);
  close(lfd);
}

TEST_F(AppWindowTest, HttpsResourceFromWebstub)
{
  launcher_test::CaRegistrationsRestored restored("127.0.0.1");
  ASSERT_TRUE(create());
  testutil::TempFolder srv;
  srv.file("routes.json", R"([{"path":"/img/b.png","body":"FETCHED"}])");
  int out[2];
  // The server's standard output goes into this pipe, which is how the test learns the port it
  // listens on.
  ASSERT_EQ(0, pipe(out));
  pid_t server = testutil::forkDyingWithParent();
  ASSERT_GE(server, 0);
  if (server == 0)
  {
    dup2(out[1], 1);
    close(out[0]);
    std::string bin = std::string(SK_BIN_DIR) + "/webstub";
    execl(bin.c_str(), bin.c_str(), (srv / "routes.json").c_str(), "--pki", (srv / "pki").c_str(), (char *)nullptr);
    // Reached only if execl fails. _exit ends the child without running the test program's exit
    // handlers a second time.
    _exit(127);
  }
  // The parent must give up its copy of the write end, or the read loop below would never see the
  // end of the pipe if the server died without printing a line.
  close(out[1]);
  struct Reaped // the server ends with the test, whichever way it leaves
  {
    pid_t pid;
    // SIGTERM asks the server to end and waitpid then collects it, so no zombie stays behind when
    // an ASSERT leaves the test early.
    ~Reaped()
    {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reaped{server};
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n')
    line += c;
  close(out[0]);
  // Only a line that begins with "PORT " passes; an early end of the pipe leaves no such line and
  // fails here. The five characters are cut off below to get the port number.
  ASSERT_EQ(0u, line.find("PORT ")) << line;
  // The test itself creates no pki folder, only naming it on the server's command line, so the
  // certificate is pointed to after the server has announced its port.
  setCaBundleFilePath(srv / "pki/testca.crt");
  std::string url = "https://127.0.0.1:" + line.substr(5) + "/img/b.png";
  EXPECT_EQ(request(url), unsigned(LOAD_OK));
  engine_test::LogCapture log(true);
  EXPECT_TRUE(pumpUntil([&] { return loaded(url) != "(none)"; })) << [] {
    std::string all;
    for (auto &l : engine_test::g_lines)
      all += l + "\n";
    return all;
  }();
  EXPECT_EQ(loaded(url), "FETCHED");

  // a reply for a page that was loaded again is dropped
  std::string url2 = "https://127.0.0.1:" + line.substr(5) + "/img/b.png?2";
  // The added query makes this a new address, for which the engine holds nothing yet; the first
  // one already has its data and could not show a dropped reply.
  EXPECT_EQ(request(url2), unsigned(LOAD_OK));
  // Replaces the page without waiting for the fetch, so the reply belongs to a page that is no
  // longer shown.
  page("<html><body></body></html>");
  // The fetch ends after it posted its reply; the next drain runs the post.
  EXPECT_TRUE(pumpUntil([&] { return window.runningFetches() == 0; }));
  platapp::Event e;
  platapp::Application::shared().nextEvent(e);
  EXPECT_EQ(loaded(url2), "(none)");
}

TEST_F(AppWindowTest, DomNativesOnMissingAndPresentElements)
{
  ASSERT_TRUE(create());
  engine_test::LogCapture log(true);
  // On a missing element the state getters answer with fixed values, enabled and visible but
  // unchecked, and the value getters return the caller's default. A script gets an answer in each
  // case and no error.
  EXPECT_TRUE(isEnabled("nope"));
  EXPECT_TRUE(isVisible("nope"));
  EXPECT_EQ(getControlState("nope"), 0);
  EXPECT_FALSE(isChecked("nope"));
  EXPECT_FALSE(exists("nope"));
  EXPECT_EQ(getValueInt("nope", 7), 7);
  EXPECT_STREQ(getValueStr("nope", "dflt"), "dflt");
  disable("nope");
  EXPECT_TRUE(log.has("DOM element nope not found"));
  // The natives take either a bare id such as "play" or a selector; a selector acts on all its
  // matches, here both menu buttons. The log wording differs in the same way, "DOM element" for an
  // id and "No DOM elements matching selector" for a selector.
  disable(".menu button");
  EXPECT_FALSE(isEnabled("play"));
  EXPECT_FALSE(isEnabled("opt"));
  enable("#menu button");
  EXPECT_TRUE(isEnabled("play"));
  disable("#nothing .here");
  EXPECT_TRUE(log.has("No DOM elements matching selector #nothing .here"));
  engine_test::g_lines.clear();
  disable("");
  EXPECT_TRUE(log.has("DOM element  not found"));

  struct Vis
  {
    const char *id;
    bool visible;
  } vis[] = {{"hid", false}, {"col", true}, {"none", false}, {"upper", true}, {"plain", true}};
  // Only the exact lower-case value "hidden" and display:none count as invisible; "collapse" and
  // "HIDDEN" are still reported as visible.
  for (const Vis &v : vis)
    EXPECT_EQ(isVisible(v.id), v.visible) << v.id;
  hide("plain");
  EXPECT_FALSE(isVisible("plain"));
  show("plain");
  EXPECT_TRUE(isVisible("plain"));
  display("plain", false);
  EXPECT_FALSE(isVisible("plain"));

  check("cb");
  EXPECT_TRUE(isChecked("cb"));
  EXPECT_EQ(getControlState("cb") & STATE_CHECKED, STATE_CHECKED);
  // The second argument holds the state bits to set and the third those to clear, so this call
  // unticks the box.
  setControlState("cb", 0, STATE_CHECKED);
  EXPECT_FALSE(isChecked("cb"));

  // a checkbox valued with the text "true" reads as a bool; an edit keeps the text
  setValueStr("cb", "true");
  ElementValue v = getElementValue("cb");
  EXPECT_EQ(v.kind, ElementValue::BOOL);
  EXPECT_TRUE(v.b);
  v = getElementValue("ed");
  EXPECT_EQ(v.kind, ElementValue::STRING);
  EXPECT_STREQ(v.s, "true");
  EXPECT_EQ(getValueInt("ed", 42), 42); // a string has no integer
  setValueInt("plain", 5);
  EXPECT_EQ(getValueInt("plain", 0), 5);
  // The getters do not convert between types: the value is the integer 5, so asking for a string
  // yields the default "d".
  EXPECT_STREQ(getValueStr("plain", "d"), "d");
  setValueReal("plain", 2.5f);
  EXPECT_FLOAT_EQ(getValueReal("plain", 0), 2.5f);
  setValueBool("cb", true);
  EXPECT_TRUE(getValueBool("cb", false));
  EXPECT_TRUE(isChecked("cb"));
  EXPECT_EQ(getElementValue("nope").kind, ElementValue::NONE);
  // Nothing was selected by hand; the select reports the value of its first option.
  EXPECT_STREQ(getValueStr("sel", ""), "a");

  setText("plain", "new \xc3\xa9"); // the text replaces the value set before
  EXPECT_STREQ(getValueStr("plain", ""), "new \xc3\xa9");
  setHtml("plain", "<b id=bb>bold</b>");
  EXPECT_TRUE(exists("bb"));
  setAttribute(".menu button", "title", "t");
  setStyleAttribute("#plain", "color", "red");
  std::vector<uint8_t> dom;
  window.getDomText(dom);
  std::string text(dom.begin(), dom.end());
  // The class selector added the title to both buttons, and a new attribute is written after those
  // the markup already had.
  EXPECT_NE(text.find("<button id=\"play\" onClick=\"playGame\" title=\"t\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<button id=\"opt\" title=\"t\">"), std::string::npos);
  EXPECT_EQ(text.find("selbtn\" title"), std::string::npos);
}

TEST_F(AppWindowTest, ScriptValuesInAndOut)
{
  ASSERT_TRUE(create());
  LorrowVM::Init(0);
  {
    LorrowObject table = LorrowVM::CreateTable();
    LorrowObject nothing;
    setValueInt("plain", 3);
    setValue("plain", table); // neither a table nor null changes anything
    setValue("plain", nothing);
    EXPECT_EQ(getValueInt("plain", 0), 3);
    LorrowObject n;
    // Assigned after construction, so the object changes from null to an integer; the same native
    // that ignored null just above now accepts it.
    n = SQInteger(9);
    setValue("plain", n);
    EXPECT_EQ(getValue("plain").ToInteger(), 9);
    setValueStr("cb", "true");
    // The value keeps its type on the way into the script: the checkbox's text "true" arrives as a
    // bool, while the same text in the edit field arrives as a string.
    LorrowObject b = getValue("cb");
    EXPECT_EQ(b.GetType(), OT_BOOL);
    EXPECT_TRUE(b.ToBool());
    LorrowObject s = getValue("ed");
    EXPECT_EQ(s.GetType(), OT_STRING);
    EXPECT_STREQ(s.ToString(), "true");
    EXPECT_TRUE(getValue("nope").IsNull());
  }
  LorrowVM::Shutdown();
}

TEST_F(AppWindowTest, PageEventsCallTheNamedScriptFunctions)
{
  ASSERT_TRUE(create());
  recordScriptCalls();
  // The number after the selector is the mouse button. Click and down count only for the main
  // button, while a move calls its function with button 2 as well. The click on #inner finds its
  // handler on the enclosing box, and the select's change must give "picked" without the option's
  // "wrong".
  struct Case
  {
    const char *command, *calls;
  } cases[] = {
    {"click #inner", "boxClicked"},
    {"click #inner 2", ""},
    {"down #inner 2", ""},
    {"down #enter 3", ""},
    {"down #enter", "pressed"},
    {"up #enter", "released"},
    {"enter #enter", "entered"},
    {"move #enter 2", "moved"},
    {"click #play", "playGame"},
    {"click #opt", ""},
    {"click #cb", "cbChanged"},
    {"input #ed hello", "edited"},
    {"select #sel b", "picked"},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(control(c.command), 0) << c.command;
    EXPECT_EQ(joinedCalls(), c.calls) << c.command;
  }
}

TEST_F(AppWindowTest, ButtonClicksParkTheFocusOnOneSinkOutsideSelects)
{
  ASSERT_TRUE(create());
  recordScriptCalls();
  // markup cannot put a button into a select: the page's scripts can
  HELEMENT selbtn = nullptr;
  ASSERT_EQ(SAPI()->SciterCreateElement("button", u"in select", &selbtn), SCDOM_OK);
  // Index 2 places the button behind the two options.
  ASSERT_EQ(SAPI()->SciterInsertElement(selbtn, window.findElement("sel"), 2), SCDOM_OK);
  // The selector contains a blank, so the command needs quotes round it to read it as one
  // argument. A button inside a select must not create the sink, because moving the focus would
  // take it away from the select.
  ASSERT_EQ(control("click \"#sel button\""), 0);
  EXPECT_EQ(focusSink, nullptr);
  control("click #play");
  ASSERT_NE(focusSink, nullptr);
  HELEMENT root, first;
  SAPI()->SciterGetRootElement(window.windowHandle(), &root);
  SAPI()->SciterGetNthChild(root, 0, &first);
  // The sink is put in front of the root's other children, and the checks below show it to be an
  // input that holds the focus.
  EXPECT_EQ(first, focusSink);
  const char *tag = nullptr;
  SAPI()->SciterGetElementType(first, &tag);
  EXPECT_STREQ(tag, "input");
  unsigned st = 0;
  SAPI()->SciterGetElementState(focusSink, &st);
  EXPECT_TRUE(st & STATE_FOCUS);
  // out of the page's layout and never seen
  auto style = [&](const char *name) {
    std::u16string v;
    SAPI()->SciterGetStyleAttributeCB(
      focusSink, name, [](const char16_t *s, unsigned n, void *p) { static_cast<std::u16string *>(p)->assign(s, n); }, &v);
    return v;
  };
  EXPECT_EQ(style("position"), u"absolute");
  EXPECT_EQ(style("opacity"), u"0");
  EXPECT_EQ(style("left"), u"-10000px");
  HELEMENT sink = focusSink;
  control("click #opt");
  EXPECT_EQ(focusSink, sink); // never a second one
  window.loadSkin("main.html");
  // The sink was an element of the page just replaced, so loading a skin has to forget it; a kept
  // handle would point into the old document.
  EXPECT_EQ(focusSink, nullptr);

  // A handled focus event is also a cancelled one, and both are compared with the same flag.
  // FOCUS_REQUEST is recognised with the SINKING phase bit added, unlike the mouse event below.
  struct Focus
  {
    unsigned cmd;
    bool handled;
  } cases[] = {{FOCUS_LOST, true}, {FOCUS_REQUEST, true}, {FOCUS_ADVANCE_REQUEST, true},
    {unsigned(FOCUS_REQUEST) | SINKING, true}, {FOCUS_GOT, false}, {FOCUS_IN, false}};
  for (const Focus &f : cases)
  {
    FOCUS_PARAMS p{f.cmd, nullptr, false, false};
    EXPECT_EQ(appEventHandler().handle_focus(nullptr, p), f.handled) << f.cmd;
    EXPECT_EQ(bool(p.cancel), f.handled) << f.cmd;
  }
  // Throws away what the earlier clicks recorded, so the last check of the test covers only the
  // handler calls made directly below.
  joinedCalls();
  // phase flags are not ours; an event without a name is still handled
  MOUSE_PARAMS m{};
  m.cmd = unsigned(MOUSE_DOWN) | SINKING;
  m.button_state = MAIN_MOUSE_BUTTON;
  EXPECT_FALSE(appEventHandler().handle_mouse(window.findElement("enter"), m));
  BEHAVIOR_EVENT_PARAMS b{BUTTON_CLICK, window.findElement("opt"), window.findElement("opt"), 0};
  // The button has no onClick, so the click counts as handled although no script function runs; a
  // mere press is not handled at all.
  EXPECT_TRUE(appEventHandler().handle_event(window.findElement("opt"), b));
  b.cmd = BUTTON_PRESS;
  EXPECT_FALSE(appEventHandler().handle_event(window.findElement("opt"), b));
  EXPECT_EQ(joinedCalls(), "");
}

TEST_F(AppWindowTest, DomTextAndReload)
{
  ASSERT_TRUE(create());
  page("<html><body><div id=\"a\" class=\"x\">  hello  <!-- c --><p>one</p><br></div><span><!-- only --></span></body></html>");
  // Starts with three stray bytes to show that getDomText replaces the buffer's content and does
  // not append to it.
  std::vector<uint8_t> dom{1, 2, 3};
  window.getDomText(dom);
  // The text indents by two blanks per level, trims text and leaves comments out. An element
  // without children closes itself, as head does, but the span whose only child is a comment still
  // gets separate opening and closing tags.
  EXPECT_EQ(std::string(dom.begin(), dom.end()), "<html>\n"
                                                 "  <head />\n"
                                                 "  <body>\n"
                                                 "    <div id=\"a\" class=\"x\">\n"
                                                 "      hello\n"
                                                 "      <p>\n"
                                                 "        one\n"
                                                 "      </p>\n"
                                                 "      <br />\n"
                                                 "    </div>\n"
                                                 "    <span>\n"
                                                 "    </span>\n"
                                                 "  </body>\n"
                                                 "</html>\n");
  // a reload mounts the launcher's data folders again and rebuilds the script machine
  testutil::TempFolder data;
  data.file("remounted.txt", "x");
  launcher().process.dataFolders = {data.path};
  launcherFileManager().allowFolders = true; // as start-up does for data folders
  // Each rebuild of the script machine logs one "Script shut down" line, so counting these lines
  // counts the restarts since the capture began.
  auto scriptRestarts = [] {
    return std::count(engine_test::g_lines.begin(), engine_test::g_lines.end(), std::string("Script shut down"));
  };
  engine_test::LogCapture log(true);
  setText("a", "changed");
  EXPECT_TRUE(window.reload(true)); // keeps the page, restarts the scripts
  EXPECT_TRUE(exists("a"));
  EXPECT_EQ(scriptRestarts(), 1);
  // The test never mounts this folder itself, so finding the file shows that reload mounted the
  // folders listed in dataFolders.
  EXPECT_NE(launcherFileManager().getFile("remounted.txt"), nullptr);
  EXPECT_TRUE(log.has("Reloading..."));
  EXPECT_TRUE(log.has("Reload complete"));
  EXPECT_TRUE(window.reload(false)); // loads the remembered skin again
  // The remembered skin is the one given to createWindow: main.html with its play button returns,
  // not the other.html that page() loaded later.
  EXPECT_FALSE(exists("a"));
  EXPECT_TRUE(exists("play"));
  EXPECT_EQ(scriptRestarts(), 2);
  // These are process-wide objects and the data folder disappears with this test, so the list, the
  // mounts and the flag are put back.
  launcher().process.dataFolders.clear();
  launcherFileManager().unmountAll();
  launcherFileManager().allowFolders = false;
}

// A page nested far deeper than any skin: the engine keeps it 512 levels deep, so the document text (one
// level of recursion per level) needs little stack, and every element is in it once, in order.
TEST_F(AppWindowTest, DomTextOfADeeplyNestedPage)
{
  ASSERT_TRUE(create());
  const int n = 10000;
  std::string html = "<html><body>";
  for (int i = 0; i < n; i++)
    html += "<div id=d" + std::to_string(i) + ">";
  html += "deep</body></html>";
  std::vector<uint8_t> dom;
  // Both the parsing and the writing of the text run on a stack of 256 KiB, so recursion that
  // followed all 10000 levels would not go unnoticed.
  ASSERT_TRUE(testutil::runOnSmallStack(256 << 10, [&] {
    SAPI()->SciterLoadHtml(window.windowHandle(), (const uint8_t *)html.data(), unsigned(html.size()), nullptr);
    window.getDomText(dom);
  }));
  std::string text(dom.begin(), dom.end());
  int divs = 0;
  size_t widest = 0;
  for (size_t at = 0; at < text.size();)
  {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(at, end - at);
    size_t indent = line.find_first_not_of(' ');
    widest = std::max(widest, indent);
    // The opening <div id=" is 9 characters long. Counting the divs as they appear and comparing
    // each id with the count proves order and completeness together.
    if (line.compare(indent, 9, "<div id=\"") == 0)
    {
      int i = divs++; // d0 .. d510 hold the rest, the others are empty
      EXPECT_EQ(line.substr(indent), "<div id=\"d" + std::to_string(i) + "\"" + (i <= 510 ? ">" : " />"));
    }
    at = end + 1;
  }
  EXPECT_EQ(divs, n);
  // html is at level 0, body at 1 and d0 at 2, so d510 is at level 512 and its content at 513,
  // which gives an indent of 2 * 513 = 1026 blanks. The divs from d511 on stand there side by
  // side.
  EXPECT_EQ(widest, 2u * 513); // the text beside the innermost elements
  EXPECT_NE(text.find(std::string(2 * 513, ' ') + "deep\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 8), "</html>\n");
}

TEST_F(AppWindowTest, CaptionAndWindowOperations)
{
  ASSERT_TRUE(create());
  setCaption("x");
  EXPECT_EQ(getWindowTitle(), "x");
  setCaption("");
  EXPECT_EQ(getWindowTitle(), "x");
  showAppWindow();
  EXPECT_TRUE(isAppWindowVisible());
  hideAppWindow();
  EXPECT_FALSE(isAppWindowVisible());
  minimizeAppWindow();
  EXPECT_TRUE(isAppWindowMinimized());
  // Showing a minimized window also restores it; there is no separate call for that here.
  showAppWindow();
  EXPECT_FALSE(isAppWindowMinimized());
}

TEST(SciterHost, MissingLibrary)
{
  std::string error;
  EXPECT_EQ(loadSciterApi("no-such-engine.so", "/nonexistent", error), nullptr);
  EXPECT_EQ(error, "[SAPI] Unable to load library: no-such-engine.so\n");
  // The C library loads by name even though the folder does not exist, but it has no such symbol,
  // so this reaches the second failure.
  EXPECT_EQ(loadSciterApi("libc.so.6", "/nonexistent", error), nullptr);
  EXPECT_EQ(error, "[SAPI] Unable to get symbol: SciterAPI\n");
  EXPECT_NE(loadSciterApi(sciterLibraryName(), SK_BIN_DIR, error), nullptr);
  testutil::TempFolder dir;
  std::string logPath = dir / "run.log";
  // the child may inherit HTTP threads of earlier tests: the engine's failure path ends it with _exit
  EXPECT_EXIT(
    {
      start_debug_log(logPath.c_str());
      setSciterLibraryName("no-such-engine.so");
      SAPI();
    },
    ::testing::ExitedWithCode(1), "Unable to load library: no-such-engine.so");
  // The exit check runs in a child process, so the changed library name does not affect later
  // tests. The log file shows that the reason was written there before the process ended, besides
  // going to standard error.
  std::string logText = testutil::readFile(logPath);
  EXPECT_NE(logText.find("[SAPI] Unable to load library: no-such-engine.so"), std::string::npos) << logText;
}

// The script names reach their natives through the registry and its adapters (a name bound to the wrong
// function shows here); getters write what they read into the page.
TEST_F(AppWindowTest, ScriptNamesReachTheirNatives)
{
  ASSERT_TRUE(create());
  // The order used here is to install the natives, open the script machine, then register them;
  // the scripts below can call them by name only after that.
  installLauncherNatives();
  LorrowVM::Init(0);
  registerLauncherNatives();
  engine_test::LogCapture log(true);
  // Consumed by the first question of the script that asks two: that one gives false, the next
  // falls back to Yes, and the page reads "falsetrue".
  msgbox_queue_answer(2);
  // The scripts run in order on one page and build on each other: the title set through the
  // selector is still expected on the play button in the next case. A getter's result is written
  // into an element so that the markup shows it, as in "true true 64", where 64 is the one bit of
  // 0xC0 set on the ticked checkbox.
  struct Case
  {
    const char *script;
    const char *inPage; // the page's markup holds this afterwards
  } cases[] = {
    {"setTextRaw(\"plain\", \"raw <t>\")", "<div id=\"plain\">raw &lt;t&gt;</div>"},
    {"setHtmlRaw(\"plain\", \"<b>bold</b>\")", "<div id=\"plain\"><b>bold</b></div>"},
    {"setHtml(\"plain\", \"<i>x</i>\"); setText(\"box\", \"t\")", "<div id=\"box\" onClick=\"boxClicked\">t</div>"},
    {"setAttributeRaw(\".menu button\", \"title\", \"t\")", "<button id=\"opt\" title=\"t\">"},
    {"setAttribute(\"play\", \"alt\", \"a\")", "onClick=\"playGame\" title=\"t\" alt=\"a\">"},
    // styles set by scripts are not markup: read below
    {"setStyleAttribute(\"plain\", \"color\", \"red\"); show(\"hid\"); hide(\"col\"); display(\"upper\", false)", ""},
    {"disable(\"opt\"); setText(\"plain\", isEnabled(\"opt\") ? \"on\" : \"off\")", "<div id=\"plain\">off</div>"},
    {"enable(\"opt\"); check(\"cb\"); setText(\"plain\", format(\"%s %s %d\", isEnabled(\"opt\").tostring(), "
     "isChecked(\"cb\").tostring(), getControlState(\"cb\") & 0xC0))",
      "<div id=\"plain\">true true 64</div>"},
    {"uncheck(\"cb\"); setControlState(\"opt\", 0x80, 0); setText(\"plain\", format(\"%s %s %s %s\", "
     "isChecked(\"cb\").tostring(), isEnabled(\"opt\").tostring(), isVisible(\"upper\").tostring(), exists(\"nope\").tostring()))",
      "<div id=\"plain\">false false false false</div>"},
    {"setValueInt(\"tb\", 3); setValueStr(\"ed\", \"e\"); setValueBool(\"cb\", true); setValueReal(\"plain\", 1.5);"
     "setText(\"box\", format(\"%d %s %s %.1f %s\", getValueInt(\"tb\", 0), getValueStr(\"ed\", \"\"), "
     "getValueBool(\"cb\", false).tostring(), getValueReal(\"plain\", 0), typeof getValue(\"cb\")))",
      ">3 e true 1.5 bool</div>"},
    {"setValue(\"tb\", 7); setText(\"box\", format(\"%d %s\", getValue(\"tb\", null), typeof getValue(\"nope\")))",
      ">7 null</div>"},
    {"setText(\"box\", questMessageUtf(\"Go?\", \"\").tostring() + questMessage(\"Go?\", \"\").tostring());"
     "infoMessageUtf(\"i\", \"\"); errorMessage(\"e\", \"\")",
      ">falsetrue</div>"},
    {"setCaption(\"cap\"); setCaption(\"\")", ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.script);
    LorrowObject closure, result;
    ASSERT_TRUE(LorrowVM::CompileBuffer(c.script, closure, "case"));
    ASSERT_TRUE(LorrowVM::RunScript(closure, result));
    std::vector<uint8_t> dom;
    // Reads the engine's own dump, not getDomText, whose line breaks and indents would split the
    // expected pieces of markup.
    SAPI()->SciterControl(
      window.windowHandle(), "dump",
      [](const char *s, unsigned n, void *p) { static_cast<std::vector<uint8_t> *>(p)->assign(s, s + n); }, &dom);
    std::string markup(dom.begin(), dom.end());
    EXPECT_NE(markup.find(c.inPage), std::string::npos) << markup;
  }
  EXPECT_TRUE(log.has("[alert] Go? |  | Yes,No -> 2"));
  EXPECT_TRUE(log.has("[alert] i |  | OK -> 1"));
  EXPECT_TRUE(log.has("[alert] e |  | OK -> 1"));
  EXPECT_EQ(getWindowTitle(), "cap");
  // Styles set by scripts do not appear in the dump, so their effects are read through the natives
  // and the engine's style call.
  EXPECT_TRUE(isVisible("hid"));
  EXPECT_FALSE(isVisible("col"));
  EXPECT_FALSE(isVisible("upper"));
  std::string colour;
  SAPI()->SciterGetStyleAttributeCB(
    window.findElement("plain"), "color",
    [](const char16_t *s, unsigned n, void *p) { static_cast<std::string *>(p)->assign(s, s + n); }, &colour);
  EXPECT_EQ(colour, "red");

  // exit flushes and asks the application to end; the termination comes in the next drain
  platapp::Application &app = platapp::Application::shared();
  LorrowObject closure, result;
  ASSERT_TRUE(LorrowVM::CompileBuffer("exit()", closure, "exit"));
  ASSERT_TRUE(LorrowVM::RunScript(closure, result));
  // Right after the script returns the application is still running, since exit() only posts the
  // request; draining until nextEvent gives false lets it take effect.
  EXPECT_FALSE(app.terminated());
  platapp::Event e;
  while (app.nextEvent(e))
  {}
  EXPECT_TRUE(app.terminated());
  // The application object is shared by the process, so without this reset later tests would find
  // it already terminated.
  app.resetForTests();
  LorrowVM::Shutdown();
}
