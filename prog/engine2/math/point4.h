/*
 * Supplies the value type for four-component float vectors, with componentwise arithmetic, exact
 * comparison, a dot product and lengths.
 */
#pragma once
// Float 4-D point and its operators.

#include <math.h>

struct Point4
{
  float x = 0, y = 0, z = 0, w = 0;

  Point4() = default;
  Point4(float ax, float ay, float az, float aw) : x(ax), y(ay), z(az), w(aw) {}
  // Relies on the four floats lying in a row; i must be 0 to 3.
  float &operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }
  bool operator==(const Point4 &o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }
  bool operator!=(const Point4 &o) const { return !(*this == o); }

  Point4 operator-() const { return Point4(-x, -y, -z, -w); }
  Point4 operator+(const Point4 &o) const { return Point4(x + o.x, y + o.y, z + o.z, w + o.w); }
  Point4 operator-(const Point4 &o) const { return Point4(x - o.x, y - o.y, z - o.z, w - o.w); }
  Point4 operator*(float s) const { return Point4(x * s, y * s, z * s, w * s); }
  Point4 operator/(float s) const { return Point4(x / s, y / s, z / s, w / s); }
  // Dot product over all four components; w counts like the others, here and in lengthSq, with no
  // homogeneous divide.
  float operator*(const Point4 &o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }
  float lengthSq() const { return x * x + y * y + z * z + w * w; }
  float length() const { return sqrtf(lengthSq()); }
};
