#pragma once

struct Point3
{
  float x = 0, y = 0, z = 0;

  Point3() = default;
  Point3(float ax, float ay, float az) : x(ax), y(ay), z(az) {}
  float &operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }
  bool operator==(const Point3 &o) const { return x == o.x && y == o.y && z == o.z; }
};
