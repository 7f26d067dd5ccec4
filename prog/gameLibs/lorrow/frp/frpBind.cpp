// The "frp" module: the classes BaseObservable, ScriptValueObservable ("Watched")
// and ComputedValue ("Computed"), two switches of the graph and two markers.
#include "gameLibs/lorrow/frp/frp.h"

#include "engine2/base/debugLog.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "gameLibs/lorrow/sqModules/vmCloseHooks.h"
#include "lorrow/stdlib/sqstdlib.h"

using Lorbind::ClassType;

namespace sqfrp
{
namespace
{
// Marker constants: only their addresses matter.
const char INITIAL_TAG[4] = {'I', 'N', 'I', 'T'};
const char DONT_CHECK_NESTED_TAG[4] = {'!', 'N', 'S', 'T'};

using LorbindBaseObservableClass = Lorbind::Class<BaseObservable, Lorbind::NoConstructor<BaseObservable>>;

// The default policy but for construction: the class's "constructor" slot is
// replaced by the module's own constructors, which need their arguments.
template <class T>
struct ObservableAllocator
{
  static SQInteger New(SQVM *v) { return sq_throwerror(v, "wrong number of parameters"); }
  static SQInteger Copy(SQVM *v, SQInteger idx, const void *src)
  {
    // The clone is built by T's own copy constructor, so it starts with an empty watcher list, and
    // a cloned ComputedValue links itself to its sources. Copying the fields alone would leave
    // those sources unaware of the new watcher.
    ClassType<T>::SetManagedInstance(v, idx, new T(*static_cast<const T *>(src)));
    return 0;
  }
};
} // namespace

using LorbindScriptValueObservableClass =
  Lorbind::DerivedClass<ScriptValueObservable, BaseObservable, ObservableAllocator<ScriptValueObservable>>;
using LorbindComputedValueClass = Lorbind::DerivedClass<ComputedValue, ScriptValueObservable, ObservableAllocator<ComputedValue>>;

SQUserPointer frp_initial_marker() { return (SQUserPointer)INITIAL_TAG; }
SQUserPointer frp_dont_check_nested_marker() { return (SQUserPointer)DONT_CHECK_NESTED_TAG; }

namespace
{
bool is_marker(SQVM *v, SQInteger idx, SQUserPointer marker)
{
  // The type is tested before the pointer is read, so an argument of another type simply answers
  // false and leaves no error raised.
  SQUserPointer p = nullptr;
  return sq_gettype(v, idx) == OT_USERPOINTER && SQ_SUCCEEDED(sq_getuserpointer(v, idx, &p)) && p == marker;
}

std::string stack_text(SQVM *v)
{
  // The text is copied into a std::string before the stack is cut back, because the character
  // pointer belongs to a script string that may be freed once it is popped.
  SQInteger top = sq_gettop(v);
  std::string r = "<no stack>";
  const char *s = nullptr;
  if (SQ_SUCCEEDED(sqstd_formatcallstack(v)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s)
    r = s;
  sq_settop(v, top);
  return r;
}

// The graph of the calling VM; raises when the host made none.
ObservablesGraph *graph_of(SQVM *v)
{
  // On null the script error is already raised, so callers just return SQ_ERROR and add no message
  // of their own.
  ObservablesGraph *g = ObservablesGraph::getFromVm(v);
  if (!g)
    sq_throwerror(v, "No FRP graph for this VM");
  return g;
}

// Checks that slot 1 is an observable and then that it yields a native object. Either failure
// raises the error here and answers null, so the natives below only pass SQ_ERROR on.
BaseObservable *observable_this(SQVM *v)
{
  tagSQObject o;
  sq_getstackobj(v, 1, &o);
  if (!ClassType<BaseObservable>::IsObjectOfClass(&o, false))
  {
    Lorbind::raise_arg_type_error(v, 1, ClassType<BaseObservable>::ClassName());
    return nullptr;
  }
  BaseObservable *self = ClassType<BaseObservable>::GetInstance(v, 1, false);
  if (!self)
    Lorbind::raise_type_error_of(v, 1, ClassType<BaseObservable>::ClassName());
  return self;
}

// Matches on the function alone, not on the environment stored with it. Stopping at the first
// match is enough because sq_subscribe removes a handler before adding it, so the list holds it at
// most once. A handler that isn't found changes nothing.
void remove_subscriber(BaseObservable *self, SQVM *v, const tagSQObject &handler)
{
  for (auto it = self->scriptSubscribers.begin(); it != self->scriptSubscribers.end(); ++it)
  {
    SQInteger res = 1;
    tagSQObject f = it->GetFunction();
    if (sq_objcmp(v, &f, &handler, &res) && res == 0)
    {
      self->scriptSubscribers.erase(it);
      return;
    }
  }
}

SQInteger sq_subscribe(SQVM *v)
{
  BaseObservable *self = observable_this(v);
  if (!self)
    return SQ_ERROR;
  tagSQObject handler;
  sq_getstackobj(v, 2, &handler);
  // Subscribing the same function again moves it to the end and does not make it run twice: with
  // [A, B], subscribing A gives [B, A].
  remove_subscriber(self, v, handler);
  SQInteger nparams = 0, nfree = 0;
  sq_getclosureinfo(v, 2, &nparams, &nfree);
  // The count includes the implicit "this", so function(v) counts as 2 and passes, while
  // function() counts as 1 and function(a, b) as 3 and both are refused.
  if (nparams != 2 && nparams >= -1)
    return sqstd_throwerrorf(v, "Subscriber function must accept 2 parameters (actual count is %d)", int(nparams));
  // The root table is stored as the environment; callSubscribers later pushes it as the "this" of
  // each call.
  sq_pushroottable(v);
  tagSQObject root;
  sq_getstackobj(v, -1, &root);
  self->scriptSubscribers.emplace_back(v, root, handler);
  sq_poptop(v);
  // Returns the observable itself, so calls can be chained; unsubscribe returns the handler,
  // whether or not it was subscribed.
  sq_push(v, 1);
  return 1;
}

SQInteger sq_unsubscribe(SQVM *v)
{
  BaseObservable *self = observable_this(v);
  if (!self)
    return SQ_ERROR;
  tagSQObject handler;
  sq_getstackobj(v, 2, &handler);
  remove_subscriber(self, v, handler);
  sq_push(v, 2);
  return 1;
}

// Accepts an optional value and the optional "don't check" marker in either order. With no value
// argument the observable starts out holding null.
SQInteger watched_constructor(SQVM *v)
{
  ObservablesGraph *g = graph_of(v);
  if (!g)
    return SQ_ERROR;
  SQInteger top = sq_gettop(v);
  // Slot 1 is the instance, so a top of 3 leaves room for the value and the marker.
  if (top > 3)
    return sq_throwerror(v, "Too many arguments");
  bool check = true;
  int values = 0;
  tagSQObject value = Lorbind::null_handle();
  for (SQInteger i = 2; i <= top; i++)
  {
    // A userpointer is taken as a flag and never as a value, so one that isn't the known marker is
    // an error.
    if (sq_gettype(v, i) == OT_USERPOINTER)
    {
      if (!is_marker(v, i, frp_dont_check_nested_marker()))
        return sqstd_throwerrorf(v, "Invalid userpointer argument at %d", int(i));
      check = false;
      continue;
    }
    sq_getstackobj(v, i, &value);
    values++;
  }
  // Two plain values pass the count test above, since the top is only 3, and are caught here with
  // values == 2.
  if (values > 1)
    return sq_throwerror(v, "Too many value arguments");
  Lorbind::Object held(value, v);
  if (check && g->checkNestedObservables)
  {
    DynString message, path;
    // A nested observable is only logged and construction goes on. The cleared flag is then stored
    // in the new object, as if the script had passed the marker.
    if (check_nested_observable(held, message, path))
    {
      logerr("[FRP] %s [B]\npath = %s\n%s", message.str(), path.str(), stack_text(v).c_str());
      check = false;
    }
  }
  // The allocation comes after the last error return, so no path can drop the object before the
  // script instance takes it over.
  ScriptValueObservable *obs = new ScriptValueObservable(v, held);
  obs->checkNestedObservable = check;
  ClassType<ScriptValueObservable>::SetManagedInstance(v, 1, obs);
  return 0;
}

// Runs the function once to get the first value before any ComputedValue exists. If the function
// fails, nothing has been created or added to the graph.
SQInteger computed_constructor(SQVM *v)
{
  ObservablesGraph *g = graph_of(v);
  if (!g)
    return SQ_ERROR;
  // Only script closures pass; a native function has another type and is refused.
  if (sq_gettype(v, 2) != OT_CLOSURE)
    return sq_throwerror(v, "Computed object requires closure as argument");
  SQInteger nparams = 0, nfree = 0;
  sq_getclosureinfo(v, 2, &nparams, &nfree);
  // The count includes "this": 1 is a function without arguments, 2 is one that also takes the
  // previous value.
  if (nparams != 1 && nparams != 2)
    return sqstd_throwerrorf(v, "Computed function must accept 1 or 2 arguments, but has %d", int(nparams));
  bool check = true;
  if (sq_gettop(v) >= 3)
  {
    if (!is_marker(v, 3, frp_dont_check_nested_marker()))
      return sq_throwerror(v, "Invalid argument at pos 3");
    check = false;
  }
  tagSQObject root, fn;
  sq_pushroottable(v);
  sq_getstackobj(v, -1, &root);
  sq_getstackobj(v, 2, &fn);
  Lorbind::FunctionRef func(v, root, fn);
  sq_poptop(v);

  SQInteger top = sq_gettop(v);
  // The function goes first, then its arguments beginning with "this". The number pushed after the
  // function must equal nparams: only the root table for 1, the root table and the marker for 2.
  // The marker stands in for the previous value, which doesn't exist yet.
  sq_pushobject(v, fn);
  sq_pushobject(v, root);
  if (nparams == 2)
    sq_pushuserpointer(v, frp_initial_marker());
  if (SQ_FAILED(sq_call(v, nparams, SQTrue, SQTrue)))
  {
    func.ReportCallFailure();
    sq_settop(v, top);
    return sq_throwerror(v, "Failed to calculate initial computed value - error in function");
  }
  tagSQObject result;
  sq_getstackobj(v, -1, &result);
  // The Object takes its own reference before the stack is cut back; otherwise the result could be
  // freed with its stack slot.
  Lorbind::Object initial(result, v);
  sq_settop(v, top);
  if (check && g->checkNestedObservables)
  {
    DynString message, path;
    if (check_nested_observable(initial, message, path))
    {
      logerr("[FRP] %s [C]\npath = %s\n%s", message.str(), path.str(), stack_text(v).c_str());
      check = false;
    }
  }
  ComputedValue *obs = new ComputedValue(func, initial, nparams == 2);
  obs->checkNestedObservable = check;
  ClassType<ComputedValue>::SetManagedInstance(v, 1, obs);
  return 0;
}

SQInteger computed_cant_modify(SQVM *v) { return sq_throwerror(v, "Can't modify computed observable"); }
SQInteger computed_cant_trigger(SQVM *v) { return sq_throwerror(v, "Triggering computed observable is not allowed"); }

SQInteger set_nested_observable_debug(SQVM *v)
{
  ObservablesGraph *g = graph_of(v);
  if (!g)
    return SQ_ERROR;
  SQBool on = SQFalse;
  // The bool can be read without a check because the ".b" mask given at binding rejects other
  // types.
  sq_getbool(v, 2, &on);
  g->checkNestedObservables = on != SQFalse;
  return 0;
}

SQInteger make_all_observables_immutable(SQVM *v)
{
  ObservablesGraph *g = graph_of(v);
  if (!g)
    return SQ_ERROR;
  SQBool on = SQFalse;
  sq_getbool(v, 2, &on);
  g->forceImmutable = on != SQFalse;
  return 0;
}

// Closing the VM frees the observables in no fixed order: a Computed that still
// follows sources (no shutdown with `exiting` ran) is reported now, for each of
// them, and not again when the VM frees them.
void on_vm_closing(SQVM *vm)
{
  // The hook is registered without a VM and receives the closing one, so it may see a VM that has
  // no graph. The vmClosing test keeps a second run from reporting again.
  ObservablesGraph *g = ObservablesGraph::getFromVm(vm);
  if (!g || g->vmClosing)
    return;
  g->vmClosing = true;
  for (BaseObservable *o : g->allObservables)
    if (auto *c = dynamic_cast<ComputedValue *>(o))
    {
      if (!c->isShuttingDown)
        for (const SourceRef &s : c->sources)
          logerr("[FRP] Computed %s (%s:%d) source Observable '%s' was released too early", c->initInfo.name.c_str(),
            c->initInfo.sourceFile.c_str(), int(c->initInfo.line), s.name.empty() ? "<N/A>" : s.name.str());
      c->isShuttingDown = true;
    }
}
} // namespace

void bind_frp(SqModules *module_mgr)
{
  SQVM *vm = module_mgr->getVM();
  bindlorrow::add_vm_close_hook(on_vm_closing);

  LorbindBaseObservableClass base(vm, "BaseObservable");
  // The count 2 means exactly "this" and one argument; the mask asks for an instance and a
  // closure, so the natives may read slot 2 unchecked.
  base.BindNative("subscribe", sq_subscribe, 2, "xc").BindNative("unsubscribe", sq_unsubscribe, 2, "xc");

  LorbindScriptValueObservableClass watched(vm, "ScriptValueObservable");
  // A count of -1 lets any number of arguments through, which leaves watched_constructor to refuse
  // extra ones with its own messages.
  watched.BindNative("constructor", watched_constructor, -1)
    .BindGetter("value", &ScriptValueObservable::getValueRef)
    .BindGetter("timeChangeReq", &ScriptValueObservable::getTimeChangeReq)
    .BindGetter("timeChanged", &ScriptValueObservable::getTimeChanged)
    .BindNative("trigger", ScriptValueObservable::sqTrigger, 1, "x")
    .BindFunction("trace", &ScriptValueObservable::trace)
    .BindFunction("whiteListMutatorClosure", &ScriptValueObservable::whiteListMutatorClosure)
    .BindNative("update", ScriptValueObservable::sqUpdate, 2, "x")
    .BindNative("_call", ScriptValueObservable::sqCall, 3, "x")
    .BindNative("mutate", ScriptValueObservable::sqMutate, 2, "xc")
    .BindNative("_newslot", ScriptValueObservable::sqNewSlot, 3, "x")
    .BindNative("_delslot", ScriptValueObservable::sqDelSlot, 2, "x")
    .BindNative("_tostring", ScriptValueObservable::sqToString);

  LorbindComputedValueClass computed(vm, "ComputedValue");
  // A count of -2 demands at least "this" and one argument, so slot 2 exists when the constructor
  // looks at its type.
  computed.BindNative("constructor", computed_constructor, -2);
  // These names would otherwise be inherited from ScriptValueObservable and let scripts write the
  // value directly. Any mutator added to that class needs an entry here too.
  for (const char *name : {"update", "mutate", "_call", "_newslot", "_delslot"})
    computed.BindNative(name, computed_cant_modify);
  computed.BindNative("trigger", computed_cant_trigger)
    .BindNative("getSources", ComputedValue::sqGetSources)
    .BindNative("_tostring", ComputedValue::sqToString);

  Lorbind::Table module(vm);
  module.SetSlot("Watched", Lorbind::Object(watched.GetHandle(), vm));
  module.SetSlot("Computed", Lorbind::Object(computed.GetHandle(), vm));
  module.BindNative("set_nested_observable_debug", set_nested_observable_debug, 2, ".b");
  module.BindNative("make_all_observables_immutable", make_all_observables_immutable, 2, ".b");
  SQInteger top = sq_gettop(vm);
  for (auto &c : {std::make_pair("FRP_INITIAL", frp_initial_marker()),
         std::make_pair("FRP_DONT_CHECK_NESTED", frp_dont_check_nested_marker())})
  {
    // The table, key and value are pushed in this order, so the table sits at -3 for sq_newslot;
    // resetting the top then drops it before the next marker.
    sq_pushobject(vm, module.GetHandle());
    sq_pushstring(vm, c.first, -1);
    sq_pushuserpointer(vm, c.second);
    sq_newslot(vm, -3, SQFalse);
    sq_settop(vm, top);
  }
  module_mgr->addNativeModule("frp", module);
}

} // namespace sqfrp
