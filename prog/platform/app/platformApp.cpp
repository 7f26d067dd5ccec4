// The Linux application layer: paths, the main thread's event queue and timers, termination requests,
// the menu model and the front end's options. Timer actions run over a snapshot: they may change timers.
#include "platform/app/platformApp.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platapp
{
// Gives the program a main loop in which one thread serves everything. Other threads and signal
// handlers just leave an event, a function or a termination flag and wake the loop through an
// eventfd. Each nextEvent call runs the drain hooks, the due timers and the queued work before it
// hands out one input event, which sendEvent routes to the input hook and the dispatcher. The
// queues share one mutex that is released while callbacks run, so callbacks can post more. Path,
// option, menu and window helpers stand beside the loop.
std::string programPath()
{
  char buf[PATH_MAX];
  // readlink doesn't terminate its result; one byte is held back for the zero written below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0)
    return std::string();
  buf[n] = 0;
  char resolved[PATH_MAX];
  // If the path can't be resolved, for example because the file has been removed, the link text is
  // returned as it is.
  if (!realpath(buf, resolved))
    return std::string(buf);
  return std::string(resolved);
}

// Gives the bundle folder for a program inside one, else the program's own folder.
// "/opt/Game.app/Contents/MacOS/game" has a 28-character folder and the marker is 19 long, so 28 -
// 19 + 4 = 13 characters remain: "/opt/Game.app". A bare name gives "." and a program in the root
// gives "/".
std::string bundlePathFor(const std::string &executable)
{
  size_t slash = executable.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : executable.substr(0, slash);
  static const char marker[] = ".app/Contents/MacOS";
  const size_t mlen = sizeof(marker) - 1;
  if (folder.size() >= mlen && folder.compare(folder.size() - mlen, mlen, marker) == 0)
    return folder.substr(0, folder.size() - mlen + 4);
  return folder.empty() ? std::string("/") : folder;
}

// The one set of options for the process. parseOptions writes into it without resetting it first,
// so values from an earlier call remain.
Options &options()
{
  static Options o;
  return o;
}

// The launcher's own options, which may also be written with "--"; all but the switches take a value.
static bool isLauncherOption(const std::string &name)
{
  static const char *const names[] = {"addpath", "rootdir", "data", "reload", "log_dir", "add_file_to_report", "doublecrashdump",
    "disable_breakpad", "config"};
  for (const char *n : names)
    if (name == n)
      return true;
  return false;
}

static bool isLauncherSwitch(const std::string &name)
{
  return name == "reload" || name == "doublecrashdump" || name == "disable_breakpad";
}

// Goes through all arguments and collects the faults, one a line, instead of stopping at the
// first. Options that parsed well are stored even when the result is false. Unknown names are
// faults with "--" but ignored with one dash, and plain words are skipped.
bool parseOptions(int argc, const char *const *argv, std::string *err)
{
  Options &o = options();
  std::string faults;
  auto fault = [&faults](const std::string &line) { faults += (faults.empty() ? "" : "\n") + line; };
  for (int i = 1; i < argc; i++)
  {
    const char *a = argv[i];
    if (!a)
      continue;
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0)
    {
      o.help = true;
      continue;
    }
    // "-log_dir" with nothing after it would take "1" for its folder: a value option needs its value.
    // The next option is never taken as one.
    auto valueMissing = [&](int at) { return at + 1 >= argc || !argv[at + 1] || argv[at + 1][0] == '-'; };
    if (a[0] == '-' && a[1] && a[1] != '-')
    {
      std::string name(a + 1);
      // A known value option skips its value here, so that the value isn't examined as an option.
      // The value itself isn't stored.
      if (isLauncherOption(name) && !isLauncherSwitch(name))
      {
        if (valueMissing(i))
          fault("option -" + name + " needs a value");
        else
          i++;
      }
      continue;
    }
    if (strncmp(a, "--", 2) != 0 || !a[2])
      continue;
    std::string name(a + 2), value;
    bool hasValue = false;
    size_t eq = name.find('=');
    // Splits at the first '=', so the value may contain more of them: "--control=/run/a=b" gives
    // "/run/a=b". This form also allows a value that starts with '-'.
    if (eq != std::string::npos)
    {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "headless")
    {
      o.headless = true;
      continue;
    }
    // Launcher options written with "--" are only checked and stepped over here, as in the
    // one-dash branch.
    if (name != "control" && name != "ixd-local" && name != "alert-answer" && name != "watchdog-limits")
    {
      if (!isLauncherOption(name))
        fault("unknown option --" + name);
      else if (!hasValue && !isLauncherSwitch(name))
      {
        if (valueMissing(i))
          fault("option --" + name + " needs a value");
        else
          i++;
      }
      continue;
    }
    if (!hasValue)
    {
      if (valueMissing(i))
      {
        fault("option --" + name + " needs a value");
        continue;
      }
      // Takes the next argument as the value and moves past it.
      value = argv[++i];
    }
    if (name == "alert-answer")
    {
      char *end = nullptr;
      long n = strtol(value.c_str(), &end, 10);
      // *end rejects trailing text, so "2x" is a fault and not button 2.
      if (value.empty() || *end || n < 1 || n > 3)
        fault("option --alert-answer needs a button number 1 to 3, not \"" + value + "\"");
      else
        o.alertAnswer = int(n);
      continue;
    }
    if (name == "watchdog-limits")
    {
      // whole seconds, 1 to one day each
      auto seconds = [](const std::string &t, int &out) {
        char *end = nullptr;
        long n = strtol(t.c_str(), &end, 10);
        // strtol would accept a sign, so both are refused explicitly.
        if (t.empty() || *end || t[0] == '-' || t[0] == '+' || n < 1 || n > 86400)
          return false;
        out = int(n);
        return true;
      };
      // Without a comma, substr takes the whole value and release stays 0. "30,5" gives 30 and 5.
      size_t comma = value.find(',');
      int run = 0, release = 0;
      if (!seconds(value.substr(0, comma), run) || (comma != std::string::npos && !seconds(value.substr(comma + 1), release)))
        fault("option --watchdog-limits needs seconds RUN[,RELEASE] from 1 to 86400, not \"" + value + "\"");
      else
      {
        // Both limits are stored together, after both have been accepted; a bad second number
        // leaves the earlier pair in place.
        o.watchdogLimit = run;
        o.watchdogReleaseLimit = release;
      }
      continue;
    }
    if (value.empty())
      fault("option --" + name + " needs a value");
    else
      (name == "control" ? o.controlFifo : o.ixdLocalDir) = value;
  }
  if (err)
    *err = faults;
  return faults.empty();
}

std::string usageText(const std::string &program)
{
  return "Usage: " + program +
         " [options] [-name value ...]\n"
         "Options of the front end:\n"
         "  --headless                    run without drawing the window; message boxes are logged as \"[alert]\"\n"
         "                                lines and answered by --alert-answer or the control FIFO's \"answer N\"\n"
         "  --control FIFO                read control commands from FIFO, one a line\n"
         "  --alert-answer N              the button (1 to 3) unanswered headless message boxes take (default 1)\n"
         "  --ixd-local DIR               the downloader's registry in DIR; no port mapping, DHT or LSD\n"
         "  --watchdog-limits RUN[,REL]   hang watchdog limits in seconds, running and at shutdown (1 to 86400)\n"
         "  -h, --help                    print this text and exit\n"
         "Options of the launcher (one dash): -addpath DIR, -rootdir DIR, -data DIR, -reload, -log_dir DIR,\n"
         "  -add_file_to_report FILE; every option is also readable by the page scripts.\n"
         "Exit status: 0 done, 1 failed, 2 wrong usage.\n";
}

// Modifier keys of flags-changed events and the flag bit that says the key is down.
static bool modifierMaskFor(uint16_t code, uint32_t &mask)
{
  // Codes outside the table leave mask unset, and the caller must not read it after a false
  // result.
  switch (code)
  {
    case 0x36: mask = 0x10; return true;
    case 0x37: mask = 0x08; return true;
    case 0x38: mask = 0x02; return true;
    case 0x39: mask = 0x10000; return true;
    case 0x3A: mask = 0x20; return true;
    case 0x3B: mask = 0x01; return true;
    case 0x3C: mask = 0x04; return true;
    case 0x3D: mask = 0x40; return true;
    case 0x3F: mask = 0x800000; return true;
    default: return false;
  }
}

// Decides, without side effects, which input hook calls an event produces and whether it also goes
// to the dispatcher. While an alert or a modal window is up, no hook calls are made and the route
// keeps its default.
EventRoute routeEvent(const Event &e, bool alert_active, bool modal_window)
{
  EventRoute r;
  if (alert_active || modal_window)
    return r;
  switch (e.type)
  {
    case EVENT_FLAGS_CHANGED:
    {
      uint32_t mask;
      if (!modifierMaskFor(e.keyCode, mask))
      {
        r.dispatch = false;
        return r;
      }
      // A flags-changed event doesn't say whether the key went down or up; the key's bit in the
      // new flags does.
      r.hooks.push_back({(e.modifierFlags & mask) ? INPUT_KEY_DOWN : INPUT_KEY_UP, e.keyCode, 0});
      return r;
    }
    case EVENT_KEY_UP: r.hooks.push_back({INPUT_KEY_UP, e.keyCode, 0}); return r;
    case EVENT_KEY_DOWN:
      // The first character travels with the key press and the others follow as INPUT_CHAR. "ab"
      // gives a key-down with 'a' and then a character call with 'b'; no characters gives 0.
      r.hooks.push_back({INPUT_KEY_DOWN, e.keyCode, e.characters.empty() ? char32_t(0) : e.characters[0]});
      for (size_t i = 1; i < e.characters.size(); i++)
        r.hooks.push_back({INPUT_CHAR, e.keyCode, e.characters[i]});
      // Key presses reach the program through the hooks alone, unlike key releases, which keep the
      // default routing.
      r.dispatch = false;
      return r;
    default: return r;
  }
}

MenuItem &Menu::addItem(const std::string &t, const std::string &action, const std::u32string &key, uint32_t mask)
{
  MenuItem it;
  it.title = t;
  it.action = action;
  it.keyEquivalent = key;
  it.keyMask = mask;
  items.push_back(std::move(it));
  // Refers to the stored item, not the local one, so a caller can go on to fill in fields such as
  // submenu.
  return items.back();
}

void Menu::addSeparator()
{
  MenuItem it;
  it.separator = true;
  items.push_back(std::move(it));
}

// Searches depth first in menu order, testing an item before its submenu; the first of several
// equal titles wins. The pointer is into this menu and lasts no longer than the item does.
const MenuItem *Menu::findByTitle(const std::string &t) const
{
  for (const MenuItem &it : items)
  {
    if (!it.separator && it.title == t)
      return &it;
    if (it.submenu)
      if (const MenuItem *f = it.submenu->findByTitle(t))
        return f;
  }
  return nullptr;
}

// Folds ASCII letters only; other characters have to match exactly.
static char32_t lowerKey(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Finds the item whose shortcut fits a key press, looking only at the event's first character. A
// submenu is searched before the item that holds it, and items without an action are passed over.
const MenuItem *Menu::findKeyEquivalent(const Event &e) const
{
  if (e.type != EVENT_KEY_DOWN || e.characters.empty())
    return nullptr;
  const uint32_t relevant = MOD_SHIFT | MOD_CONTROL | MOD_OPTION | MOD_COMMAND;
  for (const MenuItem &it : items)
  {
    if (it.submenu)
      if (const MenuItem *f = it.submenu->findKeyEquivalent(e))
        return f;
    if (it.separator || it.keyEquivalent.empty() || it.action.empty())
      continue;
    if (it.keyEquivalent.size() != 1 || lowerKey(it.keyEquivalent[0]) != lowerKey(e.characters[0]))
      continue;
    // The four modifiers must agree exactly, so Shift+Command+Q doesn't trigger a plain Command+Q
    // item. Other flag bits, such as MOD_FUNCTION, are ignored.
    if ((it.keyMask & relevant) == (e.modifierFlags & relevant))
      return &it;
  }
  return nullptr;
}

// ---- application

namespace
{
// Both queues are filled from any thread and emptied in order by the loop; lock guards the two of
// them.
struct Pending
{
  std::mutex lock;
  std::deque<Event> events;
  std::deque<std::function<void()>> work;
};
Pending &pending()
{
  static Pending p;
  return p;
}
// Atomic, because signal handlers and other threads set it while the loop reads and clears it.
std::atomic<bool> terminateAsked{false};
} // namespace

// Non-blocking, so that takeWake returns at once when no wake is pending.
int Application::wakeFd()
{
  static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

void Application::wakeLoop()
{
  uint64_t one = 1;
  // Full only after 2^64 - 1 wakes without a wait, which then still finds it readable.
  ssize_t n = write(wakeFd(), &one, sizeof(one));
  (void)n;
}

// Sleeps until a wake or the timeout and says whether it was a wake. Zero and negative values
// return at once, so the -1 of secondsToNextTimer must not be passed on as "no limit".
bool Application::waitForWork(double seconds)
{
  // Rounds up to whole milliseconds: 0.0001 s gives int(0.1 + 0.999) = 1. Rounding down would give
  // 0 and make the caller spin until the timer is due. Values too large for int are capped.
  int ms = seconds <= 0 ? 0 : seconds > INT_MAX / 1000 ? INT_MAX : int(seconds * 1000 + 0.999);
  struct pollfd p = {wakeFd(), POLLIN, 0};
  int r;
  do
    r = poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  bool woken = r > 0;
  // Clears the wake, or the next wait would return immediately.
  takeWake();
  return woken;
}

// One read resets the counter to zero, so many wakes count as one. A wake carries no data; the
// queues tell what there is to do.
void Application::takeWake()
{
  uint64_t n;
  ssize_t got = read(wakeFd(), &n, sizeof(n));
  (void)got;
}

// Based on the steady clock, so setting the system time doesn't shift timers.
double monotonicSeconds()
{
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Application &Application::shared()
{
  static Application app;
  return app;
}

// Handles the application's own actions and passes others to the delegate; without a delegate
// those return false. "hideOtherApplications:" is accepted but changes nothing.
bool Application::sendAction(const std::string &action)
{
  if (action == "terminate:")
  {
    terminate();
    return true;
  }
  if (action == "hide:" || action == "hideOtherApplications:")
  {
    hidden = action == "hide:" ? true : hidden;
    return true;
  }
  if (action == "unhideAllApplications:")
  {
    hidden = false;
    return true;
  }
  return appDelegate && appDelegate->performAction(action);
}

// Returns true if the menu had a matching item and its action was accepted, which lets the caller
// know the key has been used.
bool Application::performKeyEquivalent(const Event &event)
{
  if (!menu_)
    return false;
  const MenuItem *it = menu_->findKeyEquivalent(event);
  if (!it)
    return false;
  std::string action = it->action; // the action may replace the menu
  return sendAction(action);
}

// Queues first and wakes second, so the loop finds the event when it wakes. The lock is released
// before the wake.
void Application::postEvent(const Event &event)
{
  {
    std::lock_guard<std::mutex> l(pending().lock);
    pending().events.push_back(event);
  }
  wakeLoop();
}

void Application::performOnMainThread(std::function<void()> fn)
{
  {
    std::lock_guard<std::mutex> l(pending().lock);
    pending().work.push_back(std::move(fn));
  }
  wakeLoop();
}

// Usable from any thread: it just leaves a flag, and serveMainThreadWork calls terminate() in the
// loop's thread.
void Application::requestTerminate()
{
  terminateAsked = true;
  wakeLoop();
}

void Application::terminate()
{
  if (terminating)
    return;
  // Set before the delegate is called, so a delegate that asks for termination again returns at
  // the check above.
  terminating = true;
  if (appDelegate)
    appDelegate->applicationWillTerminate();
}

// The application owns the timer. The returned pointer is good until the timer is invalidated or,
// for a one-shot timer, has fired; a serve pass then frees it.
Timer *Application::scheduleTimer(double seconds, bool repeats, std::function<void()> action)
{
  std::shared_ptr<Timer> t(new Timer);
  t->period = seconds > 0 ? seconds : 0;
  t->due = monotonicSeconds() + t->period;
  // A zero period can't repeat, because the catch-up loop in serveTimers would add 0 forever. Such
  // a timer fires once, on the next pass.
  t->repeats = repeats && t->period > 0;
  t->action = std::move(action);
  timers.push_back(t);
  return t.get();
}

void Timer::invalidate()
{
  // Freed by the next serve pass, which may be running this timer's own action right now.
  isValid = false;
  action = nullptr;
}

void Application::serveTimers()
{
  // One time for the whole pass; a timer added by an action waits for the next pass even if it is
  // already due.
  double now = monotonicSeconds();
  // Actions may schedule or invalidate timers or serve the loop again (the launcher's whole loop runs
  // inside one timer action): walk a snapshot that keeps its timers alive.
  std::vector<std::shared_ptr<Timer>> due;
  for (const std::shared_ptr<Timer> &t : timers)
    if (t->isValid && t->due <= now)
      due.push_back(t);
  for (const std::shared_ptr<Timer> &t : due)
  {
    // An earlier action in this pass may have invalidated it.
    if (!t->isValid)
      continue;
    // The timer is moved on before its action runs, so a nested pass inside the action doesn't
    // fire it again. Missed periods are skipped: due 10.0, period 0.5, now 11.2 gives one call and
    // a next due time of 11.5.
    if (t->repeats)
    {
      do
        t->due += t->period;
      while (t->due <= now);
    }
    else
      t->isValid = false;
    // Runs a copy, because invalidate() clears the stored action and would otherwise destroy the
    // function while it executes.
    std::function<void()> fn = t->action;
    served = true;
    if (fn)
      fn();
  }
  // Removal waits until the actions are done. After an erase the same index holds the next timer,
  // so i stays.
  for (size_t i = 0; i < timers.size();)
    if (!timers[i]->isValid)
      timers.erase(timers.begin() + i);
    else
      i++;
}

// Takes one function at a time and calls it without the lock, so it may post more. Work added
// meanwhile runs in this same call, which ends when the queue is empty.
void Application::serveMainThreadWork()
{
  for (;;)
  {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(pending().lock);
      if (pending().work.empty())
        break;
      fn = std::move(pending().work.front());
      pending().work.pop_front();
    }
    served = true;
    fn();
  }
  // Reads and clears in one step; a request that arrives later stays set for the next pass. Queued
  // work thus runs before termination.
  if (terminateAsked.exchange(false))
    terminate();
}

// Returns -1 when no timer is valid and 0 when one is overdue, so the two cases have to be told
// apart.
double Application::secondsToNextTimer() const
{
  double next = -1, now = monotonicSeconds();
  for (const std::shared_ptr<Timer> &t : timers)
    if (t->isValid && (next < 0 || t->due - now < next))
      next = std::max(0.0, t->due - now);
  return next;
}

// Tells whether a timer or queued function has run since the last call, and resets the answer.
bool Application::takeServed()
{
  bool was = served;
  served = false;
  return was;
}

void Application::addDrainHook(void (*hook)(void *), void *context) { drainHooks.push_back({hook, context}); }

// Serves everything else first and then hands out at most one event; false means that the event
// queue is empty, not that nothing was done.
bool Application::nextEvent(Event &out)
{
  // Walks by index, so a hook may add another one while the list is being run.
  for (size_t i = 0; i < drainHooks.size(); i++)
    drainHooks[i].first(drainHooks[i].second);
  serveTimers();
  serveMainThreadWork();
  // Locked only now, because the timers and functions above may post events and would deadlock on
  // the mutex.
  std::lock_guard<std::mutex> l(pending().lock);
  if (pending().events.empty())
    return false;
  out = std::move(pending().events.front());
  pending().events.pop_front();
  return true;
}

// The route is worked out once, before the hooks run, so a hook that opens an alert doesn't change
// how this event is dispatched.
void Application::sendEvent(const Event &event)
{
  EventRoute r = routeEvent(event, alertActive, modalWindow);
  if (inputHook)
    for (const InputHookCall &c : r.hooks)
      inputHook(c);
  if (r.dispatch && dispatcher_)
    dispatcher_(event);
}

int Application::run()
{
  active = true;
  if (appDelegate)
    appDelegate->applicationWillFinishLaunching();
  if (appDelegate)
    appDelegate->applicationDidFinishLaunching();
  while (!stopped)
  {
    Event e;
    // Empties the queue before looking at terminating, so events already posted are still
    // delivered.
    while (!stopped && nextEvent(e))
      sendEvent(e);
    if (terminating)
      break;
    // Pauses 10 ms between rounds; this loop polls and doesn't wait on the wake descriptor.
    usleep(10000);
  }
  return 0;
}

// Puts the shared instance back to its starting state. Pointers from scheduleTimer are invalid
// afterwards.
void Application::resetForTests()
{
  {
    std::lock_guard<std::mutex> l(pending().lock);
    pending().events.clear();
    pending().work.clear();
  }
  timers.clear();
  drainHooks.clear();
  terminateAsked = false;
  terminating = false;
  stopped = false;
  alertActive = modalWindow = hidden = false;
  menu_.reset();
  appDelegate = nullptr;
  inputHook = nullptr;
  dispatcher_ = nullptr;
}

// Limited to an atomic store and a write, since taking a lock in a handler could deadlock with the
// interrupted code. errno is restored because that write may change it in the middle of someone
// else's check.
static void onTerminateSignal(int)
{
  int saved = errno;
  terminateAsked = true;
  Application::wakeLoop();
  errno = saved;
}

void installTerminateSignals()
{
  Application::wakeFd(); // made here, never first inside a handler
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onTerminateSignal;
  sigemptyset(&sa.sa_mask);
  // Restarts many interrupted calls automatically. poll isn't one of them, so waitForWork repeats
  // it itself and then finds the wake.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

Screen &screen()
{
  static Screen s;
  return s;
}

static ScreenProvider screenProvider = nullptr;

void setScreenProvider(ScreenProvider provider) { screenProvider = provider; }

void mainScreenSize(int &width, int &height)
{
  // A provider may decline by returning false; both values are then taken from screen().
  if (screenProvider && screenProvider(width, height))
    return;
  width = screen().width;
  height = screen().height;
}

static int nextWindowId = 1;

// Takes the title bar height as it is now; later changes to screen() don't affect existing
// windows. Ids count up from 1.
Window::Window() : titleBarHeight(screen().titleBarHeight), id(nextWindowId++) {}

void Window::makeKeyAndOrderFront()
{
  visible = true;
  key = true;
  miniaturized = false;
}

void Window::orderOut()
{
  visible = false;
  key = false;
}

// Ignored for windows without the style bit. visible and key keep their values.
void Window::miniaturize()
{
  if (styleMask & STYLE_MINIATURIZABLE)
    miniaturized = true;
}

// shouldClose can refuse. Closing only hides the window, so it can be shown again.
void Window::performClose()
{
  if (!shouldClose || shouldClose())
    orderOut();
}

// The first variable that is set and not empty decides, even if it names no country. "pt_BR.UTF-8"
// is cut to "pt_BR" and gives "BR"; "C" gives an empty string.
std::string localeCountryCode()
{
  const char *names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  const char *loc = nullptr;
  for (const char *n : names)
  {
    const char *v = getenv(n);
    if (v && *v)
    {
      loc = v;
      break;
    }
  }
  if (!loc)
    return std::string();
  std::string s(loc);
  size_t cut = s.find_first_of(".@");
  if (cut != std::string::npos)
    s.resize(cut);
  size_t us = s.find('_');
  if (us == std::string::npos)
    return std::string();
  return s.substr(us + 1);
}
} // namespace platapp
