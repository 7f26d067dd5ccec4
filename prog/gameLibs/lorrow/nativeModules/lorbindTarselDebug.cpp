// tarsel.debug and tarsel.memtrace, and log interception: error lines of the
// engine log that hold a script's tag are handed to its handler later, on the
// main thread, through the delayed-action queue.
#include "gameLibs/lorrow/nativeModules/lorbindTarselDebug.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "engine2/base/timeUtil.h"
#include "engine2/coreUtil/delayedAction.h"
#include "engine2/coreUtil/dynString.h"
#include "engine2/memory/memAlloc.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "gameLibs/lorrow/sqModules/vmCloseHooks.h"
#include "lorrow/sqvm.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <utility>
#include <vector>

// Fatal errors and internal errors of these modules name this source.
#define DEBUG_SOURCE "prog/gameLibs/lorrow/bindLorrowEx/lorbindTarselDebug"

// Gives scripts logging, assertion, call stack and memory statistics functions, and lets them
// watch the engine's error log. Script handlers sit in one process-wide slot list shared by both
// modules and by every VM that registers. on_debug_log matches an error line against the slots'
// tags under a lock and queues one InterceptCall per match; perform() later looks the slot up
// again and calls the handler with the lock released. The hook has to be installed through
// install_logerr_hook before any line is matched, and a VM's slots are cleared when it closes.
void consolePrintHook(const char *fmt, const FmtArg *args, int count)
{
  // Declared before the string, so the string is destroyed first, while its frame memory is still
  // there.
  FrameAllocScope scope;
  DynString text(frame_allocator());
  text.format(fmt, args, count);
  debug("CONSOLE: %s", text.str());
}

void visualLogHook(const char *text, int, int, int, int) { debug("VISUALLOG: %s", text ? text : ""); }

namespace
{
constexpr int LRWS = make_log_tag('L', 'R', 'W', 'S');
// One flag for the whole process: the latest bind_tarsel_debug call decides it for every VM.
bool echo_to_stdout = false;

// Formats one piece of VM print output.
std::string format_piece(const SQChar *fmt, va_list ap)
{
  // The first vsnprintf uses up the list it is given, so it measures on a copy and leaves ap
  // intact for a second pass.
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0)
    return std::string();
  // vsnprintf returns the full length without the terminator. A 511-character result fits in the
  // 512-byte buffer; one of 512 does not, so it is formatted again into 513 bytes and then cut
  // back to 512.
  if (size_t(n) < sizeof(small))
    return std::string(small, size_t(n));
  std::string big(size_t(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(size_t(n));
  return big;
}

// Argument indexes count from the script's "this" at 1, so the first real argument is 2.
bool text_arg(SQVM *v, SQInteger idx, const SQChar *&text)
{
  if (!Lorbind::Var<const SQChar *>::check(v, idx))
    return false;
  sq_getstring(v, idx, &text);
  return true;
}

SQInteger dbg_debug(SQVM *v)
{
  const SQChar *text = nullptr;
  if (!text_arg(v, 2, text))
    return SQ_ERROR;
  if (echo_to_stdout)
    printf("[SQ]: %s\n", text);
  // The script's text is passed as an argument and never as the format, so percent signs in it are
  // printed as they are.
  logmessage(LRWS, "%s", text);
  return 0;
}

SQInteger dbg_fatal(SQVM *v)
{
  const SQChar *text = nullptr;
  if (!text_arg(v, 2, text))
    return SQ_ERROR;
  if (echo_to_stdout)
    printf("SQ_FATAL: %s\n", text);
  fatal_error_t(DEBUG_SOURCE, __LINE__, true, "[SQ]: Fatal error:\n%s\n", text);
}

SQInteger dbg_screenlog(SQVM *v)
{
  const SQChar *text = nullptr;
  if (!text_arg(v, 2, text))
    return SQ_ERROR;
  if (echo_to_stdout)
    printf("SCREENLOG: %s\n", text);
  visualLogHook(text, 0, 0, -1, 0);
  return 0;
}

SQInteger dbg_logerr(SQVM *v)
{
  const SQChar *text = nullptr;
  if (SQ_FAILED(sq_getstring(v, 2, &text)))
    return 0;
  if (echo_to_stdout)
    printf("[SQ] Error: %s\n", text);
  logerr("[SQ]: %s", text);
  // On success the formatted stack is left on the VM stack as a string, which has to be popped
  // after it is logged.
  if (SQ_SUCCEEDED(sqstd_formatcallstack(v)))
  {
    const SQChar *stack = nullptr;
    if (SQ_SUCCEEDED(sq_getstring(v, -1, &stack)))
      debug("%s", stack);
    sq_poptop(v);
  }
  return 0;
}

SQInteger dbg_console_print(SQVM *v)
{
  const SQChar *text = nullptr;
  if (!text_arg(v, 2, text))
    return SQ_ERROR;
  auto args = pack_fmt_args(text);
  consolePrintHook("%s\n", args.data(), args.count);
  return 0;
}

// A print function for the VM, installed only while a stack is dumped; it sends each piece to the
// log under the LRWS tag.
void lrws_printer(SQVM *, const SQChar *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  std::string piece = format_piece(fmt, ap);
  va_end(ap);
  logmessage(LRWS, "%s", piece.c_str());
  if (echo_to_stdout)
    printf("%s\n", piece.c_str());
}

SQInteger dbg_dump_stack(SQVM *v)
{
  // The VM's own printers are saved and put back, since the replacement would otherwise catch all
  // later script output.
  SQPrintFunc pf = sq_getprintfunc(v), ef = sq_geterrorfunc(v);
  sq_setprintfunc(v, lrws_printer, lrws_printer);
  sqstd_printcallstack(v);
  sq_setprintfunc(v, pf, ef);
  return 0;
}

const char ASSERT_BUF_KEY[] = "dbg:string-buf";

// A print function has no user argument, so the target string is found through a pointer that
// dbg_assert leaves in the registry table. With no pointer there the piece is dropped. The stack
// top is restored on every path.
void assert_buffer_printer(SQVM *v, const SQChar *fmt, ...)
{
  SQInteger top = sq_gettop(v);
  sq_pushregistrytable(v);
  sq_pushstring(v, ASSERT_BUF_KEY, -1);
  SQUserPointer p = nullptr;
  if (SQ_SUCCEEDED(sq_rawget(v, -2)) && SQ_SUCCEEDED(sq_getuserpointer(v, -1, &p)) && p)
  {
    va_list ap;
    va_start(ap, fmt);
    std::string piece = format_piece(fmt, ap);
    va_end(ap);
    static_cast<DynString *>(p)->append(piece.c_str(), int(piece.size()));
  }
  sq_settop(v, top);
}

SQInteger dbg_assert(SQVM *v)
{
  SQBool ok = SQFalse;
  sq_tobool(v, 2, &ok);
  if (ok)
    return 0;
  const SQChar *msg = nullptr;
  if (sq_gettop(v) < 3 || SQ_FAILED(sq_getstring(v, 3, &msg)) || !msg)
    msg = "Script assertion failed";
  // Starts with the message; the call stack is appended to it, so both reach the log as a single
  // entry.
  DynString buf(msg);

  SQInteger top = sq_gettop(v);
  sq_pushregistrytable(v);
  sq_pushstring(v, ASSERT_BUF_KEY, -1);
  // The registry now holds the address of a local variable, so the slot must be deleted before
  // this function returns.
  sq_pushuserpointer(v, &buf);
  if (SQ_FAILED(sq_newslot(v, -3, SQFalse)))
  {
    sq_settop(v, top);
    log_set_source(DEBUG_SOURCE, __LINE__);
    logerr("Script assert intenal error, msg = %s", msg);
    return 0;
  }
  sq_settop(v, top);

  SQPrintFunc pf = sq_getprintfunc(v), ef = sq_geterrorfunc(v);
  sq_setprintfunc(v, assert_buffer_printer, assert_buffer_printer);
  sqstd_printcallstack(v);
  sq_setprintfunc(v, pf, ef);
  logmessage(LRWS, "SQ: %s", buf.str());

  // Ends the registry's hold on buf while buf is still alive.
  sq_pushregistrytable(v);
  sq_pushstring(v, ASSERT_BUF_KEY, -1);
  sq_deleteslot(v, -2, SQFalse);
  sq_settop(v, top);
  return 0;
}

SQInteger mt_reset_cur_vm(SQVM *v)
{
  sqmemtrace::reset_statistics_for_current_vm(v);
  return 0;
}

SQInteger mt_reset_all(SQVM *)
{
  sqmemtrace::reset_all();
  return 0;
}

SQInteger mt_set_huge_alloc_threshold(SQVM *v)
{
  if (!Lorbind::Var<int32_t>::check(v, 2))
    return SQ_ERROR;
  sq_pushinteger(v, sq_vm_setbigallocthreshold(Lorbind::read_int32(v, 2)));
  return 1;
}

SQInteger mt_dump_cur_vm(SQVM *v)
{
  sqmemtrace::dump_statistics_for_current_vm(v);
  return 0;
}

SQInteger mt_dump_all(SQVM *v)
{
  if (!Lorbind::Var<int32_t>::check(v, 2))
    return SQ_ERROR;
  sqmemtrace::dump_all();
  return 0;
}

SQInteger mt_get_memory_allocated_kb(SQVM *v)
{
  sq_pushinteger(v, SQInteger(memory_in_use_kb(true)));
  return 1;
}

// ---- log interception ----

struct LogerrInterceptor
{
  std::vector<std::string> tags; // an empty tag matches every line
  Lorbind::FunctionRef handler;  // empty in a free slot
  // A monitor only observes: its match does not keep the line from the previous hook, while an
  // interceptor's match does.
  bool isMonitor = false;
  // Goes up each time the slot is cleared, so calls queued for the former handler can be told
  // apart. A call queued at generation 3 is dropped once the slot is at 4.
  uint8_t generation = 0;
};

struct Interceptors
{
  // Registration runs on the main thread, the log hook on any thread that logs.
  std::mutex lock;
  // Slots are cleared and reused but never erased, because queued calls refer to them by index.
  std::vector<LogerrInterceptor> slots;
  log_hook_t previousHook = nullptr;
};

// Never destroyed: at exit the handlers may speak of VMs already closed.
Interceptors &ic()
{
  static Interceptors *i = new Interceptors;
  return *i;
}

// Set while this thread is inside the interceptor code, so that a line logged from
// there (by a release hook, say) passes the hook without taking the lock again.
thread_local bool in_interceptors = false;

// Holds the lock and marks the thread. The mutex is not recursive, so guards must not be nested on
// one thread. The destructor body clears the mark first, and the member then releases the lock.
struct InterceptorGuard
{
  std::unique_lock<std::mutex> held;
  InterceptorGuard() : held(ic().lock) { in_interceptors = true; }
  ~InterceptorGuard() { in_interceptors = false; }
};

// One matched line on its way to one handler. It keeps indexes and a generation instead of a
// pointer, because the slot vector may grow or the slot may be reused before the call runs.
class InterceptCall final : public DelayedAction
{
public:
  InterceptCall(const DynString &text, int32_t slot, int32_t tag, uint8_t generation, int32_t time) :
    line(text), slotIndex(slot), tagIndex(tag), slotGeneration(generation), lineTime(time)
  {}

  void perform() override
  {
    // Both copies live outside the locked block, so they outlast the lock and the handler
    // reference is released without it.
    Lorbind::FunctionRef handler;
    std::string tag;
    {
      InterceptorGuard g;
      auto &slots = ic().slots;
      if (slotIndex < 0 || size_t(slotIndex) >= slots.size())
        return;
      LogerrInterceptor &s = slots[size_t(slotIndex)];
      // The slot may have been cleared or reused since the match, and registering the same
      // function again may have left a shorter tag list.
      if (s.generation != slotGeneration || tagIndex < 0 || size_t(tagIndex) >= s.tags.size() || s.handler.IsNull())
        return;
      handler = s.handler;
      tag = s.tags[size_t(tagIndex)];
    }
    // Called without the lock, so the handler may itself register, unregister or log errors
    // without deadlocking.
    handler.Call(tag.c_str(), line.str(), lineTime);
  }

private:
  DynString line;
  int32_t slotIndex;
  int32_t tagIndex;
  uint8_t slotGeneration;
  // Taken when the line was matched, not when the handler runs.
  int32_t lineTime;
};

// Reads the VM that bind_with_vm stored as the closure's free variable. It lies on top of the
// stack at entry, so call this before anything else is pushed. The running v may be a coroutine,
// whereas this is the VM the table was bound in.
SQVM *module_vm(SQVM *v)
{
  SQUserPointer p = nullptr;
  sq_getuserpointer(v, -1, &p);
  return static_cast<SQVM *>(p);
}

bool same_function(SQVM *vm, const tagSQObject &a, const tagSQObject &b)
{
  // Starts as unequal, so only a comparison that succeeds and yields 0 counts as the same
  // function.
  SQInteger r = 1;
  return sq_objcmp(vm, &a, &b, &r) && r == 0;
}

// Clears the slots PRED selects; their handlers are released after the lock is given back.
template <class P>
void clear_slots(P pred)
{
  std::vector<Lorbind::FunctionRef> released;
  {
    InterceptorGuard g;
    for (LogerrInterceptor &s : ic().slots)
      if (!s.handler.IsNull() && pred(s))
      {
        released.push_back(std::move(s.handler));
        // A handler reference that is null marks the slot as free, so it is reset explicitly after
        // the move.
        s.handler = Lorbind::FunctionRef();
        s.tags.clear();
        s.generation++;
      }
  }
}

SQInteger register_handler(SQVM *v, bool is_monitor)
{
  if (!Lorbind::Var<Lorbind::Array>::check(v, 2) || !Lorbind::Var<Lorbind::FunctionRef>::check(v, 3))
    return SQ_ERROR;
  SQVM *vm = module_vm(v);
  std::vector<std::string> tags;
  // Without an array the tag list stays empty, and such a handler matches no line.
  if (sq_gettype(v, 2) == OT_ARRAY)
  {
    SQInteger n = sq_getsize(v, 2);
    for (SQInteger i = 0; i < n; i++)
    {
      std::string tag;
      sq_pushinteger(v, i);
      if (SQ_SUCCEEDED(sq_rawget(v, 2)))
      {
        const SQChar *s = nullptr;
        if (SQ_SUCCEEDED(sq_tostring(v, -1)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s)
          tag = s;
        // Drops the element and its string form, leaving "this", the two arguments and the bound
        // VM: four entries.
        sq_settop(v, 4);
      }
      tags.push_back(std::move(tag));
    }
  }
  tagSQObject self, fn;
  sq_getstackobj(v, 1, &self);
  sq_getstackobj(v, 3, &fn);
  if (sq_isnull(fn))
    return 0; // a slot with no handler is free: nothing to register
  // Built before the lock is taken, so if the function turns out to be registered already, this
  // spare reference is released after the lock.
  Lorbind::FunctionRef handler(vm, self, fn);

  InterceptorGuard g;
  auto &slots = ic().slots;
  LogerrInterceptor *free_slot = nullptr;
  // The whole list is searched even after a free slot is found, since the same function may sit
  // further on; in that case only its tags are replaced.
  for (LogerrInterceptor &s : slots)
  {
    if (s.handler.IsNull())
    {
      if (!free_slot)
        free_slot = &s;
      continue;
    }
    if (same_function(vm, s.handler.GetFunction(), fn))
    {
      s.tags = std::move(tags);
      return 0;
    }
  }
  if (!free_slot)
    free_slot = &slots.emplace_back();
  free_slot->handler = std::move(handler);
  free_slot->isMonitor = is_monitor;
  free_slot->tags = std::move(tags);
  return 0;
}

SQInteger lr_register_interceptor(SQVM *v) { return register_handler(v, false); }
SQInteger lr_register_monitor(SQVM *v) { return register_handler(v, true); }

SQInteger lr_unregister(SQVM *v)
{
  if (!Lorbind::Var<Lorbind::FunctionRef>::check(v, 2))
    return SQ_ERROR;
  SQVM *vm = module_vm(v);
  tagSQObject fn;
  sq_getstackobj(v, 2, &fn);
  clear_slots([&](const LogerrInterceptor &s) { return same_function(vm, s.handler.GetFunction(), fn); });
  return 0;
}

SQInteger lr_clear(SQVM *v)
{
  bindlorrow::clear_logerr_interceptors_of_vm(module_vm(v));
  return 0;
}

// Like BindNative, but attaches the table's VM to the closure as a free variable for module_vm to
// read. The parameter count includes "this", so 3 means two script arguments, and 0 turns the
// count check off.
Lorbind::Table &bind_with_vm(Lorbind::Table &t, const char *name, SQNativeFunction fn, SQInteger nparams, const char *mask)
{
  SQVM *vm = t.GetVM();
  sq_pushobject(vm, t.GetHandle());
  sq_pushstring(vm, name, -1);
  sq_pushuserpointer(vm, vm);
  sq_newclosure(vm, fn, 1);
  sq_setparamscheck(vm, nparams, mask);
  sq_setnativeclosurename(vm, -1, name);
  sq_newslot(vm, -3, SQFalse);
  sq_poptop(vm);
  return t;
}
} // namespace

void bindlorrow::bind_logerr_interceptors(Lorbind::Object &table)
{
  Lorbind::Table &t = static_cast<Lorbind::Table &>(table);
  bind_with_vm(t, "register_logerr_interceptor", lr_register_interceptor, 3, nullptr);
  bind_with_vm(t, "register_logerr_monitor", lr_register_monitor, 3, nullptr);
  bind_with_vm(t, "unregister_logerr_interceptor", lr_unregister, 2, nullptr);
  bind_with_vm(t, "clear_logerr_interceptors", lr_clear, 0, nullptr);
}

void bindlorrow::clear_logerr_interceptors_of_vm(SQVM *vm)
{
  clear_slots([vm](const LogerrInterceptor &s) { return s.handler.GetVM() == vm; });
}

void bindlorrow::install_logerr_hook()
{
  log_hook_t prev = set_log_hook(on_debug_log);
  // If the hook was already installed, storing it as its own predecessor would make on_debug_log
  // call itself without end.
  if (prev != on_debug_log)
    ic().previousHook = prev;
}

int bindlorrow::on_debug_log(int level, const char *fmt, const FmtArg *args, int count, const char *file, int line)
{
  bool intercepted = false;
  if (level == LOGLEVEL_ERR && fmt && !in_interceptors)
  {
    // Formatted before the lock is taken, which keeps the locked part down to the tag search.
    DynString text;
    text.format(fmt, args, count);
    struct Match
    {
      int32_t slot, tag;
      uint8_t generation;
    };
    std::vector<Match> matches;
    {
      InterceptorGuard g;
      auto &slots = ic().slots;
      for (size_t i = 0; i < slots.size(); i++)
      {
        const LogerrInterceptor &s = slots[i];
        if (s.handler.IsNull())
          continue;
        // With tags "net" and "net: lost", a line holding both gives an interceptor one call, for
        // "net", and a monitor two. The break leaves only this tag loop, so later slots are still
        // tested.
        for (size_t k = 0; k < s.tags.size(); k++)
          if (strstr(text.str(), s.tags[k].c_str()))
          {
            matches.push_back({int32_t(i), int32_t(k), s.generation});
            if (!s.isMonitor)
            {
              intercepted = true;
              break;
            }
          }
      }
    }
    if (!matches.empty())
    {
      int32_t now = int32_t(getCurTime());
      // The lock is no longer held, but an error logged while queueing would otherwise be matched
      // again and queue more calls.
      in_interceptors = true;
      for (const Match &m : matches)
        queue_delayed_action(new InterceptCall(text, m.slot, m.tag, m.generation, now));
      in_interceptors = false;
    }
  }
  if (intercepted)
    return 1;
  // Reached by lines that are not errors, that match nothing, or that only monitors matched.
  log_hook_t prev = ic().previousHook;
  return prev ? prev(level, fmt, args, count, file, line) : 1;
}

void bindlorrow::bind_tarsel_debug(SqModules *module_mgr, bool echo)
{
  echo_to_stdout = echo;
  SQVM *vm = module_mgr->getVM();

  Lorbind::Table mt(vm);
  mt.BindNative("reset_cur_vm", mt_reset_cur_vm, 1)
    .BindNative("reset_all", mt_reset_all, 1)
    .BindNative("set_huge_alloc_threshold", mt_set_huge_alloc_threshold, 2)
    .BindNative("dump_cur_vm", mt_dump_cur_vm, 2, ".i")
    .BindNative("dump_all", mt_dump_all, 2)
    .BindNative("get_memory_allocated_kb", mt_get_memory_allocated_kb, 1);
  bind_logerr_interceptors(mt);
  module_mgr->addNativeModule("tarsel.memtrace", mt);

  Lorbind::Table dt(vm);
  dt.BindNative("debug", dbg_debug, 2)
    .BindNative("fatal", dbg_fatal, 2)
    .BindNative("screenlog", dbg_screenlog, 2)
    .BindNative("logerr", dbg_logerr, 2, ".s")
    .BindNative("console_print", dbg_console_print, 2)
    .BindNative("debug_dump_stack", dbg_dump_stack, 1)
    .BindNative("assert", dbg_assert, -2, "..s")
    .BindNative("assertf", dbg_assert, 3, "..s");
  // The same functions as in tarsel.memtrace, working on the same slots: a handler registered
  // through one module can be removed through the other.
  bind_logerr_interceptors(dt);
  module_mgr->addNativeModule("tarsel.debug", dt);
  // Drops the closing VM's handlers, so that no slot keeps a reference into it.
  add_vm_close_hook(clear_logerr_interceptors_of_vm);
}
