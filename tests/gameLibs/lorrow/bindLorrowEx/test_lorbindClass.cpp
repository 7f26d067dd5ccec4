// Bound classes on real VMs: identity of lent objects, ownership, policies, subclasses, detach.
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "tests/gameLibs/lorrow/bindLorrowEx/lorbindTestVm.h"

#include <string.h>

using namespace lorbind_test;

namespace
{
// Checks who owns the native object behind a script instance and when it is destroyed. Instances
// built or cloned by a script own their Foo, while those from lent() point to a Foo that the test
// owns. Foo counts its living objects, so a test can tell after releasing values whether too many
// or too few were destroyed. BoundFoo binds the class and lent() on a new VM for each test, and
// g_lent must be set before a script calls lent().
struct Foo
{
  static inline int alive = 0;
  int n = 0;
  float f = 0;
  Foo() { alive++; }
  // Clones come through here, so it must count as well; otherwise their destructors would push
  // alive below the real number.
  Foo(const Foo &o) : n(o.n), f(o.f) { alive++; }
  ~Foo() { alive--; }
  int get() const { return n; }
  void set(int x) { n = x; }
  int add(int a, int b) { return n + a + b; }
  const char *name() const { return "foo"; }
  Foo *self() { return this; }
};

struct Sealed
{};

Foo *g_lent = nullptr;
SQInteger push_lent(SQVM *v) { return Lorbind::ClassType<Foo>::PushInstance(v, g_lent) ? 1 : SQ_ERROR; }

struct BoundFoo : ::testing::Test
{
  ScriptVm vm;
  void SetUp() override
  {
    // The counter is static and would carry over from an earlier test.
    Foo::alive = 0;
    Lorbind::Class<Foo> cls(vm.v, "Foo");
    cls.BindFunction("get", &Foo::get)
      .BindFunction("set", &Foo::set)
      .BindFunction("add", &Foo::add)
      .BindFunction("name", &Foo::name)
      .BindFunction("self", &Foo::self)
      .BindVariable("n", &Foo::n)
      .BindVariable("f", &Foo::f);
    Lorbind::RootTable root(vm.v);
    root.SetSlot("Foo", cls);
    root.BindNative("lent", push_lent, 1, nullptr);
  }
};

TEST_F(BoundFoo, ConstructsManagedInstancesAndReachesMembers)
{
  EXPECT_EQ(vm.eval("local a = Foo(); a.set(4); return a.get() + a.add(1, 2)"), "11");
  EXPECT_EQ(vm.eval("local a = Foo(); a.n = 5.7; a.f = 3; return a.n + \" \" + a.f + \" \" + typeof a"), "5 3 Foo");
  // Writing a string to a float member raises no error; it stores 0, and the member stays a float.
  EXPECT_EQ(vm.eval("local a = Foo(); a.f = 2; a.f = \"s\"; return typeof a.f + a.f"), "float0");
  EXPECT_EQ(vm.eval("return Foo().name()"), "foo");
  sq_collectgarbage(vm.v);
  EXPECT_EQ(Foo::alive, 0);
}

TEST_F(BoundFoo, LentPointerIsOneObjectWhileItLives)
{
  Foo lent;
  g_lent = &lent;
  // Pushing a pointer that already has a living instance gives that same instance, also when it
  // comes back through self().
  EXPECT_EQ(vm.eval("local a = lent(), b = lent(); return a == b && a.self() == a"), "true");
  EXPECT_EQ(vm.eval("::keep <- lent(); ::keep.set(9); return 0"), "0");
  EXPECT_EQ(lent.n, 9);
  // released: the pointer gets a new instance next time
  EXPECT_EQ(vm.eval("local w = ::keep.weakref(); delete ::keep; collectgarbage(); return w.ref() == null"), "true");
  // The new instance still reads 9 because the value is kept in the native object, not in the
  // released instance.
  EXPECT_EQ(vm.eval("return lent().get()"), "9");
  vm.eval("collectgarbage()");
  EXPECT_EQ(Foo::alive, 1);
}

TEST_F(BoundFoo, CloneOfLentInstanceIsManagedAndIndependent)
{
  Foo lent;
  lent.n = 3;
  g_lent = &lent;
  // The clone gets its own Foo through the copy constructor, so setting it to 10 leaves the lent
  // one at 3.
  EXPECT_EQ(vm.eval("local c = clone lent(); c.set(10); return c.get() + \" \" + lent().get()"), "10 3");
  sq_collectgarbage(vm.v);
  EXPECT_EQ(Foo::alive, 1); // the clone's copy is gone, the lent object stays
}

TEST_F(BoundFoo, DetachedInstanceAnswersWithTheTypeError)
{
  Foo *lent = new Foo;
  g_lent = lent;
  vm.eval("::keep <- lent()");
  // Must come before the delete, because ::keep still refers to the instance and would otherwise
  // hold a dangling pointer.
  Lorbind::ClassType<Foo>::DetachInstance(vm.v, lent);
  delete lent;
  EXPECT_EQ(vm.eval("return ::keep.get()"), "wrong type (Foo expected), got Foo)");
  EXPECT_EQ(vm.eval("return ::keep.n"), "wrong type (Foo expected), got Foo)");
}

TEST_F(BoundFoo, ConstructorRunAgainReleasesTheOldObject)
{
  // The second constructor call puts a new Foo with n = 0 in the same instance; alive == 1 then
  // shows that the first one was destroyed.
  EXPECT_EQ(vm.eval("::a <- Foo(); ::a.set(5); ::a.constructor(); return ::a.get()"), "0");
  EXPECT_EQ(Foo::alive, 1);
  vm.eval("delete ::a");
  EXPECT_EQ(Foo::alive, 0);
}

TEST_F(BoundFoo, CloneOfAnInstanceWithoutObjectRaisesTheTypeError)
{
  // instance() skips the constructor, so there is no native object. The class matches, which is
  // why the error names Foo on both sides.
  EXPECT_EQ(vm.eval("return clone Foo.instance()"), "wrong type (Foo expected), got Foo)");
  EXPECT_EQ(vm.eval("return Foo.instance().get()"), "wrong type (Foo expected), got Foo)");
}

TEST(LorbindClass, NoConstructorRefusesConstructionAndCloning)
{
  ScriptVm vm;
  Lorbind::Class<Sealed, Lorbind::NoConstructor<Sealed>> cls(vm.v, "Sealed");
  Lorbind::RootTable(vm.v).SetSlot("Sealed", cls);
  // Static, so that the lambda below can use it without a capture.
  static Sealed s;
  Lorbind::RootTable(vm.v).BindNative("sealed",
    [](SQVM *v) -> SQInteger { return Lorbind::ClassType<Sealed>::PushInstance(v, &s) ? 1 : -1; });
  EXPECT_EQ(vm.eval("return Sealed()"), "Construction of Sealed is not allowed");
  EXPECT_EQ(vm.eval("return clone sealed()"), "Cloning of Sealed is not allowed");
}
} // namespace
