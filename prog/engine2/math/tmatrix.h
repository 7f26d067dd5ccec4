#pragma once
// Affine 4x3 transform matrix.

#include "engine2/math/point3.h"

// Affine 4x3 matrix: rows 0-2 are the x, y, z axes, row 3 the position; a
// point p maps to p.x*row0 + p.y*row1 + p.z*row2 + row3.
struct TMatrix
{
  float m[4][3] = {};

  static const TMatrix IDENT;
  static const TMatrix ZERO;

  TMatrix() = default;
  Point3 getcol(int i) const { return Point3(m[i][0], m[i][1], m[i][2]); }
  void setcol(int i, const Point3 &p)
  {
    m[i][0] = p.x;
    m[i][1] = p.y;
    m[i][2] = p.z;
  }
  bool operator==(const TMatrix &o) const
  {
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 3; j++)
        if (m[i][j] != o.m[i][j])
          return false;
    return true;
  }
  bool operator!=(const TMatrix &o) const { return !(*this == o); }

  // transforms a point (the position row applies)
  Point3 operator*(const Point3 &p) const
  {
    return Point3(p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0] + m[3][0],
      p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1] + m[3][1], p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2] + m[3][2]);
  }
  // transforms a direction (no position)
  Point3 transformDir(const Point3 &p) const
  {
    return Point3(p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0], p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1],
      p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2]);
  }
  // composition: (a * b) * p == a * (b * p)
  TMatrix operator*(const TMatrix &b) const
  {
    TMatrix r;
    for (int i = 0; i < 3; i++)
      r.setcol(i, transformDir(b.getcol(i)));
    r.setcol(3, *this * b.getcol(3));
    return r;
  }
};
