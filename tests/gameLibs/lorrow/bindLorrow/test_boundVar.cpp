// Host variables and constants bound into the root table and into a classic class.
#include "gameLibs/lorrow/bindLorrow/boundVar.h"
#include "tests/gameLibs/lorrow/bindLorrow/globalVmTest.h"

#include <stddef.h>
#include <string.h>

using namespace global_vm_test;

namespace
{
int32_t g_int;
float g_float;
uint8_t g_bool;
int32_t g_readOnly = 3;
// Has room for four characters, so the longer text assigned below is cut to "abcd".
ScriptStringVar<4> g_text;

struct BoundVars : GlobalVm
{
  LorrowObject root;
  void SetUp() override
  {
    GlobalVm::SetUp();
    root = LorrowVM::GetRootTable();
    // For a constant, place holds the value itself, here 7. For a variable it holds the address of
    // the host variable, as in the lines below.
    bind("K", VAR_TYPE_INT, 7, VAR_ACCESS_CONSTANT);
    bind("i", VAR_TYPE_INT, uintptr_t(&g_int));
    bind("f", VAR_TYPE_FLOAT, uintptr_t(&g_float));
    bind("b", VAR_TYPE_BOOL, uintptr_t(&g_bool));
    bind("ro", VAR_TYPE_INT, uintptr_t(&g_readOnly), VAR_ACCESS_READ_ONLY);
    bind("txt", VAR_TYPE_STRING, uintptr_t(&g_text));
    bind("cs", VAR_TYPE_CONST_STRING, uintptr_t("const text"), VAR_ACCESS_CONSTANT);
    bind("up", VAR_TYPE_USERPOINTER, uintptr_t(&g_int));
    // Names are looked up when a script uses them, so tests can bind more variables after this
    // call.
    installVarAccessors(root);
  }
  void TearDown() override
  {
    // The handle must let go of the root table while the VM is still open, so it is reset before
    // the base class shuts the VM down.
    root.Reset();
    GlobalVm::TearDown();
  }
  // Gets the record for this name and fills it in. The returned pointer lets a test set further
  // fields, such as the type name of an instance.
  BoundVar *bind(const char *name, int32_t kind, uint64_t place, uint16_t access = 0)
  {
    BoundVar *r = getVarRefUserData(root, name);
    r->place = place;
    r->kind = kind;
    r->access = access;
    return r;
  }
};

TEST_F(BoundVars, ReadsAndWritesByKind)
{
  // The rows share one VM and run in order. Integers are cut toward zero (5.7 gives 5) and floats
  // out of range stop at the 32-bit limits, but a wide integer keeps its low 32 bits, so
  // 0x1_0000_0005 gives 5. A string stored in an integer gives 0. A bool becomes true only from a
  // real bool, so 1 and "x" both give false. Calling _set directly shows that it returns the
  // converted value.
  struct Case
  {
    const char *src, *expected;
  } cases[] = {
    {"return K", "7"},
    {"K = 1", "setVar(): Cannot write to constant: K"},
    {"ro = 1", "setVar(): Cannot write to constant: ro"},
    {"return ro", "3"},
    {"return getroottable().getdelegate()._set.call(getroottable(), \"i\", 5.7)", "5"},
    {"i = 5.7; return i", "5"},
    {"i = 1e20; return i", "2147483647"},
    {"i = -1e20; return i", "-2147483648"},
    {"i = 0x1_0000_0005; return i", "5"},
    {"i = true; return i", "1"},
    {"i = \"s\"; return i", "0"},
    {"f = 3; return f", "3"},
    {"f = true; return f", "0"},
    {"b = 1; return b", "false"},
    {"b = \"x\"; return b", "false"},
    {"b = true; return b", "true"},
    {"txt = \"abcdef\"; return txt", "abcd"},
    {"return cs", "const text"},
    {"return up != null", "true"},
    {"up = 1", "setVar(): Cannot write to an SQUserPointer: up"},
    {"return nosuch", "the index 'nosuch' does not exist"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.expected) << c.src;
  // Shows that the writes reached the host variables. The last write to i was a string, hence 0.
  EXPECT_EQ(g_int, 0);
  EXPECT_EQ(g_bool, 1);
  EXPECT_STREQ(g_text.text, "abcd");
}

// Binding accepts these bad records; the error comes when a script reads or writes the name.
TEST_F(BoundVars, InvalidKindAndAccessPairs)
{
  bind("csVar", VAR_TYPE_CONST_STRING, uintptr_t("x"));
  bind("txtConst", VAR_TYPE_STRING, uintptr_t(&g_text), VAR_ACCESS_CONSTANT);
  bind("nullInt", VAR_TYPE_INT, 0);
  // Constant text must be marked constant, and a string variable must not be: read-only is the
  // access meant for it.
  EXPECT_EQ(eval("return csVar"), "getVar(): Invalid type+access: 'const SQChar *' without VAR_ACCESS_CONSTANT");
  EXPECT_EQ(eval("return txtConst"),
    "getVar(): Invalid type+access: 'ScriptStringVarBase' with VAR_ACCESS_CONSTANT (use VAR_ACCESS_READ_ONLY instead)");
  // A variable with address 0 is caught before it is read or written.
  EXPECT_EQ(eval("return nullInt"), "getVar(): internal error");
  EXPECT_EQ(eval("nullInt = 1"), "setVar(): internal error");
  EXPECT_EQ(eval("cs = \"y\""), "setVar(): Cannot write to constant: cs");
}

TEST_F(BoundVars, LongNamesShareTheirFirst255Characters)
{
  // Names are cut at 255 characters. Both begin with 255 times n, so they reach the same record
  // and would overwrite each other's binding.
  std::string a(300, 'n'), b = std::string(255, 'n') + "different";
  BoundVar *ra = getVarRefUserData(root, a.c_str());
  BoundVar *rb = getVarRefUserData(root, b.c_str());
  EXPECT_EQ(ra, rb);
  EXPECT_NE(ra, getVarRefUserData(root, "K"));
}

TEST_F(BoundVars, ExistingAccessorsAreKept)
{
  LorrowObject t = LorrowVM::CreateTable();
  installVarAccessors(t);
  LorrowObject d = t.GetDelegate();
  installVarAccessors(t);
  // Compares the raw object pointers: the second call must keep the delegate that the first one
  // made, not put an equal one in its place.
  EXPECT_EQ(t.GetDelegate().GetObjectHandle()._unVal.raw, d.GetObjectHandle()._unVal.raw);
}

struct Native
{
  float x, y;
};
struct Outer
{
  Native inner;
};
void copy_native(void *dst, const void *src) { *static_cast<Native *>(dst) = *static_cast<const Native *>(src); }
// Just the addresses of these tags matter, as type identities; their values aren't used.
int g_nativeTag, g_outerTag;
Native g_nat{1.5f, 2.5f};
Outer g_outer{{0, 0}};

TEST_F(BoundVars, InstanceMembersAndInstanceKind)
{
  LorrowObject cls, outer;
  ASSERT_TRUE(LorrowVM::CreateClass(v, cls, &g_nativeTag, "Native"));
  ASSERT_TRUE(LorrowVM::CreateClass(v, outer, &g_outerTag, "Outer"));
  BoundVar *x = getVarRefUserData(cls, "x");
  // In a class, place is the member's offset inside the native object, not an address.
  x->place = offsetof(Native, x);
  x->kind = VAR_TYPE_FLOAT;
  BoundVar *y = getVarRefUserData(cls, "y");
  y->place = offsetof(Native, y);
  y->kind = VAR_TYPE_FLOAT;
  installInstanceVarAccessors(cls);
  BoundVar *inner = getVarRefUserData(outer, "inner");
  inner->place = offsetof(Outer, inner);
  inner->kind = VAR_TYPE_INSTANCE;
  // An instance member needs the class name to be wrapped for scripts, the tag to check an
  // assigned value, and the copy function to carry the assignment out.
  inner->typeName = "Native";
  inner->typeTag = &g_nativeTag;
  inner->copyFunc = copy_native;
  installInstanceVarAccessors(outer);
  // The script never assigns nat as a whole, so the type name is enough here.
  BoundVar *nat = bind("nat", VAR_TYPE_INSTANCE, uintptr_t(&g_nat));
  nat->typeName = "Native";
  ASSERT_TRUE(LorrowVM::CreateNativeClassInstance(v, "Outer", &g_outer));
  LorrowObject o;
  // The new instance is left on the stack. The handle has to take hold of it before the pop, or
  // nothing would keep it.
  o.AttachToStackObject(-1);
  sq_poptop(v);
  root.SetValue("o", o);

  EXPECT_EQ(eval("return nat.x + nat.y"), "4");
  // The script instance refers to g_nat itself, so the write shows in the host object.
  EXPECT_EQ(eval("nat.y = 4; return nat.y"), "4");
  EXPECT_FLOAT_EQ(g_nat.y, 4.f);
  // Assigning copies the native data into g_outer. An Outer value has a different tag and is
  // refused below.
  EXPECT_EQ(eval("o.inner = nat; return o.inner.y"), "4");
  EXPECT_FLOAT_EQ(g_outer.inner.y, 4.f);
  EXPECT_EQ(eval("o.inner = o"), "INSTANCE type assignment mismatch");
  // An instance made by a script has no native object behind it, so there is no address to add the
  // offset to.
  EXPECT_EQ(eval("local n = Native(); return n.x"), "getVar(): internal error");
  // The table getter is called with a class as its this, which it refuses.
  EXPECT_EQ(eval("return getroottable().getdelegate()._get.call(Native, \"x\")"), "getVarFunc(): not a table");
}
} // namespace
