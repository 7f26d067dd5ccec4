#pragma once
// Operations on TMatrix and TMatrix4, and colour matrices.

#include "engine2/math/bbox.h"
#include "engine2/math/bsphere.h"
#include "engine2/math/color.h"
#include "engine2/math/plane3.h"
#include "engine2/math/point2.h"
#include "engine2/math/point3.h"
#include "engine2/math/tmatrix.h"
#include "engine2/math/tmatrix4.h"

// Colour matrices: a TMatrix applied to (r, g, b) as to a point.
TMatrix make_brightness_color_matrix(const Color3 &scale);
TMatrix make_contrast_color_matrix(const Color3 &contrast, const Color3 &pivot);
TMatrix make_saturation_color_matrix(const Color3 &saturation, const Color3 &tint);
TMatrix make_hue_shift_color_matrix(float degrees);
TMatrix make_blend_to_color_matrix(const Color3 &target, float amount);
// Applies a colour matrix.
Color3 apply_color_matrix(const TMatrix &m, const Color3 &c);

double det4x4(const TMatrix4 &m);
// False (outputs untouched) when |det| is below 1e-15.
bool inverse44(const TMatrix4 &m, TMatrix4 &out, float &det);
bool inverse44(const DMatrix4 &m, DMatrix4 &out, double &det);
// The inverse, or TMatrix4::IDENT for a singular matrix.
TMatrix4 inverse44(const TMatrix4 &m);

TMatrix4 matrix_reflect(const Plane3 &plane);

bool is_point_inside_projected_box(const Point2 &pt, const BBox3 &box, const TMatrix4 &view_proj);

struct Triangle3
{
  Point3 p[3];
};
bool test_triangle_sphere_intersection(const Point3 &t0, const Point3 &t1, const Point3 &t2, const BSphere3 &sphere);
bool test_triangle_sphere_intersection(const Triangle3 &tri, const BSphere3 &sphere);
bool test_segment_cylinder_intersection(const Point3 &a, const Point3 &b, const Point3 &p0, const Point3 &p1, float radius);
bool test_triangle_cylinder_intersection(const Point3 &t0, const Point3 &t1, const Point3 &t2, const Point3 &p0, const Point3 &p1,
  float radius);
bool test_segment_cylinder_frame(const Point3 &a, const Point3 &b, const Point3 &p0, const Point3 &dir, float len, float radius,
  const Point3 &e1, const Point3 &e2);
bool test_corner_cross_signs(const Point3 &a, const Point3 &b, const Point3 &c, const Point3 &p);
