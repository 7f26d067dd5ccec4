#pragma once
// Engine log lines of the launcher collected from any thread (requests and workers log off the main thread).
#include "engine2/base/debugLog.h"
#include "engine2/base/typedFormat.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace launcher_test
{
class LogLines
{
public:
  LogLines()
  {
    std::lock_guard<std::mutex> l(lock());
    store().clear();
    prev = set_log_hook(hook);
  }
  ~LogLines() { set_log_hook(prev); }

  static std::vector<std::string> lines()
  {
    std::lock_guard<std::mutex> l(lock());
    return store();
  }
  // Lines equal to TEXT.
  static size_t count(const std::string &text)
  {
    size_t n = 0;
    for (const std::string &s : lines())
      n += s == text;
    return n;
  }
  static bool has(const std::string &text) { return count(text) > 0; }
  static bool contains(const std::string &part)
  {
    for (const std::string &s : lines())
      if (s.find(part) != std::string::npos)
        return true;
    return false;
  }
  // Waits up to MS milliseconds for a line equal to TEXT.
  static bool waitFor(const std::string &text, int ms = 10000)
  {
    for (int waited = 0; waited < ms; waited += 10)
    {
      if (has(text))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return has(text);
  }

private:
  log_hook_t prev;
  static std::mutex &lock()
  {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &store()
  {
    static std::vector<std::string> v;
    return v;
  }
  static int hook(int, const char *fmt, const FmtArg *args, int count, const char *, int)
  {
    char buf[4096];
    format_typed(buf, sizeof(buf), fmt, args, count);
    std::lock_guard<std::mutex> l(lock());
    store().push_back(buf);
    return 1;
  }
};
} // namespace launcher_test
