// Instruction listing; reads prototypes only, never changes them.
#include "lorrow/sqdisasm.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqinternalops.h"
#include "lorrow/sqstring.h"
#include "lorrow/sqvm.h"

namespace
{
// Prints a compiled script function as text. sqDisassembleClosure fetches the closure from the VM
// stack and hands its prototype to listProto, which writes a header, then the instructions, then
// calls itself for nested prototypes, so a function is listed before those it contains. The name
// table is indexed by operation number, so its order must follow the numbering of Opcode.
const char *const OPCODE_NAMES[OPCODE_COUNT] = {"LineMark", "LoadLiteral", "LoadInt", "LoadFloat", "LoadTwoLiterals", "TailCall",
  "Call", "PrepareCall", "PrepareCallLiteral", "GetLiteralKey", "Move", "NewSlot", "DeleteSlot", "SetSlot", "GetSlot", "Equal",
  "NotEqual", "Add", "Subtract", "Multiply", "Divide", "Modulo", "Bitwise", "Return", "LoadNulls", "LoadRoot", "LoadBool",
  "MoveTwo", "Jump", "CompareJump", "JumpIfFalse", "SetOuter", "GetOuter", "NewObject", "AppendArray", "CompoundArith",
  "IncrementSlot", "IncrementLocal", "PostIncrementSlot", "PostIncrementLocal", "Compare", "Exists", "InstanceOf", "And", "Or",
  "Negate", "Not", "BitNot", "MakeClosure", "Yield", "Resume", "ForEach", "PostForEach", "Clone", "TypeOf", "EnterTry",
  "LeaveTry", "Throw", "NewMember", "GetBase", "CloseOuters", "CoalesceJump", "NullSafeCall", "LoadCallee"};

// DEF stands in for a name that is not a string, so an unnamed function can still be listed.
const char *text(const SQObjectRef &o, const char *def) { return o._type == OT_STRING ? sqString(o)->_val : def; }

void listProto(const SQFunctionProto *f, FILE *out)
{
  fprintf(out, "function %s (%s) params %d%s stack %d instructions %d\n", text(f->_name, "unknown"),
    text(f->_sourcename, "unknown"), int(f->_nparameters), f->_varparams ? " varargs" : "", int(f->_stacksize),
    int(f->_ninstructions));
  for (SQInteger i = 0; i < f->_ninstructions; i++)
  {
    const SQInstruction &in = f->_instructions[i];
    // W is printed signed because jumps use it as an offset that may be negative.
    fprintf(out, "  %5d  line %4d  %-20s P %3u W %6d Q %3u R %3u\n", int(i), int(f->getLine(&in)),
      sqOpcodeName(sqStreamOp(in.op)), unsigned(in.P), int(in.W), unsigned(in.Q), unsigned(in.R));
  }
  for (SQInteger i = 0; i < f->_nfunctions; i++)
    if (f->_functions[i]._type == OT_FUNCPROTO)
    {
      fprintf(out, "\n");
      listProto(sqFuncProto(f->_functions[i]), out);
    }
}
} // namespace

// The unsigned comparison with OPCODE_COUNT keeps an unknown number from indexing past the name
// table.
const char *sqOpcodeName(unsigned op) { return op < unsigned(OPCODE_COUNT) ? OPCODE_NAMES[op] : "?"; }

bool sqDisassembleClosure(SQVM *v, SQInteger idx, FILE *out)
{
  const SQObjectRef &o = v->stackAt(idx);
  if (o._type != OT_CLOSURE)
    return false;
  listProto(sqClosure(o)->_function, out);
  return true;
}
