// Slot access with delegates, metamethods, default delegates, root fallback and immutability; iteration.
#include "lorrow/sqclass.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

bool sqVmGetMetaMethod(SQVM *v, const tagSQObject &o, SQMetaMethod mm, SQObjectRef &closure);

static inline bool numericIndex(const tagSQObject &key, SQInteger &idx)
{
  if (key._type == OT_INTEGER)
  {
    idx = sqInteger(key);
    return true;
  }
  if (key._type == OT_FLOAT)
  {
    idx = sqFloatToInt(sqFloat(key));
    return true;
  }
  return false;
}

bool SQVM::get(const tagSQObject &self, const tagSQObject &key, SQObjectRef &dest, SQInteger getflags, SQInteger selfidx)
{
  SQInteger idx;
  switch (self._type)
  {
    case OT_STRING:
      if (numericIndex(key, idx))
      {
        SQInteger len = sqString(self)->_len;
        if (idx < 0)
          idx += len;
        if (idx < 0 || idx >= len)
          goto miss;
        dest = SQInteger(int8_t(sqString(self)->_val[idx]));
        return true;
      }
      break;
    case OT_ARRAY:
      if (numericIndex(key, idx))
      {
        SQArray *a = sqArray(self);
        if (idx < 0 || idx >= a->size())
          goto miss;
        dest = sqUnwrapWeak(a->_values[SQUnsignedInteger(idx)]);
        goto found;
      }
      break;
    case OT_TABLE:
      if (sqTable(self)->get(key, dest))
        goto found;
      break;
    case OT_CLASS:
      if (sqClass(self)->get(key, dest))
        goto found;
      break;
    case OT_INSTANCE:
      if (sqInstance(self)->get(key, dest))
        goto found;
      break;
    default: break;
  }
  if (!(getflags & GET_FLAG_RAW))
  {
    switch (fallbackGet(self, key, dest))
    {
      case FALLBACK_OK: goto found;
      case FALLBACK_ERROR: return false;
      case FALLBACK_NO_MATCH: break;
    }
    if (!(getflags & GET_FLAG_NO_TYPE_METHODS) && getDefaultDelegateSlot(self, key, dest))
      goto found;
  }
  if (selfidx == 0 && ci && ci->_closure._type == OT_CLOSURE)
  {
    SQClosure *c = sqClosure(ci->_closure);
    if (!(c->_function->lang_features & LF_NO_ROOT_FALLBACK) && c->_root && c->_root->_obj._type != OT_NULL)
    {
      tagSQObject root = c->_root->_obj;
      if (get(root, key, dest, 0, SELF_INDEX_NONE))
        goto found;
    }
  }
miss:
  if (!(getflags & GET_FLAG_NO_ERROR))
    raiseIdxError(key);
  return false;
found:
  if (sqIsImmutable(self))
    dest._flags |= SQOBJ_FLAG_IMMUTABLE;
  return true;
}

bool SQVM::getDefaultDelegateSlot(const tagSQObject &self, const tagSQObject &key, SQObjectRef &dest)
{
  SQTable *dd = sqDefaultDelegateOf(_ss, self);
  return dd && dd->get(key, dest);
}

// Runs a _get or _set metamethod. An error whose value is null means "no such
// slot", so the look-up goes on as if there were no metamethod.
SQFallback SQVM::callSlotMetaMethod(SQObjectRef &closure, const tagSQObject *args, int nargs, SQObjectRef &dest)
{
  if (!reserveStack(nargs))
    return FALLBACK_ERROR;
  // the arguments may live on the stack that push can move, so copy them first
  SQObjectRef held[3];
  for (int i = 0; i < nargs; i++)
    held[i] = SQObjectRef(args[i]);
  for (int i = 0; i < nargs; i++)
    push(held[i]);
  _nmetamethodscall++;
  bool ok = call(closure, nargs, _top - nargs, dest, SQFalse);
  _nmetamethodscall--;
  pop(nargs);
  if (ok)
    return FALLBACK_OK;
  return _lasterror._type == OT_NULL ? FALLBACK_NO_MATCH : FALLBACK_ERROR;
}

SQFallback SQVM::fallbackGet(const tagSQObject &self, const tagSQObject &key, SQObjectRef &dest)
{
  switch (self._type)
  {
    case OT_TABLE:
    case OT_USERDATA:
    {
      SQTable *d = self._unVal.pDelegable->_delegate;
      if (!d)
        return FALLBACK_NO_MATCH;
      SQObjectRef dl(OT_TABLE, d);
      // the delegate's own type methods are not the value's: a userdata falls back to its own default delegate
      if (get(dl, key, dest, GET_FLAG_NO_ERROR | GET_FLAG_NO_TYPE_METHODS, SELF_INDEX_NONE))
        return FALLBACK_OK;
    }
      [[fallthrough]];
    case OT_INSTANCE:
    {
      SQObjectRef closure;
      if (sqVmGetMetaMethod(this, self, MT_GET, closure))
      {
        const tagSQObject args[] = {self, key};
        return callSlotMetaMethod(closure, args, 2, dest);
      }
      return FALLBACK_NO_MATCH;
    }
    default: return FALLBACK_NO_MATCH;
  }
}

bool SQVM::set(const tagSQObject &self, const tagSQObject &key, const tagSQObject &val, SQInteger selfidx)
{
  if (sqIsImmutable(self))
  {
    raiseError("trying to modify immutable '%s'", getTypeNameOf(self));
    return false;
  }
  switch (self._type)
  {
    case OT_TABLE:
      if (sqTable(self)->set(key, val))
        return true;
      break;
    case OT_INSTANCE:
      if (sqInstance(self)->set(key, val))
        return true;
      break;
    case OT_USERDATA: break;
    case OT_ARRAY:
    {
      SQInteger idx;
      if (!numericIndex(key, idx))
      {
        raiseError("indexing %s with %s", getTypeNameOf(self), getTypeNameOf(key));
        return false;
      }
      if (!sqArray(self)->set(idx, val))
      {
        raiseIdxError(key);
        return false;
      }
      return true;
    }
    default: raiseError("trying to set '%s'", getTypeNameOf(self)); return false;
  }
  switch (fallbackSet(self, key, val))
  {
    case FALLBACK_OK: return true;
    case FALLBACK_ERROR: return false;
    case FALLBACK_NO_MATCH: break;
  }
  if (selfidx == 0 && _roottable._type == OT_TABLE && sqTable(_roottable)->set(key, val))
    return true;
  raiseIdxError(key);
  return false;
}

SQFallback SQVM::fallbackSet(const tagSQObject &self, const tagSQObject &key, const tagSQObject &val)
{
  switch (self._type)
  {
    case OT_TABLE:
      if (sqTable(self)->_delegate)
      {
        SQObjectRef d(OT_TABLE, sqTable(self)->_delegate);
        if (set(d, key, val, SELF_INDEX_NONE))
          return FALLBACK_OK;
      }
      [[fallthrough]];
    case OT_INSTANCE:
    case OT_USERDATA:
    {
      SQObjectRef closure;
      if (sqVmGetMetaMethod(this, self, MT_SET, closure))
      {
        const tagSQObject args[] = {self, key, val};
        SQObjectRef ignored;
        return callSlotMetaMethod(closure, args, 3, ignored);
      }
      return FALLBACK_NO_MATCH;
    }
    default: return FALLBACK_NO_MATCH;
  }
}

bool SQVM::newSlot(const tagSQObject &self, const tagSQObject &key, const tagSQObject &val, bool bstatic)
{
  if (sqIsImmutable(self))
  {
    raiseError("trying to modify immutable '%s'", getTypeNameOf(self));
    return false;
  }
  if (key._type == OT_NULL)
  {
    raiseError("null cannot be used as index");
    return false;
  }
  switch (self._type)
  {
    case OT_TABLE:
    {
      SQTable *t = sqTable(self);
      SQObjectRef closure;
      if (t->_delegate && !t->exists(key) && sqVmGetMetaMethod(this, self, MT_NEWSLOT, closure))
      {
        if (!reserveStack(3))
          return false;
        SQObjectRef s(self), k(key), vv(val), r;
        push(s);
        push(k);
        push(vv);
        return callMetaMethod(closure, MT_NEWSLOT, 3, r);
      }
      t->newSlot(key, val);
      return true;
    }
    case OT_INSTANCE:
    {
      SQObjectRef closure;
      if (sqVmGetMetaMethod(this, self, MT_NEWSLOT, closure))
      {
        if (!reserveStack(3))
          return false;
        SQObjectRef s(self), k(key), vv(val), r;
        push(s);
        push(k);
        push(vv);
        return callMetaMethod(closure, MT_NEWSLOT, 3, r);
      }
      raiseError("class instances do not support the new slot operator");
      return false;
    }
    case OT_CLASS:
      if (!sqClass(self)->newSlot(_ss, key, val, bstatic))
      {
        if (sqClass(self)->_locked)
          raiseError("trying to modify a class that has already been instantiated");
        else
        {
          SQObjectRef s(OT_STRING, printObjVal(key));
          raiseError("the property '%s' already exists", sqString(s)->_val);
        }
        return false;
      }
      return true;
    default: raiseError("indexing %s with %s", getTypeNameOf(self), getTypeNameOf(key)); return false;
  }
}

bool SQVM::deleteSlot(const tagSQObject &self, const tagSQObject &key, SQObjectRef &res)
{
  if (sqIsImmutable(self))
  {
    raiseError("trying to modify immutable '%s'", getTypeNameOf(self));
    return false;
  }
  switch (self._type)
  {
    case OT_TABLE:
    case OT_INSTANCE:
    case OT_USERDATA:
    {
      SQObjectRef closure;
      if (sqVmGetMetaMethod(this, self, MT_DELSLOT, closure))
      {
        if (!reserveStack(2))
          return false;
        SQObjectRef s(self), k(key);
        push(s);
        push(k);
        return callMetaMethod(closure, MT_DELSLOT, 2, res);
      }
      if (self._type != OT_TABLE)
      {
        raiseError("cannot delete a slot from %s", getTypeNameOf(self));
        return false;
      }
      SQObjectRef t;
      if (!sqTable(self)->get(key, t))
      {
        raiseIdxError(key);
        return false;
      }
      SQObjectRef s(self);
      sqTable(s)->remove(key);
      res = t;
      return true;
    }
    default: raiseError("attempt to delete a slot from a %s", getTypeNameOf(self)); return false;
  }
}

bool SQVM::newMember(const tagSQObject &self, const tagSQObject &key, const tagSQObject &val, bool bstatic, bool raw)
{
  if (self._type != OT_CLASS)
  {
    raiseError("object must be a class");
    return false;
  }
  SQClass *c = sqClass(self);
  SQObjectRef closure;
  if (!raw && c->getMetaMethod(MT_NEWMEMBER, closure))
  {
    if (!reserveStack(4))
      return false;
    SQObjectRef s(self), k(key), vv(val);
    push(s);
    push(k);
    push(vv);
    push(sqMakeBool(bstatic));
    return callMetaMethod(closure, MT_NEWMEMBER, 4, temp_reg);
  }
  return newSlot(self, key, val, bstatic);
}

bool SQVM::clone(const tagSQObject &self, SQObjectRef &target)
{
  SQObjectRef src(self);
  SQObjectRef newobj;
  switch (self._type)
  {
    case OT_ARRAY: target = SQObjectRef(OT_ARRAY, sqArray(src)->clone()); return true;
    case OT_TABLE: newobj = SQObjectRef(OT_TABLE, sqTable(src)->clone()); break;
    case OT_INSTANCE: newobj = SQObjectRef(OT_INSTANCE, sqInstance(src)->clone(_ss)); break;
    case OT_CLASS:
    case OT_USERDATA: raiseError("cloning a %s", getTypeNameOf(self)); return false;
    default: target = src; return true;
  }
  SQObjectRef closure;
  if (sqVmGetMetaMethod(this, newobj, MT_CLONED, closure))
  {
    if (!reserveStack(2))
      return false;
    push(newobj);
    push(src);
    SQObjectRef r;
    if (!callMetaMethod(closure, MT_CLONED, 2, r))
      return false;
  }
  target = newobj;
  return true;
}

bool SQVM::derefInc(SQInteger op, SQObjectRef &target, const tagSQObject &self, const tagSQObject &key, const tagSQObject &incr,
  bool postfix, SQInteger selfidx, bool noconcat)
{
  SQObjectRef tself(self), tkey(key), tincr(incr), tmp, res;
  if (!get(tself, tkey, tmp, 0, selfidx))
    return false;
  if (noconcat && op == '+' && (tmp._type == OT_STRING || tincr._type == OT_STRING))
  {
    raiseError("'+' cannot be applied to string");
    return false;
  }
  if (!arithOp(op, res, tmp, tincr))
    return false;
  target = res;
  if (!set(tself, tkey, res, selfidx))
    return false;
  if (postfix)
    target = tmp;
  return true;
}

bool SQVM::localInc(SQInteger op, SQObjectRef &target, SQObjectRef &a, const tagSQObject &incr)
{
  SQObjectRef tmp;
  if (!arithOp(op, tmp, a, incr))
    return false;
  target = a;
  a = tmp;
  return true;
}

bool SQVM::forEachNext(const tagSQObject &o, SQObjectRef &refkey, SQObjectRef &outval, SQObjectRef &refpos, SQInteger exitpos,
  SQInteger &jump)
{
  SQInteger nrefidx;
  switch (o._type)
  {
    case OT_TABLE: nrefidx = sqTable(o)->next(true, refpos, refkey, outval); goto common;
    case OT_ARRAY: nrefidx = sqArray(o)->next(refpos, refkey, outval); goto common;
    case OT_STRING: nrefidx = sqString(o)->next(refpos, refkey, outval); goto common;
    case OT_CLASS:
      nrefidx = sqClass(o)->next(refpos, refkey, outval);
      goto common;
    common:
      if (nrefidx == -1)
        jump = exitpos;
      else
      {
        refpos = nrefidx;
        jump = 1;
      }
      return true;
    case OT_USERDATA:
    case OT_INSTANCE:
    {
      SQTable *d = o._unVal.pDelegable->_delegate;
      if (!d)
        break;
      SQObjectRef closure;
      if (sqVmGetMetaMethod(this, o, MT_NEXTI, closure))
      {
        if (!reserveStack(2))
          return false;
        SQObjectRef self(o), pos(refpos), itr;
        push(self);
        push(pos);
        if (!callMetaMethod(closure, MT_NEXTI, 2, itr))
          return false;
        refkey = itr;
        refpos = itr;
        if (itr._type == OT_NULL)
        {
          jump = exitpos;
          return true;
        }
        if (!get(self, itr, outval, 0, SELF_INDEX_NONE))
        {
          raiseError("_nexti returned an invalid idx");
          return false;
        }
        jump = 1;
        return true;
      }
      SQObjectRef dl(OT_TABLE, d);
      nrefidx = d->next(true, refpos, refkey, outval);
      if (nrefidx == -1)
      {
        jump = exitpos;
        return true;
      }
      if (o._type == OT_INSTANCE)
      {
        SQObjectRef key(refkey), v;
        if (sqInstance(o)->get(key, v))
          outval = v;
      }
      refpos = nrefidx;
      jump = 1;
      return true;
    }
    case OT_GENERATOR:
    {
      SQGenerator *g = sqGenerator(o);
      if (g->_state == GEN_DEAD)
      {
        jump = exitpos;
        return true;
      }
      if (g->_state == GEN_SUSPENDED)
      {
        SQInteger n = refpos._type == OT_INTEGER ? sqInteger(refpos) + 1 : 0;
        refkey = n;
        refpos = n;
        SQObjectRef hold(o);
        if (!g->resume(this, outval))
          return false;
        jump = 0;
        return true;
      }
      break;
    }
    default: break;
  }
  raiseError("cannot iterate %s", getTypeNameOf(o));
  return false;
}
