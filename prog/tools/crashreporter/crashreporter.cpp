// The crash reporter the launcher starts after writing a dump: it checks the
// command line the crash-report client builds and records it, with the dump's
// size, in "<dump_dir><dump_id>.report.json" beside the dump.
// The options come in one fixed order, each followed by its value; the
// dump id names a file inside dump_dir and may never lead out of it.
// Exit status: 0 report written, 1 dump missing or report not written, 2 bad usage.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace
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
const OptionRow kOptions[] = {
  {"--Version", Count::Always},      {"--ProductName", Count::Always}, {"--BuildID", Count::Always},
  {"--StartupTime", Count::Always},  {"--ReleaseChannel", Count::Always}, {"--Comments", Count::Optional},
  {"--Hang", Count::Always},         {"--lang", Count::Always},        {"--log", Count::Always},
  {"--silent", Count::Always},       {"--dump_id", Count::Always},     {"--dump_dir", Count::Always},
  {"--url", Count::Repeated},        {"--useragent", Count::Always},   {"--crashtype", Count::Always},
  {"--systemid", Count::Optional},   {"--env", Count::Optional},       {"--uid", Count::Always},
  {"--file", Count::Repeated},
};
constexpr size_t kOptionCount = sizeof(kOptions) / sizeof(kOptions[0]);

int usage(FILE *out)
{
  fprintf(out,
          "usage: crashreporter --Version V --ProductName P --BuildID B --StartupTime T\n"
          "         --ReleaseChannel C [--Comments TEXT] --Hang 0|1 --lang L --log FILE\n"
          "         --silent 0|1 --dump_id ID --dump_dir DIR [--url URL]... --useragent UA\n"
          "         --crashtype TYPE [--systemid ID] [--env ENV] --uid N [--file FILE]...\n"
          "         [-- ARG...]\n"
          "Checks a crash report's command line (options in this order, each with its\n"
          "value) and writes DIR/ID.report.json with the arguments, the options and the\n"
          "size of the dump DIR/ID.dmp.\n");
  return out == stdout ? 0 : 2;
}

int usageError(const char *fmt, const char *a, const char *b = "")
{
  fprintf(stderr, "crashreporter: ");
  fprintf(stderr, fmt, a, b);
  fprintf(stderr, "\n");
  return usage(stderr);
}

bool isFlag(const std::string &v) { return v == "0" || v == "1"; }

bool isDecimal(const std::string &v)
{
  if (v.empty() || v.size() > 20)
    return false;
  for (char c : v)
    if (c < '0' || c > '9')
      return false;
  // Beyond 18446744073709551615 a 64-bit id cannot be meant.
  return v.size() < 20 || v <= "18446744073709551615";
}

// A dump id names one file in the dump folder: no separators, no dot names.
bool isSafeDumpId(const std::string &v)
{
  return !v.empty() && v != "." && v != ".." && v.find('/') == std::string::npos;
}

void appendJsonString(std::string &out, const std::string &s)
{
  out += '"';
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

struct Parsed
{
  std::vector<std::string> values[kOptionCount];
  bool hasRest = false;
  std::vector<std::string> rest;
};

const std::string &value(const Parsed &p, const char *name)
{
  for (size_t i = 0; i < kOptionCount; i++)
    if (!strcmp(kOptions[i].name, name))
      return p.values[i].front();
  static const std::string none;
  return none;
}
} // namespace

int main(int argc, char **argv)
{
  if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")))
    return usage(stdout);

  Parsed p;
  int i = 1;
  for (size_t row = 0; row < kOptionCount; row++)
  {
    const OptionRow &opt = kOptions[row];
    while (i < argc && !strcmp(argv[i], opt.name))
    {
      if (i + 1 >= argc)
        return usageError("option %s needs a value", opt.name);
      if (opt.count != Count::Repeated && !p.values[row].empty())
        return usageError("option %s given twice", opt.name);
      p.values[row].push_back(argv[i + 1]);
      i += 2;
    }
    if (opt.count == Count::Always && p.values[row].empty())
    {
      if (i < argc)
        return usageError("expected %s, found %s", opt.name, argv[i]);
      return usageError("missing option %s", opt.name);
    }
  }
  if (i < argc)
  {
    if (strcmp(argv[i], "--"))
    {
      for (size_t row = 0; row < kOptionCount; row++)
        if (!strcmp(argv[i], kOptions[row].name))
          return usageError("option %s out of order", argv[i]);
      return argv[i][0] == '-' ? usageError("unknown option: %s", argv[i])
                               : usageError("extra argument: %s", argv[i]);
    }
    p.hasRest = true;
    for (i++; i < argc; i++)
      p.rest.push_back(argv[i]);
  }

  const char *flags[] = {"--Hang", "--silent"};
  for (const char *f : flags)
    if (!isFlag(value(p, f)))
      return usageError("option %s takes 0 or 1, not \"%s\"", f, value(p, f).c_str());
  if (!isDecimal(value(p, "--uid")))
    return usageError("option --uid takes a decimal number, not \"%s\"", value(p, "--uid").c_str());
  const std::string &dumpId = value(p, "--dump_id");
  if (!isSafeDumpId(dumpId))
    return usageError("option --dump_id must name a file, not \"%s\"", dumpId.c_str());
  std::string dumpDir = value(p, "--dump_dir");
  if (dumpDir.empty())
    return usageError("option --dump_dir must not be empty%s", "");
  if (dumpDir.back() != '/')
    dumpDir += '/';

  std::string dumpPath = dumpDir + dumpId + ".dmp";
  struct stat st;
  if (stat(dumpPath.c_str(), &st) != 0)
  {
    fprintf(stderr, "crashreporter: cannot read the dump %s: %s\n", dumpPath.c_str(), strerror(errno));
    return 1;
  }
  if (!S_ISREG(st.st_mode))
  {
    fprintf(stderr, "crashreporter: the dump %s is not a regular file\n", dumpPath.c_str());
    return 1;
  }

  std::string json = "{\n  \"argv\": ";
  appendJsonArray(json, std::vector<std::string>(argv, argv + argc));
  json += ",\n  \"options\": {";
  bool first = true;
  for (size_t row = 0; row < kOptionCount; row++)
  {
    if (p.values[row].empty())
      continue;
    json += first ? "\n    " : ",\n    ";
    first = false;
    appendJsonString(json, kOptions[row].name + 2);
    json += ": ";
    if (kOptions[row].count == Count::Repeated)
      appendJsonArray(json, p.values[row]);
    else
      appendJsonString(json, p.values[row].front());
  }
  if (p.hasRest)
  {
    json += first ? "\n    " : ",\n    ";
    json += "\"commandLine\": ";
    appendJsonArray(json, p.rest);
  }
  json += "\n  },\n  \"dump\": ";
  appendJsonString(json, dumpPath);
  json += ",\n  \"dump_size\": " + std::to_string((unsigned long long)st.st_size) + "\n}\n";

  // Written beside and renamed, so a reader never sees half a report.
  std::string reportPath = dumpDir + dumpId + ".report.json";
  std::string tmpPath = reportPath + ".tmp";
  FILE *f = fopen(tmpPath.c_str(), "wb");
  if (!f)
  {
    fprintf(stderr, "crashreporter: cannot write the report %s: %s\n", reportPath.c_str(), strerror(errno));
    return 1;
  }
  bool ok = fwrite(json.data(), 1, json.size(), f) == json.size();
  ok = (fclose(f) == 0) && ok;
  if (!ok || rename(tmpPath.c_str(), reportPath.c_str()) != 0)
  {
    int err = errno;
    remove(tmpPath.c_str());
    fprintf(stderr, "crashreporter: cannot write the report %s: %s\n", reportPath.c_str(), strerror(err));
    return 1;
  }
  return 0;
}
