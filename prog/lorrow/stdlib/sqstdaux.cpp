// Call-stack report, standard compile-error printer and runtime error handler.
#include "lorrow/stdlib/sqstdlib.h"
#include <stdarg.h>
#include <string.h>
#include <string>

namespace
{
// The report goes either straight to the error print function or into a VM-allocated buffer.
struct ReportSink
{
  // Supplies the first argument of the print function and the allocation context for the buffer.
  SQVM *v;
  // When set, put() prints at once and never touches buf, cap or used.
  SQPrintFunc pf = nullptr;
  SQChar *buf = nullptr;
  // Bytes allocated and characters written. used leaves out the terminating zero, so it stays
  // below cap after each append.
  SQInteger cap = 0, used = 0;

  // Appends one formatted piece. Formatting can run twice, first to learn the length, so the first
  // pass works on a copy of the argument list because vsnprintf uses it up.
  void put(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
  {
    va_list ap;
    va_start(ap, fmt);
    if (pf)
    {
      char small[512];
      va_list ap2;
      va_copy(ap2, ap);
      int n = vsnprintf(small, sizeof(small), fmt, ap2);
      va_end(ap2);
      // vsnprintf returns the length without the terminator: 511 characters still fit in the
      // array, while 512 go through the heap string. The finished text is passed as an argument to
      // "%s", so percent signs in script strings are not read as formats.
      if (n >= 0 && n < (int)sizeof(small))
        pf(v, "%s", small);
      else if (n >= 0)
      {
        std::string big((size_t)n + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, ap);
        pf(v, "%s", big.c_str());
      }
      va_end(ap);
      return;
    }
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0)
    {
      va_end(ap);
      return;
    }
    // The text needs n + 1 bytes, hence <= and not <. With cap 128, used 100 and n 28, nothing is
    // left for the terminator, so grow becomes 128 and cap 256. With n 200 it is 172 / 128 * 128 +
    // 128 = 256.
    if (cap - used <= n)
    {
      SQInteger grow = ((n - (cap - used)) / 128) * 128 + 128;
      SQChar *nb = (SQChar *)sq_realloc(sq_getallocctx(v), buf, cap, cap + grow);
      // buf and cap keep their old values here, so only this piece of text is lost and later,
      // shorter ones can still be added.
      if (!nb)
      {
        va_end(ap);
        return;
      }
      buf = nb;
      cap += grow;
    }
    vsnprintf(buf + used, (size_t)(cap - used), fmt, ap);
    used += n;
    va_end(ap);
  }
};

// Lists the frames first and the locals second. It leaves the VM stack at the height it found,
// which matters because it runs in the middle of error handling.
void writeCallStack(SQVM *v, ReportSink &out)
{
  SQStackInfos si;
  out.put("\nCALLSTACK\n");
  for (SQInteger level = 0; SQ_SUCCEEDED(sq_stackinfos(v, level, &si)); level++)
  {
    // A frame without a line number is left out only at the innermost level; deeper ones are still
    // listed.
    if (level == 0 && si.line < 0)
      continue;
    out.put("*FUNCTION [%s()] %s line [%d]\n", si.funcname ? si.funcname : "unknown", si.source ? si.source : "unknown",
      (int)si.line);
  }
  out.put("\nLOCALS\n");
  // Only the ten innermost levels have their locals dumped, while the frame list above runs until
  // sq_stackinfos fails.
  for (SQUnsignedInteger level = 0; level < 10; level++)
  {
    const SQChar *name;
    // When sq_getlocal returns a name it has also pushed the value, so every path through this
    // loop body must pop exactly one slot.
    for (SQUnsignedInteger seq = 0; (name = sq_getlocal(v, level, seq)) != nullptr; seq++)
    {
      // A script can keep a local out of the report with this name prefix. The value is already on
      // the stack, so it is popped before moving on.
      if (strncmp(name, "no_dump_", 8) == 0)
      {
        sq_pop(v, 1);
        continue;
      }
      switch (sq_gettype(v, -1))
      {
        case OT_NULL: out.put("[%s] NULL\n", name); break;
        case OT_INTEGER:
        {
          SQInteger i = 0;
          sq_getinteger(v, -1, &i);
          out.put("[%s] %lld\n", name, (long long)i);
          break;
        }
        case OT_FLOAT:
        {
          SQFloat f = 0;
          sq_getfloat(v, -1, &f);
          out.put("[%s] %.14g\n", name, (double)f);
          break;
        }
        case OT_BOOL:
        {
          SQBool b = 0;
          sq_getbool(v, -1, &b);
          out.put("[%s] %s\n", name, b ? "true" : "false");
          break;
        }
        case OT_STRING:
        {
          const SQChar *s = "";
          sq_getstring(v, -1, &s);
          out.put("[%s] \"%s\"\n", name, s);
          break;
        }
        case OT_TABLE: out.put("[%s] TABLE\n", name); break;
        case OT_ARRAY: out.put("[%s] ARRAY\n", name); break;
        case OT_CLOSURE: out.put("[%s] CLOSURE\n", name); break;
        case OT_NATIVECLOSURE: out.put("[%s] NATIVECLOSURE\n", name); break;
        case OT_GENERATOR: out.put("[%s] GENERATOR\n", name); break;
        case OT_USERPOINTER: out.put("[%s] USERPOINTER\n", name); break;
        case OT_USERDATA: out.put("[%s] USERDATA\n", name); break;
        case OT_THREAD: out.put("[%s] THREAD\n", name); break;
        case OT_CLASS: out.put("[%s] CLASS\n", name); break;
        case OT_INSTANCE: out.put("[%s] INSTANCE\n", name); break;
        case OT_WEAKREF: out.put("[%s] WEAKREF\n", name); break;
        default: break;
      }
      sq_pop(v, 1);
    }
  }
}
} // namespace

void sqstd_printcallstack(SQVM *v)
{
  SQPrintFunc pf = sq_geterrorfunc(v);
  if (!pf)
    return;
  ReportSink out{v};
  out.pf = pf;
  writeCallStack(v, out);
}

// On success the report is left as a string on top of the stack; if the first allocation fails an
// error is thrown instead.
SQRESULT sqstd_formatcallstack(SQVM *v)
{
  ReportSink out{v};
  out.buf = (SQChar *)sq_malloc(sq_getallocctx(v), 128);
  if (!out.buf)
    return sq_throwerror(v, "Cannot allocate memory");
  out.cap = 128;
  writeCallStack(v, out);
  // The VM makes its own string from these characters, so the buffer can go right after. It is
  // freed with out.cap, not 128, since put() may have enlarged it.
  sq_pushstring(v, out.buf, out.used);
  sq_free(sq_getallocctx(v), out.buf, out.cap);
  return SQ_OK;
}

void sqstd_compileerrorprinter(SQVM *v, const SQChar *desc, const SQChar *source, SQInteger line, SQInteger column)
{
  SQPrintFunc pf = sq_geterrorfunc(v);
  if (pf)
    pf(v, "%s line = (%d) column = (%d) : error %s\n", source, (int)line, (int)column, desc);
}

// Runs as a native closure: slot 1 holds `this` and slot 2 the thrown value. Values that are not
// strings are reported as unknown, not converted.
SQInteger sqstd_printerror(SQVM *v)
{
  SQPrintFunc pf = sq_geterrorfunc(v);
  if (pf && sq_gettop(v) >= 1)
  {
    const SQChar *err = nullptr;
    if (SQ_SUCCEEDED(sq_getstring(v, 2, &err)))
      pf(v, "\nAN ERROR HAS OCCURRED [%s]\n", err);
    else
      pf(v, "\nAN ERROR HAS OCCURRED [unknown]\n");
    sqstd_printcallstack(v);
  }
  return 0;
}

void sqstd_seterrorhandlers(SQVM *v)
{
  sq_setcompilererrorhandler(v, sqstd_compileerrorprinter);
  // The closure is pushed only to be taken off again by sq_seterrorhandler, so the stack height
  // does not change.
  sq_newclosure(v, sqstd_printerror, 0);
  sq_seterrorhandler(v);
}

// Formats into the VM's scratch pad, which needs no freeing here. A 300-character message fails
// the first try at 256, sets size to 301 and fits on the second.
SQRESULT sqstd_throwerrorf(SQVM *v, const SQChar *fmt, ...)
{
  SQInteger size = 256;
  for (int attempt = 0; attempt < 2; attempt++)
  {
    SQChar *buf = sq_getscratchpad(v, size);
    va_list ap;
    // Restarted for each attempt because vsnprintf consumes the list.
    va_start(ap, fmt);
    int n = vsnprintf(buf, (size_t)size, fmt, ap);
    va_end(ap);
    if (n < 0)
      break;
    if (n < size)
      return sq_throwerror(v, buf);
    size = n + 1;
  }
  return sq_throwerror(v, "@failed to generate formatted error message");
}

// Expects the target table or class on top of the stack. With name and closure pushed above it,
// the target sits at -3, and sq_newslot removes both again. The array must end with an entry whose
// name is null.
void sqstd_registerfuncs(SQVM *v, const SQRegFunction *funcs, bool named)
{
  for (const SQRegFunction *f = funcs; f->name; f++)
  {
    sq_pushstring(v, f->name, -1);
    sq_newclosure(v, f->f, 0);
    sq_setparamscheck(v, f->nparamscheck, f->typemask);
    if (named)
      sq_setnativeclosurename(v, -1, f->name);
    sq_newslot(v, -3, SQFalse);
  }
}
