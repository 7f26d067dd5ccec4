// Classic math classes on the global VM.
#include "gameLibs/lorrow/bindLorrow/globalVmTest.h"
#include "gameLibs/lorrow/bindLorrow/sqBindMath.h"

#include "engine2/osApiWrappers/forkChild.h"

using namespace global_vm_test;

namespace
{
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

TEST_F(ClassicMath, Cases)
{
  struct Case
  {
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
    {"local b = BBox2(0, 0, 2, 2); b.inflate(1); b.scale(0.5); return p2(b.leftTop()) + \" \" + p2(b.rightBottom())",
     "0,0 2,2"},
    {"local p = Point2(); p.x = \"s\"; return p.x", "0"},
    {"local p = Point2(); return p.z", "the index 'z' does not exist"},
    {"return Point2(1, 2) + {}", "Incorrect function argument"},
    {"return Point2.add", "the index 'add' does not exist"},
    {"return Point2(1, 2) + Point3()", "Incorrect function argument"},
    {"return Point2.norm.call(Point3())", "Incorrect function argument"},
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
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.expected) << c.src;
}

TEST_F(ClassicMath, WrongConstructorCountIsFatal)
{
  ChildResult r = run_in_child([this] { eval("Point2(1, 2, 3)"); });
  EXPECT_NE(r.err.find("Invalid param count 4"), std::string::npos) << r.err;
}
} // namespace
