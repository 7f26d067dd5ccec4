// Call set-up and return, native calls with their checks, metamethod calls, tail calls, closures and classes.
#include "lorrow/sqclass.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"


bool SQVM::call(SQObjectRef &closure, SQInteger nparams, SQInteger stackbase, SQObjectRef &outres, SQBool raiseerror)
{
  switch (closure._type)
  {
    case OT_CLOSURE: return execute(closure, nparams, stackbase, outres, raiseerror);
    case OT_NATIVECLOSURE:
    {
      bool suspend = false, tailcall = false;
      SQObjectRef nc(closure);
      return callNative(sqNativeClosure(nc), nparams, stackbase, outres, -1, suspend, tailcall, false);
    }
    case OT_CLASS:
    {
      SQObjectRef cls(closure), constr, temp;
      createClassInstance(sqClass(cls), outres, constr);
      if (constr._type == OT_CLOSURE || constr._type == OT_NATIVECLOSURE)
      {
        _stack._vals[stackbase] = outres;
        return call(constr, nparams, stackbase, temp, raiseerror);
      }
      return true;
    }
    default: raiseError("attempt to call '%s'", getTypeNameOf(closure)); return false;
  }
}

bool SQVM::callNative(SQNativeClosure *nclosure, SQInteger nargs, SQInteger newbase, SQObjectRef &retval, SQInt32 target,
  bool &suspend, bool &tailcall, bool fromexec)
{
  suspend = false;
  tailcall = false;
  if (_nnativecalls >= MAX_NATIVE_CALLS)
  {
    raiseError("Native stack overflow");
    return false;
  }
  SQInteger nparamscheck = nclosure->_nparamscheck;
  if (nparamscheck && ((nparamscheck > 0 && nparamscheck != nargs) || (nparamscheck < 0 && nargs < -nparamscheck)))
  {
    const SQChar *name = sqFrameText(nclosure->_name, "unknown");
    if (nparamscheck > 0)
      raiseError("wrong number of parameters passed to native clousure '%s' (%d passed, %d required)", name, int(nargs),
        int(nparamscheck));
    else
      raiseError("wrong number of parameters passed to native clousure '%s' (%d passed, at least %d required)", name, int(nargs),
        int(-nparamscheck));
    return false;
  }
  SQInteger tcs = SQInteger(nclosure->_typecheck.size());
  if (tcs)
  {
    for (SQInteger i = 0; i < nargs && i < tcs; i++)
    {
      SQInteger mask = nclosure->_typecheck[SQUnsignedInteger(i)];
      SQObjectType t = _stack._vals[newbase + i]._type;
      if (mask != -1 && !(SQInteger(t & _RT_MASK) & mask))
      {
        raiseParamTypeError(i, mask, SQInteger(t));
        return false;
      }
    }
  }
  SQObjectRef hold(OT_NATIVECLOSURE, nclosure);
  if (!enterFrame(newbase, newbase + nargs + SQInteger(nclosure->_noutervalues), false))
    return false;
  ci->_closure = hold;
  ci->_target = target;
  SQObjectRef *stk = _stack._vals;
  for (SQUnsignedInteger i = 0; i < nclosure->_noutervalues; i++)
    stk[newbase + nargs + SQInteger(i)] = nclosure->_outervalues[i];
  if (nclosure->_env)
    stk[newbase] = nclosure->_env->_obj;

  bool oldspecial = _nativespecialok;
  _nativespecialok = fromexec;
  _nnativecalls++;
  SQInteger ret = nclosure->_function(this);
  _nnativecalls--;
  _nativespecialok = oldspecial;

  if (ret == SQ_TAILCALL)
  {
    if (fromexec)
    {
      tailcall = true;
      return true;
    }
    // Nothing would run the tail-called frame: leave it and fail.
    leaveFrame();
    raiseError("root calls cannot invoke tailcalls");
    return false;
  }
  if (ret == SQ_SUSPENDED)
  {
    if (!fromexec)
    {
      leaveFrame();
      raiseError("cannot suspend through native calls/metamethods");
      return false;
    }
    suspend = true;
  }
  else if (ret < 0)
  {
    leaveFrame();
    return false;
  }
  if (ret)
    retval = _stack._vals[_top - 1];
  else
    retval.Null();
  leaveFrame();
  return true;
}

bool SQVM::callMetaMethod(SQObjectRef &closure, SQMetaMethod, SQInteger nparams, SQObjectRef &outres)
{
  _nmetamethodscall++;
  bool ok = call(closure, nparams, _top - nparams, outres, SQFalse);
  _nmetamethodscall--;
  pop(nparams);
  return ok;
}

bool SQVM::createClassInstance(SQClass *theclass, SQObjectRef &inst, SQObjectRef &constructor)
{
  inst = SQObjectRef(OT_INSTANCE, theclass->createInstance());
  if (!theclass->getConstructor(constructor))
    constructor.Null();
  return true;
}

bool SQVM::tailCall(SQClosure *closure, SQInteger parambase, SQInteger nparams)
{
  if (!ci || ci->_root || !_nativespecialok)
  {
    raiseError("root calls cannot invoke tailcalls");
    return false;
  }
  SQObjectRef hold(OT_CLOSURE, closure);
  SQObjectRef *stk = &_stack._vals[_stackbase];
  for (SQInteger i = 0; i < nparams; i++)
    stk[i] = stk[parambase + i];
  SQInteger last_top = _top;
  bool ret = startCall(closure, ci->_target, nparams, _stackbase, true);
  if (last_top >= _top)
    _top = last_top;
  return ret;
}

bool SQVM::closureOp(SQObjectRef &target, SQFunctionProto *func)
{
  SQClosure *c = SQClosure::create(_ss, func, sqRootWeakRef(this));
  SQObjectRef cref(OT_CLOSURE, c);
  SQObjectRef *frame = &_stack._vals[_stackbase];
  for (SQInteger i = 0; i < func->_noutervalues; i++)
  {
    const SQOuterVar &v = func->_outervalues[i];
    SQInteger src = sqInteger(v._src);
    if (v._type == otLOCAL)
      findOuter(c->_outervalues[i], frame + src);
    else
      c->_outervalues[i] = sqClosure(ci->_closure)->_outervalues[src];
  }
  for (SQInteger i = 0; i < func->_ndefaultparams; i++)
    c->_defaultparams[i] = frame[func->_defaultparams[i]];
  // the closure's one reference moves to the target; the target's old value is dropped with cref
  target.swap(cref);
  return true;
}

bool SQVM::classOp(SQObjectRef &target, SQInteger baseclass)
{
  SQClass *base = nullptr;
  if (baseclass != -1)
  {
    const SQObjectRef &b = _stack._vals[_stackbase + baseclass];
    if (b._type != OT_CLASS)
    {
      raiseError("trying to inherit from a %s", getTypeNameOf(b));
      return false;
    }
    base = sqClass(b);
  }
  SQObjectRef cls(OT_CLASS, SQClass::create(_ss, base));
  target = cls;
  if (sqClass(cls)->_metamethods[MT_INHERITED]._type != OT_NULL)
  {
    SQObjectRef mm = sqClass(cls)->_metamethods[MT_INHERITED];
    SQObjectRef ret;
    if (!reserveStack(1))
      return false;
    push(cls);
    bool ok = call(mm, 1, _top - 1, ret, SQFalse);
    pop(1);
    return ok;
  }
  return true;
}

SQInteger SQVM::suspend()
{
  if (_suspended)
    return sq_throwerror(this, "cannot suspend an already suspended vm");
  if (_nnativecalls != 2 || !_nativespecialok)
    return sq_throwerror(this, "cannot suspend through native calls/metamethods");
  return SQ_SUSPENDED;
}
