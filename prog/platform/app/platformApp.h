#pragma once
// The application layer of the front end on Linux: program and bundle paths, the main thread's event
// queue and run-loop timers, termination requests (any thread, signals included), the menu model with
// key equivalents, a fake screen and the front end's own options. Everything but postEvent,
// performOnMainThread and requestTerminate belongs to the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platapp
{
// ---- paths
// The running executable, resolved (from /proc/self/exe); empty when that fails.
std::string programPath();
// "X.app" for an executable in "X.app/Contents/MacOS/", else the executable's folder; no trailing "/".
std::string bundlePathFor(const std::string &executable);

// ---- the front end's own options (not seen by the launcher's option table)
struct Options
{
  bool headless = false;
  std::string controlFifo; // --control FIFO: one command a line
  std::string ixdLocalDir; // --ixd-local DIR: downloader registry in DIR, no port mapping, DHT or LSD
  int alertAnswer = 1;     // --alert-answer N: the button headless message boxes answer
  // --watchdog-limits RUN[,RELEASE]: the hang watchdog's limits in seconds while running and while the
  // downloader is released (tests); 0 keeps the launcher's own
  int watchdogLimit = 0, watchdogReleaseLimit = 0;
  bool help = false; // -h, --help
};
Options &options();
// Reads --headless, --control FIFO, --ixd-local DIR, --alert-answer N, --watchdog-limits RUN[,RELEASE]
// (also as --name=value) and -h/--help. Every argument is read, also after a bad one: false with ERR
// holding one line per fault (a missing or bad value, an unknown "--" option). Single-dash options and
// the launcher's own names written with "--" belong to the launcher and are passed over.
bool parseOptions(int argc, const char *const *argv, std::string *err = nullptr);
// The usage text of the front end for the program named PROGRAM.
std::string usageText(const std::string &program);

// ---- events
enum EventType : int
{
  EVENT_NONE = 0,
  EVENT_LEFT_MOUSE_DOWN = 1,
  EVENT_LEFT_MOUSE_UP = 2,
  EVENT_RIGHT_MOUSE_DOWN = 3,
  EVENT_RIGHT_MOUSE_UP = 4,
  EVENT_MOUSE_MOVED = 5,
  EVENT_KEY_DOWN = 10,
  EVENT_KEY_UP = 11,
  EVENT_FLAGS_CHANGED = 12,
  EVENT_APP_DEFINED = 15,
  EVENT_SCROLL_WHEEL = 22,
};

// Modifier flags of an event and of a key equivalent's mask.
enum : uint32_t
{
  MOD_CAPS_LOCK = 0x10000,
  MOD_SHIFT = 0x20000,
  MOD_CONTROL = 0x40000,
  MOD_OPTION = 0x80000,
  MOD_COMMAND = 0x100000,
  MOD_FUNCTION = 0x800000,
  MOD_DEVICE_INDEPENDENT = 0xffff0000,
};

// Function-key characters of key equivalents.
constexpr char32_t KEY_F5 = 0xF708;

struct Event
{
  int type = EVENT_NONE;
  uint16_t keyCode = 0;
  std::u32string characters;
  uint32_t modifierFlags = 0;
  double x = 0, y = 0; // window coordinates of mouse events
  double deltaY = 0, deltaX = 0;
  int buttonNumber = 0;
  int windowId = 0;  // the window an event is for (0: none)
  int64_t data1 = 0; // free for application-defined events
};

// What the engine's input hooks get from the event dispatch.
enum InputKind : int
{
  INPUT_KEY_DOWN = 12,
  INPUT_KEY_UP = 13,
  INPUT_CHAR = 14,
};
struct InputHookCall
{
  int kind;
  int keyCode;
  char32_t ch;
};
struct EventRoute
{
  bool dispatch = true;             // passed on to the application's own dispatch
  std::vector<InputHookCall> hooks; // offered to the engine's input hooks first, in order
};
// The application object's event filter as a pure function of the event and the two blocking states.
EventRoute routeEvent(const Event &event, bool alert_active, bool modal_window);

// ---- menu model (not drawn)
struct Menu;
struct MenuItem
{
  std::string title;
  std::string action;           // selector name, e.g. "terminate:"; empty: none
  std::u32string keyEquivalent; // empty: none
  uint32_t keyMask = MOD_COMMAND;
  bool separator = false;
  std::shared_ptr<Menu> submenu;
};
struct Menu
{
  std::string title;
  std::vector<MenuItem> items;

  MenuItem &addItem(const std::string &title, const std::string &action, const std::u32string &key, uint32_t mask = MOD_COMMAND);
  void addSeparator();
  // The first item of that title here or in a submenu (depth first); null when none.
  const MenuItem *findByTitle(const std::string &title) const;
  // The item whose key equivalent a key-down event matches (characters without case, the
  // device-independent modifiers exactly); null when none.
  const MenuItem *findKeyEquivalent(const Event &event) const;
};

// ---- the application
class AppDelegate
{
public:
  virtual ~AppDelegate() = default;
  virtual void applicationWillFinishLaunching() {}
  virtual void applicationDidFinishLaunching() {}
  virtual void applicationWillTerminate() {}
  // An action the application itself does not handle; true when handled.
  virtual bool performAction(const std::string &action) { return false; }
};

typedef void (*InputHook)(const InputHookCall &call);
typedef void (*EventDispatcher)(const Event &event);

class Timer;

class Application
{
public:
  static Application &shared();

  void setDelegate(AppDelegate *delegate) { appDelegate = delegate; }
  AppDelegate *delegate() const { return appDelegate; }

  void setMainMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }
  Menu *mainMenu() const { return menu_.get(); }
  // Tries the main menu's key equivalents; true when an item's action was sent.
  bool performKeyEquivalent(const Event &event);
  // The responder chain: the application's own actions, then the delegate's.
  bool sendAction(const std::string &action);

  // Any thread.
  void postEvent(const Event &event);
  void performOnMainThread(std::function<void()> fn);
  void requestTerminate();

  // Main thread: serves due timers and queued main-thread work (termination included), then takes the
  // oldest queued event without waiting; false when there is none.
  bool nextEvent(Event &out);
  // The event filter of the application object, then the dispatcher.
  void sendEvent(const Event &event);
  // Runs the quit handler (the delegate's applicationWillTerminate) once.
  void terminate();
  bool terminated() const { return terminating; }

  // The platform's application start: launching notifications, then the run loop until stop().
  int run();
  void stop() { stopped = true; }

  // Main-thread timers of the run loop; fire from nextEvent and run.
  Timer *scheduleTimer(double seconds, bool repeats, std::function<void()> action);
  // Seconds until the next timer is due (0 when one is), -1 when there is none.
  double secondsToNextTimer() const;
  // Whether a timer fired or queued work ran since the last call.
  bool takeServed();

  // The loop's wake-up: readable from any wakeLoop (events, work and termination posted, a terminating
  // signal, and whatever else has work for the main thread) until the main thread takes it. A loop takes
  // it before it looks at what is queued, so that nothing posted after the look is missed.
  static int wakeFd();
  // Any thread, and signal handlers.
  static void wakeLoop();
  // Main thread: waits up to SECONDS for a wake-up and takes it; true when one came.
  static bool waitForWork(double seconds);
  static void takeWake();

  // Called on every drain pass (each nextEvent), on the main thread, before the timers.
  void addDrainHook(void (*hook)(void *), void *context);

  void setInputHook(InputHook hook) { inputHook = hook; }
  void setEventDispatcher(EventDispatcher dispatcher) { dispatcher_ = dispatcher; }

  bool alertActive = false;
  bool modalWindow = false;
  bool hidden = false;
  bool active = false;
  bool cursorHidden = false;

  // Tests: forget queued events, work, timers and the termination state.
  void resetForTests();

private:
  friend class Timer;
  void serveTimers();
  void serveMainThreadWork();

  AppDelegate *appDelegate = nullptr;
  std::shared_ptr<Menu> menu_;
  InputHook inputHook = nullptr;
  EventDispatcher dispatcher_ = nullptr;
  std::vector<std::shared_ptr<Timer>> timers;
  std::vector<std::pair<void (*)(void *), void *>> drainHooks;
  bool terminating = false;
  bool stopped = false;
  bool served = false;
};

class Timer
{
public:
  // Stops it for good (main thread); the run loop frees it, so the pointer is not used afterwards.
  void invalidate();
  bool valid() const { return isValid; }

private:
  friend class Application;
  double due = 0, period = 0;
  bool repeats = false, isValid = true;
  std::function<void()> action;
};

// ---- terminate from signals
// SIGTERM and SIGINT then ask for termination as requestTerminate does.
void installTerminateSignals();

// ---- control FIFO
// A command handler runs on the main thread with the text after the command word.
typedef std::function<void(const std::string &args)> ControlHandler;
void registerControlCommand(const std::string &name, ControlHandler handler);
// Reads FIFO on a thread of its own: "quit", "menu TITLE", "key CHAR [MODS]" (MODS: cmd, ctrl, shift,
// alt/option, fn joined by "+" or blanks; ctrl stands for Command) and registered commands. Unknown
// commands go to the report hook. False when FIFO cannot be opened or is no FIFO, with the reason in
// *error when given.
bool startControlFifo(const std::string &fifo, std::string *error = nullptr);
// What startControlFifo would refuse, judged without opening FIFO (so nothing waits or is written).
bool checkControlFifo(const std::string &fifo, std::string *error = nullptr);
void stopControlFifo();
// Runs one command line now (main thread); false for an unknown command.
bool runControlCommand(const std::string &line);
typedef void (*ReportHook)(const char *text);
void setReportHook(ReportHook hook);

// ---- fake screen
struct Screen
{
  int width = 1920, height = 1080;
  int titleBarHeight = 22;
  std::vector<std::pair<int, int>> modes{{1920, 1080}, {1280, 800}, {1280, 720}};
};
Screen &screen();
// A provider of the real main screen's size (a display that opened); false: use the fake screen.
typedef bool (*ScreenProvider)(int &width, int &height);
void setScreenProvider(ScreenProvider provider);
void mainScreenSize(int &width, int &height);

// ---- windows (a model: nothing is drawn here; the page engine's stand-in draws, if anything)
class Window
{
public:
  struct Rect
  {
    double x = 0, y = 0, width = 0, height = 0; // screen coordinates, origin at the bottom left
  };
  enum : int
  {
    STYLE_TITLED = 1,
    STYLE_CLOSABLE = 2,
    STYLE_MINIATURIZABLE = 4,
    STYLE_RESIZABLE = 8,
  };

  Window();
  Rect frame;
  int titleBarHeight;
  std::string title;
  int styleMask = STYLE_TITLED | STYLE_CLOSABLE | STYLE_MINIATURIZABLE;
  bool visible = false, key = false, miniaturized = false, acceptsMouseMovedEvents = false;
  int id;
  // The window delegate's answer to a close request; unset: the window closes (hides).
  std::function<bool()> shouldClose;

  Rect contentRect() const { return {frame.x, frame.y, frame.width, frame.height - titleBarHeight}; }
  void setFrame(const Rect &r) { frame = r; }
  void makeKeyAndOrderFront();
  void orderOut();
  void miniaturize();
  // The close button: asks shouldClose, hides the window when it agrees.
  void performClose();
};

// ---- locale
// The country part of the first set of LC_ALL, LC_MESSAGES, LANG ("en_US.UTF-8" -> "US"); "" when none.
std::string localeCountryCode();

// Seconds on the monotonic clock.
double monotonicSeconds();
} // namespace platapp
