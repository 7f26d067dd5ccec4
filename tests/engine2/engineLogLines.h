#pragma once
// Collects engine log lines for assertions, with text arguments filled into
// their "%s" places (enough for the lines the tests check).
#include <osApiWrappers/debugLog.h>
#include <string>
#include <vector>

namespace engine_test
{
inline std::vector<std::string> g_lines;

inline int line_hook(int, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  std::string f = fmt;
  for (int i = 0; i < count; i++)
  {
    size_t p = f.find("%s");
    if (p == std::string::npos)
      break;
    f.replace(p, 2, args[i].kind == FmtArg::TYPE_STR && args[i].value.s ? args[i].value.s : "?");
  }
  g_lines.push_back(f);
  return 0;
}

struct LogCapture
{
  log_hook_t prev;
  LogCapture()
  {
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
