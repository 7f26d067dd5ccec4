#pragma once
// Constants of the math library: angles, epsilons and NaN patterns.

#include <stdint.h>

constexpr float MATH_PI = 3.14159265358979323846f;
constexpr float MATH_HALF_PI = 1.57079632679489661923f;
constexpr float MATH_TWO_PI = 6.2831855f;
constexpr float MATH_DEG_TO_RAD = 0.017453292f;
// 2^-23
constexpr float MATH_FLT_EPS = 1.1920929e-7f;

// Four float lanes, 16-byte aligned.
struct alignas(16) Vec4f
{
  float v[4];
};

// Lanes of the four-lane arctangent.
extern const Vec4f V_C_PI;
extern const Vec4f V_C_HALF_PI;
extern const Vec4f V_C_MINUS_PI;
extern const Vec4f V_C_MINUS_HALF_PI;

// NaN bit patterns: every bit set, and every bit set but the quiet bit.
extern const float MATH_NAN_F_ALL_BITS;
extern const float MATH_NAN_F_SIGNALING;
extern const double MATH_NAN_D_ALL_BITS;
extern const double MATH_NAN_D_SIGNALING;
