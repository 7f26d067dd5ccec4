#pragma once
// Deeply nested texts for the depth bounds of the readers of outside input: each must answer
// every one of these with a value or a clean error, never by reading past its buffer or
// running off the native stack.
#include <string>

namespace testutil
{
struct DeepCase
{
  const char *name;
  int levels;
  bool closed;
};

inline constexpr DeepCase DEEP_CASES[] = {
  {"600 levels", 600, true},
  {"10,000 levels", 10000, true},
  {"100,000 levels", 100000, true},
  {"100,000 levels, unclosed", 100000, false},
};

// OPEN repeated c.levels times, then LEAF, then CLOSE as often when the case is closed.
inline std::string nestedText(const std::string &open, const std::string &leaf, const std::string &close, const DeepCase &c)
{
  std::string s;
  s.reserve((open.size() + close.size()) * size_t(c.levels) + leaf.size());
  for (int i = 0; i < c.levels; i++)
    s += open;
  s += leaf;
  if (c.closed)
    for (int i = 0; i < c.levels; i++)
      s += close;
  return s;
}
} // namespace testutil
