// The script thread: value stack, call frames, error traps, and the interpreter entry points.
#pragma once

#include "lorrow/sqobject.h"
#include "lorrow/sqopcodes.h"

struct SQFunctionProto;
struct SQGenerator;

constexpr SQInteger MAX_NATIVE_CALLS = 100;
constexpr SQInteger MIN_STACK_OVERHEAD = 15;
constexpr SQInteger STACK_GROW_OVERHEAD = 60;
constexpr SQInteger SELF_INDEX_NONE = 666;
// Recursion limits: a runaway script fails with "stack overflow" in bounded memory (16 bytes a slot,
// one frame record a call). Tail calls reuse their frame and are not limited.
constexpr SQInteger MAX_STACK_SLOTS = 1000000;
constexpr SQInteger MAX_CALL_DEPTH = 200000;
// Room past the limits for the error handler that reports an overflow.
constexpr SQInteger OVERFLOW_HANDLER_SLOTS = 10000;
constexpr SQInteger OVERFLOW_HANDLER_FRAMES = 200;

// Flags of SQVM::get.
enum SQGetFlags : SQInteger
{
  GET_FLAG_RAW = 0x1,
  GET_FLAG_NO_ERROR = 0x2,
  GET_FLAG_NO_TYPE_METHODS = 0x4,
};

enum SQFallback
{
  FALLBACK_OK = 0,
  FALLBACK_NO_MATCH = 1,
  FALLBACK_ERROR = 2,
};

enum SQExecMode
{
  EXEC_CALL = 0,
  EXEC_RESUME_GENERATOR = 1,
  EXEC_RESUME_VM = 2,
  EXEC_RESUME_VM_THROW = 3,
};

enum SQCmpKind
{
  CMP_GT = 0,
  CMP_GE_K = 2,
  CMP_LT = 3,
  CMP_LE_K = 4,
  CMP_3WAY = 5,
};

// A frame record above the call stack's size always holds a null closure (frames leave through
// leaveFrame or the interpreter's return, which drop it). Fields set together on a call sit together.
// A borrowed closure carries no reference of the frame's own: the caller's register below the arguments
// holds it for the whole call (no open outer can reach that register), so leaving drops nothing.
struct SQCallFrame
{
  const SQInstruction *_ip = nullptr;
  SQObjectRef *_literals = nullptr;
  SQObjectRef _closure;
  SQGenerator *_generator = nullptr;
  SQBool _root = SQFalse;
  SQInt32 _etraps = 0;
  SQInt32 _ncalls = 0;
  SQInt32 _prevstkbase = 0;
  SQInt32 _prevtop = 0;
  SQInt32 _target = -1;
  SQInt32 _borrowed = 0;
};

struct SQErrorTrap
{
  SQInteger _stackbase = 0;
  SQInteger _stacksize = 0;
  const SQInstruction *_ip = nullptr;
  SQInteger _extarget = 0;

  SQErrorTrap() {}
  SQErrorTrap(SQInteger stackbase, SQInteger stacksize, const SQInstruction *ip, SQInteger extarget) :
    _stackbase(stackbase), _stacksize(stacksize), _ip(ip), _extarget(extarget)
  {}
};

enum SQGeneratorState : SQInt32
{
  GEN_RUNNING = 0,
  GEN_SUSPENDED = 1,
  GEN_DEAD = 2,
};

struct SQGenerator : public SQCollectable
{
  SQObjectRef _closure;
  SQVector<SQObjectRef> _stack;
  SQCallFrame _ci;
  SQVector<SQErrorTrap> _etraps;
  SQGeneratorState _state = GEN_RUNNING;

  static SQGenerator *create(SQSharedState *ss, SQClosure *closure);
  bool yield(SQVM *v, SQInteger target);
  bool resume(SQVM *v, SQObjectRef &dest);
  void kill()
  {
    _state = GEN_DEAD;
    _stack.resize(0);
    _closure.Null();
  }
  void release() override;
  SQObjectType getType() override { return OT_GENERATOR; }
  void mark(SQGCMarker &m) override;
  void finalize() override
  {
    _stack.resize(0);
    _closure.Null();
  }

private:
  SQGenerator(SQSharedState *ss, SQClosure *closure);
  ~SQGenerator() override;
};

struct SQVM : public SQCollectable
{
  SQVector<SQObjectRef> _stack;
  SQInteger _top = 0;
  SQInteger _stackbase = 0;
  SQOuter *_openouters = nullptr;
  SQObjectRef _roottable;
  SQObjectRef _lasterror;
  SQObjectRef _errorhandler;
  bool _debughook = false;
  SQDebugHook _debughook_native = nullptr;
  SQObjectRef _debughook_closure;
  SQInteger _inheritedword1 = -1;
  SQInteger _vmword = 0;
  SQObjectRef temp_reg;
  SQCallFrame *_callsstack = nullptr;
  SQInteger _callsstacksize = 0;
  SQInteger _alloccallsstacksize = 0;
  SQVector<SQCallFrame> _callstackdata;
  SQVector<SQErrorTrap> _etraps;
  SQCallFrame *ci = nullptr;
  SQUserPointer _foreignptr = nullptr;
  SQSharedState *_ss;
  SQInteger _nnativecalls = 0;
  SQInteger _nmetamethodscall = 0;
  SQReleaseHook _releasehook = nullptr;
  SQBool _suspended = SQFalse;
  SQBool _suspended_root = SQFalse;
  SQInteger _suspended_target = -1;
  SQInteger _suspended_traps = -1;
  SQCompileHook _compilehook = nullptr;
  SQVector<SQChar *> _hostbuffers;
  SQInt32 _allocatedbytes = 0;
  // Set while a native runs that the interpreter's call instruction entered: only such a native may
  // tail-call or suspend.
  bool _nativespecialok = false;
  // Current recursion limits; raised while the error handler runs.
  SQInteger _stacklimit = MAX_STACK_SLOTS;
  SQInteger _calllimit = MAX_CALL_DEPTH;

  explicit SQVM(SQSharedState *ss);
  ~SQVM() override;
  bool init(SQVM *friendvm, SQInteger stacksize);
  void release() override;
  SQObjectType getType() override { return OT_THREAD; }
  void mark(SQGCMarker &m) override;
  void finalize() override;

  // ---- value stack ----
  void push(const tagSQObject &o) { _stack._vals[_top++] = o; }
  void pushNull() { _stack._vals[_top++].Null(); }
  void pop() { _stack._vals[--_top].Null(); }
  void pop(SQInteger n)
  {
    for (SQInteger i = 0; i < n; i++)
      _stack._vals[--_top].Null();
  }
  SQObjectRef &popGet() { return _stack._vals[--_top]; }
  SQObjectRef &topValue() { return _stack._vals[_top - 1]; }
  SQObjectRef &getFromTop(SQInteger n) { return _stack._vals[_top + n]; }
  SQObjectRef &getAt(SQInteger n) { return _stack._vals[n]; }
  void remove(SQInteger n);
  // Interface position: negative from the top, positive from the frame base.
  SQObjectRef &stackAt(SQInteger idx) { return idx >= 0 ? _stack._vals[idx + _stackbase - 1] : _stack._vals[_top + idx]; }

  // ---- frames and outers ----
  bool enterFrame(SQInteger newbase, SQInteger newtop, bool tailcall);
  void leaveFrame();
  // Makes the frame's closure null, dropping its reference unless it was borrowed.
  static void dropFrameClosure(SQCallFrame *f)
  {
    if (f->_borrowed)
    {
      f->_borrowed = 0;
      sqSetHeaderWord(f->_closure, sqMakeHeaderWord(OT_NULL));
      f->_closure._unVal.raw = 0;
    }
    else
      f->_closure.Null();
  }
  bool growCallStack();
  // Resizes the value stack to NEWSIZE slots; fails with a script error past the limit or inside a metamethod.
  bool growStack(SQInteger newsize);
  void relocateOuters();
  void closeOuters(SQObjectRef *stackindex);
  void findOuter(SQObjectRef &target, SQObjectRef *stackindex);

  // ---- the interpreter and calls ----
  bool execute(SQObjectRef &closure, SQInteger nargs, SQInteger stackbase, SQObjectRef &outres, SQBool raiseerror,
    SQExecMode et = EXEC_CALL);
  bool startCall(SQClosure *closure, SQInteger target, SQInteger nargs, SQInteger stackbase, bool tailcall);
  bool returnFrom(SQInteger a, SQInteger x, SQObjectRef &retval);
  bool call(SQObjectRef &closure, SQInteger nparams, SQInteger stackbase, SQObjectRef &outres, SQBool raiseerror);
  bool callNative(SQNativeClosure *nclosure, SQInteger nargs, SQInteger newbase, SQObjectRef &retval, SQInt32 target,
    bool &suspend, bool &tailcall, bool fromexec = false);
  bool callMetaMethod(SQObjectRef &closure, SQMetaMethod mm, SQInteger nparams, SQObjectRef &outres);
  bool createClassInstance(SQClass *theclass, SQObjectRef &inst, SQObjectRef &constructor);
  bool tailCall(SQClosure *closure, SQInteger firstparam, SQInteger nparams);
  bool closureOp(SQObjectRef &target, SQFunctionProto *func);
  bool classOp(SQObjectRef &target, SQInteger base);
  SQInteger suspend();

  // ---- arithmetic, comparison, conversion ----
  bool arithOp(SQInteger op, SQObjectRef &trg, const tagSQObject &o1, const tagSQObject &o2);
  bool concat(const tagSQObject &str, const tagSQObject &obj, SQObjectRef &dest);
  bool arithMetaMethod(SQInteger op, const tagSQObject &o1, const tagSQObject &o2, SQObjectRef &dest);
  bool bitwiseOp(SQInteger op, SQObjectRef &trg, const tagSQObject &o1, const tagSQObject &o2);
  bool negOp(SQObjectRef &trg, const tagSQObject &o1);
  static bool isEqual(const tagSQObject &o1, const tagSQObject &o2, bool &res);
  bool objCmp(const tagSQObject &o1, const tagSQObject &o2, SQInteger &res);
  bool cmpOp(SQInteger op, const tagSQObject &o1, const tagSQObject &o2, SQObjectRef &res);
  static bool isFalse(const tagSQObject &o);
  static SQInteger truthKind(const tagSQObject &o);
  bool toString(const tagSQObject &o, SQObjectRef &res);
  bool typeOf(const tagSQObject &obj1, SQObjectRef &dest);

  // ---- slots ----
  bool get(const tagSQObject &self, const tagSQObject &key, SQObjectRef &dest, SQInteger getflags, SQInteger selfidx);
  bool set(const tagSQObject &self, const tagSQObject &key, const tagSQObject &val, SQInteger selfidx);
  bool newSlot(const tagSQObject &self, const tagSQObject &key, const tagSQObject &val, bool bstatic);
  bool deleteSlot(const tagSQObject &self, const tagSQObject &key, SQObjectRef &res);
  bool newMember(const tagSQObject &self, const tagSQObject &key, const tagSQObject &val, bool bstatic, bool raw);
  bool clone(const tagSQObject &self, SQObjectRef &target);
  SQFallback fallbackGet(const tagSQObject &self, const tagSQObject &key, SQObjectRef &dest);
  SQFallback fallbackSet(const tagSQObject &self, const tagSQObject &key, const tagSQObject &val);
  SQFallback callSlotMetaMethod(SQObjectRef &closure, const tagSQObject *args, int nargs, SQObjectRef &dest);
  bool getDefaultDelegateSlot(const tagSQObject &self, const tagSQObject &key, SQObjectRef &dest);
  // noconcat: the running function refuses '+' on strings.
  bool derefInc(SQInteger op, SQObjectRef &target, const tagSQObject &self, const tagSQObject &key, const tagSQObject &incr,
    bool postfix, SQInteger selfidx, bool noconcat = false);
  bool localInc(SQInteger op, SQObjectRef &target, SQObjectRef &a, const tagSQObject &incr);

  // ---- iteration ----
  bool forEachNext(const tagSQObject &o, SQObjectRef &refkey, SQObjectRef &outval, SQObjectRef &refpos, SQInteger exitpos,
    SQInteger &jump);

  // ---- errors and hooks ----
  void raiseError(const SQChar *fmt, ...);
  void raiseErrorObject(const tagSQObject &desc);
  void raiseIdxError(const tagSQObject &o);
  void raiseCompareError(const tagSQObject &o1, const tagSQObject &o2);
  void raiseParamTypeError(SQInteger nparam, SQInteger typemask, SQInteger type);
  SQString *printObjVal(const tagSQObject &o);
  void callDebugHook(SQInteger type, SQInteger forcedline = 0);
  void callErrorHandler(const tagSQObject &e);
  SQInteger getVarTrace(const tagSQObject *container, const tagSQObject *key, SQChar *buf, SQInteger bufsize);

  // Host-granted room above the top (sq_reservestack).
  bool reserveStack(SQInteger n);

  SQSharedState *ss() const { return _ss; }
};

// Weak reference to the VM's root table (null without one); the caller takes its own reference.
SQWeakRef *sqRootWeakRef(SQVM *v);

// Default delegate of a value's kind, or null.
SQTable *sqDefaultDelegateOf(SQSharedState *ss, const tagSQObject &o);

// Returns from sq_ functions on failure: sets the last error and answers SQ_ERROR.
inline SQRESULT sq_aux_error(SQVM *v, const SQChar *msg) { return sq_throwerror(v, msg); }

namespace sqmemtrace
{
void reset_statistics_for_current_vm(SQVM *vm);
void reset_all();
void dump_statistics_for_current_vm(SQVM *vm);
void dump_all();
} // namespace sqmemtrace

#include "lorrow/sqvmframes.h"
