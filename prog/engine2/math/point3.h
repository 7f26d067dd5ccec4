#pragma once
// Float 3-D point and its operators.

#include <math.h>

struct Point3
{
  float x = 0, y = 0, z = 0;

  Point3() = default;
  Point3(float ax, float ay, float az) : x(ax), y(ay), z(az) {}
  float &operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }
  bool operator==(const Point3 &o) const { return x == o.x && y == o.y && z == o.z; }
  bool operator!=(const Point3 &o) const { return !(*this == o); }

  Point3 operator-() const { return Point3(-x, -y, -z); }
  Point3 operator+(const Point3 &o) const { return Point3(x + o.x, y + o.y, z + o.z); }
  Point3 operator-(const Point3 &o) const { return Point3(x - o.x, y - o.y, z - o.z); }
  Point3 operator*(float s) const { return Point3(x * s, y * s, z * s); }
  Point3 operator/(float s) const { return Point3(x / s, y / s, z / s); }
  // dot product
  float operator*(const Point3 &o) const { return x * o.x + y * o.y + z * o.z; }
  // cross product
  Point3 operator%(const Point3 &o) const { return Point3(y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x); }
  Point3 &operator+=(const Point3 &o) { return *this = *this + o; }
  Point3 &operator-=(const Point3 &o) { return *this = *this - o; }
  Point3 &operator*=(float s) { return *this = *this * s; }
  Point3 &operator/=(float s) { return *this = *this / s; }
  float lengthSq() const { return x * x + y * y + z * z; }
  float length() const { return sqrtf(lengthSq()); }
};
inline Point3 operator*(float s, const Point3 &p) { return p * s; }

// Lengths not above this are treated as zero when normalising.
constexpr float MATH_TINY_LENGTH = 4e-19f;

// The vector divided by its length, or zero when the length is not above 4e-19.
inline Point3 normalize_or_zero(const Point3 &p)
{
  float l = p.length();
  return l > MATH_TINY_LENGTH ? p / l : Point3();
}
