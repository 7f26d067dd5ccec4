// Compiler: the instructions it emits, with the merges the interpreter relies on.
#include "tests/lorrow/sqCompileTest.h"

#include <string.h>

#include <algorithm>

namespace
{
// Matches by text, not by address, and the first match wins. The index is what merged instructions
// such as GetLiteralKey carry in W.
SQInteger literalIndexOf(SQFunctionProto *f, const char *s)
{
  // The type test has to come first: integers share the pool with strings, and sqString may only
  // be applied to a string.
  for (SQInteger i = 0; i < f->_nliterals; i++)
    if (f->_literals[i]._type == OT_STRING && strcmp(sqString(f->_literals[i])->_val, s) == 0)
      return i;
  return -1;
}

// The stack slot of the local NAME of F (-1 when F has none): checks name the slots a program's own
// locals hold, never the numbers the compiler happens to give them.
SQInteger slotOf(SQFunctionProto *f, const char *name)
{
  // The first record with the name wins, so a program that declares one name in two scopes can
  // only be asked about the earlier record.
  for (SQInteger i = 0; i < f->_nlocalvarinfos; i++)
    if (f->_localvarinfos[i]._name._type == OT_STRING && strcmp(sqString(f->_localvarinfos[i]._name)->_val, name) == 0)
      return SQInteger(f->_localvarinfos[i]._pos);
  return -1;
}

// P naming no slot: a result nothing reads, a return without a value.
constexpr uint8_t NO_SLOT = 0xFF;
} // namespace

// An initialiser and a later assignment must both write straight into the local's slot. A
// temporary plus a Move would give the same result, so only the emitted code can show the
// difference.
TEST_F(SQCompileTest, LocalAssignmentNeedsNoMove)
{
  ASSERT_TRUE(compile("local x = 1"));
  EXPECT_EQ(countOp(mainProto(), Opcode::Move), 0u);
  const SQInstruction *ld = findOp(mainProto(), Opcode::LoadInt);
  ASSERT_NE(ld, nullptr);
  ASSERT_GE(slotOf(mainProto(), "x"), 0);
  EXPECT_EQ(ld->P, slotOf(mainProto(), "x")); // loaded straight into x
  // W holds the integer itself, not a literal index.
  EXPECT_EQ(ld->W, 1);

  ASSERT_TRUE(compile("local x\nx = 5"));
  EXPECT_EQ(countOp(mainProto(), Opcode::Move), 0u);
  ld = findOp(mainProto(), Opcode::LoadInt);
  ASSERT_NE(ld, nullptr);
  ASSERT_GE(slotOf(mainProto(), "x"), 0);
  EXPECT_EQ(ld->P, slotOf(mainProto(), "x"));
}

TEST_F(SQCompileTest, MoveFromLocalIsNotFoldedIntoItsStore)
{
  // b = a must copy a: the load into a may not be redirected to b
  ASSERT_TRUE(compile("local a = 1, b = a"));
  SQInteger a = slotOf(mainProto(), "a"), b = slotOf(mainProto(), "b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // With equal slots the checks below could not tell a copy from a redirected load.
  ASSERT_NE(a, b);
  const SQInstruction *ld = findOp(mainProto(), Opcode::LoadInt);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld->P, a);
  const SQInstruction *mv = findOp(mainProto(), Opcode::Move);
  ASSERT_NE(mv, nullptr);
  EXPECT_EQ(mv->W, ld->P); // the move reads what the load wrote
  EXPECT_EQ(mv->P, b);
}

TEST_F(SQCompileTest, MemberCallMergesKeyLoad)
{
  // The source is compiled but not run, so t needs neither foo nor bar.
  ASSERT_TRUE(compile("local t = {}\nt.foo()\nreturn t.bar"));
  SQFunctionProto *f = mainProto();
  const SQInstruction *pc = findOp(f, Opcode::PrepareCallLiteral);
  ASSERT_NE(pc, nullptr) << opList(f);
  // The merged instruction takes the key's literal index in W and the object's slot in Q, and
  // leaves the callee in P and the object in R.
  EXPECT_EQ(pc->W, literalIndexOf(f, "foo"));
  ASSERT_GE(slotOf(f, "t"), 0);
  EXPECT_EQ(pc->Q, slotOf(f, "t")); // object: the local t
  // A remaining PrepareCall would mean the key still went through a slot of its own.
  EXPECT_EQ(countOp(f, Opcode::PrepareCall), 0u);
  const SQInstruction *gk = findOp(f, Opcode::GetLiteralKey);
  ASSERT_NE(gk, nullptr) << opList(f);
  EXPECT_EQ(gk->W, literalIndexOf(f, "bar"));
  EXPECT_EQ(gk->Q, slotOf(f, "t"));
  EXPECT_EQ(gk->R, 0); // no flags: a miss is an error
  // the call takes the callee and the object where the merged load put them, with only the object
  // as argument; a call whose value is dropped has no target
  const SQInstruction *call = findOp(f, Opcode::Call);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->W, pc->P);
  EXPECT_EQ(call->Q, pc->R);
  EXPECT_EQ(call->P, NO_SLOT);
  EXPECT_EQ(call->R, 1);
}

TEST_F(SQCompileTest, NullSafeChainUsesNullSafeForms)
{
  // Only the first access is written with ?., yet a null x also reaches z and the call, so the
  // rest of the chain has to accept null as well.
  ASSERT_TRUE(compile("local x = {}\nreturn x?.y.z(1)"));
  SQFunctionProto *f = mainProto();
  EXPECT_EQ(countOp(f, Opcode::NullSafeCall), 1u) << opList(f);
  EXPECT_EQ(countOp(f, Opcode::Call), 0u);
  // both reads (y and the callee z) tolerate a miss
  size_t gets = 0;
  for (const SQInstruction &i : code(f))
    if (i.op == uint8_t(Opcode::GetLiteralKey) || i.op == uint8_t(Opcode::GetSlot))
    {
      // Tested as a bit because R can carry other flags beside it, such as OP_GET_FLAG_KEEP_VAL.
      EXPECT_TRUE(i.R & OP_GET_FLAG_NO_ERROR) << opList(f);
      gets++;
    }
  // Without this count the loop would also pass when it met no read at all.
  EXPECT_EQ(gets, 2u);
}

TEST_F(SQCompileTest, TailCallOnlyInsideFunctions)
{
  // Both functions end in return f(...), but only the nested one may turn its call into a
  // TailCall; main keeps an ordinary Call.
  ASSERT_TRUE(compile("local function f(x) { return f(x) }\nreturn f(1)"));
  SQFunctionProto *inner = nested(mainProto(), 0);
  EXPECT_EQ(countOp(inner, Opcode::TailCall), 1u) << opList(inner);
  EXPECT_EQ(countOp(inner, Opcode::LoadCallee), 1u);
  std::vector<SQInstruction> c = code(inner);
  // The bound keeps c[k + 1] in range. Writing size() - 1 instead would wrap around for an empty
  // list, because the type is unsigned.
  for (size_t k = 0; k + 1 < c.size(); k++)
  {
    if (c[k].op == uint8_t(Opcode::TailCall))
    {
      EXPECT_EQ(c[k + 1].op, uint8_t(Opcode::Return));
    }
  }
  EXPECT_EQ(countOp(mainProto(), Opcode::TailCall), 0u);
  EXPECT_EQ(countOp(mainProto(), Opcode::Call), 1u);

  // a return inside a try must leave the trap first: no tail call
  ASSERT_TRUE(compile("local function f(x) { try { return f(x) } catch (e) {} }"));
  EXPECT_EQ(countOp(nested(mainProto(), 0), Opcode::TailCall), 0u);
}

TEST_F(SQCompileTest, CompareFollowedByJumpMerges)
{
  ASSERT_TRUE(compile("local a = 1, b = 2\nif (a < b) a = 3"));
  SQFunctionProto *f = mainProto();
  const SQInstruction *cj = findOp(f, Opcode::CompareJump);
  ASSERT_NE(cj, nullptr) << opList(f);
  ASSERT_GE(slotOf(f, "a"), 0);
  ASSERT_GE(slotOf(f, "b"), 0);
  EXPECT_EQ(cj->P, slotOf(f, "b")); // right operand
  EXPECT_EQ(cj->Q, slotOf(f, "a")); // left operand
  EXPECT_EQ(cj->R, CMP_L);
  // Neither half of the pair may be left over next to the merged instruction.
  EXPECT_EQ(countOp(f, Opcode::Compare), 0u);
  EXPECT_EQ(countOp(f, Opcode::JumpIfFalse), 0u);
}

TEST_F(SQCompileTest, ArrayLiteralAppendKinds)
{
  // v is a variable so that the last element has to come from a slot. The other four are
  // constants, each with the append kind of its own type in Q.
  ASSERT_TRUE(compile("local v = 1\nlocal a = [10, 2.5, \"s\", true, v]"));
  SQFunctionProto *f = mainProto();
  std::vector<uint8_t> kinds;
  for (const SQInstruction &i : code(f))
    if (i.op == uint8_t(Opcode::AppendArray))
      kinds.push_back(i.Q);
  EXPECT_EQ(kinds, (std::vector<uint8_t>{AAT_INT, AAT_FLOAT, AAT_LITERAL, AAT_BOOL, AAT_STACK}));
  const SQInstruction *no = findOp(f, Opcode::NewObject);
  ASSERT_NE(no, nullptr);
  EXPECT_EQ(no->R, NOT_ARRAY);
  // W counts the elements of the literal: 10, 2.5, "s", true and v make 5.
  EXPECT_EQ(no->W, 5);
}

TEST_F(SQCompileTest, TableLiteralSizeAndSlots)
{
  ASSERT_TRUE(compile("local t = {a = 1, b = 2, [3] = 4}"));
  SQFunctionProto *f = mainProto();
  const SQInstruction *no = findOp(f, Opcode::NewObject);
  ASSERT_NE(no, nullptr);
  EXPECT_EQ(no->R, NOT_TABLE);
  // Name keys and computed keys count alike: a, b and [3] make 3, with one NewSlot for each.
  EXPECT_EQ(no->W, 3);
  EXPECT_EQ(countOp(f, Opcode::NewSlot), 3u);
  for (const SQInstruction &i : code(f))
  {
    if (i.op == uint8_t(Opcode::NewSlot))
    {
      EXPECT_EQ(i.P, NO_SLOT);
    }
  }
}

TEST_F(SQCompileTest, ClassMembersAndStatic)
{
  ASSERT_TRUE(compile("local B = class {}\nlocal C = class extends B { x = 1; static y = 2; function f() {} }"));
  SQFunctionProto *f = mainProto();
  // The last argument counts occurrences from 0: B makes the first object and C the second.
  const SQInstruction *second = findOp(f, Opcode::NewObject, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->R, NOT_CLASS);
  ASSERT_GE(slotOf(f, "B"), 0);
  EXPECT_EQ(second->W, slotOf(f, "B")); // the base class
  const SQInstruction *first = findOp(f, Opcode::NewObject, 0);
  // No base is -1 because 0 is a valid slot.
  EXPECT_EQ(first->W, -1); // no base
  std::vector<uint8_t> flags;
  for (const SQInstruction &i : code(f))
    if (i.op == uint8_t(Opcode::NewMember))
      flags.push_back(i.P);
  // The flags follow the order of declaration, x, static y, then the method f, so only the middle
  // one is set.
  EXPECT_EQ(flags, (std::vector<uint8_t>{0, NEW_SLOT_STATIC_FLAG, 0}));
}

TEST_F(SQCompileTest, IntegerLiteralRange)
{
  // The boundary lies between the two values tested here: -2147483647 travels inside LoadInt,
  // while -2147483648 goes to the literal pool.
  ASSERT_TRUE(compile("return -2147483647"));
  EXPECT_EQ(countOp(mainProto(), Opcode::LoadInt), 1u);
  ASSERT_TRUE(compile("return -2147483648"));
  EXPECT_EQ(countOp(mainProto(), Opcode::LoadInt), 0u);
  ASSERT_EQ(mainProto()->_nliterals, 1);
  EXPECT_EQ(mainProto()->_literals[0]._type, OT_INTEGER);
  // LL fixes the expected value as a 64-bit integer: the minus is applied after the literal is
  // read, and 2147483648 does not fit a 32-bit int.
  EXPECT_EQ(sqInteger(mainProto()->_literals[0]), -2147483648LL);

  // 1 and 1.0 are two literals, the same string once
  ASSERT_TRUE(compile("local a = 5000000000, b = 5000000000, s = \"x\", t = \"x\""));
  // 5000000000 is too large for 32 bits and needs the pool. Equal values share an entry, so four
  // initialisers leave two literals.
  EXPECT_EQ(mainProto()->_nliterals, 2);
}

TEST_F(SQCompileTest, NegativeFloatFlipsSignBit)
{
  ASSERT_TRUE(compile("return -1.5"));
  const SQInstruction *lf = findOp(mainProto(), Opcode::LoadFloat);
  ASSERT_NE(lf, nullptr);
  SQFloat f;
  // W holds the bit pattern of the float. Copying the four bytes recovers it, while a cast would
  // convert the number those bits spell as an integer.
  memcpy(&f, &lf->W, 4);
  EXPECT_EQ(f, -1.5f);
}

TEST_F(SQCompileTest, EnumAndConstFold)
{
  ASSERT_TRUE(compile("enum E {X, Y = 10, Z}\nreturn E.Z"));
  const SQInstruction *ld = findOp(mainProto(), Opcode::LoadInt);
  ASSERT_NE(ld, nullptr);
  // X is 0, and the explicit Y = 10 does not move the counter, so Z is 1 and not 11.
  EXPECT_EQ(ld->W, 1);

  ASSERT_TRUE(compile("const X = -1.5\nreturn X"));
  const SQInstruction *lf = findOp(mainProto(), Opcode::LoadFloat);
  ASSERT_NE(lf, nullptr);
  SQFloat fv;
  memcpy(&fv, &lf->W, 4);
  EXPECT_EQ(fv, -1.5f);

  // a constant of a block ends with it: afterwards the name is a slot of this
  ASSERT_TRUE(compile("{ const C = 1 }\nreturn C"));
  // A folded C would load 1 and need no name. Finding "C" among the literals shows it is looked up
  // by name at run time.
  EXPECT_GE(literalIndexOf(mainProto(), "C"), 0);

  // top-level constants are visible in later functions
  ASSERT_TRUE(compile("const K = 4\nlocal function f() { return K }"));
  const SQInstruction *k = findOp(nested(mainProto(), 0), Opcode::LoadInt);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->W, 4);
}

TEST_F(SQCompileTest, OuterValueKinds)
{
  // Only g uses a, but f has to capture it too, because a function captures from the one directly
  // around it.
  ASSERT_TRUE(compile("local a = 1\nlocal function f() { local function g() { return a } }"));
  SQFunctionProto *f = nested(mainProto(), 0);
  SQFunctionProto *g = nested(f, 0);
  // f captures main's local a; g captures f's capture of it
  ASSERT_EQ(f->_noutervalues, 1);
  EXPECT_EQ(f->_outervalues[0]._type, otLOCAL);
  ASSERT_GE(slotOf(mainProto(), "a"), 0);
  // The meaning of _src depends on the kind: for otLOCAL it is a stack slot of the enclosing
  // function, for otOUTER an index into that function's own outer values.
  EXPECT_EQ(sqInteger(f->_outervalues[0]._src), slotOf(mainProto(), "a"));
  ASSERT_EQ(g->_noutervalues, 1);
  EXPECT_EQ(g->_outervalues[0]._type, otOUTER);
  SQInteger via = sqInteger(g->_outervalues[0]._src);
  ASSERT_GE(via, 0);
  // Both ends are asserted before via is used as an index below.
  ASSERT_LT(via, f->_noutervalues);
  EXPECT_STREQ(sqString(f->_outervalues[via]._name)->_val, "a");
}

TEST_F(SQCompileTest, CapturedLoopLocalIsClosedEachIteration)
{
  // Each pass makes a closure over a new j. If the slot were not closed between passes, the
  // closures would share it and see its last value.
  ASSERT_TRUE(compile("local fns = []\nfor (local i = 0; i < 3; i++) { local j = i\n fns.append(@() j) }"));
  const SQInstruction *co = findOp(mainProto(), Opcode::CloseOuters);
  ASSERT_NE(co, nullptr) << opList(mainProto());

  // a break that leaves the scope of a captured local closes it first
  ASSERT_TRUE(compile("while (1) { local j = 1\n local f = @() j\n break }"));
  std::vector<SQInstruction> c = code(mainProto());
  bool closedBeforeJump = false;
  // The close must stand directly before the jump; placed after it, it would be skipped when the
  // break is taken.
  for (size_t k = 0; k + 1 < c.size(); k++)
    if (c[k].op == uint8_t(Opcode::CloseOuters) && c[k + 1].op == uint8_t(Opcode::Jump))
      closedBeforeJump = true;
  EXPECT_TRUE(closedBeforeJump) << opList(mainProto());
}

TEST_F(SQCompileTest, LeaveTryCounts)
{
  // P of LeaveTry is the number of handlers to leave: the break here gets out of one, the return
  // further down out of two with a single instruction.
  ASSERT_TRUE(compile("while (1) { try { break } catch (e) {} }"));
  std::vector<SQInstruction> c = code(mainProto());
  bool leaveThenJump = false;
  // A Jump with W 0 would only go on to the next instruction, so the exit must have a real
  // distance.
  for (size_t k = 0; k + 1 < c.size(); k++)
    if (c[k].op == uint8_t(Opcode::LeaveTry) && c[k].P == 1 && c[k + 1].op == uint8_t(Opcode::Jump) && c[k + 1].W != 0)
      leaveThenJump = true;
  EXPECT_TRUE(leaveThenJump) << opList(mainProto());

  ASSERT_TRUE(compile("local function f() { try { try { return 1 } catch (e) {} } catch (e) {} }"));
  SQFunctionProto *f = nested(mainProto(), 0);
  c = code(f);
  bool two = false;
  for (size_t k = 0; k + 1 < c.size(); k++)
    if (c[k].op == uint8_t(Opcode::LeaveTry) && c[k].P == 2 && c[k + 1].op == uint8_t(Opcode::Return))
      two = true;
  EXPECT_TRUE(two) << opList(f);
}

TEST_F(SQCompileTest, JumpsStayInsideTheFunction)
{
  // The programs cover continue and break, a switch that falls through, chained logical operators,
  // and a for whose step contains a conditional and so has jumps of its own.
  const char *sources[] = {
    "local a = 0\nfor (local i = 0; i < 10; i++) { if (i == 3) continue\n if (i == 8) break\n a += i }",
    "local x = 0\nwhile (x < 5) { x++ }",
    "local x = 0\ndo { x++ } while (x < 5)",
    "local s = 0\nforeach (i, v in [1, 2]) { s += v }",
    "local x = 2, r\nswitch (x) { case 1: r = 1\n case 2: r = 2\n break\n default: r = 3 }",
    "local a = 1\nlocal b = a ? 2 : 3\nlocal c = a && b || a ?? b",
    "local i = 0\nfor (; i < 3; i = i == 1 ? 5 : i + 1) {}",
  };
  for (const char *src : sources)
  {
    ASSERT_TRUE(compile(src)) << src << ": " << lastError;
    SQFunctionProto *f = mainProto();
    for (SQInteger k = 0; k < f->_ninstructions; k++)
    {
      const SQInstruction &i = f->_instructions[k];
      Opcode op = Opcode(i.op);
      SQInteger target = -1;
      switch (op)
      {
        case Opcode::Jump:
        case Opcode::JumpIfFalse:
        case Opcode::CompareJump:
        case Opcode::And:
        case Opcode::Or:
        case Opcode::CoalesceJump:
        case Opcode::ForEach:
        // These distances count from the following instruction: at k = 4 with W = 3 the target is
        // 8. A jump back needs a negative W.
        case Opcode::EnterTry: target = k + 1 + i.W; break;
        // This one counts from the instruction itself, so at k = 5 a W of 3 also gives 8.
        case Opcode::PostForEach: target = k + i.W; break;
        // The continue belongs to the for loop, so an instruction without a jump skips the checks
        // below, which its target of -1 would fail.
        default: continue;
      }
      EXPECT_NE(i.W, -1234) << src;
      EXPECT_GE(target, 0) << src;
      // A target equal to the instruction count, one past the last index, is still accepted.
      EXPECT_LE(target, f->_ninstructions) << src;
    }
  }
}

TEST_F(SQCompileTest, ForeachSlotsAndExits)
{
  ASSERT_TRUE(compile("local t = [1]\nforeach (k, v in t) {}"));
  SQFunctionProto *f = mainProto();
  const SQInstruction *fe = findOp(f, Opcode::ForEach);
  const SQInstruction *pfe = findOp(f, Opcode::PostForEach);
  ASSERT_NE(fe, nullptr);
  ASSERT_NE(pfe, nullptr);
  EXPECT_EQ(pfe, fe + 1);
  // Equal distances give one exit because the bases differ by one: ForEach at 4 with W 3 reaches 4
  // + 1 + 3 = 8, PostForEach at 5 reaches 5 + 3 = 8.
  EXPECT_EQ(fe->W, pfe->W);
  ASSERT_GE(slotOf(f, "t"), 0);
  ASSERT_GE(slotOf(f, "k"), 0);
  EXPECT_EQ(fe->P, slotOf(f, "t")); // the container
  // the index, then the value and the iterator in the slots the loop reads after it
  EXPECT_EQ(fe->Q, slotOf(f, "k"));
  EXPECT_EQ(slotOf(f, "v"), fe->Q + 1);
  EXPECT_EQ(slotOf(f, "@ITERATOR@"), fe->Q + 2);
  // the three are cleared by one merged load before the loop
  const SQInstruction *ln = findOp(f, Opcode::LoadNulls);
  ASSERT_NE(ln, nullptr);
  // One LoadNulls with a first slot and a count can only do this because the three slots are
  // consecutive.
  EXPECT_EQ(ln->P, fe->Q);
  EXPECT_EQ(ln->W, 3);
}

TEST_F(SQCompileTest, ReturnOnOwnLineHasNoValue)
{
  ASSERT_TRUE(compile("local function f() { return\n 5 }"));
  SQFunctionProto *f = nested(mainProto(), 0);
  const SQInstruction *r = findOp(f, Opcode::Return);
  ASSERT_NE(r, nullptr);
  // The line break ends the return, which leaves 5 as a statement of its own.
  EXPECT_EQ(r->P, NO_SLOT);
}

TEST_F(SQCompileTest, FunctionShapes)
{
  ASSERT_TRUE(compile("local function f(a, ...) {}\nlocal g = @(x) x\nlocal h = function(p, q = 2) {}\n"
                      "local k = function() {}",
    "scripts/dir\\main.nut"));
  SQFunctionProto *m = mainProto();
  SQFunctionProto *f = nested(m, 0);
  // f(a, ...) has three: the implicit this, a, and the vargv array at index 2.
  EXPECT_EQ(f->_nparameters, 3);
  EXPECT_STREQ(sqString(f->_parameters[2])->_val, "vargv");
  EXPECT_NE(f->_varparams, 0);
  EXPECT_STREQ(sqString(f->_name)->_val, "f");

  SQFunctionProto *h = nested(m, 2);
  EXPECT_EQ(h->_ndefaultparams, 1);
  EXPECT_STREQ(sqString(h->_name)->_val, "(main.nut:3)");
  EXPECT_STREQ(sqString(nested(m, 3)->_name)->_val, "(main.nut:4)");

  std::vector<uint8_t> q;
  for (const SQInstruction &i : code(m))
    if (i.op == uint8_t(Opcode::MakeClosure))
      q.push_back(i.Q);
  // In source order f, g, h, k, only the lambda g, written with @, has Q set.
  EXPECT_EQ(q, (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_STREQ(m->_sourcename_ptr, "scripts/dir\\main.nut");
  // Compares the pointers, not the texts: a nested proto shares the source name of main.
  EXPECT_EQ(f->_sourcename_ptr, m->_sourcename_ptr);
}

TEST_F(SQCompileTest, DocstringIsKept)
{
  ASSERT_TRUE(compile("local function f() {\n@@\"does things\"\n}"));
  SQFunctionProto *f = nested(mainProto(), 0);
  ASSERT_EQ(f->_docstring._type, OT_STRING);
  EXPECT_STREQ(sqString(f->_docstring)->_val, "does things");
}

TEST_F(SQCompileTest, InterpolationCallsSubst)
{
  // The expressions are lifted out and replaced by their positions: {x} becomes {0}, {y+1} becomes
  // {1}, and subst is called on the resulting template.
  ASSERT_TRUE(compile("local x = 1, y = 2\nreturn $\"a{x}b{y+1}c\""));
  SQFunctionProto *f = mainProto();
  EXPECT_GE(literalIndexOf(f, "a{0}b{1}c"), 0);
  EXPECT_GE(literalIndexOf(f, "subst"), 0);
  const SQInstruction *call = findOp(f, Opcode::Call);
  ASSERT_NE(call, nullptr);
  // The template itself, x and y+1 are the three arguments.
  EXPECT_EQ(call->R, 3);
}

TEST_F(SQCompileTest, DestructuringReadsWithDefaults)
{
  ASSERT_TRUE(compile("local t = {}\nlocal {a = 1, b} = t"));
  std::vector<uint8_t> flags;
  for (const SQInstruction &i : code(mainProto()))
    if (i.op == uint8_t(Opcode::GetLiteralKey) || i.op == uint8_t(Opcode::GetSlot))
      flags.push_back(i.R);
  // The flags let a miss on a keep the default 1 already in its slot. b has no default, so its
  // read has no flags and a missing key is an error.
  EXPECT_EQ(flags, (std::vector<uint8_t>{OP_GET_FLAG_NO_ERROR | OP_GET_FLAG_KEEP_VAL, 0}));
}

TEST_F(SQCompileTest, LineInstructionsWhenAsked)
{
  std::string src = "local a = 1\nlocal b = 2\n";
  // Text points at src, so the string has to outlive the compile call.
  Text t{&src, 0};
  // Called directly because compile() gives no LineMark, as the second half checks; the last
  // argument asks for them.
  ASSERT_TRUE(compileSourceToProto(v, Text::read, &t, nullptr, "x.nut", proto, false, true));
  EXPECT_GE(countOp(mainProto(), Opcode::LineMark), 2u);
  ASSERT_TRUE(compile(src));
  EXPECT_EQ(countOp(mainProto(), Opcode::LineMark), 0u);
  EXPECT_GE(mainProto()->_nlineinfos, 2);
}

TEST_F(SQCompileTest, LineRecordsOfLiteralsAndExpressions)
{
  // only the first 100 elements of an array literal record their lines
  std::string src = "local a = [\n";
  for (int i = 0; i < 150; i++)
    src += std::to_string(i) + "\n";
  src += "]";
  ASSERT_TRUE(compile(src));
  // element i stands on line i + 2; the closing bracket on line 152
  std::vector<SQInteger> lines;
  for (SQInteger i = 0; i < mainProto()->_nlineinfos; i++)
    lines.push_back(mainProto()->_lineinfos[i]._line);
  EXPECT_NE(std::find(lines.begin(), lines.end(), 101), lines.end());
  for (SQInteger l : lines)
    EXPECT_TRUE(l <= 101 || l == 152) << l;

  // the expression line switch records the line of every expression
  const char *multi = "local x = 1\nlocal y = x +\n(x *\n(x))";
  ASSERT_TRUE(compile(multi));
  SQInteger plain = mainProto()->_nlineinfos;
  // The switch lives in the shared state, not in the compile call, so it is set between two
  // compiles of the same source.
  v->_ss->_compilerflag = 1;
  ASSERT_TRUE(compile(multi));
  EXPECT_GT(mainProto()->_nlineinfos, plain);
}

TEST_F(SQCompileTest, RaiseFlagWithoutHandlerOnlySetsLastError)
{
  // The error text must reach lastError by itself, so the test first makes sure no handler could
  // have delivered it.
  ASSERT_EQ(v->_ss->_compilererrorhandler, nullptr);
  EXPECT_FALSE(compile("local = 1", "x.nut", true));
  EXPECT_EQ(lastError, "expected 'IDENTIFIER'");
}
