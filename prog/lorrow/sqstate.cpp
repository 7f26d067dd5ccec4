// Type masks, the reference table and the shared state of one environment with its creation and release.
#include "lorrow/sqstate.h"

#include "lorrow/sqclosure.h"
#include "lorrow/sqtable.h"

// ---- type masks ----

bool compileTypeMask(SQVector<SQInteger> &res, const SQChar *typemask)
{
  // A null text succeeds and adds nothing to res. On failure, masks already pushed stay in res, so
  // a caller must discard it when this returns false.
  if (!typemask)
    return true;
  SQInteger i = 0;
  SQInteger mask = 0;
  bool pending = false; // letters joined by '|' still to be completed
  while (typemask[i] != 0)
  {
    switch (typemask[i])
    {
      case 'o': mask |= _RT_NULL; break;
      case 'i': mask |= _RT_INTEGER; break;
      case 'f': mask |= _RT_FLOAT; break;
      case 'n': mask |= (_RT_FLOAT | _RT_INTEGER); break;
      case 's': mask |= _RT_STRING; break;
      case 't': mask |= _RT_TABLE; break;
      case 'a': mask |= _RT_ARRAY; break;
      case 'u': mask |= _RT_USERDATA; break;
      case 'c': mask |= (_RT_CLOSURE | _RT_NATIVECLOSURE); break;
      case 'b': mask |= _RT_BOOL; break;
      case 'g': mask |= _RT_GENERATOR; break;
      case 'p': mask |= _RT_USERPOINTER; break;
      case 'v': mask |= _RT_THREAD; break;
      case 'x': mask |= _RT_INSTANCE; break;
      case 'y': mask |= _RT_CLASS; break;
      case 'r': mask |= _RT_WEAKREF; break;
      case '.':
        // All bits of -1 are set, so this position matches whichever type bit is tested against
        // it.
        res.push_back(-1);
        mask = 0;
        pending = false;
        i++;
        continue;
      // A blank leaves mask and pending untouched, so "i| f" still gives one entry.
      case ' ': i++; continue;
      default: return false;
    }
    i++;
    // i already stands past the letter here. A bar keeps mask for the next letter to add to: "i|f"
    // pushes one entry with both bits, while "if" pushes two. A bar that ends the text is an
    // error.
    if (typemask[i] == '|')
    {
      i++;
      if (typemask[i] == 0)
        return false;
      pending = true;
      continue;
    }
    res.push_back(mask);
    mask = 0;
    pending = false;
  }
  // a '|' followed only by blanks leaves its position unfinished
  return !pending;
}

// ---- reference table ----

void SQRefTable::init(SQAllocContext *ctx, SQUnsignedInteger size)
{
  _alloc = ctx;
  allocNodes(size);
}

// Overwrites the table's fields without freeing the old block, so resize must save the old
// pointers first. The bucket pointers and the nodes share one allocation, the nodes starting right
// after the last bucket. All nodes begin on the free list.
void SQRefTable::allocNodes(SQUnsignedInteger size)
{
  void *mem = sq_vm_malloc(_alloc, blockSize(size));
  RefNode **bucks = static_cast<RefNode **>(mem);
  RefNode *nodes = reinterpret_cast<RefNode *>(bucks + size);
  for (SQUnsignedInteger n = 0; n < size; n++)
  {
    bucks[n] = nullptr;
    RefNode *node = new (&nodes[n]) RefNode();
    node->refs = 0;
    node->next = n + 1 < size ? &nodes[n + 1] : nullptr;
  }
  _buckets = bucks;
  _nodes = nodes;
  _freelist = nodes;
  _numofslots = size;
  _slotused = 0;
}

// The nodes were built with placement new, so their destructors are called by hand before the
// block is freed. A second call returns at once because _buckets is null by then.
void SQRefTable::destroy()
{
  if (!_buckets)
    return;
  for (SQUnsignedInteger n = 0; n < _numofslots; n++)
    _nodes[n].~RefNode();
  sq_vm_free(_alloc, _buckets, blockSize(_numofslots));
  _buckets = nullptr;
  _nodes = nullptr;
  _freelist = nullptr;
  _numofslots = 0;
  _slotused = 0;
}

// Lets go of the objects but leaves chains, counts and the block as they are. The shared state
// calls it before the sweep and destroy at the very end.
void SQRefTable::finalize()
{
  for (SQUnsignedInteger n = 0; n < _numofslots; n++)
    _nodes[n].obj.Null();
}

// Passes host-held objects to the marker. Free nodes hold a null object and are skipped.
void SQRefTable::mark(SQGCMarker &m)
{
  for (SQUnsignedInteger n = 0; n < _numofslots; n++)
    if (_nodes[n].obj._type != OT_NULL)
      m.runObject(_nodes[n].obj);
}

static inline SQHash refHash(const tagSQObject &o) { return sqHashObj(o); }

// Looks up a node by identity: the raw value and the type must both match, so equal bits of
// different types stay separate entries. With add set, a missing object gets a node with a zero
// count, which addRef raises at once. prev is the chain predecessor of a node that was found;
// release needs it for unlinking.
SQRefTable::RefNode *SQRefTable::get(const tagSQObject &obj, SQHash &mainpos, RefNode **prev, bool add)
{
  // The mask works as a modulo because the slot count is a power of two: it starts at 4 and
  // doubles.
  mainpos = refHash(obj) & (_numofslots - 1);
  *prev = nullptr;
  RefNode *ref;
  for (ref = _buckets[mainpos]; ref; ref = ref->next)
  {
    if (ref->obj._unVal.raw == obj._unVal.raw && ref->obj._type == obj._type)
      break;
    *prev = ref;
  }
  if (ref == nullptr && add)
  {
    if (_slotused == _numofslots)
    {
      // The mask changes with the size, so the bucket must be computed again. Going from 4 to 8
      // slots, hash 13 moves from bucket 1 to bucket 5.
      resize(_numofslots * 2);
      mainpos = refHash(obj) & (_numofslots - 1);
    }
    ref = _freelist;
    _freelist = ref->next;
    ref->obj = obj;
    ref->refs = 0;
    ref->next = _buckets[mainpos];
    _buckets[mainpos] = ref;
    _slotused++;
  }
  return ref;
}

void SQRefTable::addRef(const tagSQObject &obj)
{
  SQHash mainpos;
  RefNode *prev;
  RefNode *ref = get(obj, mainpos, &prev, true);
  ref->refs++;
}

SQUnsignedInteger SQRefTable::getRefCount(const tagSQObject &obj)
{
  SQHash mainpos;
  RefNode *prev;
  RefNode *ref = get(obj, mainpos, &prev, false);
  return ref ? ref->refs : 0;
}

// Returns true when the last host reference goes and the node is recycled. An unknown object and
// one with references left both give false: a count of 2 needs two calls, and the second returns
// true.
bool SQRefTable::release(const tagSQObject &obj)
{
  SQHash mainpos;
  RefNode *prev;
  RefNode *ref = get(obj, mainpos, &prev, false);
  if (!ref)
    return false;
  if (--ref->refs > 0)
    return false;
  SQObjectRef keep(ref->obj); // the object dies only after its node is recycled
  if (prev)
    prev->next = ref->next;
  else
    _buckets[mainpos] = ref->next;
  // The node goes back to the free list with its object nulled, since mark and resize tell used
  // nodes from free ones by that null.
  ref->next = _freelist;
  _freelist = ref;
  _slotused--;
  ref->obj.Null();
  return true;
}

// Nodes move to a new block, so RefNode pointers obtained earlier are invalid afterwards. Counts
// are carried over and _slotused is rebuilt from zero.
void SQRefTable::resize(SQUnsignedInteger size)
{
  RefNode **oldbucks = _buckets;
  RefNode *oldnodes = _nodes;
  SQUnsignedInteger oldnumofslots = _numofslots;
  allocNodes(size);
  for (SQUnsignedInteger n = 0; n < oldnumofslots; n++)
  {
    RefNode &t = oldnodes[n];
    if (t.obj._type != OT_NULL)
    {
      SQHash mainpos = refHash(t.obj) & (_numofslots - 1);
      RefNode *nn = _freelist;
      _freelist = nn->next;
      // The new node takes its reference before the old one is nulled, so the object stays alive
      // during the move.
      nn->obj = t.obj;
      nn->refs = t.refs;
      nn->next = _buckets[mainpos];
      _buckets[mainpos] = nn;
      _slotused++;
      t.obj.Null();
    }
  }
  for (SQUnsignedInteger n = 0; n < oldnumofslots; n++)
    oldnodes[n].~RefNode();
  sq_vm_free(_alloc, oldbucks, blockSize(oldnumofslots));
}

// ---- shared state ----

SQSharedState::SQSharedState(SQAllocContext *ctx) : _alloc(ctx) { _refs_table.init(ctx, 4); }

// Builds the table from a list that ends at a null name. The result carries no reference, so the
// caller must wrap it in an SQObjectRef, as setDelegateTable does.
SQTable *SQSharedState::createDefaultDelegate(SQSharedState *ss, const SQRegFunction *funcz)
{
  SQTable *t = SQTable::create(ss, 0);
  // This temporary reference keeps the table alive while closures and strings are created and
  // stored.
  sqAddRefPtr(t);
  for (SQInteger i = 0; funcz[i].name != nullptr; i++)
  {
    SQNativeClosure *nc = SQNativeClosure::create(ss, funcz[i].f, 0);
    SQObjectRef hold(nc);
    nc->_nparamscheck = funcz[i].nparamscheck;
    nc->_name = SQObjectRef(SQString::create(ss, funcz[i].name, -1)); // a bare pointer would pick the bool assignment
    if (funcz[i].typemask && !compileTypeMask(nc->_typecheck, funcz[i].typemask))
    {
      sqDropRefPtr(t);
      return nullptr;
    }
    t->newSlot(SQObjectRef(SQString::create(ss, funcz[i].name, -1)), hold);
  }
  // A plain decrement brings the count down without releasing the table; sqDropRefPtr is for the
  // failure path, where the table should go.
  t->_uiRef--; // hand it out unowned, like every new object
  return t;
}

static const SQChar *const s_systemStrings[] = {"null", "table", "array", "closure", "string", "userdata", "integer", "float",
  "userpointer", "function", "generator", "thread", "class", "instance", "bool"};
// The position is the number that init stores and getMetaMethodIdxByName returns, "_add" 0 and
// "_unm" 4. Inserting a name in the middle renumbers those after it.
static const SQChar *const s_metaMethodNames[MT_LAST] = {"_add", "_sub", "_mul", "_div", "_unm", "_modulo", "_set", "_get",
  "_typeof", "_nexti", "_cmp", "_call", "_cloned", "_newslot", "_delslot", "_tostring", "_newmember", "_inherited"};

// A list whose type mask does not compile leaves the slot null, and init carries on without
// reporting it.
static void setDelegateTable(SQSharedState *ss, SQObjectRef &slot, const SQRegFunction *funcz)
{
  SQTable *t = SQSharedState::createDefaultDelegate(ss, funcz);
  if (t)
    slot = SQObjectRef(t);
  else
    slot.Null();
}

void SQSharedState::init()
{
  // The chain must be empty before the first table is created, because new collectable objects
  // link themselves into it.
  _gc_chain = nullptr;
  _scratchpad = nullptr;
  _scratchpadsize = 0;
  // The string table comes first, since SQString::create goes through it for the names below.
  _stringtable = sq_vm_new<SQStringTable>(_alloc, this);
  _metamethods = sq_vm_new<SQVector<SQObjectRef>>(_alloc, _alloc);
  _systemstrings = sq_vm_new<SQVector<SQObjectRef>>(_alloc, _alloc);
  _types = sq_vm_new<SQVector<SQObjectRef>>(_alloc, _alloc);
  _metamethodsmap = SQObjectRef(SQTable::create(this, MT_LAST - 1));
  for (const SQChar *s : s_systemStrings)
    _systemstrings->push_back(SQObjectRef(SQString::create(this, s, -1)));
  for (SQInteger i = 0; i < MT_LAST; i++)
  {
    SQObjectRef name(SQString::create(this, s_metaMethodNames[i], -1));
    _metamethods->push_back(name);
    sqTable(_metamethodsmap)->newSlot(name, sqMakeInteger(i));
  }
  _constructoridx = SQObjectRef(SQString::create(this, "constructor", -1));
  _registry = SQObjectRef(SQTable::create(this, 0));
  _consts = SQObjectRef(SQTable::create(this, 0));
  setDelegateTable(this, _table_default_delegate, sq_table_delegate_funcs);
  setDelegateTable(this, _array_default_delegate, sq_array_delegate_funcs);
  setDelegateTable(this, _string_default_delegate, sq_string_delegate_funcs);
  setDelegateTable(this, _number_default_delegate, sq_number_delegate_funcs);
  setDelegateTable(this, _closure_default_delegate, sq_closure_delegate_funcs);
  setDelegateTable(this, _generator_default_delegate, sq_generator_delegate_funcs);
  setDelegateTable(this, _thread_default_delegate, sq_thread_delegate_funcs);
  setDelegateTable(this, _class_default_delegate, sq_class_delegate_funcs);
  setDelegateTable(this, _instance_default_delegate, sq_instance_delegate_funcs);
  setDelegateTable(this, _weakref_default_delegate, sq_weakref_delegate_funcs);
  setDelegateTable(this, _userdata_default_delegate, sq_userdata_delegate_funcs);
}

static void finalizeTableRef(SQObjectRef &o)
{
  if (o._type == OT_TABLE)
    sqTable(o)->finalize();
  o.Null();
}

// Tears down in dependency order: hook, tables and root VM, delegates, host references, object
// chain, vectors, and then the string table.
SQSharedState::~SQSharedState()
{
  if (_releasehook)
  {
    SQReleaseHook hook = _releasehook;
    // The hook is cleared before the call, so it cannot be run a second time from within itself.
    _releasehook = nullptr;
    hook(_foreignptr, 0);
  }
  _constructoridx.Null();
  finalizeTableRef(_registry);
  finalizeTableRef(_consts);
  finalizeTableRef(_metamethodsmap);
  if (_systemstrings)
    while (!_systemstrings->empty())
      _systemstrings->pop_back();
  if (_root_vm._type == OT_THREAD)
    static_cast<SQCollectable *>(_root_vm._unVal.pCollectable)->finalize();
  _root_vm.Null();
  // The references are nulled here because member destructors run after this body, when the string
  // table is already gone.
  _table_default_delegate.Null();
  _array_default_delegate.Null();
  _string_default_delegate.Null();
  _number_default_delegate.Null();
  _closure_default_delegate.Null();
  _generator_default_delegate.Null();
  _thread_default_delegate.Null();
  _class_default_delegate.Null();
  _instance_default_delegate.Null();
  _weakref_default_delegate.Null();
  _userdata_default_delegate.Null();
  _refs_table.finalize();
  sweepChain();

  // These vectors can hold strings, and releasing a string calls into _stringtable, so they must
  // go before it.
  if (_metamethods)
    sq_vm_delete(_alloc, _metamethods);
  if (_systemstrings)
    sq_vm_delete(_alloc, _systemstrings);
  if (_types)
    sq_vm_delete(_alloc, _types);
  _metamethods = _systemstrings = _types = nullptr;
  if (_stringtable)
    sq_vm_delete(_alloc, _stringtable);
  _stringtable = nullptr;
  sq_vm_free(_alloc, _scratchpad, SQUnsignedInteger(_scratchpadsize));
  _scratchpad = nullptr;
  _scratchpadsize = 0;
  _refs_table.destroy();
}

void SQSharedState::sweepChain()
{
  {
    // The inner block ends the scope before the loop below starts releasing objects directly.
    SQReleaseScope scope;
    sweepUnreachable();
  }
  // whatever is left is held only by finalized objects: release it directly
  while (_gc_chain)
  {
    SQCollectable *head = _gc_chain;
    // Nothing may keep it now: a release that checks the count (instances) must destroy it too.
    head->_uiRef = 0;
    sqReleaseObject(head);
    if (_gc_chain == head) // a release hook kept it alive: it can no longer stay in a dying chain
      SQCollectable::removeFromChain(&_gc_chain, head);
  }
}

// Gives -1 for a name that is not a string or not a metamethod.
SQInteger SQSharedState::getMetaMethodIdxByName(const tagSQObject &name)
{
  if (name._type != OT_STRING)
    return -1;
  SQObjectRef ret;
  if (sqTable(_metamethodsmap)->get(name, ret))
    return sqInteger(ret);
  return -1;
}

// Returns a shared buffer, so a later call may move it and invalidate the earlier pointer. A size
// of zero or less returns the current buffer unchanged, null if none was made.
SQChar *SQSharedState::getScratchPad(SQInteger size)
{
  if (size > 0)
  {
    SQInteger newsize = -1;
    // Growth adds half again: a request for 100 allocates 150. A buffer at least 32 times the
    // request is halved once per call, so 4000 becomes 2000 for a request of 100.
    if (_scratchpadsize < size)
      newsize = size + (size >> 1);
    else if (_scratchpadsize >= (size << 5))
      newsize = _scratchpadsize >> 1;
    if (newsize >= 0)
    {
      _scratchpad = static_cast<SQChar *>(
        sq_vm_realloc(_alloc, _scratchpad, SQUnsignedInteger(_scratchpadsize), SQUnsignedInteger(newsize)));
      _scratchpadsize = newsize;
    }
  }
  return _scratchpad;
}
