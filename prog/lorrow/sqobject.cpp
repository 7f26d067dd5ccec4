// Reference counting, marking, delegation, strings, arrays and user data of the object model. A release
// during another release is queued, never nested, so deep structures cannot exhaust the stack.
#include "lorrow/sqobject.h"

#include "lorrow/sqstate.h"
#include "lorrow/sqstring.h"
#include "lorrow/sqtable.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

// Decides when script objects die. A count that reaches zero arrives at sqReleaseObject, which
// either runs the object's virtual release() or parks the object in a per-thread list that the
// outermost release or SQReleaseScope drains. SQGCMarker covers what counts cannot, such as
// cycles: from a root it follows each class's mark() and moves reached objects from the shared
// state's chain to its own. Arrays and user data enter that shared chain in their constructors,
// and their release() must free exactly the size create() requested.
const SQChar *getTypeName(SQObjectType type)
{
  switch (type & _RT_MASK)
  {
    case _RT_NULL: return "null";
    case _RT_INTEGER: return "integer";
    case _RT_FLOAT: return "float";
    case _RT_BOOL: return "bool";
    case _RT_STRING: return "string";
    case _RT_TABLE: return "table";
    case _RT_ARRAY: return "array";
    case _RT_USERDATA:
    case _RT_USERPOINTER: return "userdata";
    case _RT_CLOSURE:
    case _RT_NATIVECLOSURE:
    case _RT_FUNCPROTO: return "function";
    case _RT_GENERATOR: return "generator";
    case _RT_THREAD: return "thread";
    case _RT_CLASS: return "class";
    case _RT_INSTANCE: return "instance";
    case _RT_WEAKREF: return "weakref";
    case _RT_OUTER: return "outer";
    default: return nullptr;
  }
}

// ---- reference counting ----

SQRefCounted::~SQRefCounted()
{
  // A weak reference can outlive its target, so it is reset to null here; otherwise its own
  // release() would write into freed memory.
  if (_weakref)
  {
    _weakref->_obj._type = OT_NULL;
    _weakref->_obj._unVal.raw = 0;
  }
}

// One weak reference is shared per object, so type and flags count only on the first call. The
// pointer kept in _weakref is not counted.
SQWeakRef *SQRefCounted::getWeakRef(SQAllocContext *ctx, SQObjectType type, SQObjectFlags flags)
{
  if (!_weakref)
  {
    void *mem = sq_vm_malloc(ctx, sizeof(SQWeakRef));
    SQWeakRef *w = new (mem) SQWeakRef();
    w->_obj = sqMakeObj(type, this, flags);
    w->_alloc = ctx;
    _weakref = w;
  }
  return _weakref;
}

void SQWeakRef::release()
{
  // The target is still alive, so its back pointer is cleared; the next getWeakRef then creates a
  // new object instead of returning a freed one.
  if (_obj._type & SQOBJECT_REF_COUNTED)
    _obj._unVal.pRefCounted->_weakref = nullptr;
  SQAllocContext *a = _alloc;
  this->~SQWeakRef();
  sq_vm_free(a, this, sizeof(SQWeakRef));
}

namespace
{
// Releases that happen while another release runs wait here (per thread: environments are per thread).
// Trivially destructible on purpose: a VM may be closed from an atexit handler or a static destructor,
// which run after the thread's thread-local objects with destructors are gone. Past the inline slots the
// list spills to the heap; the spill is freed as soon as the list is drained, so a thread never leaves
// one behind.
struct PendingReleases
{
  static constexpr size_t INLINE_SLOTS = 64;
  SQRefCounted *inlineSlots[INLINE_SLOTS];
  SQRefCounted **spill;
  size_t count, spillCapacity;

  SQRefCounted **items() { return spill ? spill : inlineSlots; }
  bool empty() const { return count == 0; }
  void push(SQRefCounted *p)
  {
    size_t cap = spill ? spillCapacity : INLINE_SLOTS;
    if (count == cap)
    {
      // The 65th entry moves the list to a heap block of 128. If malloc fails, the throw comes
      // before any field changes, so the list stays intact.
      size_t ncap = cap * 2;
      auto *n = static_cast<SQRefCounted **>(malloc(ncap * sizeof(SQRefCounted *)));
      if (!n)
        throw std::bad_alloc();
      memcpy(n, items(), count * sizeof(SQRefCounted *));
      free(spill);
      spill = n;
      spillCapacity = ncap;
    }
    items()[count++] = p;
  }
  SQRefCounted *pop()
  {
    SQRefCounted *p = items()[--count];
    if (count == 0 && spill)
    {
      free(spill);
      spill = nullptr;
      spillCapacity = 0;
    }
    return p;
  }
};
static_assert(std::is_trivially_destructible_v<PendingReleases>);

// Above zero while a release or an SQReleaseScope is active on this thread; sqReleaseObject then
// queues deferrable objects.
thread_local int t_releaseDepth = 0;
thread_local PendingReleases t_pendingReleases{};
} // namespace

static void drainPendingReleases()
{
  // Each release() may push more objects, so emptiness is tested again every round. Callers keep
  // the depth at 1 or more here, or those releases would nest.
  while (!t_pendingReleases.empty())
    t_pendingReleases.pop()->release();
}

void sqReleaseObject(SQRefCounted *p, bool deferrable)
{
  if (t_releaseDepth && deferrable)
  {
    // The object is dead from here on: its weak reference reads null at once.
    if (p->_weakref)
    {
      p->_weakref->_obj._type = OT_NULL;
      p->_weakref->_obj._unVal.raw = 0;
      // The weak reference may be freed before the queued object is, so the link is cut on this
      // side too and the destructor will not write through it.
      p->_weakref = nullptr;
    }
    t_pendingReleases.push(p);
    return;
  }
  t_releaseDepth++;
  p->release();
  // Drains before the depth falls to 0. For a chain A to B to C, releasing A queues B, and
  // releasing B from the loop queues C, so the stack stays flat.
  if (t_releaseDepth == 1)
    drainPendingReleases();
  t_releaseDepth--;
}

SQReleaseScope::SQReleaseScope() { t_releaseDepth++; }

SQReleaseScope::~SQReleaseScope()
{
  if (t_releaseDepth == 1)
    drainPendingReleases();
  t_releaseDepth--;
}

// ---- marking ----

void SQGCMarker::mark(const tagSQObject &o)
{
  switch (o._type)
  {
    case OT_ARRAY:
    case OT_CLOSURE:
    case OT_NATIVECLOSURE:
    case OT_GENERATOR:
    case OT_THREAD:
    case OT_FUNCPROTO:
    case OT_CLASS:
    case OT_OUTER:
    case OT_TABLE:
    case OT_USERDATA:
    case OT_INSTANCE: _stack.push_back(uintptr_t(o._unVal.pCollectable)); break;
    default: break;
  }
}

void SQGCMarker::runObject(const tagSQObject &o)
{
  // mark() pushes one entry or, for a tag it ignores, none. The entry is popped again because
  // run() pushes its root itself.
  SQUnsignedInteger base = _stack.size();
  mark(o);
  if (_stack.size() > base)
  {
    SQCollectable *c = reinterpret_cast<SQCollectable *>(_stack.back());
    _stack.pop_back();
    run(c);
  }
}

void SQGCMarker::run(SQCollectable *root)
{
  if (!root)
    return;
  // Entries below this level belong to the caller and are left alone.
  SQUnsignedInteger bottom = _stack.size();
  _stack.push_back(uintptr_t(root));
  while (_stack.size() > bottom)
  {
    uintptr_t e = _stack.back();
    _stack.pop_back();
    // Object addresses are aligned, so the low bit is free to tell a finished object from one
    // still to be visited.
    if (e & 1)
    {
      // All children done: the object moves to the chain of reached objects.
      SQCollectable *c = reinterpret_cast<SQCollectable *>(e & ~uintptr_t(1));
      SQCollectable::removeFromChain(&c->_sharedstate->_gc_chain, c);
      SQCollectable::addToChain(_chain, c);
      continue;
    }
    SQCollectable *c = reinterpret_cast<SQCollectable *>(e);
    // An object with several referrers, or one in a cycle, can be pushed more than once; only the
    // first visit counts.
    if (c->isMarked())
      continue;
    // With this bit set, a dropped count cannot compare equal to 0, so a marked object is not
    // released until it is unmarked.
    c->_uiRef |= SQ_GC_MARK_BIT;
    _stack.push_back(e | 1);
    SQUnsignedInteger first = _stack.size();
    c->mark(*this);
    // Children were pushed in visiting order; reverse them so the first is visited first.
    SQUnsignedInteger last = _stack.size();
    while (first + 1 < last)
    {
      uintptr_t t = _stack[first];
      _stack[first] = _stack[last - 1];
      _stack[last - 1] = t;
      first++;
      last--;
    }
  }
}

// ---- delegation ----

bool SQDelegable::setDelegate(SQTable *mt)
{
  // Refuses cycles, including mt being this object. If b already delegates to a, setting b as the
  // delegate of a returns false.
  for (SQTable *t = mt; t; t = t->_delegate)
    if (static_cast<SQDelegable *>(t) == this)
      return false;
  // Referencing the new delegate first keeps it alive when it is the same table as the old one.
  sqAddRefPtr(mt);
  SQTable *old = _delegate;
  _delegate = mt;
  sqDropRefPtr(old);
  return true;
}

bool SQDelegable::getMetaMethod(SQVM *, SQMetaMethod mm, SQObjectRef &res)
{
  if (!_delegate)
    return false;
  return _delegate->get(_sharedstate->metaMethodName(mm), res);
}

// ---- strings ----

SQInteger SQString::next(const tagSQObject &refpos, SQObjectRef &outkey, SQObjectRef &outval)
{
  // A position that is not an integer, such as null, reads as 0 and starts the iteration. Bytes
  // come out signed, so 200 gives -56.
  SQInteger idx = translateIndex(refpos);
  if (idx < 0 || idx >= _len)
    return -1;
  outkey = sqMakeInteger(idx);
  outval = sqMakeInteger(SQInteger(int8_t(_val[idx])));
  return idx + 1;
}

// ---- arrays ----

SQArray::SQArray(SQSharedState *ss) : _values(ss->_alloc) { linkIntoChain(ss); }

SQArray::~SQArray() { unlinkFromChain(); }

// The array is returned with a count of 0, so the caller must take the first reference.
SQArray *SQArray::create(SQSharedState *ss, SQInteger nInitialSize)
{
  void *mem = sq_vm_malloc(ss->_alloc, sizeof(SQArray));
  SQArray *a = new (mem) SQArray(ss);
  if (nInitialSize > 0)
    a->_values.resize(SQUnsignedInteger(nInitialSize));
  return a;
}

void SQArray::release()
{
  // The allocator pointer lives inside the object, so it is saved before the destructor runs.
  SQAllocContext *a = _values._alloc;
  this->~SQArray();
  sq_vm_free(a, this, sizeof(SQArray));
}

void SQArray::mark(SQGCMarker &m)
{
  for (SQUnsignedInteger i = 0; i < _values.size(); i++)
    m.mark(_values[i]);
}

bool SQArray::get(SQInteger nidx, SQObjectRef &val) const
{
  if (nidx < 0 || nidx >= SQInteger(_values.size()))
    return false;
  val = sqUnwrapWeak(_values[SQUnsignedInteger(nidx)]);
  return true;
}

bool SQArray::set(SQInteger nidx, const tagSQObject &val)
{
  if (nidx < 0 || nidx >= SQInteger(_values.size()))
    return false;
  _values[SQUnsignedInteger(nidx)] = val;
  return true;
}

SQInteger SQArray::next(const tagSQObject &refpos, SQObjectRef &outkey, SQObjectRef &outval)
{
  SQInteger idx = translateIndex(refpos);
  if (idx < 0 || idx >= SQInteger(_values.size()))
    return -1;
  outkey = sqMakeInteger(idx);
  outval = sqUnwrapWeak(_values[SQUnsignedInteger(idx)]);
  return idx + 1;
}

// A shallow copy: elements are shared and gain a reference, and weak references stay weak.
SQArray *SQArray::clone()
{
  SQArray *a = create(_sharedstate, 0);
  a->_values.copy(_values);
  return a;
}

void SQArray::shrinkIfNeeded()
{
  // With capacity 64, a count of 16 shrinks the storage to 16, while 17 leaves it alone.
  if (_values.size() > 4 && _values.capacity() / 4 >= _values.size())
    _values._realloc(_values.size());
}

void SQArray::resize(SQInteger size, const tagSQObject &fill)
{
  if (size < 0)
    size = 0;
  // The fill value may be an element of this array, so an own reference keeps it valid while
  // storage moves or elements are destroyed.
  SQObjectRef f(fill);
  _values.resize(SQUnsignedInteger(size), f);
  shrinkIfNeeded();
}

void SQArray::extend(const SQArray *a)
{
  // The count is read once, so extending an array with itself doubles it and stops.
  SQUnsignedInteger n = a->_values.size();
  for (SQUnsignedInteger i = 0; i < n; i++)
    append(a->_values[i]);
}

void SQArray::pop()
{
  // Nothing here checks for an empty array; the caller must ensure there is an element.
  _values.pop_back();
  shrinkIfNeeded();
}

bool SQArray::insert(SQInteger idx, const tagSQObject &val)
{
  // An index equal to the size is allowed and appends.
  if (idx < 0 || idx > SQInteger(_values.size()))
    return false;
  _values.insert(SQUnsignedInteger(idx), SQObjectRef(val));
  return true;
}

bool SQArray::remove(SQInteger idx)
{
  if (idx < 0 || idx >= SQInteger(_values.size()))
    return false;
  _values.remove(SQUnsignedInteger(idx));
  shrinkIfNeeded();
  return true;
}

void SQArray::reverse()
{
  SQUnsignedInteger n = _values.size();
  for (SQUnsignedInteger i = 0; i < n / 2; i++)
    _values[i].swap(_values[n - 1 - i]);
}

// ---- user data ----

SQUserData::SQUserData(SQSharedState *ss, SQInteger size) : _size(size) { linkIntoChain(ss); }

SQUserData::~SQUserData()
{
  unlinkFromChain();
  setDelegate(nullptr);
}

SQUserData *SQUserData::create(SQSharedState *ss, SQInteger size)
{
  // The enlarged size is what _size keeps: a request for 10 bytes stores 18, which the hook
  // receives and release() uses to compute the block size.
  SQInteger stored = size + 8;
  void *mem = sq_vm_malloc(ss->_alloc, sizeof(SQUserData) + SQUnsignedInteger(stored));
  return new (mem) SQUserData(ss, stored);
}

void SQUserData::release()
{
  // The hook runs first, while the payload is still intact.
  if (_hook)
    _hook(payload(), _size);
  SQAllocContext *a = _sharedstate->_alloc;
  SQUnsignedInteger total = sizeof(SQUserData) + SQUnsignedInteger(_size);
  this->~SQUserData();
  sq_vm_free(a, this, total);
}

void SQUserData::mark(SQGCMarker &m)
{
  // Only the delegate is reported; the payload is raw bytes to the collector, so references held
  // there are not followed.
  if (_delegate)
    m.mark(static_cast<SQCollectable *>(_delegate));
}

// Payload and hook stay untouched, so a later release() can still run the hook.
void SQUserData::finalize() { setDelegate(nullptr); }
