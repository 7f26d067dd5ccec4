// Per-function state of the compiler: slots, targets, literals, outers, lines and the instruction list.
#pragma once

#include "lorrow/sqfuncproto.h"

#include <memory>
#include <vector>

// Reports a compile error; it does not return (the compiler unwinds to its entry).
typedef void (*SQFuncStateErrorFunc)(void *target, const SQChar *msg);

// Declares the state the compiler keeps for a function while generating its code. States form a
// tree: a parent owns its children, and a child points back to its parent to resolve outer names.
// Expression code works in pairs, pushTarget() to choose a result register and popTarget() or
// discardTarget() to finish with it, while trimStack() closes a scope of locals. Once the code is
// complete, buildPrototype() turns the state into a prototype.
constexpr SQInteger SQ_MAX_FUNC_STACKSIZE = 256;
// Literal indexes travel in the 32-bit signed operand W, and this bound keeps them in its range.
constexpr SQInteger SQ_MAX_LITERALS = 0x7FFFFFFF;
// End index of a local that a closure has captured.
constexpr SQUnsignedInteger SQ_CAPTURED_END = SQUnsignedInteger(-1);

struct SQFuncState
{
  SQFuncState(SQSharedState *ss, SQFuncState *parent, SQFuncStateErrorFunc efunc, void *ed);
  ~SQFuncState();
  // Children hold a raw pointer to their parent, so a state must stay at one address and is not
  // copied.
  SQFuncState(const SQFuncState &) = delete;
  SQFuncState &operator=(const SQFuncState &) = delete;

  SQFuncState *openChild(SQSharedState *ss);
  void closeChild();

  // ---- slots and targets ----
  SQInteger allocSlot();
  SQInteger pushTarget(SQInteger n = -1);
  SQInteger popTarget();
  SQInteger topTarget() const { return _targetstack.back(); }
  // Counts down from the top: 0 is the same as topTarget(), 1 the target pushed before it. The
  // stack must hold more than n entries.
  SQInteger targetBelowTop(SQInteger n) const { return _targetstack[_targetstack.size() - 1 - size_t(n)]; }
  void discardTarget();
  SQInteger stackSize() const { return SQInteger(_vlocals.size()); }
  bool isNamedLocal(SQInteger pos) const;
  // A position outside _vlocals also counts as a temporary.
  bool isTemp(SQInteger pos) const { return !isNamedLocal(pos); }
  SQInteger declareLocal(const tagSQObject &name, bool assignable = true);
  void declareParameter(const tagSQObject &name);
  SQInteger findLocal(const tagSQObject &name, bool *assignable = nullptr) const;
  SQInteger findOuter(const tagSQObject &name, bool *assignable = nullptr);
  void markCaptured(SQInteger pos);
  SQInteger countCaptured(SQInteger stacksize) const;
  void trimStack(SQInteger n);

  // ---- literals and kept objects ----
  SQInteger literalIndex(const tagSQObject &cons);
  SQInteger literalIndex(SQInteger i) { return literalIndex(sqMakeInteger(i)); }
  SQInteger literalIndex(SQFloat f) { return literalIndex(sqMakeFloat(f)); }
  SQObjectRef internString(const SQChar *s, SQInteger len = -1);
  SQObjectRef newConstTable();

  // ---- code ----
  void addLineInfo(SQInteger line, bool lineop, bool force);
  void emit(SQInstruction i);
  void emit(Opcode op, SQInteger p = 0, SQInteger w = 0, SQInteger q = 0, SQInteger r = 0)
  {
    emit(SQInstruction(op, uint8_t(p), int32_t(w), uint8_t(q), uint8_t(r)));
  }
  void patchInstruction(SQInteger pos, SQInteger p, SQInteger w, SQInteger q, SQInteger r);
  void patchOperand(SQInteger pos, SQInteger opnd, SQInteger val);
  SQInteger instructionCount() const { return SQInteger(_instructions.size()); }
  SQInstruction &lastInstruction() { return _instructions.back(); }

  // New prototype of the function; the caller takes the reference.
  SQFunctionProto *buildPrototype();

  void error(const SQChar *msg);

  struct SlotRecord
  {
    SQObjectRef _name;
    SQUnsignedInteger _start_op = 0;
    // Holds SQ_CAPTURED_END once captured; the true end is computed by trimStack().
    SQUnsignedInteger _end_op = 0;
    SQUnsignedInteger _pos = 0;
    bool _assignable = true;
  };

  SQUnsignedInteger lang_features = 0;
  // An instruction index: a Call at or before it is not turned into a TailCall by emit().
  SQInteger _returnexp = -1;
  // The position in this vector is the register number, so entries are added and removed at the
  // end only.
  std::vector<SlotRecord> _vlocals;
  std::vector<SQInteger> _targetstack;
  // The largest number of slots in use at once; trimming does not lower it.
  SQInteger _stacksize = 0;
  bool _varparams = false;
  bool _bgenerator = false;
  std::vector<SQInteger> _unresolvedbreaks;
  std::vector<SQInteger> _unresolvedcontinues;
  std::vector<SQObjectRef> _functions;
  std::vector<SQObjectRef> _parameters;
  std::vector<SQOuterVar> _outervalues;
  std::vector<SQInstruction> _instructions;
  std::vector<SQLocalVarInfo> _localvarinfos;
  SQObjectRef _literals; // table: value -> index
  SQObjectRef _strings;  // table: objects kept alive while compiling
  SQObjectRef _name;
  SQObjectRef _docstring;
  SQObjectRef _sourcename;
  const SQChar *_sourcename_ptr = nullptr;
  SQInteger _nliterals = 0;
  std::vector<SQLineInfo> _lineinfos;
  SQFuncState *_parent;
  std::vector<SQInteger> _breaktargets;
  std::vector<SQInteger> _continuetargets;
  std::vector<SQInteger> _blockstacksizes;
  std::vector<SQInteger> _defaultparams;
  SQInteger _lastline = 0;
  SQInteger _traps = 0;
  SQInteger _outers = 0;
  // False right after emit() has redirected a result into a Move's destination; the next emit()
  // then appends without folding and sets it again.
  bool _optimization = true;
  SQSharedState *_sharedstate;
  std::vector<std::unique_ptr<SQFuncState>> _childstates;
  SQFuncStateErrorFunc _errfunc;
  void *_errtarget;
};
