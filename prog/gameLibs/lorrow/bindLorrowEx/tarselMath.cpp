// "tarsel.math" classes. Operators never change their operands; results are new
// instances owning a copy. Every native checks `this` (and class operands) first.
#include "gameLibs/lorrow/bindLorrowEx/tarselMath.h"

#include "engine2/math/color.h"
#include "engine2/math/dpoint3.h"
#include "engine2/math/e3dcolor.h"
#include "engine2/math/ipoint.h"
#include "engine2/math/point2.h"
#include "engine2/math/point3.h"
#include "engine2/math/point4.h"
#include "engine2/math/quat.h"
#include "engine2/math/rotations.h"
#include "engine2/math/tmatrix.h"

#include <float.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>

using namespace Lorbind;

namespace
{
constexpr float SLERP_LIMIT = 0.9999f;

// Turns a stack slot into a borrowed pointer to the object held by the script instance, so writes
// through it change that instance. On null the error has already been raised, and callers only
// have to return SQ_ERROR.
template <class T>
T *checked_arg(SQVM *v, SQInteger idx)
{
  if (!Var<T &>::check(v, idx))
    return nullptr;
  // The class check can pass for an instance that holds no object, for example after a constructor
  // that failed its argument checks, so the pointer needs a test of its own.
  T *p = ClassType<T>::GetInstance(v, idx, false);
  if (!p)
    raise_type_error_of(v, idx, ClassType<T>::ClassName());
  return p;
}

// Common exit of natives that return an object: one result on success, or the "not bound" error
// when no instance could be pushed.
template <class T>
SQInteger push_copy(SQVM *v, const T &val)
{
  return PushValueCopy(v, val) ? 1 : raise_not_bound(v, ClassType<T>::ClassName());
}

// Common exit of the constructors. The heap copy is handed over to the instance at index 1, and 0
// says that the native leaves no return value. Callers check their arguments first, so a failed
// constructor allocates nothing.
template <class T>
SQInteger attach(SQVM *v, const T &val)
{
  ClassType<T>::SetManagedInstance(v, 1, new T(val));
  return 0;
}

// Checks N consecutive arguments of one type and stops at the first failure, because each failing
// check raises an error. The third parameter sets it apart from Lorbind::check_args, which takes
// one template argument per script argument.
template <class C>
bool check_args(SQVM *v, SQInteger first, int n)
{
  for (int i = 0; i < n; i++)
    if (!Var<C>::check(v, first + i))
      return false;
  return true;
}

// Hands back the result of sq_throwerror, so an operator can return this call directly.
SQInteger invalid_multiplier(SQVM *v) { return sq_throwerror(v, "Invalid multiplier type"); }

// Declared separately to carry the format attribute, which lets the compiler check each
// "_tostring" format against its arguments.
SQInteger push_text(SQVM *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
SQInteger push_text(SQVM *v, const char *fmt, ...)
{
  // vsnprintf cuts the text at 511 characters. The longest form here, TMatrix, needs about 207:
  // nine numbers of up to 15 characters, three of up to 12 and 36 fixed ones.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  sq_pushstring(v, n > 0 ? buf : "", -1);
  return 1;
}

// ---- component-wise operators ----
template <class T, int N>
SQInteger op_add(SQVM *v)
{
  // B is looked up only when A is good, so a bad `this` raises one error and not two. The other
  // binary operators use the same pattern.
  T *a = checked_arg<T>(v, 1), *b = a ? checked_arg<T>(v, 2) : nullptr;
  if (!a || !b)
    return SQ_ERROR;
  // The copy provides a result of the right type and keeps the operand intact. N has to cover
  // every component, since one left out would keep the value of A.
  T r = *a;
  for (int i = 0; i < N; i++)
    r[i] = (*a)[i] + (*b)[i];
  return push_copy(v, r);
}

template <class T, int N>
SQInteger op_sub(SQVM *v)
{
  T *a = checked_arg<T>(v, 1), *b = a ? checked_arg<T>(v, 2) : nullptr;
  if (!a || !b)
    return SQ_ERROR;
  T r = *a;
  for (int i = 0; i < N; i++)
    r[i] = (*a)[i] - (*b)[i];
  return push_copy(v, r);
}

template <class T, int N>
SQInteger op_unm(SQVM *v)
{
  T *a = checked_arg<T>(v, 1);
  if (!a)
    return SQ_ERROR;
  T r = *a;
  for (int i = 0; i < N; i++)
    r[i] = -(*a)[i];
  return push_copy(v, r);
}

// Integer vectors wrap in 32-bit two's complement.
template <class T, int N>
SQInteger iop_add(SQVM *v)
{
  T *a = checked_arg<T>(v, 1), *b = a ? checked_arg<T>(v, 2) : nullptr;
  if (!a || !b)
    return SQ_ERROR;
  T r = *a;
  // The sum is taken unsigned because signed overflow is undefined in C++. For example 2147483647
  // + 1 gives -2147483648.
  for (int i = 0; i < N; i++)
    r[i] = int(uint32_t((*a)[i]) + uint32_t((*b)[i]));
  return push_copy(v, r);
}

template <class T, int N>
SQInteger iop_sub(SQVM *v)
{
  T *a = checked_arg<T>(v, 1), *b = a ? checked_arg<T>(v, 2) : nullptr;
  if (!a || !b)
    return SQ_ERROR;
  T r = *a;
  for (int i = 0; i < N; i++)
    r[i] = int(uint32_t((*a)[i]) - uint32_t((*b)[i]));
  return push_copy(v, r);
}

template <class T, int N>
SQInteger iop_unm(SQVM *v)
{
  T *a = checked_arg<T>(v, 1);
  if (!a)
    return SQ_ERROR;
  T r = *a;
  // Subtracting from 0u also covers the smallest integer, whose negation does not fit: -2147483648
  // stays -2147483648.
  for (int i = 0; i < N; i++)
    r[i] = int(0u - uint32_t((*a)[i]));
  return push_copy(v, r);
}

// The operand at index 2 is an instance of T's class.
template <class T>
bool operand_is_a(SQVM *v)
{
  // Unlike Var<T &>::check this raises nothing on a mismatch, so an operator can try one operand
  // type after another. The sq_isinstance test rejects values that are not instances before their
  // class is looked at.
  tagSQObject o;
  sq_getstackobj(v, 2, &o);
  return sq_isinstance(o) && ClassType<T>::IsObjectOfClassTag(&o);
}

// The operand at index 2 when it is an instance of T holding an object; else null.
template <class T>
T *same_class_operand(SQVM *v)
{
  return operand_is_a<T>(v) ? ClassType<T>::GetInstance(v, 2, false) : nullptr;
}

// Vectors: same class gives the dot product, a number scales.
template <class T, int N>
SQInteger vec_mul(SQVM *v)
{
  T *a = checked_arg<T>(v, 1);
  if (!a)
    return SQ_ERROR;
  // The instance case is tried before the number case. An instance of the same class without an
  // object gives null here, fails the number test too and ends in the multiplier error. Point2(1,
  // 2) * Point2(3, 4) gives the number 11, while Point2(1, 2) * 2 gives Point2(2, 4).
  if (T *b = same_class_operand<T>(v))
  {
    float d = 0;
    for (int i = 0; i < N; i++)
      d += (*a)[i] * (*b)[i];
    sq_pushfloat(v, d);
    return 1;
  }
  if (!is_number(v, 2))
    return invalid_multiplier(v);
  float s = read_float(v, 2);
  T r = *a;
  for (int i = 0; i < N; i++)
    r[i] = (*a)[i] * s;
  return push_copy(v, r);
}

// Colours: same class multiplies component-wise, a number scales.
template <class T, int N>
SQInteger color_mul(SQVM *v)
{
  T *a = checked_arg<T>(v, 1);
  if (!a)
    return SQ_ERROR;
  T r = *a;
  // The result is a colour in both cases, unlike the dot product of vec_mul. For Color4 the alpha
  // is multiplied along with the other components.
  if (T *b = same_class_operand<T>(v))
  {
    for (int i = 0; i < N; i++)
      r[i] = (*a)[i] * (*b)[i];
    return push_copy(v, r);
  }
  if (!is_number(v, 2))
    return invalid_multiplier(v);
  float s = read_float(v, 2);
  for (int i = 0; i < N; i++)
    r[i] = (*a)[i] * s;
  return push_copy(v, r);
}

// Right-handed cross product: (1, 0, 0) with (0, 1, 0) gives (0, 0, 1). Swapping the operands
// flips the sign, so tm_orthonormalize and tm_inverse depend on the order they pass.
Point3 cross(const Point3 &a, const Point3 &b)
{
  return Point3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

SQInteger p3_modulo(SQVM *v)
{
  Point3 *a = checked_arg<Point3>(v, 1), *b = a ? checked_arg<Point3>(v, 2) : nullptr;
  if (!a || !b)
    return SQ_ERROR;
  return push_copy(v, cross(*a, *b));
}

// Cross product of the x, y, z parts. The w of both operands is ignored and the result has w = 0.
SQInteger p4_modulo(SQVM *v)
{
  Point4 *a = checked_arg<Point4>(v, 1), *b = a ? checked_arg<Point4>(v, 2) : nullptr;
  if (!a || !b)
    return SQ_ERROR;
  Point3 c = cross(Point3(a->x, a->y, a->z), Point3(b->x, b->y, b->z));
  return push_copy(v, Point4(c.x, c.y, c.z, 0));
}

// Scales the first N components to unit length, computing in the component type, so DPoint3 keeps
// double precision. A length at or below MATH_TINY_LENGTH gives the factor 0, which turns the
// vector into zeros instead of dividing by almost nothing. (3, 4) has length 5 and becomes (0.6,
// 0.8).
template <class T>
void normalize_in_place(T &p, int n)
{
  using F = std::remove_reference_t<decltype(p[0])>;
  F sq = 0;
  for (int i = 0; i < n; i++)
    sq += p[i] * p[i];
  F len = sqrt(sq);
  F k = len > F(MATH_TINY_LENGTH) ? F(1) / len : F(0);
  for (int i = 0; i < n; i++)
    p[i] *= k;
}

// Takes its argument by value, so the caller's vector stays as it was.
Point3 normalized(Point3 p)
{
  normalize_in_place(p, 3);
  return p;
}

// ---- methods ----
float p2_lengthSq(const Point2 &p) { return p.x * p.x + p.y * p.y; }
float p2_length(const Point2 &p) { return sqrtf(p2_lengthSq(p)); }
// The non-const reference makes this method change the script object itself and return nothing, as
// p3_normalize and dp3_normalize do. The "normalize" of Quat returns a new object instead.
void p2_normalize(Point2 &p) { normalize_in_place(p, 2); }
float p3_lengthSq(const Point3 &p) { return p.x * p.x + p.y * p.y + p.z * p.z; }
float p3_length(const Point3 &p) { return sqrtf(p3_lengthSq(p)); }
void p3_normalize(Point3 &p) { normalize_in_place(p, 3); }
double dp3_lengthSq(const DPoint3 &p) { return p.x * p.x + p.y * p.y + p.z * p.z; }
double dp3_length(const DPoint3 &p) { return sqrt(dp3_lengthSq(p)); }
void dp3_normalize(DPoint3 &p) { normalize_in_place(p, 3); }
// The grouping of the terms decides how the float sum rounds, so reordering them can change the
// last bits of the result.
float p4_lengthSq(const Point4 &p) { return (p.x * p.x + p.z * p.z) + (p.y * p.y + p.w * p.w); }
float p4_length(const Point4 &p) { return sqrtf(p4_lengthSq(p)); }

// ---- constructors ----
template <class T>
SQInteger ctor_zero(SQVM *v)
{
  return attach(v, T());
}

template <class T, int N>
SQInteger ctor_floats(SQVM *v)
{
  // Script arguments start at index 2 because index 1 holds `this`. All N are checked before the
  // first read, since read_float would turn a wrong type into 0 without an error.
  if (!check_args<float>(v, 2, N))
    return SQ_ERROR;
  T t;
  for (int i = 0; i < N; i++)
    t[i] = read_float(v, 2 + i);
  return attach(v, t);
}

template <class T, int N>
SQInteger ctor_ints(SQVM *v)
{
  // Floats pass this check and are truncated toward zero by the read: IPoint2(1.9, -1.9) holds (1,
  // -1).
  if (!check_args<int32_t>(v, 2, N))
    return SQ_ERROR;
  T t;
  for (int i = 0; i < N; i++)
    t[i] = read_int32(v, 2 + i);
  return attach(v, t);
}

SQInteger dp3_ctor3(SQVM *v)
{
  if (!check_args<double>(v, 2, 3))
    return SQ_ERROR;
  auto [x, y, z] = ReadDoubleArgs3(v, 2);
  return attach(v, DPoint3(x, y, z));
}

SQInteger color4_ctor3(SQVM *v)
{
  if (!check_args<float>(v, 2, 3))
    return SQ_ERROR;
  auto [r, g, b] = ReadFloatArgs3(v, 2);
  // Three components make an opaque colour, with alpha set to 1.
  return attach(v, Color4(r, g, b, 1.f));
}

SQInteger e3d_ctor1(SQVM *v)
{
  if (!check_args<int32_t>(v, 2, 1))
    return SQ_ERROR;
  // The argument is the whole packed word: 0xFF102030 gives a 255, r 16, g 32, b 48. An integer
  // keeps its low 32 bits, but a float saturates at 2147483647, so a word with the top bit set has
  // to be passed as an integer.
  return attach(v, E3DCOLOR(uint32_t(read_int32(v, 2))));
}

SQInteger e3d_ctor4(SQVM *v)
{
  if (!check_args<int32_t>(v, 2, 4))
    return SQ_ERROR;
  auto [r, g, b] = ReadIntArgs3(v, 2);
  uint32_t a = uint32_t(read_int32(v, 5));
  return attach(v, E3DCOLOR(uint32_t(r), uint32_t(g), uint32_t(b), a));
}

// Writes only the diagonal and relies on the default constructor of TMatrix for zeros elsewhere,
// the translation column included.
TMatrix identity()
{
  TMatrix m;
  m.m[0][0] = m.m[1][1] = m.m[2][2] = 1;
  return m;
}

SQInteger tm_ctor0(SQVM *v) { return attach(v, identity()); }

SQInteger tm_ctor1(SQVM *v)
{
  TMatrix *m = checked_arg<TMatrix>(v, 2);
  // The new object gets its own copy, so later changes to either matrix do not reach the other.
  return m ? attach(v, *m) : SQ_ERROR;
}

// All four components are zero, which is not the identity rotation (0, 0, 0, 1). fn_make_tm_quat
// treats this value as "no rotation".
SQInteger quat_ctor0(SQVM *v) { return attach(v, Quat(0, 0, 0, 0)); }

SQInteger quat_ctor4(SQVM *v)
{
  if (!check_args<float>(v, 2, 4))
    return SQ_ERROR;
  auto [x, y, z, w] = ReadFloatArgs4(v, 2);
  return attach(v, Quat(x, y, z, w));
}

// The rotation of a matrix: the best of sixteen sign choices of the diagonal magnitudes.
Quat matrix_to_quat(const TMatrix &src)
{
  // Works on a copy because a mirrored matrix has its third column changed below. The first index
  // is the column; the translation in column 3 plays no part in the result.
  float m[4][3];
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 3; r++)
      m[c][r] = src.m[c][r];
  float det = (m[0][2] * m[2][1] * m[1][0] + m[2][2] * m[0][0] * m[1][1] + m[2][0] * m[1][2] * m[0][1]) -
              (m[0][0] * m[2][1] * m[1][2] + m[2][2] * m[0][1] * m[1][0] + m[2][0] * m[1][1] * m[0][2]);
  // A negative determinant means the matrix mirrors, which no quaternion can express. Flipping one
  // column makes it a rotation, and this has to happen before the magnitudes are read from the
  // diagonal.
  if (det < 0)
    for (int r = 0; r < 3; r++)
      m[2][r] = -m[2][r];
  // Rounding can push the expression slightly below zero, where sqrtf would give NaN, so such
  // values count as 0. For the identity W is 0.5 * sqrt(4) = 1 and the other three are 0.
  auto mag = [](float rad) { return rad > 0 ? 0.5f * sqrtf(rad) : 0.f; };
  float X = mag((m[0][0] + 1) - (m[2][2] + m[1][1]));
  float Y = mag((m[1][1] + 1) - (m[0][0] + m[2][2]));
  float Z = mag((1 - (m[0][0] + m[1][1])) + m[2][2]);
  float W = mag(((m[0][0] + 1) + m[1][1]) + m[2][2]);
  Quat best(0, 0, 0, 0);
  float bestErr = FLT_MAX;
  for (int i = 0; i < 16; i++)
  {
    // The diagonal gives only magnitudes, so each bit of the counter picks one sign: 8 for x, 4
    // for y, 2 for z, 1 for w.
    float x = (i & 8) ? -X : X, y = (i & 4) ? -Y : Y, z = (i & 2) ? -Z : Z, w = (i & 1) ? -W : W;
    // Differences between the off-diagonal elements rebuilt from this candidate, in the layout of
    // quat_matrix_w, and those of the matrix. Their squares add up to the error.
    float d[6] = {2 * (x * y + w * z) - m[0][1], 2 * (x * z - w * y) - m[0][2], 2 * (x * y - w * z) - m[1][0],
      2 * (y * z + w * x) - m[1][2], 2 * (x * z + w * y) - m[2][0], 2 * (y * z - w * x) - m[2][1]};
    float err = 0;
    for (float e : d)
      err += e * e;
    // Negating all four signs describes the same rotation with the same error, so ties are
    // certain. The strict comparison keeps the first candidate, which has x not negated. With NaN
    // in the matrix no candidate wins and the zero quaternion is returned.
    if (err < bestErr)
    {
      bestErr = err;
      best = Quat(x, y, z, w);
    }
  }
  return best;
}

SQInteger quat_ctor1(SQVM *v)
{
  TMatrix *m = checked_arg<TMatrix>(v, 2);
  return m ? attach(v, matrix_to_quat(*m)) : SQ_ERROR;
}

// ---- TMatrix ----
TMatrix tm_mul(const TMatrix &a, const TMatrix &b)
{
  TMatrix r;
  // The product applies B first and then A. The first three columns are directions and take only
  // the linear part of A, while column 3 is a position and also needs A's translation.
  for (int k = 0; k < 3; k++)
    r.setcol(k, a.transformDir(b.getcol(k)));
  r.setcol(3, a * b.getcol(3));
  return r;
}

SQInteger tm_op_mul(SQVM *v)
{
  TMatrix *a = checked_arg<TMatrix>(v, 1);
  if (!a)
    return SQ_ERROR;
  if (TMatrix *b = same_class_operand<TMatrix>(v))
    return push_copy(v, tm_mul(*a, *b));
  // Point3 gets its own class test, so a Point3 without an object raises a type error naming that
  // class and not the general multiplier error.
  if (operand_is_a<Point3>(v))
  {
    Point3 *p = ClassType<Point3>::GetInstance(v, 2, false);
    return p ? push_copy(v, *a * *p) : raise_type_error_of(v, 2, "Point3");
  }
  if (!is_number(v, 2))
    return invalid_multiplier(v);
  float s = read_float(v, 2);
  TMatrix r = *a;
  // Scales all twelve elements, translation included.
  for (auto &c : r.m)
    for (float &f : c)
      f *= s;
  return push_copy(v, r);
}

// SIGN is 1 for "_add" and -1 for "_sub", so one body serves both operators.
template <int SIGN>
SQInteger tm_op_addsub(SQVM *v)
{
  TMatrix *a = checked_arg<TMatrix>(v, 1), *b = a ? checked_arg<TMatrix>(v, 2) : nullptr;
  if (!a || !b)
    return SQ_ERROR;
  TMatrix r;
  for (int c = 0; c < 4; c++)
    for (int k = 0; k < 3; k++)
      r.m[c][k] = a->m[c][k] + SIGN * b->m[c][k];
  return push_copy(v, r);
}

SQInteger tm_op_modulo(SQVM *v)
{
  TMatrix *a = checked_arg<TMatrix>(v, 1), *b = a ? checked_arg<TMatrix>(v, 2) : nullptr;
  if (!a || !b)
    return SQ_ERROR;
  // Same product as "_mul" with the translation cleared afterwards, leaving the combined linear
  // part.
  TMatrix r = tm_mul(*a, *b);
  r.setcol(3, Point3(0, 0, 0));
  return push_copy(v, r);
}

SQInteger tm_op_unm(SQVM *v)
{
  TMatrix *a = checked_arg<TMatrix>(v, 1);
  if (!a)
    return SQ_ERROR;
  TMatrix r;
  for (int c = 0; c < 4; c++)
    for (int k = 0; k < 3; k++)
      r.m[c][k] = -a->m[c][k];
  return push_copy(v, r);
}

SQInteger throw_null(SQVM *v)
{
  // sq_throwobject throws the value on top of the stack, so the null has to be pushed first.
  sq_pushnull(v);
  return sq_throwobject(v); // a plain miss through "_get"/"_set"
}

SQInteger tm_getcol(SQVM *v)
{
  TMatrix *a = checked_arg<TMatrix>(v, 1);
  if (!a)
    return SQ_ERROR;
  // As "_get" this also receives keys that are not column numbers, such as the name of an unknown
  // member. Those have to end as a missing key, not as a type error.
  if (!is_number(v, 2))
    return throw_null(v);
  // A float index is truncated toward zero, so 1.7 selects column 1 and -0.5 column 0.
  int i = read_int32(v, 2);
  if (i < 0 || i > 3)
    return throw_null(v);
  // The column is a copy: changing a component of the returned Point3 leaves the matrix alone.
  // Writing back needs "setcol" or an indexed assignment.
  return push_copy(v, a->getcol(i));
}

SQInteger tm_setcol(SQVM *v)
{
  TMatrix *a = checked_arg<TMatrix>(v, 1);
  if (!a)
    return SQ_ERROR;
  SQObjectType t = sq_gettype(v, 2);
  if (t != OT_INTEGER && t != OT_FLOAT && t != OT_BOOL)
    return throw_null(v);
  int i = read_int32(v, 2);
  if (i < 0 || i > 3)
    return throw_null(v);
  SQInteger top = sq_gettop(v);
  // A stack of three is `this`, the index and one value, and that value has to be a Point3. With
  // more values they are read as separate components: setcol(1, 5, 6) stores (5, 6, 0), while
  // setcol(1, 5) raises a type error.
  if (top == 3)
  {
    Point3 *p = checked_arg<Point3>(v, 3);
    if (!p)
      return SQ_ERROR;
    a->setcol(i, *p);
    return 0;
  }
  // a missing component reads as 0
  auto comp = [&](SQInteger idx) { return idx <= top ? read_float(v, idx) : 0.f; };
  a->setcol(i, Point3(comp(3), comp(4), comp(5)));
  return 0;
}

void tm_orthonormalize(TMatrix &m)
{
  // Column 0 keeps its direction, column 1 is turned to stand square to it, and column 2 is
  // rebuilt from those two. The old column 2 is not read, so a mirrored matrix comes out as a
  // plain rotation. Parallel or zero first columns make the cross product zero and all three
  // columns end as zeros. The translation is untouched.
  Point3 a0 = m.getcol(0), a1 = m.getcol(1);
  Point3 a2 = normalized(cross(a0, a1));
  a1 = normalized(cross(a2, a0));
  a0 = normalized(cross(a1, a2));
  m.setcol(0, a0);
  m.setcol(1, a1);
  m.setcol(2, a2);
}

TMatrix tm_inverse(const TMatrix &m)
{
  const Point3 a = m.getcol(0), b = m.getcol(1), c = m.getcol(2), t = m.getcol(3);
  float det = a.x * (b.y * c.z - c.y * b.z) - b.x * (a.y * c.z - c.y * a.z) + c.x * (a.y * b.z - b.y * a.z);
  float k = 1.f / det; // no zero test: a singular matrix gives infinities or NaN
  TMatrix r;
  // rows of the inverse are the cross products of the columns
  Point3 r0 = cross(b, c), r1 = cross(c, a), r2 = cross(a, b);
  for (int col = 0; col < 3; col++)
  {
    r.m[col][0] = r0[col] * k;
    r.m[col][1] = r1[col] * k;
    r.m[col][2] = r2[col] * k;
  }
  // The linear part has to be complete before it is applied to the translation, because the
  // inverse moves by minus the transformed offset. With a scale of 2 and an offset of (4, 0, 0)
  // the inverse has scale 0.5 and offset (-2, 0, 0).
  Point3 it = r.transformDir(t);
  r.setcol(3, Point3(-it.x, -it.y, -it.z));
  return r;
}

// ---- Quat ----
Quat hamilton(const Quat &q, const Quat &r)
{
  // Applied to a vector, the product turns by R first and then by Q, the same order as tm_mul.
  // Swapping the arguments gives another rotation in general.
  return Quat(q.w * r.x + q.x * r.w + q.y * r.z - q.z * r.y, q.w * r.y - q.x * r.z + q.y * r.w + q.z * r.x,
    q.w * r.z + q.x * r.y - q.y * r.x + q.z * r.w, q.w * r.w - q.x * r.x - q.y * r.y - q.z * r.z);
}

// Rotation matrix with the diagonal written 2(w² + c²) - 1 (q not normalised).
TMatrix quat_matrix_w(const Quat &q)
{
  // The columns are those of fn_quat_to_matrix for a unit quaternion only. For (0, 0, 0, 2) the
  // diagonal here is 2 * 4 - 1 = 7, there it is 1. Column 3 is not written and keeps what the
  // default constructor gives.
  float x = q.x, y = q.y, z = q.z, w = q.w;
  TMatrix r;
  r.setcol(0, Point3(2 * (w * w + x * x) - 1, 2 * (x * y + w * z), 2 * (x * z - w * y)));
  r.setcol(1, Point3(2 * (x * y - w * z), 2 * (w * w + y * y) - 1, 2 * (y * z + w * x)));
  r.setcol(2, Point3(2 * (x * z + w * y), 2 * (y * z - w * x), 2 * (w * w + z * z) - 1));
  return r;
}

SQInteger quat_op_mul(SQVM *v)
{
  Quat *q = checked_arg<Quat>(v, 1);
  if (!q)
    return SQ_ERROR;
  if (Quat *r = same_class_operand<Quat>(v))
    return push_copy(v, hamilton(*q, *r));
  if (operand_is_a<Point3>(v))
  {
    Point3 *p = ClassType<Point3>::GetInstance(v, 2, false);
    // The point is rotated through the matrix form, so a quaternion that is not of unit length
    // also distorts the result.
    return p ? push_copy(v, quat_matrix_w(*q).transformDir(*p)) : raise_type_error_of(v, 2, "Point3");
  }
  if (!is_number(v, 2))
    return invalid_multiplier(v);
  float s = read_float(v, 2);
  return push_copy(v, Quat(q->x * s, q->y * s, q->z * s, q->w * s));
}

SQInteger quat_op_unm(SQVM *v)
{
  Quat *q = checked_arg<Quat>(v, 1);
  // The negated quaternion stands for the same rotation.
  return q ? push_copy(v, Quat(-q->x, -q->y, -q->z, -q->w)) : SQ_ERROR;
}

Quat quat_normalize(const Quat &q)
{
  float l = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // False for zero and also for NaN, so both give the zero quaternion. Unlike normalize_in_place
  // there is no lower bound on the length: very short quaternions are still scaled up.
  if (l > 0 || l < 0)
    return Quat(q.x / l, q.y / l, q.z / l, q.w / l);
  return Quat(0, 0, 0, 0);
}

// ---- Color set ----
template <class T, int N>
SQInteger color_set(SQVM *v)
{
  T *c = checked_arg<T>(v, 1);
  if (!c)
    return SQ_ERROR;
  // The values are not checked here. The parameter count and type mask given at binding, "xnnn" or
  // "xnnnn", ensure that all N are present and numeric.
  for (int i = 0; i < N; i++)
    (*c)[i] = read_float(v, 2 + i);
  return 0;
}

// ---- text forms ----
template <class T>
T *text_this(SQVM *v)
{
  return checked_arg<T>(v, 1);
}

SQInteger p2_tostring(SQVM *v)
{
  Point2 *p = text_this<Point2>(v);
  // %g prints six significant digits, so the text is for reading and does not restore the exact
  // value.
  return p ? push_text(v, "Point2(%g, %g)", double(p->x), double(p->y)) : SQ_ERROR;
}
SQInteger p3_tostring(SQVM *v)
{
  Point3 *p = text_this<Point3>(v);
  return p ? push_text(v, "Point3(%g, %g, %g)", double(p->x), double(p->y), double(p->z)) : SQ_ERROR;
}
SQInteger dp3_tostring(SQVM *v)
{
  DPoint3 *p = text_this<DPoint3>(v);
  return p ? push_text(v, "DPoint3(%lg, %lg, %lg)", p->x, p->y, p->z) : SQ_ERROR;
}
SQInteger p4_tostring(SQVM *v)
{
  Point4 *p = text_this<Point4>(v);
  return p ? push_text(v, "Point4(%g, %g, %g, %g)", double(p->x), double(p->y), double(p->z), double(p->w)) : SQ_ERROR;
}
SQInteger tm_tostring(SQVM *v)
{
  TMatrix *t = text_this<TMatrix>(v);
  if (!t)
    return SQ_ERROR;
  const float(*m)[3] = t->m;
  // Nine significant digits are enough to restore a float exactly. The linear part is printed that
  // way, the translation only with the six digits of %g.
  return push_text(v, "TMatrix([%.9g, %.9g, %.9g] [%.9g, %.9g, %.9g] [%.9g, %.9g, %.9g] [%g, %g, %g])", double(m[0][0]),
    double(m[0][1]), double(m[0][2]), double(m[1][0]), double(m[1][1]), double(m[1][2]), double(m[2][0]), double(m[2][1]),
    double(m[2][2]), double(m[3][0]), double(m[3][1]), double(m[3][2]));
}
SQInteger quat_tostring(SQVM *v)
{
  Quat *q = text_this<Quat>(v);
  return q ? push_text(v, "Quat(%g, %g, %g, %g)", double(q->x), double(q->y), double(q->z), double(q->w)) : SQ_ERROR;
}
SQInteger ip2_tostring(SQVM *v)
{
  IPoint2 *p = text_this<IPoint2>(v);
  return p ? push_text(v, "IPoint2(%d, %d)", p->x, p->y) : SQ_ERROR;
}
SQInteger ip3_tostring(SQVM *v)
{
  IPoint3 *p = text_this<IPoint3>(v);
  return p ? push_text(v, "IPoint3(%d, %d, %d)", p->x, p->y, p->z) : SQ_ERROR;
}
SQInteger c3_tostring(SQVM *v)
{
  Color3 *c = text_this<Color3>(v);
  return c ? push_text(v, "Color3(%g, %g, %g)", double(c->r), double(c->g), double(c->b)) : SQ_ERROR;
}
SQInteger c4_tostring(SQVM *v)
{
  Color4 *c = text_this<Color4>(v);
  return c ? push_text(v, "Color4(%g, %g, %g, %g)", double(c->r), double(c->g), double(c->b), double(c->a)) : SQ_ERROR;
}

// ---- module functions ----
Point3 fn_matrix_to_euler(const TMatrix &m)
{
  float h, a, b;
  matrix_to_euler_angles(m, h, a, b);
  // The three angles travel as x, y, z. fn_quat_to_euler uses the same layout, and
  // fn_euler_to_quat passes x, y, z on in that order.
  return Point3(h, a, b);
}
Quat fn_euler_to_quat(const Point3 &p) { return euler_angles_to_quat(p.x, p.y, p.z); }
Quat fn_dir_to_quat(const Point3 &p) { return direction_to_quat(p); }
Point3 fn_quat_to_euler(const Quat &q)
{
  float h, a, b;
  quat_to_euler_angles(q, h, a, b);
  return Point3(h, a, b);
}

TMatrix fn_quat_to_matrix(const Quat &q)
{
  // Here the diagonal is written as 1 minus squares, so the zero quaternion gives the identity
  // without the special case that fn_make_tm_quat needs.
  float x = q.x, y = q.y, z = q.z, w = q.w;
  TMatrix r;
  r.setcol(0, Point3(1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)));
  r.setcol(1, Point3(2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)));
  r.setcol(2, Point3(2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)));
  return r;
}

TMatrix fn_make_tm_quat(const Quat &q)
{
  auto nonzero = [](float f) { return f < 0 || f > 0; };
  // For all zeros quat_matrix_w would put -1 on the whole diagonal, so that input is answered with
  // the identity.
  if (!nonzero(q.x) && !nonzero(q.y) && !nonzero(q.z) && !nonzero(q.w))
    return identity();
  return quat_matrix_w(q);
}

TMatrix fn_make_tm_axis(const Point3 &axis, float angle)
{
  float l = sqrtf(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
  // An axis without direction cannot be normalised, so zero length, or NaN, means no rotation.
  if (!(l > 0 || l < 0))
    return identity();
  Point3 u(axis.x / l, axis.y / l, axis.z / l);
  float s, c;
  sincosf(angle, &s, &c);
  float k = 1 - c;
  TMatrix r;
  // Axis-angle rotation, with the angle in radians. For the axis (0, 0, 2) and a quarter turn u is
  // (0, 0, 1), s is 1 and c about 0, so column 0 becomes (0, 1, 0) and column 1 (-1, 0, 0).
  r.setcol(0, Point3(k * u.x * u.x + c, k * u.x * u.y + s * u.z, k * u.x * u.z - s * u.y));
  r.setcol(1, Point3(k * u.x * u.y - s * u.z, k * u.y * u.y + c, k * u.y * u.z + s * u.x));
  r.setcol(2, Point3(k * u.x * u.z + s * u.y, k * u.y * u.z - s * u.x, k * u.z * u.z + c));
  return r;
}

Quat fn_quat_rotation_arc(const Point3 &from, const Point3 &to)
{
  Point3 a = normalized(from), b = normalized(to);
  float d = a.x * b.x + a.y * b.y + a.z * b.z;
  if (d >= -SLERP_LIMIT)
  {
    // Half-angle form without trigonometry: s is twice the cosine of half the angle. From (1, 0,
    // 0) to (0, 1, 0) d is 0, s is 1.4142 and the result is (0, 0, 0.7071, 0.7071), a quarter turn
    // about z.
    float s = sqrtf(2 * (d + 1));
    float inv = s > MATH_TINY_LENGTH ? 1 / s : 0;
    Point3 c = cross(a, b);
    return Quat(c.x * inv, c.y * inv, c.z * inv, s / 2);
  }
  // Nearly opposite directions have almost no cross product to serve as axis, so a half turn (w =
  // 0) about some axis square to A is used. The test on z picks the pair of components whose
  // length is at least about 0.7071, so the division is well conditioned.
  if (fabs(double(a.z)) > 0.7071067811865476)
  {
    float l = sqrtf(a.y * a.y + a.z * a.z);
    float inv = l > MATH_TINY_LENGTH ? 1 / l : 0;
    return Quat(0, -a.z * inv, a.y * inv, 0);
  }
  float l = sqrtf(a.x * a.x + a.y * a.y);
  float inv = l > MATH_TINY_LENGTH ? 1 / l : 0;
  return Quat(-a.y * inv, a.x * inv, 0, 0);
}

Quat fn_qinterp(const Quat &a, const Quat &b, float t)
{
  float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  // Almost equal quaternions are blended linearly, because sin(phi) below would be close to zero.
  // The result is not normalised again.
  if (d >= SLERP_LIMIT)
    return Quat(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t);
  if (d > -SLERP_LIMIT)
  {
    // A negative dot product means that B lies on the far side, so its negation, the same
    // rotation, gives the shorter path. At t = 1 the result is then -B.
    Quat bb = d < 0 ? Quat(-b.x, -b.y, -b.z, -b.w) : b;
    float phi = acosf(fabsf(d));
    float sp = sinf(phi);
    float ka = sinf((1 - t) * phi) / sp, kb = sinf(t * phi) / sp;
    return Quat(a.x * ka + bb.x * kb, a.y * ka + bb.y * kb, a.z * ka + bb.z * kb, a.w * ka + bb.w * kb);
  }
  // Nearly opposite quaternions are almost the same rotation, so this blends linearly from -A at t
  // = 0 to B at t = 1. Here A changes sign, whereas the branch above negates B.
  return Quat(t * (a.x + b.x) - a.x, t * (a.y + b.y) - a.y, t * (a.z + b.z) - a.z, t * (a.w + b.w) - a.w);
}

// Maps VAL from one range to another and clamps at both ends; the input range may run downwards.
// cvt(5, 0, 10, 0, 100) gives 50. With equal input bounds, VAL up to that bound gives OUTMIN and
// anything above it OUTMAX.
float fn_cvt(float val, float vmin, float vmax, float outmin, float outmax)
{
  if (vmin <= vmax)
  {
    if (val <= vmin)
      return outmin;
    if (val >= vmax)
      return outmax;
    float range = vmax - vmin;
    float f = range > MATH_TINY_LENGTH ? (val - vmin) / range : 0;
    return outmin + f * (outmax - outmin);
  }
  // With a descending range the roles swap, and the fraction is counted from VMAX. For cvt(2.5,
  // 10, 0, 0, 100) f is 0.25 and the result 100 + 0.25 * (0 - 100) = 75.
  if (val <= vmax)
    return outmax;
  if (val >= vmin)
    return outmin;
  float range = vmin - vmax;
  float f = range > MATH_TINY_LENGTH ? (val - vmax) / range : 0;
  return outmax + f * (outmin - outmax);
}

// Each pair holds a native and its argument count without `this`. The count has to match the
// number of arguments the native checks and reads.
template <class T>
void bind_overloads(Class<T> &cls, std::initializer_list<std::pair<SQNativeFunction, int>> list)
{
  for (const auto &o : list)
    cls.BindConstructorOverload(o.first, o.second);
}
} // namespace

namespace bindlorrow
{
Lorbind::Table create_tarsel_math_table(SQVM *vm)
{
  Class<Point2> p2(vm, "Point2");
  bind_overloads(p2, {{&ctor_zero<Point2>, 0}, {&ctor_floats<Point2, 2>, 2}});
  p2.BindVariable("x", &Point2::x).BindVariable("y", &Point2::y);
  p2.BindFunction("lengthSq", &p2_lengthSq).BindFunction("length", &p2_length).BindFunction("normalize", &p2_normalize);
  // The count includes `this`. In the mask x is an instance and n a number, so "xx|n" allows an
  // instance or a number as second operand. It does not tell classes apart, which is why the
  // natives still check the class themselves.
  p2.BindNative("_add", &op_add<Point2, 2>, 2, "xx")
    .BindNative("_sub", &op_sub<Point2, 2>, 2, "xx")
    .BindNative("_mul", &vec_mul<Point2, 2>, 2, "xx|n")
    .BindNative("_unm", &op_unm<Point2, 2>, 1, "x")
    .BindNative("_tostring", &p2_tostring);

  Class<Point3> p3(vm, "Point3");
  bind_overloads(p3, {{&ctor_zero<Point3>, 0}, {&ctor_floats<Point3, 3>, 3}});
  p3.BindVariable("x", &Point3::x).BindVariable("y", &Point3::y).BindVariable("z", &Point3::z);
  p3.BindFunction("lengthSq", &p3_lengthSq).BindFunction("length", &p3_length).BindFunction("normalize", &p3_normalize);
  p3.BindNative("_add", &op_add<Point3, 3>, 2, "xx")
    .BindNative("_sub", &op_sub<Point3, 3>, 2, "xx")
    .BindNative("_mul", &vec_mul<Point3, 3>, 2, "xx|n")
    .BindNative("_modulo", &p3_modulo, 2, "xx")
    .BindNative("_unm", &op_unm<Point3, 3>, 1, "x")
    .BindNative("_tostring", &p3_tostring);

  Class<DPoint3> dp3(vm, "DPoint3");
  bind_overloads(dp3, {{&ctor_zero<DPoint3>, 0}, {&dp3_ctor3, 3}});
  dp3.BindVariable("x", &DPoint3::x).BindVariable("y", &DPoint3::y).BindVariable("z", &DPoint3::z);
  dp3.BindFunction("lengthSq", &dp3_lengthSq).BindFunction("length", &dp3_length).BindFunction("normalize", &dp3_normalize);
  dp3.BindNative("_tostring", &dp3_tostring);

  Class<Point4> p4(vm, "Point4");
  bind_overloads(p4, {{&ctor_zero<Point4>, 0}, {&ctor_floats<Point4, 4>, 4}});
  p4.BindVariable("x", &Point4::x).BindVariable("y", &Point4::y).BindVariable("z", &Point4::z).BindVariable("w", &Point4::w);
  p4.BindFunction("lengthSq", &p4_lengthSq).BindFunction("length", &p4_length);
  p4.BindNative("_add", &op_add<Point4, 4>, 2, "xx")
    .BindNative("_sub", &op_sub<Point4, 4>, 2, "xx")
    .BindNative("_mul", &vec_mul<Point4, 4>, 2, "xx|n")
    .BindNative("_modulo", &p4_modulo, 2, "xx")
    .BindNative("_unm", &op_unm<Point4, 4>, 1, "x")
    .BindNative("_tostring", &p4_tostring);

  Class<TMatrix> tm(vm, "TMatrix");
  bind_overloads(tm, {{&tm_ctor0, 0}, {&tm_ctor1, 1}});
  tm.BindFunction("orthonormalize", &tm_orthonormalize);
  // The count -3 means at least three, which admits both the Point3 form and the separate
  // components of tm_setcol. "_set" and "setcol" share one native, so m[i] = p and m.setcol(i, p)
  // behave alike.
  tm.BindNative("_mul", &tm_op_mul, 2, "xx|n")
    .BindNative("_add", &tm_op_addsub<1>, 2, "xx")
    .BindNative("_sub", &tm_op_addsub<-1>, 2, "xx")
    .BindNative("_modulo", &tm_op_modulo, 2, "xx")
    .BindNative("_set", &tm_setcol, -3, "xnx|n")
    .BindNative("setcol", &tm_setcol, -3, "xnx|n")
    .BindNative("_unm", &tm_op_unm, 1, "x");
  tm.BindFunction("inverse", &tm_inverse, FunctionKind::ObjectFirst);
  // Only `this` is covered by the mask, so any key type reaches tm_getcol, which answers
  // unsuitable ones as missing.
  tm.BindNative("_get", &tm_getcol, 2, "x").BindNative("getcol", &tm_getcol, 2, "x").BindNative("_tostring", &tm_tostring);

  Class<Quat> q(vm, "Quat");
  bind_overloads(q, {{&quat_ctor0, 0}, {&quat_ctor4, 4}, {&quat_ctor1, 1}});
  q.BindVariable("x", &Quat::x).BindVariable("y", &Quat::y).BindVariable("z", &Quat::z).BindVariable("w", &Quat::w);
  q.BindNative("_mul", &quat_op_mul, 2, "xx|n").BindNative("_unm", &quat_op_unm, 1, "x");
  // quat_normalize takes a const reference and returns a value, so scripts have to use the result;
  // the object itself keeps its length.
  q.BindFunction("normalize", &quat_normalize).BindNative("_tostring", &quat_tostring);

  Class<IPoint2> ip2(vm, "IPoint2");
  bind_overloads(ip2, {{&ctor_zero<IPoint2>, 0}, {&ctor_ints<IPoint2, 2>, 2}});
  ip2.BindVariable("x", &IPoint2::x).BindVariable("y", &IPoint2::y);
  ip2.BindNative("_add", &iop_add<IPoint2, 2>, 2, "xx")
    .BindNative("_sub", &iop_sub<IPoint2, 2>, 2, "xx")
    .BindNative("_unm", &iop_unm<IPoint2, 2>, 1, "x")
    .BindNative("_tostring", &ip2_tostring);

  Class<IPoint3> ip3(vm, "IPoint3");
  bind_overloads(ip3, {{&ctor_zero<IPoint3>, 0}, {&ctor_ints<IPoint3, 3>, 3}});
  ip3.BindVariable("x", &IPoint3::x).BindVariable("y", &IPoint3::y).BindVariable("z", &IPoint3::z);
  ip3.BindNative("_add", &iop_add<IPoint3, 3>, 2, "xx")
    .BindNative("_sub", &iop_sub<IPoint3, 3>, 2, "xx")
    .BindNative("_unm", &iop_unm<IPoint3, 3>, 1, "x")
    .BindNative("_tostring", &ip3_tostring);

  Class<E3DCOLOR> e3d(vm, "E3DCOLOR");
  bind_overloads(e3d, {{&ctor_zero<E3DCOLOR>, 0}, {&e3d_ctor1, 1}, {&e3d_ctor4, 4}});
  // channels address their byte of the little-endian word: b 0, g 1, r 2, a 3
  e3d.BindVariable<uint8_t>("r", 2).BindVariable<uint8_t>("g", 1).BindVariable<uint8_t>("b", 0).BindVariable<uint8_t>("a", 3);
  // This is the packed word whose bytes the four channels address, so a write to a channel shows
  // in u and the other way round.
  e3d.BindVariable("u", &E3DCOLOR::u);

  Class<Color3> c3(vm, "Color3");
  bind_overloads(c3, {{&ctor_zero<Color3>, 0}, {&ctor_floats<Color3, 3>, 3}});
  c3.BindVariable("r", &Color3::r).BindVariable("g", &Color3::g).BindVariable("b", &Color3::b);
  c3.BindNative("_add", &op_add<Color3, 3>, 2, "xx")
    .BindNative("_sub", &op_sub<Color3, 3>, 2, "xx")
    .BindNative("_mul", &color_mul<Color3, 3>, 2, "xx|n")
    .BindNative("set", &color_set<Color3, 3>, 4, "xnnn")
    .BindNative("_tostring", &c3_tostring);

  Class<Color4> c4(vm, "Color4");
  // Color4 takes three or four numbers, with the count telling them apart; the three-number form
  // fills in the alpha.
  bind_overloads(c4, {{&ctor_zero<Color4>, 0}, {&color4_ctor3, 3}, {&ctor_floats<Color4, 4>, 4}});
  c4.BindVariable("r", &Color4::r).BindVariable("g", &Color4::g).BindVariable("b", &Color4::b).BindVariable("a", &Color4::a);
  c4.BindNative("_add", &op_add<Color4, 4>, 2, "xx")
    .BindNative("_sub", &op_sub<Color4, 4>, 2, "xx")
    .BindNative("_mul", &color_mul<Color4, 4>, 2, "xx|n")
    .BindNative("set", &color_set<Color4, 4>, 5, "xnnnn")
    .BindNative("_tostring", &c4_tostring);

  // The functions and classes are gathered in one new table, which is returned to the caller;
  // nothing here registers it under a module name.
  Lorbind::Table mod(vm);
  mod.BindFunction("matrix_to_euler", &fn_matrix_to_euler)
    .BindFunction("euler_to_quat", &fn_euler_to_quat)
    .BindFunction("dir_to_quat", &fn_dir_to_quat)
    .BindFunction("quat_to_euler", &fn_quat_to_euler)
    .BindFunction("quat_to_matrix", &fn_quat_to_matrix)
    .BindFunction("quat_rotation_arc", &fn_quat_rotation_arc)
    .BindFunction("qinterp", &fn_qinterp)
    .BindFunction("cvt", &fn_cvt)
    .BindFunction("make_tm_quat", &fn_make_tm_quat)
    .BindFunction("make_tm_axis", &fn_make_tm_axis);
  mod.SetSlot("Point2", p2)
    .SetSlot("Point3", p3)
    .SetSlot("Point4", p4)
    .SetSlot("TMatrix", tm)
    .SetSlot("IPoint2", ip2)
    .SetSlot("IPoint3", ip3)
    .SetSlot("DPoint3", dp3)
    .SetSlot("E3DCOLOR", e3d)
    .SetSlot("Color3", c3)
    .SetSlot("Color4", c4)
    .SetSlot("Quat", q);
  return mod;
}
} // namespace bindlorrow
