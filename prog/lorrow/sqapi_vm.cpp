// Host interface of the VM: lifecycle, handlers, errors, compilation, closures, calls, references, memory,
// classes and instances.
#include "lorrow/sqclass.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqcompiler.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

// ---- lifecycle ----

SQVM *sq_open(SQInteger initialstacksize)
{
  // Order matters: the shared state is allocated from the context, and the root VM is built on the
  // shared state.
  SQAllocContext *ctx = nullptr;
  sq_vm_createallocctx(&ctx);
  // The first ctx says where the memory comes from, the second is the constructor's argument.
  SQSharedState *ss = sq_vm_new<SQSharedState>(ctx, ctx);
  ss->init();
  SQVM *v = new (sq_vm_malloc(ctx, sizeof(SQVM))) SQVM(ss);
  // The shared state owns the root VM through this reference, which is why the failure path below
  // deletes ss and not v.
  ss->_root_vm = SQObjectRef(OT_THREAD, v);
  sq_vm_setallocctxvm(ctx, v);
  if (!v->init(nullptr, initialstacksize))
  {
    sq_vm_delete(ctx, ss);
    sq_vm_destroyallocctx(&ctx);
    return nullptr;
  }
  return v;
}

// The new thread uses friendvm's shared state and ends up on friendvm's stack. That slot is what
// keeps it alive, so the returned pointer must not outlive it unless the host takes another
// reference.
SQVM *sq_newthread(SQVM *friendvm, SQInteger initialstacksize)
{
  SQSharedState *ss = friendvm->_ss;
  SQVM *v = new (sq_vm_malloc(ss->_alloc, sizeof(SQVM))) SQVM(ss);
  // Taken before the steps that can fail, so an early return frees the thread by dropping this
  // reference.
  SQObjectRef hold(OT_THREAD, v);
  if (!v->init(friendvm, initialstacksize))
    return nullptr;
  if (!friendvm->reserveStack(1))
    return nullptr;
  friendvm->push(hold);
  return v;
}

void sq_close(SQVM *v)
{
  SQSharedState *ss = v->_ss;
  // Read now, because ss is gone by the time the context is destroyed.
  SQAllocContext *ctx = ss->_alloc;
  // Goes through the root VM and not through v, so closing any thread shuts down the engine for
  // all that share the state.
  if (ss->_root_vm._type == OT_THREAD)
    sqThread(ss->_root_vm)->finalize();
  sq_vm_delete(ctx, ss);
  sq_vm_destroyallocctx(&ctx);
}

// Gives 0 for idle, 1 for running and 2 for suspended. Suspension is tested first because a
// suspended VM still has its call frames and would look as if it were running.
SQInteger sq_getvmstate(SQVM *v)
{
  if (v->_suspended)
    return 2;
  return v->_callsstacksize != 0 ? 1 : 0;
}

// ---- handlers, hooks, settings ----

static bool isCallableOrNull(const tagSQObject &o)
{
  return o._type == OT_CLOSURE || o._type == OT_NATIVECLOSURE || o._type == OT_NULL;
}

// Null removes the handler. A value that cannot be called is ignored without an error and stays on
// the stack, while an accepted one is popped.
void sq_seterrorhandler(SQVM *v)
{
  tagSQObject o = v->getFromTop(-1);
  if (isCallableOrNull(o))
  {
    v->_errorhandler = o;
    v->pop();
  }
}

tagSQObject sq_geterrorhandler(SQVM *v) { return v->_errorhandler; }

void sq_setdebughook(SQVM *v)
{
  tagSQObject o = v->getFromTop(-1);
  if (isCallableOrNull(o))
  {
    // Script and native hooks exclude each other: setting one clears the other, and _debughook
    // records whether a hook is active. Keep the three fields in step.
    v->_debughook_closure = o;
    v->_debughook_native = nullptr;
    v->_debughook = o._type != OT_NULL;
    v->pop();
  }
}

void sq_setnativedebughook(SQVM *v, SQDebugHook hook)
{
  v->_debughook_native = hook;
  v->_debughook_closure.Null();
  v->_debughook = hook != nullptr;
}

// These switches live in the shared state, so they apply to all its threads. sq_compile reads
// _debuginfo anew on each call, and closures compiled earlier keep what they have.
void sq_enabledebuginfo(SQVM *v, SQBool enable) { v->_ss->_debuginfo = enable ? 1 : 0; }
// Writes the same field as sq_notifyallexceptions, so the later of the two calls wins.
void sq_reportcaughterrors(SQVM *v, SQBool enable) { v->_ss->_notifyallexceptions = enable ? 1 : 0; }
void sq_notifyallexceptions(SQVM *v, SQBool enable) { v->_ss->_notifyallexceptions = enable ? 1 : 0; }
void sq_setexpressionlines(SQVM *v, SQBool enable) { v->_ss->_compilerflag = enable ? 1 : 0; }
void sq_setsharedcompileflag(SQVM *v, SQBool enable) { v->_ss->_sharedcompileflag = enable ? 1 : 0; }

// Changes one bit of the default language features, keeps the others, and returns the resulting
// mask.
SQUnsignedInteger sq_settolerateunknownnames(SQVM *v, SQBool enable)
{
  if (enable)
    v->_ss->_defaultLangFeatures |= LF_TOLERATE_UNKNOWN_NAMES;
  else
    v->_ss->_defaultLangFeatures &= ~SQUnsignedInteger(LF_TOLERATE_UNKNOWN_NAMES);
  return v->_ss->_defaultLangFeatures;
}

// Returns the previous word, so a caller can put it back later.
SQInteger sq_setvmword(SQVM *v, SQInteger word)
{
  SQInteger old = v->_vmword;
  v->_vmword = word;
  return old;
}

SQInteger sq_nullfunction(SQVM *) { return 0; }

void sq_setprintfunc(SQVM *v, SQPrintFunc printfunc, SQPrintFunc errfunc)
{
  v->_ss->_printfunc = printfunc;
  v->_ss->_errorfunc = errfunc;
}
SQPrintFunc sq_getprintfunc(SQVM *v) { return v->_ss->_printfunc; }
SQPrintFunc sq_geterrorfunc(SQVM *v) { return v->_ss->_errorfunc; }
void sq_setcompilererrorhandler(SQVM *v, SQCompileErrorFunc f) { v->_ss->_compilererrorhandler = f; }
SQCompileErrorFunc sq_getcompilererrorhandler(SQVM *v) { return v->_ss->_compilererrorhandler; }
// One pointer for each SQVM, whereas the shared variant below is common to all threads of the
// state. The release hooks are split in the same way.
void sq_setforeignptr(SQVM *v, SQUserPointer p) { v->_foreignptr = p; }
SQUserPointer sq_getforeignptr(SQVM *v) { return v->_foreignptr; }
void sq_setsharedforeignptr(SQVM *v, SQUserPointer p) { v->_ss->_foreignptr = p; }
SQUserPointer sq_getsharedforeignptr(SQVM *v) { return v->_ss->_foreignptr; }
void sq_setvmreleasehook(SQVM *v, SQReleaseHook hook) { v->_releasehook = hook; }
SQReleaseHook sq_getvmreleasehook(SQVM *v) { return v->_releasehook; }
void sq_setsharedreleasehook(SQVM *v, SQReleaseHook hook) { v->_ss->_releasehook = hook; }
SQReleaseHook sq_getsharedreleasehook(SQVM *v) { return v->_ss->_releasehook; }

// ---- errors ----

SQRESULT sq_throwerror(SQVM *v, const SQChar *err)
{
  // The message is made into an engine string, with -1 asking for its length to be measured, so
  // the caller's buffer may go away. Returning SQ_ERROR lets a native function end with this call.
  v->_lasterror = SQObjectRef(OT_STRING, SQString::create(v->_ss, err ? err : "", -1));
  return SQ_ERROR;
}

SQRESULT sq_throwtypeerror(SQVM *v, SQObjectType type)
{
  const SQChar *n = getTypeName(type);
  v->raiseError("unexpected type %s", n ? n : "<unknown>");
  return SQ_ERROR;
}

SQRESULT sq_throwobject(SQVM *v)
{
  // Stored before the pop, so the object has a holder when the stack drops it.
  v->_lasterror = v->getFromTop(-1);
  v->pop();
  return SQ_ERROR;
}

void sq_reseterror(SQVM *v) { v->_lasterror.Null(); }
void sq_getlasterror(SQVM *v) { v->push(v->_lasterror); }

SQRESULT sq_getvartrace(SQVM *v, const tagSQObject *container, const tagSQObject *key, SQChar *buf, SQInteger bufsize)
{
  return v->getVarTrace(container, key, buf, bufsize);
}

// ---- compilation ----

SQRESULT sq_compile(SQVM *v, SQLexReadFunc read, SQUserPointer p, const SQChar *sourcename, SQBool raiseerror,
  const tagSQObject *bindings)
{
  SQObjectRef o;
  // On failure nothing is pushed; raiseerror is handed to the compiler, which does the reporting.
  if (!compileSourceToProto(v, read, p, bindings, sourcename, o, raiseerror != 0, v->_ss->_debuginfo != 0))
    return SQ_ERROR;
  // The closure is tied to the root table v has at this moment, through a weak reference.
  // sq_setclosureroot can replace it later.
  SQObjectRef c(OT_CLOSURE, SQClosure::create(v->_ss, sqFuncProto(o), sqRootWeakRef(v)));
  if (!v->reserveStack(1))
    return SQ_ERROR;
  v->push(c);
  return SQ_OK;
}

namespace
{
// Read position in a buffer that stays the caller's. ptr is the next unread character and runs
// from 0 to size.
struct BufState
{
  const SQChar *buf;
  SQInteger ptr;
  SQInteger size;
};

// Gives the lexer one character for each call and 0 at the end. For the text ab followed by two
// NULs and size 4, it gives a, b and then 0, with ptr moved to 4.
SQInteger bufLexFeed(SQUserPointer file)
{
  BufState *buf = static_cast<BufState *>(file);
  if (buf->size < (buf->ptr + 1))
    return 0;
  // The int8_t cast makes bytes above 127 negative whether or not plain char is signed: 0xC3
  // arrives as -61. A byte therefore cannot be mistaken for the end value 0.
  SQInteger c = SQInteger(int8_t(buf->buf[buf->ptr++]));
  if (c)
    return c;
  // NULs to the end are a terminator passed in the size; one with text after it is damage
  for (SQInteger i = buf->ptr; i < buf->size; i++)
    if (buf->buf[i])
      return SQ_LEXREAD_NUL;
  // Skips the remaining NULs, so a further read stops at the first test.
  buf->ptr = buf->size;
  return 0;
}
} // namespace

SQRESULT sq_compilebuffer(SQVM *v, const SQChar *s, SQInteger size, const SQChar *sourcename, SQBool raiseerror,
  const tagSQObject *bindings)
{
  // May live in this frame, because the whole source is read before sq_compile returns.
  BufState buf{s, 0, size};
  return sq_compile(v, bufLexFeed, &buf, sourcename, raiseerror, bindings);
}

// ---- native closures and closure inspection ----

void sq_newclosure(SQVM *v, SQNativeFunction func, SQUnsignedInteger nfreevars)
{
  SQNativeClosure *nc = SQNativeClosure::create(v->_ss, func, SQInteger(nfreevars));
  // Keeps the new closure alive while the loop pops values, since it is not on the stack yet.
  SQObjectRef hold(OT_NATIVECLOSURE, nc);
  // Takes values from the top down, so the last one pushed becomes free variable 0. After pushing
  // A and then B with nfreevars 2, index 0 holds B and index 1 holds A.
  for (SQUnsignedInteger i = 0; i < nfreevars; i++)
  {
    nc->_outervalues[i] = v->getFromTop(-1);
    v->pop();
  }
  v->push(hold);
}

// Works on the native closure on top of the stack and leaves it there. A null typemask removes an
// earlier type check.
SQRESULT sq_setparamscheck(SQVM *v, SQInteger nparamscheck, const SQChar *typemask)
{
  SQObjectRef &o = v->getFromTop(-1);
  if (o._type != OT_NATIVECLOSURE)
    return sq_throwerror(v, "native closure expected");
  SQNativeClosure *nc = sqNativeClosure(o);
  SQVector<SQInteger> masks(v->_ss->_alloc);
  // Compiled first, so that a bad mask changes nothing.
  if (typemask && !compileTypeMask(masks, typemask))
    return sq_throwerror(v, "invalid typemask");
  nc->_nparamscheck = nparamscheck;
  if (typemask)
    nc->_typecheck.copy(masks);
  else
    nc->_typecheck.resize(0);
  // Must follow the copy, since the count is derived from the compiled mask: a mask with 3 entries
  // demands 3 parameters.
  if (nparamscheck == SQ_PARAMSCHECK_FROM_MASK)
    nc->_nparamscheck = SQInteger(nc->_typecheck.size());
  return SQ_OK;
}

SQRESULT sq_setnativeclosurename(SQVM *v, SQInteger idx, const SQChar *name)
{
  SQObjectRef &o = v->stackAt(idx);
  if (o._type != OT_NATIVECLOSURE)
    return sq_throwerror(v, "the object is not a nativeclosure");
  sqNativeClosure(o)->_name = SQObjectRef(OT_STRING, SQString::create(v->_ss, name ? name : "", -1));
  return SQ_OK;
}

SQRESULT sq_getclosureinfo(SQVM *v, SQInteger idx, SQInteger *nparams, SQInteger *nfreevars)
{
  SQObjectRef &o = v->stackAt(idx);
  if (o._type == OT_CLOSURE)
  {
    SQFunctionProto *f = sqClosure(o)->_function;
    *nparams = f->_nparameters;
    *nfreevars = f->_noutervalues;
    return SQ_OK;
  }
  if (o._type == OT_NATIVECLOSURE)
  {
    // For a native closure nparams is the check value set by sq_setparamscheck, not a declared
    // parameter count.
    SQNativeClosure *c = sqNativeClosure(o);
    *nparams = c->_nparamscheck;
    *nfreevars = SQInteger(c->_noutervalues);
    return SQ_OK;
  }
  return sq_throwerror(v, "the object is not a closure");
}

// Pushes the name as stored, so the result need not be a string.
SQRESULT sq_getclosurename(SQVM *v, SQInteger idx)
{
  SQObjectRef o(v->stackAt(idx));
  if (o._type == OT_NATIVECLOSURE)
  {
    v->push(sqNativeClosure(o)->_name);
    return SQ_OK;
  }
  if (o._type == OT_CLOSURE)
  {
    v->push(sqClosure(o)->_function->_name);
    return SQ_OK;
  }
  return sq_throwerror(v, "the target is not a closure");
}

// Replaces the environment on top of the stack with a bound clone. The closure at idx keeps its
// own environment. On an error the stack is left as it was.
SQRESULT sq_bindenv(SQVM *v, SQInteger idx)
{
  SQObjectRef o(v->stackAt(idx));
  if (o._type != OT_CLOSURE && o._type != OT_NATIVECLOSURE)
    return sq_throwerror(v, "the target is not a closure");
  SQObjectRef env(v->getFromTop(-1));
  if (env._type != OT_TABLE && env._type != OT_CLASS && env._type != OT_INSTANCE && env._type != OT_ARRAY)
    return sq_throwerror(v, "invalid environment");
  // The environment is held weakly, so a bound closure does not keep it alive.
  SQWeakRef *w = sqRefCounted(env)->getWeakRef(v->_ss->_alloc, env._type, env._flags);
  SQObjectRef ret;
  if (o._type == OT_CLOSURE)
  {
    SQClosure *src = sqClosure(o);
    SQClosure *c = src->clone();
    // ret owns the clone from here on; the raw fields below are then changed on an object that has
    // a holder.
    ret = SQObjectRef(OT_CLOSURE, c);
    // _env is a raw counted pointer, so the count must be kept by hand: drop the one the clone may
    // have brought along, store the new one, then add its reference.
    sqDropRefPtr(c->_env);
    c->_env = w;
    sqAddRefPtr(c->_env);
    // The clone gets the base class of the source when it has none, with a reference of its own,
    // because _base is counted by hand as well.
    if (!c->_base && src->_base)
    {
      c->_base = src->_base;
      sqAddRefPtr(c->_base);
    }
  }
  else
  {
    SQNativeClosure *c = sqNativeClosure(o)->clone();
    ret = SQObjectRef(OT_NATIVECLOSURE, c);
    sqDropRefPtr(c->_env);
    c->_env = w;
    sqAddRefPtr(c->_env);
  }
  v->pop();
  v->push(ret);
  return SQ_OK;
}

// Expects the new root table on top and pops it on success. The closure holds it weakly, so
// something else must keep that table alive.
SQRESULT sq_setclosureroot(SQVM *v, SQInteger idx)
{
  SQObjectRef c(v->stackAt(idx));
  SQObjectRef o(v->getFromTop(-1));
  if (c._type != OT_CLOSURE)
    return sq_throwerror(v, "closure expected");
  if (o._type != OT_TABLE)
    return sq_throwerror(v, "invalid type");
  sqClosure(c)->setRoot(sqTable(o)->getWeakRef(v->_ss->_alloc, OT_TABLE, 0));
  v->pop();
  return SQ_OK;
}

SQRESULT sq_getclosureroot(SQVM *v, SQInteger idx)
{
  SQObjectRef c(v->stackAt(idx));
  if (c._type != OT_CLOSURE)
    return sq_throwerror(v, "closure expected");
  // The root is a weak reference, so what is pushed is null once the table is gone.
  SQWeakRef *w = sqClosure(c)->_root;
  if (w)
    v->push(w->_obj);
  else
    v->pushNull();
  return SQ_OK;
}

// Pushes the value and returns its name, or a fixed marker for native closures, whose free
// variables have no names. A bad index or another type returns null and pushes nothing.
const SQChar *sq_getfreevariable(SQVM *v, SQInteger idx, SQUnsignedInteger nval)
{
  SQObjectRef self(v->stackAt(idx));
  if (self._type == OT_CLOSURE)
  {
    SQClosure *clo = sqClosure(self);
    SQFunctionProto *fp = clo->_function;
    if (nval < SQUnsignedInteger(fp->_noutervalues))
    {
      const SQObjectRef &ov = clo->_outervalues[nval];
      // An OT_OUTER cell is followed to the variable's current value; other captured values are
      // stored in the closure itself.
      v->push(ov._type == OT_OUTER ? *sqOuter(ov)->_valptr : ov);
      const SQObjectRef &name = fp->_outervalues[nval]._name;
      return name._type == OT_STRING ? sqString(name)->_val : nullptr;
    }
  }
  else if (self._type == OT_NATIVECLOSURE)
  {
    SQNativeClosure *clo = sqNativeClosure(self);
    if (nval < clo->_noutervalues)
    {
      v->push(clo->_outervalues[nval]);
      return "@NATIVE";
    }
  }
  return nullptr;
}

SQRESULT sq_setfreevariable(SQVM *v, SQInteger idx, SQUnsignedInteger nval)
{
  SQObjectRef self(v->stackAt(idx));
  switch (self._type)
  {
    case OT_CLOSURE:
    {
      SQClosure *clo = sqClosure(self);
      if (nval >= SQUnsignedInteger(clo->_function->_noutervalues))
        return sq_throwerror(v, "invalid free var index");
      SQObjectRef &ov = clo->_outervalues[nval];
      // Writing through the cell changes the variable itself, which other closures sharing the
      // cell will see. Without a cell the value belongs to this closure alone.
      if (ov._type == OT_OUTER)
        *sqOuter(ov)->_valptr = v->getFromTop(-1);
      else
        ov = v->getFromTop(-1);
      break;
    }
    case OT_NATIVECLOSURE:
    {
      SQNativeClosure *clo = sqNativeClosure(self);
      if (nval >= clo->_noutervalues)
        return sq_throwerror(v, "invalid free var index");
      clo->_outervalues[nval] = v->getFromTop(-1);
      break;
    }
    default: return sq_throwtypeerror(v, self._type);
  }
  // Reached on success only: a bad index or type returns earlier and leaves the value on the
  // stack.
  v->pop();
  return SQ_OK;
}

SQRESULT sq_getcallee(SQVM *v)
{
  // The last frame is the call now running, so the one before it made that call. At least 2 frames
  // are needed.
  if (v->_callsstacksize > 1)
  {
    v->push(v->_callsstack[v->_callsstacksize - 2]._closure);
    return SQ_OK;
  }
  return sq_throwerror(v, "no closure in the calls stack");
}

// ---- calls, threads, generators ----

SQRESULT sq_call(SQVM *v, SQInteger params, SQBool retval, SQBool raiseerror)
{
  SQObjectRef res;
  // The callee lies beneath its arguments, and params counts them with the environment object
  // first. With params 2 the callee is at -3.
  SQObjectRef callee(v->getFromTop(-(params + 1)));
  if (!v->call(callee, params, v->_top - params, res, raiseerror))
  {
    // Just the arguments are popped. The callee stays on the stack after success and failure
    // alike, and the host removes it.
    v->pop(params);
    return SQ_ERROR;
  }
  // A callee that suspended the VM still has its frame on the stack, so its arguments must stay
  // until sq_wakeupvm continues it.
  if (!v->_suspended)
    v->pop(params);
  if (retval)
  {
    if (!v->reserveStack(1))
      return SQ_ERROR;
    v->push(res);
  }
  return SQ_OK;
}

// For use as the return value of a native function: SQ_TAILCALL tells the VM to go on with the
// closure prepared here. The callee sits beneath its arguments, as for sq_call.
SQRESULT sq_tailcall(SQVM *v, SQInteger nparams)
{
  SQObjectRef res(v->getFromTop(-(nparams + 1)));
  if (res._type != OT_CLOSURE)
    return sq_throwerror(v, "only closure can be tail called");
  SQClosure *clo = sqClosure(res);
  if (clo->_function->_bgenerator)
    return sq_throwerror(v, "generators cannot be tail called");
  // Made relative to the frame base: _top 30, nparams 2 and _stackbase 20 give 8.
  SQInteger stackbase = (v->_top - nparams) - v->_stackbase;
  if (!v->tailCall(clo, stackbase, nparams))
    return SQ_ERROR;
  return SQ_TAILCALL;
}

SQRESULT sq_suspendvm(SQVM *v) { return v->suspend(); }

SQRESULT sq_wakeupvm(SQVM *v, SQBool wakeupret, SQBool retval, SQBool raiseerror, SQBool throwerror)
{
  if (!v->_suspended)
    return sq_throwerror(v, "cannot resume a vm that is not running any code");
  // The register, counted from the frame base, that waits for the result of the suspending call;
  // -1 means the result is not wanted.
  SQInteger target = v->_suspended_target;
  if (wakeupret)
  {
    // The wake-up value on top becomes the result of the suspending call. It is popped in either
    // case, so it must be present whenever wakeupret is set.
    if (target != -1)
      v->getAt(v->_stackbase + target) = v->getFromTop(-1);
    v->pop();
  }
  else if (target != -1)
    v->getAt(v->_stackbase + target).Null();
  SQObjectRef dummy, ret;
  // The frame already exists, so no closure or argument range is given. With throwerror the script
  // continues by raising an error at the point where it was suspended.
  if (!v->execute(dummy, -1, -1, ret, raiseerror, throwerror ? EXEC_RESUME_VM_THROW : EXEC_RESUME_VM))
    return SQ_ERROR;
  if (retval)
  {
    if (!v->reserveStack(1))
      return SQ_ERROR;
    v->push(ret);
  }
  return SQ_OK;
}

SQRESULT sq_resume(SQVM *v, SQBool retval, SQBool raiseerror)
{
  SQObjectRef gen(v->getFromTop(-1));
  if (gen._type != OT_GENERATOR)
    return sq_throwerror(v, "only generators can be resumed");
  if (!v->reserveStack(1))
    return SQ_ERROR;
  // A placeholder above the generator, which the result overwrites below. The generator itself
  // stays on the stack for the next resume; without retval the placeholder is popped again.
  v->pushNull();
  SQObjectRef res;
  if (!v->execute(gen, 0, v->_top, res, raiseerror, EXEC_RESUME_GENERATOR))
    return SQ_ERROR;
  v->getFromTop(-1) = res;
  if (!retval)
    v->pop();
  return SQ_OK;
}

// ---- references and garbage collection ----

void sq_addref(SQVM *v, tagSQObject *po)
{
  // Other types carry their whole value in the handle and need no entry. Each call here has to be
  // matched by one sq_release.
  if (sqIsRefCounted(po->_type))
    v->_ss->_refs_table.addRef(*po);
}

SQBool sq_release(SQVM *v, tagSQObject *po)
{
  // Nothing was recorded for such a value, so releasing it counts as done.
  if (!sqIsRefCounted(po->_type))
    return SQTrue;
  return v->_ss->_refs_table.release(*po) ? SQTrue : SQFalse;
}

SQUnsignedInteger sq_getrefcount(SQVM *v, tagSQObject *po)
{
  if (!sqIsRefCounted(po->_type))
    return 0;
  // Counts the references held by the host, not those of the VM; sq_objrefcount gives the object's
  // own counter.
  return v->_ss->_refs_table.getRefCount(*po);
}

void sq_weakref(SQVM *v, SQInteger idx)
{
  tagSQObject o = v->stackAt(idx);
  // A value without a reference count has no object to point at weakly and is pushed unchanged.
  if (sqIsRefCounted(o._type))
  {
    SQWeakRef *w = sqRefCounted(o)->getWeakRef(v->_ss->_alloc, o._type, o._flags);
    // The flags go along, so a weak reference made from a frozen handle stays frozen.
    v->push(sqMakeObj(OT_WEAKREF, w, o._flags));
    return;
  }
  v->push(o);
}

SQRESULT sq_getweakrefval(SQVM *v, SQInteger idx)
{
  tagSQObject o = v->stackAt(idx);
  if (o._type != OT_WEAKREF)
    return sq_throwerror(v, "the object must be a weakref");
  v->push(sqWeakRefValue(o));
  return SQ_OK;
}

SQInteger sq_collectgarbage(SQVM *v) { return v->_ss->collectGarbage(v); }

SQRESULT sq_resurrectunreachable(SQVM *v)
{
  SQObjectRef res;
  v->_ss->resurrectUnreachable(v, res);
  v->push(res);
  return SQ_OK;
}

// ---- memory ----

SQAllocContext *sq_getallocctx(SQVM *v) { return v->_ss->_alloc; }
void *sq_malloc(SQAllocContext *ctx, SQUnsignedInteger size) { return sq_vm_malloc(ctx, size); }
void *sq_realloc(SQAllocContext *ctx, void *p, SQUnsignedInteger oldsize, SQUnsignedInteger newsize)
{
  return sq_vm_realloc(ctx, p, oldsize, newsize);
}
// The caller must remember the size of each block and pass it back here and to sq_realloc, from
// the same context.
void sq_free(SQAllocContext *ctx, void *p, SQUnsignedInteger size) { sq_vm_free(ctx, p, size); }
// One buffer serves the whole shared state, so a later request from any thread may overwrite or
// move its contents.
SQChar *sq_getscratchpad(SQVM *v, SQInteger minsize) { return v->_ss->getScratchPad(minsize); }

// ---- classes and instances ----

SQRESULT sq_newclass(SQVM *v, SQBool hasbase)
{
  SQClass *baseclass = nullptr;
  SQObjectRef base;
  // The base class is taken from the top of the stack and replaced there by the new class; a wrong
  // type leaves it in place. The local reference holds it while the new class is made.
  if (hasbase)
  {
    base = v->getFromTop(-1);
    if (base._type != OT_CLASS)
      return sq_throwerror(v, "invalid base type");
    baseclass = sqClass(base);
  }
  SQObjectRef newclass(OT_CLASS, SQClass::create(v->_ss, baseclass));
  if (hasbase)
    v->pop();
  v->push(newclass);
  return SQ_OK;
}

SQBool sq_instanceof(SQVM *v)
{
  // The instance is on top and the class beneath it. Both stay on the stack.
  const SQObjectRef &inst = v->getFromTop(-1);
  const SQObjectRef &cl = v->getFromTop(-2);
  if (inst._type != OT_INSTANCE || cl._type != OT_CLASS)
    return sq_throwerror(v, "invalid param type");
  return sqInstance(inst)->instanceOf(sqClass(cl)) ? SQTrue : SQFalse;
}

// Expects key and value on top, as sq_newslot does. Once newMember has run, the pair is popped
// even if it failed; a target that is not a class or a null key returns earlier and leaves it.
static SQRESULT newMemberImpl(SQVM *v, SQInteger idx, SQBool bstatic, bool raw)
{
  SQObjectRef self(v->stackAt(idx));
  if (self._type != OT_CLASS)
    return sq_throwerror(v, "new member only works with classes");
  SQObjectRef key(v->getFromTop(-2)), val(v->getFromTop(-1));
  if (key._type == OT_NULL)
    return sq_throwerror(v, "null key");
  bool ok = v->newMember(self, key, val, bstatic != 0, raw);
  v->pop(2);
  return ok ? SQ_OK : SQ_ERROR;
}

SQRESULT sq_newmember(SQVM *v, SQInteger idx, SQBool bstatic) { return newMemberImpl(v, idx, bstatic, false); }
SQRESULT sq_rawnewmember(SQVM *v, SQInteger idx, SQBool bstatic) { return newMemberImpl(v, idx, bstatic, true); }

SQRESULT sq_getmemberhandle(SQVM *v, SQInteger idx, SQMemberHandle *handle)
{
  tagSQObject *o = nullptr;
  if (!sq_gettypedstackobj(v, idx, OT_CLASS, &o))
    return SQ_ERROR;
  SQObjectRef val;
  SQClass *c = sqClass(*o);
  // Looks up the key on top of the stack, which is popped just when it is found. The handle then
  // saves the host this lookup on later accesses.
  if (c->_members && c->_members->get(v->getFromTop(-1), val))
  {
    // The member table keeps one integer for each name, which packs the kind of member and its
    // index.
    SQInteger i = sqInteger(val);
    // _static really says that the member lives in _methods, and memberSlot uses it to choose
    // between the two vectors.
    handle->_static = sqIsMethod(i) ? SQTrue : SQFalse;
    handle->_index = sqMemberIdx(i);
    v->pop();
    return SQ_OK;
  }
  return sq_throwerror(v, "wrong index");
}

// Slot a member handle names; null (error set) for another type or an index the object does not have.
static SQObjectRef *memberSlot(SQVM *v, const tagSQObject &self, const SQMemberHandle *handle)
{
  // The index is checked again on each use, because a handle taken from one class may be applied
  // to another object.
  SQInteger i = handle->_index;
  switch (self._type)
  {
    case OT_INSTANCE:
    {
      SQInstance *inst = sqInstance(self);
      // Methods belong to the class, so writing through such a handle on one instance changes them
      // for the others as well.
      if (handle->_static)
      {
        if (inst->_class && i >= 0 && SQUnsignedInteger(i) < inst->_class->_methods.size())
          return &inst->_class->_methods[SQUnsignedInteger(i)];
      }
      else if (i >= 0 && i < inst->_nvalues)
        return &inst->_values[i];
      break;
    }
    case OT_CLASS:
    {
      SQClass *c = sqClass(self);
      // For a class, a field handle names the default value that new instances start with, not a
      // field of existing ones.
      SQVector<SQObjectRef> &vec = handle->_static ? c->_methods : c->_defaultvalues;
      if (i >= 0 && SQUnsignedInteger(i) < vec.size())
        return &vec[SQUnsignedInteger(i)];
      break;
    }
    default: sq_throwerror(v, "wrong type(expected class or instance)"); return nullptr;
  }
  sq_throwerror(v, "wrong index");
  return nullptr;
}

SQRESULT sq_getbyhandle(SQVM *v, SQInteger idx, const SQMemberHandle *handle)
{
  SQObjectRef self(v->stackAt(idx));
  SQObjectRef *slot = memberSlot(v, self, handle);
  if (!slot)
    return SQ_ERROR;
  // A weak reference in the slot is resolved to its target, whereas sq_getmemberbyhandleptr gives
  // the slot as stored.
  v->push(sqUnwrapWeak(*slot));
  return SQ_OK;
}

SQRESULT sq_setbyhandle(SQVM *v, SQInteger idx, const SQMemberHandle *handle)
{
  SQObjectRef self(v->stackAt(idx));
  SQObjectRef *slot = memberSlot(v, self, handle);
  if (!slot)
    return SQ_ERROR;
  *slot = v->getFromTop(-1);
  // Popped after the store; with a bad handle the value stays on the stack.
  v->pop();
  return SQ_OK;
}

// Gives the address inside the object or class. It is valid just while that object lives and its
// storage does not move, and nothing here adds a reference.
SQRESULT sq_getmemberbyhandleptr(SQVM *v, tagSQObject *obj, const SQMemberHandle *handle, tagSQObject **slot)
{
  SQObjectRef *s = memberSlot(v, *obj, handle);
  if (!s)
    return SQ_ERROR;
  *slot = s;
  return SQ_OK;
}

SQRESULT sq_getbase(SQVM *v, SQInteger idx)
{
  tagSQObject *o = nullptr;
  if (!sq_gettypedstackobj(v, idx, OT_CLASS, &o))
    return SQ_ERROR;
  SQClass *b = sqClass(*o)->_base;
  // A class without a base pushes null, so success always adds one value.
  if (b)
    v->push(sqMakeObj(OT_CLASS, b));
  else
    v->pushNull();
  return SQ_OK;
}

SQRESULT sq_getclass(SQVM *v, SQInteger idx)
{
  tagSQObject *o = nullptr;
  if (!sq_gettypedstackobj(v, idx, OT_INSTANCE, &o))
    return SQ_ERROR;
  SQClass *c = sqInstance(*o)->_class;
  if (c)
    v->push(sqMakeObj(OT_CLASS, c));
  else
    v->pushNull();
  return SQ_OK;
}

SQRESULT sq_createinstance(SQVM *v, SQInteger idx)
{
  tagSQObject *o = nullptr;
  if (!sq_gettypedstackobj(v, idx, OT_CLASS, &o))
    return SQ_ERROR;
  // Makes the instance without calling its constructor; a host that needs it run must call it.
  SQObjectRef inst(OT_INSTANCE, sqClass(*o)->createInstance());
  v->push(inst);
  return SQ_OK;
}

// An instance is refused, because its tag is the one of its class, as sq_getobjtypetag shows.
SQRESULT sq_settypetag(SQVM *v, SQInteger idx, SQUserPointer typetag)
{
  SQObjectRef &o = v->stackAt(idx);
  switch (o._type)
  {
    case OT_USERDATA: sqUserData(o)->_typetag = typetag; return SQ_OK;
    case OT_CLASS: sqClass(o)->_typetag = typetag; return SQ_OK;
    default: return sq_throwerror(v, "invalid object type");
  }
}

SQRESULT sq_getobjtypetag(const tagSQObject *o, SQUserPointer *typetag)
{
  switch (o->_type)
  {
    case OT_INSTANCE:
      if (!sqInstance(*o)->_class)
        return SQ_ERROR;
      *typetag = sqInstance(*o)->_class->_typetag;
      return SQ_OK;
    case OT_USERDATA: *typetag = sqUserData(*o)->_typetag; return SQ_OK;
    case OT_CLASS: *typetag = sqClass(*o)->_typetag; return SQ_OK;
    default: return SQ_ERROR;
  }
}

SQRESULT sq_gettypetag(SQVM *v, SQInteger idx, SQUserPointer *typetag) { return sq_getobjtypetag(&v->stackAt(idx), typetag); }

SQRESULT sq_setinstanceup(SQVM *v, SQInteger idx, SQUserPointer p)
{
  SQObjectRef &o = v->stackAt(idx);
  if (o._type != OT_INSTANCE)
    return sq_throwerror(v, "the object is not a class instance");
  sqInstance(o)->_userpointer = p;
  return SQ_OK;
}

SQRESULT sq_getinstanceup(SQVM *v, SQInteger idx, SQUserPointer *p, SQUserPointer typetag)
{
  SQObjectRef &o = v->stackAt(idx);
  if (o._type != OT_INSTANCE)
    return sq_throwerror(v, "the object is not a class instance");
  *p = sqInstance(o)->_userpointer;
  // *p is already written at this point, so the host must check the result before using it. A null
  // typetag skips the test.
  if (typetag)
  {
    // Walks up the base classes, so an instance of a derived class is accepted under the tag of
    // its base.
    for (SQClass *cl = sqInstance(o)->_class; cl; cl = cl->_base)
      if (cl->_typetag == typetag)
        return SQ_OK;
    return sq_throwerror(v, "invalid type tag");
  }
  return SQ_OK;
}

SQRESULT sq_setclassudsize(SQVM *v, SQInteger idx, SQInteger udsize)
{
  SQObjectRef &o = v->stackAt(idx);
  if (o._type != OT_CLASS)
    return sq_throwerror(v, "the object is not a class");
  // The size is fixed once the class is locked, so that its instances agree on it.
  if (sqClass(o)->_locked)
    return sq_throwerror(v, "the class is locked");
  sqClass(o)->_udsize = udsize;
  return SQ_OK;
}

// Types that have no hook are ignored without an error.
void sq_setreleasehook(SQVM *v, SQInteger idx, SQReleaseHook hook)
{
  SQObjectRef &o = v->stackAt(idx);
  switch (o._type)
  {
    case OT_USERDATA: sqUserData(o)->_hook = hook; break;
    case OT_INSTANCE: sqInstance(o)->_hook = hook; break;
    case OT_CLASS: sqClass(o)->_hook = hook; break;
    default: break;
  }
}

SQReleaseHook sq_getreleasehook(SQVM *v, SQInteger idx)
{
  SQObjectRef &o = v->stackAt(idx);
  switch (o._type)
  {
    case OT_USERDATA: return sqUserData(o)->_hook;
    case OT_INSTANCE: return sqInstance(o)->_hook;
    case OT_CLASS: return sqClass(o)->_hook;
    // Null stands both for a type without a hook and for a hook that is not set.
    default: return nullptr;
  }
}
