// Table and class default delegates, and the iteration natives shared with arrays.
#include "lorrow/sqbaselib.h"

#include "lorrow/sqclass.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

// ---- raw access (tables, classes, instances) ----

SQInteger sqbRawGet(SQVM *v)
{
  const tagSQObject &self = v->stackAt(1);
  const tagSQObject &key = v->stackAt(2);
  SQObjectRef res;
  bool found = false;
  switch (self._type)
  {
    case OT_TABLE: found = sqTable(self)->get(key, res); break;
    case OT_CLASS: found = sqClass(self)->get(key, res); break;
    case OT_INSTANCE: found = sqInstance(self)->get(key, res); break;
    default: break;
  }
  if (!found)
    return sq_throwerror(v, "the index doesn't exist");
  v->push(res);
  return 1;
}

SQInteger sqbRawSet(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  if (SQ_FAILED(sq_rawset(v, 1)))
    return SQ_ERROR;
  // Returning the receiver lets a script chain another call onto this one.
  sq_push(v, 1);
  return 1;
}

SQInteger sqbRawIn(SQVM *v)
{
  const tagSQObject &self = v->stackAt(1);
  const tagSQObject &key = v->stackAt(2);
  SQObjectRef tmp;
  bool found = false;
  switch (self._type)
  {
    case OT_TABLE: found = sqTable(self)->get(key, tmp); break;
    case OT_CLASS: found = sqClass(self)->get(key, tmp); break;
    // An instance has no keys beyond its class's members, so asking the class settles presence
    // without reading the instance's own value.
    case OT_INSTANCE: found = sqInstance(self)->_class->get(key, tmp); break;
    default: break;
  }
  sq_pushbool(v, found);
  return 1;
}

static SQInteger table_len(SQVM *v)
{
  sq_pushinteger(v, sq_getsize(v, 1));
  return 1;
}

static SQInteger table_rawdelete(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  // SQTrue asks the API to push the removed value, which then becomes the result of this native.
  return SQ_SUCCEEDED(sq_rawdeleteslot(v, 1, SQTrue)) ? 1 : SQ_ERROR;
}

static SQInteger table_clear(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  if (SQ_FAILED(sq_clear(v, 1)))
    return SQ_ERROR;
  sq_push(v, 1);
  return 1;
}

static SQInteger table_setdelegate(SQVM *v)
{
  if (SQ_FAILED(sq_setdelegate(v, 1)))
    return SQ_ERROR;
  sq_push(v, 1);
  return 1;
}

static SQInteger table_getdelegate(SQVM *v) { return SQ_SUCCEEDED(sq_getdelegate(v, 1)) ? 1 : SQ_ERROR; }

// ---- functional natives on tables ----

static SQInteger table_map(SQVM *v)
{
  SQTable *t = sqTable(v->stackAt(1));
  // The 4 is the three entries of args plus the callback's implicit this; table_reduce passes 5
  // because it adds the accumulator.
  SQInteger count = sqbCallbackParamCount(v->stackAt(2), 4);
  SQObjectRef res(SQTable::create(v->_ss, t->countUsed()));
  SQObjectRef pos(SQInteger(0)), key, val;
  SQInteger n;
  while ((n = t->next(false, pos, key, val)) >= 0)
  {
    // Advance before the call, so that the continue on the error path moves on to the next slot
    // instead of visiting this one again.
    pos = n;
    tagSQObject args[3] = {val, key, v->stackAt(1)};
    if (SQ_FAILED(sqbCallIter(v, 2, count, args, 3)))
    {
      // A callback that throws null asks for the slot to be left out, so the result can have fewer
      // keys than the source. Any other error ends the map. Filter and reduce have no such escape.
      if (v->_lasterror._type == OT_NULL)
        continue;
      return SQ_ERROR;
    }
    sqTable(res)->newSlot(key, v->getFromTop(-1));
    v->pop();
  }
  v->push(res);
  return 1;
}

static SQInteger table_filter(SQVM *v)
{
  SQTable *t = sqTable(v->stackAt(1));
  SQInteger count = sqbCallbackParamCount(v->stackAt(2), 4);
  // Starts empty because the number of slots the callback will keep is unknown, unlike in
  // table_map, which sizes its result from the source.
  SQObjectRef res(SQTable::create(v->_ss, 0));
  SQObjectRef pos(SQInteger(0)), key, val;
  SQInteger n;
  while ((n = t->next(false, pos, key, val)) >= 0)
  {
    pos = n;
    tagSQObject args[3] = {val, key, v->stackAt(1)};
    if (SQ_FAILED(sqbCallIter(v, 2, count, args, 3)))
      return SQ_ERROR;
    if (!SQVM::isFalse(v->getFromTop(-1)))
      sqTable(res)->newSlot(key, val);
    v->pop();
  }
  v->push(res);
  return 1;
}

// Folds the slots into acc. Summing {a=1, b=2, c=3} without an initial value seeds acc with the
// first slot visited and makes two calls, giving 6; with an initial value of 10 it makes three
// calls and gives 16. An empty table yields the initial value, or null if there is none.
static SQInteger table_reduce(SQVM *v)
{
  SQTable *t = sqTable(v->stackAt(1));
  SQInteger count = sqbCallbackParamCount(v->stackAt(2), 5);
  // The argument count decides, not the value, so an explicit null still counts as an initial
  // value.
  bool haveAcc = sq_gettop(v) > 2;
  SQObjectRef acc;
  if (haveAcc)
    acc = v->stackAt(3);
  SQObjectRef pos(SQInteger(0)), key, val;
  SQInteger n;
  while ((n = t->next(false, pos, key, val)) >= 0)
  {
    pos = n;
    if (!haveAcc)
    {
      acc = val;
      haveAcc = true;
      continue;
    }
    tagSQObject args[4] = {acc, val, key, v->stackAt(1)};
    if (SQ_FAILED(sqbCallIter(v, 2, count, args, 4)))
      return SQ_ERROR;
    acc = v->getFromTop(-1);
    v->pop();
  }
  v->push(acc);
  return 1;
}

enum IterMode
{
  ITER_EACH,
  ITER_FINDINDEX,
  ITER_FINDVALUE,
};

// Shared loop behind each, findindex and findvalue. It walks stack slot 1 through sq_next and not
// through SQTable, which is what lets arrays use it too. The find modes stop at the first callback
// result that isn't false; ITER_EACH ignores the results and visits everything.
static SQInteger iterImpl(SQVM *v, IterMode mode)
{
  SQInteger top = sq_gettop(v);
  // The function is registered with a minimum argument count only, so the upper limit has to be
  // enforced here.
  if (mode == ITER_FINDVALUE && top > 3)
    return sq_throwerror(v, "Too many arguments for findvalue()");
  SQInteger count = sqbCallbackParamCount(v->stackAt(2), 4);
  // This null is the iterator that sq_next updates in place. It has to be on top of the stack
  // again at each sq_next call, hence the pops and the sq_settop at the end of the loop.
  sq_pushnull(v);
  SQInteger iter = sq_gettop(v);
  while (SQ_SUCCEEDED(sq_next(v, 1)))
  {
    // Take references before the pop, since the stack slots may be overwritten by the callback's
    // frame.
    SQObjectRef key(v->getFromTop(-2)), val(v->getFromTop(-1));
    v->pop(2);
    tagSQObject args[3] = {val, key, v->stackAt(1)};
    if (SQ_FAILED(sqbCallIter(v, 2, count, args, 3)))
      return SQ_ERROR;
    bool hit = !SQVM::isFalse(v->getFromTop(-1));
    v->pop();
    if (mode != ITER_EACH && hit)
    {
      v->push(mode == ITER_FINDINDEX ? key : val);
      return 1;
    }
    if (sq_gettop(v) != iter)
      sq_settop(v, iter);
  }
  // No hit: findvalue falls back to its optional third argument. top was read before the iterator
  // was pushed, so the iterator isn't mistaken for that argument.
  if (mode == ITER_FINDVALUE && top >= 3)
  {
    sq_push(v, 3);
    return 1;
  }
  return 0;
}

SQInteger sqbEach(SQVM *v) { return iterImpl(v, ITER_EACH); }
SQInteger sqbFindIndex(SQVM *v) { return iterImpl(v, ITER_FINDINDEX); }
SQInteger sqbFindValue(SQVM *v) { return iterImpl(v, ITER_FINDVALUE); }

enum PairsMode
{
  PAIRS_KEYS,
  PAIRS_VALUES,
  PAIRS_BOTH,
};

// Builds an array in table iteration order. For {a=1} the modes give ["a"], [1] and [["a", 1]].
static SQInteger pairsImpl(SQVM *v, PairsMode mode)
{
  SQTable *t = sqTable(v->stackAt(1));
  SQObjectRef res(SQArray::create(v->_ss, t->countUsed()));
  SQObjectRef pos(SQInteger(0)), key, val;
  SQInteger n, i = 0;
  // The array is sized to countUsed up front, and the bound on i keeps every set inside it.
  while ((n = t->next(false, pos, key, val)) >= 0 && i < t->countUsed())
  {
    pos = n;
    if (mode == PAIRS_BOTH)
    {
      SQObjectRef pair(SQArray::create(v->_ss, 2));
      sqArray(pair)->set(0, key);
      sqArray(pair)->set(1, val);
      sqArray(res)->set(i++, pair);
    }
    else
      sqArray(res)->set(i++, mode == PAIRS_KEYS ? key : val);
  }
  v->push(res);
  return 1;
}

static SQInteger table_keys(SQVM *v) { return pairsImpl(v, PAIRS_KEYS); }
static SQInteger table_values(SQVM *v) { return pairsImpl(v, PAIRS_VALUES); }
static SQInteger table_topairs(SQVM *v) { return pairsImpl(v, PAIRS_BOTH); }

// ---- bulk copies ----

static bool checkSlotSource(SQVM *v, SQInteger i)
{
  // The registered type masks describe only the receiver and the first source, so each further
  // argument is checked here. The error is already raised when this returns false, and callers
  // just return SQ_ERROR.
  SQObjectType t = v->stackAt(i)._type;
  if (t == OT_TABLE || t == OT_CLASS || t == OT_INSTANCE)
    return true;
  v->raiseParamTypeError(i, _RT_TABLE | _RT_CLASS | _RT_INSTANCE, t);
  return false;
}

// Adds every slot of the value at src to the object at dst.
static bool copySlots(SQVM *v, SQInteger src, SQInteger dst)
{
  // src and dst must be absolute stack positions, because the pushes below would shift the meaning
  // of negative ones. On failure the stack is left as it is, so callers have to return the error
  // at once.
  sq_pushnull(v);
  SQInteger iter = sq_gettop(v);
  while (SQ_SUCCEEDED(sq_next(v, src)))
  {
    if (SQ_FAILED(sq_newslot(v, dst, SQFalse)))
      return false;
    sq_settop(v, iter);
  }
  sq_settop(v, iter - 1);
  return true;
}

// Copies the arguments into the receiver from left to right, so later ones win: {a=1} updated with
// {a=2} and {a=3} ends with a=3. If a later argument fails, the slots copied before it remain.
SQInteger sqbUpdate(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  SQInteger top = sq_gettop(v);
  for (SQInteger i = 2; i <= top; i++)
  {
    if (!checkSlotSource(v, i))
      return SQ_ERROR;
    if (!copySlots(v, i, 1))
      return SQ_ERROR;
  }
  sq_push(v, 1);
  return 1;
}

SQInteger sqbMerge(SQVM *v)
{
  SQInteger top = sq_gettop(v);
  if (v->stackAt(1)._type == OT_CLASS)
  {
    // The new class has no base. Inherited members still arrive, because iterating a class also
    // yields the members it copied from its base.
    if (SQ_FAILED(sq_newclass(v, SQFalse)))
      return SQ_ERROR;
  }
  else
    sq_newtableex(v, sq_getsize(v, 1));
  SQInteger dst = sq_gettop(v);
  // Starting at 1 copies the receiver first, so the arguments override it while the receiver
  // itself stays unchanged. top predates the push of dst, which keeps the result from being its
  // own source.
  for (SQInteger i = 1; i <= top; i++)
  {
    if (!checkSlotSource(v, i))
      return SQ_ERROR;
    if (!copySlots(v, i, dst))
      return SQ_ERROR;
  }
  sq_push(v, dst);
  return 1;
}

// Argument counts include this: a positive count is exact and a negative one is a minimum, so
// reduce with -2 also accepts an initial value. The null entry ends the list.
const SQRegFunction sq_table_delegate_funcs[] = {
  {"len", table_len, 1, "t"},
  {"rawget", sqbRawGet, 2, "t"},
  {"rawset", sqbRawSet, 3, "t"},
  {"rawdelete", table_rawdelete, 2, "t"},
  {"rawin", sqbRawIn, 2, "t"},
  {"weakref", sqbWeakRef, 1, nullptr},
  {"tostring", sqbToString, 1, "."},
  {"clear", table_clear, 1, "."},
  {"setdelegate", table_setdelegate, 2, ".t|o"},
  {"getdelegate", table_getdelegate, 1, "."},
  {"map", table_map, 2, "tc"},
  {"filter", table_filter, 2, "tc"},
  {"reduce", table_reduce, -2, "tc"},
  {"getfuncinfos", sqbDelegateFuncInfos, 1, "t"},
  {"each", sqbEach, 2, "tc"},
  {"findindex", sqbFindIndex, 2, "tc"},
  {"findvalue", sqbFindValue, -2, "tc."},
  {"keys", table_keys, 1, "t"},
  {"values", table_values, 1, "t"},
  {"__update", sqbUpdate, -2, "t|yt|y|x"},
  {"__merge", sqbMerge, -2, "t|yt|y|x"},
  {"topairs", table_topairs, 1, "t"},
  {nullptr, nullptr, 0, nullptr},
};
