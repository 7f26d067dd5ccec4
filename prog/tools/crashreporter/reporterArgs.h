#pragma once
// The crash reporter's command line: the options the crash-report client writes, in their fixed
// order, each followed by its value, then optionally "--" and the crashed program's own command
// line; and the report recorded from it.
#include <cstdint>
#include <string>
#include <vector>

namespace crashreporter
{
enum class Count
{
  Always,   // exactly once
  Optional, // at most once
  Repeated, // any number of times
};

struct OptionRow
{
  const char *name;
  Count count;
};

// The order of the crash-report client's command line.
extern const OptionRow OPTIONS[];
extern const size_t OPTION_COUNT;

struct Args
{
  // Per row of OPTIONS, the values given, in order.
  std::vector<std::vector<std::string>> values;
  bool hasRest = false;
  std::vector<std::string> rest;
  // The dump folder as given, with a "/" at its end.
  std::string dumpDir;

  // The first value of the option NAME; "" when it was not given.
  const std::string &value(const char *name) const;
};

// Reads ARGV[1..ARGC) into OUT and checks the values. Empty when they are usable, else the
// sentence of the usage error.
std::string readArgs(int argc, const char *const *argv, Args &out);

// The report: the whole argument vector, the options by name, the dump's path and size.
std::string reportJson(int argc, const char *const *argv, const Args &args, const std::string &dumpPath, uint64_t dumpSize);
} // namespace crashreporter
