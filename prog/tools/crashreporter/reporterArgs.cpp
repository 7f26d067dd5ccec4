// The crash reporter's command line in its fixed order, and the report read from it. A dump id names
// one file inside the dump folder: no separators, no dot names.
#include "tools/crashreporter/reporterArgs.h"

#include <cstdio>
#include <cstring>

namespace crashreporter
{
// Reads a command line whose options must follow the order of this table, checks it and turns it
// into a JSON report. readArgs walks the table and the arguments side by side and stores the
// values under the row number of their option; Args::value and reportJson go by the same row
// numbers, so the table ties parsing, look-up and output together. Args is fit for use only after
// readArgs has returned an empty string, since an error leaves it partly filled.
const OptionRow OPTIONS[] = {
  {"--Version", Count::Always},
  {"--ProductName", Count::Always},
  {"--BuildID", Count::Always},
  {"--StartupTime", Count::Always},
  {"--ReleaseChannel", Count::Always},
  {"--Comments", Count::Optional},
  {"--Hang", Count::Always},
  {"--lang", Count::Always},
  {"--log", Count::Always},
  {"--silent", Count::Always},
  {"--dump_id", Count::Always},
  {"--dump_dir", Count::Always},
  {"--url", Count::Repeated},
  {"--useragent", Count::Always},
  {"--crashtype", Count::Always},
  {"--systemid", Count::Optional},
  {"--env", Count::Optional},
  {"--uid", Count::Always},
  {"--file", Count::Repeated},
};
const size_t OPTION_COUNT = sizeof(OPTIONS) / sizeof(OPTIONS[0]);

namespace
{
bool isFlag(const std::string &v) { return v == "0" || v == "1"; }

bool isDecimal(const std::string &v)
{
  if (v.empty() || v.size() > 20)
    return false;
  // Only digits pass, so a sign or a space is refused. At exactly 20 characters comparing the
  // strings gives the same order as comparing the numbers, which avoids an overflow.
  for (char c : v)
    if (c < '0' || c > '9')
      return false;
  // Beyond 18446744073709551615 a 64-bit id cannot be meant.
  return v.size() < 20 || v <= "18446744073709551615";
}

// A dump id names one file in the dump folder: no separators, no dot names.
bool isSafeDumpId(const std::string &v) { return !v.empty() && v != "." && v != ".." && v.find('/') == std::string::npos; }

void appendJsonString(std::string &out, const std::string &s)
{
  out += '"';
  // The bytes are taken as unsigned: as signed char, those from 0x80 up would be negative, fall
  // below 0x20 and be escaped. They are copied unchanged instead.
  for (unsigned char c : s)
  {
    switch (c)
    {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
        {
          char buf[8];
          snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        }
        else
          out += char(c);
    }
  }
  out += '"';
}

void appendJsonArray(std::string &out, const std::vector<std::string> &items)
{
  out += '[';
  for (size_t i = 0; i < items.size(); i++)
  {
    if (i)
      out += ", ";
    appendJsonString(out, items[i]);
  }
  out += ']';
}
} // namespace

const std::string &Args::value(const char *name) const
{
  // The bound on values.size() lets this work on an Args that was never filled. The reference
  // points into values or to the static empty string, so it must not be kept past a change of the
  // Args.
  for (size_t i = 0; i < OPTION_COUNT && i < values.size(); i++)
    if (!strcmp(OPTIONS[i].name, name) && !values[i].empty())
      return values[i].front();
  static const std::string none;
  return none;
}

std::string readArgs(int argc, const char *const *argv, Args &p)
{
  // Starting from a fresh Args keeps values of an earlier call out of this one.
  p = Args();
  p.values.resize(OPTION_COUNT);
  int i = 1;
  for (size_t row = 0; row < OPTION_COUNT; row++)
  {
    const OptionRow &opt = OPTIONS[row];
    // A loop rather than a single test, so that a second copy of a single option is told as "given
    // twice" here. When the word is not this row's option, i stays put and the next row tries it.
    while (i < argc && !strcmp(argv[i], opt.name))
    {
      if (i + 1 >= argc)
        return std::string("option ") + opt.name + " needs a value";
      if (opt.count != Count::Repeated && !p.values[row].empty())
        return std::string("option ") + opt.name + " given twice";
      // The next word is taken as the value whatever it looks like: "--Comments --Hang" stores
      // "--Hang" as the comment.
      p.values[row].push_back(argv[i + 1]);
      i += 2;
    }
    if (opt.count == Count::Always && p.values[row].empty())
    {
      if (i < argc)
        return std::string("expected ") + opt.name + ", found " + argv[i];
      return std::string("missing option ") + opt.name;
    }
  }
  if (i < argc)
  {
    if (strcmp(argv[i], "--"))
    {
      // A known option left over here belongs to a row already passed, for example --env after
      // --uid.
      for (size_t row = 0; row < OPTION_COUNT; row++)
        if (!strcmp(argv[i], OPTIONS[row].name))
          return std::string("option ") + argv[i] + " out of order";
      return (argv[i][0] == '-' ? "unknown option: " : "extra argument: ") + std::string(argv[i]);
    }
    // Kept apart from rest, so that a bare "--" still gives an empty commandLine array in the
    // report.
    p.hasRest = true;
    for (i++; i < argc; i++)
      p.rest.push_back(argv[i]);
  }

  for (const char *f : {"--Hang", "--silent"})
    if (!isFlag(p.value(f)))
      return std::string("option ") + f + " takes 0 or 1, not \"" + p.value(f) + "\"";
  if (!isDecimal(p.value("--uid")))
    return "option --uid takes a decimal number, not \"" + p.value("--uid") + "\"";
  if (!isSafeDumpId(p.value("--dump_id")))
    return "option --dump_id must name a file, not \"" + p.value("--dump_id") + "\"";
  p.dumpDir = p.value("--dump_dir");
  if (p.dumpDir.empty())
    return "option --dump_dir must not be empty";
  // "dumps" becomes "dumps/" and "/" stays as it is, so callers can append a file name directly.
  if (p.dumpDir.back() != '/')
    p.dumpDir += '/';
  return std::string();
}

std::string reportJson(int argc, const char *const *argv, const Args &p, const std::string &dumpPath, uint64_t dumpSize)
{
  std::string json = "{\n  \"argv\": ";
  appendJsonArray(json, std::vector<std::string>(argv, argv + argc));
  json += ",\n  \"options\": {";
  bool first = true;
  for (size_t row = 0; row < OPTION_COUNT && row < p.values.size(); row++)
  {
    if (p.values[row].empty())
      continue;
    json += first ? "\n    " : ",\n    ";
    first = false;
    // Skips the leading dashes: "--BuildID" is written as "BuildID".
    appendJsonString(json, OPTIONS[row].name + 2);
    json += ": ";
    // A repeatable option is an array even with one value, so a reader of the report finds one
    // type per key.
    if (OPTIONS[row].count == Count::Repeated)
      appendJsonArray(json, p.values[row]);
    else
      appendJsonString(json, p.values[row].front());
  }
  if (p.hasRest)
  {
    // first is carried over from the options, so the comma is right even when none of them was
    // written.
    json += first ? "\n    " : ",\n    ";
    json += "\"commandLine\": ";
    appendJsonArray(json, p.rest);
  }
  json += "\n  },\n  \"dump\": ";
  appendJsonString(json, dumpPath);
  json += ",\n  \"dump_size\": " + std::to_string((unsigned long long)dumpSize) + "\n}\n";
  return json;
}
} // namespace crashreporter
