#pragma once
// Engine log lines collected from any thread, for assertions on what was logged.
// Lines still go on to the log outputs.
#include "engine2/base/debugLog.h"
#include "engine2/base/typedFormat.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace testutil
{
// One capture at a time: the hook takes no context, so the lines are kept in one store.
class LogLines
{
public:
  LogLines()
  {
    clear();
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
  static int hook(int, const char *fmt, const FmtArg *args, int count, const char *, int)
  {
    char buf[4096];
    format_typed(buf, sizeof(buf), fmt, args, count);
    std::lock_guard<std::mutex> l(lock());
    store().push_back(buf);
    return 0;
  }
};
} // namespace testutil
