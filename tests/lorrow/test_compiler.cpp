// Compiler: error texts, directives, constants, name checks and limits (no code is run).
#include "tests/lorrow/sqCompileTest.h"

#include <string>

namespace
{

// One script and the complete error text it must produce. The comparison is for equality, not for
// a part of the text, so changing the wording of a compiler message means changing the rows that
// quote it.
struct ErrorCase
{
  const char *src;
  const char *error; // "" when the text must compile
};

// Statement rules, where many refused texts stand next to a close variant that compiles, so a
// check that becomes too strict fails as well as one that becomes too loose. For example,
// "continue" inside a switch is an error by itself, but is accepted once a loop surrounds the
// switch, while "break" needs no loop there.
const ErrorCase statementCases[] = {
  {"local a = 1 local b = 2", "end of statement expected (; or lf)"},
  {"local a = 1\nlocal b = 2", ""},
  {"local a = 1; local b = 2", ""},
  {"local a\na = 1 a = 2", "end of statement expected (; or lf)"},
  {"local a; local b; a = b = 1", "'=' inside expression is forbidden"},
  {"local a; if (a = 1) {}", "'=' inside 'if' is forbidden"},
  {"local a; while (a = 1) {}", "'=' inside loop condition is forbidden"},
  {"local a; switch (a = 1) {}", "'=' inside switch is forbidden"},
  {"local a, f; f(a = 1)", "'=' inside function argument is forbidden"},
  {"let y = 1\ny = 2", "can't assign to binding"},
  {"let y = 1\ny++", "can't '++' or '--' a binding"},
  {"let y = 1\n++y", "can't '++' or '--' a binding"},
  {"let y = 1\nlocal function f() { y += 1 }", "can't assign to binding"},
  {"let x;", "Binding 'x' must be initialized"},
  {"local x;", ""},
  {"local t = {}; let {a, b} = t", ""},
  {"local t = {}; local {a = 1, b} = t", ""},
  {"local t = []; local [a, b c] = t", ""},
  {"break", "'break' has to be in a loop block"},
  {"continue", "'continue' has to be in a loop block"},
  {"switch (1) { case 1: break }", ""},
  {"switch (1) { case 1: continue }", "'continue' has to be in a loop block"},
  {"while (1) { switch (1) { case 1: continue } }", ""},
  {"@@\"a\"\n@@\"b\"", "function already has a docstring"},
  {"function f() {}", "Syntactic sugar for declaring functions as fields is disabled"},
  {"class A {}", "Syntactic sugar for declaring classes as fields is disabled"},
  {"#allow-func-decl-sugar\nfunction f() {}", ""},
  {"#allow-class-decl-sugar\nclass A {}", ""},
  {"#allow-class-decl-sugar\nlocal a = {}\nclass a.b.C {}", ""},
  {"#allow-class-decl-sugar\nlocal a = 1\nclass a {}", "cannot create a class in a local with the syntax(class <local>)"},
  {"#allow-class-decl-sugar\nclass 1 {}", "invalid class name"},
  {"#allow-class-decl-sugar\nclass base {}", "invalid class name"},
  {"global local x = 1", "global can be applied to const and enum only"},
  {"do {} foo", "expected 'while'"},
  {"try {} foo", "expected 'catch'"},
  {"foreach (x of y) {}", "expected 'in'"},
  {"for (;;) {}", ""},
  {"for (local i = 0, j = 1; i < 3; i++, j++) {}", ""},
  {"local x = (1", "expected ')'"},
  {"{ local x = 1", "expression expected"},
  {"local function f() {\nreturn\n}", ""},
};

// Operators and assignment targets. In rows such as "!a = 2" or "1 + a = 2" the left side is the
// whole operator expression, so the complaint is about the target and not about a misplaced '='.
// The row that ends right after "!a=" shows that this is reported before a right-hand side is
// looked for. The hexadecimal row has the value 1 and still fails, because leading zeros count as
// digits.
const ErrorCase expressionCases[] = {
  {"local x = ", "expression expected"},
  {"local f; f(1,)", "expression expected, found ')'"},
  {"local f; rawcall(f)", "rawcall requires at least 2 parameters (callee and this)"},
  {"local f; rawcall(f, this)", ""},
  {"local a = 1; a <- 2", "can't 'create' a local slot"},
  {"1 = 2", "can't assign to expression"},
  {"base = 1", "'base' cannot be modified"},
  {"local a = 1; delete a", "cannot delete an (outer) local"},
  {"delete 1", "can't delete an expression"},
  {"++1", "can't '++' or '--' an expression"},
  {"local x; 1++", "can't '++' or '--' an expression"},
  {"local a = 1\nlocal function f() { return !a = 2 }", "can't assign to expression"},
  {"local a = 1\nlocal function f() { return 1 + a = 2 }", "can't assign to expression"},
  {"local a = 1\nlocal function f() { return 1 && a = 2 }", "can't assign to expression"},
  {"local a = 1\nlocal function f() { return 1 ?? a += 2 }", "can't assign to expression"},
  {"local a\n(function(){!a=", "can't assign to expression"},
  {"local t = {}\nreturn -t.x = 1", "can't assign to expression"},
  {"local t = {}\nreturn 2 * t.x <- 1", "can't assign to expression"},
  {"local a = 1\nlocal function f() { return -a + !a }", ""},
  {"x := 1", ": intra-expression assignment can be used only in 'if', 'for', 'while' or 'switch'"},
  {"local f; f(local x := 1)", "expression expected"},
  {"local f; if (local x := f()) return x", ""},
  {"if (local 1 := 2) {}", "Identifier expected"},
  {"if (local x = 1) {}", ":= expected"},
  {"local t = {}; if (t.x := 1) {}", "':=' can only assign to a local variable"},
  {"local a, b; return a not b", "'in' expected "},
  {"local a, b; return a not in b", ""},
  {"local t = {}; return t\n[1]", "cannot brake deref/or comma needed after [exp]=exp slot declaration"},
  {"local t = {}; return t?.x?[1]?.y", ""},
  {"local function foo() { local foo = 1 }", "Local variable name 'foo' conflicts with function name"},
  {"local f = function foo(foo) { return foo }", "Variable name foo conflicts with function name"},
  {"local function f() { return f }", ""},
  {"return 078", "invalid octal number"},
  {"return 0x00000000000000001", "too many digits for an Hex number"},
  {"local x; return $\"{(x}\"", "in brace order"},
  {"local x; return $\"{x/*c*/}\"", "comments inside interpolated string are not supported"},
  {"local x = 1, y = 2; return $\"a{x}b{y+1}c\"", ""},
};

// Table, class, function and array literals. Duplicate keys are found by constant value, however
// the key is spelled: a, "a" and ["k"] are compared with plain names. Keys taken from a variable,
// as in [x] twice, compile because their values are not known yet. A '[' on a new line after a
// value could be read as an index into it, so that form needs a comma.
const ErrorCase literalCases[] = {
  {"local t = {a=1, a=2}", "duplicate key 'a'"},
  {"local t = {a=1, \"a\": 2}", "duplicate key 'a'"},
  {"local t = {[1]=1, [1]=2}", "duplicate key"},
  {"local t = {[\"k\"]=1, k=2}", "duplicate key 'k'"},
  {"local x = 1; local t = {[x]=1, [x]=2}", ""},
  {"local t = {a}", "Invalid slot initializer 'a' - no such variable/constant or incorrect expression"},
  {"local a = 1, b = 2; local t = {a, b}", ""},
  {"const K = 3\nlocal t = {K}", ""},
  {"local t = {a = 1\n[2] = 3}", "cannot brake deref/or comma needed after [exp]=exp slot declaration"},
  {"local t = {a = 1, [2] = 3}", ""},
  {"local t = {a = 1 b = 2}", ""},
  {"local t = {function f() {}, function f() {}}", "duplicate key 'f'"},
  {"local t = {a 1}", "expected '='"},
  {"local c = class { x }", "expected '='"},
  {"local c = class { x = 1; static y = 2; constructor() {} function f() {} }", ""},
  {"local t = { static x = 1 }", "expected 'IDENTIFIER'"},
  {"local function f(a, b = 1, c) {}", "expected '='"},
  {"local function f(a = 1, ...) {}", "function with default parameters cannot have variable number of parameters"},
  {"local function f(a, ...) {}", ""},
  {"local function f(... a) {}", "expected ')'"},
  {"local function f(a b) {}", "expected ')' or ','"},
  {"local function f() return 1", "'{' expected"},
  {"local a = [1 2, 3,]", ""},
  {"local f = @(x) x + 1", ""},
  {"local c = class extends 1 {}", ""},
};

// Constants and name conflicts. Repeating a global constant is accepted, but a global and a local
// constant of the same name clash in either order. Constants belong to their block, so the C
// declared inside braces does not disturb the one after it. The first word of the message names
// the kind of the later declaration.
const ErrorCase constCases[] = {
  {"const X = -\"a\"", "scalar expected : integer, float"},
  {"const X = foo", "scalar expected : integer, float, or string"},
  {"const X = 2\nglobal const X = 1", "Constant name 'X' conflicts with existing constant/enum/import"},
  {"global const GX = 1\nglobal const GX = 2", ""},
  {"global const GY = 1\nconst GY = 2", "Constant name 'GY' conflicts with existing constant/enum/import"},
  {"const X = 1\nlocal X = 2", "Local variable name 'X' conflicts with existing constant/enum/import"},
  {"local x = 1; local x = 2", "Local variable name 'x' conflicts with existing local variable"},
  {"local x = 1; let x = 2", "Named binding name 'x' conflicts with existing local variable"},
  {"enum E {A}\nenum E {B}", "Enum name 'E' conflicts with existing constant/enum/import"},
  {"local x = 1; foreach (x in []) {}", "Iterator name 'x' conflicts with existing local variable"},
  {"local f = 1; local function f() {}", "Function name 'f' conflicts with existing local variable"},
  {"local C = 1; local class C {}", "Class name 'C' conflicts with existing local variable"},
  {"local x = 1; if (local x := 2) {}", "In-expr local name 'x' conflicts with existing local variable"},
  {"enum E {A, B = 10, C}\nreturn E.D", "invalid enum [no 'D' field in 'E']"},
  {"enum E {A B C}\nreturn E.C", ""},
  {"{ const C = 1 }\nconst C = 2", ""},
};

// Directive parsing and its effect on unknown names. An unresolved name is an error under
// #explicit-this but not under #strict, and a later #implicit-this cancels an earlier
// #explicit-this. The name must follow '#' directly, so "# strict" is refused.
const ErrorCase directiveCases[] = {
  {"#explicit-this\nreturn foo", "Unknown variable [foo]"},
  {"#strict\nreturn foo", ""},
  {"#explicit-this\nlocal foo = 1\nreturn foo", ""},
  {"#explicit-this\n#implicit-this\nreturn foo", ""},
  {"#foo", "unsupported directive"},
  {"# strict", "unsupported directive"},
  {"#pos:x", "expected line number after #pos:"},
  {"#pos:1x", "expected ':'"},
  {"#pos:1:", "expected column number after #pos:<line>:"},
  {"#pos:1:2\nreturn 1", ""},
  {"#no-func-decl-sugar\nlocal function f() {}", ""},
  {"#", "error parsing directive"},
};

// Runs the rows in order on the VM of the given fixture, so anything a script leaves in that VM is
// visible to the rows after it. A table whose rows must not affect each other cannot use this
// helper. A mismatch prints the script and the loop goes on.
void runCases(SQCompileTest &t, const ErrorCase *cases, size_t n)
{
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(t.errorOf(cases[i].src), cases[i].error) << cases[i].src;
}

} // namespace

TEST_F(SQCompileTest, StatementErrors) { runCases(*this, statementCases, std::size(statementCases)); }
TEST_F(SQCompileTest, ExpressionErrors) { runCases(*this, expressionCases, std::size(expressionCases)); }
TEST_F(SQCompileTest, LiteralErrors) { runCases(*this, literalCases, std::size(literalCases)); }

// Global constants stay in the VM, so each case gets a fresh one.
TEST_F(SQCompileTest, ConstantErrors)
{
  for (const ErrorCase &c : constCases)
  {
    // The prototype belongs to the VM about to be closed, so the reference to it has to be dropped
    // first.
    proto.Null();
    sq_close(v);
    v = sq_open(1024);
    EXPECT_EQ(errorOf(c.src), c.error) << c.src;
  }
}

TEST_F(SQCompileTest, DirectiveErrors) { runCases(*this, directiveCases, std::size(directiveCases)); }

// Pins the slot limit from both sides: 300 locals must give an ordinary compile error, and the
// largest count that fits must still compile. A change to the limit needs both loops adjusted.
TEST_F(SQCompileTest, TooManyNamedLocalsIsAnError)
{
  std::string src = "local function f() {\n";
  for (int i = 0; i < 300; i++)
    src += "local v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  src += "return v299 }";
  EXPECT_EQ(errorOf(src), "internal compiler error: too many locals");

  // 255 slots ("this" and 254 locals) still fit
  src = "local function f() {\n";
  for (int i = 0; i < 254; i++)
    src += "local v" + std::to_string(i) + "\n";
  src += "}";
  EXPECT_EQ(errorOf(src), "");
}

TEST_F(SQCompileTest, TooManyTemporariesIsAnError)
{
  std::string src = "local f\nf(";
  // Builds a call with 301 arguments. Each argument occupies a temporary slot until the call is
  // made, so the limit is reached with a single named local.
  for (int i = 0; i < 300; i++)
    src += "1,";
  src += "1)";
  EXPECT_EQ(errorOf(src), "internal compiler error: too many locals");
}

TEST_F(SQCompileTest, ErrorHandlerGetsPositionWithRaiseFlag)
{
  v->_ss->_compilererrorhandler = errorHandler;
  EXPECT_FALSE(compile("local a = 1\nlocal b = 2 local c", "dir/x.nut", true));
  EXPECT_EQ(report().calls, 1);
  EXPECT_EQ(report().msg, "end of statement expected (; or lf)");
  EXPECT_EQ(report().source, "dir/x.nut");
  EXPECT_EQ(report().line, 2);
  // "local b = 2" takes up 11 columns and the offending word comes after it, so the reported
  // column must be greater.
  EXPECT_GT(report().column, 11);

  // without the raise flag the handler stays quiet
  EXPECT_FALSE(compile("local a = 1 local b", "x.nut", false));
  // The count is still 1 from the first compile, which shows that the handler was not called
  // again; the error text has to arrive through lastError even so.
  EXPECT_EQ(report().calls, 1);
  EXPECT_EQ(lastError, "end of statement expected (; or lf)");
}

// A NUL byte in a buffer is damage: the compile fails at it (the column as the lexer counts it), nothing
// before it runs.
TEST_F(SQCompileTest, NulByteInABufferFailsTheCompileAtItsPlace)
{
  v->_ss->_compilererrorhandler = errorHandler;
  struct Case
  {
    // Built with an explicit length below, because construction from a plain literal would stop at
    // the first NUL and lose the part being tested.
    std::string src;
    // Expected columns follow the lexer's counting and are not plain byte offsets: a NUL at offset
    // 10 of the first line is expected at 10, while one at offset 0 is expected at 1.
    SQInteger line, column;
  } cases[] = {
    {std::string("print(\"a\")\0garbage", 18), 1, 10},
    {std::string("\0x", 2), 1, 1},
    {std::string("local a = 1\n  // note\0\n", 23), 2, 10},
    {std::string("local s = \"x\0y\"", 15), 1, 12},
  };
  for (const Case &c : cases)
  {
    // Clears the previous case's report; otherwise the call count would grow and old values could
    // pass for new ones.
    report() = ErrorReport();
    // Passes the pointer and the full size directly, so the bytes after the NUL belong to the
    // buffer and the compiler cannot treat the NUL as the end of the text.
    EXPECT_EQ(sq_compilebuffer(v, c.src.data(), SQInteger(c.src.size()), "nul.nut", SQTrue), SQ_ERROR);
    EXPECT_EQ(report().calls, 1);
    EXPECT_EQ(report().msg, "NUL byte in text");
    EXPECT_EQ(report().source, "nul.nut");
    EXPECT_EQ(report().line, c.line);
    EXPECT_EQ(report().column, c.column) << c.src;
  }
}

TEST_F(SQCompileTest, PosDirectiveMovesErrorPosition)
{
  v->_ss->_compilererrorhandler = errorHandler;
  // The error sits on the same physical line as the directive, so the new position has to apply at
  // once and not from the next line.
  EXPECT_FALSE(compile("#pos:100:5 local a = 1 local b", "x.nut", true));
  EXPECT_EQ(report().line, 100);
  EXPECT_GT(report().column, 5);
}

TEST_F(SQCompileTest, LineAfterInterpolationIsWhereTheStringEnds)
{
  v->_ss->_compilererrorhandler = errorHandler;
  EXPECT_FALSE(compile("local x = 1\nlocal s = $\"{x +\n x}\" foo", "x.nut", true));
  EXPECT_EQ(report().msg, "end of statement expected (; or lf)");
  EXPECT_EQ(report().line, 3);
}

TEST_F(SQCompileTest, DefaultDirectiveChangesLaterCompilations)
{
  // Remembered rather than assumed to be zero, since the check after the plain #strict compile is
  // that the default has not moved.
  SQUnsignedInteger start = v->_ss->_defaultLangFeatures;
  ASSERT_TRUE(compile("#strict\nreturn 1"));
  // #strict turns on every feature bit, including bits that have no name yet, but just for the
  // text that contains it.
  EXPECT_EQ(mainProto()->lang_features, ~SQUnsignedInteger(0));
  ASSERT_TRUE(compile("return 1"));
  EXPECT_EQ(mainProto()->lang_features, start);

  // The default: form writes to the state shared by later compilations, so the next text is strict
  // without any directive of its own.
  ASSERT_TRUE(compile("#default:strict\nreturn 1"));
  ASSERT_TRUE(compile("return foo"));
  EXPECT_EQ(mainProto()->lang_features, ~SQUnsignedInteger(0));
  ASSERT_TRUE(compile("#default:relaxed\nreturn 1"));
  // "relaxed" clears all bits; it does not bring back the value saved in start.
  EXPECT_EQ(v->_ss->_defaultLangFeatures, 0u);
}

TEST_F(SQCompileTest, DirectiveAppliesToFunctionsNestedAfterIt)
{
  // Function a is finished before the directive is met and keeps the old features. Function b
  // starts after it and inherits the new ones, and so does the main function, although the
  // directive stands in its middle.
  ASSERT_TRUE(compile("local function a() {}\n#strict-bool\nlocal function b() {}"));
  EXPECT_FALSE(nested(mainProto(), 0)->lang_features & LF_STRICT_BOOL);
  EXPECT_TRUE(nested(mainProto(), 1)->lang_features & LF_STRICT_BOOL);
  EXPECT_TRUE(mainProto()->lang_features & LF_STRICT_BOOL);

  // A directive inside a body lasts until that body ends: it reaches a, but neither the enclosing
  // main function nor b, which is declared later.
  ASSERT_TRUE(compile("local function a() {\n#no-plus-concat\n}\nlocal function b() {}"));
  EXPECT_TRUE(nested(mainProto(), 0)->lang_features & LF_NO_PLUS_CONCAT);
  EXPECT_FALSE(nested(mainProto(), 1)->lang_features & LF_NO_PLUS_CONCAT);
  EXPECT_FALSE(mainProto()->lang_features & LF_NO_PLUS_CONCAT);
}

TEST_F(SQCompileTest, BindingsTableNamesAreConstants)
{
  SQObjectRef b(SQTable::create(v->_ss, 0));
  SQObjectRef inner(SQTable::create(v->_ss, 0));
  // Builds the equivalent of {LIB = {k = 7}}, so LIB.k goes through two table levels that the
  // compiler can resolve by itself.
  sqTable(inner)->newSlot(SQObjectRef(SQString::create(v->_ss, "k")), sqMakeInteger(7));
  sqTable(b)->newSlot(SQObjectRef(SQString::create(v->_ss, "LIB")), inner);
  b._flags |= SQOBJ_FLAG_IMMUTABLE;
  ASSERT_TRUE(compile("return LIB.k", "x.nut", false, &b));
  // folded to the constant 7: no slot read at run time
  const SQInstruction *ld = findOp(mainProto(), Opcode::LoadInt);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld->W, 7);
  // Finding the constant 7 is not enough, as a slot read could still be emitted beside it; both
  // kinds of read must be absent.
  EXPECT_EQ(countOp(mainProto(), Opcode::GetSlot) + countOp(mainProto(), Opcode::GetLiteralKey), 0u);
  // Without the bindings table LIB is a free name, so the conflict below comes from the table
  // passed in, and the earlier compile with it has left no constant behind.
  EXPECT_EQ(errorOf("local LIB = 1"), "");
  ASSERT_FALSE(compile("local LIB = 1", "x.nut", false, &b));
  EXPECT_EQ(lastError, "Local variable name 'LIB' conflicts with existing constant/enum/import");
}

TEST_F(SQCompileTest, FailedCompilationLeavesNoCollectablesBehind)
{
  // Counts the objects on the VM's collectable list by walking its links; comparing two counts
  // reveals objects that outlived a compile.
  auto chain = [&] {
    SQInteger n = 0;
    for (SQCollectable *c = v->_ss->_gc_chain; c; c = c->_next)
      n++;
    return n;
  };
  SQInteger before = chain();
  // Fails at "x x" while two nested functions are still open and after table and array literals
  // have been parsed, so the unfinished state of every level has to be released on the error path.
  EXPECT_FALSE(compile("local function f() { local function g() { local t = {a = 1, b = [1, 2]}\n x x"));
  EXPECT_EQ(chain(), before);
}

TEST_F(SQCompileTest, DeepNestingIsAnErrorNotACrash)
{
  // Repeats open n times, then core, then close n times: nest("(", "1", ")", 2) gives "local x =
  // ((1))".
  auto nest = [](const char *open, const char *core, const char *close, int n) {
    std::string s = "local x = ";
    for (int i = 0; i < n; i++)
      s += open;
    s += core;
    for (int i = 0; i < n; i++)
      s += close;
    return s;
  };
  // The accepted side of the limit: moderate nesting must keep compiling, so the depth check
  // cannot simply be made very low.
  EXPECT_EQ(errorOf(nest("(", "1", ")", 100)), "");
  EXPECT_EQ(errorOf(nest("(", "1", ")", 5000)), "script is nested too deeply");
  // A prefix operator needs no closing text, so this reaches depth through a different form than
  // brackets do and is tried with a larger count.
  EXPECT_EQ(errorOf(nest("!", "1", "", 20000)), "script is nested too deeply");
  EXPECT_EQ(errorOf(nest("[", "1", "]", 5000)), "script is nested too deeply");
  // Nested blocks go deep through statements rather than expressions, so the depth has to be
  // limited on that path too.
  std::string blocks = std::string(5000, '{') + std::string(5000, '}');
  EXPECT_EQ(errorOf(blocks), "script is nested too deeply");
}

TEST_F(SQCompileTest, HugePosDirectiveIsClamped)
{
  v->_ss->_compilererrorhandler = errorHandler;
  EXPECT_FALSE(compile("#pos:99999999999999999999999:99999999999999999999999 x\n\n y y", "x.nut", true));
  // The number does not fit in 64 bits and is held at 2^48. The error "y y" stands two line breaks
  // later, hence the + 2: counting goes on normally from the clamped value.
  EXPECT_EQ(report().line, (SQInteger(1) << 48) + 2);
  // This line number is the largest signed 64-bit value, and the line break after it would push an
  // unclamped counter past its range. The text must compile, with __LINE__ read after that break.
  EXPECT_TRUE(compile("#pos:9223372036854775807:1\nreturn __LINE__"));
}
