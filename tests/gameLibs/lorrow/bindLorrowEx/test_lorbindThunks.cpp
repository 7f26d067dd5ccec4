// Generated thunks: argument checks and reads, results, overloads, subclasses, derived classes.
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "tests/gameLibs/lorrow/bindLorrowEx/lorbindTestVm.h"

#include <string.h>

using namespace lorbind_test;

namespace
{
// Checks the glue between script calls and bound C++ functions: how arguments are read, which
// errors are raised, how results are pushed and how constructors are picked by argument count.
// Widget has methods with varied argument and result types, Gadget extends it in C++, and Unbound
// has no class in the fixture's VM. SetUp binds them on a new VM, and most tests compare the text
// of a snippet's result or error. The LorbindVms tests open their own VMs to check what is kept
// per VM and what is shared.
struct Widget
{
  int n = 0;
  float scale = 1;
  Widget() = default;
  explicit Widget(int v) : n(v) {}
  int add(int a, int64_t b) { return n + a + int(b); }
  void setN(int v) { n = v; }
  int getN() const { return n; }
  int len(const char *s) const { return int(strlen(s)); }
  float half(float f) const { return f / 2; }
  bool truth(bool b) const { return b; }
  const char *noText() const { return nullptr; }
  Widget twin() const { return Widget(n * 2); }
  bool same(Widget *o) const { return o == this; }
  int sumWith(const Widget &o) const { return n + o.n; }
  Widget *self() { return this; }
  int size() const { return 10 + n; }
};

struct Gadget : Widget
{
  int extra = 5;
};

struct Unbound
{};
Unbound g_unbound;

// Bound with ObjectFirst, so the script's `this` fills w and the script passes just k:
// Widget(3).peek(2) gives 6.
int peek(Widget *w, int k) { return w->n * k; }
SQInteger construct1(SQVM *v)
{
  // Stack index 1 is the instance under construction and 2 is the first script argument. The
  // instance takes over the new Widget.
  Lorbind::ClassType<Widget>::SetManagedInstance(v, 1, new Widget(Lorbind::read_int32(v, 2)));
  return 0;
}

struct Thunks : ::testing::Test
{
  ScriptVm vm;
  void SetUp() override
  {
    Lorbind::Class<Widget> cls(vm.v, "Widget");
    cls.BindFunction("add", &Widget::add)
      .BindFunction("setN", &Widget::setN)
      .BindFunction("getN", &Widget::getN)
      .BindFunction("len", &Widget::len)
      .BindFunction("half", &Widget::half)
      .BindFunction("truth", &Widget::truth)
      .BindFunction("noText", &Widget::noText)
      .BindFunction("twin", &Widget::twin)
      .BindFunction("same", &Widget::same)
      .BindFunction("sumWith", &Widget::sumWith)
      .BindFunction("self", &Widget::self)
      .BindFunction("peek", &peek, Lorbind::FunctionKind::ObjectFirst)
      .BindVariable("n", &Widget::n)
      .BindVariable("scale", &Widget::scale)
      .BindGetter("size", &Widget::size)
      .BindConstructorOverload(&Lorbind::DefaultAllocator<Widget>::New, 0)
      .BindConstructorOverload(&construct1, 1);
    // Bound after Widget, so the base class already exists in this VM.
    Lorbind::DerivedClass<Gadget, Widget> gadget(vm.v, "Gadget");
    gadget.BindVariable("extra", &Gadget::extra);
    Lorbind::Table mod(vm.v);
    mod.BindFunction(
      "sum", +[](int a, int b) { return a + b; });
    // Here the lambda object itself is passed, while the unary plus on the neighbouring ones turns
    // them into plain function pointers; both forms must bind.
    mod.BindFunction("twice", [](float f) { return f * 2; });
    mod.BindFunction(
      "unbound", +[]() { return &g_unbound; });
    Lorbind::RootTable root(vm.v);
    root.SetSlot("Widget", cls).SetSlot("Gadget", gadget).SetSlot("mod", mod);
  }
};

TEST_F(Thunks, ArgumentsResultsAndErrors)
{
  // Floats are cut to integers, so 1 + 2.9 + 3 gives 6, but a bool is refused as an integer. A
  // bool parameter takes any value by its truth, even a table. Arguments are checked before the
  // object: calling add on 5 with "x" complains about "x". A null char pointer comes back as null,
  // while a null object argument is an error, also for a pointer parameter.
  struct Case
  {
    const char *src, *expected;
  } cases[] = {
    {"return Widget(1).add(2.9, 3)", "6"},
    {"return Widget(1).add(true, 3)", "Wrong argument type, expected 'integer', got 'bool'"},
    {"return Widget(1).add(1, \"3\")", "Wrong argument type, expected 'integer', got 'string'"},
    {"return Widget().add(-2147483649.0, 0)", "-2147483648"},
    {"return Widget().len(\"abcd\")", "4"},
    {"return Widget().len(5)", "Wrong argument type, expected 'string', got 'integer'"},
    {"return Widget().half(3)", "1.5"},
    {"return Widget().truth({})", "true"},
    {"return Widget().truth(null)", "false"},
    {"return Widget().noText() == null", "true"},
    {"return Widget.getN.call(5)", "wrong type (Widget expected), got integer)"},
    {"return Widget.add.call({}, 1, 2)", "wrong type (Widget expected), got table)"},
    {"return Widget.add.call(5, \"x\", 2)", "Wrong argument type, expected 'integer', got 'string'"},
    {"return Widget().add(1)", "wrong number of parameters passed to native clousure 'add' (2 passed, 3 required)"},
    {"local w = Widget(4); return w.twin().getN() + \" \" + w.getN()", "8 4"},
    {"local w = Widget(); return w.self() == w && w.same(w)", "true"},
    {"return Widget().same(null)", "Wrong argument type, expected 'Widget', got 'null'"},
    {"return Widget(2).sumWith(Widget(3))", "5"},
    {"return Widget(3).peek(2)", "6"},
    {"return Widget.peek.call(null, 2)", "Wrong argument type, expected 'Widget', got 'null'"},
    {"return Widget() + \"\" != \"\" && typeof Widget()", "Widget"},
    {"return Widget(7).size", "17"},
    {"local w = Widget(); w.size = 1", "the index 'size' does not exist"},
    {"local w = Widget(); w.scale = \"x\"; return w.scale", "0"},
    {"return Widget(1, 2)", "wrong number of parameters"},
    {"return Widget().n", "0"},
    {"return Widget(9).n", "9"},
    {"return mod.sum(2, 3) + mod.twice(1.25)", "7.5"},
    {"return mod.sum(2)", "wrong number of parameters passed to native clousure 'sum' (2 passed, 3 required)"},
    {"return mod.unbound()", "class 'unknown' is not bound in this VM"},
  };
  // The counts in the messages include `this`, so add(1) reports 2 passed and 3 required. A wrong
  // type written to a variable stores 0 without an error, while writing to a getter reports a
  // missing index.
  for (const Case &c : cases)
    EXPECT_EQ(vm.eval(c.src), c.expected) << c.src;
}

TEST_F(Thunks, ScriptSubclassReachesTheNativePartButIsNotOfTheClass)
{
  EXPECT_EQ(vm.eval("local S = class extends Widget {}; local s = S(); s.setN(3); return s.getN() + s.n"), "6");
  // Object arguments must be of the bound class itself, so an instance of a script subclass is
  // refused. Both names in the message are Widget because the subclass keeps the type name of its
  // base.
  EXPECT_EQ(vm.eval("local S = class extends Widget {}; return Widget().same(S())"),
    "Wrong argument type, expected 'Widget', got 'Widget'");
  tagSQObject o;
  vm.run("::sub <- (class extends Widget {})()");
  sq_pushroottable(vm.v);
  sq_pushstring(vm.v, "sub", -1);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_get(vm.v, -2)));
  sq_getstackobj(vm.v, -1, &o);
  // The native object is found through the subclass instance, which is why methods work on it, yet
  // the class check that arguments go through says no.
  EXPECT_NE(Lorbind::ClassType<Widget>::GetInstance(vm.v, -1), nullptr);
  EXPECT_FALSE(Lorbind::ClassType<Widget>::IsObjectOfClass(&o, false));
  sq_pop(vm.v, 2);
}

TEST_F(Thunks, DerivedClassSharesBaseMembersAndProperties)
{
  EXPECT_EQ(vm.eval("local g = Gadget(); g.setN(2); return g.getN() + g.n + g.extra"), "9");
  // Unlike a script subclass, a class bound with DerivedClass is accepted where its base is
  // expected. The new gadget has n = 0, so the sum is 1.
  EXPECT_EQ(vm.eval("local g = Gadget(); return Widget(1).sumWith(g) + \" \" + typeof g"), "1 Gadget");
  // Properties added to the derived class must not show up in the base.
  EXPECT_EQ(vm.eval("return Widget().extra"), "the index 'extra' does not exist");
  EXPECT_EQ(vm.eval("local g = clone Gadget(); g.extra = 7; return g.extra"), "7");
}

TEST(LorbindVms, SecondVmKeepsTheFirstNameAndOwnClasses)
{
  ScriptVm a, b;
  Lorbind::Class<Unbound> ca(a.v, "First");
  Lorbind::RootTable(a.v).SetSlot("C", ca);
  Lorbind::Class<Unbound> cb(b.v, "Second");
  Lorbind::RootTable(b.v).SetSlot("C", cb);
  // The type name is shared between VMs and set by the first binding, so "Second" is ignored here
  // even though b has a class object of its own.
  EXPECT_EQ(b.eval("return typeof C()"), "First");
  EXPECT_NE(ca.GetHandle()._unVal.raw, cb.GetHandle()._unVal.raw);
  a.close();
  // Closing the VM that set the name must not take it away while another VM still has the class
  // bound.
  EXPECT_EQ(b.eval("return typeof C()"), "First");
  // With the last VM gone the name is dropped, so the next binding can choose "Third".
  b.close();
  ScriptVm c;
  Lorbind::Class<Unbound> cc(c.v, "Third");
  Lorbind::RootTable(c.v).SetSlot("C", cc);
  EXPECT_EQ(c.eval("return typeof C()"), "Third");
}

TEST(LorbindVms, PushOfAClassNotBoundInTheVmPushesNothing)
{
  ScriptVm a;
  SQInteger top = sq_gettop(a.v);
  // The double negation expects success: a null pointer can be pushed even though Widget has no
  // class in this VM.
  EXPECT_FALSE(Lorbind::ClassType<Widget>::PushInstance(a.v, nullptr) == false);
  // Removes whatever the null push left, so that the final height check covers the two failing
  // pushes alone.
  sq_settop(a.v, top);
  Widget w;
  EXPECT_FALSE(Lorbind::ClassType<Widget>::PushInstance(a.v, &w));
  EXPECT_FALSE(Lorbind::PushValueCopy(a.v, w));
  EXPECT_EQ(sq_gettop(a.v), top);
}
} // namespace
