#pragma once
// Rotation quaternion.

#include "engine2/math/point3.h"

// Rotation quaternion: (x, y, z) the vector part, w the scalar.
struct Quat
{
  float x = 0, y = 0, z = 0, w = 1;

  Quat() = default;
  Quat(float ax, float ay, float az, float aw) : x(ax), y(ay), z(az), w(aw) {}
  float &operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }
  bool operator==(const Quat &o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }
  bool operator!=(const Quat &o) const { return !(*this == o); }

  // Hamilton product
  Quat operator*(const Quat &b) const
  {
    return Quat(w * b.x + x * b.w + y * b.z - z * b.y, w * b.y - x * b.z + y * b.w + z * b.x,
      w * b.z + x * b.y - y * b.x + z * b.w, w * b.w - x * b.x - y * b.y - z * b.z);
  }
  Quat conjugate() const { return Quat(-x, -y, -z, w); }
  float lengthSq() const { return x * x + y * y + z * z + w * w; }
  // rotates v by this (unit) quaternion
  Point3 rotate(const Point3 &v) const
  {
    Quat r = *this * Quat(v.x, v.y, v.z, 0) * conjugate();
    return Point3(r.x, r.y, r.z);
  }
};
