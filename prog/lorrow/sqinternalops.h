// Internal instruction forms: pairs of instructions the interpreter runs as one. A prototype is rewritten
// in place before its first run; only the first instruction of a pair changes, and only its operation
// byte, so every jump target, line record, error position and operand stays as compiled. The second
// instruction is left intact: the fused form falls back to it for every case it does not handle itself.
// These operation bytes never reach a stream: the writer maps them back to the instruction set.
#pragma once

#include "lorrow/sqopcodes.h"

struct SQFunctionProto;

enum InternalOp : uint8_t
{
  // LoadInt t, K followed by CompareJump of a register with t.
  IOP_LOADINT_COMPAREJUMP = OPCODE_COUNT,
  // LoadInt t, K followed by Add or Subtract of a register and t.
  IOP_LOADINT_ARITH,
  // PostIncrementLocal followed by Jump (the step of a counting loop).
  IOP_POSTINCREMENT_JUMP,
  IOP_END,
};

// The instruction-set operation an operation byte stands for.
inline uint8_t sqStreamOp(uint8_t op)
{
  switch (op)
  {
    case IOP_LOADINT_COMPAREJUMP:
    case IOP_LOADINT_ARITH: return uint8_t(Opcode::LoadInt);
    case IOP_POSTINCREMENT_JUMP: return uint8_t(Opcode::PostIncrementLocal);
    default: return op;
  }
}

// Rewrites the prototype's instructions into their internal forms (once; later calls do nothing).
void sqPrepareForVm(SQFunctionProto *f);
