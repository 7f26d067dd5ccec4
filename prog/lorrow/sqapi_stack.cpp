// Stack and value access of the host interface.
#include "lorrow/sqclass.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqstring.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

#include <stdio.h>

// ---- pushing ----

void sq_pushnull(SQVM *v) { v->pushNull(); }
void sq_pushinteger(SQVM *v, SQInteger n) { v->push(sqMakeInteger(n)); }
void sq_pushfloat(SQVM *v, SQFloat f) { v->push(sqMakeFloat(f)); }
void sq_pushbool(SQVM *v, SQBool b) { v->push(sqMakeBool(b != 0)); }
void sq_pushuserpointer(SQVM *v, SQUserPointer p) { v->push(sqMakeUserPointer(p)); }
void sq_pushthread(SQVM *v, SQVM *thread) { v->push(sqMakeObj(OT_THREAD, thread)); }
void sq_pushobject(SQVM *v, tagSQObject obj) { v->push(obj); }

void sq_pushstring(SQVM *v, const SQChar *s, SQInteger len)
{
  // A null s has two meanings: with length 0 it gives an empty string, with another length, -1
  // included, it gives null.
  if (!s)
  {
    if (len == 0)
      v->push(sqMakeObj(OT_STRING, SQString::create(v->_ss, "", 0)));
    else
      v->pushNull();
    return;
  }
  v->push(sqMakeObj(OT_STRING, SQString::create(v->_ss, s, len)));
}

void sq_push(SQVM *v, SQInteger idx)
{
  // Copied first, because stackAt returns a reference into the stack that push is about to change.
  tagSQObject o = v->stackAt(idx);
  v->push(o);
}

// Copies in spite of its name: the value also stays on src.
void sq_move(SQVM *dest, SQVM *src, SQInteger idx)
{
  tagSQObject o = src->stackAt(idx);
  dest->push(o);
}

void sq_pushroottable(SQVM *v) { v->push(v->_roottable); }
void sq_pushregistrytable(SQVM *v) { v->push(v->_ss->_registry); }
void sq_pushconsttable(SQVM *v) { v->push(v->_ss->_consts); }

// ---- frame management ----

SQInteger sq_gettop(SQVM *v) { return v->_top - v->_stackbase; }

// newtop counts from the base of the current frame. With 5 values there, 3 pops two of them and 7
// pushes two nulls.
void sq_settop(SQVM *v, SQInteger newtop)
{
  SQInteger top = sq_gettop(v);
  if (top > newtop)
    sq_pop(v, top - newtop);
  else
    while (top++ < newtop)
      sq_pushnull(v);
}

void sq_pop(SQVM *v, SQInteger nelemstopop) { v->pop(nelemstopop); }
void sq_poptop(SQVM *v) { v->pop(); }
void sq_remove(SQVM *v, SQInteger idx) { v->remove(idx); }

// Makes room for nsize more values above _top without moving _top. A request that already fits
// succeeds at once, even inside a metamethod, because the limits below apply just to growth.
SQRESULT sq_reservestack(SQVM *v, SQInteger nsize)
{
  if (SQInteger(v->_stack.size()) < v->_top + nsize)
  {
    if (v->_nmetamethodscall)
      return sq_throwerror(v, "cannot resize stack while in a metamethod");
    if (v->_top + nsize > v->_stacklimit)
      return sq_throwerror(v, "stack overflow");
    v->_stack.resize(SQUnsignedInteger(v->_top + nsize));
    // Open outer cells point at stack slots through _valptr. The resize may have moved the
    // storage, so those pointers must be redirected before script code uses them.
    v->relocateOuters();
  }
  return SQ_OK;
}

// Takes the new root from the top of the stack. It is popped on success and stays there on a type
// error; null is accepted and leaves the VM without a root table.
SQRESULT sq_setroottable(SQVM *v)
{
  tagSQObject o = v->stackAt(-1);
  if (o._type == OT_TABLE || o._type == OT_NULL)
  {
    // Stored before the pop, so the table has its new holder before the stack lets go of it.
    v->_roottable = o;
    v->pop();
    return SQ_OK;
  }
  return sq_throwerror(v, "invalid type");
}

// The constant table sits in the shared state, so a change reaches the threads made by
// sq_newthread too, whereas _roottable belongs to one SQVM. Null is refused here.
SQRESULT sq_setconsttable(SQVM *v)
{
  tagSQObject o = v->stackAt(-1);
  if (o._type == OT_TABLE)
  {
    v->_ss->_consts = o;
    v->pop();
    return SQ_OK;
  }
  return sq_throwerror(v, "invalid type, expected table");
}

// ---- types and conversions ----

SQObjectType sq_gettype(SQVM *v, SQInteger idx) { return v->stackAt(idx)._type; }

const SQChar *sq_gettypename(SQObjectType type)
{
  const SQChar *n = getTypeName(type);
  return n ? n : "<unknown>";
}

SQRESULT sq_typeof(SQVM *v, SQInteger idx)
{
  // Held by a local reference, because typeOf can run a _typeof metamethod while the value is in
  // use. If it fails, nothing is pushed.
  SQObjectRef o(v->stackAt(idx));
  SQObjectRef res;
  if (!v->typeOf(o, res))
    return SQ_ERROR;
  v->push(res);
  return SQ_OK;
}

SQRESULT sq_tostring(SQVM *v, SQInteger idx)
{
  // Same holding rule as in sq_typeof, here for a _tostring metamethod.
  SQObjectRef o(v->stackAt(idx));
  SQObjectRef res;
  if (!v->toString(o, res))
    return SQ_ERROR;
  v->push(res);
  return SQ_OK;
}

// Truth rule: a float is false when 0 or not a number; anything else when its payload is 0.
void sq_tobool(SQVM *v, SQInteger idx, SQBool *b) { *b = sq_objistrue(&v->stackAt(idx)); }

// Converts floats and bools as well. On another type it returns SQ_ERROR without setting a message
// and leaves *i unwritten, so the caller must check the result and report the error itself.
SQRESULT sq_getinteger(SQVM *v, SQInteger idx, SQInteger *i)
{
  const tagSQObject &o = v->stackAt(idx);
  switch (o._type)
  {
    case OT_INTEGER: *i = sqInteger(o); return SQ_OK;
    case OT_FLOAT: *i = sqFloatToInt(sqFloat(o)); return SQ_OK;
    case OT_BOOL: *i = sqBool(o) ? 1 : 0; return SQ_OK;
    default: return SQ_ERROR;
  }
}

SQRESULT sq_getfloat(SQVM *v, SQInteger idx, SQFloat *f)
{
  const tagSQObject &o = v->stackAt(idx);
  switch (o._type)
  {
    case OT_FLOAT: *f = sqFloat(o); return SQ_OK;
    case OT_INTEGER: *f = SQFloat(sqInteger(o)); return SQ_OK;
    default: return SQ_ERROR;
  }
}

// Accepts a real bool and nothing else. Use sq_tobool to apply the truth rule to other types.
SQRESULT sq_getbool(SQVM *v, SQInteger idx, SQBool *b)
{
  const tagSQObject &o = v->stackAt(idx);
  if (o._type != OT_BOOL)
    return SQ_ERROR;
  *b = sqBool(o) ? SQTrue : SQFalse;
  return SQ_OK;
}

// The characters belong to the string object, so the pointer is good just as long as something
// holds that string; popping the value may end it.
SQRESULT sq_getstringandsize(SQVM *v, SQInteger idx, const SQChar **c, SQInteger *size)
{
  tagSQObject *o;
  if (!sq_gettypedstackobj(v, idx, OT_STRING, &o))
    return SQ_ERROR;
  *c = sqString(*o)->_val;
  *size = sqString(*o)->_len;
  return SQ_OK;
}

SQRESULT sq_getstring(SQVM *v, SQInteger idx, const SQChar **c)
{
  tagSQObject *o;
  if (!sq_gettypedstackobj(v, idx, OT_STRING, &o))
    return SQ_ERROR;
  *c = sqString(*o)->_val;
  return SQ_OK;
}

SQRESULT sq_getthread(SQVM *v, SQInteger idx, SQVM **thread)
{
  tagSQObject *o;
  if (!sq_gettypedstackobj(v, idx, OT_THREAD, &o))
    return SQ_ERROR;
  *thread = sqThread(*o);
  return SQ_OK;
}

SQRESULT sq_getuserpointer(SQVM *v, SQInteger idx, SQUserPointer *p)
{
  tagSQObject *o;
  if (!sq_gettypedstackobj(v, idx, OT_USERPOINTER, &o))
    return SQ_ERROR;
  *p = sqUserPointer(*o);
  return SQ_OK;
}

// The type tag is handed out, not checked: a host that relies on the payload's layout must compare
// it. A null typetag skips that output.
SQRESULT sq_getuserdata(SQVM *v, SQInteger idx, SQUserPointer *p, SQUserPointer *typetag)
{
  tagSQObject *o;
  if (!sq_gettypedstackobj(v, idx, OT_USERDATA, &o))
    return SQ_ERROR;
  *p = sqUserData(*o)->payload();
  if (typetag)
    *typetag = sqUserData(*o)->_typetag;
  return SQ_OK;
}

// The unit depends on the type: characters for a string, elements for an array, used entries for a
// table, and the native data size for userdata, classes and instances. Other types set an error
// and give SQ_ERROR.
SQInteger sq_getsize(SQVM *v, SQInteger idx)
{
  const tagSQObject &o = v->stackAt(idx);
  switch (o._type)
  {
    case OT_STRING: return sqString(o)->_len;
    case OT_ARRAY: return sqArray(o)->size();
    case OT_TABLE: return sqTable(o)->countUsed();
    case OT_USERDATA: return sqUserData(o)->_size;
    case OT_CLASS: return sqClass(o)->_udsize;
    // Instances carry no size of their own here; the one set on the class by sq_setclassudsize
    // applies.
    case OT_INSTANCE: return sqInstance(o)->_class->_udsize;
    default: v->raiseError("unexpected type %s", sq_gettypename(o._type)); return SQ_ERROR;
  }
}

SQHash sq_gethash(SQVM *v, SQInteger idx) { return sqHashObj(v->stackAt(idx)); }

SQInteger sq_cmp(SQVM *v)
{
  SQInteger res = 0;
  // The top value is the left operand and the one beneath it the right. With 3 on top of 5, the
  // result orders 3 against 5. Both values stay on the stack.
  SQObjectRef a(v->stackAt(-1));
  SQObjectRef b(v->stackAt(-2));
  v->objCmp(a, b, res);
  return res;
}

// Gives a plain handle without adding a reference. A host that keeps it after the slot is popped
// needs sq_addref.
SQRESULT sq_getstackobj(SQVM *v, SQInteger idx, tagSQObject *po)
{
  *po = v->stackAt(idx);
  return SQ_OK;
}

// ---- plain handles ----

void sq_resetobject(tagSQObject *po) { *po = sqMakeNull(); }

const SQChar *sq_objtostring(const tagSQObject *o) { return o->_type == OT_STRING ? sqString(*o)->_val : nullptr; }

// Gives 0 for bools and other types too, so 0 does not tell a zero from a wrong type;
// sq_getinteger does.
SQInteger sq_objtointeger(const tagSQObject *o)
{
  if (o->_type == OT_INTEGER)
    return sqInteger(*o);
  if (o->_type == OT_FLOAT)
    return sqFloatToInt(sqFloat(*o));
  return 0;
}

SQFloat sq_objtofloat(const tagSQObject *o)
{
  if (o->_type == OT_FLOAT)
    return sqFloat(*o);
  if (o->_type == OT_INTEGER)
    return SQFloat(sqInteger(*o));
  return 0;
}

// A nonzero integer gives SQFalse, since no truth rule is applied here.
SQBool sq_objtobool(const tagSQObject *o) { return o->_type == OT_BOOL && sqBool(*o) ? SQTrue : SQFalse; }

SQUserPointer sq_objtouserpointer(const tagSQObject *o) { return o->_type == OT_USERPOINTER ? sqUserPointer(*o) : nullptr; }

// Reads the object's own counter, which includes references from the VM. sq_getrefcount asks the
// host reference table instead.
SQUnsignedInteger sq_objrefcount(SQVM *, const tagSQObject *o) { return sqIsRefCounted(o->_type) ? sqRefCounted(*o)->_uiRef : 0; }

// ---- creation ----

void sq_newtable(SQVM *v) { v->push(sqMakeObj(OT_TABLE, SQTable::create(v->_ss, 0))); }

void sq_newtableex(SQVM *v, SQInteger initialcapacity) { v->push(sqMakeObj(OT_TABLE, SQTable::create(v->_ss, initialcapacity))); }

void sq_newarray(SQVM *v, SQInteger size) { v->push(sqMakeObj(OT_ARRAY, SQArray::create(v->_ss, size))); }

// The returned payload is owned by the userdata, which at first just the stack slot holds. Store
// or reference the object before popping it.
SQUserPointer sq_newuserdata(SQVM *v, SQUnsignedInteger size)
{
  SQUserData *ud = SQUserData::create(v->_ss, SQInteger(size));
  v->push(sqMakeObj(OT_USERDATA, ud));
  return ud->payload();
}

// ---- debugging aid ----

void debugPrintValue(const tagSQObject &o)
{
  switch (o._type)
  {
    case OT_BOOL: printf("%s", sqBool(o) ? "true" : "false"); break;
    // The cast matches %lld whatever width SQInteger has.
    case OT_INTEGER: printf("{%lld}", (long long)sqInteger(o)); break;
    case OT_FLOAT: printf("{%f}", double(sqFloat(o))); break;
    case OT_STRING: printf("\"%s\"", sqString(o)->_val); break;
    default:
    {
      const SQChar *n = getTypeName(o._type);
      // The remaining types are shown by type name and payload, with the payload read as an
      // address.
      printf("(%s %p)", n ? n : "unknown", sqUserPointer(o));
      break;
    }
  }
}
