#pragma once
// Collects engine log lines for assertions, formatted as the log would write them.
#include "engine2/base/typedFormat.h"
#include "engine2/base/debugLog.h"
#include <string>
#include <vector>

namespace engine_test
{
inline std::vector<std::string> g_lines;

inline bool g_swallow = false;

inline int line_hook(int, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  char buf[4096];
  format_typed(buf, sizeof(buf), fmt, args, count);
  g_lines.push_back(buf);
  return g_swallow ? 1 : 0;
}

struct LogCapture
{
  log_hook_t prev;
  // swallow: captured lines do not go on to the log outputs
  explicit LogCapture(bool swallow = false)
  {
    g_swallow = swallow;
    g_lines.clear();
    prev = set_log_hook(line_hook);
  }
  ~LogCapture() { set_log_hook(prev); }
  bool has(const std::string &s) const
  {
    for (auto &l : g_lines)
      if (l.find(s) != std::string::npos)
        return true;
    return false;
  }
};
} // namespace engine_test
