#pragma once
// What tests that start one of our programs as a child share: its argument vector, and the bound of
// its resident size that tells a bounded read from one that takes a whole hostile input in.
#include <string>
#include <vector>

namespace testutil
{
// ARGS as execv takes them, ended by a null; the pointers are into ARGS, which must outlive the result.
inline std::vector<char *> argvOf(const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory and its quarantine of freed blocks add to every process's resident
// size: the bound still catches a read that takes the whole input in, or memory that grows without limit.
constexpr long BOUNDED_RSS_KIB = 200 * 1024;
#else
constexpr long BOUNDED_RSS_KIB = 100 * 1024;
#endif
} // namespace testutil
