// Lines of the control FIFO as a test driver could write them: each line of the input runs as one
// command. Beyond "no crash": a registered command gets its argument text trimmed and whole, a key
// command that is accepted posts one key-down and one key-up event of the same character, and an
// unknown or refused command is reported once.
#include "platform/app/platformApp.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
[[noreturn]] void fail(const char *what, const std::string &line)
{
  fprintf(stderr, "CONTROL LINE CHECK FAILED: %s: \"%s\"\n", what, line.c_str());
  abort();
}

std::string lastArgs;
int handled = 0, reports = 0;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void setUp()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  platapp::registerControlCommand("echo", [](const std::string &args) {
    lastArgs = args;
    handled++;
  });
  platapp::setReportHook([](const char *) { reports++; });
}

void runLine(const std::string &line)
{
  platapp::Application &app = platapp::Application::shared();
  lastArgs = "(none)";
  handled = reports = 0;
  bool ok = platapp::runControlCommand(line);
  std::vector<platapp::Event> events;
  platapp::Event e;
  while (app.nextEvent(e))
    events.push_back(e);

  size_t b = line.find_first_not_of(" \t\r\n");
  std::string cmd;
  if (b != std::string::npos)
  {
    std::string t = line.substr(b, line.find_last_not_of(" \t\r\n") - b + 1);
    cmd = t.substr(0, t.find_first_of(" \t"));
  }
  if (!ok && reports != 1)
    fail("a refused command was not reported once", line);
  if (ok && reports != 0)
    fail("an accepted command was reported", line);
  if (cmd == "echo")
  {
    if (!ok || handled != 1)
      fail("the registered command did not run once", line);
    if (!lastArgs.empty() && (blank(lastArgs.front()) || blank(lastArgs.back())))
      fail("the argument text is not trimmed", line);
    if (line.find(lastArgs) == std::string::npos)
      fail("the argument text is not the line's", line);
  }
  else if (handled)
    fail("the registered command ran for another word", line);
  if (cmd == "key" && ok)
  {
    if (events.size() != 2 || events[0].type != platapp::EVENT_KEY_DOWN || events[1].type != platapp::EVENT_KEY_UP ||
        events[0].characters.size() != 1 || events[0].characters != events[1].characters ||
        events[0].modifierFlags != events[1].modifierFlags)
      fail("an accepted key command did not post one down and one up of its key", line);
  }
  else if (!events.empty())
    fail("a command other than key posted events", line);
  app.resetForTests(); // "quit" asks for termination; the next line starts afresh
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  setUp();
  std::string text((const char *)data, size);
  size_t start = 0;
  while (start <= text.size())
  {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.find('\0') == std::string::npos)
      runLine(line);
    if (nl == std::string::npos)
      break;
    start = nl + 1;
  }
  return 0;
}
