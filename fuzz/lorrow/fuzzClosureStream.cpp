// Arbitrary bytes as a closure stream: reading must fail cleanly or yield code that passed verification.
// Verified code without loops or calls (so it ends) is also run.
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqvm.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace
{
// Read position over the fuzz input, handed to readBytes as its user pointer. pos never passes
// size, so size - pos cannot wrap.
struct Input
{
  const uint8_t *data;
  size_t size, pos;
};

SQInteger readBytes(SQUserPointer up, SQUserPointer p, SQInteger n)
{
  Input *in = static_cast<Input *>(up);
  // Near the end the read is short: asked for 8 bytes with 3 left, it copies 3 and returns 3, and
  // the next read returns 0.
  size_t k = in->size - in->pos;
  if (size_t(n) < k)
    k = size_t(n);
  memcpy(p, in->data + in->pos, k);
  in->pos += k;
  return SQInteger(k);
}

// Refuses a negative jump offset and the listed call, resume and foreach opcodes, in nested
// functions too, since one bad function disqualifies the whole closure.
bool terminates(const SQFunctionProto *f)
{
  for (SQInteger i = 0; i < f->_ninstructions; i++)
  {
    const SQInstruction &in = f->_instructions[i];
    switch (Opcode(in.op))
    {
      case Opcode::Call:
      case Opcode::TailCall:
      case Opcode::NullSafeCall:
      case Opcode::Resume:
      case Opcode::ForEach:
      case Opcode::PostForEach: return false;
      case Opcode::Jump:
      case Opcode::CompareJump:
      case Opcode::JumpIfFalse:
      case Opcode::And:
      case Opcode::Or:
      case Opcode::CoalesceJump:
      case Opcode::EnterTry:
        if (in.W < 0)
          return false;
        break;
      default: break;
    }
  }
  for (SQInteger i = 0; i < f->_nfunctions; i++)
    if (!terminates(sqFuncProto(f->_functions[i])))
      return false;
  return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  SQVM *v = sq_open(256);
  Input in{data, size, 0};
  if (SQ_SUCCEEDED(sq_readclosure(v, readBytes, &in)))
  {
    // A successful read leaves the closure on top of the stack, where sq_call then expects it
    // below its arguments.
    SQClosure *c = sqClosure(v->getFromTop(-1));
    if (terminates(c->_function))
    {
      // The root table is the single argument counted by the 1: the closure's "this".
      sq_pushroottable(v);
      sq_call(v, 1, SQFalse, SQFalse);
    }
  }
  sq_close(v);
  return 0;
}
