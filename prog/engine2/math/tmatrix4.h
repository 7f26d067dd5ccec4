#pragma once

// 4x4 matrices with row vectors: (x, y, z, 1) * M = x*row0 + y*row1 + z*row2 + row3;
// component 3 of the result is the projective w.
struct TMatrix4
{
  float m[4][4] = {};

  static const TMatrix4 IDENT;
  static const TMatrix4 ZERO;

  TMatrix4() = default;
  bool operator==(const TMatrix4 &o) const
  {
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        if (m[i][j] != o.m[i][j])
          return false;
    return true;
  }
  TMatrix4 operator*(const TMatrix4 &b) const
  {
    TMatrix4 r;
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        r.m[i][j] = m[i][0] * b.m[0][j] + m[i][1] * b.m[1][j] + m[i][2] * b.m[2][j] + m[i][3] * b.m[3][j];
    return r;
  }
};

struct DMatrix4
{
  double m[4][4] = {};

  DMatrix4() = default;
  bool operator==(const DMatrix4 &o) const
  {
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        if (m[i][j] != o.m[i][j])
          return false;
    return true;
  }
};
