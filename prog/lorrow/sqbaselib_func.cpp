// Function, generator, thread, class, instance, weak-reference and userdata default delegates.
#include "lorrow/sqbaselib.h"

#include "lorrow/sqclass.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

// ---- calls (functions and classes) ----

static SQInteger plainCall(SQVM *v, SQInteger nparams, bool raiseerror)
{
  // the callee stays at position 1; the values after it are its this and arguments
  return SQ_SUCCEEDED(sq_call(v, nparams, SQTrue, raiseerror ? SQTrue : SQFalse)) ? 1 : SQ_ERROR;
}

// Calls the function or class at position 1 with the values after it. A script function that is no
// generator can be handed to the interpreter as a tail call, which reuses the frame of this
// native, while everything else goes through a normal nested call.
SQInteger sqbFuncCall(SQVM *v)
{
  const tagSQObject &f = v->stackAt(1);
  // Counts the callee's `this` and its arguments but not the callee. For f.call(env, 1, 2) the
  // stack holds four values, so nparams is 3.
  SQInteger nparams = sq_gettop(v) - 1;
  // a tail call is only possible when the interpreter entered this native; otherwise call normally
  if (f._type == OT_CLOSURE && !sqClosure(f)->_function->_bgenerator && v->_nativespecialok)
    return sq_tailcall(v, nparams);
  return plainCall(v, nparams, true);
}

// Differs from call in not asking sq_call to raise the error through the error handler. A failure
// still comes back as SQ_ERROR, so the script has to catch it.
SQInteger sqbFuncPCall(SQVM *v) { return plainCall(v, sq_gettop(v) - 1, false); }

// Spreads an array over the stack as the callee's `this` and arguments. The first element is
// `this`, so f.acall([env, 1, 2]) does the same as f.call(env, 1, 2).
static SQInteger arrayCall(SQVM *v, bool raiseerror)
{
  // Holds the array for the whole call, independently of the stack slot.
  SQObjectRef arr(v->stackAt(2));
  SQArray *a = sqArray(arr);
  SQInteger n = a->size();
  // Makes space for the callee copy and the n elements before any push, because the array can be
  // longer than the space a native has by default.
  if (SQ_FAILED(sq_reservestack(v, n + 2)))
    return SQ_ERROR;
  // The callee has to lie directly below its parameters, but at position 1 the array is in
  // between. It is therefore pushed again.
  sq_push(v, 1);
  for (SQInteger i = 0; i < n; i++)
    v->push(a->_values[SQUnsignedInteger(i)]);
  return SQ_SUCCEEDED(sq_call(v, n, SQTrue, raiseerror ? SQTrue : SQFalse)) ? 1 : SQ_ERROR;
}

SQInteger sqbFuncACall(SQVM *v) { return arrayCall(v, true); }
SQInteger sqbFuncPACall(SQVM *v) { return arrayCall(v, false); }

// The environment is the only argument and thus on top of the stack, where sq_bindenv expects it.
static SQInteger func_bindenv(SQVM *v) { return SQ_SUCCEEDED(sq_bindenv(v, 1)) ? 1 : SQ_ERROR; }

static SQInteger func_getfuncinfos(SQVM *v)
{
  sqbPushFunctionInfo(v, v->stackAt(1));
  return 1;
}

static SQInteger func_getroot(SQVM *v) { return SQ_SUCCEEDED(sq_getclosureroot(v, 1)) ? 1 : SQ_ERROR; }

static SQInteger func_setroot(SQVM *v)
{
  // Takes the new root table from the top of the stack, which is why the closure is pushed
  // afterwards as the return value.
  if (SQ_FAILED(sq_setclosureroot(v, 1)))
    return SQ_ERROR;
  sq_push(v, 1);
  return 1;
}

static SQInteger func_getfreevar(SQVM *v)
{
  const tagSQObject &f = v->stackAt(1);
  SQInteger idx = sqInteger(v->stackAt(2));
  // Script closures keep the number of captured variables in their prototype, native closures in
  // the closure itself.
  SQInteger nfree = f._type == OT_CLOSURE ? sqClosure(f)->_function->_noutervalues : SQInteger(sqNativeClosure(f)->_noutervalues);
  // Checked before the lookup, because the code below takes the variable's value from the top of
  // the stack and relies on one having been pushed.
  if (idx < 0 || idx >= nfree)
    return sq_throwerror(v, "Invalid free variable index");
  const SQChar *name = sq_getfreevariable(v, 1, SQUnsignedInteger(idx));
  // The value is moved off the stack into a reference so that it can be stored in the result table
  // under "value".
  SQObjectRef val(v->getFromTop(-1));
  v->pop();
  SQObjectRef res(SQTable::create(v->_ss, 2));
  sqTable(res)->newSlot(SQObjectRef(SQString::create(v->_ss, "name", -1)),
    name ? SQObjectRef(SQString::create(v->_ss, name, -1)) : SQObjectRef());
  sqTable(res)->newSlot(SQObjectRef(SQString::create(v->_ss, "value", -1)), val);
  v->push(res);
  return 1;
}

// In the masks a bar separates alternative types and spaces have no meaning, so "c x|y|t" asks for
// a closure followed by an instance, class or table. The acall and pacall rows take exactly one
// array, which arrayCall reads without a type check.
const SQRegFunction sq_closure_delegate_funcs[] = {
  {"call", sqbFuncCall, -1, "c"},
  {"pcall", sqbFuncPCall, -1, "c"},
  {"acall", sqbFuncACall, 2, "ca"},
  {"pacall", sqbFuncPACall, 2, "ca"},
  {"weakref", sqbWeakRef, 1, nullptr},
  {"tostring", sqbToString, 1, "."},
  {"bindenv", func_bindenv, 2, "c x|y|t"},
  {"getfuncinfos", func_getfuncinfos, 1, "c"},
  {"getroot", func_getroot, 1, "c"},
  {"setroot", func_setroot, 2, "ct"},
  {"getfreevar", func_getfreevar, 2, "ci"},
  {nullptr, nullptr, 0, nullptr},
};

// ---- generators ----

static SQInteger generator_getstatus(SQVM *v)
{
  switch (sqGenerator(v->stackAt(1))->_state)
  {
    case GEN_RUNNING: sq_pushstring(v, "running", -1); break;
    case GEN_SUSPENDED: sq_pushstring(v, "suspended", -1); break;
    default: sq_pushstring(v, "dead", -1); break;
  }
  return 1;
}

const SQRegFunction sq_generator_delegate_funcs[] = {
  {"getstatus", generator_getstatus, 1, "g"},
  {"weakref", sqbWeakRef, 1, nullptr},
  {"tostring", sqbToString, 1, "."},
  {nullptr, nullptr, 0, nullptr},
};

// ---- threads ----

// Moves the thread's top value to the caller and pops it there.
static SQInteger takeResult(SQVM *v, SQVM *t)
{
  // The reference carries the value from one stack to the other, since popping it from the thread
  // could otherwise release it.
  SQObjectRef r(t->getFromTop(-1));
  t->pop();
  v->push(r);
  return 1;
}

// Each VM keeps its own last error. The thread's error is copied to the caller, or the script
// would see whatever error v held before.
static SQInteger failFrom(SQVM *v, SQVM *t)
{
  v->_lasterror = t->_lasterror;
  return SQ_ERROR;
}

// Starts the thread's function, which lies on the thread's own stack, with arguments copied over
// from the caller. The return value, or the value of the first suspension, comes back through
// takeResult.
static SQInteger thread_call(SQVM *v)
{
  SQObjectRef hold(v->stackAt(1));
  SQVM *t = sqThread(hold);
  SQInteger top = sq_gettop(v);
  if (SQ_FAILED(sq_reservestack(t, top + 2)))
    return failFrom(v, t);
  // The root table takes the place of `this`, which position 1 of the caller's stack can't supply
  // because it holds the thread.
  sq_pushroottable(t);
  for (SQInteger i = 2; i <= top; i++)
    sq_move(t, v, i);
  // The caller's top is also the right parameter count. For t.call(5, 6) it is 3, matching the
  // root table and two arguments.
  if (SQ_FAILED(sq_call(t, top, SQTrue, SQTrue)))
    return failFrom(v, t);
  return takeResult(v, t);
}

// Only a suspended thread can be resumed. State 0 is idle and 1 is running, and for both the error
// is set on the caller, not on the thread.
static SQInteger checkWakeable(SQVM *v, SQVM *t)
{
  switch (sq_getvmstate(t))
  {
    case 0: return sq_throwerror(v, "cannot wakeup a idle thread");
    case 1: return sq_throwerror(v, "cannot wakeup a running thread");
    default: return SQ_OK;
  }
}

static SQInteger afterWakeup(SQVM *v, SQVM *t)
{
  // The result must be taken first, as trimming the stack below would discard it.
  takeResult(v, t);
  // An idle state means the function has returned. The stack is cut back to its first slot so the
  // thread can be called again, whereas a suspended thread still needs its stack for the next
  // wakeup.
  if (sq_getvmstate(t) == 0)
    sq_settop(t, 1);
  return 1;
}

static SQInteger thread_wakeup(SQVM *v)
{
  SQObjectRef hold(v->stackAt(1));
  SQVM *t = sqThread(hold);
  if (SQ_FAILED(checkWakeable(v, t)))
    return SQ_ERROR;
  // With an argument, the value becomes the result of the suspend expression inside the thread.
  // The flag tells sq_wakeupvm that such a value lies on the thread's stack.
  bool wakeupret = sq_gettop(v) > 1;
  if (wakeupret)
  {
    if (SQ_FAILED(sq_reservestack(t, 1)))
      return failFrom(v, t);
    sq_move(t, v, 2);
  }
  if (SQ_FAILED(sq_wakeupvm(t, wakeupret, SQTrue, SQTrue, SQFalse)))
  {
    // A failed resume ends the run, so what is left above the first slot is cleared before the
    // error is passed on.
    sq_settop(t, 1);
    return failFrom(v, t);
  }
  return afterWakeup(v, t);
}

static SQInteger thread_wakeupthrow(SQVM *v)
{
  SQObjectRef hold(v->stackAt(1));
  SQVM *t = sqThread(hold);
  if (SQ_FAILED(checkWakeable(v, t)))
    return SQ_ERROR;
  // Errors reach the caller unless the third argument is false. This covers only failures of the
  // resumed code, since waking an idle or running thread is an error either way.
  bool propagate = true;
  if (sq_gettop(v) > 2)
  {
    SQBool b = SQTrue;
    sq_tobool(v, 3, &b);
    propagate = b != 0;
  }
  if (SQ_FAILED(sq_reservestack(t, 1)))
    return failFrom(v, t);
  // The error object is copied to the thread and set there as its pending error. The last argument
  // of sq_wakeupvm then makes the thread raise it at the point where it was suspended, so the
  // script code there can catch it.
  sq_move(t, v, 2);
  sq_throwobject(t);
  if (SQ_FAILED(sq_wakeupvm(t, SQFalse, SQTrue, SQTrue, SQTrue)))
  {
    sq_settop(t, 1);
    if (propagate)
      return failFrom(v, t);
    // The failure is swallowed and the script receives null.
    return 0;
  }
  return afterWakeup(v, t);
}

static SQInteger thread_getstatus(SQVM *v)
{
  switch (sq_getvmstate(sqThread(v->stackAt(1))))
  {
    case 0: sq_pushstring(v, "idle", -1); break;
    case 1: sq_pushstring(v, "running", -1); break;
    default: sq_pushstring(v, "suspended", -1); break;
  }
  return 1;
}

static SQInteger thread_getstackinfos(SQVM *v)
{
  SQObjectRef hold(v->stackAt(1));
  SQVM *t = sqThread(hold);
  SQInteger level = 0;
  sqbGetIndexArg(v, 2, level);
  // The information is read from the thread but pushed onto the caller. Anything left on the
  // thread's stack is removed by comparing with this height, so that inspecting a thread doesn't
  // disturb it.
  SQInteger ttop = t->_top;
  bool ok = sqbPushStackLevelInfo(t, level, v);
  if (t->_top != ttop)
    t->pop(t->_top - ttop);
  return ok ? 1 : 0;
}

const SQRegFunction sq_thread_delegate_funcs[] = {
  {"call", thread_call, -1, "v"},
  {"wakeup", thread_wakeup, -1, "v"},
  {"wakeupthrow", thread_wakeupthrow, -2, "v.b"},
  {"getstatus", thread_getstatus, 1, "v"},
  {"weakref", sqbWeakRef, 1, nullptr},
  {"getstackinfos", thread_getstackinfos, 2, "vn"},
  {"tostring", sqbToString, 1, "."},
  {nullptr, nullptr, 0, nullptr},
};

// ---- classes ----

static SQInteger class_instance(SQVM *v) { return SQ_SUCCEEDED(sq_createinstance(v, 1)) ? 1 : SQ_ERROR; }
static SQInteger class_getbase(SQVM *v) { return SQ_SUCCEEDED(sq_getbase(v, 1)) ? 1 : SQ_ERROR; }

// Shared by newmember and rawnewmember. The arguments are the key, the value, optional attributes
// and an optional static flag, which puts the flag at stack position 5.
static SQInteger newMemberImpl(SQVM *v, bool raw)
{
  SQInteger top = sq_gettop(v);
  bool bstatic = false;
  if (top >= 5)
  {
    SQBool b = SQFalse;
    sq_tobool(v, 5, &b);
    bstatic = b != 0;
  }
  // the member interface reads key and value from the top: attributes and extra values are dropped
  sq_settop(v, 3);
  // members may be added through a frozen handle: only this native's own copy loses the flag
  SQObjectRef self(v->stackAt(1));
  // The saved reference in self was copied before this line and keeps its flag, so the handle
  // returned at the end is as frozen as the one passed in.
  v->stackAt(1)._flags &= SQObjectFlags(~SQOBJ_FLAG_IMMUTABLE);
  SQRESULT r = raw ? sq_rawnewmember(v, 1, bstatic) : sq_newmember(v, 1, bstatic);
  if (SQ_FAILED(r))
    return SQ_ERROR;
  v->push(self);
  return 1;
}

static SQInteger class_newmember(SQVM *v) { return newMemberImpl(v, false); }
static SQInteger class_rawnewmember(SQVM *v) { return newMemberImpl(v, true); }

// Describes the function stored as the class's _call metamethod. When the slot holds no script or
// native function, null is pushed, so exactly one value is added in both cases.
static void pushCallInfo(SQVM *v, SQClass *c)
{
  const SQObjectRef &mm = c->_metamethods[MT_CALL];
  if (mm._type == OT_CLOSURE || mm._type == OT_NATIVECLOSURE)
    sqbPushFunctionInfo(v, mm);
  else
    v->pushNull();
}

static SQInteger class_getfuncinfos(SQVM *v)
{
  pushCallInfo(v, sqClass(v->stackAt(1)));
  return 1;
}

SQInteger sqbGetMetaMethod(SQVM *v)
{
  // Turns the name into an index of the metamethod array. The range test rejects unknown names
  // before that index is used.
  SQInteger idx = v->_ss->getMetaMethodIdxByName(v->stackAt(2));
  if (idx < 0 || idx >= MT_LAST)
    return sq_throwerror(v, "Unknown metamethod");
  const tagSQObject &self = v->stackAt(1);
  // Metamethods belong to the class, so an instance is resolved to its class first. The masks of
  // the two rows using this native admit nothing but classes and instances.
  SQClass *c = self._type == OT_CLASS ? sqClass(self) : sqInstance(self)->_class;
  v->push(c->_metamethods[idx]);
  return 1;
}

// The mask "t|yt|y|x" covers two positions: a table or class as the target, then a table, class or
// instance as the first source.
const SQRegFunction sq_class_delegate_funcs[] = {
  {"rawget", sqbRawGet, 2, "y"},
  {"rawset", sqbRawSet, 3, "y"},
  {"rawin", sqbRawIn, 2, "y"},
  {"weakref", sqbWeakRef, 1, nullptr},
  {"tostring", sqbToString, 1, "."},
  {"instance", class_instance, 1, "y"},
  {"getbase", class_getbase, 1, "y"},
  {"newmember", class_newmember, -3, "y"},
  {"rawnewmember", class_rawnewmember, -3, "y"},
  {"getfuncinfos", class_getfuncinfos, 1, "y"},
  {"call", sqbFuncCall, -1, "y"},
  {"pcall", sqbFuncPCall, -1, "y"},
  {"acall", sqbFuncACall, 2, "ya"},
  {"pacall", sqbFuncPACall, 2, "ya"},
  {"__update", sqbUpdate, -2, "t|yt|y|x"},
  {"__merge", sqbMerge, -2, "t|yt|y|x"},
  {"getmetamethod", sqbGetMetaMethod, 2, "ys"},
  {nullptr, nullptr, 0, nullptr},
};

// ---- instances ----

static SQInteger instance_getclass(SQVM *v) { return SQ_SUCCEEDED(sq_getclass(v, 1)) ? 1 : SQ_ERROR; }

static SQInteger instance_rawset(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  // Writes straight to the member, without going through metamethods. An instance can't gain
  // members this way, so an unknown key becomes an index error.
  if (!sqInstance(v->stackAt(1))->set(v->stackAt(2), v->stackAt(3)))
  {
    v->raiseIdxError(v->stackAt(2));
    return SQ_ERROR;
  }
  sq_push(v, 1);
  return 1;
}

static SQInteger instance_getfuncinfos(SQVM *v)
{
  pushCallInfo(v, sqInstance(v->stackAt(1))->_class);
  return 1;
}

const SQRegFunction sq_instance_delegate_funcs[] = {
  {"getclass", instance_getclass, 1, "x"},
  {"rawget", sqbRawGet, 2, "x"},
  {"rawset", instance_rawset, 3, "x"},
  {"rawin", sqbRawIn, 2, "x"},
  {"weakref", sqbWeakRef, 1, nullptr},
  {"tostring", sqbToString, 1, "."},
  {"getfuncinfos", instance_getfuncinfos, 1, "x"},
  {"getmetamethod", sqbGetMetaMethod, 2, "xs"},
  {nullptr, nullptr, 0, nullptr},
};

// ---- weak references and userdata ----

static SQInteger weakref_ref(SQVM *v) { return SQ_SUCCEEDED(sq_getweakrefval(v, 1)) ? 1 : SQ_ERROR; }

// Rows with a null mask have no type check on their arguments.
const SQRegFunction sq_weakref_delegate_funcs[] = {
  {"ref", weakref_ref, 1, "r"},
  {"weakref", sqbWeakRef, 1, nullptr},
  {"tostring", sqbToString, 1, "."},
  {nullptr, nullptr, 0, nullptr},
};

const SQRegFunction sq_userdata_delegate_funcs[] = {
  {"getfuncinfos", sqbDelegateFuncInfos, 1, "u"},
  {nullptr, nullptr, 0, nullptr},
};
