/*
 * Stores colours as floats and does channel-by-channel arithmetic on them. operator[] steps from r
 * through the fields in memory, so their order and adjacency must stay as they are, and the index
 * is unchecked: 0..2 for Color3, 0..3 for Color4.
 */
#pragma once

// Linear colours in 32-bit floats (nominal range 0..1, never clamped here).
struct Color3
{
  float r = 0, g = 0, b = 0;

  Color3() = default;
  Color3(float ar, float ag, float ab) : r(ar), g(ag), b(ab) {}
  float &operator[](int i) { return (&r)[i]; }
  float operator[](int i) const { return (&r)[i]; }
  // Exact float comparison, so a colour with a NaN channel differs from itself.
  bool operator==(const Color3 &o) const { return r == o.r && g == o.g && b == o.b; }
  bool operator!=(const Color3 &o) const { return !(*this == o); }
  Color3 operator+(const Color3 &o) const { return Color3(r + o.r, g + o.g, b + o.b); }
  Color3 operator-(const Color3 &o) const { return Color3(r - o.r, g - o.g, b - o.b); }
  Color3 operator*(float s) const { return Color3(r * s, g * s, b * s); }
  // per channel
  Color3 operator*(const Color3 &o) const { return Color3(r * o.r, g * o.g, b * o.b); }
};

struct Color4
{
  float r = 0, g = 0, b = 0, a = 0;

  Color4() = default;
  // Alpha defaults to 1 here, while a default-constructed Color4 has alpha 0.
  Color4(float ar, float ag, float ab, float aa = 1.f) : r(ar), g(ag), b(ab), a(aa) {}
  float &operator[](int i) { return (&r)[i]; }
  float operator[](int i) const { return (&r)[i]; }
  bool operator==(const Color4 &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
  bool operator!=(const Color4 &o) const { return !(*this == o); }
  Color4 operator+(const Color4 &o) const { return Color4(r + o.r, g + o.g, b + o.b, a + o.a); }
  Color4 operator-(const Color4 &o) const { return Color4(r - o.r, g - o.g, b - o.b, a - o.a); }
  // Alpha is scaled too: half of an opaque colour has alpha 0.5.
  Color4 operator*(float s) const { return Color4(r * s, g * s, b * s, a * s); }
  Color4 operator*(const Color4 &o) const { return Color4(r * o.r, g * o.g, b * o.b, a * o.a); }
};
