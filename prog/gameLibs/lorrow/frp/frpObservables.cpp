// Watched and Computed values. A Computed is in the watcher list of each of its
// sources exactly once; every link is removed from both ends before either goes.
#include "gameLibs/lorrow/frp/frp.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/timeUtil.h"
#include "lorrow/stdlib/sqstdlib.h"
// the constants of a compiled function are sources of a Computed too
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"

#include <algorithm>
#include <new>

using Lorbind::ClassType;

namespace sqfrp
{
namespace
{
int32_t now() { return int32_t(getCurTime()); }

bool objects_equal(SQVM *v, const tagSQObject &a, const tagSQObject &b)
{
  // Starting from 1 means that a comparison which fails counts as a difference, so the caller goes
  // on with the change.
  SQInteger res = 1;
  return sq_objcmp(v, &a, &b, &res) && res == 0;
}

// These are the types mutateByCallback accepts. Numbers, strings and null are refused, since a
// callback could not edit them through the handle it is given.
bool is_container(SQObjectType t)
{
  return t == OT_ARRAY || t == OT_CLASS || t == OT_TABLE || t == OT_USERDATA || t == OT_INSTANCE;
}

std::string call_stack_text(SQVM *v, const char *none)
{
  SQInteger top = sq_gettop(v);
  std::string r = none;
  const char *s = nullptr;
  if (SQ_SUCCEEDED(sqstd_formatcallstack(v)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s)
    r = s;
  sq_settop(v, top);
  return r;
}

void log_frp_error(SQVM *v, const char *text)
{
  SQInteger top = sq_gettop(v);
  const char *s = nullptr;
  // The text stays on the VM stack while logerr reads it, so the stack is restored only after
  // logging.
  if (SQ_SUCCEEDED(sqstd_formatcallstack(v)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s)
    logerr("[frp:error] %s\n%s", text, s);
  else
    logerr("[frp:error] %s (no stack)", text);
  sq_settop(v, top);
}

// Leaves out untouched on failure, so callers can skip the value part of their text. The
// conversion may run a script _tostring.
bool value_to_text(SQVM *v, const tagSQObject &o, std::string &out)
{
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, o);
  const char *s = nullptr;
  bool ok = SQ_SUCCEEDED(sq_tostring(v, -1)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s;
  if (ok)
    out = s;
  sq_settop(v, top);
  return ok;
}

bool is_observable(const tagSQObject &o) { return ClassType<BaseObservable>::IsObjectOfClass(&o, false); }

// While the VM closes it frees every object itself, in no fixed order: a holder
// must then drop its handle without releasing through the VM.
void forget(Lorbind::Object &o) { o.GetHandleRef() = Lorbind::null_handle(); }
// Placement new builds an empty reference over the old one without running its destructor, so the
// held handles are not released.
void forget(Lorbind::FunctionRef &f) { new (&f) Lorbind::FunctionRef(); }
template <class T>
void forget_all(std::vector<T> &list)
{
  for (T &x : list)
    forget(x);
  list.clear();
}
// An observable without a graph counts as closing too: its handles are dropped, not released.
bool vm_closing(const ObservablesGraph *g) { return !g || g->vmClosing; }
} // namespace

// ---- BaseObservable ----

BaseObservable::BaseObservable(ObservablesGraph *g) : graph(g)
{
  // A null graph is accepted. The observable is then unregistered, and the destructor skips the
  // matching removal.
  if (graph)
  {
    generation = graph->generation;
    graph->addObservable(this);
  }
}

BaseObservable::~BaseObservable()
{
  // dependents hear of it first; each unlinks itself from our list
  while (!watchers.empty())
  {
    IStateWatcher *w = watchers.front();
    w->onSourceReleased(this);
    // A ComputedValue has already unlinked itself by now. With watchers A, B, the call on A leaves
    // B in front, and the test keeps B from being erased unheard. A watcher that stays in the list
    // is removed here, so the loop still ends.
    if (!watchers.empty() && watchers.front() == w)
      watchers.erase(watchers.begin());
  }
  if (graph)
  {
    graph->removeObservable(this);
    // a wrapper handed out by getSources must not reach this object any more
    // (once the VM closes no script runs, and its registry is going)
    if (!graph->vmClosing)
      ClassType<BaseObservable>::DetachInstance(graph->vm, this);
  }
  if (vm_closing(graph))
    forget_all(scriptSubscribers);
  // In the closing case forget_all has already emptied the list. Otherwise this releases the
  // functions in the normal way.
  scriptSubscribers.clear();
}

void BaseObservable::onGraphShutdown(bool, std::vector<Lorbind::Object> &cleared)
{
  // Each function gets a second reference in cleared before the list is emptied, so its last
  // release happens when the caller drops cleared and not in the middle of this call.
  for (const Lorbind::FunctionRef &f : scriptSubscribers)
    cleared.emplace_back(f.GetFunction(), f.GetVM());
  scriptSubscribers.clear();
  scriptSubscribers.shrink_to_fit();
}

Lorbind::Object BaseObservable::getExtraDebugInfo() { return Lorbind::Object(getVM()); }

// Looks this object up in the instance cache of its bound class and wraps the script instance
// found there. It creates none: without a cached instance the result is a null object.
Lorbind::Object BaseObservable::getScriptInstance()
{
  SQVM *v = getVM();
  Lorbind::ClassData *cd = v && ClassType<BaseObservable>::hasClassData(v) ? ClassType<BaseObservable>::getClassData(v) : nullptr;
  SQInstance **inst = cd ? cd->instanceCache->find(this) : nullptr;
  if (!inst)
    return Lorbind::Object(v);
  tagSQObject o = Lorbind::null_handle();
  o._type = OT_INSTANCE;
  o._unVal.pInstance = *inst;
  return Lorbind::Object(o, v);
}

void BaseObservable::addWatcher(IStateWatcher *w)
{
  // Removing first keeps the watcher unique and moves it to the end: adding A to the list A, B
  // gives B, A.
  removeWatcher(w);
  watchers.push_back(w);
}

void BaseObservable::removeWatcher(IStateWatcher *w)
{
  auto it = std::find(watchers.begin(), watchers.end(), w);
  // Removing an absent watcher does nothing, so either end of a link may be taken down first, and
  // repeated removal is harmless.
  if (it != watchers.end())
    watchers.erase(it);
}

// ---- ScriptValueObservable ----

ScriptValueObservable::ScriptValueObservable(SQVM *vm, const Lorbind::Object &v) :
  BaseObservable(ObservablesGraph::getFromVm(vm)), value(v.GetHandle(), vm)
{
  if (graph && graph->forceImmutable)
    freezeValue();
  if (!vm)
  {
    initInfo.name = initInfo.sourceFile = "<no VM>";
    initInfo.line = -1;
  }
  else
  {
    SQStackInfos si;
    bool found = false;
    // Takes the nearer of the two stack levels that has a source line. A frame with a negative
    // line is passed over.
    for (SQInteger level : {2, 3})
      if (SQ_SUCCEEDED(sq_stackinfos(vm, level, &si)) && si.line >= 0)
      {
        found = true;
        break;
      }
    if (found)
    {
      initInfo.name = si.funcname ? si.funcname : "";
      initInfo.sourceFile = si.source ? si.source : "";
      initInfo.line = si.line;
    }
    else
    {
      initInfo.name = initInfo.sourceFile = "<no stack>";
      initInfo.line = -1;
    }
  }
  timeChangeReq = timeChanged = now();
}

ScriptValueObservable::ScriptValueObservable(const ScriptValueObservable &src) :
  BaseObservable(src.graph), checkNestedObservable(src.checkNestedObservable), value(src.value), initInfo(src.initInfo),
  timeChangeReq(src.timeChangeReq), timeChanged(src.timeChanged), mutatorWhitelist(src.mutatorWhitelist)
{
  // The immutable mark lives in the handle flags, so they are carried over explicitly. Watchers
  // are not copied: nothing depends on the new object yet.
  value.GetHandleRef()._flags = src.value.GetHandle()._flags;
  scriptSubscribers = src.scriptSubscribers;
}

ScriptValueObservable::~ScriptValueObservable()
{
  // This runs before the base destructor. After forgetting, the clear and Release below act on
  // empty handles and do not reach the closing VM.
  if (vm_closing(graph))
  {
    forget_all(mutatorWhitelist);
    forget(value);
  }
  mutatorWhitelist.clear();
  value.Release();
}

// Marks this handle only, not the container behind it. Another handle to the same table keeps its
// own flags, which mutateByCallback relies on.
void ScriptValueObservable::freezeValue() { value.GetHandleRef()._flags |= SQOBJ_FLAG_IMMUTABLE; }

Lorbind::Object ScriptValueObservable::getValue()
{
  Lorbind::Object o = value;
  o.GetHandleRef()._flags = value.GetHandle()._flags;
  return o;
}

// The value is released only on exit. Subscribers and the whitelist are handed over in both cases.
void ScriptValueObservable::onGraphShutdown(bool exiting, std::vector<Lorbind::Object> &cleared)
{
  if (exiting)
    value.Release();
  BaseObservable::onGraphShutdown(exiting, cleared);
  for (const Lorbind::Object &o : mutatorWhitelist)
    cleared.push_back(o);
  mutatorWhitelist.clear();
}

void ScriptValueObservable::fillInfo(Lorbind::Table &table)
{
  SQVM *v = table.GetVM();
  Lorbind::Table source(v);
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, source.GetHandle());
  sq_pushstring(v, "file", -1);
  sq_pushstring(v, initInfo.sourceFile.c_str(), -1);
  sq_rawset(v, -3);
  sq_pushstring(v, "line", -1);
  sq_pushinteger(v, SQInteger(initInfo.line));
  sq_rawset(v, -3);
  sq_pushstring(v, "func", -1);
  sq_pushstring(v, initInfo.name.c_str(), -1);
  sq_rawset(v, -3);
  sq_settop(v, top);
  table.SetSlot("source", source);
  table.SetSlot("value", value);
}

void ScriptValueObservable::describe(DynString &text)
{
  // Name and place are written first, so the text is useful even when there is no VM or the value
  // cannot be converted.
  text.sprintf("%s, %s:%d", initInfo.name.c_str(), initInfo.sourceFile.c_str(), int(initInfo.line));
  std::string s;
  if (value.GetVM() && value_to_text(value.GetVM(), value.GetHandle(), s))
    text.aprintfT(", value = %s", s.c_str());
}

Lorbind::Object ScriptValueObservable::getExtraDebugInfo() { return Lorbind::Object(getVM()); }

Lorbind::Object ScriptValueObservable::getScriptInstance()
{
  SQVM *v = getVM();
  Lorbind::ClassData *cd = v && ClassType<ScriptValueObservable>::hasClassData(v)
                             ? ClassType<ScriptValueObservable>::getClassData(v)
                             : nullptr;
  if (SQInstance **inst = cd ? cd->instanceCache->find(this) : nullptr)
  {
    tagSQObject o = Lorbind::null_handle();
    o._type = OT_INSTANCE;
    o._unVal.pInstance = *inst;
    return Lorbind::Object(o, v);
  }
  return BaseObservable::getScriptInstance();
}

void ScriptValueObservable::reportNestedOnChange(const tagSQObject &v)
{
  if (!checkNestedObservable || !graph || !graph->checkNestedObservables)
    return;
  DynString message, path;
  if (!check_nested_observable(Lorbind::Object(v, graph->vm), message, path))
    return;
  DynString d;
  describe(d);
  std::string stack = call_stack_text(graph->vm, "<no stack>");
  logerr("[FRP] %s [A]\nObservable checked: %s\npath = %s\n%s", message.str(), d.str(), path.str(), stack.c_str());
  // One report per observable: with the flag cleared, later changes skip both the scan and the
  // log.
  checkNestedObservable = false;
}

// Stores a value from native code and starts propagation. An equal value returns true without a
// trigger. If the trigger is refused, the result is false but the new value stays stored.
bool ScriptValueObservable::setNativeValue(const Lorbind::Object &v, DynString &error)
{
  SQVM *vm = value.GetVM() ? value.GetVM() : v.GetVM();
  if (!vm)
  {
    error = "No valid VM";
    return false;
  }
  if (inTrigger)
  {
    error = "Trigger root: already in trigger - probably side effect in Computed";
    return false;
  }
  // The request time moves even when the value turns out equal, while timeChanged moves only on a
  // real change. Setting 5 over 5 at time 100 gives timeChangeReq 100 and leaves timeChanged
  // alone.
  timeChangeReq = now();
  if (objects_equal(vm, v.GetHandle(), value.GetHandle()))
    return true;
  value = Lorbind::Object(v.GetHandle(), vm);
  if (graph && graph->forceImmutable)
    freezeValue();
  timeChanged = timeChangeReq;
  if (graph && !graph->triggerRoot(this, error))
  {
    log_frp_error(vm, error.str());
    return false;
  }
  return true;
}

// ---- ComputedValue ----

ComputedValue::ComputedValue(const Lorbind::FunctionRef &f, const Lorbind::Object &initial, bool use_prev_value) :
  ScriptValueObservable(f.GetVM(), Lorbind::Object(f.GetVM())), func(f), usePrevValue(use_prev_value)
{
  // Links the sources without calling func. The first value is the one the caller passes in, and
  // it is frozen whatever forceImmutable says.
  collectSources();
  value = initial;
  freezeValue();
  SQFunctionInfo fi;
  tagSQObject fn = func.GetFunction();
  // Replaces the stack frame recorded by the base constructor with the place where the function is
  // defined, so messages point at the computation. If the lookup fails, the frame stays.
  if (f.GetVM() && SQ_SUCCEEDED(sq_getobjfuncinfo(f.GetVM(), &fn, &fi)))
  {
    initInfo.name = fi.name ? fi.name : "";
    initInfo.sourceFile = fi.source ? fi.source : "";
    initInfo.line = fi.line;
  }
}

ComputedValue::ComputedValue(const ComputedValue &src) :
  ScriptValueObservable(src), func(src.func), usePrevValue(src.usePrevValue)
{
  // The links are built anew from the function, since each source must list this copy as a watcher
  // of its own.
  collectSources();
  freezeValue();
}

ComputedValue::~ComputedValue()
{
  // sources holds plain pointers, so the sources must forget this object before it goes. A source
  // listed twice is no problem: the second removal finds nothing.
  for (SourceRef &s : sources)
    s.observable->removeWatcher(this);
  sources.clear();
  if (vm_closing(graph))
    forget(func);
  func.Release();
}

// Finds dependencies by inspecting the closure, not by running it: captured variables first, then
// the constants of the compiled function. An observable that is only reachable through a captured
// table is not linked.
void ComputedValue::collectSources()
{
  SQVM *v = func.GetVM();
  if (!v)
    return;
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, func.GetFunction());
  SQInteger nparams = 0, nfree = 0;
  if (SQ_SUCCEEDED(sq_getclosureinfo(v, -1, &nparams, &nfree)))
    for (SQInteger i = 0; i < nfree; i++)
    {
      // Index -1 is the closure here. A named variable is pushed above it, so the pop at the end
      // of the step must bring the closure back to the top for the next one.
      const char *name = sq_getfreevariable(v, -1, SQUnsignedInteger(i));
      if (!name)
        continue;
      tagSQObject o;
      sq_getstackobj(v, -1, &o);
      if (is_observable(o))
        if (BaseObservable *src = ClassType<BaseObservable>::GetInstance(v, -1, false))
        {
          // A source that is both captured and a constant gets two SourceRef entries but one
          // watcher link, because addWatcher removes duplicates.
          src->addWatcher(this);
          sources.push_back(SourceRef{DynString(name), src});
        }
      sq_poptop(v);
    }
  tagSQObject fn = func.GetFunction();
  // Only script closures carry a function prototype with literals, so the union member may be read
  // only after this type test.
  if (fn._type == OT_CLOSURE)
  {
    SQFunctionProto *proto = fn._unVal.pClosure->_function;
    for (SQInteger i = 0; proto && i < proto->_nliterals; i++)
    {
      const tagSQObject &lit = proto->_literals[i];
      if (!is_observable(lit))
        continue;
      sq_pushobject(v, lit);
      if (BaseObservable *src = ClassType<BaseObservable>::GetInstance(v, -1, false))
      {
        src->addWatcher(this);
        sources.push_back(SourceRef{DynString("#constant"), src});
      }
      sq_poptop(v);
    }
  }
  sq_settop(v, top);
}

void ComputedValue::onGraphShutdown(bool exiting, std::vector<Lorbind::Object> &cleared)
{
  if (exiting)
  {
    // Silences the "released too early" error in onSourceReleased, as sources may go in any order
    // during exit.
    isShuttingDown = true;
    cleared.emplace_back(func.GetFunction(), func.GetVM());
    func.Release();
  }
  ScriptValueObservable::onGraphShutdown(exiting, cleared);
}

Lorbind::Object ComputedValue::getScriptInstance()
{
  SQVM *v = getVM();
  Lorbind::ClassData *cd = v && ClassType<ComputedValue>::hasClassData(v) ? ClassType<ComputedValue>::getClassData(v) : nullptr;
  // Tries the most derived class first, then falls back to the base versions, each of which
  // searches the cache of its own class.
  if (SQInstance **inst = cd ? cd->instanceCache->find(this) : nullptr)
  {
    tagSQObject o = Lorbind::null_handle();
    o._type = OT_INSTANCE;
    o._unVal.pInstance = *inst;
    return Lorbind::Object(o, v);
  }
  return ScriptValueObservable::getScriptInstance();
}

// Adds this value after everything that depends on it. If B and C are both watched by D,
// collecting B and then C gives D, B, C. Read from the back, each source comes before its
// dependents.
void ComputedValue::collectTriggerList(std::vector<IStateWatcher *> &list)
{
  if (std::find(list.begin(), list.end(), this) != list.end())
    return;
  // Walks a copy, so changes to the watcher list during the calls cannot invalidate the loop.
  std::vector<IStateWatcher *> ws = watchers;
  for (IStateWatcher *w : ws)
    w->collectTriggerList(list);
  if (std::find(list.begin(), list.end(), this) == list.end())
    list.push_back(this);
}

bool ComputedValue::onTriggerBegin()
{
  // A second begin before onTriggerEnd means that a computation has set off its own propagation.
  // It is refused and logged with this value's description.
  if (inTrigger)
  {
    DynString d, text;
    describe(d);
    text.sprintf("Computed: already in trigger - probably side effect in Computed\n%s", d.str());
    log_frp_error(getVM(), text.str());
    return false;
  }
  inTrigger = true;
  return true;
}

bool ComputedValue::onSourceChanged()
{
  // Only marks. The function runs once in onTriggerEnd, however many sources have changed.
  needRecompute = true;
  return true;
}

// Recomputes if marked and passes the mark on only when the result differs, so an unchanged result
// stops the propagation here. A dependent must have its own onTriggerEnd run after this one, or
// the mark would reach it too late.
bool ComputedValue::onTriggerEnd()
{
  bool ok = true;
  SQVM *v = func.GetVM();
  if (needRecompute && v)
  {
    SQInteger top = sq_gettop(v);
    sq_pushobject(v, func.GetFunction());
    sq_pushobject(v, func.GetEnvironment());
    if (usePrevValue)
      sq_pushobject(v, value.GetHandle());
    // The environment counts as an argument: 1 without the previous value, 2 with it. On failure
    // the old value stays and dependents are not marked.
    if (SQ_FAILED(sq_call(v, usePrevValue ? 2 : 1, SQTrue, SQTrue)))
      func.ReportCallFailure();
    else
    {
      timeChangeReq = now();
      tagSQObject result;
      sq_getstackobj(v, -1, &result);
      if (!objects_equal(v, result, value.GetHandle()))
      {
        // Runs before the assignment, so a report describes this Computed with its previous value.
        reportNestedOnChange(result);
        value = Lorbind::Object(result, v);
        freezeValue();
        timeChanged = timeChangeReq;
        std::vector<IStateWatcher *> ws = watchers;
        for (IStateWatcher *w : ws)
          if (!w->onSourceChanged())
            ok = false;
        // Subscribers are queued, not called, so they do not run in the middle of the
        // recomputation.
        graph->addToNotifyQueue(this);
      }
    }
    sq_settop(v, top);
  }
  // Both flags are reset on every path, a failed call included, so that the next trigger can
  // begin.
  needRecompute = false;
  inTrigger = false;
  return ok;
}

void ComputedValue::onSourceReleased(BaseObservable *src)
{
  std::string name;
  bool found = false;
  // Drops every entry for the source, since one may be listed under several names. The first name
  // is kept for the log.
  for (auto it = sources.begin(); it != sources.end();)
    if (it->observable == src)
    {
      if (!found)
        name = it->name.str();
      found = true;
      it = sources.erase(it);
    }
    else
      ++it;
  src->removeWatcher(this);
  if (!isShuttingDown)
    logerr("[FRP] Computed %s (%s:%d) source Observable '%s' was released too early", initInfo.name.c_str(),
      initInfo.sourceFile.c_str(), int(initInfo.line), found && !name.empty() ? name.c_str() : "<N/A>");
}

// ---- natives ----

SQInteger ScriptValueObservable::checkMutationAccess(SQVM *v)
{
  // An empty whitelist means that any caller may write.
  if (mutatorWhitelist.empty())
    return 0;
  SQInteger top = sq_gettop(v);
  if (SQ_FAILED(sq_getcallee(v)))
    return SQ_ERROR;
  tagSQObject callee;
  sq_getstackobj(v, -1, &callee);
  sq_settop(v, top);
  // Only script closures are restricted. Other callers pass.
  if (callee._type != OT_CLOSURE)
    return 0;
  for (const Lorbind::Object &w : mutatorWhitelist)
  {
    tagSQObject h = w.GetHandle();
    // Compares closure identity: another closure made from the same function does not match.
    if (h._type == OT_CLOSURE && h._unVal.pClosure == callee._unVal.pClosure)
      return 0;
  }
  return sq_throwerror(v, "Trying to modify Observable with restricted access");
}

SQInteger ScriptValueObservable::mutateByCallback(SQVM *v, SQInteger closure_idx)
{
  // The counts start at zero, so if the lookup fails because the argument is no closure, the test
  // below refuses it. The expected 2 is the implicit this plus one declared parameter.
  SQInteger nparams = 0, nfree = 0;
  sq_getclosureinfo(v, closure_idx, &nparams, &nfree);
  if (nparams != 2)
    return sqstd_throwerrorf(v, "Callback must accept a value to mutate, but arguments count is %d", int(nparams));
  if (!is_container(value.GetType()))
    return sq_throwerror(v, "Only containers can be mutated by callback");
  SQInteger top = sq_gettop(v);
  // Copies the handle, not the container: the callback edits the stored container itself. Clearing
  // the flag on the copy allows this while the handle in value stays frozen.
  tagSQObject copy = value.GetHandle();
  if (graph->forceImmutable)
    copy._flags &= ~SQOBJ_FLAG_IMMUTABLE;
  sq_push(v, closure_idx);
  sq_pushroottable(v);
  sq_pushobject(v, copy);
  bool ok = SQ_SUCCEEDED(sq_call(v, 2, SQTrue, SQTrue));
  sq_settop(v, top);
  if (!ok)
    return sq_throwerror(v, "Callback failure");
  value = Lorbind::Object(copy, v);
  value.GetHandleRef()._flags = copy._flags;
  if (graph->forceImmutable)
    freezeValue();
  // No equality test is possible, as the container would be compared with itself. Each successful
  // callback therefore counts as a change.
  timeChangeReq = timeChanged = now();
  return 0;
}

// Expects the new value to be stored already. A refused trigger becomes a script error, but the
// value is not rolled back.
SQInteger ScriptValueObservable::finishChange(SQVM *v)
{
  reportNestedOnChange(value.GetHandle());
  DynString error;
  if (!graph->triggerRoot(this, error))
    return sq_throwerror(v, error.str());
  return 0;
}

// A change of an observable whose own propagation runs would be lost to its
// subscribers: it is refused before anything changes.
static const char IN_TRIGGER_ERROR[] = "Trigger root: already in trigger - probably side effect in Computed";

// Fetches the observable at stack index 1 for the natives that change it. On null the script error
// is already raised, so the caller just returns SQ_ERROR.
static ScriptValueObservable *watched_this(SQVM *v)
{
  tagSQObject o;
  sq_getstackobj(v, 1, &o);
  if (!ClassType<ScriptValueObservable>::IsObjectOfClass(&o, false))
  {
    Lorbind::raise_arg_type_error(v, 1, ClassType<ScriptValueObservable>::ClassName());
    return nullptr;
  }
  ScriptValueObservable *self = ClassType<ScriptValueObservable>::GetInstance(v, 1, false);
  if (!self)
    Lorbind::raise_type_error_of(v, 1, ClassType<ScriptValueObservable>::ClassName());
  else if (self->inTrigger)
  {
    sq_throwerror(v, IN_TRIGGER_ERROR);
    return nullptr;
  }
  return self;
}

SQInteger ScriptValueObservable::sqSetValue(SQVM *v, SQInteger idx)
{
  ScriptValueObservable *self = watched_this(v);
  if (!self)
    return SQ_ERROR;
  if (!self->graph || v != self->graph->vm)
    return sq_throwerror(v, "Invalid VM");
  if (SQ_FAILED(self->checkMutationAccess(v)))
    return SQ_ERROR;
  // A script closure is run as a mutator and not stored as the value.
  if (sq_gettype(v, idx) == OT_CLOSURE)
  {
    if (SQ_FAILED(self->mutateByCallback(v, idx)))
      return SQ_ERROR;
  }
  else
  {
    self->timeChangeReq = now();
    tagSQObject nv;
    sq_getstackobj(v, idx, &nv);
    if (objects_equal(v, nv, self->value.GetHandle()))
      return 0;
    self->value = Lorbind::Object(nv, v);
    self->value.GetHandleRef()._flags = nv._flags;
    self->timeChanged = self->timeChangeReq;
  }
  return SQ_FAILED(self->finishChange(v)) ? SQ_ERROR : 0;
}

SQInteger ScriptValueObservable::sqUpdate(SQVM *v) { return sqSetValue(v, 2); }
// The value sits at index 3 because the _call metamethod receives the caller's this at index 2.
SQInteger ScriptValueObservable::sqCall(SQVM *v) { return sqSetValue(v, 3); }

SQInteger ScriptValueObservable::sqMutate(SQVM *v)
{
  ScriptValueObservable *self = watched_this(v);
  if (!self)
    return SQ_ERROR;
  if (!self->graph || v != self->graph->vm)
    return sq_throwerror(v, "Invalid VM");
  if (SQ_FAILED(self->checkMutationAccess(v)) || SQ_FAILED(self->mutateByCallback(v, 2)))
    return SQ_ERROR;
  return SQ_FAILED(self->finishChange(v)) ? SQ_ERROR : 0;
}

SQInteger ScriptValueObservable::sqNewSlot(SQVM *v)
{
  ScriptValueObservable *self = watched_this(v);
  if (!self)
    return SQ_ERROR;
  SQInteger top = sq_gettop(v);
  self->timeChangeReq = now();
  tagSQObject container = self->value.GetHandle();
  sq_pushobject(v, container);
  sq_push(v, 2);
  // The existing slot is compared only if it is present. Adding a missing key with a null value is
  // thus still a change.
  if (SQ_SUCCEEDED(sq_rawgetnoerror(v, -2)))
  {
    tagSQObject stored, nv;
    sq_getstackobj(v, -1, &stored);
    sq_getstackobj(v, 3, &nv);
    if (objects_equal(v, stored, nv))
    {
      sq_settop(v, top);
      return 0;
    }
  }
  sq_settop(v, top);
  sq_pushobject(v, container);
  sq_push(v, 2);
  sq_push(v, 3);
  // Raw access writes to the container without running its metamethods.
  if (SQ_FAILED(sq_rawset(v, -3)))
    return SQ_ERROR;
  self->timeChanged = self->timeChangeReq;
  sq_settop(v, top);
  tagSQObject nv;
  sq_getstackobj(v, 3, &nv);
  // Only the new slot value is scanned, not the whole container.
  self->reportNestedOnChange(nv);
  DynString error;
  if (!self->graph->triggerRoot(self, error))
    return sq_throwerror(v, error.str());
  return 0;
}

SQInteger ScriptValueObservable::sqDelSlot(SQVM *v)
{
  ScriptValueObservable *self = watched_this(v);
  if (!self)
    return SQ_ERROR;
  sq_pushobject(v, self->value.GetHandle());
  sq_push(v, 2);
  if (SQ_FAILED(sq_deleteslot(v, -2, SQTrue)))
    return SQ_ERROR;
  // sq_deleteslot has replaced the key with the removed value. Its absolute index is kept so that
  // it can be pushed again as the result after the trigger.
  SQInteger removedIdx = sq_gettop(v);
  self->timeChangeReq = self->timeChanged = now();
  DynString error;
  if (!self->graph->triggerRoot(self, error))
    return sq_throwerror(v, error.str());
  sq_push(v, removedIdx);
  return 1;
}

// Starts propagation without changing the value or its times. It accepts any BaseObservable and
// returns the object itself, so calls can be chained.
SQInteger ScriptValueObservable::sqTrigger(SQVM *v)
{
  tagSQObject o;
  sq_getstackobj(v, 1, &o);
  if (!ClassType<BaseObservable>::IsObjectOfClass(&o, false))
    return Lorbind::raise_arg_type_error(v, 1, ClassType<BaseObservable>::ClassName()) ? 0 : SQ_ERROR;
  BaseObservable *self = ClassType<BaseObservable>::GetInstance(v, 1, false);
  if (!self)
    return Lorbind::raise_type_error_of(v, 1, ClassType<BaseObservable>::ClassName());
  DynString error;
  if (!self->graph->triggerRoot(self, error))
    return sq_throwerror(v, error.str());
  sq_push(v, 1);
  return 1;
}

SQInteger ScriptValueObservable::sqToString(SQVM *v)
{
  ScriptValueObservable *self = ClassType<ScriptValueObservable>::GetInstance(v, 1, true);
  if (!self)
    return Lorbind::raise_type_error_of(v, 1, ClassType<ScriptValueObservable>::ClassName());
  DynString text;
  text.sprintf("Observable (0x%p) %d watchers, %d subscribers", (void *)self, int(self->watchers.size()),
    int(self->scriptSubscribers.size()));
  std::string s;
  if (value_to_text(v, self->value.GetHandle(), s))
    text.aprintfT(", value = %s", s.c_str());
  sq_pushstring(v, text.str(), -1);
  return 1;
}

SQInteger ComputedValue::sqToString(SQVM *v)
{
  ComputedValue *self = ClassType<ComputedValue>::GetInstance(v, 1, true);
  if (!self)
    return Lorbind::raise_type_error_of(v, 1, ClassType<ComputedValue>::ClassName());
  DynString text;
  text.sprintf("ComputedValue (0x%p) %d watchers, %d subscribers, %d sources", (void *)self, int(self->watchers.size()),
    int(self->scriptSubscribers.size()), int(self->sources.size()));
  std::string s;
  if (value_to_text(v, self->value.GetHandle(), s))
    text.aprintfT(", value = %s", s.c_str());
  sq_pushstring(v, text.str(), -1);
  return 1;
}

SQInteger ComputedValue::sqGetSources(SQVM *v)
{
  tagSQObject o;
  sq_getstackobj(v, 1, &o);
  if (!ClassType<ComputedValue>::IsObjectOfClass(&o, false))
    return Lorbind::raise_arg_type_error(v, 1, ClassType<ComputedValue>::ClassName()) ? 0 : SQ_ERROR;
  ComputedValue *self = ClassType<ComputedValue>::GetInstance(v, 1, false);
  if (!self)
    return Lorbind::raise_type_error_of(v, 1, ClassType<ComputedValue>::ClassName());
  sq_newtable(v);
  for (const SourceRef &s : self->sources)
  {
    sq_pushstring(v, s.name.str(), -1);
    // A null stands in when no instance can be pushed: sq_rawset needs both a key and a value on
    // the stack.
    if (!ClassType<BaseObservable>::PushInstance(v, s.observable))
      sq_pushnull(v);
    sq_rawset(v, -3);
  }
  return 1;
}

} // namespace sqfrp
