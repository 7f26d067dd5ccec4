// Feeds arbitrary text to the script compiler and runs what compiles when it is sure to end:
// no backward jump, no closure (so no loop and no recursion) and an empty root table.
#include "lorrow/lorrow.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqobject.h"
#include "lorrow/sqstring.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
bool terminates(const SQFunctionProto *f)
{
  for (SQInteger i = 0; i < f->_ninstructions; i++)
  {
    const SQInstruction &ins = f->_instructions[i];
    switch (Opcode(ins.op))
    {
      case Opcode::Jump:
      case Opcode::JumpIfFalse:
      case Opcode::CompareJump:
      case Opcode::And:
      case Opcode::Or:
      case Opcode::CoalesceJump:
      case Opcode::EnterTry:
        if (ins.W < 0)
          return false;
        break;
      case Opcode::ForEach:
      case Opcode::PostForEach:
      case Opcode::MakeClosure:
      case Opcode::LoadCallee:
      case Opcode::Resume: return false;
      default: break;
    }
  }
  // members that can grow a container without bound in a few statements
  static const char *const risky[] = {"resize", "extend", "reserve", "repeat", "insert", "append", "push"};
  for (SQInteger i = 0; i < f->_nliterals; i++)
  {
    const tagSQObject &l = f->_literals[i];
    if (l._type != OT_STRING)
      continue;
    for (const char *r : risky)
      if (strcmp(sqString(l)->_val, r) == 0)
        return false;
  }
  return f->_nfunctions == 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  SQVM *v = sq_open(1024);
  if (!v)
    return 0;
  // the first byte also picks the line-record options, so their code paths get fuzzed too
  if (size > 0)
  {
    sq_enabledebuginfo(v, (data[0] & 1) ? SQTrue : SQFalse);
    sq_setexpressionlines(v, (data[0] & 2) ? SQTrue : SQFalse);
  }
  // closures bind the root table they were compiled under: keep the base library out of reach
  sq_newtable(v);
  sq_setroottable(v);
  if (SQ_SUCCEEDED(sq_compilebuffer(v, reinterpret_cast<const SQChar *>(data), SQInteger(size), "fuzz.nut", SQFalse)))
  {
    tagSQObject clo;
    sq_getstackobj(v, -1, &clo);
    if (clo._type == OT_CLOSURE && terminates(sqClosure(clo)->_function))
    {
      sq_newtable(v); // this
      sq_call(v, 1, SQFalse, SQFalse);
    }
  }
  sq_close(v);
  return 0;
}
