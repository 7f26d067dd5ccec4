// Function prototypes in one block with their arrays, and the fusion of instruction pairs when a VM first
// runs one. Fusion changes only opcodes: operands, count and jump distances stay as compiled.
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqinternalops.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqvm.h"

#include <stddef.h>
#include <string.h>

// The struct already has room for one instruction, so that one is taken off before the real count
// is added: 1 gives exactly sizeof(SQFunctionProto), 3 gives that plus two instructions.
static SQUnsignedInteger fixedPart(SQInteger ninstructions)
{
  return sizeof(SQFunctionProto) - sizeof(SQInstruction) + SQUnsignedInteger(ninstructions) * sizeof(SQInstruction);
}

// Both create and release size the block with this sum, and release hands it to sq_vm_free, so it
// must cover the same arrays, with the same element types, that create lays out.
SQUnsignedInteger SQFunctionProto::blockSize(SQInteger ninstructions, SQInteger nliterals, SQInteger nparameters,
  SQInteger nfunctions, SQInteger noutervalues, SQInteger nlineinfos, SQInteger nlocalvarinfos, SQInteger ndefaultparams)
{
  SQUnsignedInteger sz = fixedPart(ninstructions);
  // With no instructions the fixed part is one instruction short of the struct, so the whole
  // struct is counted instead; create starts its arrays at the same point in that case.
  if (sz < sizeof(SQFunctionProto))
    sz = sizeof(SQFunctionProto);
  return sz + SQUnsignedInteger(nliterals + nparameters + nfunctions) * sizeof(SQObjectRef) +
         SQUnsignedInteger(noutervalues) * sizeof(SQOuterVar) + SQUnsignedInteger(nlineinfos) * sizeof(SQLineInfo) +
         SQUnsignedInteger(nlocalvarinfos) * sizeof(SQLocalVarInfo) + SQUnsignedInteger(ndefaultparams) * sizeof(SQInteger);
}

SQFunctionProto::SQFunctionProto(SQSharedState *ss) { linkIntoChain(ss); }

SQFunctionProto::~SQFunctionProto() { unlinkFromChain(); }

// Constructs n elements at the cursor and moves it past them. No padding is added between arrays,
// so each one's alignment depends on what was placed before it. With n = 0 the result is just the
// address where the next array starts and must not be read.
template <class T>
static T *placeArray(char *&p, SQInteger n)
{
  T *a = reinterpret_cast<T *>(p);
  for (SQInteger i = 0; i < n; i++)
    new (&a[i]) T();
  p += SQUnsignedInteger(n) * sizeof(T);
  return a;
}

SQFunctionProto *SQFunctionProto::create(SQSharedState *ss, SQUnsignedInteger langFeatures, SQInteger ninstructions,
  SQInteger nliterals, SQInteger nparameters, SQInteger nfunctions, SQInteger noutervalues, SQInteger nlineinfos,
  SQInteger nlocalvarinfos, SQInteger ndefaultparams)
{
  SQUnsignedInteger size = blockSize(ninstructions, nliterals, nparameters, nfunctions, noutervalues, nlineinfos, nlocalvarinfos,
    ndefaultparams);
  void *mem = sq_vm_malloc(ss->_alloc, size);
  SQFunctionProto *f = new (mem) SQFunctionProto(ss);
  f->_alloc = ss->_alloc;
  f->lang_features = langFeatures;
  f->_ninstructions = ninstructions;
  if (ninstructions > 0)
    memset(static_cast<void *>(f->_instructions), 0, SQUnsignedInteger(ninstructions) * sizeof(SQInstruction));
  // The arrays start right behind the last instruction, which lies beyond the struct's own end
  // once there is more than one.
  char *p = static_cast<char *>(mem) + fixedPart(ninstructions);
  if (ninstructions == 0)
    p = static_cast<char *>(mem) + sizeof(SQFunctionProto);
  f->_nliterals = nliterals;
  f->_literals = placeArray<SQObjectRef>(p, nliterals);
  f->_nparameters = nparameters;
  f->_parameters = placeArray<SQObjectRef>(p, nparameters);
  f->_nfunctions = nfunctions;
  f->_functions = placeArray<SQObjectRef>(p, nfunctions);
  f->_noutervalues = noutervalues;
  f->_outervalues = placeArray<SQOuterVar>(p, noutervalues);
  f->_nlineinfos = nlineinfos;
  // Line infos, like the default parameters below, are zeroed instead of constructed, and release
  // runs no destructors for them.
  f->_lineinfos = reinterpret_cast<SQLineInfo *>(p);
  if (nlineinfos > 0)
    memset(p, 0, SQUnsignedInteger(nlineinfos) * sizeof(SQLineInfo));
  p += SQUnsignedInteger(nlineinfos) * sizeof(SQLineInfo);
  f->_nlocalvarinfos = nlocalvarinfos;
  f->_localvarinfos = placeArray<SQLocalVarInfo>(p, nlocalvarinfos);
  f->_ndefaultparams = ndefaultparams;
  f->_defaultparams = reinterpret_cast<SQInteger *>(p);
  if (ndefaultparams > 0)
    memset(p, 0, SQUnsignedInteger(ndefaultparams) * sizeof(SQInteger));
  return f;
}

// One zeroed entry per instruction, and at least one. release works out the freed size from the
// same count, so the two expressions must change together.
SQMemberCache *SQFunctionProto::makeMemberCache()
{
  SQUnsignedInteger n = SQUnsignedInteger(_ninstructions > 0 ? _ninstructions : 1);
  _membercache = static_cast<SQMemberCache *>(sq_vm_malloc(_alloc, n * sizeof(SQMemberCache)));
  memset(static_cast<void *>(_membercache), 0, n * sizeof(SQMemberCache));
  return _membercache;
}

void SQFunctionProto::release()
{
  // The allocator and the block size are read from members, so both are taken into locals before
  // the destructor ends the object's life.
  SQAllocContext *ctx = _alloc;
  if (_membercache)
    sq_vm_free(ctx, _membercache, SQUnsignedInteger(_ninstructions > 0 ? _ninstructions : 1) * sizeof(SQMemberCache));
  SQUnsignedInteger size = blockSize(_ninstructions, _nliterals, _nparameters, _nfunctions, _noutervalues, _nlineinfos,
    _nlocalvarinfos, _ndefaultparams);
  for (SQInteger i = 0; i < _nliterals; i++)
    _literals[i].~SQObjectRef();
  for (SQInteger i = 0; i < _nparameters; i++)
    _parameters[i].~SQObjectRef();
  for (SQInteger i = 0; i < _nfunctions; i++)
    _functions[i].~SQObjectRef();
  for (SQInteger i = 0; i < _noutervalues; i++)
    _outervalues[i].~SQOuterVar();
  for (SQInteger i = 0; i < _nlocalvarinfos; i++)
    _localvarinfos[i].~SQLocalVarInfo();
  // The object was built by placement new in a block from sq_vm_malloc, so the destructor, which
  // unlinks it from the chain, is called by hand and the memory is given back separately.
  this->~SQFunctionProto();
  sq_vm_free(ctx, this, size);
}

void SQFunctionProto::mark(SQGCMarker &m)
{
  for (SQInteger i = 0; i < _nliterals; i++)
    m.mark(_literals[i]);
  for (SQInteger i = 0; i < _nfunctions; i++)
    m.mark(_functions[i]);
}

// Empties the literals but keeps the array and its count, so release can still run the destructors
// over it.
void SQFunctionProto::finalize()
{
  for (SQInteger i = 0; i < _nliterals; i++)
    _literals[i].Null();
}

// Finds the last entry whose _op is below the instruction's index, or the first entry if there is
// none; entries must be sorted by _op. With _op 0, 4, 9, index 5 gives the second entry, while
// index 4 gives the first.
SQInteger SQFunctionProto::getLine(const SQInstruction *curr) const
{
  SQInteger n = _nlineinfos;
  if (n <= 0)
    return 0;
  SQInteger op = SQInteger(curr - _instructions);
  SQInteger low = 0, high = n - 1, mid = 0;
  while (low <= high)
  {
    mid = low + (high - low) / 2;
    SQInteger cop = _lineinfos[mid]._op;
    if (cop > op)
      high = mid - 1;
    else if (cop == op)
      break;
    else
    {
      if (mid < n - 1 && _lineinfos[mid + 1]._op >= op)
        break;
      low = mid + 1;
    }
  }
  // The search may stop on an entry at or past op, also among several with equal _op, so this
  // steps back to one strictly before it.
  while (mid > 0 && _lineinfos[mid]._op >= op)
    mid--;
  return _lineinfos[mid]._line;
}

// Counts only the locals whose range, both ends included, covers nop. With three such locals, nseq
// = 1 skips the first and picks the second. The value found is pushed on v's stack, so the caller
// has to pop it.
const SQChar *SQFunctionProto::getLocal(SQVM *v, SQUnsignedInteger stackbase, SQUnsignedInteger nseq, SQUnsignedInteger nop)
{
  SQUnsignedInteger nvars = SQUnsignedInteger(_nlocalvarinfos);
  if (nvars == 0 || nvars < nseq)
    return nullptr;
  for (SQUnsignedInteger i = 0; i < nvars; i++)
  {
    const SQLocalVarInfo &lvi = _localvarinfos[i];
    if (lvi._start_op <= nop && lvi._end_op >= nop)
    {
      if (nseq == 0)
      {
        v->push(v->_stack[stackbase + lvi._pos]);
        return lvi._name._type == OT_STRING ? sqString(lvi._name)->_val : nullptr;
      }
      nseq--;
    }
  }
  return nullptr;
}

// Equal texts get the same pointer. The list holds pointers to separately allocated copies, so a
// returned name stays put when the list grows.
const SQChar *internSourceName(SQVector<SQChar *> &list, const SQChar *text)
{
  // strcmp and strlen can't take null.
  if (!text)
    text = "";
  for (SQUnsignedInteger i = list.size(); i > 0; i--)
    if (strcmp(list[i - 1], text) == 0)
      return list[i - 1];
  size_t len = strlen(text);
  SQChar *copy = new SQChar[len + 1];
  memcpy(copy, text, len + 1);
  list.push_back(copy);
  return copy;
}

namespace
{
// The instructions that may run before an early return: each writes at most the register named, or none
// (-1), and calls nothing that writes registers of the frame. Others give -2.
SQInteger highestWrite(const SQInstruction &in)
{
  // Earlier passes may already have put a fused opcode here, so the switch goes through sqStreamOp
  // and not the raw op.
  switch (Opcode(sqStreamOp(in.op)))
  {
    case Opcode::LineMark:
    case Opcode::Jump:
    case Opcode::CompareJump:
    case Opcode::JumpIfFalse: return -1;
    case Opcode::LoadLiteral:
    case Opcode::LoadInt:
    case Opcode::LoadFloat:
    case Opcode::LoadBool:
    case Opcode::Move: return in.P;
    // Fills W registers from P upward: P = 3, W = 4 ends at 6.
    case Opcode::LoadNulls: return in.W > 0 ? SQInteger(in.P) + in.W - 1 : -1;
    default: return -2;
  }
}

// Where an instruction can send control besides the next one; false when it sends it nowhere else.
bool jumpTargets(const SQInstruction &in, SQInteger at, SQInteger &t1, SQInteger &t2)
{
  switch (Opcode(sqStreamOp(in.op)))
  {
    case Opcode::Jump:
    case Opcode::CompareJump:
    case Opcode::JumpIfFalse:
    case Opcode::And:
    case Opcode::Or:
    case Opcode::CoalesceJump:
    case Opcode::ForEach:
    case Opcode::PostForEach:
    case Opcode::EnterTry:
      // The distance is given counted from the next instruction and from this one; the caller
      // refuses if either hits, which errs towards the slower opcode.
      t1 = at + 1 + in.W;
      t2 = at + in.W;
      return true;
    default: return false;
  }
}

// Move at `at` (followed by a Jump to a Return): true when only the instructions before it can run before
// it, and none of them writes a register above the Move's target.
bool movesToEarlyReturn(const SQFunctionProto *f, SQInteger at)
{
  const SQInteger limit = f->_instructions[at].P;
  for (SQInteger j = 0; j < at; j++)
  {
    SQInteger w = highestWrite(f->_instructions[j]);
    if (w == -2 || w > limit)
      return false;
  }
  // A jump from the Move or later back to it or before it would let later instructions, whose
  // writes were not checked, run ahead of it. Jumps at 9 with W = -5 give 5 and 4, so a Move at 4
  // is refused.
  for (SQInteger j = at; j < f->_ninstructions; j++)
  {
    SQInteger t1, t2;
    if (jumpTargets(f->_instructions[j], j, t1, t2) && (t1 <= at || t2 <= at))
      return false;
  }
  return true;
}
} // namespace

// The passes build on each other: jumps to returns must be marked before the Moves that precede
// them, and loop steps come last because they look for tests already fused.
void sqPrepareForVm(SQFunctionProto *f)
{
  if (f->_vmprepared)
    return;
  f->_vmprepared = true;
  // -1 stands for functions with variable parameters and for generators, which have no plain
  // count.
  f->_plainargs = !f->_varparams && !f->_bgenerator ? f->_nparameters : -1;
  // A pair is marked on its first instruction only; the second keeps its operands, so a jump
  // straight to it still finds a complete instruction.
  for (SQInteger i = 0; i + 1 < f->_ninstructions; i++)
  {
    SQInstruction &in = f->_instructions[i];
    const SQInstruction &next = f->_instructions[i + 1];
    switch (in.opcode())
    {
      case Opcode::LoadInt:
        // The constant must be the comparison's P operand and Q a different register. LoadInt into
        // 5 followed by CompareJump with P = 5, Q = 2 and CMP_L becomes IOP_LOADINT_LESS.
        if (next.opcode() == Opcode::CompareJump && next.P == in.P && next.Q != in.P && next.R != CMP_3W)
          in.op = next.R == CMP_L ? IOP_LOADINT_LESS : IOP_LOADINT_COMPAREJUMP;
        else if ((next.opcode() == Opcode::Add || next.opcode() == Opcode::Subtract) && next.W == SQInt32(in.P) && next.Q != in.P)
        {
          // If the result goes to another register, the constant's register outlives the pair. If
          // it goes to the same one, the constant is overwritten: LoadInt into 5, then Add with W
          // = 5, Q = 2, P = 5 gives IOP_ADD_INT, and P = 7 gives IOP_LOADINT_ARITH.
          if (next.P != in.P)
            in.op = IOP_LOADINT_ARITH;
          else
            in.op = next.opcode() == Opcode::Add ? IOP_ADD_INT : IOP_SUBTRACT_INT;
        }
        break;
      case Opcode::LoadCallee:
        if (next.opcode() == Opcode::Move && SQInt32(in.P) != next.W)
          in.op = IOP_LOADCALLEE_MOVE;
        break;
      case Opcode::PostIncrementLocal:
        if (next.opcode() == Opcode::Jump)
          in.op = IOP_POSTINCREMENT_JUMP;
        break;
      default: break;
    }
  }
  // A jump that lands on a return returns at once.
  for (SQInteger i = 0; i < f->_ninstructions; i++)
  {
    SQInstruction &in = f->_instructions[i];
    // Jump distances count from the next instruction: a Jump at 6 with W = 3 lands on 10.
    SQInteger target = i + 1 + in.W;
    if (in.opcode() == Opcode::Jump && target >= 0 && target < f->_ninstructions &&
        f->_instructions[target].opcode() == Opcode::Return)
      in.op = IOP_JUMP_RETURN;
  }
  for (SQInteger i = 0; i + 1 < f->_ninstructions; i++)
    if (f->_instructions[i].opcode() == Opcode::Move && f->_instructions[i + 1].op == IOP_JUMP_RETURN)
      f->_instructions[i].op = movesToEarlyReturn(f, i) ? IOP_MOVE_EARLY_RETURN : IOP_MOVE_JUMP_RETURN;
  // A loop step whose jump lands on a fused test runs the test too (the pair there is rewritten above).
  for (SQInteger i = 0; i + 1 < f->_ninstructions; i++)
  {
    SQInstruction &in = f->_instructions[i];
    if (in.op != IOP_POSTINCREMENT_JUMP)
      continue;
    // The Jump sits at i + 1, hence the 2: a step at 20 whose Jump has W = -16 lands on 6.
    SQInteger target = i + 2 + f->_instructions[i + 1].W;
    // The test is itself a pair, so the instruction after the target must exist too.
    if (target < 0 || target + 1 >= f->_ninstructions)
      continue;
    const SQInstruction &ld = f->_instructions[target], &cj = f->_instructions[target + 1];
    // The special form needs the step's P to be the register the test loads its constant into, and
    // the test's Q to be the step's W: P = 5, W = 2 against LoadInt into 5 and Q = 2. A less-than
    // test with other registers still gets IOP_LOOP_STEP.
    if (ld.op == IOP_LOADINT_LESS && in.P == ld.P && cj.Q == in.W && SQInt32(in.P) != in.W)
      in.op = IOP_LOOP_STEP_LESS;
    else if (ld.op == IOP_LOADINT_COMPAREJUMP || ld.op == IOP_LOADINT_LESS)
      in.op = IOP_LOOP_STEP;
  }
}
