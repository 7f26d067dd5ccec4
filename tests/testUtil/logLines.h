#pragma once
// Engine log lines collected from any thread, for assertions on what was logged.
// Lines still go on to the log outputs unless the capture swallows them.
#include "engine2/base/debugLog.h"
#include "engine2/base/typedFormat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil
{
// One capture at a time: the hook takes no context, so the lines are kept in one store.
class LogLines
{
public:
  explicit LogLines(bool swallow = false)
  {
    clear();
    swallowing() = swallow;
    prev = set_log_hook(hook);
  }
  ~LogLines() { set_log_hook(prev); }
  LogLines(const LogLines &) = delete;
  LogLines &operator=(const LogLines &) = delete;

  static std::vector<std::string> lines()
  {
    std::lock_guard<std::mutex> l(lock());
    return store();
  }
  static void clear()
  {
    std::lock_guard<std::mutex> l(lock());
    store().clear();
  }
  // Lines equal to TEXT.
  static size_t count(const std::string &text)
  {
    std::lock_guard<std::mutex> l(lock());
    return size_t(std::count(store().begin(), store().end(), text));
  }
  static bool has(const std::string &text) { return count(text) > 0; }
  static bool contains(const std::string &part)
  {
    std::lock_guard<std::mutex> l(lock());
    for (const std::string &s : store())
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
  // Waits up to MS milliseconds for N lines equal to TEXT (or more).
  static bool waitForCount(const std::string &text, size_t n, int ms = 120000)
  {
    for (int waited = 0; waited < ms; waited += 10)
    {
      if (count(text) >= n)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count(text) >= n;
  }

private:
  log_hook_t prev = nullptr;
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
  static std::atomic<bool> &swallowing()
  {
    static std::atomic<bool> b{false};
    return b;
  }
  static int hook(int, const char *fmt, const FmtArg *args, int count, const char *, int)
  {
    char buf[4096];
    format_typed(buf, sizeof(buf), fmt, args, count);
    std::lock_guard<std::mutex> l(lock());
    store().push_back(buf);
    return swallowing() ? 1 : 0;
  }
};
} // namespace testutil
