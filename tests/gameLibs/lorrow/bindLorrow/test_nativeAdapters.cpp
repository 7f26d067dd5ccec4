// Adapters generated from host signatures: checks before reads, conversions, results.
#include "tests/gameLibs/lorrow/bindLorrow/globalVmTest.h"
#include "gameLibs/lorrow/bindLorrow/nativeAdapters.h"

using namespace global_vm_test;

namespace
{
// The result of note() never reaches a script, so it leaves its arguments here; an empty string
// after a call shows that the body did not run.
std::string g_seen;
int add(int a, int b) { return a + b; }
float half(float f) { return f / 2; }
bool truth(bool b) { return b; }
const char *echo(const char *s) { return s; }
const char *none() { return nullptr; }
// 1 << 40 does not fit in 32 bits, so the expected 1099511627776 shows that a 64-bit result
// reaches the script without being narrowed.
int64_t big(const char *) { return int64_t(1) << 40; }
void note(const char *s, bool b, int i) { g_seen = std::string(s) + (b ? "+" : "-") + std::to_string(i); }
LorrowObject first(const LorrowObject &arr) { return arr.GetValue(SQInteger(0)); }
int top_of(SQVM *v) { return int(sq_gettop(v)); }
std::string g_objects;
void objects(const char *s, const LorrowObject &a, const LorrowObject &b)
{
  g_objects = std::string(s) + (a.IsNull() ? " null" : " set") + (b.IsNull() ? " null" : " set");
}

struct Adapters : GlobalVm
{
  void SetUp() override
  {
    GlobalVm::SetUp();
    LorrowObject &root = LorrowVM::GetRootTable();
    register_native(root, "add", &add);
    register_native(root, "half", &half);
    register_native(root, "truth", &truth);
    register_native(root, "echo", &echo);
    register_native(root, "none", &none);
    register_native(root, "big", &big);
    register_native(root, "note", &note);
    register_native(root, "first", &first);
    // The VM form hands the function the raw SQVM. topOf(1, 2) reports 4 slots: `this`, the two
    // arguments and the closure's own free variable, which sits after the arguments. A check for
    // left-out arguments must not count that last slot.
    register_native_vm(root, "topOf", &top_of);
    register_native(root, "objects", &objects);
  }
};

TEST_F(Adapters, ConvertsAndChecks)
{
  // Numbers convert to the parameter's type: 3.9 is cut to 3, so add gives 5, and 0x1_0000_0002
  // keeps its low 32 bits, 2, so adding 1 gives 3. Strings and bools are refused as numbers, while
  // a bool parameter also takes null and numbers, with 0.0 as false.
  struct Case
  {
    const char *src, *expected;
  } cases[] = {
    {"return add(2, 3.9)", "5"},
    {"return add(0x1_0000_0002, 1)", "3"},
    {"return add(\"2\", 3)", "Incorrect function argument"},
    {"return add(true, 3)", "Incorrect function argument"},
    {"return add(1)", "Incorrect function argument"},
    {"return half(3)", "1.5"},
    {"return truth(null) + \" \" + truth(0.0) + \" \" + truth(2) + \" \" + truth(true)", "false false true true"},
    {"return truth(\"x\")", "Incorrect function argument"},
    {"return echo(\"abc\")", "abc"},
    {"return echo(1)", "Incorrect function argument"},
    {"return none() == null", "true"},
    {"return big(\"x\")", "1099511627776"},
    {"note(\"n\", 0, 7.5); return 1", "1"},
    {"return first([\"q\", 2])", "q"},
    {"return topOf(1, 2)", "4"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.expected) << c.src;
  // Left by note("n", 0, 7.5): 0 became false, hence the minus, and 7.5 became 7.
  EXPECT_EQ(g_seen, "n-7");
  // Cleared so that the string can be non-empty afterwards only if the refused call still entered
  // note().
  g_seen.clear();
  EXPECT_EQ(eval("return note(\"n\", {}, 1)"), "Incorrect function argument");
  EXPECT_TRUE(g_seen.empty());
}

// Left-out arguments: a scalar parameter refuses the call, an object parameter gets null
// (never the closure's own free variable or a slot past the frame).
TEST_F(Adapters, MissingArguments)
{
  struct Case
  {
    const char *src, *result, *seen;
  } cases[] = {
    {"objects(\"a\", 1, 2); return 1", "1", "a set set"},
    {"objects(\"a\", 1); return 1", "1", "a set null"},
    {"objects(\"a\"); return 1", "1", "a null null"},
    {"objects(\"a\", null, 1); return 1", "1", "a null set"},
    {"objects(); return 1", "Incorrect function argument", ""},
    {"return note(\"n\", true)", "Incorrect function argument", ""},
  };
  for (const Case &c : cases)
  {
    // A refused call writes neither string, so text left by the row before would be taken for its
    // own.
    g_objects.clear();
    g_seen.clear();
    EXPECT_EQ(eval(c.src), c.result) << c.src;
    // Each row calls just one of the two functions, so joining the strings checks its output and
    // also that the other stayed empty.
    EXPECT_EQ(g_objects + g_seen, c.seen) << c.src;
  }
}
} // namespace
