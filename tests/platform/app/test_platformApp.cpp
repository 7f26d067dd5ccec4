/*
 * Exercises the application layer from the command line to the main loop. Path, option and routing
 * rules are checked as tables of input and expected output; the rest goes through the one shared
 * Application, which AppFixture resets around each of its tests. Events come in from control
 * commands, a FIFO, signals and other threads, nextEvent takes them out, and key events then
 * travel on to the menu and its delegate. Timer actions and work for the main thread run inside
 * nextEvent, so a test waiting for them has to keep calling it. The parsed options are global as
 * well, and tests that parse put the defaults back.
 */
#include "platform/app/platformApp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platapp;

namespace
{
struct AppFixture : ::testing::Test
{
  void SetUp() override { Application::shared().resetForTests(); }
  // Test bodies give the application pointers and references to their own locals, which are gone
  // by now. The reset keeps a later test from running into them.
  void TearDown() override { Application::shared().resetForTests(); }
};

struct RecordingDelegate : AppDelegate
{
  std::vector<std::string> actions;
  int terminations = 0;
  void applicationWillTerminate() override { terminations++; }
  // The action is recorded before the answer is chosen, so a refused one is in the list too.
  bool performAction(const std::string &a) override
  {
    actions.push_back(a);
    return a != "unknown:";
  }
};

// Runs the loop by hand until the queue is empty. A key press is sent as an event first and then
// tried as a menu shortcut.
void drain()
{
  Event e;
  while (Application::shared().nextEvent(e))
  {
    Application::shared().sendEvent(e);
    if (e.type == EVENT_KEY_DOWN)
      Application::shared().performKeyEquivalent(e);
  }
}
} // namespace

TEST(PlatformApp, BundlePath)
{
  // Only a program directly in X.app/Contents/MacOS belongs to a bundle. Otherwise the result is
  // its directory, as for /opt/X.app/Contents/launcher, and for a program in the root that is "/"
  // and not an empty string.
  struct Case
  {
    const char *exe, *bundle;
  } cases[] = {
    {"/opt/X.app/Contents/MacOS/launcher", "/opt/X.app"},
    {"/opt/Skarnhold Launcher.app/Contents/MacOS/l", "/opt/Skarnhold Launcher.app"},
    {"/opt/bin/launcher", "/opt/bin"},
    {"/opt/X.app/Contents/launcher", "/opt/X.app/Contents"},
    {"/launcher", "/"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(bundlePathFor(c.exe), c.bundle) << c.exe;
  std::string self = programPath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self[0], '/');
  EXPECT_EQ(access(self.c_str(), X_OK), 0);
}

TEST(PlatformApp, Options)
{
  options() = Options();
  // Values may follow as the next argument or after "=". The launcher's own "-data x" is accepted
  // among them.
  const char *argv[] = {"l", "-data", "x", "--headless", "--control", "/tmp/f", "--ixd-local=/tmp/r", "--alert-answer", "2"};
  ASSERT_TRUE(parseOptions(9, argv));
  EXPECT_EQ(options().alertAnswer, 2);
  EXPECT_TRUE(options().headless);
  EXPECT_EQ(options().controlFifo, "/tmp/f");
  EXPECT_EQ(options().ixdLocalDir, "/tmp/r");
  std::string err;
  // The option is the last argument, so there is nothing to take as its value.
  const char *bad[] = {"l", "--control"};
  EXPECT_FALSE(parseOptions(2, bad, &err));
  EXPECT_EQ(err, "option --control needs a value");
  const char *badNumber[] = {"l", "--alert-answer=7"};
  EXPECT_FALSE(parseOptions(2, badNumber, &err));
  EXPECT_EQ(err, "option --alert-answer needs a button number 1 to 3, not \"7\"");
  options() = Options();
}

TEST(PlatformApp, EveryOptionIsReadPastAFault)
{
  struct Case
  {
    // Arguments without the program name, which the loop puts in front.
    std::vector<const char *> args;
    const char *faults; // one line each
    bool headless;
    const char *control;
  } cases[] = {
    {{"--alert-answer", "9", "--headless", "--control", "/f"}, "option --alert-answer needs a button number 1 to 3, not \"9\"",
      true, "/f"},
    // the next option is never taken as a value
    {{"--control", "--headless"}, "option --control needs a value", true, ""},
    {{"--control", "-log_dir", "/l"}, "option --control needs a value", false, ""},
    {{"--control="}, "option --control needs a value", false, ""},
    {{"--bogus", "--headless", "--bogus=1"}, "unknown option --bogus\nunknown option --bogus", true, ""},
    {{"--ixd-local", "--watchdog-limits=x", "--control", "/f"},
      "option --ixd-local needs a value\noption --watchdog-limits needs seconds RUN[,RELEASE] from 1 to 86400, not \"x\"", false,
      "/f"},
    // the launcher's own options, also with two dashes, and whatever the platform passes
    {{"--log_dir", "/l", "-psn_0_42", "--reload", "-data", "d", "--", "plain"}, "", false, ""},
    // a launcher option's value is never the next option, nor "1" for a missing one
    {{"-log_dir"}, "option -log_dir needs a value", false, ""},
    {{"-log_dir", "--headless", "-reload", "-disable_breakpad"}, "option -log_dir needs a value", true, ""},
    {{"-data", "-log_dir", "/l", "--config"}, "option -data needs a value\noption --config needs a value", false, ""},
  };
  for (const Case &c : cases)
  {
    options() = Options();
    std::vector<const char *> argv = {"l"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A parse without faults must clear the text, which an initially empty string could not show.
    std::string err = "unset";
    // An empty fault list means that parsing has to succeed. Where faults are expected, the
    // options after them must still have been read.
    EXPECT_EQ(parseOptions(int(argv.size()), argv.data(), &err), !*c.faults) << c.faults;
    EXPECT_EQ(err, c.faults);
    EXPECT_EQ(options().headless, c.headless) << c.faults;
    EXPECT_EQ(options().controlFifo, c.control) << c.faults;
    EXPECT_FALSE(options().help);
  }
  for (const char *h : {"-h", "--help"})
  {
    options() = Options();
    const char *argv[] = {"l", h};
    EXPECT_TRUE(parseOptions(2, argv));
    EXPECT_TRUE(options().help) << h;
  }
  std::string usage = usageText("Skarnhold");
  // rfind limited to position 0 tests for a prefix.
  EXPECT_EQ(usage.rfind("Usage: Skarnhold ", 0), 0u) << usage;
  for (const char *o :
    {"--headless", "--control FIFO", "--alert-answer N", "--ixd-local DIR", "--watchdog-limits", "--help", "-log_dir"})
    EXPECT_NE(usage.find(o), std::string::npos) << o;
  options() = Options();
}

TEST(PlatformApp, WatchdogLimitsOption)
{
  struct Case
  {
    const char *arg;
    bool ok;
    // Both stay 0 after a bad argument: "2," does not even keep its valid first number. A missing
    // release limit is 0 as well, and 86401 is one past the upper bound.
    int run, release;
  } cases[] = {{"--watchdog-limits=2", true, 2, 0}, {"--watchdog-limits=2,5", true, 2, 5}, {"--watchdog-limits=0", false, 0, 0},
    {"--watchdog-limits=2,", false, 0, 0}, {"--watchdog-limits=,5", false, 0, 0}, {"--watchdog-limits=x", false, 0, 0},
    {"--watchdog-limits=-3", false, 0, 0}, {"--watchdog-limits=86401", false, 0, 0}};
  for (const Case &c : cases)
  {
    options() = Options();
    const char *argv[] = {"l", c.arg};
    std::string err;
    EXPECT_EQ(parseOptions(2, argv, &err), c.ok) << c.arg;
    EXPECT_EQ(options().watchdogLimit, c.run) << c.arg;
    EXPECT_EQ(options().watchdogReleaseLimit, c.release) << c.arg;
    if (!c.ok)
    {
      EXPECT_NE(err.find("option --watchdog-limits needs seconds"), std::string::npos) << err;
    }
  }
  options() = Options();
}

TEST(PlatformApp, EventRoutes)
{
  struct Case
  {
    int type;
    uint16_t code;
    uint32_t flags;
    std::u32string chars;
    bool alert, modal;
    bool dispatch;
    // The first character goes with the key-down hook and the second becomes a character hook, so
    // "ab" gives two calls, while no characters give a key-down with 0. An alert or a modal window
    // keeps key presses from the hooks and has them dispatched instead. For a flags change only
    // the key's own bit decides: key 0x38 is down with 0x02 and up with 0x04. Key codes without
    // such a bit are dropped altogether.
    std::vector<InputHookCall> hooks;
  } cases[] = {
    {EVENT_KEY_DOWN, 4, 0, U"ab", false, false, false, {{INPUT_KEY_DOWN, 4, 'a'}, {INPUT_CHAR, 4, 'b'}}},
    {EVENT_KEY_DOWN, 4, 0, U"", false, false, false, {{INPUT_KEY_DOWN, 4, 0}}},
    {EVENT_KEY_DOWN, 4, 0, U"a", false, true, true, {}},
    {EVENT_KEY_DOWN, 4, 0, U"a", true, false, true, {}},
    {EVENT_KEY_UP, 7, 0, U"x", false, false, true, {{INPUT_KEY_UP, 7, 0}}},
    {EVENT_FLAGS_CHANGED, 0x38, 0x02, U"", false, false, true, {{INPUT_KEY_DOWN, 0x38, 0}}},
    {EVENT_FLAGS_CHANGED, 0x38, 0x04, U"", false, false, true, {{INPUT_KEY_UP, 0x38, 0}}},
    {EVENT_FLAGS_CHANGED, 0x37, 0x08, U"", false, false, true, {{INPUT_KEY_DOWN, 0x37, 0}}},
    {EVENT_FLAGS_CHANGED, 0x3F, 0x800000, U"", false, false, true, {{INPUT_KEY_DOWN, 0x3F, 0}}},
    {EVENT_FLAGS_CHANGED, 0x3E, 0xffffffff, U"", false, false, false, {}},
    {EVENT_FLAGS_CHANGED, 0x20, 0, U"", false, false, false, {}},
    {EVENT_LEFT_MOUSE_DOWN, 0, 0, U"", false, false, true, {}},
  };
  for (const Case &c : cases)
  {
    Event e;
    e.type = c.type;
    e.keyCode = c.code;
    e.modifierFlags = c.flags;
    e.characters = c.chars;
    // The alert and modal states are passed in, so routing needs no running application.
    EventRoute r = routeEvent(e, c.alert, c.modal);
    EXPECT_EQ(r.dispatch, c.dispatch) << c.type << " " << c.code;
    // Fatal, because the loop below indexes both lists by one size.
    ASSERT_EQ(r.hooks.size(), c.hooks.size()) << c.type << " " << c.code;
    for (size_t i = 0; i < r.hooks.size(); i++)
    {
      EXPECT_EQ(r.hooks[i].kind, c.hooks[i].kind);
      EXPECT_EQ(r.hooks[i].keyCode, c.hooks[i].keyCode);
      EXPECT_EQ(r.hooks[i].ch, c.hooks[i].ch);
    }
  }
}

TEST_F(AppFixture, MenuKeyEquivalentsReachTheResponderChain)
{
  RecordingDelegate d;
  Application &app = Application::shared();
  app.setDelegate(&d);
  auto menu = std::make_shared<Menu>();
  auto appMenu = std::make_shared<Menu>();
  appMenu->addItem("Hide X", "hide:", U"h");
  // Shares the letter h with "Hide X", so only the modifiers tell the two apart. Items added
  // without a mask need Command.
  appMenu->addItem("Hide Others", "hideOtherApplications:", U"h", MOD_OPTION | MOD_COMMAND);
  appMenu->addSeparator();
  appMenu->addItem("Quit X", "terminate:", U"q");
  auto win = std::make_shared<Menu>();
  win->title = "Window";
  win->addItem("Minimize", "minimizeWindow:", U"m");
  // The mask 0 lets the key work with no modifier held.
  win->addItem("Reload Skin", "reloadSkin:", std::u32string(1, KEY_F5), 0);
  win->addItem("Show", "showWindow:", U"o");
  // The top-level items have no title or key of their own and only carry the submenus, which the
  // key search has to enter.
  menu->addItem("", "", U"").submenu = appMenu;
  menu->addItem("", "", U"").submenu = win;
  app.setMainMenu(menu);

  // "ctrl" works as Command here. The key commands only queue events; the actions follow in
  // drain(), in the order of posting.
  ASSERT_TRUE(runControlCommand("key m ctrl"));
  ASSERT_TRUE(runControlCommand("key o cmd"));
  ASSERT_TRUE(runControlCommand("key F5"));
  ASSERT_TRUE(runControlCommand("key o"));           // no Command: no equivalent
  ASSERT_TRUE(runControlCommand("key M shift+cmd")); // shift not in the mask
  drain();
  EXPECT_EQ(d.actions, (std::vector<std::string>{"minimizeWindow:", "showWindow:", "reloadSkin:"}));
  ASSERT_TRUE(runControlCommand("key h alt+ctrl"));
  drain();
  EXPECT_FALSE(app.hidden); // Hide Others hides the others only
  ASSERT_TRUE(runControlCommand("key h ctrl"));
  drain();
  EXPECT_TRUE(app.hidden);
  // A menu command acts at once, with no drain() in between.
  EXPECT_TRUE(runControlCommand("menu Show"));
  EXPECT_EQ(d.actions.back(), "showWindow:");
  // The refused commands are, in turn, an unknown title, a missing key, an unknown modifier and an
  // unknown command.
  EXPECT_FALSE(runControlCommand("menu Nothing"));
  EXPECT_FALSE(runControlCommand("key"));
  EXPECT_FALSE(runControlCommand("key x hyper"));
  EXPECT_FALSE(runControlCommand("frobnicate"));
  EXPECT_EQ(d.terminations, 0);
  ASSERT_TRUE(runControlCommand("key q ctrl"));
  drain();
  EXPECT_EQ(d.terminations, 1);
  app.terminate();
  EXPECT_EQ(d.terminations, 1); // the quit handler runs once
}

TEST_F(AppFixture, TimersAndMainThreadWork)
{
  Application &app = Application::shared();
  int once = 0, rep = 0, work = 0;
  app.scheduleTimer(0, false, [&] { once++; });
  // The pointer is kept so that the timer can be stopped below.
  Timer *r = app.scheduleTimer(0.01, true, [&] { rep++; });
  // The other thread only hands the work over. It runs on this thread inside nextEvent, so the
  // plain int needs no lock.
  std::thread t([&] { app.performOnMainThread([&] { work++; }); });
  t.join();
  // Until the repeating timer has fired a few times; a busy machine gives fewer loop passes a second.
  double end = monotonicSeconds() + 30;
  Event e;
  while ((rep < 5 || once < 1 || work < 1) && monotonicSeconds() < end)
  {
    app.nextEvent(e);
    usleep(2000);
  }
  EXPECT_EQ(once, 1);
  EXPECT_EQ(work, 1);
  EXPECT_GE(rep, 5);
  r->invalidate();
  int before = rep;
  app.nextEvent(e);
  // Three periods of the 0.01 s timer, enough for it to fire again if invalidate had not stopped
  // it.
  usleep(30000);
  app.nextEvent(e);
  EXPECT_EQ(rep, before);
}

TEST_F(AppFixture, NestedLoopInsideATimerAction)
{
  // The launcher's loop runs inside the first timer's action and keeps serving timers.
  Application &app = Application::shared();
  int inner = 0;
  // The first timer is still in its action while the nested calls look for due timers. If it
  // counted as due again, it would add more inner timers and the count would pass 1.
  app.scheduleTimer(0, false, [&] {
    app.scheduleTimer(0, false, [&] { inner++; });
    Event e;
    for (int i = 0; i < 3; i++)
      app.nextEvent(e);
  });
  Event e;
  app.nextEvent(e);
  app.nextEvent(e);
  EXPECT_EQ(inner, 1);
}

TEST_F(AppFixture, TerminateFromSignalsAndFifo)
{
  RecordingDelegate d;
  Application &app = Application::shared();
  app.setDelegate(&d);
  installTerminateSignals();
  // The signal handler has run by the time raise returns; the delegate has been told once the next
  // nextEvent is over.
  raise(SIGTERM);
  Event e;
  app.nextEvent(e);
  EXPECT_EQ(d.terminations, 1);

  // The quit handler runs once per application state, so the second half needs a reset as well as
  // a new delegate.
  app.resetForTests();
  RecordingDelegate d2;
  app.setDelegate(&d2);
  char fifo[] = "/tmp/sk_fifo_XXXXXX";
  // Used only to get an unused name. The file has to go again, because mkfifo fails on an existing
  // path.
  int fd = mkstemp(fifo);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(fifo);
  ASSERT_EQ(mkfifo(fifo, 0600), 0);
  ASSERT_TRUE(startControlFifo(fifo));
  // Opening a FIFO for writing blocks until it has a reader, so startControlFifo has to come
  // first.
  int w = open(fifo, O_WRONLY);
  ASSERT_GE(w, 0);
  // The first command fails, as there is no such menu item, and must not keep "quit" from being
  // read. The string's final zero is not sent.
  const char text[] = "menu nothing\nquit\n";
  ASSERT_EQ(write(w, text, sizeof(text) - 1), ssize_t(sizeof(text) - 1));
  close(w);
  double end = monotonicSeconds() + 30;
  while (d2.terminations == 0 && monotonicSeconds() < end)
  {
    app.nextEvent(e);
    usleep(5000);
  }
  stopControlFifo();
  unlink(fifo);
  EXPECT_EQ(d2.terminations, 1);
}

TEST(PlatformApp, CountryFromLocale)
{
  struct Case
  {
    // Listed by priority, and an empty variable counts as unset, so "" passes the choice on to
    // fr_CA. The country stands after the underscore and ends at "." or "@"; a locale without one,
    // such as "C", gives an empty string.
    const char *lcAll, *lcMessages, *lang, *country;
  } cases[] = {
    {nullptr, nullptr, "en_US.UTF-8", "US"},
    {nullptr, nullptr, "C", ""},
    {nullptr, nullptr, nullptr, ""},
    {"de_AT@euro", nullptr, "en_US.UTF-8", "AT"},
    {"", "fr_CA.UTF-8", "en_US", "CA"},
  };
  for (const Case &c : cases)
  {
    // Null removes the variable, so nothing is left over from the case before or from the user's
    // environment.
    auto set = [](const char *n, const char *v) { v ? setenv(n, v, 1) : unsetenv(n); };
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    EXPECT_EQ(localeCountryCode(), c.country) << (c.lang ? c.lang : "-");
  }
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
}

TEST(PlatformApp, FakeScreen)
{
  EXPECT_EQ(screen().width, 1920);
  EXPECT_EQ(screen().height, 1080);
  EXPECT_EQ(screen().titleBarHeight, 22);
  EXPECT_EQ(screen().modes.size(), 3u);
}

// Every way another thread hands the main thread something wakes a loop that sleeps on the wake-up.
TEST_F(AppFixture, PostedEventsWorkAndTerminationWakeTheLoop)
{
  Application &app = Application::shared();
  // Plain function pointers, so the lambdas cannot capture app and fetch the shared object
  // themselves.
  const std::pair<const char *, void (*)()> posts[] = {
    {"event", [] { Application::shared().postEvent(Event()); }},
    {"work", [] { Application::shared().performOnMainThread([] {}); }},
    {"termination", [] { Application::shared().requestTerminate(); }},
  };
  for (auto &[what, post] : posts)
  {
    std::thread t(post);
    EXPECT_TRUE(Application::waitForWork(60)) << what;
    t.join();
    Event e;
    // Empties the queues, so that the next round's wait can only be ended by its own post.
    while (app.nextEvent(e))
    {}
  }
  EXPECT_FALSE(Application::waitForWork(0)) << "a wake-up is taken once";
}

// The loop takes the wake-up before it looks at the queues: work posted at any moment around the look
// is either found by it or wakes the next sleep.
TEST_F(AppFixture, TheLoopsSleepLosesNoPost)
{
  Application &app = Application::shared();
  for (int i = 0; i < 600; i++)
  {
    bool ran = false;
    std::thread poster([&app, &ran, i] {
      // Between 0 and 39 yields shift the post to different moments around the look at the queues.
      for (int k = 0; k < i % 40; k++)
        std::this_thread::yield();
      // The flag is set by nextEvent on the looping thread, not by the poster, so a plain bool is
      // enough.
      app.performOnMainThread([&ran] { ran = true; });
    });
    bool timedOut = false;
    for (;;)
    {
      Event e;
      app.nextEvent(e);
      // Tested before sleeping: once the work has run, no further post comes, and the wait would
      // last its full 30 seconds.
      if (ran)
        break;
      if (!Application::waitForWork(30))
      {
        timedOut = true;
        break;
      }
    }
    // The thread is joined before the fatal assertion, because leaving the scope with a joinable
    // std::thread ends the program. This is why a timeout is only noted inside the loop.
    poster.join();
    ASSERT_FALSE(timedOut) << "round " << i << ": the post did not wake the sleep";
  }
}
