/*
 * Grows boxes from points and tests points against them, with the same rules in two and three
 * dimensions. The default box is inverted at plus and minus 1e30, so add() needs no first-point
 * case: adding (2, 3) to it sets both corners to (2, 3). Coordinates are expected to stay within
 * that range.
 */
#pragma once
// Axis-aligned 2-D and 3-D boxes.

#include "engine2/math/point2.h"
#include "engine2/math/point3.h"

// Axis-aligned boxes: lim[0] the minimum corner, lim[1] the maximum. A box with
// lim[0] above lim[1] on any axis is empty (the default).
struct BBox2
{
  Point2 lim[2] = {Point2(1e30f, 1e30f), Point2(-1e30f, -1e30f)};

  BBox2() = default;
  // The corners are stored as given, not sorted, so swapped corners make an empty box.
  BBox2(const Point2 &a, const Point2 &b) : lim{a, b} {}
  bool isEmpty() const { return lim[0].x > lim[1].x || lim[0].y > lim[1].y; }
  Point2 center() const { return (lim[0] + lim[1]) * 0.5f; }
  // Negative on an inverted axis: the default box gives -2e30, so test isEmpty() first.
  Point2 width() const { return lim[1] - lim[0]; }
  void add(const Point2 &p)
  {
    lim[0] = Point2(fminf(lim[0].x, p.x), fminf(lim[0].y, p.y));
    lim[1] = Point2(fmaxf(lim[1].x, p.x), fmaxf(lim[1].y, p.y));
  }
  // Edges count as inside, and an empty box contains no point.
  bool contains(const Point2 &p) const { return p.x >= lim[0].x && p.x <= lim[1].x && p.y >= lim[0].y && p.y <= lim[1].y; }
  bool operator==(const BBox2 &o) const { return lim[0] == o.lim[0] && lim[1] == o.lim[1]; }
};

struct BBox3
{
  Point3 lim[2] = {Point3(1e30f, 1e30f, 1e30f), Point3(-1e30f, -1e30f, -1e30f)};

  static const BBox3 UNIT_CENTERED;

  BBox3() = default;
  BBox3(const Point3 &a, const Point3 &b) : lim{a, b} {}
  bool isEmpty() const { return lim[0].x > lim[1].x || lim[0].y > lim[1].y || lim[0].z > lim[1].z; }
  Point3 center() const { return (lim[0] + lim[1]) * 0.5f; }
  Point3 width() const { return lim[1] - lim[0]; }
  void add(const Point3 &p)
  {
    lim[0] = Point3(fminf(lim[0].x, p.x), fminf(lim[0].y, p.y), fminf(lim[0].z, p.z));
    lim[1] = Point3(fmaxf(lim[1].x, p.x), fmaxf(lim[1].y, p.y), fmaxf(lim[1].z, p.z));
  }
  bool contains(const Point3 &p) const
  {
    return p.x >= lim[0].x && p.x <= lim[1].x && p.y >= lim[0].y && p.y <= lim[1].y && p.z >= lim[0].z && p.z <= lim[1].z;
  }
  bool operator==(const BBox3 &o) const { return lim[0] == o.lim[0] && lim[1] == o.lim[1]; }
};
