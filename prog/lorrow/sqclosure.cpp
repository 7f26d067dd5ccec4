// Closures, native closures and outer cells: creation, release and collector hooks.
#include "lorrow/sqclosure.h"

#include "lorrow/sqclass.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"

// Builds, copies and tears down the heap objects behind script closures, native closures and
// captured variables. Each create() takes one block from the allocator, constructs the object in
// it and links it into the shared state's chain; the closures also keep their value slots directly
// behind the object. release() undoes this in reverse and must pass the same block size to the
// free call, so creation and release share the size helpers. mark() and finalize() serve the
// collector: one reports held references, the other drops them while the block stays allocated.
static inline SQUnsignedInteger closureBlockSize(SQInteger nouters, SQInteger ndefaults)
{
  return sizeof(SQClosure) + sizeof(SQObjectRef) * SQUnsignedInteger(nouters + ndefaults);
}

// ---- script closures ----

SQClosure::SQClosure(SQSharedState *ss, SQFunctionProto *func)
{
  _function = func;
  sqAddRefPtr(func);
  linkIntoChain(ss);
}

// Slots sit behind the object, outer values first: with 2 outers and 1 default, slots 0 and 1 are
// outers and slot 2 is _defaultparams[0]. They start as empty references for the caller to fill.
SQClosure *SQClosure::create(SQSharedState *ss, SQFunctionProto *func, SQWeakRef *root)
{
  SQInteger no = func->_noutervalues, nd = func->_ndefaultparams;
  void *mem = sq_vm_malloc(ss->_alloc, closureBlockSize(no, nd));
  SQClosure *c = new (mem) SQClosure(ss, func);
  c->_outervalues = reinterpret_cast<SQObjectRef *>(c + 1);
  c->_defaultparams = c->_outervalues + no;
  // The block is raw memory, so each slot must be constructed before anything is assigned to it.
  for (SQInteger i = 0; i < no + nd; i++)
    new (&c->_outervalues[i]) SQObjectRef();
  c->_root = root;
  sqAddRefPtr(root);
  return c;
}

// The new reference is taken before the old one is dropped, so passing the current root again
// cannot free it midway.
void SQClosure::setRoot(SQWeakRef *r)
{
  sqAddRefPtr(r);
  SQWeakRef *old = _root;
  _root = r;
  sqDropRefPtr(old);
}

// The copy shares the prototype, root, environment and slot contents with the original. _base is
// not copied and stays null.
SQClosure *SQClosure::clone()
{
  SQFunctionProto *f = _function;
  SQClosure *ret = create(_sharedstate, f, _root);
  ret->_env = _env;
  sqAddRefPtr(ret->_env);
  for (SQInteger i = 0; i < f->_noutervalues; i++)
    ret->_outervalues[i] = _outervalues[i];
  for (SQInteger i = 0; i < f->_ndefaultparams; i++)
    ret->_defaultparams[i] = _defaultparams[i];
  return ret;
}

// _function is absent here because release() has already dropped it.
SQClosure::~SQClosure()
{
  sqDropRefPtr(_root);
  sqDropRefPtr(_env);
  sqDropRefPtr(_base);
  unlinkFromChain();
}

void SQClosure::release()
{
  // sizes and allocator come from the prototype, read before it is dropped
  SQFunctionProto *f = _function;
  SQInteger no = f->_noutervalues, nd = f->_ndefaultparams;
  SQAllocContext *a = f->_alloc;
  for (SQInteger i = 0; i < no + nd; i++)
    _outervalues[i].~SQObjectRef();
  sqDropRefPtr(_function);
  this->~SQClosure();
  sq_vm_free(a, this, closureBlockSize(no, nd));
}

// Outer values and defaults are contiguous, so one loop from _outervalues covers both.
void SQClosure::mark(SQGCMarker &m)
{
  if (_base)
    m.mark(static_cast<SQCollectable *>(_base));
  if (_function)
  {
    m.mark(static_cast<SQCollectable *>(_function));
    SQInteger n = _function->_noutervalues + _function->_ndefaultparams;
    for (SQInteger i = 0; i < n; i++)
      m.mark(_outervalues[i]);
  }
}

// Emptying the slots breaks reference cycles, yet they remain constructed, so release() can still
// destroy them.
void SQClosure::finalize()
{
  if (!_function)
    return;
  SQInteger n = _function->_noutervalues + _function->_ndefaultparams;
  for (SQInteger i = 0; i < n; i++)
    _outervalues[i].Null();
}

// ---- native closures ----

static inline SQUnsignedInteger nativeBlockSize(SQInteger nouters)
{
  return sizeof(SQNativeClosure) + sizeof(SQObjectRef) * SQUnsignedInteger(nouters);
}

SQNativeClosure::SQNativeClosure(SQSharedState *ss, SQNativeFunction func) : _typecheck(ss->_alloc)
{
  _function = func;
  linkIntoChain(ss);
}

SQNativeClosure *SQNativeClosure::create(SQSharedState *ss, SQNativeFunction func, SQInteger nouters)
{
  // A negative count would make the block smaller than the object itself.
  if (nouters < 0)
    nouters = 0;
  void *mem = sq_vm_malloc(ss->_alloc, nativeBlockSize(nouters));
  SQNativeClosure *nc = new (mem) SQNativeClosure(ss, func);
  nc->_outervalues = reinterpret_cast<SQObjectRef *>(nc + 1);
  // No prototype supplies the count here, so the object stores it for clone(), mark() and
  // release().
  nc->_noutervalues = SQUnsignedInteger(nouters);
  for (SQInteger i = 0; i < nouters; i++)
    new (&nc->_outervalues[i]) SQObjectRef();
  return nc;
}

SQNativeClosure *SQNativeClosure::clone()
{
  SQNativeClosure *ret = create(_sharedstate, _function, SQInteger(_noutervalues));
  ret->_env = _env;
  sqAddRefPtr(ret->_env);
  ret->_name = _name;
  for (SQUnsignedInteger i = 0; i < _noutervalues; i++)
    ret->_outervalues[i] = _outervalues[i];
  ret->_typecheck.copy(_typecheck);
  ret->_nparamscheck = _nparamscheck;
  return ret;
}

SQNativeClosure::~SQNativeClosure()
{
  sqDropRefPtr(_env);
  unlinkFromChain();
  _name.Null();
}

void SQNativeClosure::release()
{
  // The allocator is reached through a member that the destructor ends, so it is saved first.
  SQAllocContext *a = _typecheck._alloc;
  SQUnsignedInteger n = _noutervalues;
  for (SQUnsignedInteger i = 0; i < n; i++)
    _outervalues[i].~SQObjectRef();
  this->~SQNativeClosure();
  sq_vm_free(a, this, nativeBlockSize(SQInteger(n)));
}

void SQNativeClosure::mark(SQGCMarker &m)
{
  for (SQUnsignedInteger i = 0; i < _noutervalues; i++)
    m.mark(_outervalues[i]);
}

void SQNativeClosure::finalize()
{
  for (SQUnsignedInteger i = 0; i < _noutervalues; i++)
    _outervalues[i].Null();
}

// ---- outer cells ----

SQOuter::SQOuter(SQSharedState *ss, SQObjectRef *outer) : _valptr(outer), _idx(0) { linkIntoChain(ss); }

// The cell starts open: _valptr refers to the caller's slot, not to _value.
SQOuter *SQOuter::create(SQSharedState *ss, SQObjectRef *outer)
{
  void *mem = sq_vm_malloc(ss->_alloc, sizeof(SQOuter));
  return new (mem) SQOuter(ss, outer);
}

SQOuter::~SQOuter() { unlinkFromChain(); }

void SQOuter::release()
{
  // Read before the destructor runs, since the object's fields may not be used after it.
  SQAllocContext *a = _sharedstate->_alloc;
  this->~SQOuter();
  sq_vm_free(a, this, sizeof(SQOuter));
}

void SQOuter::mark(SQGCMarker &m)
{
  // an open outer's value lives on a VM stack, which marks it there
  if (_valptr == &_value)
    m.mark(_value);
}
