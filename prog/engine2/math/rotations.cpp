// Conversions between Euler angles, quaternions and matrices.
#include "engine2/math/rotations.h"

#include <immintrin.h>
#include <math.h>

namespace
{
struct SinCos
{
  float s, c;
};
// A quaternion stores the sine and cosine of half its rotation angle, hence the halving.
inline SinCos half_sincos(float angle)
{
  SinCos r;
  sincosf(angle * 0.5f, &r.s, &r.c);
  return r;
}

// atan2 taking 0 when both arguments are zero
inline float atan2z(float y, float x) { return (y == 0 && x == 0) ? 0.f : atan2f(y, x); }

inline float len2(float p, float q) { return sqrtf(p * p + q * q); }

// one Newton step on the reciprocal estimate
inline __m128 v_recip(__m128 d)
{
  __m128 e = _mm_rcp_ps(d);
  return _mm_mul_ps(e, _mm_sub_ps(_mm_set1_ps(2.f), _mm_mul_ps(d, e)));
}
inline __m128 v_div(__m128 n, __m128 d) { return _mm_mul_ps(n, v_recip(d)); }

// Passes on either an absolute bound, which serves values near zero, or one scaled by the larger
// magnitude. NaN is unequal to everything.
bool nearly_equal(float u, float v)
{
  float d = fabsf(u - v);
  return d < 1e-5f || d < fmaxf(fabsf(u), fabsf(v)) * MATH_FLT_EPS;
}
} // namespace

// Heading turns about Y, attitude about Z and bank about X; the combined builders below are
// products of these three.
Quat quat_from_heading(float a)
{
  SinCos h = half_sincos(a);
  return Quat(0, h.s, 0, h.c);
}
Quat quat_from_attitude(float a)
{
  SinCos t = half_sincos(a);
  return Quat(0, 0, t.s, t.c);
}
Quat quat_from_bank(float a)
{
  SinCos b = half_sincos(a);
  return Quat(b.s, 0, 0, b.c);
}
Quat quat_from_heading_attitude(float heading, float attitude)
{
  SinCos h = half_sincos(heading), a = half_sincos(attitude);
  return Quat(h.s * a.s, h.s * a.c, h.c * a.s, h.c * a.c);
}
Quat quat_from_attitude_bank(float attitude, float bank)
{
  SinCos a = half_sincos(attitude), b = half_sincos(bank);
  return Quat(a.c * b.s, a.s * b.s, a.s * b.c, a.c * b.c);
}
// Expanded product heading * attitude * bank, so Quat::rotate applies bank first, then attitude,
// then heading.
Quat euler_angles_to_quat(float heading, float attitude, float bank)
{
  SinCos h = half_sincos(heading), a = half_sincos(attitude), b = half_sincos(bank);
  return Quat(h.s * a.s * b.c + h.c * a.c * b.s, h.s * a.c * b.c + h.c * a.s * b.s, h.c * a.s * b.c - h.s * a.c * b.s,
    h.c * a.c * b.c - h.s * a.s * b.s);
}

void quat_to_euler_angles(const Quat &q, float &heading, float &attitude, float &bank)
{
  // For a unit quaternion this is half the sine of attitude. Near +0.5 or -0.5 heading and bank
  // turn about the same vertical axis, so bank is set to 0 and heading takes the whole turn. The
  // cut-offs also keep the asinf argument inside -1..1.
  float test = q.x * q.y + q.z * q.w;
  if (test >= 0.49998999f)
  {
    heading = 2 * atan2f(q.x, q.w);
    attitude = MATH_HALF_PI;
    bank = 0;
    return;
  }
  if (test <= -0.49998999f || isnan(test))
  {
    heading = -2 * atan2f(q.x, q.w);
    attitude = -MATH_HALF_PI;
    bank = 0;
    return;
  }
  heading = atan2z(q.w * q.y - q.z * q.x, 0.5f - (q.y * q.y + q.z * q.z));
  attitude = asinf(2 * test);
  bank = atan2z(q.x * q.w - q.y * q.z, 0.5f - (q.x * q.x + q.z * q.z));
}

// Four arctangents at once. The aligned loads need both arguments on 16-byte boundaries.
Vec4f v_atan2(const Vec4f &yv, const Vec4f &xv)
{
  __m128 y = _mm_load_ps(yv.v), x = _mm_load_ps(xv.v);
  __m128 one = _mm_set1_ps(1.f);
  __m128 r = _mm_div_ps(y, x);
  // -1 < r <= 1 keeps r, otherwise 1/r
  __m128 in_range = _mm_and_ps(_mm_cmpgt_ps(r, _mm_set1_ps(-1.f)), _mm_cmple_ps(r, one));
  // For r = 0 the reciprocal lane is NaN, but the mask drops it.
  __m128 v = _mm_or_ps(_mm_and_ps(in_range, r), _mm_andnot_ps(in_range, v_recip(r)));
  // Continued fraction in v squared, evaluated from the innermost term outwards; v = 1 gives about
  // 0.785, which is pi/4.
  __m128 t = _mm_mul_ps(v, v);
  __m128 d = _mm_add_ps(t, _mm_set1_ps(1.2797564f));
  d = _mm_sub_ps(_mm_add_ps(t, _mm_set1_ps(2.197217f)), v_div(_mm_set1_ps(0.09164612f), d));
  d = _mm_sub_ps(_mm_add_ps(t, _mm_set1_ps(6.8193064f)), v_div(_mm_set1_ps(1.3956946f), d));
  d = _mm_sub_ps(_mm_add_ps(t, _mm_set1_ps(28.205206f)), v_div(_mm_set1_ps(94.39393f), d));
  __m128 a = v_div(_mm_mul_ps(_mm_set1_ps(12.888383f), v), d);
  __m128 sign_mask = _mm_set1_ps(-0.f);
  __m128 half_pi = _mm_load_ps(V_C_HALF_PI.v);
  __m128 pi = _mm_load_ps(V_C_PI.v);
  // Lanes that used 1/r are restored by atan(r) = pi/2 - atan(1/r), with pi/2 taking the sign of
  // v.
  __m128 signed_half_pi = _mm_or_ps(_mm_and_ps(v, sign_mask), half_pi);
  a = _mm_or_ps(_mm_and_ps(in_range, a), _mm_andnot_ps(in_range, _mm_sub_ps(signed_half_pi, a)));

  alignas(16) float av[4], ys[4], xs[4];
  _mm_store_ps(av, a);
  _mm_store_ps(ys, y);
  _mm_store_ps(xs, x);
  alignas(16) float pis[4];
  _mm_store_ps(pis, pi);
  Vec4f out;
  // The quotient loses the quadrant, so a negative x shifts the result by pi towards the sign of
  // y: y = 1, x = -1 gives -pi/4 + pi = 3pi/4.
  for (int i = 0; i < 4; i++)
  {
    float o = av[i];
    bool xn = signbit(xs[i]), yn = signbit(ys[i]);
    if (xn && !yn)
      o += pis[i];
    else if (xn && yn)
      o -= pis[i];
    // Division by a zero x gave infinity or NaN, so the lane is replaced; 0 over 0 becomes 0, as
    // in atan2z.
    if (xs[i] == 0)
      o = ys[i] > 0 ? V_C_HALF_PI.v[i] : (ys[i] == 0 ? 0.f : V_C_MINUS_HALF_PI.v[i]);
    out.v[i] = o;
  }
  return out;
}

void quat_to_euler_angles_fast(const Quat &q, float &heading, float &attitude, float &bank)
{
  float e = 2 * (q.z * q.w + q.x * q.y);
  // Half-angle form, asin(e) = 2 * atan(e / (1 + sqrt(1 - e^2))), which lets attitude share the
  // vector arctangent: e = 0.5 gives atan(0.268) * 2, about 0.524 or 30 degrees. fmaxf guards the
  // root when rounding takes e past 1.
  float g = 1 + sqrtf(fmaxf(1 - e * e, 0.f));
  // Lanes hold heading, half attitude, bank and half the polar heading; the last is read in the
  // two polar branches.
  Vec4f num = {{q.y * q.w - q.x * q.z, e, q.x * q.w - q.y * q.z, q.x}};
  Vec4f den = {{0.5f - (q.y * q.y + q.z * q.z), g, 0.5f - (q.x * q.x + q.z * q.z), q.w}};
  Vec4f o = v_atan2(num, den);
  if (e >= 0.99997997f)
  {
    heading = 2 * o.v[3];
    attitude = MATH_HALF_PI;
    bank = 0;
  }
  else if (e <= -0.99997997f || isnan(e))
  {
    heading = -2 * o.v[3];
    attitude = -MATH_HALF_PI;
    bank = 0;
  }
  else
  {
    heading = o.v[0];
    attitude = 2 * o.v[1];
    bank = o.v[2];
  }
}

void matrix_to_euler_angles(const TMatrix &m, float &heading, float &attitude, float &bank)
{
  // Normalising the columns takes scale out of the angles. A zero column stays zero, and atan2z
  // then yields 0 instead of a NaN.
  Point3 u0 = normalize_or_zero(m.getcol(0)), u1 = normalize_or_zero(m.getcol(1)), u2 = normalize_or_zero(m.getcol(2));
  double s = u0.y;
  if (s > double(0.9999f))
  {
    heading = atan2z(u2.x, u2.z);
    attitude = MATH_HALF_PI;
    bank = 0;
  }
  else if (s < -double(0.9999f) || isnan(s))
  {
    heading = -atan2z(u2.x, u2.z);
    attitude = -MATH_HALF_PI;
    bank = 0;
  }
  else
  {
    heading = atan2z(-u0.z, u0.x);
    attitude = asinf(u0.y);
    bank = atan2z(-u2.y, u1.y);
  }
}

// Builds the turn that takes +X onto d, without bank. d need not be unit length, and a zero vector
// gives the identity.
Quat direction_to_quat(const Point3 &d)
{
  float heading = atan2z(-d.z, d.x);
  float attitude = atan2z(d.y, sqrtf(d.x * d.x + d.z * d.z));
  return quat_from_heading_attitude(heading, attitude);
}

float matrix_axis_rotation_angle(const TMatrix &m, int axis)
{
  Point3 u0 = normalize_or_zero(m.getcol(0)), u1 = normalize_or_zero(m.getcol(1)), u2 = normalize_or_zero(m.getcol(2));
  float p, q;
  // Each case projects one column onto the plane across the axis and switches to a second column
  // when that projection vanishes. Axes are numbered 1 to 3; other values return 0.
  switch (axis)
  {
    case 1:
      if (len2(u2.y, u2.z) > MATH_TINY_LENGTH)
        p = u2.y, q = u2.z;
      else
        p = u1.z, q = u1.y;
      break;
    case 2:
      if (len2(u0.z, u0.x) > MATH_TINY_LENGTH)
        p = u0.z, q = u0.x;
      else
        p = u2.x, q = u2.z;
      break;
    case 3:
      if (len2(u1.x, u1.y) > MATH_TINY_LENGTH)
        p = u1.x, q = u1.y;
      else
        p = u0.y, q = u0.x;
      break;
    default: return 0;
  }
  float l = len2(p, q);
  if (l > MATH_TINY_LENGTH)
    p /= l, q /= l;
  else
    p = q = 0;
  // fabsf limits the result to 0..pi, so it gives the size of the turn and not its direction.
  return atan2z(fabsf(p), q);
}

// atan2 of sine and cosine stays accurate for nearly parallel vectors, where acos loses digits.
// The result lies in 0..pi.
float angle_between(const Point3 &a, const Point3 &b)
{
  Point3 na = normalize_or_zero(a), nb = normalize_or_zero(b);
  return atan2f((na % nb).length(), na * nb);
}

Point2 dir_to_angles(const Point3 &dir)
{
  Point3 d = normalize_or_zero(dir);
  float h = sqrtf(d.x * d.x + d.z * d.z);
  if (h < MATH_FLT_EPS)
    return Point2(0, MATH_PI);
  float pitch = atanf(d.y / h);
  float yaw = fabsf(d.z) >= MATH_FLT_EPS ? atanf(d.x / d.z) : 0.f;
  // atanf covers half a turn, so directions with negative z get pi added: (1, 0, -1) gives -pi/4 +
  // pi = 3pi/4.
  if (d.z < 0)
    yaw += MATH_PI;
  return Point2(yaw, pitch);
}

// a.x is yaw, measured from +Z towards +X, and a.y is pitch; (0, 0) gives +Z. The result has unit
// length up to rounding.
Point3 angles_to_dir(const Point2 &a)
{
  float sy, cy, sp, cp;
  sincosf(a.x, &sy, &cy);
  sincosf(a.y, &sp, &cp);
  return Point3(sy * cp, sp, cy * cp);
}

void quat_to_axis_angle(const Quat &q, Point3 &axis, float &angle)
{
  float len = sqrtf(q.lengthSq());
  float x = 0, y = 0, z = 0, w = 0;
  if (len != 0 && !isnan(len))
    x = q.x / len, y = q.y / len, z = q.z / len, w = q.w / len;
  // Rounding can push w slightly outside -1..1, where acosf returns NaN, so both ends are handled
  // apart.
  if (w >= 1)
    angle = 0;
  else if (w > -1)
    angle = 2 * acosf(w);
  else
    angle = MATH_TWO_PI;
  // f is the sine of the half angle. Below 0.001 the axis is poorly defined, so X stands in; the
  // negated test also catches the NaN from a w just beyond 1.
  float f = sqrtf(1 - w * w);
  if (!(f >= 0.001f))
    axis = Point3(1, 0, 0);
  else
    axis = Point3(x / f, y / f, z / f);
}

bool is_angle_after(float a, float b)
{
  // The shorter way round decides, after at most one full turn of correction: from 350 to 10
  // degrees the raw -340 becomes 20, so b is after a. A half turn counts as after in both
  // directions.
  float d = b - a;
  if (fabsf(d) > MATH_PI)
    d = (b - a > 0) ? b - (a + MATH_TWO_PI) : b - (a - MATH_TWO_PI);
  return nearly_equal(fabsf(d), MATH_PI) || d >= 0;
}

bool is_angle_in_range(const Point2 &r, float x)
{
  // Ends are exclusive. When r.x is not below r.y the range runs through the wrap: (350, 10) in
  // degrees holds 355 and 5. Both arguments must use the same angle interval.
  if (r.x < r.y)
    return r.x < x && x < r.y;
  return x > r.x || x < r.y;
}

bool angle_ranges_overlap(const Point2 &r1, const Point2 &r2)
{
  if (nearly_equal(r1.x, r2.x) && nearly_equal(r1.y, r2.y))
    return false;
  // Testing the ends of both ranges covers partial overlap and containment either way. Ranges that
  // merely touch, such as (10, 20) and (20, 30), do not overlap.
  return is_angle_in_range(r2, r1.x) || is_angle_in_range(r2, r1.y) || is_angle_in_range(r1, r2.x) || is_angle_in_range(r1, r2.y);
}

// The degree forms convert first, so the wrap and the tolerances work in radians.
bool is_angle_after_deg(float a, float b) { return is_angle_after(a * MATH_DEG_TO_RAD, b * MATH_DEG_TO_RAD); }
bool is_angle_in_range_deg(const Point2 &r, float x) { return is_angle_in_range(r * MATH_DEG_TO_RAD, x * MATH_DEG_TO_RAD); }
bool angle_ranges_overlap_deg(const Point2 &r1, const Point2 &r2)
{
  return angle_ranges_overlap(r1 * MATH_DEG_TO_RAD, r2 * MATH_DEG_TO_RAD);
}
