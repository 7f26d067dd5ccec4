// Stand-alone script interpreter: runs a script file (or stdin), or compiles one to a closure stream.
#include "gameLibs/lorrow/bindLorrow/sqBindDataBlock.h"
#include "gameLibs/lorrow/bindLorrow/sqBindMath.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"
#include "gameLibs/lorrow/bindLorrow/sqTarselApi.h"
#include "engine2/base/debugLog.h"
#include "lorrow/sqdisasm.h"
#include "lorrow/stdlib/sqstdlib.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/fatalError.h"
#include "engine2/startup/commandLine.h"

#include <atomic>
#include <stdint.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace
{
const char USAGE[] = "usage: lorrow [--mem-limit BYTES] FILE [ARGS...]\n"
                     "       lorrow [--mem-limit BYTES] - [ARGS...]   (script from stdin)\n"
                     "       lorrow -c FILE OUT                      (compile FILE to a closure stream)\n"
                     "       lorrow --disasm FILE                    (list each function's instructions)\n"
                     "       lorrow --engine FILE [ARGS...]          (on the engine's global VM, log to stdout)\n"
                     "       lorrow --help\n"
                     "FILE is a script or a closure stream; a first line starting with #! is skipped.\n"
                     "--mem-limit BYTES ends the run with the allocator's out-of-memory error once the\n"
                     "process holds more than BYTES bytes of heap. With --engine, ARGS are the command line:\n"
                     "its -addpath folders and then the working folder are the file layer's base paths.\n"
                     "Exit status: 0 when the script ran, 1 when it failed, 2 for a usage error.\n";

// Passes every call to the allocator it wraps and fails an allocation that would take the held total past
// the limit. Blocks allocated before it was installed are freed through it too; the total may then run
// below zero, which only loosens the limit by their size.
struct LimitedAlloc final : IMemAlloc
{
  IMemAlloc *inner;
  uint64_t limit;
  std::atomic<int64_t> held{0};

  LimitedAlloc(IMemAlloc *a, uint64_t bytes) : inner(a), limit(bytes) {}

  void claim(size_t sz)
  {
    if (held.load(std::memory_order_relaxed) + int64_t(sz) <= int64_t(limit))
      return;
    limit = INT64_MAX; // the fatal report may allocate itself
    SK_FATAL("Not enough memory to alloc %llu bytes", (unsigned long long)sz);
  }
  void *counted(void *p)
  {
    if (p)
      held.fetch_add(int64_t(inner->blockSize(p)), std::memory_order_relaxed);
    return p;
  }
  void uncount(void *p)
  {
    if (p)
      held.fetch_sub(int64_t(inner->blockSize(p)), std::memory_order_relaxed);
  }

  void release() override {}
  bool isUnused() override { return false; }
  size_t blockSize(void *p) override { return inner->blockSize(p); }
  void *allocate(size_t sz) override
  {
    claim(sz);
    return counted(inner->allocate(sz));
  }
  void *tryAllocate(size_t sz) override
  {
    if (held.load(std::memory_order_relaxed) + int64_t(sz) > int64_t(limit))
      return nullptr;
    return counted(inner->tryAllocate(sz));
  }
  void *allocateAligned(size_t sz, size_t alignment) override
  {
    claim(sz);
    return counted(inner->allocateAligned(sz, alignment));
  }
  bool resizeInPlace(void *p, size_t sz) override { return inner->resizeInPlace(p, sz); }
  void *reallocate(void *p, size_t sz) override
  {
    size_t old = p ? inner->blockSize(p) : 0;
    if (sz > old)
      claim(sz - old);
    uncount(p);
    void *np = inner->reallocate(p, sz);
    if (!np && sz)
      return counted(p);
    return counted(np);
  }
  void deallocate(void *p) override
  {
    uncount(p);
    inner->deallocate(p);
  }
  void deallocateAligned(void *p) override
  {
    uncount(p);
    inner->deallocateAligned(p);
  }
};

void installMemLimit(uint64_t bytes)
{
  // Lives to the end of the process: containers free through the allocator that made their memory.
  static LimitedAlloc *limited = new LimitedAlloc(default_allocator, bytes);
  default_allocator = limited;
  script_allocator = limited;
}

void printToStdout(SQVM *, const SQChar *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
}

void printToStderr(SQVM *, const SQChar *fmt, ...)
{
  fflush(stdout); // keep the order of script output and error report
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

bool compileErrorShown = false;

void compileErrorPrinter(SQVM *v, const SQChar *desc, const SQChar *source, SQInteger line, SQInteger column)
{
  compileErrorShown = true;
  sqstd_compileerrorprinter(v, desc, source, line, column);
}

int usageError(const char *fmt, const char *arg)
{
  fprintf(stderr, "lorrow: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n%s", USAGE);
  return 2;
}

bool g_engineVm = false;
const char *g_programPath = "lorrow";

// The engine's global VM as start-up opens it: the command line of the program and ARGS with its base
// paths ("addpath" values, then the working folder), classic classes, the engine table, the log on stdout.
SQVM *openEngineVm(int argc, char **argv)
{
  std::vector<char *> cmdline{const_cast<char *>(g_programPath)};
  for (int i = 1; i < argc; i++)
    cmdline.push_back(argv[i]);
  store_command_line_args(int(cmdline.size()), cmdline.data());
  add_command_line_base_paths();
  start_debug_log("*", false);
  init_script_vm(0);
  SQVM *v = get_script_vm();
  sq_pushroottable(v);
  sqstd_registeriolib(v);
  sqstd_registerbloblib(v);
  sqstd_registersystemlib(v);
  sqstd_registertimelib(v);
  sq_poptop(v);
  bindlorrow::bind_classic_math();
  bindlorrow::bind_classic_datablock();
  bindlorrow::bind_tarsel_api();
  return v;
}

void closeVm(SQVM *v)
{
  if (g_engineVm)
    shutdown_script_vm();
  else
    sq_close(v);
}

// ARGS, after the script's name, are the engine VM's command line.
SQVM *openVm(int argc = 0, char **argv = nullptr)
{
  if (g_engineVm)
    return openEngineVm(argc, argv);
  SQVM *v = sq_open(1024);
  if (!v)
    return nullptr;
  sq_setprintfunc(v, printToStdout, printToStderr);
  sqstd_seterrorhandlers(v);
  sq_setcompilererrorhandler(v, compileErrorPrinter);
  sq_pushroottable(v);
  sqstd_registerbloblib(v);
  sqstd_registeriolib(v);
  sqstd_registermathlib(v);
  sqstd_registerstringlib(v);
  sqstd_registersystemlib(v);
  sqstd_registertimelib(v);
  sq_pop(v, 1);
  return v;
}

bool readAll(FILE *f, std::string &text)
{
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    text.append(buf, n);
  return !ferror(f);
}

// The file's own problem, named with it; null when the file can be read as a script.
const char *fileProblem(const char *path)
{
  struct stat st;
  if (stat(path, &st) != 0)
    return "cannot open the file";
  if (S_ISDIR(st.st_mode))
    return "is a folder, not a script";
  if (!S_ISREG(st.st_mode))
    return "is no regular file (a FIFO or device), not a script"; // a FIFO would hold the open
  return nullptr;
}

// Compiles source text whose first line starts with #!; the line is blanked so line numbers stay.
bool compileShebangText(SQVM *v, std::string &text, const char *name)
{
  size_t eol = text.find('\n');
  text.replace(0, eol == std::string::npos ? text.size() : eol, "");
  return SQ_SUCCEEDED(sq_compilebuffer(v, text.data(), (SQInteger)text.size(), name, SQTrue));
}

// Loads the script named by the command line and pushes its closure; false after an error was reported.
bool loadScript(SQVM *v, const char *path)
{
  bool fromStdin = strcmp(path, "-") == 0;
  const char *name = fromStdin ? "stdin" : path;
  bool ok;
  if (fromStdin)
  {
    std::string text;
    if (!readAll(stdin, text))
    {
      fprintf(stderr, "lorrow: stdin: %s\n", strerror(errno));
      return false;
    }
    ok = text.compare(0, 2, "#!") == 0 ? compileShebangText(v, text, name)
                                       : SQ_SUCCEEDED(sq_compilebuffer(v, text.data(), (SQInteger)text.size(), name, SQTrue));
  }
  else
  {
    if (const char *problem = fileProblem(path))
    {
      fprintf(stderr, "lorrow: %s: %s\n", path, problem);
      return false;
    }
    char head[2] = {};
    FILE *f = fopen(path, "rb");
    bool shebang = f && fread(head, 1, 2, f) == 2 && head[0] == '#' && head[1] == '!';
    if (shebang)
    {
      std::string text = "#!";
      if (!readAll(f, text))
      {
        fprintf(stderr, "lorrow: %s: %s\n", path, strerror(errno));
        fclose(f);
        return false;
      }
      fclose(f);
      ok = compileShebangText(v, text, name);
    }
    else
    {
      if (f)
        fclose(f);
      ok = SQ_SUCCEEDED(sqstd_loadfile(v, path, SQTrue));
    }
  }
  if (!ok)
  {
    // Compile errors were printed by the compile-error handler; report load failures (missing file, bad stream).
    const SQChar *err = nullptr;
    sq_getlasterror(v);
    if (!compileErrorShown && SQ_SUCCEEDED(sq_getstring(v, -1, &err)) && err)
      fprintf(stderr, "lorrow: %s: %s\n", name, err);
    sq_poptop(v);
  }
  return ok;
}

int compileToStream(const char *src, const char *out)
{
  struct stat st;
  if (stat(out, &st) == 0 && !S_ISREG(st.st_mode))
  {
    // a folder cannot be written as a file, a FIFO would hold the open until a reader comes
    fprintf(stderr, "lorrow: %s: %s\n", out, S_ISDIR(st.st_mode) ? "is a folder" : "is no regular file");
    return 1;
  }
  SQVM *v = openVm();
  if (!v)
    return 1;
  int status = 0;
  if (!loadScript(v, src))
    status = 1;
  else if (SQ_FAILED(sqstd_writeclosuretofile(v, out)))
  {
    const SQChar *err = nullptr;
    sq_getlasterror(v);
    fprintf(stderr, "lorrow: %s: %s\n", out, SQ_SUCCEEDED(sq_getstring(v, -1, &err)) && err ? err : "cannot write");
    status = 1;
  }
  sq_close(v);
  return status;
}

int disassemble(const char *src)
{
  SQVM *v = openVm();
  if (!v)
    return 1;
  int status = loadScript(v, src) && sqDisassembleClosure(v, -1, stdout) ? 0 : 1;
  sq_close(v);
  return status;
}

int runScript(int argc, char **argv)
{
  SQVM *v = openVm(argc, argv);
  if (!v)
    return 1;
  sqstd_setargv(v, argc - 1, argv + 1);
  if (!loadScript(v, argv[0]))
  {
    closeVm(v);
    return 1;
  }
  int status = 0;
  sq_pushroottable(v);
  for (int i = 1; i < argc; i++)
    sq_pushstring(v, argv[i], -1);
  if (SQ_FAILED(sq_call(v, argc, SQFalse, SQTrue)))
    status = 1;
  fflush(stdout);
  closeVm(v);
  return status;
}

bool parseBytes(const char *s, uint64_t &out)
{
  if (!*s || *s == '-')
    return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(s, &end, 10);
  if (errno || *end || n == 0)
    return false;
  out = n;
  return true;
}
} // namespace

int main(int argc, char **argv)
{
  g_programPath = argv[0];
  int i = 1;
  for (; i < argc; i++)
  {
    const char *a = argv[i];
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0)
    {
      fputs(USAGE, stdout);
      return 0;
    }
    if (strcmp(a, "--mem-limit") == 0)
    {
      uint64_t bytes = 0;
      if (i + 1 >= argc)
        return usageError("%s needs a byte count", a);
      if (!parseBytes(argv[i + 1], bytes))
        return usageError("bad --mem-limit value '%s' (a positive byte count)", argv[i + 1]);
      installMemLimit(bytes);
      i++;
      continue;
    }
    if (strcmp(a, "--engine") == 0)
    {
      g_engineVm = true;
      continue;
    }
    if (strcmp(a, "--disasm") == 0)
    {
      if (argc - i != 2)
        return usageError("%s needs one FILE", a);
      return disassemble(argv[i + 1]);
    }
    if (strcmp(a, "-c") == 0)
    {
      if (argc - i != 3)
        return usageError("%s needs FILE and OUT", a);
      return compileToStream(argv[i + 1], argv[i + 2]);
    }
    if (a[0] == '-' && a[1] != 0)
      return usageError("unknown option '%s'", a);
    break;
  }
  if (i >= argc)
    return usageError("%s", "no script given");
  return runScript(argc - i, argv + i);
}
