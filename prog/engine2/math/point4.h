#pragma once

struct Point4
{
  float x = 0, y = 0, z = 0, w = 0;

  Point4() = default;
  Point4(float ax, float ay, float az, float aw) : x(ax), y(ay), z(az), w(aw) {}
  float &operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }
  bool operator==(const Point4 &o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }
};
