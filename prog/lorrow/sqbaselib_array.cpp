// Array default delegate.
#include "lorrow/sqbaselib.h"

#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

// Implements the methods scripts can call on arrays, from appending and slicing to sorting and
// callback-driven passes such as map and reduce. The registration table at the end ties script
// names to the natives, which take the array from stack position 1 and their arguments from
// position 2 up. Natives that change the array in place refuse a frozen one before touching it,
// and most of them return the array so that calls can be chained. Callback natives take their own
// reference to the array and fix the element count before the first call, because a callback can
// resize the array while the loop runs.
static SQArray *thisArray(SQVM *v) { return sqArray(v->stackAt(1)); }

static SQInteger returnThis(SQVM *v)
{
  sq_push(v, 1);
  return 1;
}

static SQInteger array_len(SQVM *v)
{
  sq_pushinteger(v, thisArray(v)->size());
  return 1;
}

// Room for n more elements, grown by at least doubling: reserving the exact size made every append of
// a loop copy the whole array.
static void makeRoom(SQArray *a, SQInteger n)
{
  // With 10 elements and one more to add, need is 11 and twice is 20, so the capacity becomes 20.
  // With 4 elements and 10 to add, doubling gives only 8, so the exact need of 14 is used. Nothing
  // is reserved while the capacity already suffices.
  SQUnsignedInteger need = SQUnsignedInteger(a->size() + n), twice = SQUnsignedInteger(a->size()) * 2;
  if (need > a->_values.capacity())
    a->reserve(SQInteger(need > twice ? need : twice));
}

static SQInteger array_append(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  SQArray *a = thisArray(v);
  SQInteger top = sq_gettop(v);
  // Position 1 is the array, so top - 1 is the number of values to append. The room is made once
  // for all of them.
  makeRoom(a, top - 1);
  for (SQInteger i = 2; i <= top; i++)
    a->append(v->stackAt(i));
  return returnThis(v);
}

static SQInteger array_extend(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  SQArray *a = thisArray(v);
  SQInteger top = sq_gettop(v);
  for (SQInteger i = 2; i <= top; i++)
  {
    const tagSQObject &o = v->stackAt(i);
    // The registered type mask describes only the first eight stack positions, so sources after
    // the seventh are checked here alone. An error on a later argument leaves the earlier arrays
    // already appended.
    if (o._type != OT_ARRAY)
      return sq_throwerror(v, "only arrays can be used to extend array");
    SQArray *src = sqArray(o);
    SQInteger n = src->size(); // fixed first: the source may be this array
    makeRoom(a, n);
    // Elements are read by index on each step, not through a kept pointer, so an array can extend
    // itself: [1, 2] becomes [1, 2, 1, 2] and the loop ends after the original two.
    for (SQInteger j = 0; j < n; j++)
      a->append(SQObjectRef(src->_values[SQUnsignedInteger(j)]));
  }
  return returnThis(v);
}

static SQInteger array_pop(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  SQArray *a = thisArray(v);
  if (a->size() == 0)
    return sq_throwerror(v, "empty array");
  // The value needs a reference of its own before pop drops the array's, or it could be destroyed
  // before it reaches the stack.
  SQObjectRef r(a->top());
  a->pop();
  v->push(r);
  return 1;
}

static SQInteger array_top(SQVM *v)
{
  SQArray *a = thisArray(v);
  if (a->size() == 0)
    return sq_throwerror(v, "top() on a empty array");
  v->push(a->top());
  return 1;
}

static SQInteger array_insert(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  // The result of sqbGetIndexArg can be ignored here because the type mask admits only numbers at
  // position 2. The bounds are judged by insert itself, whose false return becomes the script
  // error.
  SQInteger idx = 0;
  sqbGetIndexArg(v, 2, idx);
  if (!thisArray(v)->insert(idx, v->stackAt(3)))
    return sq_throwerror(v, "index out of range");
  return returnThis(v);
}

static SQInteger array_remove(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  SQArray *a = thisArray(v);
  SQInteger idx = 0;
  sqbGetIndexArg(v, 2, idx);
  if (idx < 0 || idx >= a->size())
    return sq_throwerror(v, "idx out of range");
  // Taken out before the removal, for the same reason as in array_pop. A weak reference stored in
  // the slot is returned as the object it refers to.
  SQObjectRef val(sqUnwrapWeak(a->_values[SQUnsignedInteger(idx)]));
  a->remove(idx);
  v->push(val);
  return 1;
}

static SQInteger array_resize(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  SQInteger size = 0;
  sqbGetIndexArg(v, 2, size);
  if (size < 0)
    return sq_throwerror(v, "resizing to negative length");
  // Stays null when no third argument is given, so slots added by growing the array are null by
  // default.
  SQObjectRef fill;
  if (sq_gettop(v) > 2)
    fill = v->stackAt(3);
  thisArray(v)->resize(size, fill);
  return returnThis(v);
}

static SQInteger array_reverse(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  thisArray(v)->reverse();
  return returnThis(v);
}

// ---- sort: in-place heap sort ----

static bool compareForSort(SQVM *v, SQArray *a, const tagSQObject &x, const tagSQObject &y, SQInteger cmpidx, SQInteger &ret)
{
  // The size and the storage address are remembered so that any change made by script code during
  // the comparison can be noticed afterwards.
  SQInteger size = a->size();
  const SQObjectRef *storage = a->_values._vals;
  // The references keep both values alive while script code runs, even if that code removes them
  // from the array.
  SQObjectRef cx(x), cy(y);
  if (cmpidx == 0)
  {
    // a _cmp metamethod may change the array too: the sort must not index storage that moved
    if (!v->objCmp(cx, cy, ret))
      return false;
    if (a->size() != size || a->_values._vals != storage)
    {
      sq_throwerror(v, "array resized during sort operation");
      return false;
    }
    return true;
  }
  if (SQ_FAILED(sq_reservestack(v, 4)))
    return false;
  // The stack receives the comparator, the root table as its `this`, and the two values. The count
  // of 3 passed to sq_call covers everything but the comparator.
  sq_push(v, cmpidx);
  sq_pushroottable(v);
  v->push(cx);
  v->push(cy);
  if (SQ_FAILED(sq_call(v, 3, SQTrue, SQFalse)))
  {
    // The comparator copy is still on the stack after a failed call and has to be removed. An
    // error that is already a string is kept, while anything else is replaced by a general
    // message.
    v->pop();
    if (v->_lasterror._type != OT_STRING)
      sq_throwerror(v, "compare func failed");
    return false;
  }
  SQObjectRef r(v->getFromTop(-1));
  // Removes the result and the comparator below it. The result was copied to r first, so it
  // outlives the pop.
  v->pop(2);
  if (r._type != OT_INTEGER && r._type != OT_FLOAT && r._type != OT_BOOL)
  {
    sq_throwerror(v, "numeric value expected as return value of the compare function");
    return false;
  }
  // Checked before the caller gets control back, since heapSiftDown goes on to index the array
  // with positions computed from the old size.
  if (a->size() != size || a->_values._vals != storage)
  {
    sq_throwerror(v, "array resized during sort operation");
    return false;
  }
  ret = sq_objtointeger(&r);
  return true;
}

// Moves the element at root down until no child is greater, looking no further than index bottom,
// which is inclusive. Returns false with the error already set when a comparison fails or
// contradicts itself.
static bool heapSiftDown(SQVM *v, SQArray *a, SQInteger root, SQInteger bottom, SQInteger cmpidx)
{
  while (root * 2 <= bottom)
  {
    // The children of root are 2 * root and 2 * root + 1 although indexes start at 0. Root 2 has
    // children 4 and 5, while root 0 has itself and 1, so slot 0 acts as an extra level above the
    // heap that starts at 1.
    SQInteger child = root * 2;
    SQInteger ret = 0;
    // When child equals bottom there is no second child within range, so child + 1 must not be
    // read.
    if (child != bottom)
    {
      if (!compareForSort(v, a, a->_values[SQUnsignedInteger(child)], a->_values[SQUnsignedInteger(child + 1)], cmpidx, ret))
        return false;
      if (ret <= 0)
        child++;
    }
    if (!compareForSort(v, a, a->_values[SQUnsignedInteger(root)], a->_values[SQUnsignedInteger(child)], cmpidx, ret))
      return false;
    if (ret >= 0)
      return true;
    // Only root 0 can be its own child. Getting here means the comparator called a value less than
    // itself, and swapping would loop on the same slot without end.
    if (root == child)
    {
      sq_throwerror(v, "inconsistent compare function");
      return false;
    }
    a->_values[SQUnsignedInteger(root)].swap(a->_values[SQUnsignedInteger(child)]);
    root = child;
  }
  return true;
}

static SQInteger array_sort(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  // Keeps the array alive for the whole sort, as the comparator can run script code.
  SQObjectRef hold(v->stackAt(1));
  SQArray *a = sqArray(hold);
  // Position 0 is no valid stack index, so it serves to tell compareForSort to use the VM's own
  // ordering.
  SQInteger cmpidx = sq_gettop(v) > 1 ? 2 : 0;
  SQInteger n = a->size();
  if (n > 1)
  {
    // Builds the heap from the lowest parents upwards, leaving the greatest element at index 0.
    // For n = 5 the roots visited are 2, 1 and 0.
    for (SQInteger root = n / 2; root >= 0; root--)
      if (!heapSiftDown(v, a, root, n - 1, cmpidx))
        return SQ_ERROR;
    // Each step moves the greatest remaining element to its final place at the end and repairs the
    // heap in front of it. A comparison error stops here and leaves the array partly sorted, with
    // the elements swapped so far in their new places.
    for (SQInteger last = n - 1; last >= 1; last--)
    {
      a->_values[0].swap(a->_values[SQUnsignedInteger(last)]);
      if (!heapSiftDown(v, a, 0, last - 1, cmpidx))
        return SQ_ERROR;
    }
  }
  return returnThis(v);
}

static SQInteger array_slice(SQVM *v)
{
  SQArray *a = thisArray(v);
  SQInteger size = a->size();
  SQInteger top = sq_gettop(v);
  SQInteger start = 0, end = size;
  if (top > 1)
    sqbGetIndexArg(v, 2, start);
  if (top > 2)
    sqbGetIndexArg(v, 3, end);
  // Negative bounds count from the end, and both are then clamped, so a slice never fails on its
  // range. For [10, 20, 30, 40], slice(-3, -1) gives start 1 and end 3, which yields [20, 30].
  // Reversed bounds yield an empty array.
  if (start < 0)
    start += size;
  if (end < 0)
    end += size;
  start = start < 0 ? 0 : (start > size ? size : start);
  end = end < 0 ? 0 : (end > size ? size : end);
  SQInteger n = size > 0 && start < end ? end - start : 0;
  SQObjectRef res(SQArray::create(v->_ss, n));
  for (SQInteger i = 0; i < n; i++)
    sqArray(res)->set(i, sqUnwrapWeak(a->_values[SQUnsignedInteger(start + i)]));
  v->push(res);
  return 1;
}

static SQInteger array_clear(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  if (SQ_FAILED(sq_clear(v, 1)))
    return SQ_ERROR;
  return returnThis(v);
}

// ---- functional natives ----

// Item at position i, or the last one read when a callback shrank the array.
static void readItem(SQArray *a, SQInteger i, SQObjectRef &item)
{
  if (i < a->size())
    item = sqUnwrapWeak(a->_values[SQUnsignedInteger(i)]);
}

static SQInteger array_map(SQVM *v)
{
  SQObjectRef hold(v->stackAt(1));
  SQArray *a = sqArray(hold);
  SQInteger n = a->size();
  // The default of 4 stands for `this`, the item, its index and the array.
  SQInteger count = sqbCallbackParamCount(v->stackAt(2), 4);
  SQObjectRef res(SQArray::create(v->_ss, 0));
  sqArray(res)->reserve(n > 0 ? n : 4);
  SQObjectRef item;
  for (SQInteger i = 0; i < n; i++)
  {
    readItem(a, i, item);
    tagSQObject args[3] = {item, sqMakeInteger(i), hold};
    if (SQ_FAILED(sqbCallIter(v, 2, count, args, 3)))
    {
      // A callback that fails with null as the last error leaves its element out, so the result
      // can be shorter than the source. Any other error ends the map.
      if (v->_lasterror._type == OT_NULL)
        continue;
      return SQ_ERROR;
    }
    sqArray(res)->append(v->getFromTop(-1));
    v->pop();
  }
  sqArray(res)->shrinkIfNeeded();
  v->push(res);
  return 1;
}

static SQInteger array_apply(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  SQObjectRef hold(v->stackAt(1));
  SQArray *a = sqArray(hold);
  SQInteger n = a->size();
  SQInteger count = sqbCallbackParamCount(v->stackAt(2), 4);
  SQObjectRef item;
  for (SQInteger i = 0; i < n; i++)
  {
    readItem(a, i, item);
    tagSQObject args[3] = {item, sqMakeInteger(i), hold};
    if (SQ_FAILED(sqbCallIter(v, 2, count, args, 3)))
      return SQ_ERROR;
    // The callback may have shrunk the array, in which case the slot is gone and the result is
    // dropped. Results are stored at once, so later callbacks see the earlier replacements.
    if (i < a->size())
      a->set(i, v->getFromTop(-1));
    v->pop();
  }
  return returnThis(v);
}

static SQInteger array_reduce(SQVM *v)
{
  SQObjectRef hold(v->stackAt(1));
  SQArray *a = sqArray(hold);
  SQInteger n = a->size();
  SQInteger count = sqbCallbackParamCount(v->stackAt(2), 5);
  SQObjectRef acc;
  SQInteger first = 0;
  if (sq_gettop(v) > 2)
    acc = v->stackAt(3);
  else
  {
    // With neither an initial value nor an element there is nothing to return, and the script
    // receives null.
    if (n == 0)
      return 0;
    // The first element becomes the accumulator and the loop starts at 1. Summing [1, 2, 3] begins
    // with 1, then gives 3 and 6.
    acc = sqUnwrapWeak(a->_values[0]);
    first = 1;
  }
  SQObjectRef item;
  for (SQInteger i = first; i < n; i++)
  {
    readItem(a, i, item);
    tagSQObject args[4] = {acc, item, sqMakeInteger(i), hold};
    if (SQ_FAILED(sqbCallIter(v, 2, count, args, 4)))
      return SQ_ERROR;
    acc = v->getFromTop(-1);
    v->pop();
  }
  v->push(acc);
  return 1;
}

static SQInteger array_filter(SQVM *v)
{
  SQObjectRef hold(v->stackAt(1));
  SQArray *a = sqArray(hold);
  SQInteger n = a->size();
  SQInteger count = sqbCallbackParamCount(v->stackAt(2), 4);
  SQObjectRef res(SQArray::create(v->_ss, 0));
  SQObjectRef item;
  for (SQInteger i = 0; i < n; i++)
  {
    readItem(a, i, item);
    tagSQObject args[3] = {item, sqMakeInteger(i), hold};
    if (SQ_FAILED(sqbCallIter(v, 2, count, args, 3)))
      return SQ_ERROR;
    // The item read before the call is kept, even if the callback has meanwhile stored something
    // else in that slot.
    if (!SQVM::isFalse(v->getFromTop(-1)))
      sqArray(res)->append(item);
    v->pop();
  }
  v->push(res);
  return 1;
}

static SQInteger findItem(SQVM *v)
{
  SQArray *a = thisArray(v);
  const tagSQObject &needle = v->stackAt(2);
  for (SQInteger i = 0; i < a->size(); i++)
  {
    bool eq = false;
    // Both the comparison's own success and its answer must be true, so a pair that can't be
    // compared counts as different.
    if (SQVM::isEqual(sqUnwrapWeak(a->_values[SQUnsignedInteger(i)]), needle, eq) && eq)
      return i;
  }
  return -1;
}

static SQInteger array_indexof(SQVM *v)
{
  SQInteger i = findItem(v);
  // Returning 0 values gives the script null for an absent item, which can't be confused with
  // index 0.
  if (i < 0)
    return 0;
  sq_pushinteger(v, i);
  return 1;
}

static SQInteger array_contains(SQVM *v)
{
  sq_pushbool(v, findItem(v) >= 0);
  return 1;
}

static SQInteger array_totable(SQVM *v)
{
  SQArray *a = thisArray(v);
  SQObjectRef res(SQTable::create(v->_ss, a->size()));
  for (SQInteger i = 0; i < a->size(); i++)
  {
    tagSQObject item = sqUnwrapWeak(a->_values[SQUnsignedInteger(i)]);
    // Each item must be an array of at least two elements, and elements after the second are
    // ignored: ["a", 1, 2] stores 1 under "a".
    if (item._type != OT_ARRAY || sqArray(item)->size() < 2)
      return sq_throwerror(v, "totable() expected array of pairs [[key, value], ...]");
    SQArray *pair = sqArray(item);
    SQObjectRef key(sqUnwrapWeak(pair->_values[0]));
    if (key._type == OT_NULL)
      return sq_throwerror(v, "null is not a valid key");
    sqTable(res)->newSlot(key, sqUnwrapWeak(pair->_values[1]));
  }
  v->push(res);
  return 1;
}

static SQInteger array_replace(SQVM *v)
{
  if (sqbIsFrozenThis(v))
    return sqbFrozenError(v);
  SQArray *a = thisArray(v);
  SQArray *src = sqArray(v->stackAt(2));
  // Replacing an array with itself changes nothing, so the copy is skipped.
  if (src != a)
  {
    SQInteger n = src->size();
    a->resize(n);
    for (SQInteger i = 0; i < n; i++)
      a->set(i, src->_values[SQUnsignedInteger(i)]);
    a->shrinkIfNeeded();
  }
  return returnThis(v);
}

// Each row holds the script name, the native, the argument count and the type mask. Counts include
// `this`: 2 means exactly two, -2 means two or more. The natives rely on the mask where they read
// a position without checking its type, so the two must change together. The null row ends the
// table.
const SQRegFunction sq_array_delegate_funcs[] = {
  {"len", array_len, 1, "a"},
  {"append", array_append, -2, "a"},
  {"extend", array_extend, -2, "aaaaaaaa"},
  {"pop", array_pop, 1, "a"},
  {"top", array_top, 1, "a"},
  {"insert", array_insert, 3, "an"},
  {"remove", array_remove, 2, "an"},
  {"resize", array_resize, -2, "an"},
  {"reverse", array_reverse, 1, "a"},
  {"sort", array_sort, -1, "ac"},
  {"slice", array_slice, -1, "ann"},
  {"weakref", sqbWeakRef, 1, nullptr},
  {"tostring", sqbToString, 1, "."},
  {"clear", array_clear, 1, "."},
  {"map", array_map, 2, "ac"},
  {"apply", array_apply, 2, "ac"},
  {"reduce", array_reduce, -2, "ac."},
  {"filter", array_filter, 2, "ac"},
  {"indexof", array_indexof, 2, "a."},
  {"contains", array_contains, 2, "a."},
  {"each", sqbEach, 2, "ac"},
  {"findindex", sqbFindIndex, 2, "ac"},
  {"findvalue", sqbFindValue, -2, "ac."},
  {"totable", array_totable, 1, "a"},
  {"replace", array_replace, 2, "aa"},
  {nullptr, nullptr, 0, nullptr},
};
