// blktool: prints a BLK file (any form the loader accepts) as text.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "engine2/base/typedFormat.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/base/debugLog.h"

namespace
{
// Loads one BLK file into a DataBlock and writes it back in the form the command names. main
// checks the command and its argument count, routes messages to standard error, turns away paths
// that exist but are no regular file, then loads and writes. StderrPipe and stderr_log_hook both
// print to standard error, so that standard output carries just the BLK text or the help. Both are
// in place before load, the step whose messages they are there to catch.
struct StderrPipe : DataBlock::IErrorReporterPipe
{
  void reportError(const char *text, bool) override { fprintf(stderr, "%s\n", text); }
};

int stderr_log_hook(int level, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  // Levels outside 0 to 2 are dropped; the rest are formatted into the fixed buffer, whose size is
  // passed as the bound.
  if (level >= 0 && level <= 2)
  {
    char buf[4096];
    format_typed(buf, int(sizeof(buf)), fmt, args, count);
    fprintf(stderr, "%s\n", buf);
  }
  return 0;
}

const char *const USAGE = "usage: blktool print FILE\n"
                          "       blktool compact FILE\n"
                          "       blktool bin FILE OUT\n"
                          "       blktool packed FILE OUT\n";

// The stream decides both the length of the text and the exit status: stdout means the help was
// asked for (long text, 0), anything else is a usage error (short text, 2).
int usage(FILE *out)
{
  fputs(USAGE, out);
  if (out == stdout)
    fputs("FILE is a BLK file in any form the loader accepts (text, binary, packed).\n"
          "  print    write it as indented text on standard output\n"
          "  compact  write it as compact text on standard output\n"
          "  bin      write it to OUT in the binary form\n"
          "  packed   write it to OUT in the packed binary form\n"
          "Load errors go to standard error. Exit status: 0 done, 1 failed, 2 bad usage.\n",
      out);
  return out == stdout ? 0 : 2;
}

// A usage error names what is wrong before the usage text.
int badUsage(const char *what, const char *arg)
{
  // With a null arg the separating space goes too, so the line reads "blktool: missing command"
  // with nothing trailing.
  fprintf(stderr, "blktool: %s%s%s\n", what, arg ? " " : "", arg ? arg : "");
  return usage(stderr);
}
} // namespace

int main(int argc, char **argv)
{
  // Help is looked for in every position before the command is judged, so "blktool print --help"
  // succeeds. A file really called -h has to be given as ./-h.
  for (int i = 1; i < argc; i++)
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h"))
      return usage(stdout);
  if (argc < 2)
    return badUsage("missing command", nullptr);
  const char *cmd = argv[1];
  bool print = strcmp(cmd, "print") == 0, compact = strcmp(cmd, "compact") == 0;
  bool bin = strcmp(cmd, "bin") == 0, packed = strcmp(cmd, "packed") == 0;
  if (!(print || compact || bin || packed))
    return badUsage("unknown command", cmd);
  // argc counts the program name and the command, so 3 means one FILE and 4 means FILE and OUT.
  if ((print || compact) && argc != 3)
    return badUsage(cmd, "takes FILE");
  if ((bin || packed) && argc != 4)
    return badUsage(cmd, "takes FILE OUT");

  // as the launcher does: bad data is reported, never fatal
  DataBlock::seriousReadErrors = DataBlock::seriousParseErrors = DataBlock::seriousTypeConflicts =
    DataBlock::seriousMissingParams = false;
  set_log_hook(stderr_log_hook);
  StderrPipe pipe;
  // The scope holds a pointer to pipe, so pipe is declared first and is destroyed after it.
  DataBlock::ErrorReporterScope scope(&pipe);

  // a folder is no BLK, and a FIFO or device would hold the reader (the loader refuses them unread too)
  struct stat st;
  // A path that stat cannot reach is let through here; load then decides about it.
  if (stat(argv[2], &st) == 0 && !S_ISREG(st.st_mode))
  {
    fprintf(stderr, "blktool: cannot load '%s': %s\n", argv[2], S_ISDIR(st.st_mode) ? "it is a folder" : "it is no regular file");
    return 1;
  }
  // An OUT that does not exist yet is the normal case and passes. The check comes before the load,
  // so a bad target is refused before FILE is parsed.
  if ((bin || packed) && stat(argv[3], &st) == 0 && !S_ISREG(st.st_mode))
  {
    fprintf(stderr, "blktool: cannot write '%s': %s\n", argv[3],
      S_ISDIR(st.st_mode) ? "it is a folder" : "it is no regular file");
    return 1;
  }
  add_base_path(""); // relative names from the current folder, as the launcher does
  DataBlock blk;
  if (!blk.load(argv[2]))
    return 1;
  if (bin || packed)
  {
    bool ok = bin ? DataBlock::saveToBinaryFile(blk, argv[3]) : DataBlock::savePackedToFile(blk, argv[3], 16384);
    if (!ok)
      fprintf(stderr, "blktool: cannot write '%s'\n", argv[3]);
    return ok ? 0 : 1;
  }
  DynamicMemGeneralSaveCB out(default_allocator, 0, 65536);
  // The text is built in memory first; the last argument is -1 for the compact form and 0 for the
  // indented one.
  DataBlock::writeText(blk, out, compact ? -1 : 0);
  if (out.size() && fwrite(out.data(), 1, size_t(out.size()), stdout) != size_t(out.size()))
    return 1;
  // Standard output is buffered, so a full disk may show only at the flush; without this check
  // such a run would exit with 0.
  return fflush(stdout) == 0 ? 0 : 1;
}
