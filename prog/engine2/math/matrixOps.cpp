// Matrix identities, determinants and inverses, and colour matrices.
#include "engine2/math/mathConst.h"
#include "engine2/math/matrixOps.h"

#include <bit>
#include <math.h>
#include <string.h>

// --- constants ---

static TMatrix make_tm_ident()
{
  TMatrix m;
  m.m[0][0] = m.m[1][1] = m.m[2][2] = 1.f;
  return m;
}
static TMatrix4 make_tm4_ident()
{
  TMatrix4 m;
  for (int i = 0; i < 4; i++)
    m.m[i][i] = 1.f;
  return m;
}

const TMatrix TMatrix::IDENT = make_tm_ident();
const TMatrix TMatrix::ZERO;
const TMatrix4 TMatrix4::IDENT = make_tm4_ident();
const TMatrix4 TMatrix4::ZERO;
const BBox3 BBox3::UNIT_CENTERED(Point3(-0.5f, -0.5f, -0.5f), Point3(0.5f, 0.5f, 0.5f));

const Vec4f V_C_PI = {{MATH_PI, MATH_PI, MATH_PI, MATH_PI}};
const Vec4f V_C_HALF_PI = {{MATH_HALF_PI, MATH_HALF_PI, MATH_HALF_PI, MATH_HALF_PI}};
const Vec4f V_C_MINUS_PI = {{-MATH_PI, -MATH_PI, -MATH_PI, -MATH_PI}};
const Vec4f V_C_MINUS_HALF_PI = {{-MATH_HALF_PI, -MATH_HALF_PI, -MATH_HALF_PI, -MATH_HALF_PI}};

// bit_cast keeps the bit pattern, where a numeric cast of 0xFFFFFFFF would give about 4.29e9. A
// NaN is unequal even to itself, so test for one with isnan or by its bits.
const float MATH_NAN_F_ALL_BITS = std::bit_cast<float>(0xFFFFFFFFu);
const float MATH_NAN_F_SIGNALING = std::bit_cast<float>(0xFFBFFFFFu);
const double MATH_NAN_D_ALL_BITS = std::bit_cast<double>(0xFFFFFFFFFFFFFFFFull);
const double MATH_NAN_D_SIGNALING = std::bit_cast<double>(0xFFF7FFFFFFFFFFFFull);

// --- colour matrices ---

TMatrix make_brightness_color_matrix(const Color3 &s)
{
  TMatrix m;
  m.m[0][0] = s.r;
  m.m[1][1] = s.g;
  m.m[2][2] = s.b;
  return m;
}

TMatrix make_contrast_color_matrix(const Color3 &c, const Color3 &p)
{
  TMatrix m;
  m.m[0][0] = c.r;
  m.m[1][1] = c.g;
  m.m[2][2] = c.b;
  // The offset keeps the pivot p fixed, since p * c + (1 - c) * p is p again. With c = 2 and p =
  // 0.5 the offset is -0.5, so 0.75 becomes 1.0 and 0.5 stays.
  m.m[3][0] = (1.f - c.r) * p.r;
  m.m[3][1] = (1.f - c.g) * p.g;
  m.m[3][2] = (1.f - c.b) * p.b;
  return m;
}

TMatrix make_saturation_color_matrix(const Color3 &s, const Color3 &t)
{
  static const float w[3] = {0.299f, 0.587f, 0.114f};
  TMatrix m;
  // i is the input channel and j the output: each output mixes the weighted grey, tinted by t,
  // with the channel itself. The weights sum to 1, so with t = 1 greys keep their value. With s =
  // 0 and t = 1, pure red gives 0.299 in all three channels.
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      m.m[i][j] = (1.f - s[j]) * w[i] * t[j] + (i == j ? s[j] : 0.f);
  return m;
}

// Rotates colours about the grey axis (1, 1, 1); 0.57735026 is 1 / sqrt(3). Each row and column
// sums to c + 3 * k = 1, so greys do not change. At 120 degrees c = -0.5 and k = q = 0.5, which
// leaves only the k + q entries at 1: red goes to green, green to blue and blue to red.
TMatrix make_hue_shift_color_matrix(float deg)
{
  float a = deg * MATH_DEG_TO_RAD;
  float s, c;
  sincosf(a, &s, &c);
  float k = 0.33333331f - c / 3.f;
  float q = s * 0.57735026f;
  TMatrix m;
  m.m[0][0] = m.m[1][1] = m.m[2][2] = c + k;
  m.m[0][1] = m.m[1][2] = m.m[2][0] = k + q;
  m.m[0][2] = m.m[1][0] = m.m[2][1] = k - q;
  return m;
}

// Gives (1 - x) * colour + x * t, so 0.8 blended by 0.25 towards 0.4 is 0.7. x is not clamped, and
// values outside 0..1 extrapolate.
TMatrix make_blend_to_color_matrix(const Color3 &t, float x)
{
  TMatrix m;
  m.m[0][0] = m.m[1][1] = m.m[2][2] = 1.f - x;
  m.m[3][0] = x * t.r;
  m.m[3][1] = x * t.g;
  m.m[3][2] = x * t.b;
  return m;
}

Color3 apply_color_matrix(const TMatrix &m, const Color3 &c)
{
  // The contrast and blend matrices depend on this product adding row 3 as an offset.
  Point3 p = m * Point3(c.r, c.g, c.b);
  return Color3(p.x, p.y, p.z);
}

// --- determinant and inverse ---

namespace
{
struct Cofactors
{
  double det;
  double inv[4][4]; // adjugate: inv[i][j] = cofactor(j, i)
};

template <typename M>
Cofactors cofactors(const M &src)
{
  double a[4][4];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      a[i][j] = double(src.m[i][j]);
  // s0..s5 are the 2x2 minors of rows 0 and 1 for the column pairs 01, 02, 03, 12, 13, 23, and
  // c0..c5 those of rows 2 and 3. The determinant pairs each s with the c of the other two
  // columns, hence s0 with c5. For the diagonal 2, 3, 4, 5: s0 = 6, c5 = 20, det = 120 and
  // inv[0][0] = 3 * 20 = 60, which over 120 is 1/2.
  double s0 = a[0][0] * a[1][1] - a[1][0] * a[0][1];
  double s1 = a[0][0] * a[1][2] - a[1][0] * a[0][2];
  double s2 = a[0][0] * a[1][3] - a[1][0] * a[0][3];
  double s3 = a[0][1] * a[1][2] - a[1][1] * a[0][2];
  double s4 = a[0][1] * a[1][3] - a[1][1] * a[0][3];
  double s5 = a[0][2] * a[1][3] - a[1][2] * a[0][3];
  double c5 = a[2][2] * a[3][3] - a[3][2] * a[2][3];
  double c4 = a[2][1] * a[3][3] - a[3][1] * a[2][3];
  double c3 = a[2][1] * a[3][2] - a[3][1] * a[2][2];
  double c2 = a[2][0] * a[3][3] - a[3][0] * a[2][3];
  double c1 = a[2][0] * a[3][2] - a[3][0] * a[2][2];
  double c0 = a[2][0] * a[3][1] - a[3][0] * a[2][1];
  Cofactors r;
  r.det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
  r.inv[0][0] = a[1][1] * c5 - a[1][2] * c4 + a[1][3] * c3;
  r.inv[0][1] = -a[0][1] * c5 + a[0][2] * c4 - a[0][3] * c3;
  r.inv[0][2] = a[3][1] * s5 - a[3][2] * s4 + a[3][3] * s3;
  r.inv[0][3] = -a[2][1] * s5 + a[2][2] * s4 - a[2][3] * s3;
  r.inv[1][0] = -a[1][0] * c5 + a[1][2] * c2 - a[1][3] * c1;
  r.inv[1][1] = a[0][0] * c5 - a[0][2] * c2 + a[0][3] * c1;
  r.inv[1][2] = -a[3][0] * s5 + a[3][2] * s2 - a[3][3] * s1;
  r.inv[1][3] = a[2][0] * s5 - a[2][2] * s2 + a[2][3] * s1;
  r.inv[2][0] = a[1][0] * c4 - a[1][1] * c2 + a[1][3] * c0;
  r.inv[2][1] = -a[0][0] * c4 + a[0][1] * c2 - a[0][3] * c0;
  r.inv[2][2] = a[3][0] * s4 - a[3][1] * s2 + a[3][3] * s0;
  r.inv[2][3] = -a[2][0] * s4 + a[2][1] * s2 - a[2][3] * s0;
  r.inv[3][0] = -a[1][0] * c3 + a[1][1] * c1 - a[1][2] * c0;
  r.inv[3][1] = a[0][0] * c3 - a[0][1] * c1 + a[0][2] * c0;
  r.inv[3][2] = -a[3][0] * s3 + a[3][1] * s1 - a[3][2] * s0;
  r.inv[3][3] = a[2][0] * s3 - a[2][1] * s1 + a[2][2] * s0;
  return r;
}

// 1e-15 as a float, widened
const double SINGULAR_DET = double(1e-15f);
} // namespace

double det4x4(const TMatrix4 &m) { return cofactors(m).det; }

bool inverse44(const TMatrix4 &m, TMatrix4 &out, float &det)
{
  Cofactors c = cofactors(m);
  // Written as a negated >= so that a NaN determinant fails as well; out and det are then left
  // untouched. The limit is absolute: a uniform 3-D scale of 1e-6 has determinant 1e-18 and is
  // refused.
  if (!(fabs(c.det) >= SINGULAR_DET))
    return false;
  det = float(c.det);
  // c already holds all the cofactors, so out may be the same matrix as m.
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      out.m[i][j] = float(c.inv[i][j] / c.det);
  return true;
}

bool inverse44(const DMatrix4 &m, DMatrix4 &out, double &det)
{
  Cofactors c = cofactors(m);
  if (!(fabs(c.det) >= SINGULAR_DET))
    return false;
  det = c.det;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      out.m[i][j] = c.inv[i][j] / c.det;
  return true;
}

// A singular matrix yields IDENT with no sign of failure; callers that must know use the bool
// overload.
TMatrix4 inverse44(const TMatrix4 &m)
{
  TMatrix4 r;
  float det;
  return inverse44(m, r, det) ? r : TMatrix4::IDENT;
}

// Maps a row vector p to p - 2 * (n * p + d) * n, which is a reflection only if n has unit length.
// For n = (0, 1, 0) and d = -3, m[1][1] is -1 and m[3][1] is 6, which takes y = 5 to 1.
TMatrix4 matrix_reflect(const Plane3 &pl)
{
  const Point3 &n = pl.n;
  float d = pl.d;
  TMatrix4 r;
  r.m[0][0] = 1 - 2 * n.x * n.x, r.m[0][1] = -2 * n.x * n.y, r.m[0][2] = -2 * n.x * n.z;
  r.m[1][0] = -2 * n.x * n.y, r.m[1][1] = 1 - 2 * n.y * n.y, r.m[1][2] = -2 * n.y * n.z;
  r.m[2][0] = -2 * n.x * n.z, r.m[2][1] = -2 * n.y * n.z, r.m[2][2] = 1 - 2 * n.z * n.z;
  r.m[3][0] = -2 * n.x * d, r.m[3][1] = -2 * n.y * d, r.m[3][2] = -2 * n.z * d;
  r.m[3][3] = 1;
  return r;
}

// --- projected box ---

namespace
{
inline bool edge_side(const Point2 &e, const Point2 &f, const Point2 &p)
{
  return (f.x - e.x) * (p.y - e.y) - (f.y - e.y) * (p.x - e.x) >= 0;
}

// Opposite edges are taken in the same direction, so a point between them lies on different sides
// of the two, whichever way the corners wind.
inline bool inside_quad(const Point2 &p, const Point2 &q0, const Point2 &q1, const Point2 &q2, const Point2 &q3)
{
  return edge_side(q0, q1, p) != edge_side(q3, q2, p) && edge_side(q0, q3, p) != edge_side(q1, q2, p);
}
} // namespace

bool is_point_inside_projected_box(const Point2 &pt, const BBox3 &box, const TMatrix4 &m)
{
  if (box.lim[0].x > box.lim[1].x || box.lim[0].y > box.lim[1].y || box.lim[0].z > box.lim[1].z)
    return false;
  // corner index bits: 1 = x from lim[1], 2 = y, 4 = z
  Point2 c[8];
  const float big = 8.5070592e37f;
  float minx = big, miny = big, maxx = -big, maxy = -big;
  for (int i = 0; i < 8; i++)
  {
    float x = box.lim[i & 1].x, y = box.lim[(i >> 1) & 1].y, z = box.lim[(i >> 2) & 1].z;
    float px = x * m.m[0][0] + y * m.m[1][0] + z * m.m[2][0] + m.m[3][0];
    float py = x * m.m[0][1] + y * m.m[1][1] + z * m.m[2][1] + m.m[3][1];
    float pw = x * m.m[0][3] + y * m.m[1][3] + z * m.m[2][3] + m.m[3][3];
    if (pw != 0 && !isnan(pw))
    {
      px /= pw;
      py /= pw;
    }
    c[i] = Point2(px, py);
    minx = fminf(minx, px), maxx = fmaxf(maxx, px);
    miny = fminf(miny, py), maxy = fmaxf(maxy, py);
  }
  if (pt.x < minx || pt.x > maxx || pt.y < miny || pt.y > maxy)
    return false;
  Point3 ctr = (box.lim[0] + box.lim[1]) * 0.5f;
  float cz = ctr.x * m.m[0][2] + ctr.y * m.m[1][2] + ctr.z * m.m[2][2] + m.m[3][2];
  // Only the centre's z, before any divide, decides here, so a box straddling z = 0 is judged by
  // its centre. A NaN is rejected too.
  if (!(cz >= 0))
    return false;
  // faces x0, y0, x1, z0, z1, y1, corners in order about each face
  static const int faces[6][4] = {{0, 2, 6, 4}, {0, 1, 5, 4}, {1, 3, 7, 5}, {0, 1, 3, 2}, {4, 5, 7, 6}, {2, 3, 7, 6}};
  // The outline of a projected box is the union of its projected faces, so one hit is enough.
  for (const auto &f : faces)
    if (inside_quad(pt, c[f[0]], c[f[1]], c[f[2]], c[f[3]]))
      return true;
  return false;
}

// --- triangle against sphere ---

// Squared distance from p to the triangle (t0, t1, t2), by the region of the
// closest point in the triangle's parameter plane.
static float point_triangle_dist_sq(const Point3 &p, const Point3 &t0, const Point3 &t1, const Point3 &t2)
{
  Point3 diff = t0 - p;
  Point3 e0 = t1 - t0, e1 = t2 - t0;
  float a = e0 * e0, b = e0 * e1, c = e1 * e1, d = e0 * diff, e = e1 * diff, f = diff * diff;
  float det = fabsf(a * c - b * b);
  // Triangle points are t0 + s * e0 + t * e1. Here s and t are still multiplied by det, and only
  // region 0 divides it out. For the triangle (0,0,0), (1,0,0), (0,1,0) and p = (0.25, 0.25, 2),
  // det = 1 and s = t = 0.25, giving region 0 and sq = 4.
  float s = b * e - c * d, t = b * d - a * e;
  float sq;
  if (s + t <= det)
  {
    if (s < 0)
    {
      if (t < 0) // region 4
      {
        // The corner t0 is nearest unless the distance falls along an edge leaving it: d < 0 means
        // it falls along e0, e < 0 along e1.
        if (d < 0)
        {
          t = 0;
          if (-d >= a)
            s = 1, sq = a + 2 * d + f;
          else
            s = -d / a, sq = d * s + f;
        }
        else
        {
          s = 0;
          if (e >= 0)
            t = 0, sq = f;
          else if (-e >= c)
            t = 1, sq = c + 2 * e + f;
          else
            t = -e / c, sq = e * t + f;
        }
      }
      else // region 3
      {
        // Minimises c * t * t + 2 * e * t + f along e1. The minimum t = -e / c is held to 0..1,
        // and there the sum shortens to e * t + f.
        s = 0;
        if (e >= 0)
          t = 0, sq = f;
        else if (-e >= c)
          t = 1, sq = c + 2 * e + f;
        else
          t = -e / c, sq = e * t + f;
      }
    }
    else if (t < 0) // region 5
    {
      t = 0;
      if (d >= 0)
        s = 0, sq = f;
      else if (-d >= a)
        s = 1, sq = a + 2 * d + f;
      else
        s = -d / a, sq = d * s + f;
    }
    else // region 0: inside
    {
      float inv = 1 / det;
      s *= inv, t *= inv;
      sq = s * (a * s + b * t + 2 * d) + t * (b * s + c * t + 2 * e) + f;
    }
  }
  else
  {
    if (s < 0) // region 2
    {
      // tmp1 > tmp0 means the distance falls on leaving t2 towards t1, so the nearest point is on
      // that edge; otherwise it is on the edge s = 0.
      float tmp0 = b + d, tmp1 = c + e;
      if (tmp1 > tmp0)
      {
        float numer = tmp1 - tmp0, denom = a - 2 * b + c;
        if (numer >= denom)
          s = 1, t = 0, sq = a + 2 * d + f;
        else
        {
          s = numer / denom, t = 1 - s;
          sq = s * (a * s + b * t + 2 * d) + t * (b * s + c * t + 2 * e) + f;
        }
      }
      else
      {
        s = 0;
        if (tmp1 <= 0)
          t = 1, sq = c + 2 * e + f;
        else if (e >= 0)
          t = 0, sq = f;
        else
          t = -e / c, sq = e * t + f;
      }
    }
    else if (t < 0) // region 6
    {
      // Region 2 with the roles of s and t swapped, starting from t1.
      float tmp0 = b + e, tmp1 = a + d;
      if (tmp1 > tmp0)
      {
        float numer = tmp1 - tmp0, denom = a - 2 * b + c;
        if (numer >= denom)
          t = 1, s = 0, sq = c + 2 * e + f;
        else
        {
          t = numer / denom, s = 1 - t;
          sq = s * (a * s + b * t + 2 * d) + t * (b * s + c * t + 2 * e) + f;
        }
      }
      else
      {
        t = 0;
        if (tmp1 <= 0)
          s = 1, sq = a + 2 * d + f;
        else if (d >= 0)
          s = 0, sq = f;
        else
          s = -d / a, sq = d * s + f;
      }
    }
    else // region 1
    {
      // Same slope test as in region 2, held at both ends: numer <= 0 stays at t2, numer >= denom,
      // the squared edge length, stops at t1.
      float numer = c + e - b - d;
      if (numer <= 0)
        s = 0, t = 1, sq = c + 2 * e + f;
      else
      {
        float denom = a - 2 * b + c;
        if (numer >= denom)
          s = 1, t = 0, sq = a + 2 * d + f;
        else
        {
          s = numer / denom, t = 1 - s;
          sq = s * (a * s + b * t + 2 * d) + t * (b * s + c * t + 2 * e) + f;
        }
      }
    }
  }
  return sq;
}

bool test_triangle_sphere_intersection(const Point3 &t0, const Point3 &t1, const Point3 &t2, const BSphere3 &s)
{
  // fabsf absorbs a slightly negative rounding result. The comparison is strict, so touching does
  // not count, and a default BSphere3 with r2 = -1 is never hit.
  return fabsf(point_triangle_dist_sq(s.c, t0, t1, t2)) < s.r2;
}

bool test_triangle_sphere_intersection(const Triangle3 &tri, const BSphere3 &s)
{
  return test_triangle_sphere_intersection(tri.p[0], tri.p[1], tri.p[2], s);
}

// --- cylinders ---

bool test_segment_cylinder_frame(const Point3 &a, const Point3 &b, const Point3 &p0, const Point3 &dir, float len, float r,
  const Point3 &e1, const Point3 &e2)
{
  Point3 ab = b - a;
  Point3 sd = ab / fmaxf(ab.length(), 0.01f);
  // Dropping the axis component turns the cylinder into a circle and the segment into a 2-D one
  // from a2 to a2 + j.
  Point2 a2(a * e1, a * e2);
  Point2 j = Point2(b * e1, b * e2) - a2;
  float k = j * j;
  auto axial_inside = [&](const Point3 &hit) {
    float h = (hit - p0) * dir;
    return 0 < h && h < len;
  };
  if (k < MATH_FLT_EPS)
    return axial_inside(a);
  Point2 g = Point2(p0 * e1, p0 * e2) - a2;
  // w is the squared distance from a2 to the point of the line nearest the circle's centre, x the
  // squared distance from the centre to the line. For j = (10, 0), g = (6, 3) and r = 5: w = 36, x
  // = 9 and h = 4, so the line crosses the circle at 2 and 10.
  float jg = j * g;
  float w = jg * jg / k;
  float x = g * g - w;
  float r2 = r * r;
  if (x > r2)
    return false;
  float h = sqrtf(r2 - x);
  float s = copysignf(sqrtf(w), jg);
  float far_d = s + h, near_d = s - h;
  if (!(far_d >= 0))
    return false;
  if (near_d > 0 && near_d * near_d > k)
    return false;
  if (near_d >= 0)
    return axial_inside(a + sd * near_d);
  if (far_d >= 0 && far_d * far_d >= k)
  {
    // a is inside the circle and b inside or on it, so the segment only has to overlap the open
    // range 0..len along the axis.
    float ha = (a - p0) * dir, hb = (b - p0) * dir;
    return fmaxf(ha, hb) > 0 && fminf(ha, hb) < len;
  }
  return axial_inside(a + sd * far_d);
}

namespace
{
struct CylFrame
{
  Point3 dir, e1, e2;
  float len;
};

CylFrame cylinder_frame(const Point3 &p0, const Point3 &p1)
{
  CylFrame f;
  Point3 axis = p1 - p0;
  // The floor of 0.1 keeps coincident end points from dividing by zero; len is then about 0.316.
  f.len = sqrtf(fmaxf(axis.lengthSq(), 0.1f));
  f.dir = axis / f.len;
  // u has to point away from the axis so that dir % u is at right angles to it. For dir = (0, 0,
  // 1), e1 is (-0.707, 0.707, 0) and e2 is (0.707, 0.707, 0).
  Point3 u = f.dir + Point3(1, 1, 1);
  double ul = sqrt(double(u.x) * u.x + double(u.y) * u.y + double(u.z) * u.z);
  u = ul > 1e-9 ? u / float(ul) : Point3(0, 1, 0);
  f.e1 = normalize_or_zero(f.dir % u);
  f.e2 = f.e1 % f.dir;
  return f;
}
} // namespace

bool test_segment_cylinder_intersection(const Point3 &a, const Point3 &b, const Point3 &p0, const Point3 &p1, float r)
{
  CylFrame f = cylinder_frame(p0, p1);
  return test_segment_cylinder_frame(a, b, p0, f.dir, f.len, r, f.e1, f.e2);
}

bool test_triangle_cylinder_intersection(const Point3 &t0, const Point3 &t1, const Point3 &t2, const Point3 &p0, const Point3 &p1,
  float r)
{
  CylFrame f = cylinder_frame(p0, p1);
  if (test_segment_cylinder_frame(t0, t1, p0, f.dir, f.len, r, f.e1, f.e2) ||
      test_segment_cylinder_frame(t0, t2, p0, f.dir, f.len, r, f.e1, f.e2) ||
      test_segment_cylinder_frame(t1, t2, p0, f.dir, f.len, r, f.e1, f.e2))
    return true;
  Point3 c = (t0 + t1 + t2) * 0.333f;
  Point3 n = normalize_or_zero((t1 - t0) % (t2 - t0));
  float s = n * f.dir;
  float d = n * (p0 - c);
  if (s >= -MATH_TINY_LENGTH && s <= MATH_TINY_LENGTH)
    return false;
  float t = d / s;
  return t < 0 && f.len > -t;
}

bool test_corner_cross_signs(const Point3 &a, const Point3 &b, const Point3 &c, const Point3 &p)
{
  // Zero products pass both tests, so p equal to a gives true. With a at the origin, b = (1, 0, 0)
  // and c = (0, 1, 0), the point (-0.3, -0.3, 0) gives true and (0.3, 0.3, 0) false, because ac %
  // ap then points against ab % ac.
  Point3 ab = b - a, ac = c - a, ap = p - a;
  if ((ab % ap) * (ap % ac) < 0)
    return false;
  return (ab % ac) * (ac % ap) >= 0;
}
