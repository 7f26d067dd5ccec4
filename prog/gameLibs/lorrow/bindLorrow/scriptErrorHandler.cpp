// Call-stack text: each piece is formatted into the room left; the first piece that
// does not fit ends the text there.
#include "gameLibs/lorrow/bindLorrow/scriptErrorHandler.h"

#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqvm.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{
// Turns a script error into text for the VM's print function and, if the host has stored one, for
// its callback. install_script_error_handler keeps the callback, its buffer and the buffer's size
// as three values in the VM's registry. On an error script_runtime_error_handler prints the
// message and stack, looks those values up again, refills the host buffer and calls back. Both
// texts come from format_script_error, which puts a header before the frames and locals that
// format_script_call_stack writes through a Writer.
constexpr const char *KEY_HANDLER = "__error_handler";
constexpr const char *KEY_BUFFER = "__error_buffer";
constexpr const char *KEY_BUFFER_SIZE = "__error_buffer_size";
constexpr int COMPACT_FULL_SOURCE_LEVELS = 2; // levels 0 and 1 keep the whole source name
constexpr int COMPACT_NAMED_LEVELS = 12;      // levels 0..11 show their source
constexpr int COMPACT_LAST_LEVEL = 23;        // deeper levels end in "?"
constexpr int LOCALS_LEVELS = 10;
constexpr int FULL_STRING_LIMIT = 1000, FULL_STRING_CUT = 1006;
constexpr int COMPACT_STRING_LIMIT = 100, COMPACT_STRING_CUT = 106;

// Append cursor over a caller's buffer of size bytes. With a positive size, pos stays at or below
// size - 1, so the caller can put a terminator at pos.
struct Writer
{
  char *buf;
  int size;
  int pos = 0;
  bool full = false;

  __attribute__((format(printf, 2, 3))) void put(const char *fmt, ...)
  {
    if (full || size <= 0)
      return;
    int room = size - pos;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + pos, size_t(room), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, without the zero, so n equal to room is already a
    // cut. With size 10 and pos 6, a 5-character piece has room 4: three characters land at 6..8,
    // the zero at 9, and pos becomes 9.
    if (n < 0 || n >= room)
    {
      pos = size - 1;
      full = true;
    }
    else
      pos += n;
  }
};

// Length of S without SUFFIX when the suffix's first occurrence is at its end.
int trimmed_length(const char *s, const char *suffix)
{
  int len = int(strlen(s));
  // "draw()" without "()" gives 4. "a.nut.nut" keeps its full 9, because the first ".nut" starts
  // at 1 and ends at 5, not at the end.
  const char *p = strstr(s, suffix);
  if (p && p + strlen(suffix) == s + len)
    return int(p - s);
  return len;
}

void write_frames(SQVM *v, Writer &w, bool compact)
{
  SQStackInfos si;
  for (SQInteger level = 0; SQ_SUCCEEDED(sq_stackinfos(v, level, &si)); level++)
  {
    // A level 0 frame with no line is left out, but levels are not renumbered: the next frame
    // still counts as level 1 for the compact limits.
    if (level == 0 && si.line < 0)
      continue;
    const char *fn = si.funcname ? si.funcname : "unknown";
    const char *src = si.source ? si.source : "unknown";
    if (!compact)
    {
      w.put("*FUNCTION [%s()] %s line [%d]\n", fn, src, int(si.line));
      continue;
    }
    if (level > COMPACT_LAST_LEVEL)
    {
      w.put("?\n");
      break;
    }
    int fnLen = trimmed_length(fn, "()");
    if (level >= COMPACT_NAMED_LEVELS)
    {
      w.put("%.*s ?:%d\n", fnLen, fn, int(si.line));
      continue;
    }
    int srcLen = int(strlen(src));
    if (level >= COMPACT_FULL_SOURCE_LEVELS)
    {
      if (const char *slash = strrchr(src, '/'))
        src = slash + 1;
      srcLen = trimmed_length(src, ".nut");
    }
    w.put("%.*s %.*s:%d\n", fnLen, fn, srcLen, src, int(si.line));
  }
}

// Describes the value on the stack top and leaves it there for the caller to pop. A type with no
// case here writes nothing.
void write_local(SQVM *v, Writer &w, const char *name, bool compact)
{
  tagSQObject o;
  sq_getstackobj(v, -1, &o);
  void *p = o._unVal.pUserPointer;
  switch (o._type)
  {
    case OT_NULL: compact ? w.put("%s=null\n", name) : w.put("[%s] NULL\n", name); break;
    case OT_INTEGER:
      compact ? w.put("%s=%lld\n", name, (long long)o._unVal.nInteger) : w.put("[%s] %lld\n", name, (long long)o._unVal.nInteger);
      break;
    case OT_FLOAT:
      compact ? w.put("%s=%g\n", name, double(o._unVal.fFloat)) : w.put("[%s] %.14g\n", name, double(o._unVal.fFloat));
      break;
    case OT_BOOL:
    {
      const char *b = o._unVal.nInteger ? "true" : "false";
      compact ? w.put("%s=%s\n", name, b) : w.put("[%s] %s\n", name, b);
      break;
    }
    case OT_STRING:
    {
      const SQChar *s = nullptr;
      SQInteger len = 0;
      if (SQ_FAILED(sq_getstringandsize(v, -1, &s, &len)) || !s)
        s = "", len = 0;
      int limit = compact ? COMPACT_STRING_LIMIT : FULL_STRING_LIMIT;
      // The limit for cutting lies a little above the length shown. A compact string of 107
      // characters prints its first 100, then "...(107)" in place of the closing quote.
      bool cut = len > (compact ? COMPACT_STRING_CUT : FULL_STRING_CUT);
      compact ? w.put("%s=", name) : w.put("[%s] ", name);
      w.put("\"");
      w.put("%.*s%s", limit, s, cut ? "" : "\"");
      cut ? w.put("...(%d)\n", int(len)) : w.put("\n");
      break;
    }
    case OT_USERPOINTER: compact ? w.put("%s=ptr %p\n", name, p) : w.put("[%s] USERPOINTER 0x%p\n", name, p); break;
    case OT_TABLE: compact ? w.put("%s:{} (%d)\n", name, int(sq_getsize(v, -1))) : w.put("[%s] TABLE 0x%p\n", name, p); break;
    case OT_ARRAY: compact ? w.put("%s:[] (%d)\n", name, int(sq_getsize(v, -1))) : w.put("[%s] ARRAY 0x%p\n", name, p); break;
    case OT_CLOSURE: compact ? w.put("%s:fn\n", name) : w.put("[%s] CLOSURE 0x%p\n", name, p); break;
    case OT_NATIVECLOSURE: compact ? w.put("%s:C++\n", name) : w.put("[%s] NATIVECLOSURE 0x%p\n", name, p); break;
    case OT_GENERATOR: compact ? w.put("%s:gen\n", name) : w.put("[%s] GENERATOR 0x%p\n", name, p); break;
    case OT_THREAD: compact ? w.put("%s:thread\n", name) : w.put("[%s] THREAD 0x%p\n", name, p); break;
    case OT_CLASS: compact ? w.put("%s:class\n", name) : w.put("[%s] CLASS 0x%p\n", name, p); break;
    case OT_WEAKREF: compact ? w.put("%s:ref\n", name) : w.put("[%s] WEAKREF 0x%p\n", name, p); break;
    case OT_USERDATA: compact ? w.put("%s:userdata\n", name) : w.put("[%s] USERDATA 0x%p\n", name, p); break;
    case OT_INSTANCE: compact ? w.put("%s:inst\n", name) : w.put("[%s] INSTANCE 0x%p\n", name, p); break;
    default: break;
  }
}

// On success the value alone is left on the stack; on failure the stack is as before. Callers that
// may see either restore the top themselves.
bool registry_get(SQVM *v, const char *key)
{
  sq_pushregistrytable(v);
  sq_pushstring(v, key, -1);
  if (SQ_FAILED(sq_rawgetnoerror(v, -2)))
  {
    sq_poptop(v);
    return false;
  }
  sq_remove(v, -2);
  return true;
}

// Pops the value on the top into the registry slot KEY.
void registry_set(SQVM *v, const char *key)
{
  sq_pushregistrytable(v);
  sq_pushstring(v, key, -1);
  // The stack is now value, table, key. Pushing a copy of the value lets sq_newslot consume key
  // and copy, so the final pop removes the table and the original value.
  sq_push(v, -3);
  sq_newslot(v, -3, SQFalse);
  sq_pop(v, 2);
}
} // namespace

int format_script_call_stack(SQVM *v, char *buf, int size, int layout)
{
  if (!buf || size <= 0)
    return 0;
  bool compact = layout == CALLSTACK_COMPACT;
  Writer w{buf, size};
  w.put("CALLSTACK:\n");
  write_frames(v, w, compact);
  w.put("\nLOCALS\n");
  for (SQInteger level = 0; level < LOCALS_LEVELS && !w.full; level++)
    for (SQUnsignedInteger idx = 0;; idx++)
    {
      // sq_getlocal pushes the value when it returns a name, so each named local must be popped,
      // including those skipped for their "no_dump_" prefix. A null name ends the level with
      // nothing pushed.
      const SQChar *name = sq_getlocal(v, SQUnsignedInteger(level), idx);
      if (!name)
        break;
      if (strncmp(name, "no_dump_", 8) != 0)
        write_local(v, w, name, compact);
      sq_poptop(v);
    }
  return w.pos;
}

void print_script_call_stack(SQVM *v, int layout)
{
  SQPrintFunc pf = sq_getprintfunc(v);
  if (!pf)
    return;
  static char buf[SCRIPT_ERROR_PRINT_BUFFER_SIZE];
  int n = format_script_call_stack(v, buf, sizeof(buf), layout);
  buf[n] = 0;
  // The text goes through "%s" because source names and string locals may contain percent signs.
  pf(v, "%s", buf);
}

void format_script_error(SQVM *v, char *buf, int size)
{
  if (!buf || size <= 0)
    return;
  buf[0] = 0;
  if (sq_gettop(v) < 1)
    return;
  const SQChar *err = nullptr;
  // Index 1 is the handler's environment and index 2 the thrown value. A value that is not a
  // string is shown as "unknown".
  if (sq_gettop(v) < 2 || SQ_FAILED(sq_getstring(v, 2, &err)))
    err = nullptr;
  int n = snprintf(buf, size_t(size), "AN ERROR HAS OCCURED [%s]\n", err ? err : "unknown");
  if (n < 0 || n >= size)
  {
    buf[size - 1] = 0;
    return;
  }
  // The stack text gets the space after the header, and its length is at most size - n - 1, so the
  // terminator fits. With size 100 and n 40, m is at most 59 and the zero lands at 99 or before.
  int m = format_script_call_stack(v, buf + n, size - n, CALLSTACK_FULL);
  buf[n + m] = 0;
}

void script_compile_error_printer(SQVM *v, const SQChar *desc, const SQChar *source, SQInteger line, SQInteger column)
{
  if (SQPrintFunc ef = sq_geterrorfunc(v))
    ef(v, "%s line = (%d) column = (%d) : error %s\n", source, int(line), int(column), desc);
}

int get_calling_function_and_line(SQVM *v, const char **source, int *line)
{
  *source = "unknown";
  *line = -1;
  if (v->_callsstacksize < 2)
    return -1;
  // The top frame is the running native handler, so the one below it is the code that failed. If
  // that is not a script closure, the defaults "unknown" and -1 stand.
  SQCallFrame &ci = v->_callsstack[v->_callsstacksize - 2];
  if (ci._closure._type != OT_CLOSURE)
    return -1;
  SQFunctionProto *f = sqClosure(ci._closure)->_function;
  if (f->_sourcename._type == OT_STRING)
    *source = sq_objtostring(&f->_sourcename);
  *line = int(f->getLine(ci._ip));
  return *line;
}

SQInteger script_runtime_error_handler(SQVM *v)
{
  if (SQPrintFunc pf = sq_getprintfunc(v))
  {
    static char buf[SCRIPT_ERROR_PRINT_BUFFER_SIZE];
    format_script_error(v, buf, sizeof(buf));
    pf(v, "%s", buf);
  }
  // registry_get leaves a value only when it finds the key, so the top is restored after each
  // lookup and not popped by a fixed count.
  SQInteger top = sq_gettop(v);
  SQUserPointer cb = nullptr, hostBuf = nullptr;
  SQInteger hostSize = 0;
  bool have = registry_get(v, KEY_HANDLER) && SQ_SUCCEEDED(sq_getuserpointer(v, -1, &cb)) && cb;
  sq_settop(v, top);
  if (!have)
    return 0;
  if (registry_get(v, KEY_BUFFER))
    sq_getuserpointer(v, -1, &hostBuf);
  sq_settop(v, top);
  if (registry_get(v, KEY_BUFFER_SIZE))
    sq_getinteger(v, -1, &hostSize);
  sq_settop(v, top);
  // Without a usable host buffer the formatting is skipped, but the callback still runs, with
  // whatever pointer was stored, possibly null.
  if (hostBuf && hostSize > 0)
    format_script_error(v, static_cast<char *>(hostBuf), int(hostSize));
  // With a native debug hook set the callback is not called, though the text was printed and the
  // host buffer filled.
  if (v->_debughook_native)
    return 0;
  const char *src;
  int line;
  get_calling_function_and_line(v, &src, &line);
  reinterpret_cast<ScriptErrorCallback>(cb)(v, static_cast<const char *>(hostBuf), src, line);
  return 0;
}

// Sets the VM's two handlers again without touching the registry, so a callback stored earlier
// stays in force.
void reinstall_script_error_handler(SQVM *v)
{
  sq_setcompilererrorhandler(v, script_compile_error_printer);
  sq_newclosure(v, script_runtime_error_handler, 0);
  sq_seterrorhandler(v);
}

void install_script_error_handler(SQVM *v, ScriptErrorCallback cb, char *buffer, int bufferSize)
{
  // Raw pointers are stored, so the callback and buffer must outlive their use by this VM. A null
  // callback leaves printing as the sole effect of an error.
  sq_pushuserpointer(v, reinterpret_cast<SQUserPointer>(cb));
  registry_set(v, KEY_HANDLER);
  sq_pushuserpointer(v, buffer);
  registry_set(v, KEY_BUFFER);
  sq_pushinteger(v, bufferSize);
  registry_set(v, KEY_BUFFER_SIZE);
  reinstall_script_error_handler(v);
}

bool has_script_error_handler(SQVM *v)
{
  SQInteger top = sq_gettop(v);
  SQUserPointer p = nullptr;
  // Tells whether a non-null callback is stored, not whether the VM's own handlers are set.
  bool r = registry_get(v, KEY_HANDLER) && SQ_SUCCEEDED(sq_getuserpointer(v, -1, &p)) && p;
  sq_settop(v, top);
  return r;
}
