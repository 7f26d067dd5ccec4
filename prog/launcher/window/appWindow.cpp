// The launcher window over the engine: page loads, resources, sizing, reloads
// and element look-ups.
#include "launcher/window/appWindow.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"
#include "launcher/base/caBundle.h"
#include "launcher/base/fileManager.h"
#include "launcher/scriptApi/scriptMachine.h"
#include "launcher/base/terminalLine.h"
#include "launcher/base/launcherContext.h"
#include "launcher/window/appEventHandler.h"
#include "launcher/window/launcherWindow.h"
#include "launcher/window/sciterHost.h"
#include "platform/sciter/sciterText.h"
#include "platform/app/platformApp.h"
#include "engine2/msgbox/msgBox.h"

#include <atomic>
#include <errno.h>
#include <chrono>
#include <memory>
#include <stdio.h>
#include <string.h>
#include <thread>

namespace
{
// The constructor stores the window here and the destructor takes it out again, so null means that
// there is no window to take a callback.
std::atomic<AppWindow *> theWindow{nullptr}; // read by the HTTP threads
// How long a closing window waits for its stopped fetches to end.
constexpr int32_t FETCH_STOP_WAIT_MS = 5000;
// Kept outside AppWindow so that the plain callbacks below can reach it. It stays null until
// createWindow succeeds.
HWINDOW engineWindow = nullptr;
// resetForTests leaves this set, so a second createWindow does not register the drain hook and the
// commands again.
bool pumpHooked = false;
// How long a windowed start asks for its display before it runs without a window.
constexpr int DISPLAY_WAIT_SECONDS = 8;

bool starts_with(const char16_t *s, const char *prefix)
{
  // The terminator of a short s differs from the prefix character at that place, so the loop ends
  // before it reads too far: "sci" against "sciter:" stops at index 3.
  for (; *prefix; prefix++, s++)
    if (*s != char16_t(*prefix))
      return false;
  return true;
}

void receive_str(const char *s, unsigned n, void *param) { static_cast<std::string *>(param)->assign(s, n); }
void receive_wstr(const char16_t *s, unsigned n, void *param) { *static_cast<std::string *>(param) = utf16ToUtf8(s, n); }

SBOOL collect_element(HELEMENT he, void *param)
{
  // Returning false keeps the selection going until the matches run out; take_first returns true
  // to end it at the first one.
  static_cast<std::vector<HELEMENT> *>(param)->push_back(he);
  return false;
}

SBOOL take_first(HELEMENT he, void *param)
{
  *static_cast<HELEMENT *>(param) = he;
  return true;
}

// Empty text counts as plain. "btn-ok" passes, while "#ok" and ".item" fail on their first
// character and are treated as selectors by findElements. A bare tag name such as "div" passes too
// and is looked up as an id.
bool plain_id(const char *text)
{
  for (const char *p = text; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_' || *p == '-'))
      return false;
  return true;
}

// The reply comes with a length, so it is copied into a terminated string before %s prints it.
void log_control_reply(const char *s, unsigned n, void *) { debug("%s", std::string(s, n).c_str()); }

void register_control_commands()
{
  static const char *const names[] = {"click", "down", "up", "enter", "leave", "move", "input", "select", "dump", "rect"};
  for (const char *name : names)
  {
    std::string cmd = name;
    // The lambda keeps its own copy of cmd, since the loop's string is gone when the command
    // arrives. It reads engineWindow at that moment, so the same registration also serves a window
    // made later.
    platapp::registerControlCommand(cmd, [cmd](const std::string &args) {
      if (!engineWindow)
      {
        debug("%s: no window", cmd.c_str());
        return;
      }
      std::string line = cmd + " " + args;
      if (SAPI()->SciterControl(engineWindow, line.c_str(), log_control_reply, nullptr) == 1)
        debug("Unknown control command %s", cmd.c_str());
    });
  }
}

void size_sheet(float w, float h, float sw, float sh, int *ow, int *oh) { msgbox_sheet_size(w, h, sw, sh, *ow, *oh); }

// Alerts over a drawn window are the display's dialogs; headless ones are logged.
int present_alert(const MsgBoxRequest &r)
{
  // An answer of 0 from the engine's dialog counts as no answer, and the request then goes on to
  // the headless presenter.
  if (engineWindow && SAPI()->SciterWindowIsRendered(engineWindow))
    if (int answer = SAPI()->SciterShowAlert(engineWindow, r.message, r.informative, r.buttons, r.count, r.style,
          r.sheet ? size_sheet : nullptr))
      return answer;
  return headless_msgbox_presenter()(r);
}

void register_answer_command()
{
  platapp::registerControlCommand("answer", [](const std::string &args) {
    char *end = nullptr;
    long n = strtol(args.c_str(), &end, 10);
    // Text after the number is accepted only if it begins with a space or a newline: "2\n" answers
    // 2, while "2x" and empty text are refused.
    if (args.empty() || (end && *end && *end != ' ' && *end != '\n'))
    {
      debug("answer: a button number expected, got '%s'", args.c_str());
      return;
    }
    msgbox_queue_answer(int(n));
  });
}

// Key input of a drawn window reaches the main menu as a key-down event.
SBOOL forward_key(unsigned character, unsigned modifiers, void *)
{
  platapp::Event e;
  e.type = platapp::EVENT_KEY_DOWN;
  e.characters = std::u32string(1, char32_t(character));
  // Control becomes the menu's command modifier, so a Control chord matches an item whose key
  // equivalent uses Command.
  if (modifiers & SKEY_CONTROL)
    e.modifierFlags |= platapp::MOD_COMMAND;
  if (modifiers & SKEY_SHIFT)
    e.modifierFlags |= platapp::MOD_SHIFT;
  if (modifiers & SKEY_ALT)
    e.modifierFlags |= platapp::MOD_OPTION;
  platapp::Application &app = platapp::Application::shared();
  platapp::Menu *menu = app.mainMenu();
  // The look-up only decides whether the key is taken. The event itself goes through the
  // application's queue, and a key that the menu does not know is not posted.
  if (!menu || !menu->findKeyEquivalent(e))
    return false;
  app.postEvent(e);
  return true;
}
} // namespace

std::vector<sciter::behavior_factory *> &behaviorFactories()
{
  // A function-local static is built at the first call, so a static initialiser in another file
  // can add its factory whatever order the files are initialised in.
  static std::vector<sciter::behavior_factory *> list;
  return list;
}

AppWindow::AppWindow(FileManager &fm) : files(fm) { theWindow = this; }

AppWindow::~AppWindow()
{
  AppWindow *self = this;
  // Clears the pointer only while it still names this window; a newer AppWindow that has replaced
  // it stays. From here on, replies queued for the main thread see that their window is gone and
  // touch none of its members.
  theWindow.compare_exchange_strong(self, nullptr);
  // Every callback of a fetch runs before the request counts as done; a cancelled transfer
  // stops at its next progress call.
  std::multimap<std::string, IxHttp::Handle> running;
  {
    std::lock_guard<std::mutex> l(fetchLock);
    // The list is taken over under the lock but worked on without it. onFinish needs the same
    // lock, so holding it during the waits below would keep a fetch from finishing and use up the
    // deadline.
    running.swap(fetches);
  }
  for (auto &f : running)
    IxHttp::cancel(f.second);
  // One deadline covers the whole list: if the first fetch takes 3000 of the 5000 ms, 2000 ms
  // remain for the rest. Once it has passed, the remaining waits get 0 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FETCH_STOP_WAIT_MS);
  size_t left = 0;
  for (auto &f : running)
  {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (!IxHttp::wait(f.second, int32_t(std::max<int64_t>(ms, 0))) && IxHttp::cancel(f.second))
      left++;
  }
  if (left)
    logerr("Window closed with %d resource fetches still running", int(left));
}

AppWindow *AppWindow::instance() { return theWindow; }

AppWindow &launcherAppWindow()
{
  // Built at the first call, which also makes it the window that instance() returns.
  static AppWindow window(launcherFileManager());
  return window;
}

HWINDOW AppWindow::windowHandle() const { return engineWindow; }

void AppWindow::resetForTests()
{
  engineWindow = nullptr;
  focusSink = nullptr;
  attachLauncherWindow(nullptr, 0, 0);
}

#if SK_WINDOW_RENDERER
// A windowed start whose display does not answer (a virtual display still starting, a display server
// that refused one connection) says so on the terminal and asks again for a while before it runs
// without a window.
static void waitForDisplay(const ISciterAPI *api)
{
  int width = 0, height = 0;
  if (api->SciterGetScreenSize(&width, &height))
    return;
  const char *display = getenv("DISPLAY");
  std::string name = display && *display ? std::string("\"") + display + "\"" : std::string("(DISPLAY is not set)");
  terminalLine("%s: couldn't open the display %s; trying again for %d s", program_invocation_short_name, name.c_str(),
    DISPLAY_WAIT_SECONDS);
  debug("Couldn't open the display %s; trying again for %d s", name.c_str(), DISPLAY_WAIT_SECONDS);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(DISPLAY_WAIT_SECONDS);
  // Asks about every 200 ms, so roughly 40 times in the 8 seconds, and pings the watchdog on each
  // round because the main thread does nothing else meanwhile. No result is returned: createWindow
  // goes on either way.
  while (std::chrono::steady_clock::now() < end)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pingWatchdog();
    if (api->SciterGetScreenSize(&width, &height))
    {
      debug("The display %s answered", name.c_str());
      return;
    }
  }
  terminalLine("%s: couldn't open the display %s: running without a window", program_invocation_short_name, name.c_str());
}
#endif

bool AppWindow::createWindow(int width, int height, const char *skinName)
{
  if (engineWindow)
    return true;
  const ISciterAPI *api = SAPI();
  // Rendering is chosen before the window is made. Without SK_WINDOW_RENDERER it stays off;
  // otherwise it is turned on unless the start is headless.
  api->SciterSetRendering(false);
#if SK_WINDOW_RENDERER
  api->SciterSetRendering(!platapp::options().headless);
  if (!platapp::options().headless)
    waitForDisplay(api);
#endif
  SkRect frame{0, 0, width, height};
  engineWindow = api->SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
  if (!engineWindow)
  {
    debug("Couldn't create the window");
    return false;
  }
  attachLauncherWindow(engineWindow, int(api->SciterGetMinWidth(engineWindow)), int(api->SciterGetMinHeight(engineWindow, 0)));
  api->SciterSetKeySink(engineWindow, forward_key, nullptr);
  if (!pumpHooked)
  {
    // Engine timers and the display's work run at every drain of the application's queues.
    pumpHooked = true;
    platapp::Application::shared().addDrainHook(
      +[](void *) { SAPI()->SciterProcessPending(); }, nullptr);
    register_control_commands();
    register_answer_command();
    set_msgbox_presenter(present_alert);
  }
  if (api->SciterWindowIsRendered(engineWindow))
  {
    int sw = 0, sh = 0;
    // fitSize centres the window on these platform values, so they are taken from the display that
    // the window is drawn on.
    if (api->SciterGetScreenSize(&sw, &sh))
      platapp::screen().width = sw, platapp::screen().height = sh;
  }
  if (!loadSkin(skinName ? skinName : ""))
    return false;
  skin = skinName ? skinName : "";
  fitSize();
  return true;
}

bool AppWindow::loadSkin(const char *name)
{
  MemGeneralLoadCB *reader = files.getFile(name);
  if (!reader)
  {
    debug("Couldn't get skin file %s", name);
    return false;
  }
  std::unique_ptr<InPlaceMemLoadCB> text(files.readText(reader, false));
  const ISciterAPI *api = SAPI();
  // The callback is set and the old URLs are forgotten before the load, because the page's
  // resource requests come to loadResourceData, which fills pendingUrls again. Clearing the set
  // after the load could drop the new page's replies.
  api->SciterSetCallback(engineWindow, hostCallback, nullptr);
  pendingUrls.clear();
  const uint8_t *bytes = text ? text->getData() : nullptr;
  unsigned size = text ? unsigned(text->dataSize()) : 0;
  if (api->SciterLoadHtml(engineWindow, bytes, size, nullptr))
    debug("Loaded skin %s", name);
  else
    debug("Couldn't load skin %s", name);
  text.reset();
  api->SciterWindowAttachEventHandler(engineWindow, sciter::event_handler::element_proc, &appEventHandler(),
    HANDLE_MOUSE | HANDLE_BEHAVIOR_EVENT);
  // The old input belonged to the page that has just been replaced, so its handle must not be used
  // again.
  focusSink = nullptr;
  return true;
}

unsigned AppWindow::hostCallback(SCITER_CALLBACK_NOTIFICATION *pns, void *)
{
  switch (pns->code)
  {
    case SC_ATTACH_BEHAVIOR:
    {
      SCN_ATTACH_BEHAVIOR *ab = reinterpret_cast<SCN_ATTACH_BEHAVIOR *>(pns);
      for (sciter::behavior_factory *f : behaviorFactories())
        if (strcmp(f->name, ab->behaviorName) == 0)
        {
          // A factory that makes no handler ends the search with false; later factories of the
          // same name are not asked. Otherwise the handler goes out as the tag of element_proc,
          // which is how the engine's calls for this element find it.
          sciter::event_handler *h = f->create(ab->element);
          if (!h)
            return false;
          ab->elementTag = h;
          ab->elementProc = sciter::event_handler::element_proc;
          return true;
        }
      return false;
    }
    case SC_LOAD_DATA:
    {
      // The atomic is read once, so the test and the call use the same pointer.
      AppWindow *w = theWindow;
      return w ? w->loadResourceData(reinterpret_cast<SCN_LOAD_DATA *>(pns)) : unsigned(LOAD_DISCARD);
    }
    default: return 0;
  }
}

unsigned AppWindow::loadResourceData(SCN_LOAD_DATA *pnmld)
{
  const char16_t *uri = pnmld->uri;
  size_t len = 0;
  while (uri[len])
    len++;
  if (starts_with(uri, "sciter:"))
    return LOAD_OK;
  if (starts_with(uri, "http://"))
  {
    // plain http would let anyone on the way change the page
    debug("Resource %s refused: plain http", utf16ToUtf8(uri, len).c_str());
    return LOAD_DISCARD;
  }
  if (starts_with(uri, "https://"))
  {
    std::string url = utf16ToUtf8(uri, len);
    registerCaBundleForUrl(url.c_str());
    // Noted before the fetch starts, since onData accepts a reply only for a URL in this set. If
    // the fetch cannot start, the URL is taken out again below.
    pendingUrls.insert(url);
    // held while starting, so that the fetch's onFinish finds its entry
    std::lock_guard<std::mutex> l(fetchLock);
    if (IxHttp::Handle h = IxHttp::getAsync(url, this))
    {
      fetches.emplace(url, h);
      return LOAD_OK;
    }
    pendingUrls.erase(url);
    return LOAD_DISCARD;
  }
  size_t skip = 0;
  if (starts_with(uri, "file://"))
    skip = uri[7] == u'/' ? 8 : 7;
  std::string name = utf16ToUtf8(uri + skip, len - skip);
  IxPath path(name);
  if (MemGeneralLoadCB *file = files.findFile(path))
  {
    SAPI()->SciterDataReady(engineWindow, uri, file->getData(), unsigned(file->dataSize()));
    return LOAD_OK;
  }
  debug("Resource %s not found", name.c_str()); // as the page named it
  return LOAD_DISCARD;
}

bool AppWindow::onStart(const std::string &) { return theWindow.load() != nullptr; }

void AppWindow::onFinish(const std::string &url)
{
  // the last call of a fetch; the request frees itself after it
  std::lock_guard<std::mutex> l(fetchLock);
  // Once the destructor has swapped the list out, nothing is found here and the call changes
  // nothing.
  auto it = fetches.find(url);
  if (it != fetches.end())
    fetches.erase(it);
}

size_t AppWindow::runningFetches()
{
  std::lock_guard<std::mutex> l(fetchLock);
  return fetches.size();
}

void AppWindow::onData(const std::string &url, const IxBytes &body)
{
  // the engine belongs to the main thread: the reply goes there
  std::string bytes(body.begin(), body.end());
  // The task owns copies of the URL and the body, since it may run after the fetch and its buffers
  // are gone.
  platapp::Application::shared().performOnMainThread([this, url, bytes = std::move(bytes)] {
    // The order of the tests matters: members are reached only after this window is known to be
    // current, and the URL is used up only if an engine window can take the data. erase() returns
    // 0 when loadSkin has cleared the set, which drops the reply.
    if (theWindow != this || !engineWindow || !pendingUrls.erase(url))
      return;
    std::u16string u = utf8ToUtf16(url);
    SAPI()->SciterDataReady(engineWindow, u.c_str(), reinterpret_cast<const uint8_t *>(bytes.data()), unsigned(bytes.size()));
  });
}

bool AppWindow::fitSize()
{
  int cw = 0, ch = 0;
  getWindowContentSize(cw, ch);
  debug("Window size %dx%d", cw, ch);
  const ISciterAPI *api = SAPI();
  unsigned w = api->SciterGetMinWidth(engineWindow);
  unsigned h = api->SciterGetMinHeight(engineWindow, w);
  debug("Sciter content size %ux%u", w, h);
  if (int(w) == cw && int(h) == ch)
    return true;
  int sw = platapp::screen().width, sh = platapp::screen().height;
  int t = getWindowTitleBarHeight();
  // Centres the whole frame, title bar included. On a 1920x1080 screen, content of 800x600 under a
  // 30-pixel bar gives x = 560, y = (1080 - 600 - 30) / 2 = 225 and a frame of 800x630.
  int x = (sw - int(w)) / 2, y = (sh - int(h) - t) / 2;
  setWindowFrame(x, y, int(w), int(h) + t);
  debug("Reposition window to %dx%d", x, y);
  return true;
}

bool AppWindow::reload(bool sizeOnly)
{
  debug("Reloading...");
  // The data is remounted first so that the page and the scripts are read from the new mounts. The
  // scripts come last, when the page is already in place.
  remountData();
  if (sizeOnly)
    fitSize();
  else
    loadSkin(skin.c_str());
  reloadLauncherScripts();
  debug("Reload complete");
  return true;
}

HELEMENT AppWindow::findElement(const char *id)
{
  const ISciterAPI *api = SAPI();
  HELEMENT root = nullptr;
  // The root is held for the length of the query and released before returning; the element found
  // is handed out without a hold of its own. A null id skips the query and gives null.
  if (!engineWindow || api->SciterGetRootElement(engineWindow, &root) != SCDOM_OK || !root ||
      api->Sciter_UseElement(root) != SCDOM_OK)
    return nullptr;
  HELEMENT found = nullptr;
  if (id)
  {
    char selector[2048];
    snprintf(selector, sizeof(selector), "[id='%s']", id);
    api->SciterSelectElements(root, selector, take_first, &found);
  }
  api->Sciter_UnuseElement(root);
  return found;
}

void AppWindow::findElements(const char *text, std::vector<HELEMENT> &list)
{
  if (!text)
    text = "";
  if (plain_id(text))
  {
    if (HELEMENT he = findElement(text))
      list.push_back(he);
    else
      debug("DOM element %s not found", text);
    return;
  }
  const ISciterAPI *api = SAPI();
  HELEMENT root = nullptr;
  // The list is not cleared, so a caller may gather several results in it; the old size tells
  // whether this call added something.
  size_t before = list.size();
  if (engineWindow && api->SciterGetRootElement(engineWindow, &root) == SCDOM_OK && root)
    api->SciterSelectElements(root, text, collect_element, &list);
  if (list.size() == before)
    debug("No DOM elements matching selector %s", text);
}

void AppWindow::dumpDom(HELEMENT element, std::string &text, int depth)
{
  const ISciterAPI *api = SAPI();
  std::string tag;
  api->SciterGetElementTypeCB(element, receive_str, &tag);
  text += std::string(2 * depth, ' ') + "<" + tag;
  unsigned attrs = 0;
  api->SciterGetAttributeCount(element, &attrs);
  for (unsigned i = 0; i < attrs; i++)
  {
    std::string name, value;
    api->SciterGetNthAttributeNameCB(element, i, receive_str, &name);
    api->SciterGetNthAttributeValueCB(element, i, receive_wstr, &value);
    text += " " + name + "=\"" + value + "\"";
  }
  HNODE node = nullptr;
  unsigned count = 0;
  api->SciterNodeCastFromElement(element, &node);
  api->SciterNodeChildrenCount(node, &count);
  // The start tag is closed only now that the child count is known. Nodes other than text and
  // elements are counted but not written, so an element may show a start and an end tag with
  // nothing between them.
  text += count ? ">\n" : " />\n";
  for (unsigned i = 0; i < count; i++)
  {
    HNODE child = nullptr;
    unsigned type = 0;
    if (api->SciterNodeNthChild(node, i, &child) != SCDOM_OK)
      continue;
    api->SciterNodeType(child, &type);
    if (type == NT_TEXT)
    {
      std::string t;
      api->SciterNodeGetText(child, receive_wstr, &t);
      t = IxStr::trim(t);
      // Each level indents by 2 spaces: at depth 1 the tag has 2 and its text 4. Text that is
      // empty after trimming is left out.
      if (!t.empty())
        text += std::string(2 * depth + 2, ' ') + t + "\n";
    }
    else if (type == NT_ELEMENT)
    {
      HELEMENT e = nullptr;
      if (api->SciterNodeCastToElement(child, &e) == SCDOM_OK)
        dumpDom(e, text, depth + 1);
    }
  }
  if (count)
  {
    text += std::string(2 * depth, ' ') + "</" + tag + ">\n";
  }
}

void AppWindow::getDomText(std::vector<uint8_t> &out)
{
  // Cleared first, so an empty result means that there was no page to dump.
  out.clear();
  HELEMENT root = nullptr;
  if (!engineWindow || SAPI()->SciterGetRootElement(engineWindow, &root) != SCDOM_OK || !root)
    return;
  std::string text;
  text.reserve(1 << 20);
  dumpDom(root, text, 0);
  out.assign(text.begin(), text.end());
}

void setCaption(const char *text)
{
  // Null or empty text keeps the present title.
  if (text && *text)
    setWindowTitle(text);
}
