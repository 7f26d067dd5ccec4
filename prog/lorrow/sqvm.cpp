// VM record, value stack, frames, open outers and generator frames.
#include "lorrow/sqvm.h"
#include "lorrow/sqclass.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"

SQVM::SQVM(SQSharedState *ss) :
  _stack(ss->_alloc), _callstackdata(ss->_alloc), _etraps(ss->_alloc), _ss(ss), _hostbuffers(ss->_alloc)
{
  linkIntoChain(ss);
}

SQVM::~SQVM()
{
  // The hooks and the closing of outers in finalize need the stack, so this runs while the members
  // are still intact. It may have run before on the same VM, and a repeat finds the hooks already
  // cleared.
  finalize();
  unlinkFromChain();
  while (!_hostbuffers.empty())
  {
    delete[] _hostbuffers.back();
    _hostbuffers.pop_back();
  }
}

void SQVM::release()
{
  // The allocator is reached through _ss, which is a member, so it is fetched before the
  // destructor runs.
  SQAllocContext *ctx = _ss->_alloc;
  this->~SQVM();
  sq_vm_free(ctx, this, sizeof(SQVM));
}

bool SQVM::init(SQVM *friendvm, SQInteger stacksize)
{
  _stack.resize(SQUnsignedInteger(stacksize < 0 ? 0 : stacksize));
  _alloccallsstacksize = 4;
  _callstackdata.resize(SQUnsignedInteger(_alloccallsstacksize));
  _callsstacksize = 0;
  // _callsstack is a plain pointer into _callstackdata and has to be read again after each resize
  // of that vector.
  _callsstack = _callstackdata._vals;
  _stackbase = 0;
  _top = 0;
  // With a friend the new VM takes over its root table, error handler and debug hooks; the value
  // stack and call frames stay its own. Without one it gets a fresh root table, set before
  // sq_registerbase is called.
  if (friendvm)
  {
    _roottable = friendvm->_roottable;
    _errorhandler = friendvm->_errorhandler;
    _debughook = friendvm->_debughook;
    _debughook_native = friendvm->_debughook_native;
    _debughook_closure = friendvm->_debughook_closure;
    _inheritedword1 = friendvm->_inheritedword1;
    _vmword = friendvm->_vmword;
  }
  else
  {
    _roottable = SQObjectRef(OT_TABLE, SQTable::create(_ss, 0));
    sq_registerbase(this);
  }
  return true;
}

void SQVM::finalize()
{
  // Both hooks run before anything is torn down, so they still find the root table and the stack
  // values.
  if (_debughook)
    callDebugHook('x');
  if (_releasehook)
  {
    SQReleaseHook h = _releasehook;
    // Cleared before the call, so the hook runs once even if finalize is entered again.
    _releasehook = nullptr;
    h(_foreignptr, 0);
  }
  // Outers still pointing into the stack take their values over now, before the slots are nulled
  // below.
  if (_openouters && _stack._vals)
    closeOuters(_stack._vals);
  _roottable.Null();
  _lasterror.Null();
  _errorhandler.Null();
  _debughook = false;
  _debughook_native = nullptr;
  _debughook_closure.Null();
  _vmword = 0;
  temp_reg.Null();
  // A borrowed closure has no reference of its own, so it must be forgotten before the frame
  // records go; otherwise a reference that was never taken would be dropped.
  for (SQInteger i = 0; i < _callsstacksize; i++)
    if (_callsstack[i]._borrowed)
      dropFrameClosure(&_callsstack[i]);
  _callstackdata.resize(0);
  _callsstack = _callstackdata._vals;
  _callsstacksize = 0;
  _alloccallsstacksize = 0;
  ci = nullptr;
  for (SQUnsignedInteger i = 0; i < _stack.size(); i++)
    _stack[i].Null();
}

void SQVM::mark(SQGCMarker &m)
{
  m.mark(_lasterror);
  m.mark(_errorhandler);
  m.mark(_debughook_closure);
  m.mark(_roottable);
  m.mark(temp_reg);
  // The whole stack is marked, including slots above _top.
  for (SQUnsignedInteger i = 0; i < _stack.size(); i++)
    m.mark(_stack[i]);
  for (SQInteger i = 0; i < _callsstacksize; i++)
    m.mark(_callsstack[i]._closure);
}

void SQVM::remove(SQInteger n)
{
  // Positions from 0 up count from the frame base starting at 1, negative ones from the top: with
  // base 10, n = 2 means slot 11; with top 15, n = -1 means slot 14.
  n = (n >= 0) ? n + _stackbase - 1 : _top + n;
  for (SQInteger i = n; i < _top - 1; i++)
    _stack[SQUnsignedInteger(i)] = _stack[SQUnsignedInteger(i + 1)];
  _stack[SQUnsignedInteger(_top - 1)].Null();
  _top--;
}

bool SQVM::reserveStack(SQInteger n)
{
  if (_top + n <= SQInteger(_stack.size()))
    return true;
  // Some spare room is added so that small requests do not resize each time: top 100, n = 10 and
  // 105 slots grow the stack to 170.
  return growStack(_top + n + STACK_GROW_OVERHEAD);
}

// On failure the stack keeps its size. On success the array may have moved, so references and
// pointers to slots taken earlier must not be used any more.
bool SQVM::growStack(SQInteger newsize)
{
  if (_nmetamethodscall)
  {
    raiseError("stack overflow, cannot resize stack while in a metamethod");
    return false;
  }
  if (newsize > _stacklimit)
  {
    raiseError("stack overflow");
    return false;
  }
  _stack.resize(SQUnsignedInteger(newsize));
  relocateOuters();
  return true;
}

bool SQVM::growCallStack()
{
  if (_alloccallsstacksize >= _calllimit)
  {
    raiseError("stack overflow");
    return false;
  }
  // The size doubles until the limit cuts it off: with a limit of 200000, 131072 frames grow to
  // 200000, not 262144. Zero is what finalize leaves behind, and it starts again at 4.
  SQInteger newsize = _alloccallsstacksize ? _alloccallsstacksize * 2 : 4;
  if (newsize > _calllimit)
    newsize = _calllimit;
  // ci points into the old array, so it is kept as an index across the resize, with -1 standing
  // for no current frame.
  SQInteger cur = ci ? SQInteger(ci - _callsstack) : -1;
  _callstackdata.resize(SQUnsignedInteger(newsize));
  _callsstack = _callstackdata._vals;
  _alloccallsstacksize = newsize;
  if (cur >= 0)
    ci = &_callsstack[cur];
  return true;
}

void SQVM::relocateOuters()
{
  // _idx keeps the slot number, which stays valid when the array moves, so the pointer can be
  // rebuilt from it.
  for (SQOuter *p = _openouters; p; p = p->_next)
    p->_valptr = &_stack._vals[p->_idx];
}

void SQVM::closeOuters(SQObjectRef *stackindex)
{
  SQOuter *p;
  // The list is sorted from the highest slot down, so the loop can stop at the first outer below
  // stackindex.
  while ((p = _openouters) != nullptr && p->_valptr >= stackindex)
  {
    p->_value = *p->_valptr;
    // Closures read the variable through _valptr, so pointing it at the outer's own copy lets them
    // go on after the slot is gone.
    p->_valptr = &p->_value;
    _openouters = p->_next;
    p->_next = nullptr;
    // Drops the reference the list held. This may destroy the outer, so it is unlinked first.
    sqDropRefPtr(p);
  }
}

// Closures that capture the same slot get the same outer and so share the variable. A new outer is
// inserted where the search stopped, which keeps the descending order closeOuters relies on.
void SQVM::findOuter(SQObjectRef &target, SQObjectRef *stackindex)
{
  SQOuter **pp = &_openouters;
  SQOuter *p;
  while ((p = *pp) != nullptr && p->_valptr >= stackindex)
  {
    if (p->_valptr == stackindex)
    {
      target = sqMakeObj(OT_OUTER, p);
      return;
    }
    pp = &p->_next;
  }
  SQOuter *otr = SQOuter::create(_ss, stackindex);
  otr->_next = *pp;
  otr->_idx = SQInteger(stackindex - _stack._vals);
  // This reference belongs to the open list; closeOuters drops it.
  sqAddRefPtr(otr);
  *pp = otr;
  target = sqMakeObj(OT_OUTER, otr);
}

SQTable *sqDefaultDelegateOf(SQSharedState *ss, const tagSQObject &o)
{
  const SQObjectRef *d;
  switch (o._type)
  {
    case OT_TABLE: d = &ss->_table_default_delegate; break;
    case OT_ARRAY: d = &ss->_array_default_delegate; break;
    case OT_STRING: d = &ss->_string_default_delegate; break;
    case OT_INTEGER:
    case OT_FLOAT:
    case OT_BOOL: d = &ss->_number_default_delegate; break;
    case OT_GENERATOR: d = &ss->_generator_default_delegate; break;
    case OT_CLOSURE:
    case OT_NATIVECLOSURE: d = &ss->_closure_default_delegate; break;
    case OT_THREAD: d = &ss->_thread_default_delegate; break;
    case OT_CLASS: d = &ss->_class_default_delegate; break;
    case OT_INSTANCE: d = &ss->_instance_default_delegate; break;
    case OT_WEAKREF: d = &ss->_weakref_default_delegate; break;
    case OT_USERDATA: d = &ss->_userdata_default_delegate; break;
    default: return nullptr;
  }
  // The handle may hold no table, in which case the answer is null, as for types without a
  // delegate.
  return d->_type == OT_TABLE ? sqTable(*d) : nullptr;
}

// ---- generators ----

SQGenerator::SQGenerator(SQSharedState *ss, SQClosure *closure) : _stack(ss->_alloc), _etraps(ss->_alloc)
{
  _closure = SQObjectRef(OT_CLOSURE, closure);
  linkIntoChain(ss);
}

SQGenerator::~SQGenerator()
{
  unlinkFromChain();
  _ci._closure.Null();
}

SQGenerator *SQGenerator::create(SQSharedState *ss, SQClosure *closure)
{
  void *mem = sq_vm_malloc(ss->_alloc, sizeof(SQGenerator));
  return new (mem) SQGenerator(ss, closure);
}

void SQGenerator::release()
{
  SQAllocContext *ctx = _sharedstate->_alloc;
  this->~SQGenerator();
  sq_vm_free(ctx, this, sizeof(SQGenerator));
}

void SQGenerator::mark(SQGCMarker &m)
{
  for (SQUnsignedInteger i = 0; i < _stack.size(); i++)
    m.mark(_stack[i]);
  m.mark(_closure);
}

// Moves the current frame out of the VM into the generator. Slots below target are saved and the
// rest stay null: with a frame of 10 and target 6, slots 0 to 5 are kept, and all 10 are cleared
// on the stack.
bool SQGenerator::yield(SQVM *v, SQInteger target)
{
  // A generator starts out as GEN_RUNNING, so its first yield passes these checks.
  if (_state == GEN_SUSPENDED)
  {
    v->raiseError("internal vm error, yielding dead generator");
    return false;
  }
  if (_state == GEN_DEAD)
  {
    v->raiseError("internal vm error, yielding a dead generator");
    return false;
  }
  SQInteger size = v->_top - v->_stackbase;
  if (target > size)
    target = size;
  _stack.resize(SQUnsignedInteger(size));
  SQObjectRef *frame = &v->_stack._vals[v->_stackbase];
  const tagSQObject &self = frame[0];
  // Slot 0 is saved as a weak reference, so a suspended generator does not keep that object alive,
  // and an object that stores its own generator makes no cycle through it.
  if (sqIsRefCounted(self._type))
    _stack[0] = SQObjectRef(OT_WEAKREF, sqRefCounted(self)->getWeakRef(_sharedstate->_alloc, self._type, self._flags),
      self._flags);
  else
    _stack[0] = self;
  for (SQInteger n = 1; n < target; n++)
    _stack[SQUnsignedInteger(n)] = frame[n];
  for (SQInteger n = 0; n < size; n++)
    frame[n].Null();
  _ci = *v->ci;
  _ci._generator = nullptr;
  // The frame's traps are the topmost ones. Popping saves them in reverse, and resume pops them
  // again, which restores the order. Positions become relative to the frame: with base 40, a
  // _stacksize of 52 is stored as 12, and resuming at base 70 makes it 82.
  for (SQInt32 i = 0; i < _ci._etraps; i++)
  {
    _etraps.push_back(v->_etraps.top());
    v->_etraps.pop_back();
    SQErrorTrap &et = _etraps.back();
    et._stackbase -= v->_stackbase;
    et._stacksize -= v->_stackbase;
  }
  _state = GEN_SUSPENDED;
  return true;
}

bool SQGenerator::resume(SQVM *v, SQObjectRef &dest)
{
  if (_state == GEN_DEAD)
  {
    v->raiseError("resuming dead generator");
    return false;
  }
  if (_state == GEN_RUNNING)
  {
    v->raiseError("resuming active generator");
    return false;
  }
  SQInteger size = SQInteger(_stack.size());
  // The destination is a register of the resumer's frame when it lies in the stack; else none.
  uintptr_t d = uintptr_t(&dest), lo = uintptr_t(v->_stack._vals), hi = uintptr_t(v->_stack._vals + v->_stack.size());
  // Worked out before enterFrame, which can change _stackbase and move the stack. A dest five
  // slots above the base gives 5; one outside the stack gives -1.
  SQInteger target = (d >= lo && d < hi) ? SQInteger((d - lo) / sizeof(SQObjectRef)) - v->_stackbase : -1;
  SQInteger newbase = v->_top;
  // If no frame can be entered, the generator has not been touched and stays suspended.
  if (!v->enterFrame(v->_top, v->_top + size, false))
    return false;
  SQCallFrame *ci = v->ci;
  ci->_generator = this;
  ci->_target = SQInt32(target);
  // Only what belongs to the generator's code is copied from the saved record. _prevstkbase and
  // _prevtop describe the resumer and stay as enterFrame left them.
  ci->_closure = _ci._closure;
  ci->_ip = _ci._ip;
  ci->_literals = _ci._literals;
  ci->_ncalls = _ci._ncalls;
  ci->_etraps = _ci._etraps;
  ci->_root = _ci._root;
  for (SQInt32 i = 0; i < _ci._etraps; i++)
  {
    v->_etraps.push_back(_etraps.top());
    _etraps.pop_back();
    SQErrorTrap &et = v->_etraps.back();
    et._stackbase += newbase;
    et._stacksize += newbase;
  }
  SQObjectRef *frame = &v->_stack._vals[v->_stackbase];
  if (size > 0)
  {
    // Turns the weak reference made by yield back into the object itself for the running frame.
    frame[0] = sqUnwrapWeak(_stack[0]);
    _stack[0].Null();
  }
  for (SQInteger n = 1; n < size; n++)
  {
    frame[n] = _stack[SQUnsignedInteger(n)];
    _stack[SQUnsignedInteger(n)].Null();
  }
  _state = GEN_RUNNING;
  if (v->_debughook)
    v->callDebugHook('c');
  return true;
}
