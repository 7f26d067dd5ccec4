// Instruction word and operation codes shared by the compiler, the interpreter and the closure stream.
// The numbering and the byte layout are a stored format: never reorder.
#pragma once

#include <stdint.h>

enum class Opcode : uint8_t
{
  LineMark = 0,
  LoadLiteral = 1,
  LoadInt = 2,
  LoadFloat = 3,
  LoadTwoLiterals = 4,
  TailCall = 5,
  Call = 6,
  PrepareCall = 7,
  PrepareCallLiteral = 8,
  GetLiteralKey = 9,
  Move = 10,
  NewSlot = 11,
  DeleteSlot = 12,
  SetSlot = 13,
  GetSlot = 14,
  Equal = 15,
  NotEqual = 16,
  Add = 17,
  Subtract = 18,
  Multiply = 19,
  Divide = 20,
  Modulo = 21,
  Bitwise = 22,
  Return = 23,
  LoadNulls = 24,
  LoadRoot = 25,
  LoadBool = 26,
  MoveTwo = 27,
  Jump = 28,
  CompareJump = 29,
  JumpIfFalse = 30,
  SetOuter = 31,
  GetOuter = 32,
  NewObject = 33,
  AppendArray = 34,
  CompoundArith = 35,
  IncrementSlot = 36,
  IncrementLocal = 37,
  PostIncrementSlot = 38,
  PostIncrementLocal = 39,
  Compare = 40,
  Exists = 41,
  InstanceOf = 42,
  And = 43,
  Or = 44,
  Negate = 45,
  Not = 46,
  BitNot = 47,
  MakeClosure = 48,
  Yield = 49,
  Resume = 50,
  ForEach = 51,
  PostForEach = 52,
  Clone = 53,
  TypeOf = 54,
  EnterTry = 55,
  LeaveTry = 56,
  Throw = 57,
  NewMember = 58,
  GetBase = 59,
  CloseOuters = 60,
  CoalesceJump = 61,
  NullSafeCall = 62,
  LoadCallee = 63,
};

constexpr int OPCODE_COUNT = 64;

// Bitwise sub-codes (R).
enum BitwiseOp : uint8_t
{
  BW_AND = 0,
  BW_OR = 2,
  BW_XOR = 3,
  BW_SHIFTL = 4,
  BW_SHIFTR = 5,
  BW_USHIFTR = 6,
};

// Compare / CompareJump sub-codes (R).
enum CompareOp : uint8_t
{
  CMP_G = 0,
  CMP_GE = 2,
  CMP_L = 3,
  CMP_LE = 4,
  CMP_3W = 5,
};

// NewObject kinds (R).
enum NewObjectKind : uint8_t
{
  NOT_TABLE = 0,
  NOT_ARRAY = 1,
  NOT_CLASS = 2,
};

// AppendArray value kinds (Q).
enum AppendArrayKind : uint8_t
{
  AAT_STACK = 0,
  AAT_LITERAL = 1,
  AAT_INT = 2,
  AAT_FLOAT = 3,
  AAT_BOOL = 4,
};

// GetSlot / GetLiteralKey flag bits (R).
enum GetSlotFlags : uint8_t
{
  OP_GET_FLAG_ALLOW_DEF_DELEGATE = 0x01,
  OP_GET_FLAG_NO_ERROR = 0x02,
  OP_GET_FLAG_KEEP_VAL = 0x04,
};

// NewMember flags (P).
constexpr uint8_t NEW_SLOT_STATIC_FLAG = 0x02;

// 8 bytes, little-endian: W (bytes 0-3), op, P, Q, R.
struct Instruction
{
  int32_t W;
  uint8_t op;
  uint8_t P;
  uint8_t Q;
  uint8_t R;

  Instruction() : W(0), op(0), P(0), Q(0), R(0) {}
  Instruction(Opcode o, uint8_t p = 0, int32_t w = 0, uint8_t q = 0, uint8_t r = 0) : W(w), op(uint8_t(o)), P(p), Q(q), R(r) {}
  Opcode opcode() const { return Opcode(op); }
};
static_assert(sizeof(Instruction) == 8, "instruction word is a stored format");

typedef Instruction SQInstruction;
typedef Instruction SQInstr;
