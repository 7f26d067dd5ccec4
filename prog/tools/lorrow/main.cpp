// Stand-alone script interpreter: runs a script file (or stdin), or compiles one to a closure stream.
#include "lorrow/stdlib/sqstdlib.h"
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{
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

int usage()
{
  fprintf(stderr, "usage: lorrow FILE [ARGS...]\n       lorrow - [ARGS...]   (script from stdin)\n"
                  "       lorrow -c FILE OUT   (compile FILE to a closure stream)\n");
  return 1;
}

SQVM *openVm()
{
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

bool loadStdin(SQVM *v)
{
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), stdin)) > 0)
    text.append(buf, n);
  return SQ_SUCCEEDED(sq_compilebuffer(v, text.data(), (SQInteger)text.size(), "stdin", SQTrue));
}
} // namespace

int main(int argc, char **argv)
{
  if (argc < 2)
    return usage();
  SQVM *v = nullptr;
  int status = 0;
  if (strcmp(argv[1], "-c") == 0)
  {
    if (argc != 4)
      return usage();
    v = openVm();
    if (!v)
      return 1;
    if (SQ_FAILED(sqstd_loadfile(v, argv[2], SQTrue)) || SQ_FAILED(sqstd_writeclosuretofile(v, argv[3])))
    {
      const SQChar *err = nullptr;
      sq_getlasterror(v);
      if (SQ_SUCCEEDED(sq_getstring(v, -1, &err)))
        fprintf(stderr, "lorrow: %s\n", err);
      status = 1;
    }
    sq_close(v);
    return status;
  }

  v = openVm();
  if (!v)
    return 1;
  sqstd_setargv(v, argc - 2, argv + 2);
  bool fromStdin = strcmp(argv[1], "-") == 0;
  bool loaded = fromStdin ? loadStdin(v) : SQ_SUCCEEDED(sqstd_loadfile(v, argv[1], SQTrue));
  if (!loaded)
  {
    const SQChar *err = nullptr;
    sq_getlasterror(v);
    // Compile errors were printed by the compile-error handler; report load failures (missing file, bad stream).
    if (!compileErrorShown && SQ_SUCCEEDED(sq_getstring(v, -1, &err)) && err)
      fprintf(stderr, "lorrow: %s: %s\n", fromStdin ? "stdin" : argv[1], err);
    sq_close(v);
    return 1;
  }
  sq_pushroottable(v);
  for (int i = 2; i < argc; i++)
    sq_pushstring(v, argv[i], -1);
  if (SQ_FAILED(sq_call(v, argc - 1, SQFalse, SQTrue)))
    status = 1;
  fflush(stdout);
  sq_close(v);
  return status;
}
