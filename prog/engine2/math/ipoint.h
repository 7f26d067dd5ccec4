/*
 * Holds two or three ints laid out from x onwards, which operator[] relies on; the index is not
 * checked and must be 0..1 or 0..2.
 */
#pragma once
// Integer 2-D and 3-D points.

struct IPoint2
{
  int x = 0, y = 0;

  IPoint2() = default;
  IPoint2(int ax, int ay) : x(ax), y(ay) {}
  int &operator[](int i) { return (&x)[i]; }
  int operator[](int i) const { return (&x)[i]; }
  bool operator==(const IPoint2 &o) const { return x == o.x && y == o.y; }
};

struct IPoint3
{
  int x = 0, y = 0, z = 0;

  IPoint3() = default;
  IPoint3(int ax, int ay, int az) : x(ax), y(ay), z(az) {}
  int &operator[](int i) { return (&x)[i]; }
  int operator[](int i) const { return (&x)[i]; }
  bool operator==(const IPoint3 &o) const { return x == o.x && y == o.y && z == o.z; }
};
