// Holders of script values: references, slot reads, text, function holders.
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "tests/gameLibs/lorrow/bindLorrowEx/lorbindTestVm.h"

using namespace lorbind_test;

namespace
{
// Checks the C++ holders that keep script values referenced: reading slots, counting references
// and calling functions. slot() fetches a root table entry as a holder, and refs() asks the VM for
// its reference count, which tests compare with a starting count. Failed calls are checked through
// the captured text in g_err, which is cleared before each such call.
struct Holders : ::testing::Test
{
  ScriptVm vm;
  Lorbind::Object slot(const char *name) { return Lorbind::RootTable(vm.v).GetSlot(name); }
  SQUnsignedInteger refs(const Lorbind::Object &o)
  {
    tagSQObject h = o.GetHandle();
    return sq_getrefcount(vm.v, &h);
  }
};

TEST_F(Holders, SlotReads)
{
  vm.run("::t <- {a = 1}; ::m <- {}.setdelegate({_get = @(k) k + \"!\"})");
  // A missing key gives a null holder that still knows its VM, and leaves no error behind.
  Lorbind::Object missing = slot("t").GetSlot("nope");
  EXPECT_EQ(missing.GetVM(), vm.v);
  EXPECT_TRUE(missing.IsNull());
  EXPECT_EQ(vm.lastError(), "<not a string>"); // no error was set
  EXPECT_EQ(slot("t").GetSlot("a").GetType(), OT_INTEGER);
  // The read goes through the delegate's _get, which turns the key "k" into "k!".
  EXPECT_STREQ(slot("m").GetSlot("k").GetText().value, "k!");
  EXPECT_EQ(slot("t").Length(), 1);
  Lorbind::Array three(vm.v, 3);
  EXPECT_EQ(three.Length(), 3);
  EXPECT_TRUE(three.GetSlot(SQInteger(2)).IsNull());
  // The array starts with three nulls, so the appended value lands at index 3.
  three.Append("x");
  EXPECT_STREQ(three.GetSlot(SQInteger(3)).GetText().value, "x");
}

TEST_F(Holders, StackReadsTakeAnyType)
{
  sq_pushstring(vm.v, "str", -1);
  // Reading a holder from the stack doesn't check the type: an Array may end up holding a string.
  Lorbind::Array a = Lorbind::Var<Lorbind::Array>(vm.v, -1).value;
  EXPECT_EQ(a.GetType(), OT_STRING);
  sq_poptop(vm.v);
}

TEST_F(Holders, ReferencesAreNeverShared)
{
  Lorbind::Table t(vm.v);
  SQUnsignedInteger base = refs(t);
  {
    Lorbind::Object copy(t);
    EXPECT_EQ(refs(t), base + 1);
  }
  EXPECT_EQ(refs(t), base);
  Lorbind::Object h;
  h = Lorbind::Object(t.GetHandle(), vm.v); // temporary: the reference moves
  EXPECT_EQ(refs(t), base + 1);
  // Moving through an alias makes source and target the same holder, which must keep its single
  // reference.
  Lorbind::Object &self = h;
  h = std::move(self);
  EXPECT_EQ(refs(t), base + 1);
  Lorbind::Table other(vm.v);
  h = Lorbind::Object(other.GetHandle(), vm.v);
  EXPECT_EQ(refs(t), base);
  Lorbind::Object empty, nullVm;
  // A holder with no VM must accept Release() and destruction without doing anything.
  empty.Release();
}

SQInteger failing(SQVM *v) { return sq_throwerror(v, "no"); }

TEST_F(Holders, FunctionRefCallsAndReportsFailures)
{
  // The local function form gives f the name that the failure message prints. g reads k from
  // `this`, so it also shows that the root table is passed as the environment: 2 + 3 + 1 = 6.
  vm.run("local function f() { throw \"boom\" }; ::f <- f; ::g <- function(a, b) { return a + b + this.k }; ::k <- 1");
  Lorbind::RootTable root(vm.v);
  Lorbind::FunctionRef f(root, slot("f"));
  SQInteger top = sq_gettop(vm.v);
  g_err.clear();
  EXPECT_FALSE(f.Call());
  EXPECT_EQ(g_err, "Failed to call lorrow function f\n");
  EXPECT_EQ(sq_gettop(vm.v), top);

  Lorbind::FunctionRef g(root, slot("g"));
  Lorbind::Object r;
  EXPECT_TRUE(g.Evaluate(r, 2, 3));
  EXPECT_EQ(r.GetType(), OT_INTEGER);
  EXPECT_STREQ(r.GetText().value, "6");
  EXPECT_EQ(sq_gettop(vm.v), top);

  g_err.clear();
  sq_newclosure(vm.v, failing, 0); // a native closure without a name
  Lorbind::FunctionRef anon(root, Lorbind::Var<Lorbind::Object>(vm.v, -1).value);
  sq_poptop(vm.v);
  EXPECT_FALSE(anon.Call());
  // With no function name to report, the failure message is left out, though Call() still returns
  // false.
  EXPECT_EQ(g_err.find("Failed to call"), std::string::npos);

  // The move empties g, and the new holder keeps both function and environment: "a" + "b" + 1
  // gives "ab1".
  Lorbind::FunctionRef moved(std::move(g));
  EXPECT_TRUE(g.IsNull());
  EXPECT_TRUE(moved.Evaluate(r, "a", "b"));
  EXPECT_STREQ(r.GetText().value, "ab1");
}
} // namespace
