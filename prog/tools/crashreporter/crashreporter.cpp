// The crash reporter the launcher starts after writing a dump: it checks the
// command line the crash-report client builds and records it, with the dump's
// size, in "<dump_dir><dump_id>.report.json" beside the dump.
// The options come in one fixed order, each followed by its value; the
// dump id names a file inside dump_dir and may never lead out of it.
// Exit status: 0 report written, 1 dump missing or report not written, 2 bad usage.
#include "tools/crashreporter/reporterArgs.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace
{
int usage(FILE *out)
{
  fprintf(out, "usage: crashreporter --Version V --ProductName P --BuildID B --StartupTime T\n"
               "         --ReleaseChannel C [--Comments TEXT] --Hang 0|1 --lang L --log FILE\n"
               "         --silent 0|1 --dump_id ID --dump_dir DIR [--url URL]... --useragent UA\n"
               "         --crashtype TYPE [--systemid ID] [--env ENV] --uid N [--file FILE]...\n"
               "         [-- ARG...]\n"
               "Checks a crash report's command line (options in this order, each with its\n"
               "value) and writes DIR/ID.report.json with the arguments, the options and the\n"
               "size of the dump DIR/ID.dmp.\n");
  return out == stdout ? 0 : 2;
}
} // namespace

int main(int argc, char **argv)
{
  if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")))
    return usage(stdout);

  crashreporter::Args p;
  std::string error = crashreporter::readArgs(argc, argv, p);
  if (!error.empty())
  {
    fprintf(stderr, "crashreporter: %s\n", error.c_str());
    return usage(stderr);
  }

  std::string dumpId = p.value("--dump_id");
  std::string dumpPath = p.dumpDir + dumpId + ".dmp";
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

  std::string json = crashreporter::reportJson(argc, argv, p, dumpPath, uint64_t(st.st_size));

  // Written beside and renamed, so a reader never sees half a report.
  std::string reportPath = p.dumpDir + dumpId + ".report.json";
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
