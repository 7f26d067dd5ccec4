// The interpreter loop. Dispatch is threaded through a label table; registers are addressed from a cached
// frame pointer that is re-read after every operation that can call out (and so push frames or move the stack).
#if defined(__GNUC__) && !defined(__clang__)
// Keep one dispatch jump per handler (merged jumps predict badly).
#pragma GCC optimize("no-crossjumping", "no-gcse")
#endif

#include "lorrow/sqclass.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqinternalops.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

#include <stddef.h>
#include <string.h>

// Runs compiled script functions. A run starts with a call, a generator's resumption or a
// suspended VM's wake-up, then jumps directly from one instruction's handler to the next. Handlers
// deal with common operand types inline and pass the rest to VM methods; ci->_ip is stored before
// a method that can call out, and the cached stack, function and instruction pointers are re-read
// after it. Errors go to exception_trap, which unwinds to a trap or to the frame marked _root,
// where the run ends. Slot look-ups share a member cache kept per function and indexed by
// instruction.
bool sqVmGetMetaMethod(SQVM *v, const tagSQObject &o, SQMetaMethod mm, SQObjectRef &closure);

namespace
{
// Type and flags of a handle written as one word (the bytes after the flags are padding).
static_assert(sizeof(tagSQObject) == 16 && offsetof(tagSQObject, _flags) == 4 && offsetof(tagSQObject, _unVal) == 8);
// Writes the type and clears the flags and padding in one store; the type lands in the first four
// bytes on a little-endian machine. No reference is dropped, so the old value must be uncounted or
// its reference already taken over by the caller.
inline void setHeader(tagSQObject &t, SQObjectType type)
{
  uint64_t word = uint64_t(type);
  memcpy(&t, &word, sizeof(word));
}

// Overwrites an uncounted value in place, which skips reference counting. A counted old value goes
// through SQObjectRef's assignment instead, because a raw overwrite would lose its reference.
// setFloat and setBool follow the same scheme.
inline void setInt(SQObjectRef &t, SQInteger v)
{
  if (!(t._type & SQOBJECT_REF_COUNTED))
  {
    setHeader(t, OT_INTEGER);
    t._unVal.nInteger = v;
  }
  else
    t = v;
}

inline void setFloat(SQObjectRef &t, SQFloat f)
{
  if (!(t._type & SQOBJECT_REF_COUNTED))
  {
    setHeader(t, OT_FLOAT);
    // The payload is written as a whole word, so no bits of the previous value remain beside the
    // narrower float.
    t._unVal.raw = sqFloatPayload(f);
  }
  else
    t = f;
}

inline void setBool(SQObjectRef &t, bool b)
{
  if (!(t._type & SQOBJECT_REF_COUNTED))
  {
    setHeader(t, OT_BOOL);
    // The whole word must be 0 or 1, because TRUTH_FALSE tests raw rather than a single byte.
    t._unVal.raw = b ? 1 : 0;
  }
  else
    t = b;
}

// Entry of the instruction AT of FN in the function's member cache (null before the first look-up).
inline SQMemberCache *memberCacheEntry(SQFunctionProto *fn, const SQInstruction *at)
{
  // An entry is as large as three instructions, so a byte offset times three finds it without a
  // division. With instructions of s bytes, instruction 5 lies at 5s and its entry at 15s, which
  // is entry 5. AT must point into FN's own instructions.
  static_assert(sizeof(SQMemberCache) == 3 * sizeof(SQInstruction));
  if (!fn->_membercache)
    return nullptr;
  auto offset = reinterpret_cast<const char *>(at) - reinterpret_cast<const char *>(fn->_instructions);
  return reinterpret_cast<SQMemberCache *>(reinterpret_cast<char *>(fn->_membercache) + offset * 3);
}

// Looks the key up in the class's members and remembers the member for the instruction; false when absent.
__attribute__((noinline)) bool findMember(SQClass *cls, const tagSQObject &key, SQFunctionProto *fn, const SQInstruction *at,
  SQInteger &member)
{
  // The key must be a string: its stored hash, masked to the table's size, picks the chain to
  // search.
  SQTable *t = cls->_members;
  SQTable::_HashNode *n = t->_get(key, sqString(key)->_hash & t->_mask);
  if (!n)
    return false;
  member = sqInteger(n->val);
  // The cache is created at a function's first successful look-up, so functions that never reach a
  // member here need none. It must exist before memberCacheEntry is asked for the entry to fill.
  if (!fn->_membercache)
    fn->makeMemberCache();
  SQMemberCache *e = memberCacheEntry(fn, at);
  e->classid = cls->_serial;
  e->key = sqString(key);
  e->member = member;
  return true;
}

// Field or method of an instance under a string key; null when absent or a weak reference. The member found
// is remembered for the instruction AT of FN, so that the next look-up there on the same class skips the
// class's members table.
inline __attribute__((always_inline)) const tagSQObject *instanceSlot(SQInstance *inst, const tagSQObject &key,
  SQFunctionProto *fn, const SQInstruction *at)
{
  SQClass *cls = inst->_class;
  // a class emptied by the collector has no members left
  if (!cls || !cls->_members)
    return nullptr;
  SQMemberCache *e = memberCacheEntry(fn, at);
  SQInteger member;
  // Both class and key are checked, since one instruction can meet other classes, and a key taken
  // from a register can change between runs. Strings are compared by address; a mismatch merely
  // costs a table look-up.
  if (e && e->classid == cls->_serial && e->key == sqString(key))
    member = e->member;
  else if (!findMember(cls, key, fn, at, member))
    return nullptr;
  // The member number combines an index with a field-or-method mark. Fields are read from the
  // instance's own values, methods from the class, so a pointer to a method refers to storage
  // shared by the instances.
  SQInteger idx = sqMemberIdx(member);
  const tagSQObject *v;
  if (sqIsField(member))
  {
    if (idx >= inst->_nvalues)
      return nullptr;
    v = &inst->_values[idx];
  }
  else
    v = &cls->_methods[SQUnsignedInteger(idx)];
  // Null here does not prove that the member is absent. Callers must fall back to the general
  // path, which deals with weak references too.
  return v->_type == OT_WEAKREF ? nullptr : v;
}

// Own slot of a table or instance under a string key, without delegates; null when absent or a weak reference.
inline __attribute__((always_inline)) const tagSQObject *ownSlot(const tagSQObject &o, const tagSQObject &key,
  SQFunctionProto *fn, const SQInstruction *at)
{
  // Only string keys are tried here; for any other key null sends the caller to the general path.
  if (key._type != OT_STRING)
    return nullptr;
  if (o._type == OT_INSTANCE)
    return instanceSlot(sqInstance(o), key, fn, at);
  if (o._type != OT_TABLE)
    return nullptr;
  SQTable *t = sqTable(o);
  SQTable::_HashNode *n = t->_get(key, sqString(key)->_hash & t->_mask);
  if (!n)
    return nullptr;
  const tagSQObject *v = &n->val;
  return v->_type == OT_WEAKREF ? nullptr : v;
}

// The operand must already be known to be numeric, since everything but an integer is read as a
// float payload.
inline SQFloat toFloat(const tagSQObject &o) { return o._type == OT_INTEGER ? SQFloat(sqInteger(o)) : sqFloat(o); }

// Leaves the run's bookkeeping right on every exit path.
struct RunScope
{
  SQVM *v;
  SQInt32 allocBefore;
  ~RunScope()
  {
    v->_nnativecalls--;
    // Adds the change in outstanding bytes during the run: 1000 on entry and 1600 on exit add 600,
    // while a run that frees more than it allocates lowers the count. Unsigned arithmetic keeps
    // wrap-around defined.
    v->_allocatedbytes = SQInt32(SQUnsignedInteger32(v->_allocatedbytes) + SQUnsignedInteger32(sq_vm_outstanding_bytes()) -
                                 SQUnsignedInteger32(allocBefore));
  }
};
} // namespace

// True means that the root frame returned, a generator was created or the VM suspended, with the
// value in outres. False leaves the error in _lasterror. The closure argument matters for a call
// and for a generator's resumption; the two VM wake-up modes continue from the _suspended fields
// instead.
bool SQVM::execute(SQObjectRef &closure, SQInteger nargs, SQInteger stackbase, SQObjectRef &outres, SQBool raiseerror,
  SQExecMode et)
{
  SQInt32 allocBefore = sq_vm_outstanding_bytes();
  // This check comes before the counter is raised and before RunScope exists, so the byte count is
  // settled by hand and the counter stays as it was.
  if (_nnativecalls >= MAX_NATIVE_CALLS)
  {
    raiseError("Native stack overflow");
    _allocatedbytes = SQInt32(
      SQUnsignedInteger32(_allocatedbytes) + SQUnsignedInteger32(sq_vm_outstanding_bytes()) - SQUnsignedInteger32(allocBefore));
    return false;
  }
  _nnativecalls++;
  RunScope scope{this, allocBefore};
  SQInteger traps = 0;

  switch (et)
  {
    case EXEC_CALL:
    {
      temp_reg = closure;
      SQInteger css = _callsstacksize;
      if (!startCall(sqClosure(temp_reg), -1, nargs, stackbase, false))
      {
        // The handler is called here when there is no frame at all; otherwise the false result
        // alone reports the failure.
        if (!ci)
          callErrorHandler(_lasterror);
        return false;
      }
      // An unchanged call depth shows that no frame was pushed, so there are no instructions to
      // run and temp_reg already holds the result.
      if (_callsstacksize == css)
      {
        // A generator function: the call completed at once with its generator.
        if (&outres != &temp_reg)
        {
          outres = temp_reg;
          temp_reg.Null();
        }
        return true;
      }
      // Marks where this run ends: a return from this frame leaves execute, and error unwinding
      // stops after it.
      ci->_root = SQTrue;
      break;
    }
    case EXEC_RESUME_GENERATOR:
      if (!sqGenerator(closure)->resume(this, outres))
        return false;
      ci->_root = SQTrue;
      // A generator can be suspended inside try blocks. Its frame brings those traps back, and
      // this run's count has to include them.
      traps += ci->_etraps;
      break;
    case EXEC_RESUME_VM:
    case EXEC_RESUME_VM_THROW:
      // Takes back the trap count and root mark that the call handler saved when a native function
      // suspended this VM.
      traps = _suspended_traps;
      ci->_root = _suspended_root;
      _suspended = SQFalse;
      // Waking with a throw runs no instruction first; the error is taken from _lasterror and
      // unwinding starts in the suspended frame.
      if (et == EXEC_RESUME_VM_THROW)
        goto exception_trap;
      break;
  }

exec_loop:
{
  SQObjectRef *stk;
  SQFunctionProto *fn;
  const SQInstruction *_i_;
  const SQInstruction *ip;

// The three cached values go stale when the stack is reallocated or another frame becomes current,
// so they must be reloaded before the next register access. References made with STK go stale in
// the same way.
#define RELOAD() \
  do \
  { \
    stk = _stack._vals + _stackbase; \
    fn = sqClosure(ci->_closure)->_function; \
    ip = ci->_ip; \
  } while (0)
// ip already points past the current instruction while its handler runs, so jump offsets count
// from the following one. A jump of 3 at instruction 10 lands on 14.
#define DISPATCH() \
  do \
  { \
    _i_ = ip++; \
    goto *dispatch[_i_->op]; \
  } while (0)
#define NEXT() goto L_Next
#define STK(n) stk[n]
#define OPA (_i_->P)
#define OPX (_i_->W)
#define OPB (_i_->Q)
#define OPC (_i_->R)
#define TARGET stk[_i_->P]
// Stores the resume point in the frame; without it RELOAD would repeat or skip instructions, and
// errors would be placed at a stale position.
#define SYNC() (ci->_ip = ip)
#define THROW() \
  do \
  { \
    SYNC(); \
    goto exception_trap; \
  } while (0)
// Booleans are decided inline. For other types the function's own language flags choose between an
// error and the general truth test. The macro can jump to exception_trap, so it must not be used
// while an owning local is live.
#define TRUTH_FALSE(o, out) \
  do \
  { \
    if ((o)._type == OT_BOOL) \
      out = (o)._unVal.raw == 0; \
    else if (fn->lang_features & LF_STRICT_BOOL) \
    { \
      raiseError("Expression type is %s, not bool as expected", getTypeNameOf(o)); \
      THROW(); \
    } \
    else \
      out = isFalse(o); \
  } while (0)

  // Label addresses can be taken only inside this function, so the table is filled by its first
  // run and then shared by later ones. The labels in ops must stand in the order of the operation
  // numbers.
  static void *dispatch[256] = {};
  static bool dispatchReady = false;
  if (!dispatchReady)
  {
    void *const ops[OPCODE_COUNT] = {&&L_LineMark, &&L_LoadLiteral, &&L_LoadInt, &&L_LoadFloat, &&L_LoadTwoLiterals, &&L_TailCall,
      &&L_Call, &&L_PrepareCall, &&L_PrepareCallLiteral, &&L_GetLiteralKey, &&L_Move, &&L_NewSlot, &&L_DeleteSlot, &&L_SetSlot,
      &&L_GetSlot, &&L_Equal, &&L_NotEqual, &&L_Add, &&L_Subtract, &&L_Multiply, &&L_Divide, &&L_Modulo, &&L_Bitwise, &&L_Return,
      &&L_LoadNulls, &&L_LoadRoot, &&L_LoadBool, &&L_MoveTwo, &&L_Jump, &&L_CompareJump, &&L_JumpIfFalse, &&L_SetOuter,
      &&L_GetOuter, &&L_NewObject, &&L_AppendArray, &&L_CompoundArith, &&L_IncrementSlot, &&L_IncrementLocal,
      &&L_PostIncrementSlot, &&L_PostIncrementLocal, &&L_Compare, &&L_Exists, &&L_InstanceOf, &&L_And, &&L_Or, &&L_Negate,
      &&L_Not, &&L_BitNot, &&L_MakeClosure, &&L_Yield, &&L_Resume, &&L_ForEach, &&L_PostForEach, &&L_Clone, &&L_TypeOf,
      &&L_EnterTry, &&L_LeaveTry, &&L_Throw, &&L_NewMember, &&L_GetBase, &&L_CloseOuters, &&L_CoalesceJump, &&L_NullSafeCall,
      &&L_LoadCallee};
    // Every one of the 256 entries gets a target, so a number without a handler simply moves on to
    // the next instruction.
    for (int i = 0; i < 256; i++)
      dispatch[i] = i < OPCODE_COUNT ? ops[i] : &&L_Ignored;
    dispatch[IOP_LOADINT_COMPAREJUMP] = &&L_LoadIntCompareJump;
    dispatch[IOP_LOADINT_ARITH] = &&L_LoadIntArith;
    dispatch[IOP_POSTINCREMENT_JUMP] = &&L_PostIncrementJump;
    dispatch[IOP_LOOP_STEP] = &&L_LoopStep;
    dispatch[IOP_LOADINT_LESS] = &&L_LoadIntLess;
    dispatch[IOP_LOOP_STEP_LESS] = &&L_LoopStepLess;
    dispatch[IOP_ADD_INT] = &&L_AddInt;
    dispatch[IOP_SUBTRACT_INT] = &&L_SubtractInt;
    dispatch[IOP_LOADCALLEE_MOVE] = &&L_LoadCalleeMove;
    dispatch[IOP_JUMP_RETURN] = &&L_JumpReturn;
    dispatch[IOP_MOVE_JUMP_RETURN] = &&L_MoveJumpReturn;
    dispatch[IOP_MOVE_EARLY_RETURN] = &&L_MoveEarlyReturn;
    dispatchReady = true;
  }

  RELOAD();
  DISPATCH();

// Handlers that hold owning locals leave through here, so their destructors run.
L_Next:
L_Ignored:
  DISPATCH();

L_LineMark:
  if (_debughook)
  {
    // The hook can run other code, so the position is stored before it and the cached pointers are
    // reloaded after it.
    SYNC();
    callDebugHook('l', OPX);
    RELOAD();
  }
  DISPATCH();

L_LoadLiteral:
  TARGET = ci->_literals[OPX];
  DISPATCH();

L_LoadInt:
  setInt(TARGET, SQInteger(OPX));
  DISPATCH();

L_LoadFloat:
{
  // W carries the float's bit pattern, not a number to convert: 0x3F800000 loads 1.0.
  int32_t bits = OPX;
  SQFloat f;
  memcpy(&f, &bits, sizeof(f));
  setFloat(TARGET, f);
  DISPATCH();
}

L_LoadTwoLiterals:
  TARGET = ci->_literals[OPX];
  STK(OPB) = ci->_literals[OPC];
  DISPATCH();

L_TailCall:
{
  SQObjectRef &t = STK(OPX);
  // Only a script closure that is not a generator can take over the current frame. Any other
  // callee falls through to the ordinary call below.
  if (t._type == OT_CLOSURE && !sqClosure(t)->_function->_bgenerator)
  {
    // Moving the arguments may overwrite the register that holds the callee, so a reference of its
    // own keeps it alive until startCall is done.
    SQObjectRef clo(t);
    SQInteger nparams = OPC, firstarg = OPB;
    SQInteger last_top = _top;
    // Captured registers must be detached before the new arguments overwrite them, or closures
    // made earlier would see the new values.
    if (_openouters)
      closeOuters(&_stack._vals[_stackbase]);
    // Arguments move down to the frame's base, and ascending order overwrites none before it is
    // copied: with firstarg 5 and three arguments, registers 5, 6 and 7 go to 0, 1 and 2.
    for (SQInteger i = 0; i < nparams; i++)
      STK(i) = STK(firstarg + i);
    SYNC();
    // The frame's existing target is passed on, so the new callee's result goes where the replaced
    // function's result was due.
    if (!startCall(sqClosure(clo), ci->_target, nparams, _stackbase, true))
      THROW();
    // Keeps the higher of the two tops, so that the later return also clears slots that only the
    // replaced function used.
    if (last_top >= _top)
      _top = last_top;
    RELOAD();
    NEXT();
  }
}
L_Call:
L_NullSafeCall:
  // Script callee below its arguments: nothing the call set-up writes can drop it.
  if (__builtin_expect(STK(OPX)._type == OT_CLOSURE && OPX < OPB, 1))
  {
    SQClosure *callee = sqClosure(STK(OPX));
    SQFunctionProto *f = callee->_function;
    SQInteger newbase = _stackbase + OPB, newtop = newbase + f->_stacksize;
    // The common call: exact arguments, no environment, no hook, room on both stacks. Anything else goes
    // through startCall.
    if (__builtin_expect(SQInteger(OPC) == f->_plainargs && !callee->_env && !_debughook &&
                           newtop + MIN_STACK_OVERHEAD <= SQInteger(_stack.size()) && _callsstacksize < _alloccallsstacksize,
          1))
    {
      // The caller's position has to be in its frame before ci changes, because the return path
      // reads it from there.
      SYNC();
      SQCallFrame *frame = &_callsstack[_callsstacksize++];
      frame->_generator = nullptr;
      frame->_root = SQFalse;
      frame->_etraps = 0;
      frame->_ncalls = 1;
      // Base and top are saved as distances, not addresses. With base 40, top 52 and Q 6 the frame
      // stores 6 and 12; the return computes 46 - 6 = 40 and 40 + 12 = 52.
      frame->_prevstkbase = SQInt32(OPB);
      frame->_prevtop = SQInt32(_top - _stackbase);
      // The record's closure is null (see SQCallFrame): nothing to drop. The callee is borrowed from its
      // register unless an open outer could let the callee overwrite that register.
      if (__builtin_expect(!_openouters, 1) || _openouters->_valptr < &STK(OPX))
        frame->_borrowed = 1;
      else
      {
        frame->_borrowed = 0;
        callee->_uiRef++;
      }
      setHeader(frame->_closure, OT_CLOSURE);
      frame->_closure._unVal.pClosure = callee;
      frame->_literals = f->_literals;
      frame->_ip = f->_instructions;
      // Register number 0xFF means that the result is not wanted; frames express that as target
      // -1.
      frame->_target = OPA == 0xFF ? -1 : SQInt32(OPA);
      ci = frame;
      _stackbase = newbase;
      _top = newtop;
      stk = _stack._vals + newbase;
      fn = f;
      ip = f->_instructions;
      DISPATCH();
    }
    SYNC();
    if (!startCall(sqClosure(STK(OPX)), OPA == 0xFF ? -1 : SQInteger(OPA), OPC, _stackbase + OPB, false))
      THROW();
    RELOAD();
    DISPATCH();
  }
  {
    // The general path holds its own reference, because preparing the call can overwrite the
    // callee's register. For native functions and metamethods this same variable also receives the
    // result.
    SQObjectRef clo(STK(OPX));
    SQInteger tgt = OPA == 0xFF ? -1 : SQInteger(OPA);
    SQInteger nargs = OPC, argbase = OPB;
    switch (clo._type)
    {
      case OT_CLOSURE:
        SYNC();
        if (!startCall(sqClosure(clo), tgt, nargs, _stackbase + argbase, false))
          THROW();
        RELOAD();
        NEXT();
      case OT_NATIVECLOSURE:
      {
        bool suspend, tailcall;
        SYNC();
        if (!callNative(sqNativeClosure(clo), nargs, _stackbase + argbase, clo, SQInt32(tgt), suspend, tailcall, true))
          THROW();
        // Suspending leaves the frames in place and returns true to whoever started the run. The
        // saved target, root mark and trap count are needed to continue it later.
        if (suspend)
        {
          _suspended = SQTrue;
          _suspended_target = tgt;
          _suspended_root = ci->_root;
          _suspended_traps = traps;
          outres = clo;
          return true;
        }
        RELOAD();
        if (!tailcall && tgt != -1)
          STK(tgt) = clo;
        NEXT();
      }
      case OT_CLASS:
      {
        SQObjectRef inst, ctor;
        createClassInstance(sqClass(clo), inst, ctor);
        // The instance is the result of the call, so it is stored before the constructor runs; the
        // constructor itself gets target -1 and its return value is dropped.
        if (tgt != -1)
          STK(tgt) = inst;
        switch (ctor._type)
        {
          case OT_NULL:
            // The count includes the receiver, so 1 means no arguments and 2 is the first count
            // that a class without a constructor must reject.
            if (nargs >= 2)
            {
              raiseError("cannot call default constructor with arguments");
              THROW();
            }
            NEXT();
          case OT_NATIVECLOSURE:
          {
            bool suspend, tailcall;
            SQObjectRef r;
            // The first argument slot is the receiver, so the new instance replaces whatever the
            // caller had put there.
            STK(argbase) = inst;
            SYNC();
            if (!callNative(sqNativeClosure(ctor), nargs, _stackbase + argbase, r, -1, suspend, tailcall, false))
              THROW();
            RELOAD();
            NEXT();
          }
          case OT_CLOSURE:
            STK(argbase) = inst;
            SYNC();
            if (!startCall(sqClosure(ctor), -1, nargs, _stackbase + argbase, false))
              THROW();
            RELOAD();
            NEXT();
          default: raiseError("invalid constructor type %s", getTypeNameOf(ctor)); THROW();
        }
      }
      case OT_TABLE:
      case OT_USERDATA:
      case OT_INSTANCE:
      {
        SQObjectRef mm;
        if (sqVmGetMetaMethod(this, clo, MT_CALL, mm))
        {
          SYNC();
          // Room is reserved first because the stack may move; the reload then lets the loop read
          // the arguments from their new place. The object is pushed ahead of them, so two
          // arguments become three.
          if (!reserveStack(nargs + 1))
            THROW();
          RELOAD();
          push(clo);
          for (SQInteger i = 0; i < nargs; i++)
            push(STK(argbase + i));
          SYNC();
          if (!callMetaMethod(mm, MT_CALL, nargs + 1, clo))
            THROW();
          RELOAD();
          if (tgt != -1)
            STK(tgt) = clo;
          NEXT();
        }
        break;
      }
      case OT_NULL:
        // A null callee yields null for the null-safe form; for an ordinary call it falls out to
        // the error below.
        if (Opcode(_i_->op) == Opcode::NullSafeCall)
        {
          if (tgt != -1)
            STK(tgt).Null();
          NEXT();
        }
        break;
      default: break;
    }
    raiseError("attempt to call '%s'", getTypeNameOf(clo));
    THROW();
  }

L_PrepareCall:
L_PrepareCallLiteral:
{
  const tagSQObject &key = Opcode(_i_->op) == Opcode::PrepareCall ? STK(OPX) : ci->_literals[OPX];
  const SQObjectRef &o = STK(OPB);
  if (const tagSQObject *found = ownSlot(o, key, fn, _i_))
  {
    {
      temp_reg = *found;
      // Values read from an immutable object become immutable too. The mark goes on the copy, so
      // the stored slot keeps its own flags.
      if (sqIsImmutable(o))
        temp_reg._flags |= SQOBJ_FLAG_IMMUTABLE;
      // The object is copied to R before the target is written, since P may be the register that
      // holds it. The swap moves the value without touching its reference count and leaves the old
      // target in temp_reg.
      STK(OPC) = o;
      TARGET.swap(temp_reg);
      DISPATCH();
    }
  }
  SYNC();
  if (!get(o, key, temp_reg, 0, OPB))
    THROW();
  RELOAD();
  // The object is read from its register again, because get may have moved the stack and left the
  // reference o stale.
  STK(OPC) = STK(OPB);
  TARGET.swap(temp_reg);
  DISPATCH();
}

L_GetLiteralKey:
L_GetSlot:
{
  // The two forms place their operands differently: GetSlot has the key in Q and the object in W,
  // GetLiteralKey the literal's index in W and the object in Q.
  const tagSQObject &key = Opcode(_i_->op) == Opcode::GetSlot ? STK(OPB) : ci->_literals[OPX];
  SQInteger objreg = Opcode(_i_->op) == Opcode::GetSlot ? SQInteger(OPX) : SQInteger(OPB);
  const SQObjectRef &o = STK(objreg);
  SQInteger flags = OPC;
  if (o._type == OT_ARRAY && key._type == OT_INTEGER)
  {
    SQArray *arr = sqArray(o);
    SQInteger idx = sqInteger(key);
    // Negative or too large indices and weak references are not decided here; they go on to get.
    if (idx >= 0 && idx < arr->size() && arr->_values[SQUnsignedInteger(idx)]._type != OT_WEAKREF)
    {
      tagSQObject v = sqCopyHandle(arr->_values[SQUnsignedInteger(idx)]);
      if (sqIsImmutable(o))
        v._flags |= SQOBJ_FLAG_IMMUTABLE;
      TARGET = v;
      DISPATCH();
    }
  }
  if (const tagSQObject *found = ownSlot(o, key, fn, _i_))
  {
    {
      if (!sqIsImmutable(o))
        TARGET = *found;
      else
      {
        tagSQObject v = sqCopyHandle(*found);
        v._flags |= SQOBJ_FLAG_IMMUTABLE;
        TARGET = v;
      }
      DISPATCH();
    }
  }
  SQInteger getflags = (flags & OP_GET_FLAG_ALLOW_DEF_DELEGATE) ? 0 : SQInteger(GET_FLAG_NO_TYPE_METHODS);
  SQInteger selfidx = objreg;
  if (flags & OP_GET_FLAG_NO_ERROR)
  {
    // Without errors a missing key is an expected outcome, so no self register is named either.
    getflags |= GET_FLAG_NO_ERROR;
    selfidx = SELF_INDEX_NONE;
  }
  SYNC();
  if (get(o, key, temp_reg, getflags, selfidx))
  {
    RELOAD();
    TARGET.swap(temp_reg);
    DISPATCH();
  }
  RELOAD();
  if (!(flags & OP_GET_FLAG_NO_ERROR))
    THROW();
  // A failed look-up that may not raise gives null, unless the instruction asks to keep what the
  // target already holds.
  if (!(flags & OP_GET_FLAG_KEEP_VAL))
    TARGET.Null();
  DISPATCH();
}

L_Move:
  TARGET = STK(OPX);
  DISPATCH();

L_NewSlot:
  // A plain table without a delegate: no metamethod can take part.
  if (STK(OPX)._type == OT_TABLE && !sqIsImmutable(STK(OPX)) && !sqTable(STK(OPX))->_delegate && STK(OPB)._type != OT_NULL)
  {
    sqTable(STK(OPX))->newSlot(STK(OPB), STK(OPC));
    if (OPA != 0xFF)
      TARGET = STK(OPC);
    DISPATCH();
  }
  SYNC();
  if (!newSlot(STK(OPX), STK(OPB), STK(OPC), false))
    THROW();
  RELOAD();
  if (OPA != 0xFF)
    TARGET = STK(OPC);
  DISPATCH();

L_DeleteSlot:
  SYNC();
  if (!deleteSlot(STK(OPX), STK(OPB), temp_reg))
    THROW();
  RELOAD();
  TARGET.swap(temp_reg);
  DISPATCH();

L_SetSlot:
{
  const SQObjectRef &o = STK(OPX);
  if (o._type == OT_TABLE && !sqIsImmutable(o) && STK(OPB)._type == OT_STRING)
  {
    SQTable *t = sqTable(o);
    const tagSQObject &key = STK(OPB);
    SQTable::_HashNode *n = t->_get(key, sqString(key)->_hash & t->_mask);
    // Only an existing own slot is overwritten here. A missing key goes to set, so this shortcut
    // never creates one.
    if (n)
    {
      n->val = STK(OPC);
      if (OPA != 0xFF)
        TARGET = STK(OPC);
      DISPATCH();
    }
  }
  SYNC();
  if (!set(o, STK(OPB), STK(OPC), OPX))
    THROW();
  RELOAD();
  if (OPA != 0xFF)
    TARGET = STK(OPC);
  DISPATCH();
}

L_Equal:
L_NotEqual:
{
  // R tells whether W names a literal or a register.
  const tagSQObject &left = OPC ? ci->_literals[OPX] : STK(OPX);
  bool res;
  isEqual(STK(OPB), left, res);
  setBool(TARGET, Opcode(_i_->op) == Opcode::Equal ? res : !res);
  DISPATCH();
}

L_Add:
{
  const SQObjectRef &o1 = STK(OPB), &o2 = STK(OPX);
  if (o1._type == OT_INTEGER && o2._type == OT_INTEGER)
  {
    // Adding as unsigned makes overflow wrap: the largest integer plus 1 becomes the smallest.
    // Signed addition would be undefined there; subtraction and multiplication use the same
    // method.
    setInt(TARGET, SQInteger(SQUnsignedInteger(sqInteger(o1)) + SQUnsignedInteger(sqInteger(o2))));
    DISPATCH();
  }
  if ((o1._type & SQOBJECT_NUMERIC) && (o2._type & SQOBJECT_NUMERIC))
  {
    setFloat(TARGET, toFloat(o1) + toFloat(o2));
    DISPATCH();
  }
  // This check must precede arithOp, which is where string operands go when the function's flags
  // permit them.
  if ((fn->lang_features & LF_NO_PLUS_CONCAT) && (o1._type == OT_STRING || o2._type == OT_STRING))
  {
    raiseError("'+' cannot be applied to string");
    THROW();
  }
  SYNC();
  if (!arithOp('+', temp_reg, o1, o2))
    THROW();
  RELOAD();
  TARGET.swap(temp_reg);
  DISPATCH();
}

L_Subtract:
{
  const SQObjectRef &o1 = STK(OPB), &o2 = STK(OPX);
  if (o1._type == OT_INTEGER && o2._type == OT_INTEGER)
  {
    setInt(TARGET, SQInteger(SQUnsignedInteger(sqInteger(o1)) - SQUnsignedInteger(sqInteger(o2))));
    DISPATCH();
  }
  if ((o1._type & SQOBJECT_NUMERIC) && (o2._type & SQOBJECT_NUMERIC))
  {
    setFloat(TARGET, toFloat(o1) - toFloat(o2));
    DISPATCH();
  }
  SYNC();
  if (!arithOp('-', temp_reg, o1, o2))
    THROW();
  RELOAD();
  TARGET.swap(temp_reg);
  DISPATCH();
}

L_Multiply:
{
  const SQObjectRef &o1 = STK(OPB), &o2 = STK(OPX);
  if (o1._type == OT_INTEGER && o2._type == OT_INTEGER)
  {
    setInt(TARGET, SQInteger(SQUnsignedInteger(sqInteger(o1)) * SQUnsignedInteger(sqInteger(o2))));
    DISPATCH();
  }
  if ((o1._type & SQOBJECT_NUMERIC) && (o2._type & SQOBJECT_NUMERIC))
  {
    setFloat(TARGET, toFloat(o1) * toFloat(o2));
    DISPATCH();
  }
  SYNC();
  if (!arithOp('*', temp_reg, o1, o2))
    THROW();
  RELOAD();
  TARGET.swap(temp_reg);
  DISPATCH();
}

L_Divide:
{
  const SQObjectRef &o1 = STK(OPB), &o2 = STK(OPX);
  if (o1._type == OT_INTEGER && o2._type == OT_INTEGER)
  {
    SQInteger a = sqInteger(o1), b = sqInteger(o2);
    if (b == 0)
    {
      raiseError("division by zero");
      THROW();
    }
    // The quotient would be 2^63, one above the largest integer, and C++ leaves that division
    // undefined.
    if (a == INT64_MIN && b == -1)
    {
      raiseError("integer overflow");
      THROW();
    }
    // Integer division truncates toward zero, so -7 / 2 gives -3.
    setInt(TARGET, a / b);
    DISPATCH();
  }
  if ((o1._type & SQOBJECT_NUMERIC) && (o2._type & SQOBJECT_NUMERIC))
  {
    SQFloat b = toFloat(o2);
    if (b == 0)
    {
      raiseError("division by zero");
      THROW();
    }
    setFloat(TARGET, toFloat(o1) / b);
    DISPATCH();
  }
  SYNC();
  if (!arithOp('/', temp_reg, o1, o2))
    THROW();
  RELOAD();
  TARGET.swap(temp_reg);
  DISPATCH();
}

L_Modulo:
  if (STK(OPB)._type == OT_INTEGER && STK(OPX)._type == OT_INTEGER && sqInteger(STK(OPX)) != 0)
  {
    SQInteger b = sqInteger(STK(OPX));
    // Every integer modulo -1 is 0, and answering directly avoids the undefined case of the
    // smallest integer. The sign follows the left operand: -7 % 3 gives -1. A zero divisor was
    // left to arithOp by the condition above.
    setInt(TARGET, b == -1 ? 0 : sqInteger(STK(OPB)) % b);
    DISPATCH();
  }
  SYNC();
  if (!arithOp('%', temp_reg, STK(OPB), STK(OPX)))
    THROW();
  RELOAD();
  TARGET.swap(temp_reg);
  DISPATCH();

L_Bitwise:
{
  const SQObjectRef &o1 = STK(OPB), &o2 = STK(OPX);
  if (o1._type == OT_INTEGER && o2._type == OT_INTEGER)
  {
    SQInteger i1 = sqInteger(o1), i2 = sqInteger(o2);
    // Only the low six bits of the shift count are used, as shifting by 64 or more is undefined: a
    // count of 65 shifts by 1.
    unsigned sh = unsigned(i2 & 63);
    switch (OPC)
    {
      case BW_AND: setInt(TARGET, i1 & i2); DISPATCH();
      case BW_OR: setInt(TARGET, i1 | i2); DISPATCH();
      case BW_XOR: setInt(TARGET, i1 ^ i2); DISPATCH();
      case BW_SHIFTL: setInt(TARGET, SQInteger(SQUnsignedInteger(i1) << sh)); DISPATCH();
      // Keeps the sign, so -8 >> 1 is -4, whereas the unsigned form below shifts in zeros and
      // gives 9223372036854775804.
      case BW_SHIFTR: setInt(TARGET, i1 >> sh); DISPATCH();
      case BW_USHIFTR: setInt(TARGET, SQInteger(SQUnsignedInteger(i1) >> sh)); DISPATCH();
      default: break;
    }
  }
  SYNC();
  if (!bitwiseOp(OPC, temp_reg, o1, o2))
    THROW();
  TARGET.swap(temp_reg);
  DISPATCH();
}

L_Return:
{
  // The common return: to a script caller, no hook, no generator. It does what returnFrom and leaveFrame
  // do, in the same order.
  SQCallFrame *frame = ci;
  if (__builtin_expect(!(frame->_root | SQBool(uintptr_t(frame->_generator))) && !_debughook, 1))
  {
    SQInteger prevbase = frame->_prevstkbase;
    SQObjectRef *callerstk = stk - prevbase;
    SQInt32 t = frame->_target;
    // A script frame's closure: dropped as Null() would, after the result is stored. A borrowed one is
    // let go first, as the result may overwrite the register that holds it.
    SQClosure *clo = sqClosure(frame->_closure);
    SQInt32 borrowed = frame->_borrowed; // every frame entry sets it anew
    // The record goes back to a null closure without dropping anything, because the call path
    // overwrites this field without releasing what it held.
    setHeader(frame->_closure, OT_NULL);
    frame->_closure._unVal.raw = 0;
    if (t != -1)
    {
      if (OPA != 0xFF)
        callerstk[t] = STK(OPX);
      else
        callerstk[t].Null();
    }
    SQInteger lasttop = _top;
    _callsstacksize--;
    if (__builtin_expect(!borrowed, 0) && --clo->_uiRef == 0)
      sqReleaseObject(clo);
    _stackbase -= prevbase;
    _top = _stackbase + frame->_prevtop;
    ci = frame - 1;
    // Captured registers of the finished frame are detached before the loop below clears them;
    // otherwise closures would read null.
    if (_openouters && _openouters->_valptr >= _stack._vals + _stackbase + prevbase)
      closeOuters(_stack._vals + _stackbase + prevbase);
    if (lasttop > SQInteger(_stack.size()))
      lasttop = SQInteger(_stack.size());
    // The slots the frame used above the caller's top, from the top down; most are null or numbers.
    SQObjectRef *p = _stack._vals + lasttop, *end = _stack._vals + _top;
    while (p > end)
    {
      --p;
      SQObjectType pt = p->_type;
      if (pt == OT_NULL)
        continue;
      // The slot is made null before its reference is dropped, so nothing run by the release can
      // find the old handle there.
      SQObjectValue val = p->_unVal;
      setHeader(*p, OT_NULL);
      p->_unVal.raw = 0;
      sqDropRef(pt, val);
    }
    stk = _stack._vals + _stackbase;
    fn = sqClosure(ci->_closure)->_function;
    ip = ci->_ip;
    DISPATCH();
  }
  // A generator whose body returns is finished and must not be resumed again.
  if (ci->_generator)
    ci->_generator->kill();
  SYNC();
  // True means that the frame just left was this run's root, so the value goes to the caller of
  // execute. When outres is temp_reg itself, clearing it would destroy the result.
  if (returnFrom(OPA, OPX, temp_reg))
  {
    if (&outres != &temp_reg)
    {
      outres = temp_reg;
      temp_reg.Null();
    }
    return true;
  }
  RELOAD();
  DISPATCH();
}

L_LoadNulls:
  for (SQInt32 n = 0; n < OPX; n++)
    STK(OPA + n).Null();
  DISPATCH();

L_LoadRoot:
{
  SQWeakRef *w = sqClosure(ci->_closure)->_root;
  // The closure holds its root table weakly; once that table is gone, the VM's own root table is
  // used.
  if (w && w->_obj._type != OT_NULL)
    TARGET = w->_obj;
  else
    TARGET = _roottable;
  DISPATCH();
}

L_LoadBool:
  setBool(TARGET, OPX != 0);
  DISPATCH();

L_MoveTwo:
  TARGET = STK(OPX);
  STK(OPB) = STK(OPC);
  DISPATCH();

L_Jump:
  ip += OPX;
  DISPATCH();

L_CompareJump:
{
  const SQObjectRef &o1 = STK(OPB), &o2 = STK(OPA);
  bool isfalse;
  // A three-way comparison gives a number rather than a yes or no, so it is left to cmpOp and the
  // truth test below.
  if (o1._type == OT_INTEGER && o2._type == OT_INTEGER && OPC != CMP_3W)
  {
    SQInteger a = sqInteger(o1), b = sqInteger(o2);
    bool r;
    switch (OPC)
    {
      case CMP_G: r = a > b; break;
      case CMP_GE: r = a >= b; break;
      case CMP_L: r = a < b; break;
      default: r = a <= b; break;
    }
    // The jump is taken when the comparison fails; success continues with the next instruction. P
    // is the right operand here, not a target.
    if (!r)
      ip += OPX;
    DISPATCH();
  }
  if ((o1._type & SQOBJECT_NUMERIC) && (o2._type & SQOBJECT_NUMERIC) && OPC != CMP_3W)
  {
    bool r;
    {
      SQInteger c;
      objCmp(o1, o2, c);
      switch (OPC)
      {
        case CMP_G: r = c > 0; break;
        case CMP_GE: r = c >= 0; break;
        case CMP_L: r = c < 0; break;
        default: r = c <= 0; break;
      }
    }
    isfalse = !r;
  }
  else
  {
    SYNC();
    if (!cmpOp(OPC, o1, o2, temp_reg))
      THROW();
    RELOAD();
    TRUTH_FALSE(temp_reg, isfalse);
  }
  if (isfalse)
    ip += OPX;
  DISPATCH();
}

L_JumpIfFalse:
{
  bool isfalse;
  TRUTH_FALSE(STK(OPA), isfalse);
  if (isfalse)
    ip += OPX;
  DISPATCH();
}

L_SetOuter:
{
  // While the variable is open, _valptr points at its live register, so a write here is seen by
  // the function that owns the variable and by every closure sharing it.
  SQOuter *otr = sqOuter(sqClosure(ci->_closure)->_outervalues[OPX]);
  *otr->_valptr = STK(OPB);
  if (OPA != 0xFF)
    TARGET = STK(OPB);
  DISPATCH();
}

L_GetOuter:
{
  SQOuter *otr = sqOuter(sqClosure(ci->_closure)->_outervalues[OPX]);
  TARGET = *otr->_valptr;
  DISPATCH();
}

L_NewObject:
  switch (OPC)
  {
    // W is a size hint for tables and arrays; a table treats a negative one as 0, an array
    // reserves 4 for zero or less.
    case NOT_TABLE: TARGET = SQObjectRef(OT_TABLE, SQTable::create(_ss, OPX > 0 ? OPX : 0)); DISPATCH();
    case NOT_ARRAY:
    {
      SQArray *a = SQArray::create(_ss, 0);
      a->reserve(OPX > 0 ? OPX : 4);
      TARGET = SQObjectRef(OT_ARRAY, a);
      DISPATCH();
    }
    case NOT_CLASS:
      SYNC();
      if (!classOp(temp_reg, OPX))
        THROW();
      RELOAD();
      TARGET.swap(temp_reg);
      DISPATCH();
    default: DISPATCH();
  }

L_AppendArray:
{
  tagSQObject val;
  switch (OPB)
  {
    case AAT_STACK: val = STK(OPX); break;
    case AAT_LITERAL: val = ci->_literals[OPX]; break;
    case AAT_INT: val = sqMakeInteger(OPX); break;
    case AAT_FLOAT:
    {
      int32_t bits = OPX;
      SQFloat f;
      memcpy(&f, &bits, sizeof(f));
      val = sqMakeFloat(f);
      break;
    }
    case AAT_BOOL: val = sqMakeBool(OPX != 0); break;
    default: val = sqMakeInteger(0); break;
  }
  if (STK(OPA)._type != OT_ARRAY)
  {
    raiseError("indexing %s with %s", getTypeNameOf(STK(OPA)), "integer");
    THROW();
  }
  sqArray(STK(OPA))->append(val);
  DISPATCH();
}

L_CompoundArith:
{
  // W packs two register numbers: 0x00030005 means object register 3 and operand register 5.
  SQInteger selfidx = OPX >> 16, opnd = OPX & 0xFFFF;
  // A number in an own table slot or instance field, combined with a number by + - *, is updated in place:
  // the general path would find the same slot and compute the same value.
  const SQObjectRef &self = STK(selfidx), &operand = STK(opnd);
  if ((operand._type & SQOBJECT_NUMERIC) && (OPC == '+' || OPC == '-' || OPC == '*') && !sqIsImmutable(self) &&
      (self._type == OT_TABLE || self._type == OT_INSTANCE))
  {
    tagSQObject *slot = const_cast<tagSQObject *>(ownSlot(self, STK(OPB), fn, _i_));
    // ownSlot may return a method, which lives in the class. The range test admits only the
    // instance's own values, so a write cannot change what other instances see.
    if (slot && (slot->_type & SQOBJECT_NUMERIC) &&
        (self._type == OT_TABLE ||
          (slot >= sqInstance(self)->_values && slot < sqInstance(self)->_values + sqInstance(self)->_nvalues)))
    {
      if (slot->_type == OT_INTEGER && operand._type == OT_INTEGER)
      {
        SQUnsignedInteger a = SQUnsignedInteger(slot->_unVal.nInteger), b = SQUnsignedInteger(operand._unVal.nInteger);
        slot->_unVal.nInteger = SQInteger(OPC == '+' ? a + b : OPC == '-' ? a - b : a * b);
        // Rewriting the header also resets the slot's flags, as storing a fresh integer would.
        sqSetHeaderWord(*slot, sqMakeHeaderWord(OT_INTEGER));
        setInt(TARGET, slot->_unVal.nInteger);
      }
      else
      {
        SQFloat a = toFloat(*slot), b = toFloat(operand);
        SQFloat r = OPC == '+' ? a + b : OPC == '-' ? a - b : a * b;
        sqSetHeaderWord(*slot, sqMakeHeaderWord(OT_FLOAT));
        slot->_unVal.raw = sqFloatPayload(r);
        setFloat(TARGET, r);
      }
      DISPATCH();
    }
  }
  SYNC();
  if (!derefInc(OPC, TARGET, STK(selfidx), STK(OPB), STK(opnd), false, selfidx, (fn->lang_features & LF_NO_PLUS_CONCAT) != 0))
    THROW();
  RELOAD();
  DISPATCH();
}

L_IncrementSlot:
L_PostIncrementSlot:
{
  // An integer in a table slot or an instance field is updated in place.
  const SQObjectRef &self = STK(OPX);
  if (!sqIsImmutable(self) && (self._type == OT_TABLE || self._type == OT_INSTANCE))
  {
    const tagSQObject *found = ownSlot(self, STK(OPB), fn, _i_);
    bool writable = found && found->_type == OT_INTEGER &&
                    (self._type == OT_TABLE ||
                      (found >= sqInstance(self)->_values && found < sqInstance(self)->_values + sqInstance(self)->_nvalues));
    if (writable)
    {
      tagSQObject *slot = const_cast<tagSQObject *>(found);
      SQInteger old = slot->_unVal.nInteger;
      // R is a signed byte, so 0xFF means -1: a slot holding 5 becomes 4. The postfix form then
      // reports 5, the prefix form 4.
      slot->_unVal.nInteger = SQInteger(SQUnsignedInteger(old) + SQUnsignedInteger(SQInteger(int8_t(OPC))));
      setInt(TARGET, Opcode(_i_->op) == Opcode::PostIncrementSlot ? old : slot->_unVal.nInteger);
      DISPATCH();
    }
  }
}
  {
    SQObjectRef incr(SQInteger(int8_t(OPC)));
    SYNC();
    if (!derefInc('+', TARGET, STK(OPX), STK(OPB), incr, Opcode(_i_->op) == Opcode::PostIncrementSlot, OPX,
          (fn->lang_features & LF_NO_PLUS_CONCAT) != 0))
      THROW();
    RELOAD();
    NEXT();
  }

L_IncrementLocal:
{
  SQObjectRef &a = STK(OPX);
  SQInteger step = int8_t(OPC);
  if (a._type == OT_INTEGER)
  {
    a._unVal.nInteger = SQInteger(SQUnsignedInteger(a._unVal.nInteger) + SQUnsignedInteger(step));
    DISPATCH();
  }
  if ((fn->lang_features & LF_NO_PLUS_CONCAT) && a._type == OT_STRING)
  {
    raiseError("'+' cannot be applied to string");
    THROW();
  }
  if (a._type == OT_FLOAT)
  {
    // The step is added as a float and written back to the same register; strings were already
    // turned away above if the function's flags forbid them.
    setFloat(a, SQFloat(step) + sqFloat(a));
    DISPATCH();
  }
  SYNC();
  if (!arithOp('+', temp_reg, a, sqMakeInteger(step)))
    THROW();
  RELOAD();
  STK(OPX).swap(temp_reg);
  DISPATCH();
}

L_PostIncrementLocal:
{
  SQObjectRef &a = STK(OPX);
  SQInteger step = int8_t(OPC);
  if (a._type == OT_INTEGER)
  {
    SQInteger old = a._unVal.nInteger;
    a._unVal.nInteger = SQInteger(SQUnsignedInteger(old) + SQUnsignedInteger(step));
    // The old value is written last, so if P and W name the same register it ends up with the old
    // value.
    setInt(TARGET, old);
    DISPATCH();
  }
  if ((fn->lang_features & LF_NO_PLUS_CONCAT) && a._type == OT_STRING)
  {
    raiseError("'+' cannot be applied to string");
    THROW();
  }
  SYNC();
  if (!localInc('+', TARGET, STK(OPX), sqMakeInteger(step)))
    THROW();
  RELOAD();
  DISPATCH();
}

L_Compare:
{
  const SQObjectRef &o1 = STK(OPB), &o2 = STK(OPX);
  if (o1._type == OT_INTEGER && o2._type == OT_INTEGER && OPC != CMP_3W)
  {
    SQInteger a = sqInteger(o1), b = sqInteger(o2);
    bool r;
    switch (OPC)
    {
      case CMP_G: r = a > b; break;
      case CMP_GE: r = a >= b; break;
      case CMP_L: r = a < b; break;
      case CMP_LE: r = a <= b; break;
      default: raiseError("internal vm error compare op failed"); THROW();
    }
    setBool(TARGET, r);
    DISPATCH();
  }
  SYNC();
  if (!cmpOp(OPC, o1, o2, temp_reg))
    THROW();
  RELOAD();
  TARGET.swap(temp_reg);
  DISPATCH();
}

L_Exists:
{
  SYNC();
  // Absence is an answer here, not an error, and methods that belong to the type itself do not
  // count. The value found is not used.
  bool found = get(STK(OPX), STK(OPB), temp_reg, GET_FLAG_NO_ERROR | GET_FLAG_NO_TYPE_METHODS, SELF_INDEX_NONE);
  RELOAD();
  setBool(TARGET, found);
  DISPATCH();
}

L_InstanceOf:
{
  const SQObjectRef &cls = STK(OPX), &val = STK(OPB);
  if (cls._type != OT_CLASS)
  {
    raiseError("cannot apply instanceof between a %s and a %s", getTypeNameOf(cls), getTypeNameOf(val));
    THROW();
  }
  // A value that is not an instance gives false; only a right-hand side that is not a class is an
  // error.
  setBool(TARGET, val._type == OT_INSTANCE && sqInstance(val)->instanceOf(sqClass(cls)));
  DISPATCH();
}

L_And:
{
  bool isfalse;
  TRUTH_FALSE(STK(OPB), isfalse);
  if (isfalse)
  {
    // The result is the deciding operand itself, not a boolean. If it does not decide, the target
    // is left alone and the following code evaluates the right-hand side. Or works the same way
    // with the test reversed.
    TARGET = STK(OPB);
    ip += OPX;
  }
  DISPATCH();
}

L_Or:
{
  bool isfalse;
  TRUTH_FALSE(STK(OPB), isfalse);
  if (!isfalse)
  {
    TARGET = STK(OPB);
    ip += OPX;
  }
  DISPATCH();
}

L_Negate:
{
  const SQObjectRef &o = STK(OPX);
  if (o._type == OT_INTEGER)
  {
    // Subtracting as unsigned gives the smallest integer back unchanged, since its positive
    // counterpart does not fit.
    setInt(TARGET, SQInteger(0 - SQUnsignedInteger(sqInteger(o))));
    DISPATCH();
  }
  if (o._type == OT_FLOAT)
  {
    setFloat(TARGET, -sqFloat(o));
    DISPATCH();
  }
  SYNC();
  if (!negOp(temp_reg, o))
    THROW();
  RELOAD();
  TARGET.swap(temp_reg);
  DISPATCH();
}

L_Not:
{
  bool isfalse;
  TRUTH_FALSE(STK(OPX), isfalse);
  setBool(TARGET, isfalse);
  DISPATCH();
}

L_BitNot:
  if (STK(OPX)._type == OT_INTEGER)
  {
    setInt(TARGET, ~sqInteger(STK(OPX)));
    DISPATCH();
  }
  raiseError("attempt to perform a bitwise op on a %s", getTypeNameOf(STK(OPX)));
  THROW();

L_MakeClosure:
  SYNC();
  if (!closureOp(temp_reg, sqFuncProto(fn->_functions[OPX])))
    THROW();
  TARGET.swap(temp_reg);
  DISPATCH();

L_Yield:
{
  SQGenerator *gen = ci->_generator;
  if (!gen)
  {
    raiseError("trying to yield a '%s',only genenerator can be yielded", getTypeName(OT_GENERATOR));
    THROW();
  }
  SQInteger a = OPA, x = OPX, slots = OPB;
  bool hasval = a != 0xFF;
  // The value waits in temp_reg while gen->yield deals with the frame's slots, then returns to its
  // register, where returnFrom reads it.
  if (hasval)
    temp_reg = STK(x);
  // Captured variables must be detached before the frame's registers leave the stack.
  if (_openouters)
    closeOuters(&_stack._vals[_stackbase]);
  SYNC();
  if (!gen->yield(this, slots))
    THROW();
  // The suspended frame takes its traps with it; resuming adds the same number again.
  traps -= ci->_etraps;
  if (hasval)
    STK(x).swap(temp_reg);
  SYNC();
  if (returnFrom(a, hasval ? x : 0, temp_reg))
  {
    if (&outres != &temp_reg)
    {
      outres = temp_reg;
      temp_reg.Null();
    }
    return true;
  }
  RELOAD();
  DISPATCH();
}

L_Resume:
{
  SQObjectRef g(STK(OPX));
  if (g._type != OT_GENERATOR)
  {
    raiseError("trying to resume a '%s',only genenerator can be resumed", getTypeNameOf(g));
    THROW();
  }
  SYNC();
  if (!sqGenerator(g)->resume(this, TARGET))
    THROW();
  // ci is now the generator's frame, so its saved traps become reachable in this run.
  traps += ci->_etraps;
  RELOAD();
  NEXT();
}

L_ForEach:
{
  SQInteger jump;
  SQCallFrame *fci = ci;
  SQObjectRef container(STK(OPA));
  SQInteger b = OPB, exitpos = OPX;
  SYNC();
  if (!forEachNext(container, STK(b), STK(b + 1), STK(b + 2), exitpos, jump))
    THROW();
  // If the frame is unchanged, the step is complete and jump is applied to the stored position. A
  // changed frame means that a generator was entered, so its traps are counted and its own code
  // continues.
  if (ci == fci)
    ci->_ip += jump;
  else
    traps += ci->_etraps;
  RELOAD();
  NEXT();
}

L_PostForEach:
{
  const SQObjectRef &g = STK(OPA);
  // The offset counts from this instruction itself: with W 4 at instruction 10, ip is 11 and the
  // loop is left for 14.
  if (g._type == OT_GENERATOR && sqGenerator(g)->_state == GEN_DEAD)
    ip += OPX - 1;
  DISPATCH();
}

L_Clone:
  SYNC();
  if (!clone(STK(OPX), temp_reg))
    THROW();
  RELOAD();
  TARGET.swap(temp_reg);
  DISPATCH();

L_TypeOf:
  SYNC();
  if (!typeOf(STK(OPX), temp_reg))
    THROW();
  RELOAD();
  TARGET.swap(temp_reg);
  DISPATCH();

L_EnterTry:
  // Saves what unwinding must restore: base, top, the handler's position and the register for the
  // error. The trap stack, this run's count and the frame's count have to change together, here
  // and wherever a trap is removed.
  _etraps.push_back(SQErrorTrap(_stackbase, _top, ip + OPX, OPA));
  traps++;
  ci->_etraps++;
  DISPATCH();

L_LeaveTry:
  // A count beyond the frame's own traps would pop traps of other frames.
  for (SQInteger n = 0; n < OPA && ci->_etraps > 0; n++)
  {
    _etraps.pop_back();
    traps--;
    ci->_etraps--;
  }
  DISPATCH();

L_Throw:
  raiseErrorObject(STK(OPA));
  THROW();

L_NewMember:
  SYNC();
  // P is a set of flags here, not a target register.
  if (!newMember(STK(OPX), STK(OPB), STK(OPC), (OPA & NEW_SLOT_STATIC_FLAG) != 0, false))
    THROW();
  RELOAD();
  DISPATCH();

L_GetBase:
{
  SQClass *base = sqClosure(ci->_closure)->_base;
  if (base)
    TARGET = SQObjectRef(OT_CLASS, base);
  else
    TARGET.Null();
  DISPATCH();
}

L_CloseOuters:
  // Detaches captured variables from register W upward and leaves lower ones open.
  if (_openouters)
    closeOuters(&STK(OPX));
  DISPATCH();

L_CoalesceJump:
  if (STK(OPB)._type != OT_NULL)
  {
    // A value other than null is kept and the jump skips the alternative; null continues into the
    // code that computes it.
    TARGET = STK(OPB);
    ip += OPX;
  }
  DISPATCH();

L_LoadCallee:
  TARGET = ci->_closure;
  DISPATCH();

  // ---- internal forms (sqinternalops.h): the pair's second instruction handles what these leave ----

L_LoadIntCompareJump:
{
  SQInteger k = SQInteger(OPX);
  // The constant is stored before the operand is tested, because for a non-integer ip still points
  // at the CompareJump, which then runs normally and reads it.
  setInt(TARGET, k);
  const SQInstruction *cj = ip;
  const SQObjectRef &o1 = STK(cj->Q);
  if (o1._type == OT_INTEGER)
  {
    SQInteger a = sqInteger(o1);
    bool r;
    switch (cj->R)
    {
      case CMP_G: r = a > k; break;
      case CMP_GE: r = a >= k; break;
      case CMP_L: r = a < k; break;
      // Any code other than the three above counts as less-or-equal, so this form must not be
      // paired with a three-way comparison.
      default: r = a <= k; break;
    }
    ip = cj + 1;
    if (!r)
      ip += cj->W;
  }
  DISPATCH();
}

L_LoadIntLess:
{
  SQInteger k = SQInteger(OPX);
  setInt(TARGET, k);
  const SQInstruction *cj = ip;
  const SQObjectRef &o1 = STK(cj->Q);
  if (o1._type == OT_INTEGER)
  {
    ip = cj + 1;
    // With a constant of 10 and a register holding 12, the test fails and W is added from the
    // instruction after the CompareJump, just as the separate pair would do.
    if (!(sqInteger(o1) < k))
      ip += cj->W;
  }
  DISPATCH();
}

// LoadInt t, K then t = r + t or t = r - t: one write of t when r is an integer.
#define INT_ARITH(OP) \
  do \
  { \
    const SQObjectRef &o1 = STK(ip->Q); \
    if (o1._type == OT_INTEGER) \
    { \
      setInt(TARGET, SQInteger(SQUnsignedInteger(sqInteger(o1)) OP SQUnsignedInteger(SQInteger(OPX)))); \
      ip++; \
      DISPATCH(); \
    } \
    setInt(TARGET, SQInteger(OPX)); \
    DISPATCH(); \
  } while (0)

// When the operand is not an integer, the constant is loaded and the plain Add that follows does
// the work; the subtracting form relies on its Subtract likewise.
L_AddInt:
  INT_ARITH(+);
L_SubtractInt:
  INT_ARITH(-);

L_LoadCalleeMove:
{
  // The frame's closure is always a closure (read word by word: the call wrote it just before).
  SQObjectType oldType = TARGET._type;
  SQObjectValue oldVal = TARGET._unVal;
  SQClosure *self = sqClosure(ci->_closure);
  // The new reference is taken before the old target is dropped, because both may be the same
  // closure.
  self->_uiRef++;
  sqSetHeaderWord(TARGET, sqHeaderWord(ci->_closure));
  TARGET._unVal.pClosure = self;
  sqDropRef(oldType, oldVal);
  STK(ip->P) = STK(ip->W);
  ip++;
  DISPATCH();
}

L_MoveJumpReturn:
  TARGET = STK(OPX);
  // ip stands at the Jump here. With that at instruction 11 and W 5, it becomes 17, the same place
  // the Jump itself would reach.
  ip += 1 + ip->W;
  // L_Return reads its operands through _i_, so this must point at the Return before control goes
  // there.
  _i_ = ip++;
  goto L_Return;

L_MoveEarlyReturn:
  TARGET = STK(OPX);
  // A frame entered by a call (not reused by a tail call) wrote nothing above the Move's target and its
  // parameters on the way here: the slots above them are null since the call, so the return that
  // follows need not clear them. Hooks and generator or root frames take the full return.
  if (ci->_ncalls == 1 && !(ci->_root | SQBool(uintptr_t(ci->_generator))) && !_debughook)
  {
    // With base 40, target register 6 and three parameters this gives 47, so a top of 60 is
    // lowered and the slots from 47 up are not visited.
    SQInteger used = _stackbase + (SQInteger(OPA) + 1 > fn->_nparameters ? SQInteger(OPA) + 1 : fn->_nparameters);
    if (used < _top)
      _top = used;
  }
  ip += 1 + ip->W;
  _i_ = ip++;
  goto L_Return;

L_JumpReturn:
  ip += OPX;
  _i_ = ip++;
  goto L_Return;

L_LoadIntArith:
{
  SQInteger k = SQInteger(OPX);
  setInt(TARGET, k);
  const SQInstruction *ar = ip;
  const SQObjectRef &o1 = STK(ar->Q);
  if (o1._type == OT_INTEGER)
  {
    SQUnsignedInteger a = SQUnsignedInteger(sqInteger(o1)), b = SQUnsignedInteger(k);
    // Anything but Add is taken as a subtraction, so the pair's second instruction must be one of
    // the two. The result register may differ from the one that received the constant.
    setInt(STK(ar->P), SQInteger(ar->op == uint8_t(Opcode::Add) ? a + b : a - b));
    ip = ar + 1;
  }
  DISPATCH();
}

L_PostIncrementJump:
{
  SQObjectRef &a = STK(OPX);
  if (a._type != OT_INTEGER)
    goto L_PostIncrementLocal;
  SQInteger old = a._unVal.nInteger;
  a._unVal.nInteger = SQInteger(SQUnsignedInteger(old) + SQUnsignedInteger(SQInteger(int8_t(OPC))));
  setInt(TARGET, old);
  // Skips the Jump instruction and applies its offset in one step.
  ip += 1 + ip->W;
  DISPATCH();
}

L_LoopStepLess:
{
  SQObjectRef &a = STK(OPX);
  if (a._type != OT_INTEGER)
    goto L_PostIncrementLocal;
  SQInteger v = SQInteger(SQUnsignedInteger(a._unVal.nInteger) + SQUnsignedInteger(SQInteger(int8_t(OPC))));
  a._unVal.nInteger = v;
  // The discarded old value goes to the register the test's LoadInt overwrites at once.
  const SQInstruction *ld = ip + 1 + ip->W;
  SQInteger k = SQInteger(ld->W);
  // The loaded constant and the discarded old value must share this register, and the test must
  // read the counter itself, as v is compared without looking at its operand.
  setInt(TARGET, k);
  ip = ld + 2;
  // For a limit of 10 and step 1, a counter of 8 becomes 9 and goes on after the test; 9 becomes
  // 10 and takes the test's jump.
  if (!(v < k))
    ip += ld[1].W;
  DISPATCH();
}

L_LoopStep:
{
  SQObjectRef &a = STK(OPX);
  if (a._type != OT_INTEGER)
    goto L_PostIncrementLocal;
  SQInteger old = a._unVal.nInteger;
  a._unVal.nInteger = SQInteger(SQUnsignedInteger(old) + SQUnsignedInteger(SQInteger(int8_t(OPC))));
  setInt(TARGET, old);
  // The jump's target: LoadInt t, K then CompareJump of a register with t.
  const SQInstruction *ld = ip + 1 + ip->W, *cj = ld + 1;
  SQInteger k = SQInteger(ld->W);
  setInt(STK(ld->P), k);
  // The tested register need not be the counter, so it is read after the increment and the load.
  // If it is not an integer, ip stays at the CompareJump, which handles it.
  const SQObjectRef &o1 = STK(cj->Q);
  ip = cj;
  if (o1._type == OT_INTEGER)
  {
    SQInteger v = sqInteger(o1);
    bool r;
    switch (cj->R)
    {
      case CMP_G: r = v > k; break;
      case CMP_GE: r = v >= k; break;
      case CMP_L: r = v < k; break;
      default: r = v <= k; break;
    }
    ip = cj + 1;
    if (!r)
      ip += cj->W;
  }
  DISPATCH();
}
}

exception_trap:
{
  // Keeps the error in a local, because handlers and hooks called during unwinding may change
  // _lasterror; it is put back before returning.
  SQObjectRef currerror = _lasterror;
  SQInteger last_top = _top;
  // The handler normally hears only of errors that no trap of this run will catch and that the
  // caller wants raised; the shared notify setting reports caught ones as well.
  if ((_ss->_notifyallexceptions || (!traps && raiseerror)) && currerror._type != OT_NULL)
    callErrorHandler(currerror);
  while (ci)
  {
    if (ci->_etraps > 0)
    {
      SQErrorTrap et = _etraps.top();
      // Execution continues at the catch code with the base and top recorded on entry to the try,
      // and the error is placed in the register chosen there.
      ci->_ip = et._ip;
      _top = et._stacksize;
      _stackbase = et._stackbase;
      _stack._vals[_stackbase + et._extarget] = currerror;
      _etraps.pop_back();
      traps--;
      ci->_etraps--;
      // The loop below includes its starting index, so the bound is the last slot rather than the
      // size. Clearing down to the restored top drops what the abandoned calls left behind.
      if (last_top >= SQInteger(_stack.size()))
        last_top = SQInteger(_stack.size()) - 1;
      while (last_top >= _top)
        _stack._vals[last_top--].Null();
      goto exec_loop;
    }
    if (_debughook)
      for (SQInt32 i = 0; i < ci->_ncalls; i++)
        callDebugHook('r');
    if (ci->_generator)
      ci->_generator->kill();
    // Read before leaveFrame, which changes ci.
    bool mustbreak = ci->_root;
    leaveFrame();
    if (mustbreak)
      break;
  }
  _lasterror = currerror;
  return false;
}
}
