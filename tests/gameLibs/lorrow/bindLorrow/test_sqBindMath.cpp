// Classic math classes on the global VM.
#include "tests/gameLibs/lorrow/bindLorrow/globalVmTest.h"
#include "gameLibs/lorrow/bindLorrow/bellTables.h"
#include "gameLibs/lorrow/bindLorrow/sqBindMath.h"
#include "lorrow/stdlib/sqstdlib.h"

#include "tests/engine2/osApiWrappers/forkChild.h"

using namespace global_vm_test;

namespace
{
// The helpers p2, p3 and c4 are put in the root table, where later eval() calls find them. They
// join an object's components with commas, so that the rows can compare whole vectors and colours
// as text.
struct ClassicMath : GlobalVm
{
  void SetUp() override
  {
    GlobalVm::SetUp();
    bindlorrow::bind_classic_math();
    eval("::p2 <- @(p) \"\" + p.x + \",\" + p.y\n"
         "::p3 <- @(p) \"\" + p.x + \",\" + p.y + \",\" + p.z\n"
         "::c4 <- @(c) \"\" + c.r + \",\" + c.g + \",\" + c.b + \",\" + c.a");
  }
};

// The operators differ by type: Point2 * Point2 is the dot product, 1*3 + 2*4 = 11, a float;
// Point3 % Point3 is the cross product; Color3 * Color3 multiplies each component. With a matrix,
// * applies the translation and % leaves it out: with column 3 set to (10, 0, 0), the point (1, 2,
// 3) becomes 11,2,3 or stays 1,2,3.
TEST_F(ClassicMath, Cases)
{
  // A box made from a point and a number is centred on the point with the number as its side: (0,
  // 0) and 2.0 give -1..1. The constructor wants a float there and refuses the integer 2, while
  // makebox() accepts it. inflate(1) turns 0..2 into -1..3, and scale(0.5) shrinks that about its
  // centre, back to 0..2. An empty box adds nothing when it is joined to another.
  struct Case
  {
    // Errors are expected values too, as eval() returns the message in place of the result. A zero
    // vector is one of the edge cases: norm() gives 0,0 instead of dividing by its length. Matrix
    // columns run from 0 to 3, and index 7 is refused for both reading and writing.
    const char *src, *expected;
  } cases[] = {
    {"return p2(Point2())", "0,0"},
    {"local p = Point2(3, 4); return p.length() + \" \" + p.lengthSq() + \" \" + p2(p.norm())", "5 25 0.6,0.8"},
    {"return p2(Point2().norm())", "0,0"},
    {"return Point2(1, 2) * Point2(3, 4)", "11"},
    {"return typeof (Point2(1, 2) * Point2(3, 4))", "float"},
    {"return p2(Point2(1, 2) * 2) + \" \" + p2(-Point2(1, 2))", "2,4 -1,-2"},
    {"return p3(Point3(1, 0, 0) % Point3(0, 1, 0))", "0,0,1"},
    {"return p3(Point3(1, 2, 3) + Point3(1, 1, 1)) + \" \" + p3(Point3(Point3(4, 5, 6)))", "2,3,4 4,5,6"},
    {"local p = Point3(3, 0, 4); p.normalize(); return p3(p) + \" \" + Point3(1, 2, 3).eq(Point3(1, 2, 3))", "0.6,0,0.8 true"},
    {"local p = Point2(1, 2); p.set(5, 6); return p2(p)", "5,6"},
    {"return c4(Color4())", "1,1,1,1"},
    {"return c4(Color4(1, 2, 3))", "1,2,3,1"},
    {"local c = Color3(1, 0.5, 0) * Color3(0.5, 0.5, 0.5); return c.r + \",\" + c.g + \",\" + c.b", "0.5,0.25,0"},
    {"local c = Color3(); c.set(0.5, \"x\"); return c.r + \",\" + c.g + \",\" + c.b", "0.5,1,1"},
    {"local b = BBox2(Point2(0, 0), 2.0); return p2(b.getMin()) + \" \" + p2(b.getMax())", "-1,-1 1,1"},
    {"return BBox2(Point2(0, 0), 2)", "Incorrect function argument"},
    {"return BBox2().isempty() + \" \" + p2((BBox2() + Point2(1, 2)).leftTop())", "true 1,2"},
    {"local b = BBox2(0, 0, 2, 4); return p2((b + BBox2()).size()) + \" \" + b.right() + \" \" + p2(b.center())", "2,4 2 1,2"},
    {"local b = BBox2(0, 0, 2, 2); b.inflate(1); b.scale(0.5); return p2(b.leftTop()) + \" \" + p2(b.rightBottom())", "0,0 2,2"},
    {"local p = Point2(); p.x = \"s\"; return p.x", "0"},
    {"local p = Point2(); return p.z", "the index 'z' does not exist"},
    {"return Point2(1, 2) + {}", "Incorrect function argument"},
    {"return Point2.add", "the index 'add' does not exist"},
    {"return Point2(1, 2) + Point3()", "Incorrect function argument"},
    {"return Point2.norm.call(Point3())", "Incorrect function argument"},
    // methods: one dispatcher per member signature tests `this` and each argument
    {"return Point2.length.call(Point3())", "Incorrect function argument"},
    {"return Point3.lengthSq.call(Point3(1, 2, 2)) + \" \" + Point3(0, 3, 4).length()", "9 5"},
    {"local p = Point2(3, 4); p.normalize(); return p2(p)", "0.6,0.8"},
    {"local b = BBox2(); b.makebox(Point2(1, 1), 2); return p2(b.getMin()) + \" \" + p2(b.size()) + \" \" + b.isempty()",
      "0,0 2,2 false"},
    {"BBox2().makebox(Point3(), 2)", "Incorrect function argument"},
    {"BBox2().makebox(Point2(), \"2\")", "Incorrect function argument"},
    {"BBox2().inflate(\"1\")", "Incorrect function argument"},
    {"local b = BBox2(0, 0, 2, 4); b.setempty(); return b.isempty()", "true"},
    {"local b = BBox2(0, 1, 2, 4); return b.left() + \" \" + b.top() + \" \" + b.right() + \" \" + b.bottom() + \" \" + p2(b.center()) + \" \" + p2(b.rightTop()) + \" \" + p2(b.leftBottom())",
      "0 1 2 4 1,2.5 2,1 0,4"},
    {"local m = TMatrix(); m.identity(); return p3(m[3]) + \" \" + p3(m[0])", "0,0,0 1,0,0"},
    {"return TMatrix()[\"0\"]", "Incorrect function argument"},
    {"return TMatrix.identity.call(Point3())", "Incorrect function argument"},
    {"local m = TMatrix(); m[7] = Point3()", "Incorrect function argument"},
    {"local m = TMatrix(); return m[7]", "Incorrect function argument"},
    {"local m = TMatrix(); m[3] = Point3(10, 0, 0); return p3(m * Point3(1, 2, 3)) + \" \" + p3(m % Point3(1, 2, 3))",
      "11,2,3 1,2,3"},
    {"local m = TMatrix(Point3(0,1,0), Point3(-1,0,0), Point3(0,0,1), Point3(1,2,3)); local i = m * m.inverse();"
     "return p3(i[0]) + \" \" + p3(i[1]) + \" \" + p3(i[3])",
      "1,0,0 0,1,0 0,0,0"},
    {"local s = BSphere3(Point3(1, 2, 3), 2); return p3(s.c) + \" \" + s.r + \" \" + s.r2", "1,2,3 2 4"},
    {"local s = BSphere3(); s.c.x = 5; return s.c.x + \" \" + s.r", "5 -1"},
    {"local s = BSphere3(); s.c = Point3(7, 8, 9); return p3(s.c)", "7,8,9"},
    {"local s = BSphere3(); s.c = Point2()", "INSTANCE type assignment mismatch"},
    {"local c = BSphere3().c; c.x = 1; return c.x", "1"},
  };
  // The sphere rows check that s.c refers to the centre inside the sphere and not to a copy: after
  // s.c.x = 5, reading s.c again gives 5. The centre can also be changed and read when the script
  // holds no variable for its sphere.
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.expected) << c.src;
}

// Spline parameters count segments: with three points, 1.5 is halfway along the second segment,
// and values outside the range are held at the ends, so 5 gives the last point and -1 the first.
// getDir() is not normalised, as the 1.25 shows. Closing a spline of two points adds no way back:
// points 2 apart still give length 2, not 4.
TEST_F(ClassicMath, SplineAndMathTable)
{
  // norm_s_ang() brings an angle into the range around zero from -PI to PI: -7 + 2*PI is
  // -0.716815, 4 becomes 4 - 2*PI, and 3 is left alone. makeTM() does not need a unit axis: (0, 0,
  // 2) with PI / 2 turns (1, 0, 0) into (0, 1, 0), and a zero axis gives no rotation.
  struct Case
  {
    const char *src, *expected;
  } cases[] = {
    {"local s = BezierSpline([Point3(0,0,0), Point3(1,0,0), Point3(2,0,0)]); return s.len", "2"},
    {"local s = BezierSpline([Point3(0,0,0), Point3(1,0,0), Point3(2,0,0)]); local p = s.getPoint(1.5);"
     "return (fabs(p.x - 1.5) < 0.01) + \" \" + p.y + \" \" + p3(s.getPoint(5)) + \" \" + p3(s.getPoint(-1))",
      "true 0 2,0,0 0,0,0"},
    {"local s = BezierSpline([Point3(0,0,0), Point3(1,0,0), Point3(1,1,0)], true); return s.len > 3", "true"},
    {"local s = BezierSpline([Point3(0,0,0), Point3(2,0,0)], true); return s.len", "2"},
    {"local s = BezierSpline([Point3(0,0,0), Point3(1,0,0)]); return p3(s.getDir(0.5))", "1.25,0,0"},
    {"return p3(BezierSpline([Point3(1,1,1)]).getPoint(1))", "0,0,0"},
    {"return BezierSpline([1, 2])", "Incorrect function argument"},
    {"return BezierSpline([Point3(), Point3()]).getPoint(\"a\")", "Incorrect function argument"},
    {"math.init_rnd(1); return math.rnd()", "16838"},
    {"return math.norm_s_ang(-7)", "-0.716815"},
    {"return math.norm_s_ang(3)", "3"},
    {"return fabs(math.norm_s_ang(4) - (4 - 6.2831855)) < 1e-6", "true"},
    {"local m = math.makeTM(Point3(0, 0, 2), PI / 2); local p = m * Point3(1, 0, 0);"
     "return (fabs(p.x) < 1e-6) + \" \" + (fabs(p.y - 1) < 1e-6)",
      "true true"},
    {"return p3(math.makeTM(Point3(), 1)[0])", "1,0,0"},
    {"return math.gauss_rnd(3)", "Incorrect function argument"},
    {"return math.makeTM(Point2(), 1)", "Incorrect function argument"},
    {"return typeof math.make_hue_shift_color_matrix(30)", "instance"},
    {"return math.norm_s_ang(\"1\")", "Incorrect function argument"},
    {"return math.makeTM(Point3(0, 0, 1), \"1\")", "Incorrect function argument"},
    {"return math.make_contrast_color_matrix(Color3(), Color4())", "Incorrect function argument"},
    {"return math.make_blend_to_color_matrix(Color3(), null)", "Incorrect function argument"},
    {"return math.make_hue_shift_color_matrix(Color3())", "Incorrect function argument"},
    {"return p3(math.make_brightness_color_matrix(Color3(1, 1, 1))[3])", "0,0,0"},
    {"local f = math.frnd(), s = math.srnd(); return (f >= 0 && f < 1) + \" \" + (s >= -1 && s < 1)", "true true"},
  };
  // The rows use fabs and PI from the standard math library, which registers into the table on top
  // of the stack; hence the root table is pushed first and popped afterwards.
  sq_pushroottable(v);
  sqstd_registermathlib(v);
  sq_poptop(v);
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.expected) << c.src;
}

// A result instance that cannot be made (here the class's own constructor refuses) is an error
// naming the class, for methods, the spline and the math table: never a silent null.
TEST_F(ClassicMath, MethodResultThatCannotBeMadeIsAnError)
{
  // cls is the class that will refuse to be constructed, made builds the object while that class
  // still works, and call is the operation whose result needs a new instance of cls.
  struct Case
  {
    const char *cls, *made, *call;
  } cases[] = {
    {"Point2", "BBox2(0.0, 0.0, 2.0, 2.0)", ".center()"},
    {"Point2", "BBox2(0.0, 0.0, 2.0, 2.0)", ".getMax()"},
    {"Point3", "TMatrix()", "[3]"},
    {"Point3", "BezierSpline([Point3(0, 0, 0), Point3(1, 0, 0)])", ".getDir(0.5)"},
    {"TMatrix", "math", ".makeTM(Point3(0, 0, 1), 1.0)"},
    {"TMatrix", "math", ".make_hue_shift_color_matrix(1.0)"},
  };
  for (const Case &c : cases)
  {
    // Each row replaces a class constructor, so each starts on a new VM, where the classes
    // replaced by earlier rows are whole again.
    LorrowVM::Shutdown();
    open(0);
    bindlorrow::bind_classic_math();
    // the class's own constructor runs as before until ::refuse is set
    std::string refuse = std::string("::refuse <- false; local orig = ") + c.cls + ".constructor; " + c.cls +
                         ".constructor <- function(...) { if (::refuse && vargv.len() == 0) throw \"refused\";"
                         " orig.acall([this].extend(vargv)) }";
    ASSERT_EQ(eval(refuse.c_str()), "null");
    // Built before the flag is raised, because making the object or its arguments may itself
    // construct cls.
    std::string made = std::string("::o <- ") + c.made;
    ASSERT_EQ(eval(made.c_str()), "null") << made;
    std::string call = std::string("::refuse = true; return ::o") + c.call;
    EXPECT_EQ(eval(call.c_str()), std::string("Push(): could not create INSTANCE copy of ") + c.cls) << c.call;
    // ::refuse is still true from the script before, as the root table lives on between eval()
    // calls.
    std::string caught = std::string("try { ::o") + c.call + " } catch (e) { return \"caught\" }";
    EXPECT_EQ(eval(caught.c_str()), "caught");
  }
}

TEST(ClassicMathBellTables, CommittedDataIsWhatTheGeneratorMakes)
{
  // Static, which keeps three whole tables off the stack.
  static BellEntry made[3][BELL_TABLE_ENTRIES];
  generate_bell_tables(made);
  bool same = true;
  // Values are compared exactly, without a tolerance, so a generator change that alters even the
  // last bit of one entry is reported.
  for (int k = 0; k < 3; k++)
    for (int e = 0; e < BELL_TABLE_ENTRIES; e++)
      if (made[k][e].scale != BELL_TABLES[k][e].scale || made[k][e].offset != BELL_TABLES[k][e].offset)
      {
        ADD_FAILURE() << "table " << k << " entry " << e << " differs from the generator";
        same = false;
      }
  // Printed once after all differences are listed, in the form of the data file, so that the
  // output can replace it when the generator was changed on purpose.
  if (!same)
    printf("bellTablesData.cpp as the generator makes it:\n%s", format_bell_tables_source(made).c_str());
}

TEST_F(ClassicMath, BellTablesChainAndDraw)
{
  const BellEntry(*t)[BELL_TABLE_ENTRIES] = bell_tables();
  // Samples from the ends and, for table 0, the middle. Table 0 starts at exactly -1, and its last
  // entry reaches 0.791015625 + 128 * 0.00163269066, which is 1.
  struct Row
  {
    int table, entry;
    float scale, offset;
  } rows[] = {{0, 0, 0.0015723703f, -1.f}, {0, 1, 0.000570773438f, -0.798736572f}, {0, 128, 2.28874997e-05f, -0.000121999998f},
    {0, 255, 0.00163269066f, 0.791015625f}, {1, 1, 0.000379085162f, -0.532043517f}, {1, 255, 0.00368928909f, 0.527770996f},
    {2, 1, 0.000189542188f, -0.266021699f}, {2, 255, 0.00575089455f, 0.263885498f}};
  for (const Row &r : rows)
  {
    EXPECT_EQ(t[r.table][r.entry].scale, r.scale) << r.table << "/" << r.entry;
    EXPECT_EQ(t[r.table][r.entry].offset, r.offset) << r.table << "/" << r.entry;
  }
  // The standard deviation each table is meant to give, indexed by the number passed to
  // gauss_rnd().
  const double sigma[3] = {0.3, 0.2, 0.1};
  for (int k = 0; k < 3; k++)
  {
    // Each slice is 128 steps of its scale wide and must end where the next begins, or draws would
    // leave gaps or overlap. In table 0 the first slice runs from -1 to -1 + 128 * 0.0015723703 =
    // -0.798737, the offset of entry 1.
    for (int e = 0; e + 1 < BELL_TABLE_ENTRIES; e++)
      EXPECT_NEAR(t[k][e].offset + 128 * t[k][e].scale, t[k][e + 1].offset, 1e-6) << k << "/" << e;
    // The script draws 100000 values, keeps the lowest and highest, and returns the root of the
    // mean square, which is the deviation around zero. The range is half open: -1 may be drawn, 1
    // may not.
    std::string src = "local s = 0.0, lo = 1.0, hi = -1.0; for (local i = 0; i < 100000; i++) { local g = math.gauss_rnd(" +
                      std::to_string(k) +
                      "); s += g * g; if (g < lo) lo = g; if (g > hi) hi = g } return (lo >= -1) + \" \" + (hi < 1) + \" \" + "
                      "sqrt(s / 100000)";
    sq_pushroottable(v);
    sqstd_registermathlib(v);
    sq_poptop(v);
    std::string r = eval(src.c_str());
    EXPECT_EQ(r.rfind("true true ", 0), 0u) << r;
    // "true true " is 10 characters long, so the number starts at offset 10; the check above makes
    // sure that the prefix is there.
    double dev = atof(r.c_str() + 10);
    // the two end slices spread uniformly to -1 and 1, which widens the narrow tables a little
    EXPECT_NEAR(dev, sigma[k], sigma[k] * 0.15) << k;
  }
}

TEST_F(ClassicMath, WrongConstructorCountIsFatal)
{
  // A wrong count ends the process instead of raising a script error, so it runs in a child whose
  // error output is read. The message says 4 for three arguments because `this` is counted.
  ChildResult r = run_in_child([this] { eval("Point2(1, 2, 3)"); });
  EXPECT_NE(r.err.find("Invalid param count 4"), std::string::npos) << r.err;
}
} // namespace
