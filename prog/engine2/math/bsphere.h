#pragma once
// Bounding sphere.

#include "engine2/math/point3.h"

// Sphere with its radius and squared radius kept together.
struct BSphere3
{
  Point3 c;
  float r = -1, r2 = -1; // negative: empty

  BSphere3() = default;
  BSphere3(const Point3 &center, float radius) : c(center), r(radius), r2(radius * radius) {}
  bool isEmpty() const { return r < 0; }
  bool operator==(const BSphere3 &o) const { return c == o.c && r == o.r && r2 == o.r2; }
};
