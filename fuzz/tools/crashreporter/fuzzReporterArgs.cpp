// The crash reporter's command line as any process could start it: the input, split at zero
// bytes, is the argument vector. An accepted line must be exactly what its options, in their
// order, and its "--" part write again, its checked values must hold, and the report must read
// back as JSON holding every argument unchanged.
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixParserVal.h"
#include "tools/crashreporter/reporterArgs.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
[[noreturn]] void fail(const char *what)
{
  fprintf(stderr, "REPORTER ARGS CHECK FAILED: %s\n", what);
  abort();
}

// Copies each element by its byte range, so the caller can compare contents and order exactly. An
// element that is no string aborts the run.
std::vector<std::string> strings(const IxParserVal &array)
{
  std::vector<std::string> out;
  for (const IxParserVal &v : array.arrayItems())
  {
    if (!v.isString())
      fail("a report array holds a value that is no text");
    const IxParserVal::Bytes &b = v.bytes();
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

std::string text(const IxParserVal &v)
{
  if (!v.isString())
    fail("a report value is no text");
  const IxParserVal::Bytes &b = v.bytes();
  return std::string(b.begin(), b.end());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 8192)
    return 0;
  // The program name takes slot 0, as in a real argument vector, so the input supplies only what
  // follows it.
  std::vector<std::string> args{"crashreporter"};
  std::string cur;
  // Each zero byte ends an argument, even an empty one: "a", 0, 0, "b" gives "a", "" and "b". Text
  // after the last zero is added only when it is not empty.
  for (size_t i = 0; i < size; i++)
  {
    if (data[i])
      cur += char(data[i]);
    else
    {
      args.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty())
    args.push_back(cur);
  // These pointers borrow from args, which must stay unchanged from here on. The closing null is
  // not counted in argc.
  std::vector<const char *> argv;
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int argc = int(args.size());

  crashreporter::Args parsed;
  std::string error = crashreporter::readArgs(argc, argv.data(), parsed);
  // Refusing a line is a valid outcome; the checks below apply to accepted lines only.
  if (!error.empty())
    return 0;

  // The line again from what was read.
  std::vector<std::string> again{args[0]};
  // Walks the options in table order, so the comparison with args also fails if a line with its
  // options in another order was accepted.
  for (size_t row = 0; row < crashreporter::OPTION_COUNT; row++)
  {
    const std::vector<std::string> &values = parsed.values[row];
    if (crashreporter::OPTIONS[row].count == crashreporter::Count::Always && values.size() != 1)
      fail("an option that comes once has another count");
    if (crashreporter::OPTIONS[row].count == crashreporter::Count::Optional && values.size() > 1)
      fail("an option that comes at most once came twice");
    for (const std::string &v : values)
    {
      again.push_back(crashreporter::OPTIONS[row].name);
      again.push_back(v);
    }
  }
  // hasRest tells a bare "--" with nothing after it from a line without one; rest is empty in both
  // cases.
  if (parsed.hasRest)
  {
    again.push_back("--");
    again.insert(again.end(), parsed.rest.begin(), parsed.rest.end());
  }
  if (again != args)
    fail("the accepted line is not what its options write again");

  const std::string &id = parsed.value("--dump_id");
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
    fail("a dump id that leads out of the dump folder was accepted");
  for (const char *flag : {"--Hang", "--silent"})
    if (parsed.value(flag) != "0" && parsed.value(flag) != "1")
      fail("a flag other than 0 or 1 was accepted");
  // An empty uid passes here, as there is no character to find.
  if (parsed.value("--uid").find_first_not_of("0123456789") != std::string::npos)
    fail("a uid that is not decimal was accepted");
  // The dump path below is joined without adding a separator, so the folder has to bring its own.
  if (parsed.dumpDir.empty() || parsed.dumpDir.back() != '/')
    fail("the dump folder does not end in a separator");

  std::string dumpPath = parsed.dumpDir + id + ".dmp";
  // The size 1234 is simply passed in, and must come back as dump_size.
  std::string json = crashreporter::reportJson(argc, argv.data(), parsed, dumpPath, 1234);
  IxJson reader;
  if (!reader.parse(json))
    fail("the report is not JSON");
  const IxParserVal &root = reader.root;
  if (strings(root.get("argv")) != args)
    fail("the report's argument vector differs from the one given");
  if (text(root.get("dump")) != dumpPath || root.get("dump_size").asInt() != 1234)
    fail("the report's dump differs");
  const IxParserVal &options = root.get("options");
  for (size_t row = 0; row < crashreporter::OPTION_COUNT; row++)
  {
    const std::vector<std::string> &values = parsed.values[row];
    // Report keys drop the two leading dashes: "--uid" is looked up as "uid".
    std::string key = crashreporter::OPTIONS[row].name + 2;
    // An option not given must have no key at all, rather than an empty value.
    if (values.empty() != !options.hasKey(key))
      fail("the report's options are not the ones given");
    if (values.empty())
      continue;
    // A repeatable option is reported as an array even when given once; the others are a single
    // string.
    bool repeated = crashreporter::OPTIONS[row].count == crashreporter::Count::Repeated;
    if (repeated ? strings(options.get(key)) != values : text(options.get(key)) != values.front())
      fail("an option's value differs in the report");
  }
  // The key must exist exactly when "--" was given; only then are the arguments after it compared.
  if (parsed.hasRest != options.hasKey("commandLine") || (parsed.hasRest && strings(options.get("commandLine")) != parsed.rest))
    fail("the report's command line differs");
  return 0;
}
