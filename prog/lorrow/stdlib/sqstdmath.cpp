// Math library: single-precision functions over the script's 32-bit float.
#include "lorrow/stdlib/sqstdlib.h"
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
// Copying the bytes gives the exact bit pattern without the undefined behaviour of reading an
// integer through a float pointer.
SQFloat floatOfBits(uint32_t bits)
{
  SQFloat f;
  memcpy(&f, &bits, 4);
  return f;
}

// Defines a native taking one number. Stack slot 1 holds the script's this, so the first argument
// is in slot 2; returning 1 hands the pushed value back to the script.
#define SQSTD_MATH_1(name, fn) \
  SQInteger math_##name(SQVM *v) \
  { \
    SQFloat f = 0; \
    sq_getfloat(v, 2, &f); \
    sq_pushfloat(v, fn(f)); \
    return 1; \
  }

SQSTD_MATH_1(sqrt, sqrtf)
SQSTD_MATH_1(sin, sinf)
SQSTD_MATH_1(cos, cosf)
SQSTD_MATH_1(asin, asinf)
SQSTD_MATH_1(acos, acosf)
SQSTD_MATH_1(log, logf)
SQSTD_MATH_1(log10, log10f)
SQSTD_MATH_1(tan, tanf)
SQSTD_MATH_1(atan, atanf)
SQSTD_MATH_1(floor, floorf)
SQSTD_MATH_1(ceil, ceilf)
SQSTD_MATH_1(exp, expf)
SQSTD_MATH_1(fabs, fabsf)

SQInteger math_atan2(SQVM *v)
{
  // The script passes y first, in the order of C's atan2.
  SQFloat y = 0, x = 0;
  sq_getfloat(v, 2, &y);
  sq_getfloat(v, 3, &x);
  sq_pushfloat(v, atan2f(y, x));
  return 1;
}

SQInteger math_pow(SQVM *v)
{
  SQFloat a = 0, b = 0;
  sq_getfloat(v, 2, &a);
  sq_getfloat(v, 3, &b);
  sq_pushfloat(v, powf(a, b));
  return 1;
}

SQInteger math_round(SQVM *v)
{
  SQFloat f = 0;
  sq_getfloat(v, 2, &f);
  // The largest float below one half: 2.4999999 must not round up.
  const SQFloat half = floatOfBits(0x3EFFFFFFu);
  // Halves move away from zero: 2.5 gives 3 and -2.5 gives -3. The input 0.49999997 sums to
  // 0.99999994 and truncates to 0, whereas adding a full 0.5 would round the sum to 1.0 and return
  // 1.
  sq_pushfloat(v, truncf(f + (f < 0 ? -half : half)));
  return 1;
}

SQInteger math_srand(SQVM *v)
{
  SQInteger seed;
  if (SQ_FAILED(sq_getinteger(v, 2, &seed)))
    return sq_throwerror(v, "invalid param");
  // Seeds the C library generator, which is shared by the whole process and thus by other VMs in
  // it.
  srand((unsigned int)seed);
  return 0;
}

SQInteger math_rand(SQVM *v)
{
  sq_pushinteger(v, rand());
  return 1;
}

SQInteger math_abs(SQVM *v)
{
  SQInteger n = 0;
  sq_getinteger(v, 2, &n);
  // Works on the low 32 bits, then widens before negating, so -2147483648 becomes 2147483648
  // instead of overflowing.
  int32_t low = (int32_t)(uint32_t)n;
  sq_pushinteger(v, low < 0 ? -(SQInteger)low : (SQInteger)low);
  return 1;
}

// The argument count includes this, hence 2 for a function of one number. The null entry ends the
// list.
const SQRegFunction mathlib_funcs[] = {
  {"sqrt", math_sqrt, 2, ".n"},
  {"sin", math_sin, 2, ".n"},
  {"cos", math_cos, 2, ".n"},
  {"asin", math_asin, 2, ".n"},
  {"acos", math_acos, 2, ".n"},
  {"log", math_log, 2, ".n"},
  {"log10", math_log10, 2, ".n"},
  {"tan", math_tan, 2, ".n"},
  {"atan", math_atan, 2, ".n"},
  {"atan2", math_atan2, 3, ".nn"},
  {"pow", math_pow, 3, ".nn"},
  {"floor", math_floor, 2, ".n"},
  {"ceil", math_ceil, 2, ".n"},
  {"round", math_round, 2, ".n"},
  {"exp", math_exp, 2, ".n"},
  {"srand", math_srand, 2, ".n"},
  {"rand", math_rand, 1, nullptr},
  {"fabs", math_fabs, 2, ".n"},
  {"abs", math_abs, 2, ".n"},
  {nullptr, nullptr, 0, nullptr},
};
} // namespace

// Needs the target table on top of the stack. With a key and a value pushed above it the table
// sits at -3, and each sq_newslot removes that pair again.
SQRESULT sqstd_registermathlib(SQVM *v)
{
  sqstd_registerfuncs(v, mathlib_funcs);
  sq_pushstring(v, "RAND_MAX", -1);
  sq_pushinteger(v, 2147483647);
  sq_newslot(v, -3, SQFalse);
  sq_pushstring(v, "PI", -1);
  sq_pushfloat(v, floatOfBits(0x40490FDBu));
  sq_newslot(v, -3, SQFalse);
  sq_pushstring(v, "FLT_MAX", -1);
  sq_pushfloat(v, floatOfBits(0x7F7FFFFFu));
  sq_newslot(v, -3, SQFalse);
  return SQ_OK;
}
