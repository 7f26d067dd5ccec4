#pragma once
// Sanitizer reports in a child's standard error: such a child is a fault whatever its exit.
#include <algorithm>
#include <string>

namespace testutil
{
// Where the first report in ERR begins (the start of its line), or npos.
inline size_t sanitizerReportStart(const std::string &err)
{
  size_t first = std::string::npos;
  for (const char *mark :
    {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "ERROR: MemorySanitizer"})
    first = std::min(first, err.find(mark));
  if (first == std::string::npos)
    return first;
  size_t line = err.rfind('\n', first);
  return line == std::string::npos ? 0 : line + 1;
}

inline bool hasSanitizerReport(const std::string &err) { return sanitizerReportStart(err) != std::string::npos; }
} // namespace testutil
