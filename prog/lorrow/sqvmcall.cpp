// Call set-up and return, native calls with their checks, metamethod calls, tail calls, closures and classes.
#include "lorrow/sqclass.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

static const SQChar *textOr(const SQObjectRef &s, const SQChar *def)
{
  return s._type == OT_STRING ? sqString(s)->_val : def;
}

bool SQVM::startCall(SQClosure *closure, SQInteger target, SQInteger nargs, SQInteger stackbase, bool tailcall)
{
  SQFunctionProto *func = closure->_function;
  SQInteger paramssize = func->_nparameters;
  SQInteger newtop = stackbase + func->_stacksize;
  // Parameters are filled in below the new top, so the room must exist before they are written.
  if (newtop + MIN_STACK_OVERHEAD > SQInteger(_stack.size()))
  {
    if (_nmetamethodscall)
    {
      raiseError("stack overflow, cannot resize stack while in a metamethod");
      return false;
    }
    _stack.resize(SQUnsignedInteger(newtop + STACK_GROW_OVERHEAD));
    relocateOuters();
  }
  SQObjectRef *stk = _stack._vals;
  if (func->_varparams)
  {
    if (nargs < paramssize - 1)
    {
      raiseError("wrong number of parameters passed to '%s' %s:%d (%d passed, at least %d required)",
        textOr(func->_name, "unknown"), textOr(func->_sourcename, "unknown"),
        int(func->_nlineinfos ? func->_lineinfos[0]._line : 0), int(nargs), int(paramssize - 1));
      return false;
    }
    SQInteger nvargs = nargs - paramssize + 1;
    SQArray *arr = SQArray::create(_ss, nvargs);
    SQObjectRef arrref(OT_ARRAY, arr);
    SQInteger pbase = stackbase + paramssize - 1;
    for (SQInteger n = 0; n < nvargs; n++)
    {
      arr->_values[SQUnsignedInteger(n)] = stk[pbase + n];
      stk[pbase + n].Null();
    }
    stk[pbase] = arrref;
  }
  else if (paramssize != nargs)
  {
    SQInteger ndef = func->_ndefaultparams;
    SQInteger diff = paramssize - nargs;
    if (nargs > paramssize || ndef == 0 || ndef < diff)
    {
      raiseError("wrong number of parameters passed to '%s' %s:%d (%d passed, %d required)",
        textOr(func->_name, "unknown"), textOr(func->_sourcename, "unknown"),
        int(func->_nlineinfos ? func->_lineinfos[0]._line : 0), int(nargs), int(paramssize));
      return false;
    }
    for (SQInteger n = ndef - diff; n < ndef; n++)
      stk[stackbase + nargs++] = closure->_defaultparams[n];
  }
  if (closure->_env)
    stk[stackbase] = closure->_env->_obj;

  SQObjectRef hold(OT_CLOSURE, closure);
  if (!enterFrame(stackbase, newtop, tailcall))
    return false;
  ci->_closure = hold;
  ci->_literals = func->_literals;
  ci->_ip = func->_instructions;
  ci->_target = SQInt32(target);
  if (_debughook)
    callDebugHook('c');

  if (func->_bgenerator)
  {
    SQObjectRef gen(OT_GENERATOR, SQGenerator::create(_ss, closure));
    if (!sqGenerator(gen)->yield(this, func->_stacksize))
    {
      leaveFrame();
      return false;
    }
    SQObjectRef temp;
    SQInteger t = ci->_target;
    returnFrom(1, t < 0 ? 0 : t, temp);
    if (t != -1)
      _stack._vals[_stackbase + t] = gen;
    temp_reg = gen;
  }
  return true;
}

bool SQVM::returnFrom(SQInteger a, SQInteger x, SQObjectRef &retval)
{
  SQBool root = ci->_root;
  if (_debughook)
    for (SQInt32 i = 0; i < ci->_ncalls; i++)
      callDebugHook('r');
  SQInteger callerbase = _stackbase - ci->_prevstkbase;
  SQObjectRef *dest;
  if (root)
    dest = &retval;
  else if (ci->_target == -1)
    dest = nullptr;
  else
    dest = &_stack._vals[callerbase + ci->_target];
  if (dest)
  {
    if (a != 0xFF)
      *dest = _stack._vals[_stackbase + x];
    else
      dest->Null();
  }
  leaveFrame();
  return root;
}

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

bool SQVM::callNative(SQNativeClosure *nclosure, SQInteger nargs, SQInteger newbase, SQObjectRef &retval,
  SQInt32 target, bool &suspend, bool &tailcall, bool fromexec)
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
    const SQChar *name = textOr(nclosure->_name, "unknown");
    if (nparamscheck > 0)
      raiseError("wrong number of parameters passed to native clousure '%s' (%d passed, %d required)", name,
        int(nargs), int(nparamscheck));
    else
      raiseError("wrong number of parameters passed to native clousure '%s' (%d passed, at least %d required)", name,
        int(nargs), int(-nparamscheck));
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
  for (SQInteger i = 0; i < func->_noutervalues; i++)
  {
    const SQOuterVar &v = func->_outervalues[i];
    SQInteger src = sqInteger(v._src);
    if (v._type == otLOCAL)
      findOuter(c->_outervalues[i], &_stack._vals[_stackbase + src]);
    else
      c->_outervalues[i] = sqClosure(ci->_closure)->_outervalues[src];
  }
  for (SQInteger i = 0; i < func->_ndefaultparams; i++)
    c->_defaultparams[i] = _stack._vals[_stackbase + func->_defaultparams[i]];
  target = cref;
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
