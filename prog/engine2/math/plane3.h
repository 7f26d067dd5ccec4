#pragma once
// Plane in normal and distance form.

#include "engine2/math/point3.h"

// The plane n*p + d = 0.
struct Plane3
{
  Point3 n;
  float d = 0;

  Plane3() = default;
  Plane3(const Point3 &normal, float ad) : n(normal), d(ad) {}
  float distance(const Point3 &p) const { return n * p + d; }
};
