// Binary closure stream: writer, reader and the structural check of what the reader built.
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqinternalops.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

#include <string.h>
#include <vector>

namespace
{
// Saves a closure's prototype tree to a binary stream and rebuilds it. Writing goes from
// sq_writeclosure through SQClosure::save to the recursive SQFunctionProto::save; reading follows
// the same path back, collecting each prototype in a LoadedProto before the real object is
// allocated. Once the tail tag has been read, sqVerifyFunctionProto checks the whole tree, and a
// closure is created only if it passes. Writer and reader must agree field by field, with section
// tags between parts to expose a mismatch early. Stream helpers report failure by raising an error
// on the VM and returning false, which callers pass straight up.
constexpr SQUnsignedInteger32 SQ_CLOSURESTREAM_HEAD = 0x53514952; // RIQS
constexpr SQUnsignedInteger32 SQ_CLOSURESTREAM_PART = 0x50415254; // TRAP
constexpr SQUnsignedInteger32 SQ_CLOSURESTREAM_TAIL = 0x5441494C; // LIAT
// Both bytes are equal, so this tag reads the same in either byte order; a byte order mismatch
// shows up at the head tag instead.
constexpr uint16_t SQ_BYTECODE_STREAM_TAG = 0xFAFA;

// Counts and lengths beyond these cannot come from the compiler (32-bit operands, 256 slots).
constexpr SQInteger MAX_STREAM_COUNT = 0x7FFFFFFF;
// Upper limit for a prototype's _stacksize. The highest slot it permits is 65535, which still fits
// the 16-bit halves that CompoundArith packs into one operand.
constexpr SQInteger MAX_STREAM_STACK = 0x10000;
// Limits the recursion of loadProto, and thereby that of the verifier, which walks the same tree.
// The outermost prototype has depth 0, so depth 200 is accepted and 201 refused.
constexpr int MAX_STREAM_NESTING = 200;
// Preallocation hints of table and array literals; the compiler's hint is the literal's element count.
constexpr SQInteger MAX_STREAM_SIZE_HINT = 1 << 20;
// Raw sections and strings are read in pieces so memory follows what the stream really holds.
constexpr SQInteger READ_CHUNK = 65536;

const SQChar *const ERR_READ = "io error, read function failure, the origin stream could be corrupted/trucated";
const SQChar *const ERR_WRITE = "io error (write function failure)";
const SQChar *const ERR_CORRUPT = "invalid or corrupted closure stream";

// A short write counts as failure. Empty strings reach the callback with size 0, so it must return
// 0 for them.
bool sqWrite(SQVM *v, SQUserPointer up, SQWriteFunc write, const void *p, SQInteger size)
{
  if (write(up, const_cast<void *>(p), size) != size)
  {
    v->raiseError("%s", ERR_WRITE);
    return false;
  }
  return true;
}

// A size of 0 succeeds without calling the callback; a short read is an error, not a partial
// result.
bool sqRead(SQVM *v, SQUserPointer up, SQReadFunc read, void *p, SQInteger size)
{
  if (size > 0 && read(up, p, size) != size)
  {
    v->raiseError("%s", ERR_READ);
    return false;
  }
  return true;
}

// Written in the host's byte order. SQClosure::save also uses it for the type sizes in the header.
bool writeTag(SQVM *v, SQUserPointer up, SQWriteFunc write, SQUnsignedInteger32 tag)
{
  return sqWrite(v, up, write, &tag, sizeof(tag));
}

bool checkTag(SQVM *v, SQUserPointer up, SQReadFunc read, SQUnsignedInteger32 tag)
{
  SQUnsignedInteger32 t;
  if (!sqRead(v, up, read, &t, sizeof(t)))
    return false;
  if (t != tag)
  {
    v->raiseError("%s", ERR_CORRUPT);
    return false;
  }
  return true;
}

// Integers take the host's full SQInteger width, which is why the closure header records that
// size.
bool writeInt(SQVM *v, SQUserPointer up, SQWriteFunc write, SQInteger i) { return sqWrite(v, up, write, &i, sizeof(i)); }
bool readInt(SQVM *v, SQUserPointer up, SQReadFunc read, SQInteger &i) { return sqRead(v, up, read, &i, sizeof(i)); }

// Reads an element count and refuses negative or oversized values, so later loops and size
// calculations can rely on the range. On failure n may hold the bad value, and the caller must
// give up.
bool readCount(SQVM *v, SQUserPointer up, SQReadFunc read, SQInteger &n)
{
  if (!readInt(v, up, read, n))
    return false;
  if (n < 0 || n > MAX_STREAM_COUNT)
  {
    v->raiseError("%s", ERR_CORRUPT);
    return false;
  }
  return true;
}

// Reads n plain records in pieces into out.
template <class T>
bool readRaw(SQVM *v, SQUserPointer up, SQReadFunc read, SQInteger n, std::vector<T> &out)
{
  out.clear();
  // Records per piece: with 8-byte records this is 8192, so 20000 of them arrive as 8192, 8192 and
  // 3616. A record larger than READ_CHUNK would give 0 and the loop would make no progress.
  SQInteger perChunk = READ_CHUNK / SQInteger(sizeof(T));
  while (SQInteger(out.size()) < n)
  {
    SQInteger k = n - SQInteger(out.size());
    if (k > perChunk)
      k = perChunk;
    size_t at = out.size();
    // Growing just before each read means a false count in a short stream costs at most one
    // unfilled piece.
    out.resize(at + size_t(k));
    if (!sqRead(v, up, read, &out[at], k * SQInteger(sizeof(T))))
      return false;
  }
  return true;
}

// Holding area for one prototype while its data arrives. SQFunctionProto::create needs every count
// up front, so allocating there first would trust counts the stream has not yet backed with data.
// An early return frees whatever was collected.
struct LoadedProto
{
  SQObjectRef sourcename, name;
  SQInteger langFeatures = 0;
  // Counts as announced by the stream; loadProto may use them to index the vectors because
  // loadProtoBody fails unless each section is filled completely.
  SQInteger nliterals = 0, nparameters = 0, noutervalues = 0, nlocalvarinfos = 0, nlineinfos = 0, ndefaultparams = 0,
            ninstructions = 0, nfunctions = 0;
  std::vector<SQObjectRef> literals, parameters, functions;
  std::vector<SQOuterVar> outers;
  std::vector<SQLocalVarInfo> locals;
  std::vector<SQLineInfo> lines;
  // Register numbers in the enclosing function, not the default values themselves.
  std::vector<SQInteger> defaults;
  std::vector<SQInstruction> instructions;
  SQInteger stacksize = 0, varparams = 0;
  bool generator = false;
};

bool loadProto(SQVM *v, SQUserPointer up, SQReadFunc read, SQObjectRef &ret, int depth);

// Appends one object at a time and reserves nothing from n, since n is still unproven.
bool readObjects(SQVM *v, SQUserPointer up, SQReadFunc read, SQInteger n, std::vector<SQObjectRef> &out)
{
  for (SQInteger i = 0; i < n; i++)
  {
    SQObjectRef o;
    if (!readObject(v, up, read, o))
      return false;
    out.push_back(o);
  }
  return true;
}

// Mirrors SQFunctionProto::save: names, counts, then one tagged section per array, nested
// functions and a short trailer. A field added or moved here must change there too.
bool loadProtoBody(SQVM *v, SQUserPointer up, SQReadFunc read, LoadedProto &lp, int depth)
{
  if (!checkTag(v, up, read, SQ_CLOSURESTREAM_PART) || !readObject(v, up, read, lp.sourcename) ||
      !readObject(v, up, read, lp.name) || !checkTag(v, up, read, SQ_CLOSURESTREAM_PART))
    return false;
  // The language features are a bit mask that may have its top bit set, so they bypass the range
  // check applied to the counts.
  if (!readInt(v, up, read, lp.langFeatures) || !readCount(v, up, read, lp.nliterals) ||
      !readCount(v, up, read, lp.nparameters) || !readCount(v, up, read, lp.noutervalues) ||
      !readCount(v, up, read, lp.nlocalvarinfos) || !readCount(v, up, read, lp.nlineinfos) ||
      !readCount(v, up, read, lp.ndefaultparams) || !readCount(v, up, read, lp.ninstructions) ||
      !readCount(v, up, read, lp.nfunctions))
    return false;
  // Checked here rather than left to the verifier because loadProto reads the source name as a
  // string before verification runs.
  if (lp.sourcename._type != OT_STRING || (lp.name._type != OT_STRING && lp.name._type != OT_NULL))
  {
    v->raiseError("%s", ERR_CORRUPT);
    return false;
  }

  if (!checkTag(v, up, read, SQ_CLOSURESTREAM_PART) || !readObjects(v, up, read, lp.nliterals, lp.literals))
    return false;
  if (!checkTag(v, up, read, SQ_CLOSURESTREAM_PART) || !readObjects(v, up, read, lp.nparameters, lp.parameters))
    return false;

  if (!checkTag(v, up, read, SQ_CLOSURESTREAM_PART))
    return false;
  for (SQInteger i = 0; i < lp.noutervalues; i++)
  {
    SQInteger type, assignable;
    SQObjectRef name, src;
    // The stream holds the source before the name, while the SQOuterVar constructor below takes
    // the name first.
    if (!readInt(v, up, read, type) || !readObject(v, up, read, src) || !readObject(v, up, read, name) ||
        !readInt(v, up, read, assignable))
      return false;
    // The low 32 bits restore the enum value that save() widened without sign. An unknown type
    // passes here and is refused by the verifier.
    lp.outers.emplace_back(name, src, SQOuterType(SQInt32(type & 0xFFFFFFFF)), assignable != 0);
  }

  if (!checkTag(v, up, read, SQ_CLOSURESTREAM_PART))
    return false;
  for (SQInteger i = 0; i < lp.nlocalvarinfos; i++)
  {
    SQLocalVarInfo lvi;
    SQInteger pos, start, end;
    if (!readObject(v, up, read, lvi._name) || !readInt(v, up, read, pos) || !readInt(v, up, read, start) ||
        !readInt(v, up, read, end))
      return false;
    // A negative position turns into a huge unsigned value, which then fails the verifier's
    // comparison with the stack size.
    lvi._pos = SQUnsignedInteger(pos);
    lvi._start_op = SQUnsignedInteger(start);
    lvi._end_op = SQUnsignedInteger(end);
    lp.locals.push_back(lvi);
  }

  // Line infos, default registers and instructions are memory images, so writer and reader must
  // share the layout of these records.
  if (!checkTag(v, up, read, SQ_CLOSURESTREAM_PART) || !readRaw(v, up, read, lp.nlineinfos, lp.lines))
    return false;
  if (!checkTag(v, up, read, SQ_CLOSURESTREAM_PART) || !readRaw(v, up, read, lp.ndefaultparams, lp.defaults))
    return false;
  if (!checkTag(v, up, read, SQ_CLOSURESTREAM_PART) || !readRaw(v, up, read, lp.ninstructions, lp.instructions))
    return false;

  if (!checkTag(v, up, read, SQ_CLOSURESTREAM_PART))
    return false;
  for (SQInteger i = 0; i < lp.nfunctions; i++)
  {
    SQObjectRef f;
    // Nested prototypes lie inline, so this call consumes the child's entire data, trailer
    // included, before the parent's own trailer is read.
    if (!loadProto(v, up, read, f, depth + 1))
      return false;
    lp.functions.push_back(f);
  }
  uint8_t gen;
  if (!readInt(v, up, read, lp.stacksize) || !sqRead(v, up, read, &gen, 1) || !readInt(v, up, read, lp.varparams))
    return false;
  lp.generator = gen != 0;
  return true;
}

// Turns one prototype's stream data into an object. The result has not been verified: its operands
// and indices must pass sqVerifyFunctionProto before anything executes it.
bool loadProto(SQVM *v, SQUserPointer up, SQReadFunc read, SQObjectRef &ret, int depth)
{
  if (depth > MAX_STREAM_NESTING)
  {
    v->raiseError("%s", ERR_CORRUPT);
    return false;
  }
  LoadedProto lp;
  if (!loadProtoBody(v, up, read, lp, depth))
    return false;
  // Reached only after the body was read in full, so the allocation is matched by data that really
  // arrived.
  SQFunctionProto *f = SQFunctionProto::create(v->_ss, SQUnsignedInteger(lp.langFeatures), lp.ninstructions, lp.nliterals,
    lp.nparameters, lp.nfunctions, lp.noutervalues, lp.nlineinfos, lp.nlocalvarinfos, lp.ndefaultparams);
  // Holds a reference while the fields are filled; ret takes its own before this one goes.
  SQObjectRef holder(f);
  f->_sourcename = lp.sourcename;
  f->_sourcename_ptr = internSourceName(v->_hostbuffers, sqString(lp.sourcename)->_val);
  f->_name = lp.name;
  for (SQInteger i = 0; i < lp.nliterals; i++)
    f->_literals[i] = lp.literals[size_t(i)];
  for (SQInteger i = 0; i < lp.nparameters; i++)
    f->_parameters[i] = lp.parameters[size_t(i)];
  for (SQInteger i = 0; i < lp.noutervalues; i++)
    f->_outervalues[i] = lp.outers[size_t(i)];
  for (SQInteger i = 0; i < lp.nlocalvarinfos; i++)
    f->_localvarinfos[i] = lp.locals[size_t(i)];
  // An empty vector may return a null data pointer, which memcpy does not accept even for zero
  // bytes; the two copies below are guarded for the same reason.
  if (lp.nlineinfos)
    memcpy(f->_lineinfos, lp.lines.data(), sizeof(SQLineInfo) * size_t(lp.nlineinfos));
  if (lp.ndefaultparams)
    memcpy(f->_defaultparams, lp.defaults.data(), sizeof(SQInteger) * size_t(lp.ndefaultparams));
  if (lp.ninstructions)
    memcpy(static_cast<void *>(f->_instructions), lp.instructions.data(), sizeof(SQInstruction) * size_t(lp.ninstructions));
  for (SQInteger i = 0; i < lp.nfunctions; i++)
    f->_functions[i] = lp.functions[size_t(i)];
  f->_stacksize = lp.stacksize;
  f->_bgenerator = lp.generator;
  // Any nonzero value in the stream becomes 1.
  f->_varparams = lp.varparams != 0 ? 1 : 0;
  ret = holder;
  return true;
}

// ---- verification ----

struct Verifier
{
  // The prototype whose instructions are checked. Values that refer to the enclosing function are
  // checked in sqVerifyFunctionProto instead.
  const SQFunctionProto *f;

  bool slot(SQInteger s) const { return s >= 0 && s < f->_stacksize; }
  // 255 in a destination operand means that the result is not stored.
  bool slotOrNone(SQInteger s) const { return s == 255 || slot(s); }
  bool literal(SQInteger k) const { return k >= 0 && k < f->_nliterals; }
  // Offsets count from the following instruction: at i = 4 an offset of 0 leads to 5 and -5 leads
  // back to 0. A target just past the end is refused.
  bool jump(SQInteger i, SQInteger off) const
  {
    SQInteger t = i + 1 + off;
    return t >= 0 && t < f->_ninstructions;
  }
  // Registers r .. r+n-1 exist (n may be 0).
  bool range(SQInteger r, SQInteger n) const { return n >= 0 && r >= 0 && r + n <= f->_stacksize; }

  // Checks that the registers, literals, jump targets and table indices named by instruction i
  // exist. The switch has no default, so an unknown opcode reaches the final return and fails; a
  // new opcode needs a case here before streams can contain it.
  bool instruction(SQInteger i) const
  {
    const SQInstruction &in = f->_instructions[i];
    // Widening to SQInteger first keeps sums such as register plus count from overflowing the
    // narrower operand fields.
    SQInteger a = in.P, b = in.Q, c = in.R, x = in.W;
    switch (Opcode(in.op))
    {
      case Opcode::LineMark: return true;
      case Opcode::LoadLiteral: return slot(a) && literal(x);
      case Opcode::LoadInt:
      case Opcode::LoadFloat:
      case Opcode::LoadRoot:
      case Opcode::LoadBool:
      case Opcode::GetBase:
      case Opcode::LoadCallee: return slot(a);
      case Opcode::LoadTwoLiterals: return slot(a) && literal(x) && slot(b) && literal(c);
      case Opcode::TailCall:
      case Opcode::Call:
      // The c arguments occupy consecutive registers from b: base 5 with 3 arguments needs
      // registers 5, 6 and 7.
      case Opcode::NullSafeCall: return slotOrNone(a) && slot(x) && range(b, c);
      case Opcode::PrepareCall: return slot(a) && slot(x) && slot(b) && slot(c);
      case Opcode::PrepareCallLiteral: return slot(a) && literal(x) && slot(b) && slot(c);
      // Only the three low flag bits may be set.
      case Opcode::GetLiteralKey: return slot(a) && literal(x) && slot(b) && (c & ~7) == 0;
      case Opcode::GetSlot: return slot(a) && slot(x) && slot(b) && (c & ~7) == 0;
      case Opcode::Move:
      case Opcode::Negate:
      case Opcode::Not:
      case Opcode::BitNot:
      case Opcode::Clone:
      case Opcode::TypeOf:
      case Opcode::PostIncrementLocal: return slot(a) && slot(x);
      case Opcode::NewSlot:
      case Opcode::SetSlot: return slotOrNone(a) && slot(x) && slot(b) && slot(c);
      case Opcode::DeleteSlot:
      case Opcode::Add:
      case Opcode::Subtract:
      case Opcode::Multiply:
      case Opcode::Divide:
      case Opcode::Modulo:
      case Opcode::IncrementSlot:
      case Opcode::PostIncrementSlot:
      case Opcode::Exists:
      case Opcode::InstanceOf: return slot(a) && slot(x) && slot(b);
      case Opcode::Equal:
      // c decides whether x names a literal or a register.
      case Opcode::NotEqual: return slot(a) && slot(b) && (c ? literal(x) : slot(x));
      // The subcode must be 0 or 2 to 6; 1 is refused. The two comparison cases below stop at 5.
      case Opcode::Bitwise: return slot(a) && slot(x) && slot(b) && (c == 0 || (c >= 2 && c <= 6));
      case Opcode::Compare: return slot(a) && slot(x) && slot(b) && (c == 0 || (c >= 2 && c <= 5));
      case Opcode::CompareJump: return slot(a) && jump(i, x) && slot(b) && (c == 0 || (c >= 2 && c <= 5));
      // With a at 255 nothing is returned, so x is not looked at.
      case Opcode::Return: return a == 255 || slot(x);
      // b is a stack height, not an index, so it may equal _stacksize.
      case Opcode::Yield: return (a == 255 || slot(x)) && b <= f->_stacksize;
      // x counts registers starting at a: a = 3 and x = 2 needs registers 3 and 4.
      case Opcode::LoadNulls: return slot(a) && (x <= 0 || range(a, x));
      case Opcode::MoveTwo: return slot(a) && slot(x) && slot(b) && slot(c);
      case Opcode::Jump: return jump(i, x);
      case Opcode::JumpIfFalse: return slot(a) && jump(i, x);
      case Opcode::And:
      case Opcode::Or:
      case Opcode::CoalesceJump: return slot(a) && jump(i, x) && slot(b);
      case Opcode::SetOuter: return slotOrNone(a) && x >= 0 && x < f->_noutervalues && slot(b);
      case Opcode::GetOuter: return slot(a) && x >= 0 && x < f->_noutervalues;
      case Opcode::NewObject:
        if (!slot(a) || c > 2)
          return false;
        // For a class, x is the register of the base class, or -1 when there is none.
        if (c == 2)
          return x == -1 || slot(x);
        // For the other kinds x is a size hint, capped so that one instruction cannot ask for a
        // huge preallocation.
        return x >= 0 && x <= MAX_STREAM_SIZE_HINT;
      case Opcode::AppendArray:
        if (!slot(a) || b > 4)
          return false;
        // x is a register for b = 0 and a literal for b = 1; for 2 to 4 it is not used as an
        // index, so no bound applies.
        return b == 0 ? slot(x) : b == 1 ? literal(x) : true;
      case Opcode::CompoundArith:
        // x packs two registers as value + object * 65536: object 3 and value 5 give 196613, which
        // splits back into 3 and 5.
        if (x < 0 || !slot(a) || !slot(x >> 16) || !slot(x & 0xFFFF) || !slot(b))
          return false;
        return c == '+' || c == '-' || c == '*' || c == '/' || c == '%';
      case Opcode::IncrementLocal: return slot(x);
      case Opcode::MakeClosure: return slot(a) && x >= 0 && x < f->_nfunctions;
      case Opcode::Resume: return slot(a) && slot(x);
      // The loop keeps its index, value and iterator in three consecutive registers from b.
      case Opcode::ForEach: return slot(a) && jump(i, x) && range(b, 3);
      // The compiler gives this instruction the same offset as the ForEach just before it, hence
      // the minus one. With ForEach at 10 and offset 7, both lead to 18: 10 + 1 + 7 and 11 + 1 +
      // 6.
      case Opcode::PostForEach: return slot(a) && jump(i, x - 1) && range(b, 3);
      case Opcode::EnterTry: return slot(a) && jump(i, x);
      case Opcode::LeaveTry: return true;
      case Opcode::Throw: return slot(a);
      // a holds flags rather than a register, and the static flag is the only one allowed.
      case Opcode::NewMember: return (a & ~NEW_SLOT_STATIC_FLAG) == 0 && slot(x) && slot(b) && slot(c);
      // x is a stack level, so the value just past the last register is valid.
      case Opcode::CloseOuters: return x >= 0 && x <= f->_stacksize;
    }
    return false;
  }
};

} // namespace

// Checks one prototype and, recursively, its nested functions. parent is the enclosing prototype,
// null for the outermost one, and gives the limits for captured variables and default registers.
// It raises no error itself; the caller reports a false result.
bool sqVerifyFunctionProto(const SQFunctionProto *f, const SQFunctionProto *parent)
{
  // The first parameter is 'this', so at least one is needed and it cannot have a default: 3
  // parameters allow at most 2 defaults.
  if (f->_stacksize < 1 || f->_stacksize > MAX_STREAM_STACK || f->_nparameters < 1 || f->_nparameters > f->_stacksize ||
      f->_ndefaultparams > f->_nparameters - 1 || f->_ninstructions < 1)
    return false;
  if (f->_sourcename._type != OT_STRING || (f->_name._type != OT_STRING && f->_name._type != OT_NULL))
    return false;
  for (SQInteger i = 0; i < f->_nparameters; i++)
    if (f->_parameters[i]._type != OT_STRING)
      return false;
  for (SQInteger i = 0; i < f->_nlocalvarinfos; i++)
    if (f->_localvarinfos[i]._name._type != OT_STRING || f->_localvarinfos[i]._pos >= SQUnsignedInteger(f->_stacksize))
      return false;
  // The closure read from the stream has no outer values to give.
  if (!parent && (f->_noutervalues != 0 || f->_ndefaultparams != 0))
    return false;
  // A null parent is not dereferenced in this loop or in the one for defaults, because both counts
  // were required to be zero in that case.
  for (SQInteger i = 0; i < f->_noutervalues; i++)
  {
    const SQOuterVar &ov = f->_outervalues[i];
    if (ov._src._type != OT_INTEGER || (ov._name._type != OT_STRING && ov._name._type != OT_NULL))
      return false;
    // The source is an index into the parent's registers for otLOCAL and into the parent's own
    // outer values for otOUTER. Reading it as an integer is valid only after the type check above.
    SQInteger src = sqInteger(ov._src);
    if (ov._type == otLOCAL)
    {
      if (src < 0 || src >= parent->_stacksize)
        return false;
    }
    else if (ov._type == otOUTER)
    {
      if (src < 0 || src >= parent->_noutervalues)
        return false;
    }
    else
      return false;
  }
  // Each default is taken from a register of the enclosing function, so the parent's stack size is
  // the limit.
  for (SQInteger i = 0; i < f->_ndefaultparams; i++)
    if (f->_defaultparams[i] < 0 || f->_defaultparams[i] >= parent->_stacksize)
      return false;
  Verifier ver{f};
  for (SQInteger i = 0; i < f->_ninstructions; i++)
    if (!ver.instruction(i))
      return false;
  // Execution never runs past the last instruction.
  Opcode last = Opcode(f->_instructions[f->_ninstructions - 1].op);
  // A conditional jump does not qualify as the last instruction, since it can fall through.
  // Together with the checked jump targets this keeps execution inside the array.
  if (last != Opcode::Return && last != Opcode::Jump && last != Opcode::Throw)
    return false;
  for (SQInteger i = 0; i < f->_nfunctions; i++)
  {
    if (f->_functions[i]._type != OT_FUNCPROTO || !sqVerifyFunctionProto(sqFuncProto(f->_functions[i]), f))
      return false;
  }
  return true;
}

// Writes the type tag followed by the value. Strings carry their length and then the bytes without
// a terminator. Types with no stream form raise an error after their tag has already been written,
// so a failed save leaves a partial stream.
bool writeObject(SQVM *v, SQUserPointer up, SQWriteFunc write, const tagSQObject &o)
{
  SQUnsignedInteger32 tag = o._type;
  if (!sqWrite(v, up, write, &tag, sizeof(tag)))
    return false;
  switch (o._type)
  {
    case OT_STRING:
    {
      SQInteger len = sqString(o)->_len;
      return writeInt(v, up, write, len) && sqWrite(v, up, write, sqString(o)->_val, len);
    }
    case OT_BOOL:
    case OT_INTEGER: return writeInt(v, up, write, o._unVal.nInteger);
    case OT_FLOAT: return sqWrite(v, up, write, &o._unVal.fFloat, sizeof(SQFloat));
    case OT_NULL: return true;
    default: v->raiseError("cannot serialize a %s", getTypeNameOf(o)); return false;
  }
}

// Counterpart of writeObject. o is changed only once the complete value has been read.
bool readObject(SQVM *v, SQUserPointer up, SQReadFunc read, SQObjectRef &o)
{
  SQUnsignedInteger32 tag;
  if (!sqRead(v, up, read, &tag, sizeof(tag)))
    return false;
  switch (SQObjectType(tag))
  {
    case OT_STRING:
    {
      SQInteger len;
      if (!readInt(v, up, read, len))
        return false;
      if (len < 0 || len > MAX_STREAM_COUNT)
      {
        v->raiseError("%s", ERR_CORRUPT);
        return false;
      }
      // The bytes are gathered here in pieces, so a false length fails before a string of that
      // size is created.
      std::vector<SQChar> buf;
      if (!readRaw(v, up, read, len, buf))
        return false;
      o = SQObjectRef(SQString::create(v->_ss, buf.data(), len));
      return true;
    }
    case OT_INTEGER:
    {
      SQInteger i;
      if (!readInt(v, up, read, i))
        return false;
      o = i;
      return true;
    }
    case OT_BOOL:
    {
      SQInteger i;
      if (!readInt(v, up, read, i))
        return false;
      o = bool(i != 0);
      return true;
    }
    case OT_FLOAT:
    {
      SQFloat f;
      if (!sqRead(v, up, read, &f, sizeof(f)))
        return false;
      o = f;
      return true;
    }
    case OT_NULL: o.Null(); return true;
    default:
    {
      // Separates real types that a stream cannot hold, which are named in the error, from tags
      // that are no known type and mean corruption. The type name is looked up only for listed
      // tags.
      switch (SQObjectType(tag))
      {
        case OT_TABLE:
        case OT_ARRAY:
        case OT_USERDATA:
        case OT_CLOSURE:
        case OT_NATIVECLOSURE:
        case OT_GENERATOR:
        case OT_USERPOINTER:
        case OT_THREAD:
        case OT_FUNCPROTO:
        case OT_CLASS:
        case OT_INSTANCE:
        case OT_WEAKREF:
        case OT_OUTER: v->raiseError("cannot serialize a %s", getTypeName(SQObjectType(tag))); break;
        default: v->raiseError("%s", ERR_CORRUPT); break;
      }
      return false;
    }
  }
}

// Writes the sections in the order loadProtoBody expects, with the counts ahead of the data so
// that the reader knows each length beforehand.
bool SQFunctionProto::save(SQVM *v, SQUserPointer up, SQWriteFunc write)
{
  if (!writeTag(v, up, write, SQ_CLOSURESTREAM_PART) || !writeObject(v, up, write, _sourcename) ||
      !writeObject(v, up, write, _name) || !writeTag(v, up, write, SQ_CLOSURESTREAM_PART))
    return false;
  if (!writeInt(v, up, write, SQInteger(lang_features)) || !writeInt(v, up, write, _nliterals) ||
      !writeInt(v, up, write, _nparameters) || !writeInt(v, up, write, _noutervalues) ||
      !writeInt(v, up, write, _nlocalvarinfos) || !writeInt(v, up, write, _nlineinfos) ||
      !writeInt(v, up, write, _ndefaultparams) || !writeInt(v, up, write, _ninstructions) || !writeInt(v, up, write, _nfunctions))
    return false;
  if (!writeTag(v, up, write, SQ_CLOSURESTREAM_PART))
    return false;
  for (SQInteger i = 0; i < _nliterals; i++)
    if (!writeObject(v, up, write, _literals[i]))
      return false;
  if (!writeTag(v, up, write, SQ_CLOSURESTREAM_PART))
    return false;
  for (SQInteger i = 0; i < _nparameters; i++)
    if (!writeObject(v, up, write, _parameters[i]))
      return false;
  if (!writeTag(v, up, write, SQ_CLOSURESTREAM_PART))
    return false;
  for (SQInteger i = 0; i < _noutervalues; i++)
  {
    const SQOuterVar &ov = _outervalues[i];
    // The cast through an unsigned 32-bit type avoids sign extension; the reader masks the same 32
    // bits.
    if (!writeInt(v, up, write, SQInteger(SQUnsignedInteger32(ov._type))) || !writeObject(v, up, write, ov._src) ||
        !writeObject(v, up, write, ov._name) || !writeInt(v, up, write, ov._assignable ? 1 : 0))
      return false;
  }
  if (!writeTag(v, up, write, SQ_CLOSURESTREAM_PART))
    return false;
  for (SQInteger i = 0; i < _nlocalvarinfos; i++)
  {
    const SQLocalVarInfo &lvi = _localvarinfos[i];
    if (!writeObject(v, up, write, lvi._name) || !writeInt(v, up, write, SQInteger(lvi._pos)) ||
        !writeInt(v, up, write, SQInteger(lvi._start_op)) || !writeInt(v, up, write, SQInteger(lvi._end_op)))
      return false;
  }
  if (!writeTag(v, up, write, SQ_CLOSURESTREAM_PART) ||
      (_nlineinfos && !sqWrite(v, up, write, _lineinfos, SQInteger(sizeof(SQLineInfo)) * _nlineinfos)))
    return false;
  if (!writeTag(v, up, write, SQ_CLOSURESTREAM_PART) ||
      (_ndefaultparams && !sqWrite(v, up, write, _defaultparams, SQInteger(sizeof(SQInteger)) * _ndefaultparams)))
    return false;
  if (!writeTag(v, up, write, SQ_CLOSURESTREAM_PART))
    return false;
  // Code not yet prepared by the interpreter is already in stream form and goes out directly.
  if (_ninstructions && !_vmprepared && !sqWrite(v, up, write, _instructions, SQInteger(sizeof(SQInstruction)) * _ninstructions))
    return false;
  if (_ninstructions && _vmprepared)
  {
    // The stream holds the instruction set only, never the interpreter's internal forms.
    std::vector<SQInstruction> code(_instructions, _instructions + _ninstructions);
    // Opcodes are mapped back in a copy because the original array may still be executed. Operands
    // stay as they are.
    for (SQInstruction &in : code)
      in.op = sqStreamOp(in.op);
    if (!sqWrite(v, up, write, code.data(), SQInteger(sizeof(SQInstruction)) * _ninstructions))
      return false;
  }
  if (!writeTag(v, up, write, SQ_CLOSURESTREAM_PART))
    return false;
  // Children are written completely before this prototype's stack size, generator flag and
  // varparams.
  for (SQInteger i = 0; i < _nfunctions; i++)
    if (!sqFuncProto(_functions[i])->save(v, up, write))
      return false;
  uint8_t gen = _bgenerator ? 1 : 0;
  return writeInt(v, up, write, _stacksize) && sqWrite(v, up, write, &gen, 1) && writeInt(v, up, write, _varparams);
}

bool SQFunctionProto::load(SQVM *v, SQUserPointer up, SQReadFunc read, SQObjectRef &ret)
{
  return loadProto(v, up, read, ret, 0);
}

// Writes the prototype only; environment, root and slot values stay behind. The type sizes in the
// header let a reader with other widths refuse the stream before it misreads a number.
bool SQClosure::save(SQVM *v, SQUserPointer up, SQWriteFunc write)
{
  if (!writeTag(v, up, write, SQ_CLOSURESTREAM_HEAD) || !writeTag(v, up, write, sizeof(SQChar)) ||
      !writeTag(v, up, write, sizeof(SQInteger)) || !writeTag(v, up, write, sizeof(SQFloat)))
    return false;
  if (!_function->save(v, up, write))
    return false;
  return writeTag(v, up, write, SQ_CLOSURESTREAM_TAIL);
}

// Weak reference to the VM's root table that closures made here are bound to.
SQWeakRef *sqRootWeakRef(SQVM *v)
{
  // Without a root table there is nothing to refer to, and the closure is created with a null
  // root.
  if (v->_roottable._type == OT_NULL)
    return nullptr;
  return sqRefCounted(v->_roottable)->getWeakRef(v->_ss->_alloc, v->_roottable._type, 0);
}

// Verification comes after the tail tag and before creation, so no closure exists for a truncated
// or malformed tree. The local reference keeps the prototype alive until the closure has taken its
// own.
bool SQClosure::load(SQVM *v, SQUserPointer up, SQReadFunc read, SQObjectRef &ret)
{
  if (!checkTag(v, up, read, SQ_CLOSURESTREAM_HEAD) || !checkTag(v, up, read, sizeof(SQChar)) ||
      !checkTag(v, up, read, sizeof(SQInteger)) || !checkTag(v, up, read, sizeof(SQFloat)))
    return false;
  SQObjectRef func;
  if (!SQFunctionProto::load(v, up, read, func))
    return false;
  if (!checkTag(v, up, read, SQ_CLOSURESTREAM_TAIL))
    return false;
  // The null parent marks the outermost function and makes the check refuse outer values and
  // defaults, whose slots nothing here would fill.
  if (!sqVerifyFunctionProto(sqFuncProto(func), nullptr))
  {
    v->raiseError("%s", ERR_CORRUPT);
    return false;
  }
  ret = SQObjectRef(SQClosure::create(v->_ss, sqFuncProto(func), sqRootWeakRef(v)));
  return true;
}

// Serializes the closure at the top of the stack and does not pop it.
SQRESULT sq_writeclosure(SQVM *v, SQWriteFunc w, SQUserPointer up)
{
  tagSQObject *o = nullptr;
  if (!sq_gettypedstackobj(v, -1, OT_CLOSURE, &o))
    return SQ_ERROR;
  SQClosure *c = sqClosure(*o);
  // Captured values live in cells outside the prototype, and the stream has no place for them.
  if (c->_function->_noutervalues)
    return sq_throwerror(v, "a closure with free variables bound cannot be serialized");
  uint16_t tag = SQ_BYTECODE_STREAM_TAG;
  if (w(up, &tag, 2) != 2)
    return sq_throwerror(v, "io error");
  if (!c->save(v, up, w))
    return SQ_ERROR;
  return SQ_OK;
}

// Pushes the new closure on success; on failure it pushes nothing. Bytes already read are not
// returned to the source.
SQRESULT sq_readclosure(SQVM *v, SQReadFunc r, SQUserPointer up)
{
  uint16_t tag;
  if (r(up, &tag, 2) != 2)
    return sq_throwerror(v, "io error");
  if (tag != SQ_BYTECODE_STREAM_TAG)
    return sq_throwerror(v, "invalid stream");
  SQObjectRef closure;
  if (!SQClosure::load(v, up, r, closure))
    return SQ_ERROR;
  v->push(closure);
  return SQ_OK;
}
