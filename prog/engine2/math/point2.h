/*
 * Supplies the value type for 2-D vectors, with componentwise arithmetic, a dot product and
 * lengths; the compound operators are built on the plain ones.
 */
#pragma once
// Float 2-D point and its operators.

#include <math.h>

struct Point2
{
  float x = 0, y = 0;

  Point2() = default;
  Point2(float ax, float ay) : x(ax), y(ay) {}
  // Relies on y following x directly in memory; i must be 0 or 1.
  float &operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }
  // Exact comparison without tolerance: NaN differs from itself, and -0 equals 0.
  bool operator==(const Point2 &o) const { return x == o.x && y == o.y; }
  bool operator!=(const Point2 &o) const { return !(*this == o); }

  Point2 operator-() const { return Point2(-x, -y); }
  Point2 operator+(const Point2 &o) const { return Point2(x + o.x, y + o.y); }
  Point2 operator-(const Point2 &o) const { return Point2(x - o.x, y - o.y); }
  Point2 operator*(float s) const { return Point2(x * s, y * s); }
  // Zero is not checked for: the components become infinite or NaN.
  Point2 operator/(float s) const { return Point2(x / s, y / s); }
  // dot product
  float operator*(const Point2 &o) const { return x * o.x + y * o.y; }
  Point2 &operator+=(const Point2 &o) { return *this = *this + o; }
  Point2 &operator-=(const Point2 &o) { return *this = *this - o; }
  Point2 &operator*=(float s) { return *this = *this * s; }
  float lengthSq() const { return x * x + y * y; }
  float length() const { return sqrtf(lengthSq()); }
};
inline Point2 operator*(float s, const Point2 &p) { return p * s; }
