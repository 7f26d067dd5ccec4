// Closure stream: writer layout, round trips, and refusal of corrupted or truncated streams.
#include "tests/lorrow/sqVmTest.h"

#include <string.h>

namespace
{
// An in-memory stream that serves as the user pointer for both callbacks handed to the closure
// writer and reader. Writing appends at the end of data and leaves pos alone, reading consumes
// from pos, so bytes taken from one object can be replayed, cut or altered in a fresh one.
struct Bytes
{
  std::vector<uint8_t> data;
  size_t pos = 0;
  // Reports the full n as accepted, so a failed write in these tests comes from the writer's own
  // checks and not from the sink.
  static SQInteger write(SQUserPointer up, SQUserPointer p, SQInteger n)
  {
    Bytes *b = static_cast<Bytes *>(up);
    b->data.insert(b->data.end(), static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n);
    return n;
  }
  static SQInteger read(SQUserPointer up, SQUserPointer p, SQInteger n)
  {
    Bytes *b = static_cast<Bytes *>(up);
    // Clamps to what is left: with 10 bytes stored and pos at 8, a request for 4 copies 2 and
    // returns 2. This short count is how a truncated stream shows itself to the reader. pos stays
    // at or below the size, so the unsigned subtraction cannot wrap.
    size_t k = std::min(size_t(n), b->data.size() - b->pos);
    // An empty vector may hand out a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (k)
      memcpy(p, b->data.data() + b->pos, k);
    b->pos += k;
    return SQInteger(k);
  }
};
} // namespace

// Fixture for streams that come either from compiled text (writeScript) or from hand-built
// instructions (handMade). Both go through the real writer, and the resulting bytes are then fed
// to readStream, whole or damaged on purpose.
struct ClosureStream : SQVmTest
{
  // Compiles the text and writes its main closure.
  Bytes writeScript(const std::string &src)
  {
    Bytes b;
    EXPECT_TRUE(compile(src)) << lastError;
    // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that
    // returns one.
    EXPECT_EQ(sq_writeclosure(v, Bytes::write, &b), SQ_OK) << errorText();
    v->pop();
    return b;
  }
  // Reads a stream; on success the closure is left on the stack.
  bool readStream(const std::vector<uint8_t> &data)
  {
    // Starts with pos at 0 on a copy of the bytes, so one vector can be read any number of times.
    Bytes b;
    b.data = data;
    return SQ_SUCCEEDED(sq_readclosure(v, Bytes::read, &b));
  }
  // Calls the closure on top of the stack with the root table as its single argument, "this". The
  // result is turned into text and held by s before the whole stack is cleared; a failed call
  // returns early with the error text and leaves the stack uncleared.
  std::string callTop()
  {
    sq_pushroottable(v);
    if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse)))
      return "error: " + errorText();
    SQObjectRef s;
    v->toString(v->getFromTop(-1), s);
    sq_settop(v, 0);
    return sqString(s)->_val;
  }

  // A hand-made main function: stack size, instructions and literals as given.
  std::vector<uint8_t> handMade(SQInteger stacksize, std::vector<SQInstruction> code, std::vector<tagSQObject> lits = {},
    SQInteger nfuncs = 0, bool expectWritten = true)
  {
    // The counts passed here size the arrays that are filled by index below, so they have to match
    // code, lits and nfuncs.
    SQFunctionProto *f = SQFunctionProto::create(v->_ss, 0, SQInteger(code.size()), SQInteger(lits.size()), 1, nfuncs, 0, 0, 0,
      0);
    SQObjectRef hold(f);
    f->_sourcename = SQObjectRef(SQString::create(v->_ss, "hand.nut", -1));
    f->_parameters[0] = SQObjectRef(SQString::create(v->_ss, "this", -1));
    f->_stacksize = stacksize;
    for (size_t i = 0; i < code.size(); i++)
      f->_instructions[i] = code[i];
    for (size_t i = 0; i < lits.size(); i++)
      f->_literals[i] = lits[i];
    for (SQInteger i = 0; i < nfuncs; i++)
    {
      // Each child is as small as a function gets here: one parameter, one stack slot and a single
      // Return. The "function ok" case shows that the reader accepts such a child, so a failing
      // case with children points at the outer code.
      SQFunctionProto *n = SQFunctionProto::create(v->_ss, 0, 1, 0, 1, 0, 0, 0, 0, 0);
      n->_sourcename = f->_sourcename;
      n->_parameters[0] = f->_parameters[0];
      n->_stacksize = 1;
      n->_instructions[0] = SQInstruction(Opcode::Return, 0xFF);
      f->_functions[i] = SQObjectRef(n);
    }
    SQObjectRef c(SQClosure::create(v->_ss, f, sqRootWeakRef(v)));
    v->push(c);
    Bytes b;
    EXPECT_EQ(SQ_SUCCEEDED(sq_writeclosure(v, Bytes::write, &b)), expectWritten) << errorText();
    v->pop();
    return b.data;
  }
};

TEST_F(ClosureStream, HeaderBytes)
{
  Bytes b = writeScript("return 1");
  // Multi-byte fields are stored low byte first, so the tags appear reversed in the file: "RIQS"
  // at offset 2, "TRAP" at 18, and "LIAT" as the last four bytes.
  const uint8_t expected[] = {0xFA, 0xFA, 0x52, 0x49, 0x51, 0x53, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x00,
    0x00, 0x00, 0x54, 0x52, 0x41, 0x50};
  // Must stop the test on failure, since the comparisons below would read outside a shorter
  // buffer.
  ASSERT_GE(b.data.size(), sizeof(expected));
  EXPECT_EQ(memcmp(b.data.data(), expected, sizeof(expected)), 0);
  const uint8_t tail[] = {0x4C, 0x49, 0x41, 0x54};
  EXPECT_EQ(memcmp(b.data.data() + b.data.size() - 4, tail, 4), 0);

  std::vector<uint8_t> bad = b.data;
  // Byte 10 is the low byte of the field that holds 8. Damage here is reported with a different
  // text than damage to the two leading 0xFA bytes, tested next.
  bad[10] = 0x04;
  EXPECT_FALSE(readStream(bad));
  EXPECT_EQ(errorText(), "invalid or corrupted closure stream");
  bad = b.data;
  bad[0] = 0xFB;
  EXPECT_FALSE(readStream(bad));
  EXPECT_EQ(errorText(), "invalid stream");
}

TEST_F(ClosureStream, RoundTripRuns)
{
  const char *src = "local function add(a, b = 10) { return a + b }\n"
                    "local function gen() { yield \"s\"; yield 2.5 }\n"
                    "local r = \"\"; foreach (x in gen()) r += x;\n"
                    "local t = {k = true, n = null}\n"
                    "return r + add(1) + (t.k ? \"T\" : \"F\") + t.n";
  std::string direct = eval(src);
  // The generator gives "s" and 2.5, so r is "s2.5"; add(1) uses the default b and gives 11; then
  // come "T" and "null".
  EXPECT_EQ(direct, "s2.511Tnull");
  Bytes b = writeScript(src);
  ASSERT_TRUE(readStream(b.data)) << errorText();
  EXPECT_EQ(callTop(), direct);

  // The same stream read twice shares one source-name text.
  ASSERT_TRUE(readStream(b.data));
  ASSERT_TRUE(readStream(b.data));
  EXPECT_EQ(sqClosure(v->getFromTop(-1))->_function->_sourcename_ptr, sqClosure(v->getFromTop(-2))->_function->_sourcename_ptr);
  sq_settop(v, 0);
}

TEST_F(ClosureStream, EveryTruncationFails)
{
  Bytes b = writeScript("local function f(x) { return x * 2 } return f(\"ab\".len() + 1)");
  // Tries each proper prefix, from the empty stream up to one byte short of the whole.
  for (size_t n = 0; n < b.data.size(); n++)
  {
    std::vector<uint8_t> cut(b.data.begin(), b.data.begin() + long(n));
    EXPECT_FALSE(readStream(cut)) << n;
    std::string e = errorText();
    // Which of the two texts appears depends on where the cut falls, so either is accepted.
    EXPECT_TRUE(e == "io error" || e == "io error, read function failure, the origin stream could be corrupted/trucated")
      << n << ": " << e;
  }
  // Holds only if no failed read left a half-built object on the stack.
  EXPECT_EQ(sq_gettop(v), 0);
}

TEST_F(ClosureStream, WriterRefusals)
{
  ASSERT_TRUE(run("local x = 1; return function() { return x }", nullptr));
  SQObjectRef inner;
  ASSERT_TRUE(run("local x = 1; return function() { return x }", &inner));
  // The returned function captures x from the outer one, and a captured value has no place in the
  // stream.
  v->push(inner);
  Bytes b;
  EXPECT_EQ(sq_writeclosure(v, Bytes::write, &b), SQ_ERROR);
  EXPECT_EQ(errorText(), "a closure with free variables bound cannot be serialized");
  v->pop();

  // A table placed among the literals by hand; the writer has to refuse it by type.
  SQObjectRef tab(SQTable::create(v->_ss, 0));
  handMade(2, {SQInstruction(Opcode::LoadLiteral, 1, 0), SQInstruction(Opcode::Return, 1, 1)}, {tab}, 0, false);
  EXPECT_EQ(errorText(), "cannot serialize a table");
  sq_settop(v, 0);
}

TEST_F(ClosureStream, VerifierRejectsBadCode)
{
  // The single literal of every case, so index 0 is valid and index 1 is the first one out of
  // range.
  SQObjectRef lit(SQString::create(v->_ss, "k", -1));
  using I = SQInstruction;
  struct Case
  {
    const char *what;
    SQInteger stack;
    std::vector<I> code;
    SQInteger nfuncs;
    bool ok;
  } cases[] = {
    {"valid", 3, {I(Opcode::LoadInt, 1, 42), I(Opcode::Return, 1, 1)}, 0, true},
    {"slot beyond stack", 3, {I(Opcode::Move, 10, 0), I(Opcode::Return, 0xFF)}, 0, false},
    {"literal index", 3, {I(Opcode::LoadLiteral, 1, 1), I(Opcode::Return, 0xFF)}, 0, false},
    {"jump outside", 3, {I(Opcode::Jump, 0, 100), I(Opcode::Return, 0xFF)}, 0, false},
    {"jump before start", 3, {I(Opcode::Jump, 0, -2), I(Opcode::Return, 0xFF)}, 0, false},
    {"bitwise sub-code", 3, {I(Opcode::Bitwise, 1, 1, 1, 1), I(Opcode::Return, 0xFF)}, 0, false},
    {"compare sub-code", 3, {I(Opcode::Compare, 1, 1, 1, 9), I(Opcode::Return, 0xFF)}, 0, false},
    {"outer index", 3, {I(Opcode::GetOuter, 1, 0), I(Opcode::Return, 0xFF)}, 0, false},
    {"function index", 3, {I(Opcode::MakeClosure, 1, 1), I(Opcode::Return, 0xFF)}, 1, false},
    {"function ok", 3, {I(Opcode::MakeClosure, 1, 0), I(Opcode::Return, 1, 1)}, 1, true},
    {"call arguments", 3, {I(Opcode::Call, 1, 0, 1, 5), I(Opcode::Return, 0xFF)}, 0, false},
    {"runs off the end", 3, {I(Opcode::LoadInt, 1, 1)}, 0, false},
    {"opcode above 63", 3, {I(Opcode(70), 0, 0), I(Opcode::Return, 0xFF)}, 0, false},
    {"zero stack", 0, {I(Opcode::Return, 0xFF)}, 0, false},
    {"foreach registers", 3, {I(Opcode::ForEach, 0, 0, 1), I(Opcode::Return, 0xFF)}, 0, false},
  };
  for (const Case &c : cases)
  {
    // The writer is expected to accept even the bad code; the refusal has to come from the reader.
    std::vector<uint8_t> data = handMade(c.stack, c.code, {lit}, c.nfuncs);
    bool ok = readStream(data);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << errorText();
    if (!c.ok)
    {
      EXPECT_EQ(errorText(), "invalid or corrupted closure stream") << c.what;
    }
    // An accepted case leaves its closure on the stack, which must not carry over to the next
    // case.
    sq_settop(v, 0);
  }
  // Checks that accepted code also runs, not merely loads.
  ASSERT_TRUE(readStream(handMade(3, {I(Opcode::LoadInt, 1, 42), I(Opcode::Return, 1, 1)})));
  EXPECT_EQ(callTop(), "42");
}

TEST_F(ClosureStream, ImplausibleCountsAreRefused)
{
  Bytes b = writeScript("return 1");
  // The literal count follows the language features, 8 bytes after the second section tag (offset 18).
  size_t countsAt = 0;
  // Starts at 22, just past the first "TRAP" at 18 to 21, so the match is the second tag.
  for (size_t i = 22; i + 4 <= b.data.size(); i++)
    if (memcmp(&b.data[i], "TRAP", 4) == 0)
    {
      countsAt = i + 4 + 8;
      break;
    }
  // Stays 0 if the tag was not found, and the writes below would then hit the header.
  ASSERT_GT(countsAt, 0u);
  std::vector<uint8_t> bad = b.data;
  int64_t huge = -5;
  memcpy(&bad[countsAt], &huge, 8);
  EXPECT_FALSE(readStream(bad));
  EXPECT_EQ(errorText(), "invalid or corrupted closure stream");
  bad = b.data;
  // 2^40 is positive but far beyond what this short stream could hold, so a check for negative
  // counts alone would let it through.
  huge = int64_t(1) << 40;
  memcpy(&bad[countsAt], &huge, 8);
  EXPECT_FALSE(readStream(bad));
  EXPECT_EQ(errorText(), "invalid or corrupted closure stream");
}

TEST_F(ClosureStream, LineLookup)
{
  SQFunctionProto *f = SQFunctionProto::create(v->_ss, 0, 8, 0, 1, 0, 0, 2, 0, 0);
  SQObjectRef hold(f);
  f->_lineinfos[0] = SQLineInfo{1, 0};
  f->_lineinfos[1] = SQLineInfo{5, 3};
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(f->getLine(f->_instructions + i), i <= 3 ? 1 : 5) << i;
  SQFunctionProto *empty = SQFunctionProto::create(v->_ss, 0, 1, 0, 1, 0, 0, 0, 0, 0);
  SQObjectRef hold2(empty);
  // With no line entries the lookup yields 0 instead of reading an empty array.
  EXPECT_EQ(empty->getLine(empty->_instructions), 0);
}

TEST_F(ClosureStream, RunningCodeDoesNotChangeWhatIsWritten)
{
  // Counting loops, small-constant arithmetic, recursive calls and jumps to returns run in internal forms;
  // the stream keeps the compiled code.
  const char *src = "local function f(n) { local s = 0; for (local i = 0; i < n; i++) s += i - 1; return s }\n"
                    "local function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) }\n"
                    "local t = 0; for (local j = 0; j < 3; j++) t += f(4) + 2\n"
                    "for (local j = 5; j > 3; j--) t += fib(j)\nreturn t";
  ASSERT_TRUE(compile(src)) << lastError;
  Bytes before, after;
  ASSERT_EQ(sq_writeclosure(v, Bytes::write, &before), SQ_OK) << errorText();
  // Pushes the same closure again for the call, so it is still on the stack for the second write
  // once the result is popped.
  sq_push(v, -1);
  sq_pushroottable(v);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), SQ_OK) << errorText();
  SQInteger r = 0;
  sq_getinteger(v, -1, &r);
  // f(4) is -1+0+1+2 = 2, plus 2 makes 4, three times gives 12; fib(5) and fib(4) add 5 and 3. The
  // right sum shows that the loops and the recursion really ran before the second write.
  EXPECT_EQ(r, 20);
  v->pop();
  ASSERT_EQ(sq_writeclosure(v, Bytes::write, &after), SQ_OK) << errorText();
  EXPECT_EQ(after.data, before.data);
  v->pop();
}
