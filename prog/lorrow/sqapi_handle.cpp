// Handle-level helpers: work on plain handles without touching the VM stack.
#include "lorrow/sqclass.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqvm.h"

#include <math.h>

// Lets the host look up, test, compare and unpack values it holds as handles. The array readers
// check type and bounds first, then answer with SQ_ERROR or the caller's default and set no error
// message. sq_directget hands out a counted reference that the host must give back, while
// sq_objgetuserdata returns a payload pointer without taking one, so the host must keep that
// object alive itself. elemToFloat gives the single and the bulk float reader the same
// conversions.
SQRESULT sq_directget(SQVM *v, const tagSQObject *obj, const tagSQObject *key, tagSQObject *out, SQBool raw)
{
  if (!obj || !key || !out)
    return SQ_ERROR;
  // Local references hold object and key while the lookup runs, since script code called by it
  // could drop the host's own.
  SQObjectRef self(*obj);
  SQObjectRef k(*key);
  SQObjectRef res;
  SQInteger flags = GET_FLAG_NO_ERROR | (raw ? SQInteger(GET_FLAG_RAW) : 0);
  if (!v->get(self, k, res, flags, SELF_INDEX_NONE))
    return SQ_ERROR;
  // The caller owns the result through the host reference table (sq_release when done), so a value
  // produced by a _get metamethod outlives the call.
  *out = res;
  if (sqIsRefCounted(out->_type))
    v->_ss->_refs_table.addRef(*out);
  return SQ_OK;
}

SQBool sq_objistrue(const tagSQObject *o)
{
  if (o->_type == OT_FLOAT)
  {
    SQFloat f = sqFloat(*o);
    // Floats need their own test: -0.0 and NaN have nonzero bits, so the payload test below would
    // call them true.
    return (f == 0.0f || isnan(f)) ? SQFalse : SQTrue;
  }
  return o->_unVal.raw != 0 ? SQTrue : SQFalse;
}

SQBool sq_objcmp(SQVM *v, const tagSQObject *a, const tagSQObject *b, SQInteger *res)
{
  // Mixed types pass when one side is null or both are numeric: 1 against 1.5 is compared, 1
  // against a string returns SQFalse and leaves *res alone.
  bool comparable = a->_type == OT_NULL || b->_type == OT_NULL || a->_type == b->_type ||
                    ((a->_type & SQOBJECT_NUMERIC) && (b->_type & SQOBJECT_NUMERIC));
  if (!comparable)
    return SQFalse;
  SQInteger r = 0;
  bool ok = v->objCmp(*a, *b, r);
  if (res)
    *res = r;
  return ok ? SQTrue : SQFalse;
}

SQRESULT sq_objgetuserdata(const tagSQObject *o, SQUserPointer *p, SQUserPointer *typetag)
{
  if (!o || !p || o->_type != OT_USERDATA)
    return SQ_ERROR;
  *p = sqUserData(*o)->payload();
  if (typetag)
    *typetag = sqUserData(*o)->_typetag;
  return SQ_OK;
}

// Checks nothing, so the caller must already know that idx holds an instance.
SQUserPointer sq_fastgetinstanceup(SQVM *v, SQInteger idx) { return sqInstance(v->stackAt(idx))->_userpointer; }

static SQFloat elemToFloat(const tagSQObject &e, SQFloat def)
{
  switch (e._type)
  {
    case OT_FLOAT: return sqFloat(e);
    case OT_INTEGER: return SQFloat(sqInteger(e));
    case OT_BOOL: return sqBool(e) ? 1.0f : 0.0f;
    default: return def;
  }
}

SQRESULT sq_objarraygetfloats(const tagSQObject *o, SQInteger start, SQInteger count, SQFloat *out)
{
  if (!o || o->_type != OT_ARRAY || !out)
    return SQ_ERROR;
  // An empty request succeeds before start is looked at.
  if (count <= 0)
    return SQ_OK;
  SQArray *a = sqArray(*o);
  // Compares count with the room left, because start + count could overflow. For size 10, start 8
  // allows a count of at most 2.
  if (start < 0 || start > a->size() || count > a->size() - start)
    return SQ_ERROR;
  // An element that is not a number or bool becomes 0 and does not fail the batch.
  for (SQInteger i = 0; i < count; i++)
    out[i] = elemToFloat(a->_values[SQUnsignedInteger(start + i)], 0.0f);
  return SQ_OK;
}

SQInt32 sq_objarraygetint(const tagSQObject *o, SQInteger idx, SQInt32 def)
{
  if (!o || o->_type != OT_ARRAY || idx < 0 || idx >= sqArray(*o)->size())
    return def;
  const tagSQObject &e = sqArray(*o)->_values[SQUnsignedInteger(idx)];
  switch (e._type)
  {
    case OT_INTEGER:
    // The unsigned casts keep the low 32 bits, so with 64-bit integers 4294967301 comes back as 5.
    case OT_BOOL: return SQInt32(uint32_t(uint64_t(sqInteger(e))));
    case OT_FLOAT: return SQInt32(uint32_t(uint64_t(sqFloatToInt(sqFloat(e)))));
    default: return def;
  }
}

SQFloat sq_objarraygetfloat(const tagSQObject *o, SQInteger idx, SQFloat def)
{
  if (!o || o->_type != OT_ARRAY || idx < 0 || idx >= sqArray(*o)->size())
    return def;
  return elemToFloat(sqArray(*o)->_values[SQUnsignedInteger(idx)], def);
}
