// Script classes and instances.
#include "lorrow/sqclass.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"

#include <atomic>

namespace
{
// Counting from 1 leaves 0, the field's initial value, to no constructed class. Relaxed order is
// enough because only the uniqueness of the number matters.
std::atomic<SQUnsignedInteger> g_nextClassSerial{1};
}

// A derived class takes a snapshot of its base: slots added to the base later don't appear in it.
// The cloned member table holds indexes into _defaultvalues and _methods, so both vectors must be
// copied in the same order for those indexes to stay right. The lock, type tag and release hook
// are not inherited.
SQClass::SQClass(SQSharedState *ss, SQClass *base) : _defaultvalues(ss->_alloc), _methods(ss->_alloc)
{
  _serial = g_nextClassSerial.fetch_add(1, std::memory_order_relaxed);
  _base = base;
  if (base)
  {
    _constructoridx = base->_constructoridx;
    _udsize = base->_udsize;
    _defaultvalues.copy(base->_defaultvalues);
    _methods.copy(base->_methods);
    for (int i = 0; i < MT_LAST; i++)
      _metamethods[i] = base->_metamethods[i];
    sqAddRefPtr(_base);
    _members = base->_members->clone();
  }
  else
    _members = SQTable::create(ss, 0);
  sqAddRefPtr(_members);
  linkIntoChain(ss);
}

SQClass::~SQClass()
{
  unlinkFromChain();
  finalize();
}

SQClass *SQClass::create(SQSharedState *ss, SQClass *base)
{
  void *mem = sq_vm_malloc(ss->_alloc, sizeof(SQClass));
  return new (mem) SQClass(ss, base);
}

void SQClass::release()
{
  if (_hook)
    _hook(_typetag, 0);
  // Read the allocator before the destructor runs; the object's fields can't be used afterwards.
  SQAllocContext *ctx = _sharedstate->_alloc;
  this->~SQClass();
  sq_vm_free(ctx, this, sizeof(SQClass));
}

// Drops everything the class refers to, which also breaks reference cycles. The object can outlive
// this call, which is why the lookups test _members first.
void SQClass::finalize()
{
  _defaultvalues.resize(0);
  _methods.resize(0);
  for (int i = 0; i < MT_LAST; i++)
    _metamethods[i].Null();
  sqDropRefPtr(_members);
  sqDropRefPtr(_base);
}

void SQClass::mark(SQGCMarker &m)
{
  m.mark(_members);
  m.mark(_base);
  for (SQUnsignedInteger i = 0; i < _defaultvalues.size(); i++)
    m.mark(_defaultvalues[i]);
  for (SQUnsignedInteger i = 0; i < _methods.size(); i++)
    m.mark(_methods[i]);
  for (int i = 0; i < MT_LAST; i++)
    m.mark(_metamethods[i]);
}

// Adds or replaces a member. Functions and static values go to _methods, which instances share;
// other values become fields whose defaults each new instance copies. The result is false if the
// class is finalized, locked against a new field value, or full.
bool SQClass::newSlot(SQSharedState *ss, const tagSQObject &key, const tagSQObject &val, bool bstatic)
{
  if (!_members)
    return false;
  bool isfunc = val._type == OT_CLOSURE || val._type == OT_NATIVECLOSURE;
  bool belongsToStatic = isfunc || bstatic;
  // Instances are sized from the field count, so a locked class refuses plain values, even for an
  // existing field. Functions and statics need no room in an instance and still pass.
  if (_locked && !belongsToStatic)
    return false;
  SQObjectRef temp;
  bool exists = _members->get(key, temp);
  // A key that is already a field stays one, even when the new value is a function. A stored
  // 0x02000001, for example, replaces _defaultvalues[1].
  if (exists && sqIsField(sqInteger(temp)))
  {
    _defaultvalues[SQUnsignedInteger(sqMemberIdx(sqInteger(temp)))] = val;
    return true;
  }
  if (_members->countUsed() >= MEMBER_MAX_COUNT)
    return false;
  if (belongsToStatic)
  {
    SQInteger mmidx;
    // A function with a metamethod name goes into its own array and gets no entry in _members, so
    // get and next don't report it.
    if (isfunc && (mmidx = ss->getMetaMethodIdxByName(key)) != -1)
    {
      _metamethods[mmidx] = val;
      return true;
    }
    SQObjectRef theval(val);
    if (_base && val._type == OT_CLOSURE)
    {
      // The closure is cloned because _base is stored in it: setting that on the caller's closure
      // would alter a function that may be used elsewhere. The clone holds its own counted
      // reference to the base.
      SQObjectRef c(OT_CLOSURE, sqClosure(val)->clone());
      sqClosure(c)->_base = _base;
      sqAddRefPtr(_base);
      theval = c;
    }
    // Overriding an inherited method reuses its index in this class's copy of _methods. An
    // overridden constructor therefore keeps the inherited _constructoridx, which needs updating
    // only when the key is new.
    if (!exists || !sqIsMethod(sqInteger(temp)))
    {
      SQInteger mi = SQInteger(_methods.size());
      // Strings are interned, so comparing the raw pointers is enough to compare the names.
      if (key._type == OT_STRING && key._unVal.raw == ss->_constructoridx._unVal.raw)
        _constructoridx = mi;
      _members->newSlot(key, sqMakeInteger(MEMBER_TYPE_METHOD | mi));
      _methods.push_back(theval);
    }
    else
      _methods[SQUnsignedInteger(sqMemberIdx(sqInteger(temp)))] = theval;
    return true;
  }
  _members->newSlot(key, sqMakeInteger(MEMBER_TYPE_FIELD | SQInteger(_defaultvalues.size())));
  _defaultvalues.push_back(SQObjectRef(val));
  return true;
}

bool SQClass::get(const tagSQObject &key, SQObjectRef &val) const
{
  SQObjectRef idx;
  if (!_members || !_members->get(key, idx))
    return false;
  SQInteger i = sqInteger(idx);
  if (sqIsField(i))
    val = sqUnwrapWeak(_defaultvalues[SQUnsignedInteger(sqMemberIdx(i))]);
  else
    val = _methods[SQUnsignedInteger(sqMemberIdx(i))];
  return true;
}

bool SQClass::getConstructor(SQObjectRef &ctor) const
{
  if (_constructoridx != -1 && SQUnsignedInteger(_constructoridx) < _methods.size())
  {
    ctor = _methods[SQUnsignedInteger(_constructoridx)];
    return true;
  }
  return false;
}

// Continues the member table's iteration from refpos and replaces the tagged index with the value
// it stands for. Returns the next position, or -1 at the end.
SQInteger SQClass::next(const tagSQObject &refpos, SQObjectRef &outkey, SQObjectRef &outval)
{
  if (!_members)
    return -1;
  SQObjectRef oval;
  SQInteger idx = _members->next(false, refpos, outkey, oval);
  if (idx != -1)
  {
    SQInteger i = sqInteger(oval);
    if (sqIsMethod(i))
      outval = _methods[SQUnsignedInteger(sqMemberIdx(i))];
    else
      outval = sqUnwrapWeak(_defaultvalues[SQUnsignedInteger(sqMemberIdx(i))]);
  }
  return idx;
}

SQInstance *SQClass::createInstance()
{
  // Lock before the instance is sized, so that no field can be added that its block has no room
  // for.
  if (!_locked)
    lock();
  return SQInstance::create(_sharedstate, this);
}

// ---- instances ----

SQUnsignedInteger SQInstance::blockSize(SQInteger nvalues, SQInteger udsize)
{
  // SQInstance already contains one value, so only n - 1 more are added. Three fields and 16 bytes
  // of user data take sizeof(SQInstance) + 2 * sizeof(SQObjectRef) + 16; no fields count as one
  // slot, which avoids a negative term.
  SQInteger n = nvalues > 0 ? nvalues : 1;
  return sizeof(SQInstance) + SQUnsignedInteger(n - 1) * sizeof(SQObjectRef) + SQUnsignedInteger(udsize);
}

SQInstance::SQInstance(SQSharedState *ss, SQClass *c, SQInteger memsize)
{
  _class = c;
  sqAddRefPtr(_class);
  _alloc = ss->_alloc;
  _memsize = memsize;
  SQInteger n = SQInteger(c->_defaultvalues.size());
  _nvalues = n > 0 ? n : 1;
  // Slot 0 is constructed as a member, but the others are raw memory. They must be constructed
  // before the assignment below, which would otherwise release a garbage old value.
  for (SQInteger i = 1; i < _nvalues; i++)
    new (&_values[i]) SQObjectRef();
  for (SQInteger i = 0; i < n; i++)
    _values[i] = c->_defaultvalues[SQUnsignedInteger(i)];
  _delegate = c->_members;
  sqAddRefPtr(_delegate);
  linkIntoChain(ss);
}

SQInstance::~SQInstance()
{
  unlinkFromChain();
  finalize();
  // Mirrors the constructor: the compiler destroys slot 0 with the other members, and the extra
  // slots need explicit calls.
  for (SQInteger i = 1; i < _nvalues; i++)
    _values[i].~SQObjectRef();
}

SQInstance *SQInstance::create(SQSharedState *ss, SQClass *theclass)
{
  SQInteger udsize = theclass->_udsize;
  SQUnsignedInteger size = blockSize(SQInteger(theclass->_defaultvalues.size()), udsize);
  void *mem = sq_vm_malloc(ss->_alloc, size);
  SQInstance *inst = new (mem) SQInstance(ss, theclass, SQInteger(size));
  // User data occupies the last udsize bytes of the block, behind the values. Without it
  // _userpointer stays null.
  if (udsize)
    inst->_userpointer = static_cast<char *>(mem) + size - SQUnsignedInteger(udsize);
  return inst;
}

// Values are copied one by one, so referenced objects are shared with the original. The user data
// bytes and the release hook are not copied.
SQInstance *SQInstance::clone(SQSharedState *ss)
{
  SQInstance *n = create(ss, _class);
  for (SQInteger i = 0; i < _nvalues && i < n->_nvalues; i++)
    n->_values[i] = _values[i];
  return n;
}

void SQInstance::release()
{
  // The extra reference keeps the count from reaching zero again while the hook uses the instance,
  // which would re-enter release. If the hook stored a reference, the count is still positive
  // afterwards and the instance lives on.
  _uiRef++;
  if (_hook)
    _hook(_userpointer, 0);
  _uiRef--;
  if (_uiRef > 0)
    return;
  SQAllocContext *ctx = _alloc;
  SQUnsignedInteger size = SQUnsignedInteger(_memsize);
  this->~SQInstance();
  sq_vm_free(ctx, this, size);
}

void SQInstance::finalize()
{
  // _nvalues is left unchanged, because the destructor still needs it to destroy the slots.
  for (SQInteger i = 0; i < _nvalues; i++)
    _values[i].Null();
  sqDropRefPtr(_class);
  sqDropRefPtr(_delegate);
}

void SQInstance::mark(SQGCMarker &m)
{
  m.mark(_class);
  for (SQInteger i = 0; i < _nvalues; i++)
    m.mark(_values[i]);
}

// The class supplies the tagged index; a field is then read from this instance and a method or
// static from the class. Weak references are unwrapped for fields only.
bool SQInstance::get(const tagSQObject &key, SQObjectRef &val) const
{
  SQObjectRef idx;
  if (!_class || !_class->_members || !_class->_members->get(key, idx))
    return false;
  SQInteger i = sqInteger(idx);
  if (sqIsField(i))
  {
    SQInteger k = sqMemberIdx(i);
    if (k >= _nvalues)
      return false;
    val = sqUnwrapWeak(_values[k]);
  }
  else
    val = _class->_methods[SQUnsignedInteger(sqMemberIdx(i))];
  return true;
}

bool SQInstance::set(const tagSQObject &key, const tagSQObject &val)
{
  SQObjectRef idx;
  if (!_class || !_class->_members || !_class->_members->get(key, idx))
    return false;
  SQInteger i = sqInteger(idx);
  // Methods and statics belong to the class and can't be assigned through an instance.
  if (!sqIsField(i) || sqMemberIdx(i) >= _nvalues)
    return false;
  _values[sqMemberIdx(i)] = val;
  return true;
}

// A class counts as an instance's own type as well as each of its bases. After finalize there is
// no class and the answer is false.
bool SQInstance::instanceOf(const SQClass *trg) const
{
  for (const SQClass *c = _class; c; c = c->_base)
    if (c == trg)
      return true;
  return false;
}

bool SQInstance::getMetaMethod(SQVM *, SQMetaMethod mm, SQObjectRef &res) { return _class && _class->getMetaMethod(mm, res); }
