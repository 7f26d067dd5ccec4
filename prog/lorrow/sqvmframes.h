// Frame entry and exit, inline so that the interpreter's calls and returns cost no function calls.
// Included at the end of sqvm.h.
#pragma once

#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqinternalops.h"
#include "lorrow/sqstring.h"
#include "lorrow/sqvm.h"

inline const SQChar *sqFrameText(const SQObjectRef &s, const SQChar *def)
{
  return s._type == OT_STRING ? sqString(s)->_val : def;
}

inline __attribute__((always_inline)) bool SQVM::enterFrame(SQInteger newbase, SQInteger newtop, bool tailcall)
{
  // Refused before anything changes: the frame is never left half-entered.
  if (newtop + MIN_STACK_OVERHEAD > SQInteger(_stack.size()) && !growStack(newtop + STACK_GROW_OVERHEAD))
    return false;
  if (!tailcall)
  {
    if (_callsstacksize == _alloccallsstacksize && !growCallStack())
      return false;
    ci = &_callsstack[_callsstacksize++];
    ci->_prevstkbase = SQInt32(newbase - _stackbase);
    ci->_prevtop = SQInt32(_top - _stackbase);
    ci->_etraps = 0;
    ci->_ncalls = 1;
    ci->_generator = nullptr;
    ci->_root = SQFalse;
    ci->_borrowed = 0;
  }
  else
    ci->_ncalls++;
  _stackbase = newbase;
  _top = newtop;
  return true;
}


inline __attribute__((always_inline)) void SQVM::leaveFrame()
{
  SQInteger last_top = _top;
  SQInteger last_stackbase = _stackbase;
  SQInteger css = --_callsstacksize;
  dropFrameClosure(ci);
  _stackbase -= ci->_prevstkbase;
  _top = _stackbase + ci->_prevtop;
  ci = css ? &_callsstack[css - 1] : nullptr;
  if (_openouters)
    closeOuters(&_stack._vals[last_stackbase]);
  // The slots the left frame used above the caller's top: [_top, last_top).
  if (last_top > SQInteger(_stack.size()))
    last_top = SQInteger(_stack.size());
  SQObjectRef *p = _stack._vals + last_top, *end = _stack._vals + _top;
  while (p > end)
  {
    --p;
    SQObjectType t = p->_type;
    SQObjectValue val = p->_unVal;
    sqSetHeaderWord(*p, sqMakeHeaderWord(OT_NULL));
    p->_unVal.raw = 0;
    sqDropRef(t, val);
  }
}


inline __attribute__((always_inline)) bool SQVM::startCall(SQClosure *closure, SQInteger target, SQInteger nargs,
  SQInteger stackbase, bool tailcall)
{
  SQFunctionProto *func = closure->_function;
  if (!func->_vmprepared)
    sqPrepareForVm(func);
  SQInteger paramssize = func->_nparameters;
  SQInteger newtop = stackbase + func->_stacksize;
  // Parameters are filled in below the new top, so the room must exist before they are written.
  if (newtop + MIN_STACK_OVERHEAD > SQInteger(_stack.size()) && !growStack(newtop + STACK_GROW_OVERHEAD))
    return false;
  SQObjectRef *stk = _stack._vals;
  if (func->_varparams)
  {
    if (nargs < paramssize - 1)
    {
      raiseError("wrong number of parameters passed to '%s' %s:%d (%d passed, at least %d required)",
        sqFrameText(func->_name, "unknown"), sqFrameText(func->_sourcename, "unknown"),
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
      raiseError("wrong number of parameters passed to '%s' %s:%d (%d passed, %d required)", sqFrameText(func->_name, "unknown"),
        sqFrameText(func->_sourcename, "unknown"), int(func->_nlineinfos ? func->_lineinfos[0]._line : 0), int(nargs),
        int(paramssize));
      return false;
    }
    for (SQInteger n = ndef - diff; n < ndef; n++)
      stk[stackbase + nargs++] = closure->_defaultparams[n];
  }
  if (closure->_env)
    stk[stackbase] = closure->_env->_obj;

  if (tailcall)
  {
    // The arguments were moved over the reused frame: the closure may have lost its last holder.
    SQObjectRef hold(OT_CLOSURE, closure);
    if (!enterFrame(stackbase, newtop, tailcall))
      return false;
    if (ci->_borrowed)
      dropFrameClosure(ci);
    ci->_closure = hold;
  }
  else
  {
    if (!enterFrame(stackbase, newtop, tailcall))
      return false;
    ci->_closure = sqMakeObj(OT_CLOSURE, closure);
  }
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


inline __attribute__((always_inline)) bool SQVM::returnFrom(SQInteger a, SQInteger x, SQObjectRef &retval)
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
