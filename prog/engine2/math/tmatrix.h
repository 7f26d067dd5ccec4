#pragma once

#include "math/point3.h"

// Affine 4x3 matrix: rows 0-2 are the axes, row 3 the translation.
struct TMatrix
{
  float m[4][3] = {};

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
};
