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
  // The same where the comparison is "less than".
  IOP_LOADINT_LESS,
  // LoadInt t, K followed by Add or Subtract of a register and t.
  IOP_LOADINT_ARITH,
  // PostIncrementLocal followed by Jump (the step of a counting loop).
  IOP_POSTINCREMENT_JUMP,
  // PostIncrementLocal followed by a Jump back to a LoadInt+CompareJump pair: the whole step and test of
  // a counting loop.
  IOP_LOOP_STEP,
  // The same where the step's result register is the test's t, the test compares the stepped register
  // and the comparison is "less than": for (local i = 0; i < K; i++).
  IOP_LOOP_STEP_LESS,
  // LoadInt t, K followed by Add or Subtract of a register and t into t.
  IOP_ADD_INT,
  IOP_SUBTRACT_INT,
  // LoadCallee followed by Move (the callee and its "this" of a recursive call).
  IOP_LOADCALLEE_MOVE,
  // Jump to a Return.
  IOP_JUMP_RETURN,
  // Move followed by a Jump to a Return.
  IOP_MOVE_JUMP_RETURN,
  // The same, reached only through earlier instructions that write no register above the Move's target:
  // a frame entered by a call and left here holds nothing in its registers above that one and its
  // parameters, so the return has no slots beyond them to clear.
  IOP_MOVE_EARLY_RETURN,
  IOP_END,
};

// The instruction-set operation an operation byte stands for.
inline uint8_t sqStreamOp(uint8_t op)
{
  switch (op)
  {
    case IOP_LOADINT_COMPAREJUMP:
    case IOP_LOADINT_LESS:
    case IOP_LOADINT_ARITH:
    case IOP_ADD_INT:
    case IOP_SUBTRACT_INT: return uint8_t(Opcode::LoadInt);
    case IOP_LOADCALLEE_MOVE: return uint8_t(Opcode::LoadCallee);
    case IOP_JUMP_RETURN: return uint8_t(Opcode::Jump);
    case IOP_MOVE_JUMP_RETURN:
    case IOP_MOVE_EARLY_RETURN: return uint8_t(Opcode::Move);
    case IOP_POSTINCREMENT_JUMP:
    case IOP_LOOP_STEP:
    case IOP_LOOP_STEP_LESS: return uint8_t(Opcode::PostIncrementLocal);
    default: return op;
  }
}

// Rewrites the prototype's instructions into their internal forms (once; later calls do nothing).
void sqPrepareForVm(SQFunctionProto *f);
