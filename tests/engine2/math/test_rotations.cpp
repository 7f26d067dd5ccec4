/*
 * Checks conversions between quaternions, matrices, heading-attitude-bank angles, directions and
 * axis-angle form, along with comparisons of angles that wrap around the circle. Many cases
 * convert one way and back, or build the same rotation from simpler parts, so a changed sign or
 * multiplication order shows up without tables of reference results. Singular inputs, where
 * several answers describe the same rotation, have the chosen answer pinned.
 */
#include "engine2/math/rotations.h"

#include <gtest/gtest.h>
#include <math.h>

namespace
{
constexpr float PI = 3.14159265358979f;

// Compares the components as they stand, so q and -q count as different although they describe the
// same rotation. Builders must therefore agree on the sign too.
void expect_quat_near(const Quat &a, const Quat &b, float eps = 1e-6f)
{
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
  EXPECT_NEAR(a.w, b.w, eps);
}

// Takes the columns from rotated basis vectors, so the matrix functions are checked against
// Quat::rotate. The scale stretches the three axes equally.
TMatrix rotation_matrix(const Quat &q, float scale = 1)
{
  TMatrix m;
  m.setcol(0, q.rotate(Point3(1, 0, 0)) * scale);
  m.setcol(1, q.rotate(Point3(0, 1, 0)) * scale);
  m.setcol(2, q.rotate(Point3(0, 0, 1)) * scale);
  return m;
}
} // namespace

TEST(Rotations, BuildersAgreeWithProducts)
{
  expect_quat_near(euler_angles_to_quat(0, 0, 0), Quat(0, 0, 0, 1));
  expect_quat_near(euler_angles_to_quat(PI / 2, 0, 0), Quat(0, sinf(PI / 4), 0, cosf(PI / 4)));
  float h = 0.7f, a = -0.4f, b = 1.1f;
  expect_quat_near(quat_from_heading_attitude(h, a), quat_from_heading(h) * quat_from_attitude(a));
  expect_quat_near(quat_from_attitude_bank(a, b), quat_from_attitude(a) * quat_from_bank(b));
  // Quaternion products do not commute, so this fixes the order as heading, then attitude, then
  // bank.
  expect_quat_near(euler_angles_to_quat(h, a, b), quat_from_heading(h) * quat_from_attitude(a) * quat_from_bank(b));
}

TEST(Rotations, EulerRoundTrips)
{
  // Attitudes stay inside plus or minus pi/2, and headings and banks inside plus or minus pi.
  // Beyond that the same rotation would come back as a different triple and the comparison would
  // fail.
  const float angles[][3] = {{0.3f, 0.2f, 0.1f}, {-2.5f, 1.2f, -0.7f}, {3.0f, -1.3f, 2.9f}, {0, 0, 0}};
  for (auto &e : angles)
  {
    Quat q = euler_angles_to_quat(e[0], e[1], e[2]);
    float h, a, b;
    quat_to_euler_angles(q, h, a, b);
    EXPECT_NEAR(h, e[0], 1e-4f);
    EXPECT_NEAR(a, e[1], 1e-4f);
    EXPECT_NEAR(b, e[2], 1e-4f);
    float fh, fa, fb;
    quat_to_euler_angles_fast(q, fh, fa, fb);
    // The fast variant is allowed ten times the error of the exact one.
    EXPECT_NEAR(fh, e[0], 1e-3f);
    EXPECT_NEAR(fa, e[1], 1e-3f);
    EXPECT_NEAR(fb, e[2], 1e-3f);
    // scaled axes give the same angles
    float mh, ma, mb;
    matrix_to_euler_angles(rotation_matrix(q, 3.5f), mh, ma, mb);
    EXPECT_NEAR(mh, e[0], 1e-4f);
    EXPECT_NEAR(ma, e[1], 1e-4f);
    EXPECT_NEAR(mb, e[2], 1e-4f);
  }
}

TEST(Rotations, SingularBands)
{
  // x*y + z*w = 0.5 exactly
  Quat pole(0, 0, sqrtf(0.5f), sqrtf(0.5f));
  float h, a, b;
  // At an attitude of pi/2 heading and bank turn about the same axis, so only their combination is
  // defined. Bank is fixed at 0, and the heading is left unchecked.
  quat_to_euler_angles(pole, h, a, b);
  EXPECT_EQ(a, MATH_HALF_PI);
  EXPECT_EQ(b, 0);
  quat_to_euler_angles_fast(pole, h, a, b);
  EXPECT_EQ(a, MATH_HALF_PI);
  EXPECT_EQ(b, 0);
  Quat south(0, 0, -sqrtf(0.5f), sqrtf(0.5f));
  quat_to_euler_angles(south, h, a, b);
  EXPECT_EQ(a, -MATH_HALF_PI);

  TMatrix zero;
  matrix_to_euler_angles(zero, h, a, b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(h, 0);
}

TEST(Rotations, FourLaneArctangent)
{
  // The pairs cover the four quadrants, the negative x axis, the positive y axis and the origin.
  const float ys[] = {1, -1, 0.5f, -3, 0, 2, -0.1f, 0};
  const float xs[] = {1, -1, -2, 0.2f, -1, 0, 5, 0};
  for (int base = 0; base < 8; base += 4)
  {
    Vec4f y, x;
    for (int i = 0; i < 4; i++)
      y.v[i] = ys[base + i], x.v[i] = xs[base + i];
    Vec4f r = v_atan2(y, x);
    for (int i = 0; i < 4; i++)
    {
      // The origin must give 0 in its own lane, where a plain 0/0 would give NaN.
      float want = (y.v[i] == 0 && x.v[i] == 0) ? 0 : atan2f(y.v[i], x.v[i]);
      EXPECT_NEAR(r.v[i], want, 2e-5f) << y.v[i] << "/" << x.v[i];
    }
  }
}

TEST(Rotations, DirectionsAndAngles)
{
  // A zero vector has no direction and gives the identity. Straight up has no heading of its own,
  // so 0 is used with an attitude of pi/2.
  expect_quat_near(direction_to_quat(Point3(0, 0, 0)), Quat(0, 0, 0, 1));
  expect_quat_near(direction_to_quat(Point3(0, 1, 0)), quat_from_heading_attitude(0, PI / 2));
  Point3 d = normalize_or_zero(Point3(0.3f, -0.5f, 0.8f));
  Point3 turned = direction_to_quat(d).rotate(Point3(1, 0, 0));
  EXPECT_NEAR(turned.x, d.x, 1e-5f);
  EXPECT_NEAR(turned.y, d.y, 1e-5f);
  EXPECT_NEAR(turned.z, d.z, 1e-5f);

  EXPECT_EQ(dir_to_angles(Point3(0, 1, 0)), Point2(0, MATH_PI));
  EXPECT_EQ(dir_to_angles(Point3(0, -1, 0)), Point2(0, MATH_PI));
  EXPECT_EQ(dir_to_angles(Point3(1, 0, 0)).x, 0);
  // Heading grows towards negative z, so a z just below zero lands at +pi and not at -pi.
  EXPECT_NEAR(dir_to_angles(Point3(-1, 0, -0.0000001f)).x, MATH_PI, 1e-6f);
  Point2 ya = dir_to_angles(d);
  Point3 back = angles_to_dir(ya);
  EXPECT_NEAR(back.x, d.x, 1e-5f);
  EXPECT_NEAR(back.y, d.y, 1e-5f);
  EXPECT_NEAR(back.z, d.z, 1e-5f);

  EXPECT_NEAR(angle_between(Point3(1, 0, 0), Point3(0, 5, 0)), PI / 2, 1e-6f);
  EXPECT_NEAR(angle_between(Point3(1, 0, 0), Point3(-2, 0, 0)), PI, 1e-6f);

  for (int axis = 1; axis <= 4; axis++)
    EXPECT_EQ(matrix_axis_rotation_angle(TMatrix::IDENT, axis), 0) << axis;
  EXPECT_NEAR(matrix_axis_rotation_angle(rotation_matrix(quat_from_heading(0.6f)), 2), 0.6f, 1e-5f);
  // The bank is -0.6 but 0.6 is expected: the result is the size of the turn, without its
  // direction.
  EXPECT_NEAR(matrix_axis_rotation_angle(rotation_matrix(quat_from_bank(-0.6f)), 1), 0.6f, 1e-5f);
}

TEST(Rotations, AxisAngle)
{
  Point3 axis;
  float angle;
  quat_to_axis_angle(Quat(0, 0, 0, 1), axis, angle);
  EXPECT_EQ(angle, 0);
  EXPECT_EQ(axis, Point3(1, 0, 0));
  // w = -1 is the same rotation as the identity, yet the angle is not folded: 2 * acos(-1) is a
  // full turn. With no axis to read, +X is used.
  quat_to_axis_angle(Quat(0, 0, 0, -1), axis, angle);
  EXPECT_EQ(angle, 6.2831855f);
  EXPECT_EQ(axis, Point3(1, 0, 0));
  // An all-zero quaternion gives 2 * acos(0) = pi, and its axis stays zero instead of falling back
  // to +X.
  quat_to_axis_angle(Quat(0, 0, 0, 0), axis, angle);
  EXPECT_NEAR(angle, PI, 1e-6f);
  EXPECT_EQ(axis, Point3(0, 0, 0));
  quat_to_axis_angle(quat_from_attitude(1.0f), axis, angle);
  EXPECT_NEAR(angle, 1.0f, 1e-5f);
  EXPECT_NEAR(axis.z, 1.0f, 1e-5f);
}

TEST(Angles, AfterRangesAndOverlaps)
{
  // The second angle is after the first when reaching it forwards takes at most half a turn. From
  // 3 to -3 is about 0.28 forwards across the wrap, while from 0 to -0.1 is about 6.18.
  EXPECT_TRUE(is_angle_after(0, PI));
  EXPECT_TRUE(is_angle_after(0, -PI));
  EXPECT_FALSE(is_angle_after(0, -0.1f));
  EXPECT_TRUE(is_angle_after(3, -3));
  EXPECT_TRUE(is_angle_after_deg(0, 180));
  EXPECT_FALSE(is_angle_after_deg(10, 5));

  // Equal ends span the whole circle except the shared end itself, so 0.5 and 2 are inside and 1
  // is not.
  EXPECT_TRUE(is_angle_in_range(Point2(1, 1), 0.5f));
  EXPECT_TRUE(is_angle_in_range(Point2(1, 1), 2));
  EXPECT_FALSE(is_angle_in_range(Point2(1, 1), 1));
  // A start above the end wraps: this range runs from 2 through 0 to 1, which leaves 1.5 outside.
  EXPECT_FALSE(is_angle_in_range(Point2(2, 1), 1.5f));
  EXPECT_TRUE(is_angle_in_range(Point2(0, 2), 1));
  EXPECT_FALSE(is_angle_in_range(Point2(0, 2), 2));
  EXPECT_TRUE(is_angle_in_range_deg(Point2(350, 10), 355));

  EXPECT_FALSE(angle_ranges_overlap(Point2(0, 1), Point2(0, 1)));
  EXPECT_TRUE(angle_ranges_overlap(Point2(0, 1), Point2(0.5f, 2)));
  // Touching at the single angle 1 is not an overlap.
  EXPECT_FALSE(angle_ranges_overlap(Point2(0, 1), Point2(1, 2)));
  EXPECT_TRUE(angle_ranges_overlap_deg(Point2(350, 20), Point2(10, 40)));
}
