// Tables, arrays, slots and delegates of the host interface.
#include "lorrow/sqclass.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqstring.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

namespace
{
// Returns SQ_ERROR, so a caller can set the message and leave in one statement.
inline SQRESULT immutableError(SQVM *v, const tagSQObject &o)
{
  v->raiseError("trying to modify immutable '%s'", sq_gettypename(o._type));
  return SQ_ERROR;
}

// Counts the values of the current frame, not of the whole stack, so values of outer calls do not
// satisfy the check.
inline SQRESULT needParams(SQVM *v, SQInteger n)
{
  return sq_gettop(v) >= n ? SQ_OK : sq_throwerror(v, "not enough params in the stack");
}

// Typed array argument: the slot address, or null after setting the type error.
SQArray *arrayArg(SQVM *v, SQInteger idx)
{
  tagSQObject *o;
  if (!sq_gettypedstackobj(v, idx, OT_ARRAY, &o))
    return nullptr;
  return sqArray(*o);
}
} // namespace

// Expects the key at -2 and the value on top, and resolves idx while both are still there: a table
// pushed just before them is at -3. The pair is popped on success and left in place on each
// failure.
SQRESULT sq_newslot(SQVM *v, SQInteger idx, SQBool bstatic)
{
  if (SQ_FAILED(needParams(v, 3)))
    return SQ_ERROR;
  // Object, key and value are held locally because newSlot can run a metamethod, which may change
  // the stack or drop other references.
  SQObjectRef self(v->stackAt(idx));
  if (self._type != OT_TABLE && self._type != OT_CLASS)
  {
    v->raiseError("cannot add slot to '%s'", sq_gettypename(self._type));
    return SQ_ERROR;
  }
  SQObjectRef key(v->getFromTop(-2));
  if (key._type == OT_NULL)
    return sq_throwerror(v, "null is not a valid key");
  SQObjectRef val(v->getFromTop(-1));
  if (!v->newSlot(self, key, val, bstatic != 0))
    return SQ_ERROR;
  v->pop(2);
  return SQ_OK;
}

// Uses the same stack layout as sq_newslot but goes through the VM's full assignment, metamethods
// included. On failure the key and value stay on the stack.
SQRESULT sq_set(SQVM *v, SQInteger idx)
{
  SQObjectRef self(v->stackAt(idx));
  SQObjectRef key(v->getFromTop(-2));
  SQObjectRef val(v->getFromTop(-1));
  if (!v->set(self, key, val, SELF_INDEX_NONE))
    return SQ_ERROR;
  v->pop(2);
  return SQ_OK;
}

// Writes straight into the container without metamethods. The pair is popped on success, for a
// null key and for an unsupported type; an immutable target, a refused member or a bad array index
// leaves it, so a host that goes on after an error must restore its own top.
SQRESULT sq_rawset(SQVM *v, SQInteger idx)
{
  SQObjectRef self(v->stackAt(idx));
  SQObjectRef key(v->getFromTop(-2));
  SQObjectRef val(v->getFromTop(-1));
  if (key._type == OT_NULL)
  {
    v->pop(2);
    return sq_throwerror(v, "null key");
  }
  // The flag is part of the handle, as sq_freeze shows, so what counts is the reference found at
  // idx and not the object behind it.
  if (sqIsImmutable(self))
    return immutableError(v, self);
  switch (self._type)
  {
    case OT_TABLE:
      // newSlot adds a missing key, so a raw write to a table needs no existing entry.
      sqTable(self)->newSlot(key, val);
      v->pop(2);
      return SQ_OK;
    case OT_CLASS:
      // a locked class that refuses the member reports it like a missing field
      if (!sqClass(self)->newSlot(v->_ss, key, val, false))
      {
        v->raiseIdxError(key);
        return SQ_ERROR;
      }
      v->pop(2);
      return SQ_OK;
    case OT_INSTANCE:
      // An instance takes values just for members its class has; other keys are reported as a bad
      // index.
      if (sqInstance(self)->set(key, val))
      {
        v->pop(2);
        return SQ_OK;
      }
      v->raiseIdxError(key);
      return SQ_ERROR;
    case OT_ARRAY:
      // A float key is accepted and converted to an integer first. The range check is left to the
      // array's set.
      if (sq_isnumeric(key) && sqArray(self)->set(sq_objtointeger(&key), val))
      {
        v->pop(2);
        return SQ_OK;
      }
      v->raiseIdxError(key);
      return SQ_ERROR;
    default: v->pop(2); return sq_throwerror(v, "rawset works only on array/table/class and instance");
  }
}

// The key on top is replaced by the value found, so the stack keeps its height: table, key becomes
// table, value. On failure the key is popped and nothing takes its place, which leaves the stack
// one lower.
static SQRESULT getImpl(SQVM *v, SQInteger idx, SQInteger flags)
{
  SQObjectRef self(v->stackAt(idx));
  SQObjectRef key(v->getFromTop(-1));
  SQObjectRef res;
  if (v->get(self, key, res, flags, SELF_INDEX_NONE))
  {
    v->getFromTop(-1) = res;
    return SQ_OK;
  }
  v->pop();
  return SQ_ERROR;
}

SQRESULT sq_get(SQVM *v, SQInteger idx) { return getImpl(v, idx, 0); }
SQRESULT sq_getnoerror(SQVM *v, SQInteger idx) { return getImpl(v, idx, GET_FLAG_NO_ERROR); }

// Same stack effect as getImpl, but reads the container directly. raiseMissing governs just the
// message for a missing key: a non-numeric array index or an unsupported type sets an error in
// both variants.
static SQRESULT rawGetImpl(SQVM *v, SQInteger idx, bool raiseMissing)
{
  SQObjectRef self(v->stackAt(idx));
  SQObjectRef key(v->getFromTop(-1));
  SQObjectRef res;
  bool found = false;
  switch (self._type)
  {
    case OT_TABLE: found = sqTable(self)->get(key, res); break;
    case OT_CLASS: found = sqClass(self)->get(key, res); break;
    case OT_INSTANCE: found = sqInstance(self)->get(key, res); break;
    case OT_ARRAY:
      if (!sq_isnumeric(key))
      {
        v->pop();
        return sq_throwerror(v, "invalid index type for an array");
      }
      found = sqArray(self)->get(sq_objtointeger(&key), res);
      break;
    default: v->pop(); return sq_throwerror(v, "rawget works only on array/table/instance and class");
  }
  if (!found)
  {
    v->pop();
    if (raiseMissing)
      return sq_throwerror(v, "the index doesn't exist");
    return SQ_ERROR;
  }
  // The flag travels to the value read, so a container reached through a frozen one cannot be
  // changed through the result either.
  if (sqIsImmutable(self))
    res._flags |= SQOBJ_FLAG_IMMUTABLE;
  v->getFromTop(-1) = res;
  return SQ_OK;
}

SQRESULT sq_rawget(SQVM *v, SQInteger idx) { return rawGetImpl(v, idx, true); }
SQRESULT sq_rawgetnoerror(SQVM *v, SQInteger idx) { return rawGetImpl(v, idx, false); }

// The key must be on top; with pushval the removed value takes its place. The checks before the
// deletion leave the key on the stack, while a failed deletion pops it.
SQRESULT sq_deleteslot(SQVM *v, SQInteger idx, SQBool pushval)
{
  if (SQ_FAILED(needParams(v, 2)))
    return SQ_ERROR;
  tagSQObject *po;
  if (!sq_gettypedstackobj(v, idx, OT_TABLE, &po))
    return SQ_ERROR;
  // po points into the stack, so the table gets a reference of its own before deleteSlot, which
  // can run a metamethod.
  SQObjectRef self(*po);
  SQObjectRef key(v->getFromTop(-1));
  if (key._type == OT_NULL)
    return sq_throwerror(v, "null is not a valid key");
  SQObjectRef res;
  if (!v->deleteSlot(self, key, res))
  {
    v->pop();
    return SQ_ERROR;
  }
  if (pushval)
    v->getFromTop(-1) = res;
  else
    v->pop();
  return SQ_OK;
}

SQRESULT sq_rawdeleteslot(SQVM *v, SQInteger idx, SQBool pushval)
{
  if (SQ_FAILED(needParams(v, 2)))
    return SQ_ERROR;
  tagSQObject *po;
  if (!sq_gettypedstackobj(v, idx, OT_TABLE, &po))
    return SQ_ERROR;
  SQObjectRef self(*po);
  if (sqIsImmutable(self))
    return immutableError(v, self);
  SQObjectRef key(v->getFromTop(-1));
  SQObjectRef t;
  // A null key is not an error here, unlike in sq_deleteslot: nothing is removed and pushval
  // yields null.
  if (key._type != OT_NULL)
  {
    // Read before the removal, which would otherwise take the value out of reach.
    sqTable(self)->get(key, t);
    sqTable(self)->remove(key);
  }
  if (pushval)
    v->getFromTop(-1) = t;
  else
    v->pop();
  return SQ_OK;
}

// ---- delegates ----

SQRESULT sq_setdelegate(SQVM *v, SQInteger idx)
{
  SQObjectRef self(v->stackAt(idx));
  SQObjectRef mt(v->getFromTop(-1));
  // A null delegate is allowed and detaches the current one.
  if ((self._type == OT_TABLE || self._type == OT_USERDATA) && (mt._type == OT_TABLE || mt._type == OT_NULL))
  {
    SQTable *t = mt._type == OT_TABLE ? sqTable(mt) : nullptr;
    // Both branches are cast to the common base, because the conditional needs one type for table
    // and userdata.
    SQDelegable *d = self._type == OT_TABLE ? static_cast<SQDelegable *>(sqTable(self))
                                            : static_cast<SQDelegable *>(sqUserData(self));
    // Refused when the chain of delegates would lead back to the object, since a lookup along it
    // would not end. The delegate then stays on the stack.
    if (!d->setDelegate(t))
      return sq_throwerror(v, "delagate cycle");
    v->pop();
    return SQ_OK;
  }
  v->raiseError("unexpected type %s", sq_gettypename(self._type));
  return SQ_ERROR;
}

SQRESULT sq_getdelegate(SQVM *v, SQInteger idx)
{
  const tagSQObject &self = v->stackAt(idx);
  SQTable *d;
  switch (self._type)
  {
    case OT_TABLE: d = sqTable(self)->_delegate; break;
    case OT_USERDATA: d = sqUserData(self)->_delegate; break;
    default: return sq_throwerror(v, "wrong type");
  }
  // An object without a delegate pushes null, so success always adds one value.
  if (d)
    v->push(sqMakeObj(OT_TABLE, d));
  else
    v->pushNull();
  return SQ_OK;
}

SQRESULT sq_getdefaultdelegate(SQVM *v, SQObjectType t)
{
  SQSharedState *ss = v->_ss;
  // Integer and float share one delegate, as do script and native closures. Types without a case,
  // such as null and bool, set an error and push nothing.
  switch (t)
  {
    case OT_TABLE: v->push(ss->_table_default_delegate); break;
    case OT_ARRAY: v->push(ss->_array_default_delegate); break;
    case OT_STRING: v->push(ss->_string_default_delegate); break;
    case OT_INTEGER:
    case OT_FLOAT: v->push(ss->_number_default_delegate); break;
    case OT_GENERATOR: v->push(ss->_generator_default_delegate); break;
    case OT_CLOSURE:
    case OT_NATIVECLOSURE: v->push(ss->_closure_default_delegate); break;
    case OT_THREAD: v->push(ss->_thread_default_delegate); break;
    case OT_CLASS: v->push(ss->_class_default_delegate); break;
    case OT_INSTANCE: v->push(ss->_instance_default_delegate); break;
    case OT_WEAKREF: v->push(ss->_weakref_default_delegate); break;
    default: return sq_throwerror(v, "the type doesn't have a default delegate");
  }
  return SQ_OK;
}

// ---- iteration, cloning, freezing, clearing ----

SQRESULT sq_next(SQVM *v, SQInteger idx)
{
  SQObjectRef o(v->stackAt(idx));
  if (o._type == OT_GENERATOR)
    return sq_throwerror(v, "cannot iterate a generator");
  // The iteration position lives on top of the stack. The host pushes null to begin; each success
  // leaves key and value above the updated position, and the host must pop those two before it
  // calls again.
  SQObjectRef refpos(v->getFromTop(-1));
  SQObjectRef realkey, val;
  SQInteger jump = 0;
  // Passed to forEachNext as the jump for a finished loop; finding it in jump afterwards means no
  // element is left.
  constexpr SQInteger exitMark = 666;
  if (!v->forEachNext(o, realkey, val, refpos, exitMark, jump))
    return SQ_ERROR;
  // Written back before the end test, so the slot is updated in both cases. The end of the
  // iteration returns SQ_ERROR just like a failure, but sets no message here.
  v->getFromTop(-1) = refpos;
  if (jump == exitMark)
    return SQ_ERROR;
  v->push(realkey);
  v->push(val);
  return SQ_OK;
}

SQRESULT sq_clone(SQVM *v, SQInteger idx)
{
  SQObjectRef o(v->stackAt(idx));
  SQObjectRef res;
  if (!v->clone(o, res))
    return SQ_ERROR;
  v->push(res);
  return SQ_OK;
}

// Marks a copy of the handle and pushes it. The slot at idx and other references to the same
// object stay unmarked and can still change its contents, which the frozen handle then shows.
SQRESULT sq_freeze(SQVM *v, SQInteger idx)
{
  tagSQObject o = v->stackAt(idx);
  switch (o._type)
  {
    case OT_ARRAY:
    case OT_TABLE:
    case OT_CLASS:
    case OT_USERDATA:
    case OT_INSTANCE:
      o._flags |= SQOBJ_FLAG_IMMUTABLE;
      v->push(o);
      return SQ_OK;
    default: v->raiseError("Cannot freeze %s", sq_gettypename(o._type)); return SQ_ERROR;
  }
}

// Empties the container in place, so other references to it see it empty too. Nothing is popped.
SQRESULT sq_clear(SQVM *v, SQInteger idx)
{
  SQObjectRef o(v->stackAt(idx));
  switch (o._type)
  {
    case OT_ARRAY: sqArray(o)->resize(0); return SQ_OK;
    case OT_TABLE: sqTable(o)->clear(); return SQ_OK;
    default: return sq_throwerror(v, "clear only works on table and array");
  }
}

// ---- arrays ----

SQRESULT sq_arrayappend(SQVM *v, SQInteger idx)
{
  if (SQ_FAILED(needParams(v, 2)))
    return SQ_ERROR;
  SQArray *a = arrayArg(v, idx);
  if (!a)
    return SQ_ERROR;
  // Appended before the pop, because getFromTop gives a reference to the very slot that the pop
  // clears.
  a->append(v->getFromTop(-1));
  v->pop();
  return SQ_OK;
}

SQRESULT sq_arraypop(SQVM *v, SQInteger idx, SQBool pushval)
{
  // One value is enough here, because the array itself is the sole operand on the stack.
  if (SQ_FAILED(needParams(v, 1)))
    return SQ_ERROR;
  SQArray *a = arrayArg(v, idx);
  if (!a)
    return SQ_ERROR;
  if (a->size() == 0)
    return sq_throwerror(v, "empty array");
  // Pushed while the array still holds the value; after the pop its last reference could be gone.
  if (pushval)
    v->push(a->top());
  a->pop();
  return SQ_OK;
}

SQRESULT sq_arrayresize(SQVM *v, SQInteger idx, SQInteger newsize)
{
  if (SQ_FAILED(needParams(v, 1)))
    return SQ_ERROR;
  SQArray *a = arrayArg(v, idx);
  if (!a)
    return SQ_ERROR;
  // Checked here so that a negative size becomes an error and does not reach resize.
  if (newsize < 0)
    return sq_throwerror(v, "negative size");
  a->resize(newsize);
  return SQ_OK;
}

SQRESULT sq_arrayreverse(SQVM *v, SQInteger idx)
{
  if (SQ_FAILED(needParams(v, 1)))
    return SQ_ERROR;
  SQArray *a = arrayArg(v, idx);
  if (!a)
    return SQ_ERROR;
  a->reverse();
  return SQ_OK;
}

SQRESULT sq_arrayremove(SQVM *v, SQInteger idx, SQInteger itemidx)
{
  if (SQ_FAILED(needParams(v, 1)))
    return SQ_ERROR;
  SQArray *a = arrayArg(v, idx);
  if (!a)
    return SQ_ERROR;
  return a->remove(itemidx) ? SQ_OK : sq_throwerror(v, "index out of range");
}

SQRESULT sq_arrayinsert(SQVM *v, SQInteger idx, SQInteger destpos)
{
  if (SQ_FAILED(needParams(v, 1)))
    return SQ_ERROR;
  SQArray *a = arrayArg(v, idx);
  if (!a)
    return SQ_ERROR;
  bool ok = a->insert(destpos, v->getFromTop(-1));
  // Popped whether or not the position was valid. A wrong type at idx returns earlier and leaves
  // the value in place.
  v->pop();
  return ok ? SQ_OK : sq_throwerror(v, "index out of range");
}
