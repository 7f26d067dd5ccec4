// Slot reads and writes: indexing rules, delegates and metamethods, root fallback, immutability, classes.
#include "tests/lorrow/sqVmTest.h"

struct VmSlots : SQVmTest
{
  // Makes a root slot holding a frozen copy of what the script returns.
  void frozenRoot(const char *name, const char *src)
  {
    SQObjectRef o;
    // A fatal assertion in a helper only leaves the helper: the calling test goes on without the
    // slot.
    ASSERT_TRUE(run(src, &o)) << lastError;
    v->push(o);
    // The frozen value is pushed above the original. setRoot takes it, and the pop below removes
    // the original.
    ASSERT_EQ(sq_freeze(v, -1), SQ_OK);
    setRoot(name);
    v->pop();
  }
};

TEST_F(VmSlots, IndexingRules)
{
  // A negative index counts from the end of a string, so -1 gives 'c' = 99, but is an error for an
  // array. Characters are signed: "\xe9" is 233 - 256 = -23. A float index is cut to an integer,
  // 1.9 to 1. A plain assignment never creates a slot or lengthens an array; "<-" is the operator
  // that adds one. Delete hands back the removed value, so 5 * 10 + 0 = 50 shows both the value
  // and that the key is gone.
  struct Case
  {
    const char *src, *result;
  } cases[] = {
    {"local s = \"abc\", i = -1; return s[i]", "99"},
    {"local s = \"\\xe9\", i = 0; return s[i]", "-23"},
    {"local s = \"abc\", i = 3; return s[i]", "error: the index '3' does not exist"},
    {"local a = [1, 2, 3], i = -1; return a[i]", "error: the index '-1' does not exist"},
    {"local a = [10, 20, 30], i = 1.9; return a[i]", "20"},
    {"local a = [1], k = \"x\"; a[k] = 1", "error: indexing array with string"},
    {"local a = [1]; a[5] = 1", "error: the index '5' does not exist"},
    {"local t = {}; return t.missing", "error: the index 'missing' does not exist"},
    {"local t = null; return t?.x", "null"},
    {"local t = {}; return t?.x", "null"},
    {"local t = {}; delete t.x", "error: the index 'x' does not exist"},
    {"local i = 1, k = \"x\"; delete i[k]", "error: attempt to delete a slot from a integer"},
    {"local i = 1; i.x <- 2", "error: indexing integer with string"},
    {"local t = {}; local k = null; t[k] <- 1", "error: null cannot be used as index"},
    {"local t = {a = 1}; t.a = 2; return t.a", "2"},
    {"local t = {}; t.a = 2", "error: the index 'a' does not exist"},
    {"local t = {a = 1}; return \"a\" in t", "true"},
    {"local t = {a = 1}; return \"b\" in t", "false"},
    {"local t = {a = 5}; local r = delete t.a; return r * 10 + (\"a\" in t ? 1 : 0)", "50"},
    {"local t = {x = 1}; t.x += 4; t.x++; ++t.x; return t.x", "7"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

TEST_F(VmSlots, RootFallbackOnlyThroughThis)
{
  // setRoot takes its value from the top of the stack.
  sq_pushinteger(v, 77);
  setRoot("globalValue");
  // A bare name is looked up through this, here o. As o has no such slot, the search goes on in
  // the root table.
  EXPECT_EQ(eval("local o = {f = function() { return globalValue }}; return o.f()"), "77");
  EXPECT_EQ(eval("local t = {}; return t.globalValue"), "error: the index 'globalValue' does not exist");
  // The directive turns the fallback off, and the same bare name fails.
  EXPECT_EQ(eval("#no-root-fallback\nlocal o = {f = function() { return globalValue }}; return o.f()"),
    "error: the index 'globalValue' does not exist");
  // A set through this falls back to an existing root slot; through another object it fails.
  EXPECT_EQ(eval("local o = {f = function() { globalValue = 5 }}; o.f(); return globalValue"), "5");
  EXPECT_EQ(eval("local t = {}; t.globalValue = 1"), "error: the index 'globalValue' does not exist");
}

TEST_F(VmSlots, Immutability)
{
  frozenRoot("farr", "return [1, 2, 3]");
  frozenRoot("ftab", "return {inner = {x = 1}, n = 1}");
  EXPECT_EQ(eval("farr[0] = 5"), "error: trying to modify immutable 'array'");
  // Reading a frozen container is still allowed.
  EXPECT_EQ(eval("return farr[1]"), "2");
  EXPECT_EQ(eval("ftab.n = 2"), "error: trying to modify immutable 'table'");
  EXPECT_EQ(eval("ftab.z <- 2"), "error: trying to modify immutable 'table'");
  EXPECT_EQ(eval("delete ftab.n"), "error: trying to modify immutable 'table'");
  // The inner table was never frozen by itself; being reached through the frozen one is enough to
  // refuse the write.
  EXPECT_EQ(eval("ftab.inner.x = 2"), "error: trying to modify immutable 'table'");
  // A clone drops the freeze for changed and for new slots alike: 9 + 1 = 10.
  EXPECT_EQ(eval("local c = clone ftab; c.n = 9; c.extra <- 1; return c.n + c.extra"), "10");
  EXPECT_EQ(eval("local c = clone farr; c[0] = 9; return c[0]"), "9");
}

TEST_F(VmSlots, DelegatesAndGetMetamethod)
{
  SQObjectRef target, mt;
  ASSERT_TRUE(run("return {own = 1}", &target));
  // In a metamethod "throw null" means that the key is not handled, and the usual missing-index
  // error follows. Another thrown value, such as "boom", reaches the script as it is.
  ASSERT_TRUE(run("return {inherited = 2, _get = function(k) { if (k == \"dyn\") return 3;"
                  " if (k == \"bad\") throw \"boom\"; throw null },"
                  " _set = function(k, v) { if (k == \"w\") { ::written <- v; return } throw null } }",
    &mt));
  ASSERT_TRUE(sqTable(target)->setDelegate(sqTable(mt)));
  v->push(target);
  setRoot("obj");
  // 1 from the table itself, 2 from the delegate's plain slot and 3 computed by _get.
  EXPECT_EQ(eval("return obj.own + obj.inherited + obj.dyn"), "6");
  EXPECT_EQ(eval("return obj.bad"), "error: boom");
  EXPECT_EQ(eval("return obj.nothing"), "error: the index 'nothing' does not exist");
  // _set returns without throwing for "w", which counts as handled, so obj needs no such slot.
  EXPECT_EQ(eval("obj.w = 12; return ::written"), "12");
  // The write goes to the delegate's existing slot. Had _set been asked, its "throw null" would
  // have made this an error.
  EXPECT_EQ(eval("obj.inherited = 5; return obj.inherited"), "5");
}

TEST_F(VmSlots, ClassesAndInstances)
{
  // Once a class has an instance, a new value member is refused, and an instance takes no new
  // slots at all. Cloning copies the fields: after j.x = 5 the original still has 1, so 1 * 10 + 5
  // = 15. In the inheritance case base.f() gives 1 and the override adds 10.
  struct Case
  {
    const char *src, *result;
  } cases[] = {
    {"local C = class { x = 1; function get() { return x } }; local i = C(); i.x = 4; return i.get()", "4"},
    {"local B = class { function f() { return 1 } }; local D = class extends B { function f() { return base.f() + 10 } };"
     " return D().f()",
      "11"},
    {"local C = class { constructor(a) { v = a } v = 0 }; return C(7).v", "7"},
    {"local C = class { }; return C(1, 2)", "error: cannot call default constructor with arguments"},
    {"local C = class { x = 1 }; local i = C(); C.y <- 2", "error: trying to modify a class that has already been instantiated"},
    {"local C = class { x = 1 }; local i = C(); i.z <- 1", "error: class instances do not support the new slot operator"},
    {"local C = class { x = 1 }; local i = C(); return i instanceof C", "true"},
    {"local C = class { }; local t = {}; return t instanceof t", "error: cannot apply instanceof between a table and a table"},
    {"local n = 1; local C = class extends n {}", "error: trying to inherit from a integer"},
    {"local C = class { x = 1 }; local i = C(); local j = clone i; j.x = 5; return i.x * 10 + j.x", "15"},
    {"local C = class { _tostring = function() { return \"C!\" } }; return \"\" + C()", "C!"},
    {"local C = class { x = 1 }; local c = 0; foreach (k, v in C) c++; return c", "1"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

// The small functions get, call and bump exist so that one look-up instruction meets objects of
// different classes. Writing o.x out for each object would give each its own site and test nothing
// about reuse.
TEST_F(VmSlots, MemberLookupsAtOneSiteFollowEachInstancesClass)
{
  // Each function runs its look-ups on instances of several classes (a site remembers the last member it
  // found), on classes dropped and made anew, and after members were replaced or added.
  struct Case
  {
    // In A the member x comes first, in B it follows y, so a position remembered from A is wrong
    // for B. In the loop of 200 the even rounds add 0 + 2 + ... + 198 = 9900 and the 100 odd
    // rounds add 1000 each, together 109900; collecting garbage every round lets a new class take
    // the memory of a dropped one. Functions, unlike value members, may be replaced or added after
    // instantiation, which gives 1, 2 and 3 as 123. A weak reference stored in a field reads as
    // its target.
    const char *src, *result;
  } cases[] = {
    {"let A = class { x = 1; function f() { return \"A\" } }; let B = class { y = 0; x = 2; function f() { return \"B\" } };"
     " local function get(o) { return o.x }; local function call(o) { return o.f() }; local s = \"\";"
     " foreach (o in [A(), B(), A(), B()]) s += get(o) + call(o); return s",
      "1A2B1A2B"},
    {"local function get(o) { return o.v }; local r = 0;"
     " for (local i = 0; i < 200; i++) {"
     "   local C = i % 2 == 0 ? class { v = i } : class { a = 0; b = 0; function v() { return -1 } };"
     "   local got = get(C()); r += typeof got == \"function\" ? 1000 : got;"
     "   collectgarbage() }"
     " return r",
      "109900"},
    {"let C = class { function f() { return 1 } }; local o = C(); local function call(o) { return o.f() };"
     " local a = call(o); C.f <- function() { return 2 }; local b = call(o); C.g <- function() { return 3 };"
     " return a * 100 + b * 10 + o.g()",
      "123"},
    {"let W = class { x = 0 }; local o = W(), t = {}; local function get(o) { return o.x };"
     " local a = get(o); o.x = t.weakref(); local b = get(o); return a + \",\" + (b == t)",
      "0,true"},
    {"let P = class { a = 0; n = 10 }; let Q = class { n = 20 };"
     " local function bump(o) { o.n += 2; o.n++; return o.n };"
     " return bump(P()) + \",\" + bump(Q()) + \",\" + bump(P())",
      "13,23,13"},
    {"let P = class { n = 1 }; let Q = class { m = 1 }; local function get(o) { return o.n };"
     " get(P()); return get(Q())",
      "error: the index 'n' does not exist"},
    {"let B = class { x = 1; function f() { return x } }; let D = class extends B { y = 5; function f() { return x + y } };"
     " local function call(o) { return o.f() }; return call(B()) + call(D()) + call(B())",
      "8"},
    {"let C = class { x = 1 }; local t = {x = 7}; local function get(o) { return o.x }; return get(C()) + get(t) + get(C())",
      "9"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}

TEST_F(VmSlots, CompoundAssignmentToFields)
{
  // In-place updates and every fallback give what a read, the operation and a write give.
  frozenRoot("fnum", "return {n = 1}");
  struct Case
  {
    // The expression yields the new value: 7 * 100 + 7 = 707. Integers wrap at 64 bits, and a
    // field changes type with its result, from 1 to 1.5. A slot found in a delegate is updated
    // there, so t.n and d.n both read 11 and add up to 22. With metamethods, _get supplies 4 and
    // _set receives 5. A weak reference is resolved before the operation, which is why that error
    // names a table. Changing c.n to 2 leaves the class default at 3 for d, hence 23.
    const char *src, *result;
  } cases[] = {
    {"local t = {n = 5}; local r = (t.n += 2); return r * 100 + t.n", "707"},
    {"local t = {n = 5}; t.n -= 7; t.n *= 3; return t.n", "-6"},
    {"local t = {n = 9223372036854775807}; t.n += 1; return t.n", "-9223372036854775808"},
    {"local t = {n = 1}; t.n += 0.5; return t.n", "1.5"},
    {"local t = {n = 1.5}; t.n *= 2; return typeof t.n + \" \" + t.n", "float 3"},
    {"local t = {n = 7}; t.n /= 2; t.n %= 2; return t.n", "1"},
    {"local t = {n = 1}; t.n /= 0", "error: integer division by zero"},
    {"local t = {s = \"a\"}; t.s += 1; return t.s", "a1"},
    {"local t = {n = 1}; t.n += \"b\"; return t.n", "1b"},
    {"local t = {n = null}; t.n += 1", "error: arith op + on between 'null' and 'integer'"},
    {"local t = {}; t.n += 1", "error: the index 'n' does not exist"},
    {"fnum.n += 1", "error: trying to modify immutable 'table'"},
    {"local d = {n = 10}; local t = {}.setdelegate(d); t.n += 1; return t.n + d.n", "22"},
    {"local log = []; local t = {}.setdelegate({_get = @(k) 4, _set = function(k, v) { log.append(v) }});"
     " t.n += 1; return log[0]",
      "5"},
    {"local o = {n = 2}; local w = o.weakref(); local t = {n = w}; t.n += 1",
      "error: arith op + on between 'table' and 'integer'"},
    {"let C = class { n = 1; function bump(k) { n += k; return n } }; local c = C(); c.bump(2); return c.bump(0.5)", "3.5"},
    {"let C = class { static s = 1 }; local c = C(); c.s += 1", "error: the index 's' does not exist"},
    {"let C = class { n = 3 }; local c = C(); c.n -= 1; local d = C(); return c.n * 10 + d.n", "23"},
  };
  // The script is printed on failure because the cases share this one assertion.
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.result) << c.src;
}
