/*
 * Checks the matrix, colour and intersection helpers against values that can be worked out by
 * hand. Three small helpers compare colours and matrices within a tolerance and build diagonal
 * matrices. The inputs are mostly simple shapes, such as an upright cylinder or a right triangle,
 * with pairs of cases just inside and just outside a limit. The tests share no changing state and
 * can run in any order.
 */
#include "engine2/math/mathConst.h"
#include "engine2/math/mathFmtArg.h"
#include "engine2/math/matrixOps.h"
#include "engine2/base/typedFormat.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

namespace
{
// Compares channel by channel, since the matrix arithmetic rounds.
void expect_color_near(const Color3 &a, const Color3 &b, float eps = 1e-5f)
{
  EXPECT_NEAR(a.r, b.r, eps);
  EXPECT_NEAR(a.g, b.g, eps);
  EXPECT_NEAR(a.b, b.b, eps);
}

// A TMatrix has four rows of three values; the failure message names the row and column that
// differ.
void expect_identity(const TMatrix &m, float eps = 1e-6f)
{
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 3; j++)
      EXPECT_NEAR(m.m[i][j], TMatrix::IDENT.m[i][j], eps) << i << "," << j;
}

// Sets only the diagonal and relies on a new TMatrix4 being zero elsewhere. The comparison with
// TMatrix4::IDENT in StartUpValues would show if it were not.
TMatrix4 diag4(float a, float b, float c, float d)
{
  TMatrix4 m;
  m.m[0][0] = a, m.m[1][1] = b, m.m[2][2] = c, m.m[3][3] = d;
  return m;
}
} // namespace

TEST(ColorMatrix, HueShift)
{
  expect_identity(make_hue_shift_color_matrix(0));
  // A full turn comes back to the identity only within rounding, hence the wider tolerance.
  expect_identity(make_hue_shift_color_matrix(360), 1e-5f);
  expect_color_near(apply_color_matrix(make_hue_shift_color_matrix(120), Color3(1, 0, 0)), Color3(0, 1, 0));
  // (r, g, b) -> (b, r, g)
  expect_color_near(apply_color_matrix(make_hue_shift_color_matrix(120), Color3(0.2f, 0.5f, 0.9f)), Color3(0.9f, 0.2f, 0.5f));
}

TEST(ColorMatrix, SaturationContrastBrightnessBlend)
{
  Color3 c(0.2f, 0.5f, 0.9f);
  // The grey level is 0.0598 + 0.2935 + 0.1026 = 0.4559; zero saturation must put it in all three
  // channels.
  float grey = 0.299f * c.r + 0.587f * c.g + 0.114f * c.b;
  expect_color_near(apply_color_matrix(make_saturation_color_matrix(Color3(0, 0, 0), Color3(1, 1, 1)), c),
    Color3(grey, grey, grey));
  expect_identity(make_saturation_color_matrix(Color3(1, 1, 1), Color3(0.3f, 0.7f, 0.1f)));

  Color3 pivot(0.4f, 0.6f, 0.1f);
  // Contrast scales the distance from the pivot, so the pivot itself must not move, whatever the
  // factors.
  expect_color_near(apply_color_matrix(make_contrast_color_matrix(Color3(2, 0.5f, 3), pivot), pivot), pivot);
  expect_identity(make_contrast_color_matrix(Color3(1, 1, 1), pivot));

  // Plain scaling without a clamp: 0.5 * 3 stays 1.5.
  expect_color_near(apply_color_matrix(make_brightness_color_matrix(Color3(2, 3, 0.5f)), c), Color3(0.4f, 1.5f, 0.45f));

  Color3 target(0.7f, 0.1f, 0.3f);
  expect_identity(make_blend_to_color_matrix(target, 0));
  expect_color_near(apply_color_matrix(make_blend_to_color_matrix(target, 1), c), target);
}

TEST(Matrix4, InverseAndDeterminant)
{
  TMatrix4 m;
  // Filled row by row. The last column is 0, 0, 0, 1, so the determinant is that of the upper left
  // 3x3 part: 2 * (3 * 4 - 0) + 1 * (1 * 1 - 0) = 25.
  float v[16] = {2, 0, 1, 0, 1, 3, 0, 0, 0, 1, 4, 0, 5, -2, 1, 1};
  memcpy(m.m, v, sizeof(v));
  EXPECT_NEAR(det4x4(m), 25.0, 1e-9);
  TMatrix4 inv;
  float det = 0;
  ASSERT_TRUE(inverse44(m, inv, det));
  EXPECT_FLOAT_EQ(det, 25.f);
  TMatrix4 p = m * inv;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      EXPECT_NEAR(p.m[i][j], i == j ? 1.f : 0.f, 1e-5f);

  DMatrix4 dm, dinv;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      dm.m[i][j] = m.m[i][j];
  double ddet = 0;
  ASSERT_TRUE(inverse44(dm, dinv, ddet));
  // The float and double versions must agree.
  EXPECT_NEAR(dinv.m[3][0], inv.m[3][0], 1e-6);
}

TEST(Matrix4, SingularMatricesLeaveOutputsAlone)
{
  for (double target : {1e-16, 1e-15})
  {
    // det = a^4
    float a = float(pow(target, 0.25));
    // For 1e-16 the diagonal value is about 1e-4, so the matrix is regular in theory but its
    // determinant is too small to invert.
    TMatrix4 m = diag4(a, a, a, a);
    double d = det4x4(m);
    if (target == 1e-15)
    {
      // scale one diagonal entry so the double determinant is exactly 1e-15
      m.m[3][3] = float(1e-15 / (double(a) * a * a));
      d = det4x4(m);
    }
    ASSERT_LT(fabs(d), 1.0000000036274937e-15);
    // The 7s and 42 are marks: after a failed inversion they must still be there, so a caller
    // keeps its old values.
    TMatrix4 out = diag4(7, 7, 7, 7);
    float det = 42;
    EXPECT_FALSE(inverse44(m, out, det));
    EXPECT_EQ(out, diag4(7, 7, 7, 7));
    EXPECT_EQ(det, 42);
    DMatrix4 dm, dout;
    for (int i = 0; i < 4; i++)
      dm.m[i][i] = m.m[i][i];
    dout.m[0][0] = 9;
    double ddet = 5;
    EXPECT_FALSE(inverse44(dm, dout, ddet));
    EXPECT_EQ(dout.m[0][0], 9);
    EXPECT_EQ(ddet, 5);
    // The form without outputs cannot report failure and returns the identity instead.
    EXPECT_EQ(inverse44(m), TMatrix4::IDENT);
  }
}

TEST(Matrix4, Reflection)
{
  EXPECT_EQ(matrix_reflect(Plane3(Point3(0, 1, 0), 0)), diag4(1, -1, 1, 1));
  // The plane is y - 2 = 0, so y becomes 4 - y. The constant 4 lands in the last row, which holds
  // the translation.
  TMatrix4 r = matrix_reflect(Plane3(Point3(0, 1, 0), -2));
  EXPECT_EQ(r.m[3][0], 0);
  EXPECT_EQ(r.m[3][1], 4);
  EXPECT_EQ(r.m[3][2], 0);
  EXPECT_EQ(r.m[3][3], 1);
}

TEST(Constants, StartUpValues)
{
  expect_identity(TMatrix::IDENT, 0);
  EXPECT_EQ(TMatrix::ZERO, TMatrix());
  EXPECT_EQ(TMatrix4::IDENT, diag4(1, 1, 1, 1));
  EXPECT_EQ(BBox3::UNIT_CENTERED.lim[0], Point3(-0.5f, -0.5f, -0.5f));
  EXPECT_EQ(V_C_MINUS_HALF_PI.v[3], -MATH_HALF_PI);
  uint32_t bits;
  // Looks at the raw bits because a NaN never compares equal, not even to itself. Bit 22 is clear,
  // which marks it as signaling.
  memcpy(&bits, &MATH_NAN_F_SIGNALING, 4);
  EXPECT_EQ(bits, 0xFFBFFFFFu);
  EXPECT_TRUE(isnan(MATH_NAN_D_ALL_BITS));
  char buf[64];
  format_typed_v(buf, sizeof(buf), "%@", Point3(1, 2, 3));
  EXPECT_STRNE(buf, "");
}

TEST(ProjectedBox, Rules)
{
  BBox3 box(Point3(-1, -1, 1), Point3(1, 1, 3));
  TMatrix4 ident = TMatrix4::IDENT;
  EXPECT_TRUE(is_point_inside_projected_box(Point2(0, 0), box, ident));
  EXPECT_TRUE(is_point_inside_projected_box(Point2(1, 0.5f), box, ident)); // on the outline
  EXPECT_FALSE(is_point_inside_projected_box(Point2(1.001f, 0), box, ident));
  EXPECT_FALSE(is_point_inside_projected_box(Point2(0, 0), BBox3(), ident)); // empty
  BBox3 behind(Point3(-1, -1, -3), Point3(1, 1, -1));
  EXPECT_FALSE(is_point_inside_projected_box(Point2(0, 0), behind, ident));

  // perspective: w = z, so the far face shrinks; a point between the near and
  // far outlines still lies on a side face
  TMatrix4 persp = ident;
  // At z = 1 the outline reaches 1, but at z = 3 only 1/3. The point x = 0.9 lies between the two,
  // while y = 1.05 is outside both.
  persp.m[2][3] = 1;
  persp.m[3][3] = 0;
  EXPECT_TRUE(is_point_inside_projected_box(Point2(0.9f, 0), box, persp));
  EXPECT_FALSE(is_point_inside_projected_box(Point2(0.9f, 1.05f), box, persp));
}

TEST(Intersections, TriangleSphere)
{
  Point3 t0(0, 0, 0), t1(1, 0, 0), t2(0, 1, 0);
  struct
  {
    Point3 c;
    float r;
    bool hit;
  } cases[] = {
    {{0.25f, 0.25f, 0.5f}, 0.6f, true}, // above the inside
    {{0.25f, 0.25f, 0.5f}, 0.4f, false},
    {{-1, -1, 0}, 1.5f, true}, // beyond corner t0
    {{-1, -1, 0}, 1.4f, false},
    {{0.5f, -1, 0}, 1.01f, true}, // beyond edge t0-t1
    {{2, 2, 0}, 2.1f, false},     // beyond the hypotenuse: distance 2.1213
    {{2, 2, 0}, 2.2f, true},
  };
  for (auto &c : cases)
    EXPECT_EQ(test_triangle_sphere_intersection(t0, t1, t2, BSphere3(c.c, c.r)), c.hit) << c.c.x << "," << c.c.y << " r" << c.r;
  // squared distance equal to r2 exactly does not count
  EXPECT_FALSE(test_triangle_sphere_intersection(t0, t1, t2, BSphere3(Point3(0.25f, 0.25f, 2), 2)));
  Triangle3 tri = {{t0, t1, t2}};
  EXPECT_TRUE(test_triangle_sphere_intersection(tri, BSphere3(Point3(0.1f, 0.1f, 0), 0.01f)));
}

TEST(Intersections, Cylinders)
{
  Point3 p0(0, 0, 0), p1(0, 10, 0);
  // crossing segment through the axis
  EXPECT_TRUE(test_segment_cylinder_intersection(Point3(-5, 5, 0), Point3(5, 5, 0), p0, p1, 1));
  // passes beside the cylinder
  EXPECT_FALSE(test_segment_cylinder_intersection(Point3(-5, 5, 3), Point3(5, 5, 3), p0, p1, 1));
  // above the top end plane
  EXPECT_FALSE(test_segment_cylinder_intersection(Point3(-5, 12, 0), Point3(5, 12, 0), p0, p1, 1));
  // stops short of the surface
  EXPECT_FALSE(test_segment_cylinder_intersection(Point3(-5, 5, 0), Point3(-2, 5, 0), p0, p1, 1));
  // parallel to the axis, far outside: only the axial test is made
  EXPECT_TRUE(test_segment_cylinder_intersection(Point3(50, 5, 0), Point3(50, 7, 0), p0, p1, 1));
  // both ends inside the infinite cylinder
  EXPECT_TRUE(test_segment_cylinder_intersection(Point3(0.1f, 5, 0), Point3(-0.1f, 6, 0), p0, p1, 1));
  // degenerate cylinder: zero frame, never a hit
  EXPECT_FALSE(test_segment_cylinder_intersection(Point3(-5, 0, 0), Point3(5, 0, 0), p0, p0, 1));

  // triangle pierced by the axis, edges far from it
  EXPECT_TRUE(test_triangle_cylinder_intersection(Point3(-20, 5, -20), Point3(20, 5, -20), Point3(0, 5, 40), p0, p1, 0.5f));
  // The same triangle raised to y = 15, beyond the end of the axis at y = 10.
  EXPECT_FALSE(test_triangle_cylinder_intersection(Point3(-20, 15, -20), Point3(20, 15, -20), Point3(0, 15, 40), p0, p1, 0.5f));
  // Both end points are equal, so there is no axis direction and the answer must be no.
  EXPECT_FALSE(test_triangle_cylinder_intersection(Point3(-5, 5, 0), Point3(5, 5, 0), Point3(0, 5, 5), p0, p0, 1));
}

TEST(Intersections, CornerCrossSigns)
{
  Point3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
  // True does not mean inside: a point behind corner a and one on the edge a-c pass, while one
  // strictly inside the triangle does not.
  EXPECT_TRUE(test_corner_cross_signs(a, b, c, Point3(-1, -1, 0)));
  EXPECT_TRUE(test_corner_cross_signs(a, b, c, Point3(0, 0.5f, 0)));
  EXPECT_FALSE(test_corner_cross_signs(a, b, c, Point3(0.2f, 0.2f, 0)));
}
