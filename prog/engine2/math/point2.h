#pragma once

struct Point2
{
  float x = 0, y = 0;

  Point2() = default;
  Point2(float ax, float ay) : x(ax), y(ay) {}
  float &operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }
  bool operator==(const Point2 &o) const { return x == o.x && y == o.y; }
};
