/*
 * Gives vector arithmetic in double beside the float Point3, with operator* between two points as
 * the dot product and operator% as the cross product. Conversions to and from Point3 are explicit,
 * so a loss of precision has to be spelled out.
 */
#pragma once
// Double-precision 3-D point.

#include "engine2/math/point3.h"
#include <math.h>

struct DPoint3
{
  double x = 0, y = 0, z = 0;

  DPoint3() = default;
  DPoint3(double ax, double ay, double az) : x(ax), y(ay), z(az) {}
  explicit DPoint3(const Point3 &p) : x(p.x), y(p.y), z(p.z) {}
  // Each component is rounded to a float; 16777217 becomes 16777216.
  explicit operator Point3() const { return Point3(float(x), float(y), float(z)); }
  double &operator[](int i) { return (&x)[i]; }
  double operator[](int i) const { return (&x)[i]; }
  bool operator==(const DPoint3 &o) const { return x == o.x && y == o.y && z == o.z; }
  bool operator!=(const DPoint3 &o) const { return !(*this == o); }

  DPoint3 operator-() const { return DPoint3(-x, -y, -z); }
  DPoint3 operator+(const DPoint3 &o) const { return DPoint3(x + o.x, y + o.y, z + o.z); }
  DPoint3 operator-(const DPoint3 &o) const { return DPoint3(x - o.x, y - o.y, z - o.z); }
  DPoint3 operator*(double s) const { return DPoint3(x * s, y * s, z * s); }
  DPoint3 operator/(double s) const { return DPoint3(x / s, y / s, z / s); }
  double operator*(const DPoint3 &o) const { return x * o.x + y * o.y + z * o.z; }
  // The order matters: (1, 0, 0) % (0, 1, 0) is (0, 0, 1), and swapping the operands negates it.
  DPoint3 operator%(const DPoint3 &o) const { return DPoint3(y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x); }
  double lengthSq() const { return x * x + y * y + z * z; }
  double length() const { return sqrt(lengthSq()); }
};
