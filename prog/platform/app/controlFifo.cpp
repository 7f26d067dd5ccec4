// The control FIFO of headless runs: a reader thread turns lines into main-thread work.
#include "platform/app/platformApp.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platapp
{
namespace
{
// Runs text commands sent to a process through a named pipe. The reader thread only collects bytes
// and cuts them into lines; each line is queued with performOnMainThread, and runControlCommand
// executes it there. Built-in commands are tried first, then the handlers registered by other
// modules, whose map this mutex guards. Starting and stopping are paired: a second pipe wakes the
// thread so that it can be joined before its descriptors are closed.
std::mutex handlersLock;
// Built on first use, so commands can be registered during static initialization. Hold
// handlersLock while using the map.
std::map<std::string, ControlHandler> &handlers()
{
  static std::map<std::string, ControlHandler> h;
  return h;
}
// While this is null, reports are dropped.
ReportHook reportHook = nullptr;

// What the thread needs while it runs. Writing to wakePipe[1] makes the thread, which polls
// wakePipe[0], return.
struct FifoReader
{
  std::thread thread;
  int fd = -1;
  int wakePipe[2] = {-1, -1};
};
// Non-null while a reader is running; this is what keeps a second one from starting.
FifoReader *reader = nullptr;

void report(const std::string &text)
{
  if (reportHook)
    reportHook(text.c_str());
}

// Also drops '\r', so lines ending in CRLF work.
std::string trim(const std::string &s)
{
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos)
    return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// One UTF-8 character at the start of S; 0 when S is empty or not UTF-8.
char32_t firstChar(const std::string &s)
{
  if (s.empty())
    return 0;
  unsigned char c = s[0];
  if (c < 0x80)
    return c;
  // The lead byte gives the number of bytes that follow; 0x80 to 0xBF can't start a character and
  // give -1.
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (n < 0 || s.size() < size_t(n + 1))
    return 0;
  // The shift keeps the payload bits of the lead byte: 5, 4 or 3 of them for n of 1, 2 or 3. For
  // bytes C3 A9, C3 gives 3, and (3 << 6) | 0x29 is 0xE9.
  char32_t v = c & (0x3F >> n);
  for (int i = 1; i <= n; i++)
    v = (v << 6) | (char32_t(s[i]) & 0x3F);
  return v;
}

// Words may be separated by '+', comma, space or tab and are compared without case. "Shift+cmd"
// sets MOD_SHIFT and MOD_COMMAND; empty text gives 0 and succeeds. After a false result mods may
// be partly filled.
bool parseMods(const std::string &text, uint32_t &mods)
{
  mods = 0;
  std::string word;
  auto flush = [&]() {
    // Adjacent separators, as in "cmd + shift", leave empty words, which are accepted.
    if (word.empty())
      return true;
    std::string w;
    for (char c : word)
      w += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    word.clear();
    // Control and command names set the same flag, so "ctrl" triggers the menu's command
    // shortcuts.
    if (w == "cmd" || w == "command" || w == "ctrl" || w == "control")
      mods |= MOD_COMMAND;
    else if (w == "shift")
      mods |= MOD_SHIFT;
    else if (w == "alt" || w == "option" || w == "opt")
      mods |= MOD_OPTION;
    else if (w == "fn")
      mods |= MOD_FUNCTION;
    else
      return false;
    return true;
  };
  for (char c : text)
  {
    if (c == '+' || c == ' ' || c == '\t' || c == ',')
    {
      if (!flush())
        return false;
    }
    else
      word += c;
  }
  // The last word has no separator after it and is still waiting here.
  return flush();
}

bool keyCommand(const std::string &args)
{
  // "key CHAR [MODS]"; "F5" names the function key of the menu.
  std::string a = trim(args);
  if (a.empty())
    return false;
  size_t sp = a.find_first_of(" \t");
  std::string keyText = sp == std::string::npos ? a : a.substr(0, sp);
  std::string modText = sp == std::string::npos ? std::string() : trim(a.substr(sp + 1));
  Event e;
  e.type = EVENT_KEY_DOWN;
  char32_t ch = (keyText == "F5" || keyText == "f5") ? KEY_F5 : firstChar(keyText);
  // Both parts are checked before anything is posted, so a bad modifier doesn't leave a half-sent
  // key press.
  if (!ch || !parseMods(modText, e.modifierFlags))
    return false;
  e.characters = std::u32string(1, ch);
  Application::shared().postEvent(e);
  // The release carries the same character and modifiers and is queued right after the press.
  Event up = e;
  up.type = EVENT_KEY_UP;
  Application::shared().postEvent(up);
  return true;
}
} // namespace

void setReportHook(ReportHook hook) { reportHook = hook; }

// A later registration under the same name replaces the earlier one. "quit", "menu" and "key" are
// handled before the map is searched, so a handler under those names isn't reached.
void registerControlCommand(const std::string &name, ControlHandler handler)
{
  std::lock_guard<std::mutex> l(handlersLock);
  handlers()[name] = std::move(handler);
}

// Returns whether the command was recognised and accepted; an empty line counts as success. For
// registered handlers true means that one was called, since they report no result.
bool runControlCommand(const std::string &line)
{
  std::string l = trim(line);
  if (l.empty())
    return true;
  size_t sp = l.find_first_of(" \t");
  std::string cmd = sp == std::string::npos ? l : l.substr(0, sp);
  std::string args = sp == std::string::npos ? std::string() : trim(l.substr(sp + 1));
  Application &app = Application::shared();
  if (cmd == "quit")
  {
    app.requestTerminate();
    return true;
  }
  if (cmd == "menu")
  {
    const MenuItem *it = app.mainMenu() ? app.mainMenu()->findByTitle(args) : nullptr;
    if (!it || it->action.empty())
    {
      report("Control: no menu item \"" + args + "\"");
      return false;
    }
    // Copied because the action may replace the menu that owns the item.
    std::string action = it->action;
    return app.sendAction(action);
  }
  if (cmd == "key")
  {
    if (keyCommand(args))
      return true;
    report("Control: bad key command \"" + l + "\"");
    return false;
  }
  ControlHandler h;
  {
    // The handler is copied out and called after the lock is released. It may then register
    // commands itself, which would deadlock on this mutex otherwise.
    std::lock_guard<std::mutex> g(handlersLock);
    auto f = handlers().find(cmd);
    if (f != handlers().end())
      h = f->second;
  }
  if (!h)
  {
    report("Control: unknown command \"" + l + "\"");
    return false;
  }
  h(args);
  return true;
}

static void readerBody(FifoReader *r)
{
  // Keeps an unfinished line between reads: "qu" followed by "it\n" gives one "quit".
  std::string buf;
  char chunk[512];
  for (;;)
  {
    pollfd fds[2] = {{r->fd, POLLIN, 0}, {r->wakePipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0)
    {
      if (errno == EINTR)
        continue;
      return;
    }
    // The wake pipe is looked at first, so a stop request wins over input still waiting in the
    // FIFO.
    if (fds[1].revents)
      return;
    if (!(fds[0].revents & (POLLIN | POLLHUP)))
      continue;
    ssize_t n = read(r->fd, chunk, sizeof(chunk));
    if (n <= 0)
    {
      if (n < 0 && errno == EINTR)
        continue;
      // The FIFO is held open for writing too, so no reader ever sees end of file.
      if (n < 0)
        return;
      continue;
    }
    buf.append(chunk, size_t(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos)
    {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // The line is captured by value, because it runs later on another thread while this loop
      // goes on changing its buffer.
      Application::shared().performOnMainThread([line]() { runControlCommand(line); });
    }
  }
}

// Tests the path without opening it or starting a thread. *error is written in both cases and is
// empty on success.
bool checkControlFifo(const std::string &fifo, std::string *error)
{
  struct stat st;
  std::string why;
  if (stat(fifo.c_str(), &st) != 0)
    why = fifo + " can't be opened (" + strerror(errno) + ")";
  else if (!S_ISFIFO(st.st_mode))
    why = fifo + " is not a FIFO";
  else if (access(fifo.c_str(), R_OK | W_OK) != 0)
    why = fifo + " can't be opened (" + strerror(errno) + ")";
  if (error)
    *error = why;
  return why.empty();
}

bool startControlFifo(const std::string &fifo, std::string *error)
{
  // Already running: the current reader stays and *error is left alone.
  if (reader)
    return false;
  // Read and write: the FIFO never reports end of file between two writers.
  int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  std::string why;
  struct stat st;
  if (fd < 0)
    why = fifo + " can't be opened (" + strerror(errno) + ")";
  else if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
    why = fifo + " is not a FIFO"; // a plain file would read as an end of file without end
  if (!why.empty())
  {
    if (fd >= 0)
      close(fd);
    report("Control: " + why);
    if (error)
      *error = why;
    return false;
  }
  FifoReader *r = new FifoReader;
  r->fd = fd;
  if (pipe2(r->wakePipe, O_CLOEXEC) != 0)
  {
    close(fd);
    delete r;
    return false;
  }
  // The thread uses fd and wakePipe at once, so both are set before it starts.
  r->thread = std::thread(readerBody, r);
  reader = r;
  return true;
}

// Does nothing when no reader runs. Lines already queued for the main thread are still executed
// later. It must not be called from the reader thread, which can't join itself.
void stopControlFifo()
{
  if (!reader)
    return;
  char c = 1;
  (void)!write(reader->wakePipe[1], &c, 1);
  // Join before closing: the thread may still be polling these descriptors, and a closed number
  // could be reused for another file.
  reader->thread.join();
  close(reader->fd);
  close(reader->wakePipe[0]);
  close(reader->wakePipe[1]);
  delete reader;
  reader = nullptr;
}
} // namespace platapp
