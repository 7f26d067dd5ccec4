// Module manager. Every load leaves the VM stack as it found it and caches
// nothing when any step fails.
#include "gameLibs/lorrow/sqModules/sqModules.h"

#include "gameLibs/lorrow/sqModules/vmCloseHooks.h"
#include "lorrow/stdlib/sqstdlib.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/base/fatalError.h"
#include "engine2/osApiWrappers/filePaths.h"

#include <string.h>

// Base natives into the table on the top (the script runtime's own registration).
SQInteger sq_registerbaselib(SQVM *v);

namespace
{
const char NATIVE_MODULE_NAMES[] = "lorrow.native_modules";

// Source position the circular-require report names: tools and scripts match on it.
const char CIRCULAR_SOURCE[] = "prog/gameLibs/lorrow/sqModules/sqModules";
constexpr int CIRCULAR_LINE = 204;

// The bare name ".nut" counts as a script name here; the length test keeps memcmp from reading
// before the start of a shorter name.
bool is_nut_name(const char *name, size_t len) { return len >= 4 && memcmp(name + len - 4, ".nut", 4) == 0; }
bool is_nut_name(const char *name) { return is_nut_name(name, strlen(name)); }

// Restores the stack top at scope exit.
struct StackGuard
{
  SQVM *v;
  SQInteger top;
  explicit StackGuard(SQVM *vm) : v(vm), top(sq_gettop(vm)) {}
  ~StackGuard() { sq_settop(v, top); }
};

// Wraps the value at IDX without popping it; the stack slot stays the caller's to remove.
Lorbind::Object object_at(SQVM *v, SQInteger idx)
{
  tagSQObject o;
  sq_getstackobj(v, idx, &o);
  return Lorbind::Object(o, v);
}

Lorbind::Object string_object(SQVM *v, const char *s, SQInteger len = -1)
{
  sq_pushstring(v, s, len);
  // The object is taken before the pop, so the string is held by it when the stack slot goes.
  Lorbind::Object o = object_at(v, -1);
  sq_poptop(v);
  return o;
}

// Slot NAME of the table held by TABLE, set without metamethods.
void raw_set(SQVM *v, const Lorbind::Object &table, const char *name, const tagSQObject &value)
{
  sq_pushobject(v, table.GetHandle());
  sq_pushstring(v, name, -1);
  sq_pushobject(v, value);
  // sq_rawset takes the key and the value off the stack, which leaves the table for the last pop.
  sq_rawset(v, -3);
  sq_poptop(v);
}

// FREE_VAR becomes the closure's single free variable, which the VM places after the call's
// arguments. With NPARAMS arguments, "this" included, the native finds it at index NPARAMS + 1. An
// NPARAMS of 0 sets no check, and the native must then look for it at the stack top.
void raw_set_closure(SQVM *v, const Lorbind::Object &table, const char *name, SQNativeFunction fn, const tagSQObject &free_var,
  SQInteger nparams, const char *mask)
{
  sq_pushobject(v, table.GetHandle());
  sq_pushstring(v, name, -1);
  sq_pushobject(v, free_var);
  sq_newclosure(v, fn, 1);
  if (nparams)
    sq_setparamscheck(v, nparams, mask);
  sq_setnativeclosurename(v, -1, name);
  sq_rawset(v, -3);
  sq_poptop(v);
}

// USER is the DynString that requireModule passed to the parser; the text is appended, so the
// string has to be cleared before parsing.
void on_preparse_error(void *user, const char *message, int line, int column)
{
  DynString &error = *(DynString *)user;
  if (!error.empty())
    error.append("\n");
  error.aprintfT("line %d, col %d: %s", line, column, message);
}

// Spaces over the import statements; comments, directive words and line breaks stay.
void blank_header(char *text, long head_end, const std::vector<ImportKeptRange> &kept)
{
  // Line breaks and byte offsets do not change, so positions in compiler messages still match the
  // source. For the line 'import "a" // x', bytes 0 to 10 become spaces and the kept range [11,
  // 15) stays. The index k only moves forward, and overlapping ranges do no harm because a range
  // is dropped only once its end is passed.
  size_t k = 0;
  for (long i = 0; i < head_end; i++)
  {
    while (k < kept.size() && kept[k].end <= i)
      k++;
    if (k < kept.size() && kept[k].start <= i)
      continue;
    if (text[i] != '\n' && text[i] != '\r')
      text[i] = ' ';
  }
}
} // namespace

SqModules::SqModules(SQVM *v, bool script_name_rule) : scriptNameRule(script_name_rule), vm(v)
{
  StackGuard guard(vm);
  Lorbind::Table modulesTable(vm);
  sq_pushobject(vm, modulesTable.GetHandle());
  sq_pushstring(vm, "get_native_module_names", -1);
  // The userdata holds just a pointer to the manager. Its release hook does nothing, since the VM
  // does not own the manager.
  SqModules **self = (SqModules **)sq_newuserdata(vm, sizeof(SqModules *));
  *self = this;
  sq_setreleasehook(vm, -1, [](SQUserPointer, SQInteger) -> SQInteger { return 0; });
  sq_newclosure(vm, sqGetNativeModuleNames, 1);
  sq_setparamscheck(vm, 1, nullptr);
  sq_setnativeclosurename(vm, -1, "get_native_module_names");
  sq_newslot(vm, -3, SQFalse);
  addNativeModule("modules", modulesTable);
}

SqModules::~SqModules()
{
  // per-VM state of the modules goes while the VM can still release it
  bindlorrow::run_vm_close_hooks(vm);
  // The held script objects are released here, so the VM must still be open when the manager is
  // destroyed.
  runningScripts.clear();
  nativeModules.clear();
  prevModules.clear();
  modules.clear();
}

bool SqModules::addNativeModule(const char *name, int name_len, const Lorbind::Object &value)
{
  // Names ending in ".nut" are refused because, without the script name rule, requireImpl never
  // looks such names up among the native modules.
  if (!name || name_len <= 0 || is_nut_name(name, size_t(name_len)))
    return false;
  std::string_view key(name, size_t(name_len));
  // The first registration wins; a repeated name leaves the stored value alone and returns false.
  if (nativeModules.count(key))
    return false;
  nativeModules.emplace(key, Lorbind::Object(value.GetHandle(), vm));
  return true;
}

bool SqModules::addNativeModule(const char *name, const Lorbind::Object &value)
{
  // A null name is passed on with length 0 and refused there.
  return addNativeModule(name, name ? int(strlen(name)) : 0, value);
}

const Lorbind::Object *SqModules::findNativeModule(const char *name) const
{
  auto it = nativeModules.find(std::string_view(name));
  return it == nativeModules.end() ? nullptr : &it->second;
}

std::vector<std::string_view> SqModules::getNativeModuleNames() const
{
  std::vector<std::string_view> names;
  for (auto &m : nativeModules)
    names.push_back(m.first);
  return names;
}

void SqModules::pushNativeModuleNames()
{
  // Leaves exactly one new array on the stack for the calling native to return; each append pops
  // its string.
  sq_newarray(vm, 0);
  for (auto &m : nativeModules)
  {
    sq_pushstring(vm, m.first.data(), SQInteger(m.first.size()));
    sq_arrayappend(vm, -2);
  }
}

// An empty result means that no file could be named. Without an override, the folder of the
// innermost running script is tried first, then the name as given. If "ui/main.nut" requests
// "hud.nut", "ui/hud.nut" is taken when it exists, otherwise "hud.nut". Only the first try checks
// that the file exists; for the second, a missing file shows up in readFile.
void SqModules::resolveFileName(const char *requested_name, DynString &file_name)
{
  file_name.clear();
  if (fsOverride)
  {
    fsOverride->resolveFileName(requested_name, file_name);
    return;
  }
  bool nut = is_nut_name(requested_name);
  if (!runningScripts.empty() && (scriptNameRule || nut))
  {
    char folder[516];
    path_location(folder, runningScripts.back().c_str());
    std::string candidate = folder;
    // The slash is added only to a non-empty folder; otherwise "hud.nut" would turn into the
    // absolute "/hud.nut".
    if (!candidate.empty() && candidate.back() != '/')
      candidate += '/';
    candidate += requested_name;
    normalize_path(candidate.data());
    // Normalizing works in place and may shorten the text, so the string is cut back to its new
    // terminator.
    candidate.resize(strlen(candidate.c_str()));
    // A name without ".nut" may also be that of a folder, which cannot be a module, so folders are
    // ruled out for such names.
    if (is_named_mount_path_valid(candidate.c_str()) && dd_file_exist(candidate.c_str()) &&
        (nut || !dfile_dir_exists(candidate.c_str())))
    {
      const char *real = resolve_file_name(candidate.c_str());
      file_name = real ? real : candidate.c_str();
    }
    if (!file_name.empty())
      return;
  }
  if (is_named_mount_path_valid(requested_name))
  {
    std::string name = requested_name;
    normalize_path(name.data());
    name.resize(strlen(name.c_str()));
    const char *real = resolve_file_name(name.c_str());
    file_name = real ? real : name.c_str();
  }
}

bool SqModules::readFile(const DynString &file_name, const char *requested_name, DynTab<char> &text, DynString &error)
{
  if (fsOverride)
    return fsOverride->readFile(file_name, requested_name, text, error);
  DFileHandle h = file_name.empty() ? nullptr : dfile_open(file_name.str(), DF_READ | DF_QUIET);
  if (!h)
  {
    error.sprintf("Script file %s (%s) not found", requested_name, file_name.str());
    return false;
  }
  int len = dfile_length(h);
  // One extra byte holds the terminating zero that the import parser relies on. An empty file
  // gives a one-byte buffer and loads as an empty script.
  text.resize(len > 0 ? len + 1 : 1);
  int got = len > 0 ? dfile_read(h, text.data, len) : 0;
  dfile_close(h);
  if (len < 0 || got != len)
  {
    error.sprintf("Failed to read script file %s (%s)", requested_name, file_name.str());
    logerr("%s", error.str());
    return false;
  }
  text[len] = 0;
  return true;
}

// A running script enters the module cache only after it finishes, so the cache cannot stop a
// module that requires itself through others; this check does. The names are compared as exact
// text, and the report lists the running scripts from the outermost in.
bool SqModules::checkCircularRequire(const char *requested_name, const DynString &file_name, DynString &error)
{
  bool running = false;
  for (const std::string &s : runningScripts)
    running = running || strcmp(s.c_str(), file_name.str()) == 0;
  if (!running)
    return true;
  DynString stack;
  for (const std::string &s : runningScripts)
    stack.aprintfT("\n * %s", s.c_str());
  fatal_error_t(CIRCULAR_SOURCE, CIRCULAR_LINE, true,
    "Required script %s (%s) is currently being executed, possible circular require() call.\nrequire() stack:%s", requested_name,
    file_name.str(), stack.str());
}

bool SqModules::compileScript(const DynTab<char> &text, const char *requested_name, const DynString &file_name,
  const Lorbind::Table &bindings, Lorbind::Object &closure, DynString &error)
{
  tagSQObject b = bindings.GetHandle();
  // the readers end the text with one NUL; any other is in the source and is the compiler's to refuse
  SQInteger len = text.count > 0 ? SQInteger(text.count - (text[text.count - 1] == 0 ? 1 : 0)) : 0;
  // The compiler gets the length without the terminator: the text "x=1" has a count of 4 and a
  // length of 3. The bindings table supplies the names the module sees at compile time.
  if (SQ_FAILED(sq_compilebuffer(vm, text.count ? text.data : "", len, file_name.str(), SQTrue, &b)))
  {
    error.sprintf("Failed to compile file %s (%s)", requested_name, file_name.str());
    return false;
  }
  closure = object_at(vm, -1);
  sq_poptop(vm);
  return true;
}

// Loads a module or returns its cached exports. The order is filter, file name, circular check,
// cache, read, import head, bindings, imports, compile, run, and the cache entry comes last. False
// means failure with ERROR set; a file that cannot be read under must_exist false gives true with
// null exports.
bool SqModules::requireModule(const char *requested_name, bool must_exist, bool root_this, const char *module_name,
  Lorbind::Object &exports, DynString &error)
{
  StackGuard guard(vm);
  error.clear();
  exports = Lorbind::Object(vm);

  if (moduleFilter && !moduleFilter(this, requested_name))
  {
    error.sprintf("Module '%s' is forbidden", requested_name);
    return false;
  }

  DynString fileName;
  resolveFileName(requested_name, fileName);
  if (!checkCircularRequire(requested_name, fileName, error))
    return false;

  // A cached module is returned as it is: its code does not run again, and root_this and
  // module_name of this call have no effect.
  for (const Module &m : modules)
    if (same_path(m.fileName.str(), fileName.str()))
    {
      exports = m.exports;
      return true;
    }

  Lorbind::Table bindings(vm);
  Lorbind::Object closure(vm);
  Lorbind::Object stateStorage(vm);
  Lorbind::Array refHolder(vm, 0);
  {
    // the module text lives only until it is compiled
    DynTab<char> text(frame_allocator());
    // An optional module that could not be read is not cached, so a later require tries the file
    // again.
    if (!readFile(fileName, requested_name, text, error))
      return !must_exist;

    const char *headEnd = text.data;
    int line = 0, column = 0;
    std::vector<ImportDirective> directives;
    std::vector<std::string> directiveWords;
    std::vector<ImportKeptRange> kept;
    ImportPreParser preParser;
    error.clear();
    if (!preParser.parse(headEnd, line, column, directives, directiveWords, kept, on_preparse_error, &error))
    {
      text.release();
      return false;
    }

    // prevModules is filled only during a reload. Reusing the old state table is what lets
    // persist() values outlive the reloaded code; a module without an earlier version gets a new
    // table.
    for (const Module &m : prevModules)
      if (same_path(m.fileName.str(), fileName.str()))
      {
        stateStorage = m.stateStorage;
        break;
      }
    if (stateStorage.IsNull())
      stateStorage = Lorbind::Table(vm);

    sq_pushobject(vm, bindings.GetHandle());
    sq_registerbaselib(vm);
    sq_poptop(vm);
    // Three arguments are required ("this", a string key and a closure), so sqPersist finds the
    // state table at index 4.
    raw_set_closure(vm, bindings, "persist", sqPersist, stateStorage.GetHandle(), 3, ".sc");
    raw_set_closure(vm, bindings, "keepref", sqKeepRef, refHolder.GetHandle(), 0, nullptr);
    const char *name = module_name ? module_name : fileName.str();
    raw_set(vm, bindings, "__name__", string_object(vm, name).GetHandle());
    raw_set(vm, bindings, "__filename__", string_object(vm, fileName.str()).GetHandle());
    tagSQObject self;
    // A user pointer is not reference counted, so the copied handle stays usable after the pop.
    // The require closures hold this bare pointer and must not be called once the manager is gone.
    sq_pushuserpointer(vm, this);
    sq_getstackobj(vm, -1, &self);
    sq_poptop(vm);
    raw_set_closure(vm, bindings, "require", sqRequire, self, 2, ".s");
    raw_set_closure(vm, bindings, "require_optional", sqRequireOptional, self, 2, ".s");

    // Imports are applied before compiling because they fill the bindings the compiler reads.
    if (!processImports(fileName.str(), bindings, directives, error))
    {
      text.release();
      return false;
    }
    // The imported names now come from the bindings, so the import statements are hidden from the
    // compiler. headEnd points into text, which must not be resized between parsing and this line.
    blank_header(text.data, long(headEnd - text.data), kept);
    bool compiled = compileScript(text, requested_name, fileName, bindings, closure, error);
    text.release();
    if (!compiled)
      return false;
  }

  Lorbind::Object thisObj(vm);
  if (root_this)
    thisObj = Lorbind::RootTable(vm);
  else
    thisObj = Lorbind::Table(vm);

  // While its body runs, the script is on the running list, which makes its folder the base for
  // nested requires and lets the circular check see it. It is taken off before the result is
  // looked at, so a failed run leaves no entry behind.
  runningScripts.emplace_back(fileName.str());
  sq_pushobject(vm, closure.GetHandle());
  sq_pushobject(vm, thisObj.GetHandle());
  bool ran = SQ_SUCCEEDED(sq_call(vm, 1, SQTrue, SQTrue));
  runningScripts.pop_back();
  if (!ran)
  {
    error.sprintf("Failed to run script %s (%s)", requested_name, fileName.str());
    return false;
  }
  // The result is held in exports before the stack guard drops it from the stack.
  exports = object_at(vm, -1);

  Module m;
  m.fileName = fileName;
  m.exports = exports;
  m.stateStorage = stateStorage;
  m.refHolder = refHolder;
  m.thisObj = thisObj;
  m.rootThis = root_this;
  m.moduleName = module_name ? module_name : fileName.str();
  // Modules are stored in the order they finish: when A requires B while running, B comes before
  // A. reloadAllModules goes through them in that order.
  modules.push_back(std::move(m));
  return true;
}

// Drops the whole cache and loads just the requested module. Modules it requires are loaded afresh
// on the way with their old persist state; the others stay out of the cache until something
// requires them again.
bool SqModules::reloadModule(const char *requested_name, bool must_exist, const char *module_name, Lorbind::Object &exports,
  DynString &error)
{
  DynString fileName;
  resolveFileName(requested_name, fileName);
  bool rootThis = false;
  // The "this" choice of the earlier load is carried over; a module not loaded before gets its own
  // table.
  for (const Module &m : modules)
    if (m.fileName.str() == std::string_view(fileName.str()))
      rootThis = m.rootThis;
  for (Module &m : modules)
    prevModules.push_back(std::move(m));
  modules.clear();
  bool ok = requireModule(requested_name, must_exist, rootThis, module_name, exports, error);
  // Old modules are kept until the load ends, since nested requires look up their state in them
  // too.
  prevModules.clear();
  return ok;
}

bool SqModules::reloadAllModules(DynString &error)
{
  error.clear();
  for (Module &m : modules)
    prevModules.push_back(std::move(m));
  modules.clear();
  bool ok = true;
  // requires below may not touch prevModules' shape: iterate over a copy of the keys
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> order;
  for (const Module &m : prevModules)
    order.push_back({m.fileName.str(), {m.rootThis, m.moduleName.str()}});
  // A failure does not stop the loop: its message is added to ERROR and the remaining modules are
  // still loaded. A module already brought in by an earlier one is found in the cache and does not
  // run twice.
  for (auto &o : order)
  {
    Lorbind::Object exports;
    DynString err;
    if (!requireModule(o.first.c_str(), true, o.second.first, o.second.second.c_str(), exports, err))
    {
      error.aprintfT("%s: %s\n", o.first.c_str(), err.str());
      ok = false;
    }
  }
  prevModules.clear();
  return ok;
}

// REGISTER_FN fills the table on the stack top, and the guard removes that table and anything left
// above it. NAME is stored without copying, so it has to outlive the manager, as a string literal
// does.
void SqModules::registerStdLibModule(const char *name, SQRESULT (*register_fn)(SQVM *))
{
  StackGuard guard(vm);
  Lorbind::Table t(vm);
  sq_pushobject(vm, t.GetHandle());
  register_fn(vm);
  addNativeModule(name, t);
}

void SqModules::registerMathLib() { registerStdLibModule("math", sqstd_registermathlib); }
void SqModules::registerStringLib() { registerStdLibModule("string", sqstd_registerstringlib); }
void SqModules::registerSystemLib() { registerStdLibModule("system", sqstd_registersystemlib); }
void SqModules::registerDateTimeLib() { registerStdLibModule("datetime", sqstd_registertimelib); }
void SqModules::registerIoStreamLib()
{
  registerStdLibModule("iostream", [](SQVM *v) -> SQRESULT {
    // The stream class is set up before the blob library, whose blob class builds on it.
    sqstd_initstreamclass(v);
    return sqstd_registerbloblib(v);
  });
}
void SqModules::registerIoLib()
{
  // The stream module is registered first if it is not there yet, so a host may call the two
  // registration methods in either order.
  if (!findNativeModule("iostream"))
    registerIoStreamLib();
  registerStdLibModule("io", sqstd_registeriolib);
}

// ---- script side ----

SQInteger SqModules::requireImpl(SQVM *v, bool must_exist)
{
  SQUserPointer p = nullptr;
  if (sq_gettop(v) < 3 || SQ_FAILED(sq_getuserpointer(v, 3, &p)) || !p)
    return sq_throwerror(v, "No module manager");
  SqModules *self = (SqModules *)p;
  const char *name = nullptr;
  SQInteger len = 0;
  sq_getstringandsize(v, 2, &name, &len);

  // This name is answered before the filter is asked and needs no registered module.
  if (strcmp(name, NATIVE_MODULE_NAMES) == 0)
  {
    self->pushNativeModuleNames();
    return 1;
  }
  if (self->moduleFilter && !self->moduleFilter(self, name))
    return sqstd_throwerrorf(v, "Module '%s' is forbidden", name);

  bool asScript = false;
  // With the script name rule, every name is tried as a native module and then as a script.
  // Without it, the ending decides: "math" can only be native and "hud.nut" can only be a script.
  if (self->scriptNameRule || !is_nut_name(name))
  {
    if (const Lorbind::Object *native = self->findNativeModule(name))
    {
      sq_pushobject(v, native->GetHandle());
      return 1;
    }
    if (!self->scriptNameRule)
    {
      if (must_exist)
        return sqstd_throwerrorf(v, "Script module '%s' not found", name);
      sq_pushnull(v);
      return 1;
    }
    asScript = true;
  }
  else
    asScript = true;

  if (asScript)
  {
    // the name argument may be collected by the module's code: keep a copy
    std::string requested(name, size_t(len));
    Lorbind::Object exports;
    DynString error;
    // require_optional gives null only for a script that cannot be read; errors in parsing,
    // importing, compiling or running it are still thrown.
    if (!self->requireModule(requested.c_str(), must_exist, false, nullptr, exports, error))
      return sq_throwerror(v, error.str());
    sq_pushobject(v, exports.GetHandle());
  }
  return 1;
}

SQInteger SqModules::sqRequire(SQVM *v) { return requireImpl(v, true); }
SQInteger SqModules::sqRequireOptional(SQVM *v) { return requireImpl(v, false); }

// Returns the value stored under the key, or runs the initializer once and stores its result. With
// persist("st", @() {n = 0}), the first load creates the table; after a reload the same table
// comes back with its current n.
SQInteger SqModules::sqPersist(SQVM *v)
{
  // 1 this, 2 key, 3 initializer, 4 the module's state table
  const char *key = nullptr;
  sq_getstring(v, 2, &key);
  sq_push(v, 2);
  // A successful lookup replaces the pushed key with the stored value, which is then the result.
  if (SQ_SUCCEEDED(sq_rawgetnoerror(v, 4)))
    return 1;
  sq_push(v, 3);
  sq_push(v, 1);
  if (SQ_FAILED(sq_call(v, 1, SQTrue, SQTrue)))
    return sq_throwerror(v, "Failed to call initializer");
  SQObjectType t = sq_gettype(v, -1);
  // Only values shared by reference are accepted. A number or string would be stored as it is, and
  // later changes to the script's variable would not reach the state table.
  if (t != OT_ARRAY && t != OT_CLASS && t != OT_TABLE && t != OT_USERDATA && t != OT_INSTANCE)
    return sqstd_throwerrorf(v, "Persist '%s' is not mutable, probably an error", key);
  sq_push(v, 2);
  // With the key pushed, the result is at -2. sq_rawset then takes the key and the copy off, which
  // leaves the result on top to be returned.
  sq_push(v, -2);
  sq_rawset(v, 4);
  return 1;
}

SQInteger SqModules::sqKeepRef(SQVM *v)
{
  // this, the value, then the kept-references array as the last value
  SQInteger top = sq_gettop(v);
  // The parameter count is not checked, so the array sits at index top. keepref() has a top of 2
  // and gives null; keepref(x) has 3. With more arguments, only the first is kept and returned.
  if (top < 3)
  {
    sq_pushnull(v);
    return 1;
  }
  sq_push(v, 2);
  sq_arrayappend(v, top);
  sq_push(v, 2);
  return 1;
}

SQInteger SqModules::sqGetNativeModuleNames(SQVM *v)
{
  SQUserPointer p = nullptr;
  // The userdata's memory holds the manager pointer, hence the double indirection; it is the last
  // value on the stack because it is the closure's free variable.
  if (SQ_FAILED(sq_getuserdata(v, sq_gettop(v), &p, nullptr)) || !p || !*(SqModules **)p)
    return sq_throwerror(v, "No module manager");
  (*(SqModules **)p)->pushNativeModuleNames();
  return 1;
}
