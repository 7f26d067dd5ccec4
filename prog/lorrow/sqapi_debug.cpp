// Call-stack readers of the host interface.
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqstring.h"
#include "lorrow/sqvm.h"

// Describes running functions and closures to the host: name, source, line and locals. Stack
// levels count outward from the innermost call, so the frame for a level sits at size - level - 1.
// The closure type decides what can be reported, because script closures carry a prototype with
// line and local data while native ones have little more than a name. The strings handed out point
// into engine strings or literals and are not copied. The typed stack check at the end also serves
// the getters of the stack, table and VM interfaces.
static void fillFuncInfo(SQFunctionProto *proto, SQFunctionInfo *fi)
{
  fi->funcid = proto;
  fi->name = proto->_name._type == OT_STRING ? sqString(proto->_name)->_val : "unknown";
  fi->source = proto->_sourcename._type == OT_STRING ? sqString(proto->_sourcename)->_val : "unknown";
  fi->line = proto->_nlineinfos > 0 ? proto->_lineinfos[0]._line : 0;
}

SQRESULT sq_stackinfos(SQVM *v, SQInteger level, SQStackInfos *si)
{
  SQInteger cssize = v->_callsstacksize;
  if (level < 0 || level >= cssize)
    return SQ_ERROR;
  // With 5 frames, level 0 reads entry 4 and level 4 reads entry 0.
  SQCallFrame &ci = v->_callsstack[cssize - level - 1];
  // Preset because a frame with neither closure type, or a prototype without a string name, still
  // returns SQ_OK and the host reads these fields.
  si->funcname = nullptr;
  si->source = nullptr;
  si->line = 0;
  switch (ci._closure._type)
  {
    case OT_CLOSURE:
    {
      SQFunctionProto *func = sqClosure(ci._closure)->_function;
      if (func->_name._type == OT_STRING)
        si->funcname = sqString(func->_name)->_val;
      if (func->_sourcename._type == OT_STRING)
        si->source = sqString(func->_sourcename)->_val;
      // The instruction pointer picks the line, unlike fillFuncInfo, which reports the function's
      // first recorded line.
      si->line = func->getLine(ci._ip);
      break;
    }
    case OT_NATIVECLOSURE:
    {
      SQNativeClosure *nc = sqNativeClosure(ci._closure);
      si->source = "NATIVE";
      si->funcname = nc->_name._type == OT_STRING ? sqString(nc->_name)->_val : "unknown";
      si->line = -1;
      break;
    }
    default: break;
  }
  return SQ_OK;
}

SQRESULT sq_getfunctioninfo(SQVM *v, SQInteger level, SQFunctionInfo *fi)
{
  SQInteger cssize = v->_callsstacksize;
  if (level >= 0 && level < cssize)
  {
    SQCallFrame &ci = v->_callsstack[cssize - level - 1];
    if (ci._closure._type == OT_CLOSURE && sqClosure(ci._closure)->_function)
    {
      fillFuncInfo(sqClosure(ci._closure)->_function, fi);
      return SQ_OK;
    }
  }
  return sq_throwerror(v, "the object is not a closure");
}

const SQChar *sq_getlocal(SQVM *v, SQUnsignedInteger level, SQUnsignedInteger idx)
{
  SQUnsignedInteger cstksize = SQUnsignedInteger(v->_callsstacksize);
  // level is unsigned, so a negative argument becomes a huge number and is refused here.
  if (level >= cstksize)
    return nullptr;
  SQCallFrame &ci = v->_callsstack[cstksize - level - 1];
  SQInteger stackbase = v->_stackbase;
  // _prevstkbase is a distance, not an absolute index. With a base of 20 and distances 6 and 4 in
  // the two innermost frames, level 2 starts at 10.
  for (SQUnsignedInteger i = 0; i < level; i++)
    stackbase -= v->_callsstack[cstksize - i - 1]._prevstkbase;
  if (ci._closure._type != OT_CLOSURE)
    return nullptr;
  SQClosure *c = sqClosure(ci._closure);
  SQFunctionProto *func = c->_function;
  // Captured variables are numbered before locals: with 2 of them, idx 0 and 1 are answered here
  // and idx 2 becomes local 0 below.
  if (SQUnsignedInteger(func->_noutervalues) > idx)
  {
    const tagSQObject &ov = c->_outervalues[idx];
    if (ov._type == OT_OUTER)
      v->push(*sqOuter(ov)->_valptr);
    else
      v->push(ov);
    const SQObjectRef &name = func->_outervalues[idx]._name;
    return name._type == OT_STRING ? sqString(name)->_val : "";
  }
  idx -= SQUnsignedInteger(func->_noutervalues);
  // Steps back one instruction because _ip is treated as pointing past the current one; a null or
  // initial _ip gives 0.
  SQInteger pos = ci._ip ? SQInteger(ci._ip - func->_instructions) - 1 : 0;
  if (pos < 0)
    pos = 0;
  return func->getLocal(v, SQUnsignedInteger(stackbase), idx, SQUnsignedInteger(pos));
}

// ---- handle-level extensions ----

SQRESULT sq_getobjfuncinfo(SQVM *, const tagSQObject *o, SQFunctionInfo *fi)
{
  if (!o || !fi || o->_type != OT_CLOSURE || !sqClosure(*o)->_function)
    return SQ_ERROR;
  fillFuncInfo(sqClosure(*o)->_function, fi);
  return SQ_OK;
}

// Hands out the address of the live slot, so *o must not be kept across anything that can move the
// stack, such as sq_reservestack. On a mismatch *o is not written.
bool sq_gettypedstackobj(SQVM *v, SQInteger idx, SQObjectType type, tagSQObject **o)
{
  SQObjectRef &slot = v->stackAt(idx);
  if (slot._type != type)
  {
    // The local reference keeps the printed text alive while the message is formatted; %.50s cuts
    // long values.
    SQObjectRef shown(v->printObjVal(slot));
    const SQChar *tn = getTypeName(type);
    v->raiseError("wrong argument type, expected '%s' got '%.50s'", tn ? tn : "unknown", sqString(shown)->_val);
    return false;
  }
  *o = &slot;
  return true;
}
