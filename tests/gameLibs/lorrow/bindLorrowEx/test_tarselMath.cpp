// "tarsel.math" classes and functions on real VMs; the module table is spread into the root table.
#include "tests/gameLibs/lorrow/bindLorrowEx/lorbindTestVm.h"
#include "gameLibs/lorrow/bindLorrowEx/tarselMath.h"

using namespace lorbind_test;

namespace
{
// Runs snippets against the math classes and functions and compares the text of each result or
// error. The module table is stored as ::tm and its entries are copied into the root table, so
// snippets can use the bare names; script helpers then turn points, quaternions and matrices into
// short strings. The fixture does this once per test, and check() runs its whole list on that one
// VM, so anything a snippet puts in the root table stays for the next. The last test binds VMs of
// its own to control when they close.
void bind_math(ScriptVm &vm)
{
  sq_pushroottable(vm.v);
  // Registers into the table on top of the stack, here the root table. The snippets take fabs and
  // PI from it.
  sqstd_registermathlib(vm.v);
  sq_poptop(vm.v);
  Lorbind::Table mod = bindlorrow::create_tarsel_math_table(vm.v);
  Lorbind::RootTable(vm.v).SetSlot("tm", mod);
  // fmt goes through each type's own text conversion, while q4, p3 and tmx read the fields, so a
  // value can be checked apart from its formatting. axes fills a matrix by index, one column at a
  // time, with the position last.
  vm.run("foreach (k, v in ::tm) getroottable()[k] <- v\n"
         "::fmt <- @(v) v.tostring()\n"
         "::q4 <- @(q) \"\" + q.x + \",\" + q.y + \",\" + q.z + \",\" + q.w\n"
         "::p3 <- @(p) \"\" + p.x + \",\" + p.y + \",\" + p.z\n"
         "::tmx <- @(m) \"\" + p3(m[0]) + \" \" + p3(m[1]) + \" \" + p3(m[2]) + \" \" + p3(m[3])\n"
         "::axes <- function(a, b, c, p) { local m = TMatrix(); m[0] = a; m[1] = b; m[2] = c; m[3] = p; return m }");
}

struct Case
{
  // Expected is either the result as text or the error message, since eval() returns both the same
  // way.
  const char *src, *expected;
};

struct TarselMath : ::testing::Test
{
  ScriptVm vm;
  void SetUp() override { bind_math(vm); }
  void check(const std::initializer_list<Case> &cases)
  {
    // The snippet is printed with a mismatch, because the reported line is the same for the whole
    // list.
    for (const Case &c : cases)
      EXPECT_EQ(vm.eval(c.src), c.expected) << c.src;
  }
};

// Covers construction, field access, operators and normalizing on the smallest float type,
// including how it treats other types and script subclasses.
TEST_F(TarselMath, Point2)
{
  // Constructor arguments are strict, so true and "a" are refused, but field writes convert: true
  // becomes 1 and "s" becomes 0. The product of two points is the dot product, 1 * 3 + 2 * 4 = 11,
  // while a number scales both fields. normalize() changes the point in place and returns null:
  // (3, 4) has length 5 and becomes (0.6, 0.8). A vector as short as 1e-20 becomes zero.
  check({
    {"return fmt(Point2())", "Point2(0, 0)"},
    {"return Point2(1)", "wrong number of parameters"},
    {"return Point2(1, 2, 3)", "wrong number of parameters"},
    {"return Point2(\"a\", 1)", "Wrong argument type, expected 'float', got 'string'"},
    {"return Point2(true, 1)", "Wrong argument type, expected 'float', got 'bool'"},
    {"return typeof Point2()", "Point2"},
    {"return fmt(Point2(1.5, -2))", "Point2(1.5, -2)"},
    {"local p = Point2(1, 2); p.x = true; return p.x", "1"},
    {"local p = Point2(1, 2); p.x = \"s\"; return p.x", "0"},
    {"local p = Point2(1, 2); p.x = 3; return typeof p.x", "float"},
    {"return Point2(1, 2).z", "the index 'z' does not exist"},
    {"local p = Point2(1, 2); p.z = 1", "the index 'z' does not exist"},
    {"local p = Point2(1, 2); local q = clone p; q.x = 9; return p.x + \" \" + q.x", "1 9"},
    {"return Point2.length.call(Point3(3, 4, 0))", "wrong type (Point2 expected), got Point3)"},
    {"local S = class extends Point2 {}; local s = S(); s.x = 4; return s.x", "4"},
    {"local S = class extends Point2 {}; return Point2(1, 1) + S()", "Wrong argument type, expected 'Point2', got 'Point2'"},
    {"return Point2(1, 2) * Point2(3, 4)", "11"},
    {"return fmt(Point2(1, 2) * 2)", "Point2(2, 4)"},
    {"return Point2(1, 2) * Point3(1, 2, 3)", "Invalid multiplier type"},
    {"return Point2(3, 4).length() + \" \" + Point2(3, 4).lengthSq()", "5 25"},
    {"local p = Point2(3, 4); local r = p.normalize(); return fmt(p) + (r == null)", "Point2(0.6, 0.8)true"},
    {"local p = Point2(1e-20, 0); p.normalize(); return fmt(p)", "Point2(0, 0)"},
    {"return Point2(1, 2) + 1", "parameter 1 has an invalid type 'integer' ; expected: 'instance'"},
    {"local w = Point2().weakref(); return typeof w", "weakref"},
  });
}

// Shows what the same operator does on different types: `*` is a dot product for points but works
// field by field for colours.
TEST_F(TarselMath, VectorOperators)
{
  // `%` is the cross product, and on Point4 it ignores w and sets it to 0. Integer points wrap on
  // overflow: 2 + 2147483647 gives -2147483647, and negating the lowest integer gives it back.
  // DPoint3 receives its numbers as script floats, so 16777217 has already become 16777216 when it
  // is stored. It has no `+`, hence the VM's general arithmetic error. Negating a zero field gives
  // -0, which shows in the text.
  check({
    {"return fmt(Point3(1, 2, 3) % Point3(4, 5, 6))", "Point3(-3, 6, -3)"},
    {"return fmt(Point4(1, 2, 3, 9) % Point4(4, 5, 6, 9))", "Point4(-3, 6, -3, 0)"},
    {"return Point4(1, 2, 3, 4) * Point4(10, 20, 30, 40)", "300"},
    {"return fmt(IPoint2(1, 2) + IPoint2(10, 2147483647))", "IPoint2(11, -2147483647)"},
    {"return fmt(-IPoint2(-2147483647 - 1, 1))", "IPoint2(-2147483648, -1)"},
    {"return fmt(-Point3(0, 0, 0))", "Point3(-0, -0, -0)"},
    {"return fmt(DPoint3(16777217, 0, 0))", "DPoint3(1.67772e+07, 0, 0)"},
    {"local p = DPoint3(); p.x = 16777217; return p.x == 16777216.0", "true"},
    {"return DPoint3(\"a\", 0, 0)", "Wrong argument type, expected 'float', got 'string'"},
    {"return DPoint3(1, 2, 3) + DPoint3()", "arith op + on between 'instance' and 'instance'"},
    {"return fmt(Point3(0.1, 2, 3))", "Point3(0.1, 2, 3)"},
    {"return fmt(Point3(1, 2, 3) - Point3(1, 1, 1)) + fmt(-Point4(1, 0, 0, 0))", "Point3(0, 1, 2)Point4(-1, -0, -0, -0)"},
    {"return Point4(1, 2, 3, 4).normalize", "the index 'normalize' does not exist"},
    {"return fmt(Color3(1, 2, 3) * Color3(10, 20, 30))", "Color3(10, 40, 90)"},
    {"return fmt(Color4(1, 2, 3, 4) * 3)", "Color4(3, 6, 9, 12)"},
    {"local c = Color3(); local r = c.set(0.1, 0.2, 3); return fmt(c) + (r == null)", "Color3(0.1, 0.2, 3)true"},
    {"return Color3() * Point3()", "Invalid multiplier type"},
  });
}

// Covers matrix and quaternion products, column access, conversion between the two and the text
// form; matrices are printed column by column.
TEST_F(TarselMath, MatrixAndQuat)
{
  // In a * b, each column of b weighs the columns of a: (2, 0, 1) gives 2 * (1,2,3) + (7,8,10) =
  // (9,12,16). Position columns also add a's own position, while `%` leaves the position at zero.
  // Column indexes run from 0 to 3, and 2.9 reads column 2. inverse() and a quaternion's
  // normalize() return new values, but orthonormalize() works in place and keeps the position. A
  // scaled matrix gives a quaternion that isn't of unit length: the doubled identity has trace 6,
  // so w = sqrt(7) / 2 = 1.32288.
  check({
    {"return q4(Quat(1, 2, 3, 4) * Quat(5, 6, 7, 8))", "24,48,48,-6"},
    {"return q4(Quat(1, 2, 3, 4) * 2)", "2,4,6,8"},
    {"return p3(Quat(1, 2, 3, 4) * Point3(1, 0, 0))", "33,28,-10"},
    {"local a = axes(Point3(1,2,3), Point3(4,5,6), Point3(7,8,10), Point3(11,12,13));"
     "local b = axes(Point3(2,0,1), Point3(0,3,1), Point3(1,1,4), Point3(5,6,7));"
     "return tmx(a * b) + \" | \" + tmx(a % b) + \" | \" + p3(a * Point3(1, 2, 3))",
      "9,12,16 19,23,28 33,39,49 89,108,134 | 9,12,16 19,23,28 33,39,49 0,0,0 | 41,48,58"},
    {"local m = axes(Point3(1,2,3), Point3(0,1,4), Point3(5,6,0), Point3(1,2,3)); local i = m.inverse();"
     "return tmx(i) + \" \" + p3(m[0])",
      "-24,18,5 20,-15,-4 -5,4,1 -1,-0,-0 1,2,3"},
    {"return TMatrix()[4]", "the index '4' does not exist"},
    {"return TMatrix()[-1]", "the index '-1' does not exist"},
    {"return TMatrix()[\"a\"]", "the index 'a' does not exist"},
    {"return p3(TMatrix()[2.9])", "0,0,1"},
    {"local m = TMatrix(); m.setcol(0, 1, 2, 3); m[1] = Point3(4, 5, 6); return tmx(m)", "1,2,3 4,5,6 0,0,1 0,0,0"},
    {"local m = TMatrix(); m.setcol(0, 7, 8); return p3(m[0])", "7,8,0"},
    {"local m = TMatrix(); m.setcol(0, 7)", "Wrong argument type, expected 'Point3', got 'integer'"},
    {"local m = TMatrix(); m.setcol(4, 7, 8)", "<not a string>"}, // a null error
    {"local m = TMatrix(); m[4] = Point3()", "the index '4' does not exist"},
    {"local m = TMatrix(); m[1] = Quat()", "Wrong argument type, expected 'Point3', got 'Quat'"},
    {"return fmt(TMatrix())", "TMatrix([1, 0, 0] [0, 1, 0] [0, 0, 1] [0, 0, 0])"},
    {"local m = TMatrix(); m.setcol(0, 0.1, 0, 0); m.setcol(3, 0.1, 0, 0); return fmt(m)",
      "TMatrix([0.100000001, 0, 0] [0, 1, 0] [0, 0, 1] [0.1, 0, 0])"},
    {"return q4(Quat(TMatrix()))", "0,0,0,1"},
    {"return q4(Quat(TMatrix() * 0))", "0.5,0.5,0.5,0.5"},
    {"return q4(Quat(TMatrix() * 2))", "0,0,0,1.32288"},
    {"return q4(Quat(axes(Point3(0,1,0), Point3(-1,0,0), Point3(0,0,1), Point3())))", "0,0,0.707107,0.707107"},
    {"return q4(Quat(axes(Point3(1,0,0), Point3(0,1,0), Point3(0,0,-1), Point3())))", "0,0,0,1"},
    {"return q4(Quat(axes(Point3(1,0,0), Point3(0,-1,0), Point3(0,0,-1), Point3())))", "1,0,0,0"},
    {"local m = TMatrix(); m.setcol(0, 1, 2e19, 0); return q4(Quat(m))", "0,0,0,0"},
    {"return Quat(Quat())", "Wrong argument type, expected 'TMatrix', got 'Quat'"},
    {"return TMatrix(5)", "Wrong argument type, expected 'TMatrix', got 'integer'"},
    {"return TMatrix(1, 2)", "wrong number of parameters"},
    {"local a = TMatrix(); local b = TMatrix(a); b[0] = Point3(); return p3(a[0])", "1,0,0"},
    {"local m = axes(Point3(2,0,0), Point3(1,3,0), Point3(0,1,4), Point3(5,6,7)); local r = m.orthonormalize();"
     "return tmx(m) + (r == null)",
      "1,0,0 0,1,0 0,0,1 5,6,7true"},
    {"local q = Quat(1, 2, 3, 4); local n = q.normalize(); return q4(q) + \" \" + (n.x * n.x + n.y * n.y + n.z * n.z + "
     "n.w * n.w > 0.999)",
      "1,2,3,4 true"},
    {"return q4(Quat().normalize())", "0,0,0,0"},
    {"return fmt(Quat(1, 2, 3, 4))", "Quat(1, 2, 3, 4)"},
    {"return TMatrix() * \"x\"", "parameter 1 has an invalid type 'string' ; expected: 'integer|float|instance'"},
    {"return TMatrix() * Quat()", "Invalid multiplier type"},
    {"return p3(-TMatrix()[0]) + \" \" + tmx(TMatrix() + TMatrix() - TMatrix())", "-1,-0,-0 1,0,0 0,1,0 0,0,1 0,0,0"},
  });
}

// Covers how numbers are narrowed to 32-bit fields and single colour bytes, where integers and
// floats follow different rules.
TEST_F(TarselMath, IntegerAndPackedColours)
{
  // A packed colour holds a, r, g, b from the highest byte to the lowest, so (255, 128, 0, 64) is
  // 0x40FF8000 = 1090486272. Channels keep their low 8 bits: 300 becomes 44 and -1 becomes 255.
  // Integers given to an IPoint keep their low 32 bits, so 4294967297 becomes 1, but floats are
  // cut toward zero and stop at the limit, so 1e10 becomes 2147483647. Color4 without arguments
  // has alpha 0, while three arguments give alpha 1.
  check({
    {"return E3DCOLOR(255, 128, 0, 64).u", "1090486272"},
    {"local c = E3DCOLOR(255, 128, 0, 64); return c.r + \",\" + c.g + \",\" + c.b + \",\" + c.a", "255,128,0,64"},
    {"return E3DCOLOR(-1).u", "4294967295"},
    {"local c = E3DCOLOR(300, -1, 0, 0); return c.r + \",\" + c.g", "44,255"},
    {"local c = E3DCOLOR(0); c.r = 256; c.a = 255; return c.r + \" \" + c.u", "0 4278190080"},
    {"local c = E3DCOLOR(0); c.u = -1; return c.b + \" \" + c.a", "255 255"},
    {"local c = E3DCOLOR(0); c.u = 2.5; return c.u", "2"},
    {"return E3DCOLOR(1, 2, 3)", "wrong number of parameters"},
    {"return E3DCOLOR(\"x\")", "Wrong argument type, expected 'integer', got 'string'"},
    {"return fmt(E3DCOLOR()).slice(0, 14)", "E3DCOLOR (0x0x"},
    {"return IPoint3(4294967297, 0, 0).x", "1"},
    {"return IPoint3(2147483648, 0, 0).x", "-2147483648"},
    {"return IPoint2(1e10, 0).x", "2147483647"},
    {"return fmt(IPoint3(1.9, -1.9, 3))", "IPoint3(1, -1, 3)"},
    {"return IPoint3(true, 1, 2)", "Wrong argument type, expected 'integer', got 'bool'"},
    {"return IPoint3(1, 2)", "wrong number of parameters"},
    {"local p = IPoint2(); p.x = -2.7; p.y = true; return fmt(p)", "IPoint2(-2, 1)"},
    {"local p = IPoint2(); p.x = 4294967297; p.y = \"s\"; return fmt(p)", "IPoint2(1, 0)"},
    {"local p = IPoint2(); p.x = 1e20; return p.x", "2147483647"},
    {"return Color4(1, 0.5, 0).a", "1"},
    {"return Color4().a", "0"},
    {"return Color4(1, 2)", "wrong number of parameters"},
    {"return fmt(Color3(1, 2, 3))", "Color3(1, 2, 3)"},
    {"local c = Color3(); c.r = null; c.g = 3; return fmt(c)", "Color3(0, 3, 0)"},
    {"local c = Color4(1, 2, 3, 4); local d = clone c; d.r = 5; return fmt(c)", "Color4(1, 2, 3, 4)"},
  });
}

// Covers the free functions, above all their degenerate input: empty ranges, opposite or zero
// vectors, and quaternions that aren't of unit length.
TEST_F(TarselMath, ModuleFunctions)
{
  // cvt maps a range and clamps, also when the range runs downward: 2 in 10..0 is 0.8 of the way,
  // so 180. An empty range gives the upper result for 6 against 5. qinterp takes the short way, so
  // it flips the sign of its start to match (0, 0, 0, -1). make_tm_quat uses the quaternion as
  // given, where w = 2 yields 2 * 4 - 1 = 7, while quat_to_matrix yields 1. Both turn a zero
  // quaternion into the identity.
  check({
    {"return cvt(2, 10, 0, 100, 200)", "180"},
    {"return cvt(6, 5, 5, 100, 200)", "200"},
    {"return cvt(5, 0, 10, 100, 200) + \" \" + cvt(-1, 0, 10, 100, 200) + \" \" + cvt(12, 10, 0, 100, 200)", "150 100 100"},
    {"return cvt(true, 0, 1, 2, 3)", "Wrong argument type, expected 'float', got 'bool'"},
    {"return q4(quat_rotation_arc(Point3(0, 0, 1), Point3(0, 0, -1)))", "0,-1,0,0"},
    {"return q4(quat_rotation_arc(Point3(1, 0, 0), Point3(-1, 0, 0)))", "-0,1,0,0"},
    {"return q4(quat_rotation_arc(Point3(0, 0, 0), Point3(0, 1, 0)))", "0,0,0,0.707107"},
    {"return q4(quat_rotation_arc(Point3(1, 0, 0), Point3(0, 1, 0)))", "0,0,0.707107,0.707107"},
    {"return quat_rotation_arc(Point3())",
      "wrong number of parameters passed to native clousure 'quat_rotation_arc' (2 passed, 3 required)"},
    {"return q4(qinterp(Quat(0, 0, 0, 1), Quat(0, 0, 0, -1), 0.25))", "0,0,0,-1"},
    {"return q4(qinterp(Quat(0, 0, 0, 1), Quat(0, 0, 0.7071068, 0.7071068), 0.5))", "0,0,0.382683,0.92388"},
    {"local q = quat_to_euler(euler_to_quat(Point3(0.3, 0.5, 0.7))); return "
     "(fabs(q.x - 0.3) < 1e-5) + \" \" + (fabs(q.y - 0.5) < 1e-5) + \" \" + (fabs(q.z - 0.7) < 1e-5)",
      "true true true"},
    {"local e = matrix_to_euler(quat_to_matrix(euler_to_quat(Point3(0.3, 0.5, 0.7)))); return "
     "(fabs(e.x - 0.3) < 1e-5) + \" \" + (fabs(e.z - 0.7) < 1e-5)",
      "true true"},
    {"return q4(dir_to_quat(Point3(0, 1, 0)))", "0,0,0.707107,0.707107"},
    {"return matrix_to_euler(Quat())", "Wrong argument type, expected 'TMatrix', got 'Quat'"},
    {"return matrix_to_euler(null)", "Wrong argument type, expected 'TMatrix', got 'null'"},
    {"return tmx(make_tm_quat(Quat(0, 0, 0, 0))) + \" \" + tmx(quat_to_matrix(Quat(0, 0, 0, 0)))",
      "1,0,0 0,1,0 0,0,1 0,0,0 1,0,0 0,1,0 0,0,1 0,0,0"},
    {"return p3(make_tm_quat(Quat(0, 0, 0, 2))[0]) + \" \" + p3(quat_to_matrix(Quat(0, 0, 0, 2))[0])", "7,0,0 1,0,0"},
    {"local m = make_tm_axis(Point3(0, 0, 2), PI / 2); return (fabs(m[0].y - 1) < 1e-6) + \" \" + (fabs(m[1].x + 1) < 1e-6)",
      "true true"},
    {"return tmx(make_tm_axis(Point3(), 1))", "1,0,0 0,1,0 0,0,1 0,0,0"},
    {"local p = Point3(0.3, 0.5, 0.7); local q = euler_to_quat(p); q.x = 5; return p3(p)", "0.3,0.5,0.7"},
  });
}

TEST(TarselMathVms, TwoVmsShareStaticDataAndCloseInAnyOrder)
{
  // Allocated on the heap so that each VM can be closed at a chosen point instead of at the end of
  // the scope.
  auto *a = new ScriptVm, *b = new ScriptVm;
  bind_math(*a);
  bind_math(*b);
  EXPECT_EQ(a->eval("return fmt(Point3(1, 2, 3) + Point3(1, 1, 1))"), "Point3(2, 3, 4)");
  EXPECT_EQ(b->eval("return ::tm.Point3 != null && typeof Point3()"), "Point3");
  // Leaves a living instance in the root table, so closing the VM has to release a bound object as
  // well.
  a->run("::keep <- Point3(1, 1, 1)");
  delete a;
  // Operators in b must go on working after the VM that was bound first has closed.
  EXPECT_EQ(b->eval("return fmt(Point3(1, 2, 3) * 2)"), "Point3(2, 4, 6)");
  delete b;
  // Opened once no other VM of this test is left, so binding must also work again after the last
  // one has closed.
  ScriptVm c;
  bind_math(c);
  EXPECT_EQ(c.eval("return fmt(TMatrix())"), "TMatrix([1, 0, 0] [0, 1, 0] [0, 0, 1] [0, 0, 0])");
}
} // namespace
