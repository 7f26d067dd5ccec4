// Classic math classes. Every instance owns one value block; every `this` and class
// operand is tested with its class's type tag and must carry a value, else the call
// fails with "Incorrect function argument".
#include "gameLibs/lorrow/bindLorrow/sqBindMath.h"
#include "gameLibs/lorrow/bindLorrow/sqBindMathPrivate.h"

#include "gameLibs/lorrow/bindLorrow/boundVar.h"
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include "gameLibs/lorrow/bindLorrow/bellTables.h"
#include "gameLibs/lorrow/bindLorrow/nativeAdapters.h"

#include "engine2/base/fatalError.h"
#include "engine2/base/timeUtil.h"
#include "engine2/math/color.h"
#include "engine2/math/matrixOps.h"
#include "engine2/math/point3.h"
#include "engine2/math/tmatrix.h"

#include <math.h>
#include <stddef.h>
#include <string.h>
#include <vector>

namespace
{
// A quarter of the range leaves headroom for arithmetic on the empty box: its width is
// -EMPTY_BOX_LIMIT - EMPTY_BOX_LIMIT, about -1.7e38, which is still finite, and the sum in
// center() cancels to 0.
constexpr float EMPTY_BOX_LIMIT = 8.5070587e37f; // a quarter of the largest finite float

// The value types; their member functions are what the scripts' methods call.
struct CPoint2
{
  float x, y;
  void normalize();
  float length() const;
  float lengthSq() const { return x * x + y * y; }
};
struct CPoint3
{
  float x, y, z;
  void normalize();
  float length() const;
  float lengthSq() const { return x * x + y * y + z * z; }
};
struct CColor3
{
  float r, g, b;
};
struct CColor4
{
  float r, g, b, a;
};
struct CMatrix
{
  // Four columns of three floats, indexed m[column][component]. Columns 0 to 2 are the images of
  // the axes and column 3 is the translation. push_floats, arg_floats and from_engine treat the
  // twelve floats as one contiguous run in this order.
  float m[4][3];
  void identity();
  // The column inside the value, null for an index outside 0..3.
  const CPoint3 *column(int i) const;
};
struct CSphere
{
  // The centre must stay the first field: a Point3 view of it carries the address of c, and
  // sphere_block_of takes that same address for the start of the sphere value.
  CPoint3 c;
  float r, r2;
};
struct CBox2
{
  // lim0 is the low corner and lim1 the high one, so top() is the smaller y. Nothing sorts the
  // corners; a box with lim0 above lim1 on either axis counts as empty.
  CPoint2 lim0, lim1;
  void setempty();
  bool isempty() const;
  float left() const { return lim0.x; }
  float right() const { return lim1.x; }
  float top() const { return lim0.y; }
  float bottom() const { return lim1.y; }
  CPoint2 center() const { return {(lim0.x + lim1.x) * 0.5f, (lim0.y + lim1.y) * 0.5f}; }
  CPoint2 width() const { return {lim1.x - lim0.x, lim1.y - lim0.y}; }
  CPoint2 rightTop() const { return {lim1.x, lim0.y}; }
  CPoint2 leftBottom() const { return {lim0.x, lim1.y}; }
  const CPoint2 &getMin() const { return lim0; }
  const CPoint2 &getMax() const { return lim1; }
  void inflate(float d);
  void scale(float k);
  void makebox(const CPoint2 &p, float size);
};

// Per-class identity for the bindings. The address of tag is unique to each specialization and
// serves both as the script type tag and as the key in the VM's class table; the value of the char
// is never read.
template <class T>
struct Traits;
#define CLASSIC_TRAITS(T, NAME) \
  template <> \
  struct Traits<T> \
  { \
    static inline char tag; \
    static constexpr const char *name = NAME; \
  };
CLASSIC_TRAITS(CPoint2, "Point2")
CLASSIC_TRAITS(CPoint3, "Point3")
CLASSIC_TRAITS(CColor3, "Color3")
CLASSIC_TRAITS(CColor4, "Color4")
CLASSIC_TRAITS(CMatrix, "TMatrix")
CLASSIC_TRAITS(CSphere, "BSphere3")
CLASSIC_TRAITS(CBox2, "BBox2")
#undef CLASSIC_TRAITS

template <class T>
SQUserPointer tag_of()
{
  return &Traits<T>::tag;
}

// sq_throwerror records the message and returns the error code, so a native has to return this
// result at once for the script to see the failure.
SQInteger bad_arg(SQVM *v) { return sq_throwerror(v, "Incorrect function argument"); }

// A sphere's value is shared with the Point3 views of its centre: the block lives while any holds it.
struct SphereBlock
{
  // One share for the sphere instance itself plus one for each live view of its centre.
  int holders;
  CSphere value;
};

// Steps back from the address of the value to the start of its block. It accepts a pointer to the
// sphere or to its centre, as both lie at offset 0 of value; any pointer not from a SphereBlock
// would give a bogus header.
SphereBlock *sphere_block_of(void *centre)
{
  return reinterpret_cast<SphereBlock *>(static_cast<char *>(centre) - offsetof(SphereBlock, value));
}

SQInteger release_sphere_holder(SQUserPointer p, SQInteger)
{
  // Hook of both the sphere and its centre views, whichever goes last frees the block. For
  // example, reading s.c raises holders from 1 to 2, dropping s leaves 1 with the view still
  // usable, and dropping the view reaches 0.
  SphereBlock *b = sphere_block_of(p);
  if (--b->holders == 0)
    delete b;
  return 0;
}

template <class T>
SQInteger release_value(SQUserPointer p, SQInteger)
{
  // A sphere pointer lies inside a SphereBlock, past the holders count, so it was not itself
  // returned by new and must not be passed to delete; it gives up its share instead.
  if constexpr (std::is_same_v<T, CSphere>)
    return p ? release_sphere_holder(p, 0) : 0;
  else
    delete static_cast<T *>(p);
  return 0;
}

// Borrowed pointer to the value of the instance at idx, or null when the slot is not an instance,
// has another type tag or carries no value. Null is an ordinary answer here: the operators probe
// one operand type after another with it.
template <class T>
T *arg(SQVM *v, SQInteger idx)
{
  SQUserPointer p = nullptr;
  if (sq_gettype(v, idx) != OT_INSTANCE || SQ_FAILED(sq_getinstanceup(v, idx, &p, tag_of<T>())))
  {
    // A tag mismatch leaves an error in the VM. It is cleared because the caller may go on to try
    // another type and succeed.
    sq_reseterror(v);
    return nullptr;
  }
  return static_cast<T *>(p);
}

// Integers and floats carry the numeric flag in their type; booleans, strings and null do not, so
// they are refused.
bool is_number(SQVM *v, SQInteger idx) { return (sq_gettype(v, idx) & SQOBJECT_NUMERIC) != 0; }

float read_float(SQVM *v, SQInteger idx)
{
  // The zero is what remains when the slot cannot be read as a number. Callers that must refuse
  // such an operand test is_number first.
  SQFloat f = 0;
  sq_getfloat(v, idx, &f);
  return f;
}

// Attaches a new value to `this`, releasing one attached before.
template <class T>
void attach(SQVM *v, const T &val)
{
  // The null tag asks for the pointer whatever class it was attached as.
  SQUserPointer old = nullptr;
  if (SQ_SUCCEEDED(sq_getinstanceup(v, 1, &old, nullptr)) && old)
  {
    // the old value goes by its own hook (a sphere's centre view holds a share, not a block)
    SQReleaseHook hook = sq_getreleasehook(v, 1);
    // The instance is stripped of both pointer and hook before the hook runs, so it never refers
    // to a value that has been released and the hook cannot run a second time for it.
    sq_setinstanceup(v, 1, nullptr);
    sq_setreleasehook(v, 1, nullptr);
    if (hook)
      hook(old, 0);
  }
  if constexpr (std::is_same_v<T, CSphere>)
  {
    // The block starts with one holder, this instance. The instance is given the address of the
    // value rather than of the block, so arg<CSphere> works as for the other classes.
    auto *b = new SphereBlock{1, val};
    sq_setinstanceup(v, 1, &b->value);
  }
  else
    sq_setinstanceup(v, 1, new T(val));
  sq_setreleasehook(v, 1, &release_value<T>);
}

// The count includes `this`, so Point2(1, 2, 3) reports 4. This is a fatal error of the host, not
// a script error, and it does not return.
[[noreturn]] void bad_count(SQInteger n) { SK_FATAL("Invalid param count %d", int(n)); }

// A new instance of T holding VAL, through the class's own default constructor.
template <class T>
SQInteger push_copy(SQVM *v, const T &val)
{
  // Remembered so that each failing exit can drop whatever has been pushed by then.
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, LorrowVM::GetClassTable().GetObjectHandle());
  sq_pushinteger(v, SQInteger(uintptr_t(tag_of<T>())));
  if (SQ_FAILED(sq_get(v, -2)))
  {
    sq_settop(v, top);
    return 0;
  }
  // The root table stands in as `this` for the call, which is why one parameter is counted.
  // Calling a class creates an instance and runs its constructor.
  sq_pushroottable(v);
  if (SQ_FAILED(sq_call(v, 1, SQTrue, SQTrue)))
  {
    sq_settop(v, top);
    return 0;
  }
  // The stack now holds the class table, the class and the instance. Removing the second from the
  // top twice leaves only the instance.
  sq_remove(v, -2);
  sq_remove(v, -2);
  T *p = arg<T>(v, -1);
  if (!p)
  {
    sq_settop(v, top);
    return 0;
  }
  *p = val;
  return 1;
}

float len2(const CPoint2 &p) { return sqrtf(p.x * p.x + p.y * p.y); }
float len3(const CPoint3 &p) { return sqrtf(p.x * p.x + p.y * p.y + p.z * p.z); }
// Dividing by a length near zero would blow up, so a vector no longer than MATH_TINY_LENGTH
// becomes zero instead. (3, 4) has length 5 and gives (0.6, 0.8).
CPoint2 norm2(CPoint2 p)
{
  float l = len2(p);
  return l > MATH_TINY_LENGTH ? CPoint2{p.x / l, p.y / l} : CPoint2{0, 0};
}
CPoint3 norm3(CPoint3 p)
{
  float l = len3(p);
  return l > MATH_TINY_LENGTH ? CPoint3{p.x / l, p.y / l, p.z / l} : CPoint3{0, 0, 0};
}

CPoint3 col(const CMatrix &m, int i) { return {m.m[i][0], m.m[i][1], m.m[i][2]}; }
void set_col(CMatrix &m, int i, const CPoint3 &p)
{
  m.m[i][0] = p.x;
  m.m[i][1] = p.y;
  m.m[i][2] = p.z;
}
// Applies only the three axis columns, each weighted by one component of p. Use it for directions;
// transform adds the translation for positions.
CPoint3 rotate(const CMatrix &m, const CPoint3 &p)
{
  return {m.m[0][0] * p.x + m.m[1][0] * p.y + m.m[2][0] * p.z, m.m[0][1] * p.x + m.m[1][1] * p.y + m.m[2][1] * p.z,
    m.m[0][2] * p.x + m.m[1][2] * p.y + m.m[2][2] * p.z};
}
CPoint3 transform(const CMatrix &m, const CPoint3 &p)
{
  CPoint3 r = rotate(m, p);
  return {r.x + m.m[3][0], r.y + m.m[3][1], r.z + m.m[3][2]};
}
CMatrix identity() { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}}; }
// The result applies b first and then a. The axis columns of b are directions and are only
// rotated, while its translation is a position and is fully transformed: with a moving by (1, 0,
// 0) and b by (0, 2, 0), column 3 becomes (1, 2, 0).
CMatrix product(const CMatrix &a, const CMatrix &b)
{
  CMatrix r;
  for (int j = 0; j < 3; j++)
    set_col(r, j, rotate(a, col(b, j)));
  set_col(r, 3, transform(a, col(b, 3)));
  return r;
}
CMatrix inverse(const CMatrix &m)
{
  CPoint3 a = col(m, 0), b = col(m, 1), c = col(m, 2), t = col(m, 3);
  auto cross = [](const CPoint3 &p, const CPoint3 &q) {
    return CPoint3{p.y * q.z - p.z * q.y, p.z * q.x - p.x * q.z, p.x * q.y - p.y * q.x};
  };
  // The cross products of the columns are the rows of the inverse, still multiplied by the
  // determinant, and the determinant is a dotted with the first of them. For a uniform scale of 2,
  // r0 is (4, 0, 0), the determinant is 8 and the diagonal becomes 0.5.
  CPoint3 r0 = cross(b, c), r1 = cross(c, a), r2 = cross(a, b);
  float k = 1.f / (a.x * r0.x + a.y * r0.y + a.z * r0.z); // no zero test
  CMatrix r;
  const float *rows[3] = {&r0.x, &r1.x, &r2.x};
  for (int cl = 0; cl < 3; cl++)
    for (int row = 0; row < 3; row++)
      r.m[cl][row] = rows[row][cl] * k;
  // The inverse translation is the old one taken through the inverted axes and negated, so the
  // inverted axes must be complete first. With scale 2 and translation (6, 0, 0) it is (-3, 0, 0).
  CPoint3 it = rotate(r, t);
  set_col(r, 3, {-it.x, -it.y, -it.z});
  return r;
}

// ---- Point2 ----
SQInteger p2_ctor(SQVM *v)
{
  // The count includes `this`: 1 is the zero vector, 2 a copy and 3 the two coordinates. The other
  // constructors count in the same way.
  SQInteger n = sq_gettop(v);
  if (n == 1)
    attach(v, CPoint2{0, 0});
  else if (n == 2)
  {
    CPoint2 *o = arg<CPoint2>(v, 2);
    if (!o)
      return bad_arg(v);
    attach(v, *o);
  }
  else if (n == 3)
    attach(v, CPoint2{read_float(v, 2), read_float(v, 3)});
  else
    bad_count(n);
  return 0;
}

template <class T, int SIGN>
SQInteger vec_addsub(SQVM *v)
{
  T *a = arg<T>(v, 1), *b = arg<T>(v, 2);
  if (!a || !b)
    return bad_arg(v);
  T r = *a;
  float *rf = &r.x;
  const float *af = &a->x, *bf = &b->x;
  // The vector is walked as a packed array of floats, its length taken from sizeof. A field of
  // another type in CPoint2 or CPoint3 would break this loop and those of vec_mul, vec_unm and
  // vec_eq.
  for (size_t i = 0; i < sizeof(T) / sizeof(float); i++)
    rf[i] = af[i] + SIGN * bf[i];
  return push_copy(v, r);
}

template <class T>
SQInteger vec_mul(SQVM *v)
{
  T *a = arg<T>(v, 1);
  if (!a)
    return bad_arg(v);
  constexpr size_t N = sizeof(T) / sizeof(float);
  const float *af = reinterpret_cast<const float *>(a);
  // The operand's type selects the operation: a vector gives the dot product as a number, a number
  // gives a scaled copy. (1, 2, 3) * (4, 5, 6) is 32, while (1, 2, 3) * 2 is (2, 4, 6).
  if (T *b = arg<T>(v, 2))
  {
    const float *bf = reinterpret_cast<const float *>(b);
    float d = 0;
    for (size_t i = 0; i < N; i++)
      d += af[i] * bf[i];
    sq_pushfloat(v, d);
    return 1;
  }
  if (!is_number(v, 2))
    return bad_arg(v);
  float s = read_float(v, 2);
  T r = *a;
  float *rf = reinterpret_cast<float *>(&r);
  for (size_t i = 0; i < N; i++)
    rf[i] = af[i] * s;
  return push_copy(v, r);
}

template <class T>
SQInteger vec_unm(SQVM *v)
{
  T *a = arg<T>(v, 1);
  if (!a)
    return bad_arg(v);
  T r = *a;
  float *rf = reinterpret_cast<float *>(&r);
  for (size_t i = 0; i < sizeof(T) / sizeof(float); i++)
    rf[i] = -rf[i];
  return push_copy(v, r);
}

template <class T>
SQInteger vec_eq(SQVM *v)
{
  T *a = arg<T>(v, 1), *b = arg<T>(v, 2);
  if (!a || !b)
    return bad_arg(v);
  // Identical bytes are equal at once, even if they hold NaN. Otherwise the components are
  // compared as floats, which makes 0 and -0 equal although their bytes differ.
  sq_pushbool(
    v, memcmp(a, b, sizeof(T)) == 0 || [&] {
      const float *af = reinterpret_cast<const float *>(a), *bf = reinterpret_cast<const float *>(b);
      for (size_t i = 0; i < sizeof(T) / sizeof(float); i++)
        if (!(af[i] == bf[i]))
          return false;
      return true;
    }());
  return 1;
}

// Returns a normalized copy and leaves `this` alone; the script method normalize changes the
// instance in place.
SQInteger p2_norm(SQVM *v)
{
  CPoint2 *a = arg<CPoint2>(v, 1);
  return a ? push_copy(v, norm2(*a)) : bad_arg(v);
}
void CPoint2::normalize() { *this = norm2(*this); }
float CPoint2::length() const { return len2(*this); }
SQInteger p2_set(SQVM *v)
{
  CPoint2 *a = arg<CPoint2>(v, 1);
  if (!a)
    return bad_arg(v);
  SQInteger n = sq_gettop(v);
  if (n == 2)
  {
    CPoint2 *o = arg<CPoint2>(v, 2);
    if (!o)
      return bad_arg(v);
    *a = *o;
  }
  else if (n == 3)
    *a = {read_float(v, 2), read_float(v, 3)};
  else
    bad_count(n);
  return 0;
}

// ---- Point3 ----
SQInteger p3_ctor(SQVM *v)
{
  SQInteger n = sq_gettop(v);
  if (n == 1)
    attach(v, CPoint3{0, 0, 0});
  else if (n == 2)
  {
    CPoint3 *o = arg<CPoint3>(v, 2);
    if (!o)
      return bad_arg(v);
    attach(v, *o);
  }
  else if (n == 4)
    attach(v, CPoint3{read_float(v, 2), read_float(v, 3), read_float(v, 4)});
  else
    bad_count(n);
  return 0;
}
SQInteger p3_modulo(SQVM *v)
{
  CPoint3 *a = arg<CPoint3>(v, 1), *b = arg<CPoint3>(v, 2);
  if (!a || !b)
    return bad_arg(v);
  // The % operator is the cross product, so the order of operands matters: (1, 0, 0) % (0, 1, 0)
  // is (0, 0, 1), and swapping them flips the sign.
  return push_copy(v, CPoint3{a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x});
}
SQInteger p3_norm(SQVM *v)
{
  CPoint3 *a = arg<CPoint3>(v, 1);
  return a ? push_copy(v, norm3(*a)) : bad_arg(v);
}
void CPoint3::normalize() { *this = norm3(*this); }
float CPoint3::length() const { return len3(*this); }
// Writes into the existing value instead of attaching a new one. On a Point3 read from a sphere's
// "c" this therefore moves the sphere's centre as well.
SQInteger p3_set(SQVM *v)
{
  CPoint3 *a = arg<CPoint3>(v, 1);
  if (!a)
    return bad_arg(v);
  SQInteger n = sq_gettop(v);
  if (n == 2)
  {
    CPoint3 *o = arg<CPoint3>(v, 2);
    if (!o)
      return bad_arg(v);
    *a = *o;
  }
  else if (n == 4)
    *a = {read_float(v, 2), read_float(v, 3), read_float(v, 4)};
  else
    bad_count(n);
  return 0;
}

// ---- colours ----
template <class T, int N>
SQInteger color_ctor(SQVM *v)
{
  SQInteger n = sq_gettop(v);
  T c;
  float *cf = reinterpret_cast<float *>(&c);
  // All components start at 1, which gives both the default colour and the alpha of a Color4 built
  // from three numbers: Color4(0.5, 0, 0) becomes (0.5, 0, 0, 1).
  for (int i = 0; i < N; i++)
    cf[i] = 1;
  if (n == 1)
    attach(v, c);
  else if (n == 2)
  {
    T *o = arg<T>(v, 2);
    if (!o)
      return bad_arg(v);
    attach(v, *o);
  }
  else if (n == 4 || (N == 4 && n == 5))
  {
    for (int i = 0; i < int(n) - 1; i++)
      cf[i] = read_float(v, 2 + i);
    attach(v, c);
  }
  else
    bad_count(n);
  return 0;
}

template <class T, int N>
SQInteger color_mul(SQVM *v)
{
  T *a = arg<T>(v, 1);
  if (!a)
    return bad_arg(v);
  T r = *a;
  float *rf = reinterpret_cast<float *>(&r);
  // Two colours multiply component by component, unlike the points, whose product is a dot
  // product. A number scales every component, alpha included.
  if (T *b = arg<T>(v, 2))
  {
    const float *bf = reinterpret_cast<const float *>(b);
    for (int i = 0; i < N; i++)
      rf[i] *= bf[i];
    return push_copy(v, r);
  }
  if (!is_number(v, 2))
    return bad_arg(v);
  float s = read_float(v, 2);
  for (int i = 0; i < N; i++)
    rf[i] *= s;
  return push_copy(v, r);
}

template <class T, int N, int SIGN>
SQInteger color_addsub(SQVM *v)
{
  T *a = arg<T>(v, 1), *b = arg<T>(v, 2);
  if (!a || !b)
    return bad_arg(v);
  T r = *a;
  float *rf = reinterpret_cast<float *>(&r);
  const float *bf = reinterpret_cast<const float *>(b);
  for (int i = 0; i < N; i++)
    rf[i] += SIGN * bf[i];
  return push_copy(v, r);
}

template <class T, int N>
SQInteger color_set(SQVM *v)
{
  T *a = arg<T>(v, 1);
  if (!a)
    return bad_arg(v);
  float *af = reinterpret_cast<float *>(a);
  SQInteger n = sq_gettop(v);
  // Each component is set on its own, and one whose argument is absent or not a number keeps its
  // value. set(0.5, null, 0.2) changes r and b and leaves g.
  for (int i = 0; i < N; i++)
    if (2 + i <= n && is_number(v, 2 + i))
      af[i] = read_float(v, 2 + i);
  return 0;
}

// ---- TMatrix ----
SQInteger tm_ctor(SQVM *v)
{
  SQInteger n = sq_gettop(v);
  if (n == 1)
    attach(v, identity());
  else if (n == 2)
  {
    CMatrix *o = arg<CMatrix>(v, 2);
    if (!o)
      return bad_arg(v);
    attach(v, *o);
  }
  else if (n == 5)
  {
    // The columns are gathered in a local matrix, so an operand that is not a Point3 ends the call
    // before anything is attached to `this`.
    CMatrix m;
    for (int i = 0; i < 4; i++)
    {
      CPoint3 *c = arg<CPoint3>(v, 2 + i);
      if (!c)
        return bad_arg(v);
      set_col(m, i, *c);
    }
    attach(v, m);
  }
  else
    bad_count(n);
  return 0;
}
void CMatrix::identity() { *this = ::identity(); }
// The cast needs CPoint3 to be exactly three packed floats. Bound as _get, the pointer is turned
// into a fresh Point3 by push_method_result, so changing a component of tm[0] does not change the
// matrix; assigning a whole column does.
const CPoint3 *CMatrix::column(int i) const { return i >= 0 && i <= 3 ? reinterpret_cast<const CPoint3 *>(m[i]) : nullptr; }
SQInteger tm_mul(SQVM *v)
{
  CMatrix *a = arg<CMatrix>(v, 1);
  if (!a)
    return bad_arg(v);
  // A Point3 is taken as a position and gets the translation too, a matrix gives the composed
  // transform, and a number scales all twelve elements, the translation among them.
  if (CPoint3 *p = arg<CPoint3>(v, 2))
    return push_copy(v, transform(*a, *p));
  if (CMatrix *b = arg<CMatrix>(v, 2))
    return push_copy(v, product(*a, *b));
  if (!is_number(v, 2))
    return bad_arg(v);
  float s = read_float(v, 2);
  CMatrix r = *a;
  for (auto &c : r.m)
    for (float &f : c)
      f *= s;
  return push_copy(v, r);
}
template <int SIGN>
SQInteger tm_addsub(SQVM *v)
{
  CMatrix *a = arg<CMatrix>(v, 1), *b = arg<CMatrix>(v, 2);
  if (!a || !b)
    return bad_arg(v);
  CMatrix r;
  for (int c = 0; c < 4; c++)
    for (int k = 0; k < 3; k++)
      r.m[c][k] = a->m[c][k] + SIGN * b->m[c][k];
  return push_copy(v, r);
}
SQInteger tm_modulo(SQVM *v)
{
  CMatrix *a = arg<CMatrix>(v, 1);
  if (!a)
    return bad_arg(v);
  // The counterpart of tm_mul without translation: a Point3 is treated as a direction, and a
  // product of matrices has its column 3 cleared.
  if (CPoint3 *p = arg<CPoint3>(v, 2))
    return push_copy(v, rotate(*a, *p));
  CMatrix *b = arg<CMatrix>(v, 2);
  if (!b)
    return bad_arg(v);
  CMatrix r = product(*a, *b);
  set_col(r, 3, {0, 0, 0});
  return push_copy(v, r);
}
// The column index must be a number from 0 to 3.
bool column_index(SQVM *v, int &i)
{
  if (!is_number(v, 2))
    return false;
  SQInteger n = 0;
  sq_getinteger(v, 2, &n);
  i = int(n);
  // The range is tested on the full integer, not on the narrowed i, since a large value could wrap
  // into 0..3 when cut down to an int. A fractional index is truncated, so 2.9 selects column 2.
  return n >= 0 && n <= 3;
}
SQInteger tm_setcol(SQVM *v)
{
  CMatrix *a = arg<CMatrix>(v, 1);
  int i;
  if (!a || !column_index(v, i))
    return bad_arg(v);
  SQInteger n = sq_gettop(v);
  // Serves both tm[i] = point, which arrives as `this`, index and value, and setcol(i, x, y, z),
  // which brings three numbers after the index.
  if (n == 3)
  {
    CPoint3 *p = arg<CPoint3>(v, 3);
    if (!p)
      return bad_arg(v);
    set_col(*a, i, *p);
  }
  else if (n >= 5)
    set_col(*a, i, {read_float(v, 3), read_float(v, 4), read_float(v, 5)});
  else
    return bad_arg(v);
  return 0;
}
SQInteger tm_inverse(SQVM *v)
{
  CMatrix *a = arg<CMatrix>(v, 1);
  return a ? push_copy(v, inverse(*a)) : bad_arg(v);
}

// ---- BSphere3 ----
SQInteger sphere_ctor(SQVM *v)
{
  SQInteger n = sq_gettop(v);
  // The default radius is -1, and r2 is -1 too. A squared radius from the three-argument form is
  // not negative, so that value sets the default sphere apart.
  if (n == 1)
    attach(v, CSphere{{0, 0, 0}, -1, -1});
  else if (n == 2)
  {
    CSphere *o = arg<CSphere>(v, 2);
    if (!o)
      return bad_arg(v);
    attach(v, *o);
  }
  else if (n == 3)
  {
    CPoint3 *c = arg<CPoint3>(v, 2);
    if (!c || !is_number(v, 3))
      return bad_arg(v);
    float r = read_float(v, 3);
    // The squared radius is stored beside the radius: 3 gives 9. The centre is copied, so later
    // changes to the Point3 passed in do not reach the sphere.
    attach(v, CSphere{*c, r, r * r});
  }
  else
    bad_count(n);
  return 0;
}

// "c" gives a Point3 view of the centre that shares (and keeps) the sphere's value.
SQInteger sphere_get(SQVM *v)
{
  const SQChar *key = nullptr;
  // Only "c" is handled here, because its instance needs a share of the block; the other names go
  // on to the general variable getter.
  if (SQ_SUCCEEDED(sq_getstring(v, 2, &key)) && strcmp(key, "c") == 0)
  {
    CSphere *s = arg<CSphere>(v, 1);
    if (!s)
      return bad_arg(v);
    SphereBlock *b = sphere_block_of(s);
    if (!LorrowVM::CreateNativeClassInstance(v, "Point3", &s->c, &release_sphere_holder))
      return sq_throwerror(v, "getVar(): Could not create instance: Point3");
    // The view's share is counted only after the instance exists, so a failed creation leaves the
    // count as it was. Without this share the view's release hook would take away the sphere's
    // own.
    b->holders++;
    return 1;
  }
  return getInstanceVarFunc(v);
}

// ---- BBox2 ----
CBox2 empty_box() { return {{EMPTY_BOX_LIMIT, EMPTY_BOX_LIMIT}, {-EMPTY_BOX_LIMIT, -EMPTY_BOX_LIMIT}}; }
// The comparison is strict, so a box shrunk to a point or a line is not empty. One inverted axis
// is enough to make it empty.
bool box_empty(const CBox2 &b) { return b.lim0.x > b.lim1.x || b.lim0.y > b.lim1.y; }
// The size is the full side of the square, not its half: centre (10, 10) with size 4 spans (8, 8)
// to (12, 12).
CBox2 square_box(const CPoint2 &p, float s) { return {{p.x - s / 2, p.y - s / 2}, {p.x + s / 2, p.y + s / 2}}; }

SQInteger box_ctor(SQVM *v)
{
  SQInteger n = sq_gettop(v);
  if (n == 1)
    attach(v, empty_box());
  else if (n == 2)
  {
    CBox2 *o = arg<CBox2>(v, 2);
    if (!o)
      return bad_arg(v);
    attach(v, *o);
  }
  else if (n == 3)
  {
    CPoint2 *p = arg<CPoint2>(v, 2);
    if (!p)
      return bad_arg(v);
    // Two points are taken as the low and high corners just as given. Otherwise the third slot
    // must hold a float, so BBox2(p, 4.0) builds a square while an integer 4 is refused; makebox
    // accepts either.
    if (CPoint2 *q = arg<CPoint2>(v, 3))
      attach(v, CBox2{*p, *q});
    else if (sq_gettype(v, 3) == OT_FLOAT)
      attach(v, square_box(*p, read_float(v, 3)));
    else
      return bad_arg(v);
  }
  else if (n == 5)
    attach(v, CBox2{{read_float(v, 2), read_float(v, 3)}, {read_float(v, 4), read_float(v, 5)}});
  else
  {
    bad_count(n);
  }
  return 0;
}

SQInteger box_add(SQVM *v)
{
  CBox2 *a = arg<CBox2>(v, 1);
  if (!a)
    return bad_arg(v);
  CBox2 r = *a;
  if (CBox2 *b = arg<CBox2>(v, 2))
  {
    // An empty operand is skipped, since its inverted limits could still widen the result: (5, 5)
    // to (3, 3) contains nothing, yet its corners would be merged like real ones.
    if (!box_empty(*b))
      r = {{fminf(r.lim0.x, b->lim0.x), fminf(r.lim0.y, b->lim0.y)}, {fmaxf(r.lim1.x, b->lim1.x), fmaxf(r.lim1.y, b->lim1.y)}};
  }
  else if (CPoint2 *p = arg<CPoint2>(v, 2))
    r = {{fminf(r.lim0.x, p->x), fminf(r.lim0.y, p->y)}, {fmaxf(r.lim1.x, p->x), fmaxf(r.lim1.y, p->y)}};
  else
    return 0;
  return push_copy(v, r);
}

void CBox2::setempty() { *this = empty_box(); }
bool CBox2::isempty() const { return box_empty(*this); }
// A negative d shrinks the box and may turn it inside out: (0, 0) to (2, 2) with -2 becomes (2, 2)
// to (0, 0), which isempty reports as empty.
void CBox2::inflate(float d) { *this = {{lim0.x - d, lim0.y - d}, {lim1.x + d, lim1.y + d}}; }
void CBox2::scale(float k)
{
  // Both corners move relative to the centre, which is therefore computed before they are
  // replaced. (0, 0) to (4, 2) scaled by 2 keeps its centre (2, 1) and becomes (-2, -1) to (6, 3).
  CPoint2 c = center();
  *this = {{(lim0.x - c.x) * k + c.x, (lim0.y - c.y) * k + c.y}, {(lim1.x - c.x) * k + c.x, (lim1.y - c.y) * k + c.y}};
}
void CBox2::makebox(const CPoint2 &p, float size) { *this = square_box(p, size); }

// ---- BezierSpline ----
struct SplineSegment
{
  float len, end, k1, k2, k3;
  CPoint3 p, b, c, d;
};
// The value of a BezierSpline. It owns segs, an array of count pieces in curve order with
// non-decreasing end; a curve without pieces has null segs, count 0 and len 0.
struct CSpline
{
  bool closed;
  float len; // script variable "len"
  SplineSegment *segs;
  int64_t count;
  // At distance S along the curve; (0, 0, 0) for a curve of fewer than two points.
  CPoint3 getPoint(float s) const;
  CPoint3 getDir(float s) const;
};
template <>
struct Traits<CSpline>
{
  static inline char tag;
  static constexpr const char *name = "BezierSpline";
};

SQInteger release_spline(SQUserPointer p, SQInteger)
{
  auto *sp = static_cast<CSpline *>(p);
  if (sp)
  {
    // CSpline has no destructor, so its array has to be freed here before the value.
    delete[] sp->segs;
    delete sp;
  }
  return 0;
}

CPoint3 operator+(const CPoint3 &a, const CPoint3 &b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
CPoint3 operator-(const CPoint3 &a, const CPoint3 &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
CPoint3 operator*(const CPoint3 &a, float k) { return {a.x * k, a.y * k, a.z * k}; }
float dot(const CPoint3 &a, const CPoint3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Arc length of the segment over [0, T]: three-point Gauss-Legendre quadrature of the speed.
float segment_length(const SplineSegment &s, float T)
{
  float bb = dot(s.b, s.b), bc = dot(s.b, s.c), cc = dot(s.c, s.c), bd = dot(s.b, s.d), cd = dot(s.c, s.d), dd = dot(s.d, s.d);
  float T2 = T * T, T3 = T2 * T, T4 = T3 * T, T5 = T4 * T, T6 = T5 * T;
  auto speed = [&](float u) {
    // The squared speed as a polynomial in u, where t = T * u. The factor T from this substitution
    // is already inside the root, so no scaling follows. A straight piece with b = (3, 0, 0) and T
    // = 1 has speed 3 at each sample, and the sum (15 + 24 + 15) / 18 gives 3.
    float q = T2 * bb + 4 * T3 * bc * u + T4 * (4 * cc + 6 * bd) * u * u + 12 * T5 * cd * u * u * u + 9 * T6 * dd * u * u * u * u;
    // Rounding can push a speed near zero slightly below it, and the root of a negative number
    // would be NaN.
    return q > 0 ? sqrtf(q) : 0.f;
  };
  return (5 * speed(0.11270166f) + 8 * speed(0.5f) + 5 * speed(0.88729835f)) / 18;
}

void build_segment(SplineSegment &s, const CPoint3 &prev, const CPoint3 &p0, const CPoint3 &p1, const CPoint3 &next)
{
  // A Catmull-Rom piece: it starts at p0, ends at p1 and has the tangents (p1 - prev) / 2 and
  // (next - p0) / 2 there. The next piece begins with the same tangent, so the curve joins
  // smoothly.
  s.p = p0;
  s.b = (p1 - prev) * 0.5f;
  s.c = prev - p0 * 2.5f + p1 * 2.f - next * 0.5f;
  s.d = (p0 - p1) * 1.5f + (next - prev) * 0.5f;
  float L = segment_length(s, 1), l1 = segment_length(s, 1.f / 3), l2 = segment_length(s, 2.f / 3);
  s.len = L;
  // Coinciding points give no usable distances to fit, so the piece collapses to p0 with all
  // coefficients zero and adds nothing to the length of the curve.
  if (L < 1e-6f)
  {
    s.len = s.k1 = s.k2 = s.k3 = 0;
    s.b = s.c = s.d = CPoint3{0, 0, 0};
    return;
  }
  // the cubic without constant term through (l1, 1/3), (l2, 2/3), (L, 1), by Cramer's rule
  double x[3] = {l1, l2, L}, y[3] = {1.0 / 3, 2.0 / 3, 1};
  double m[3][3];
  for (int i = 0; i < 3; i++)
  {
    m[i][0] = x[i];
    m[i][1] = x[i] * x[i];
    m[i][2] = x[i] * x[i] * x[i];
  }
  auto det3 = [](double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  // The fit maps distance back to t so that equal steps in distance move about equally far. At
  // uniform speed it reduces to k1 = 1 / L with k2 and k3 zero. If the determinant is zero the
  // coefficients stay 0 and the piece yields t = 0.
  double d = det3(m);
  float k[3] = {0, 0, 0};
  if (d != 0)
    for (int c = 0; c < 3; c++)
    {
      double mc[3][3];
      memcpy(mc, m, sizeof(m));
      for (int i = 0; i < 3; i++)
        mc[i][c] = y[i];
      k[c] = float(det3(mc) / d);
    }
  s.k1 = k[0];
  s.k2 = k[1];
  s.k3 = k[2];
}

void build_spline(CSpline &sp, const std::vector<CPoint3> &P, bool closedFlag)
{
  int64_t n = int64_t(P.size());
  if (n < 2)
    return;
  // Two points cannot form a loop, so the closed flag is ignored for them. Three points give two
  // pieces when open and three when closed.
  bool closed = closedFlag && n != 2;
  sp.closed = closed;
  sp.count = n - 1 + (closed ? 1 : 0);
  sp.segs = new SplineSegment[size_t(sp.count)]();
  for (int64_t i = 0; i < n - 1; i++)
  {
    // Each piece needs a neighbour on both sides. At the ends a closed curve wraps round to the
    // other end, while an open one repeats its own end point.
    const CPoint3 &prev = i == 0 ? (closed ? P[size_t(n - 1)] : P[0]) : P[size_t(i - 1)];
    const CPoint3 &next = i + 2 < n ? P[size_t(i + 2)] : (closed ? P[0] : P[size_t(n - 1)]);
    build_segment(sp.segs[i], prev, P[size_t(i)], P[size_t(i + 1)], next);
  }
  if (closed)
    build_segment(sp.segs[n - 1], P[size_t(n - 2)], P[size_t(n - 1)], P[0], P[1]);
  float end = 0;
  for (int64_t i = 0; i < sp.count; i++)
    sp.segs[i].end = end += sp.segs[i].len;
  sp.len = end;
}

SQInteger spline_ctor(SQVM *v)
{
  SQInteger n = sq_gettop(v);
  if (n < 2 || sq_gettype(v, 2) != OT_ARRAY)
    return bad_arg(v);
  bool closed = false;
  if (n == 3)
  {
    SQBool b = SQFalse;
    sq_tobool(v, 3, &b);
    closed = b != SQFalse;
  }
  // The points are copied out and checked before `this` is touched, so a bad element leaves the
  // curve it already had.
  std::vector<CPoint3> pts(size_t(sq_getsize(v, 2)));
  for (size_t i = 0; i < pts.size(); i++)
  {
    sq_pushinteger(v, SQInteger(i));
    if (SQ_FAILED(sq_get(v, 2)))
      return bad_arg(v);
    CPoint3 *p = arg<CPoint3>(v, -1);
    // The pointer outlives the pop because the array still holds the instance.
    sq_poptop(v);
    if (!p)
      return bad_arg(v); // only an array of Point3 instances
    pts[i] = *p;
  }
  auto *sp = new CSpline{};
  build_spline(*sp, pts, closed);
  SQUserPointer old = nullptr;
  if (SQ_SUCCEEDED(sq_getinstanceup(v, 1, &old, nullptr)) && old)
  {
    SQReleaseHook hook = sq_getreleasehook(v, 1);
    sq_setinstanceup(v, 1, nullptr);
    if (hook)
      hook(old, 0);
  }
  sq_setinstanceup(v, 1, sp);
  sq_setreleasehook(v, 1, &release_spline);
  return 0;
}

// Without arguments the instance gets a curve of no pieces, whose len is 0 and whose getPoint and
// getDir return zero vectors; with arguments the work goes to spline_ctor.
SQInteger spline_default_ctor(SQVM *v)
{
  if (sq_gettop(v) == 1)
  {
    sq_setinstanceup(v, 1, new CSpline{});
    sq_setreleasehook(v, 1, &release_spline);
    return 0;
  }
  return spline_ctor(v);
}

// Segment and parameter of distance S; false for a curve without segments.
bool spline_place(const CSpline &sp, float s, const SplineSegment *&seg, float &t)
{
  if (sp.count < 1)
    return false;
  int64_t K = sp.count - 1;
  int64_t idx = 0;
  float l = s;
  // Distances up to the end of the first piece, negative ones included, belong to piece 0, and
  // those from the end of the last but one onwards belong to the last. What remains for the search
  // lies strictly between, so mid - 1 below is a valid index.
  if (sp.count == 1 || s <= sp.segs[0].end)
    idx = 0;
  else if (s >= sp.segs[K - 1].end)
  {
    idx = K;
    l = s - sp.segs[K - 1].end;
  }
  else
  {
    int64_t lo = 0, hi = K;
    for (;;)
    {
      int64_t mid = (lo + hi) / 2;
      // An ordinary distance is found by the tests below. This exit ends the loop for NaN, for
      // which both comparisons fail and lo climbs until it meets mid.
      if (lo == mid)
      {
        idx = mid;
        break;
      }
      if (s <= sp.segs[mid].end)
      {
        if (s >= sp.segs[mid - 1].end)
        {
          idx = mid;
          break;
        }
        hi = mid;
      }
      else
        lo = mid;
    }
    // Distance from the start of the piece, which lies at end - len. With lengths 2, 3, 5 and 4, s
    // = 6 falls in piece 2, whose end is 10, so l = 6 + 5 - 10 = 1.
    l = s + sp.segs[idx].len - sp.segs[idx].end;
  }
  seg = &sp.segs[idx];
  t = l * (seg->k1 + l * (seg->k2 + l * seg->k3));
  // The fitted cubic can stray a little outside 0..1, and s may lie before or beyond the curve;
  // clamping keeps the result on the piece, so such distances give the curve's end points.
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  return true;
}

CPoint3 CSpline::getPoint(float s) const
{
  const SplineSegment *g = nullptr;
  float t = 0;
  if (!spline_place(*this, s, g, t))
    return {0, 0, 0};
  return ((g->d * t + g->c) * t + g->b) * t + g->p;
}
CPoint3 CSpline::getDir(float s) const
{
  const SplineSegment *g = nullptr;
  float t = 0;
  if (!spline_place(*this, s, g, t))
    return {0, 0, 0};
  // The derivative of the cubic in t. It is not normalized, so its length depends on the spacing
  // of the points.
  return (g->d * (3 * t) + g->c * 2.f) * t + g->b;
}

// ---- the "math" table ----
uint32_t g_seed = 1233453241u;
uint32_t next_seed() { return g_seed = g_seed * 1103515245u + 12345u; }

float norm_s_ang(float a)
{
  // fmodf keeps the sign of a and leaves less than one full turn, so a single correction brings
  // the result into -pi..pi. An angle of 4 becomes about -2.283 and -4 about 2.283.
  float x = fmodf(a, 6.2831855f);
  if (x > 3.1415927f)
    return x - 6.2831855f;
  if (x < -3.1415927f)
    return x + 6.2831855f;
  return x;
}
// Takes bits 16 to 30, as the low bits of such a generator repeat after short periods. The largest
// value is 32767 / 32768, so 1 is not reached.
float frnd() { return float((next_seed() >> 16) & 0x7FFF) / 32768.f; }
// The same fifteen bits as in frnd, doubled by the shorter shift and moved down by one: the range
// runs from -1 to just below 1.
float srnd() { return (float((next_seed() >> 15) & 0xFFFE) - 32768.f) / 32768.f; }
int rnd() { return int((next_seed() >> 16) & 0x7FFF); }
void randomize() { g_seed = getCurTime(); }
void init_rnd(int s) { g_seed = uint32_t(s); }

SQInteger math_gauss_rnd(SQVM *v)
{
  SQInteger table = 0;
  if (sq_gettop(v) >= 2)
  {
    if (sq_gettype(v, 2) != OT_INTEGER)
      return bad_arg(v);
    sq_getinteger(v, 2, &table);
  }
  // The table number is checked before the generator is stepped, so a refused call does not
  // disturb the sequence.
  if (table < 0 || table > 2)
    return bad_arg(v);
  uint32_t s = next_seed();
  // One random number serves twice through separate bits: bits 23 to 30 choose one of 256 entries,
  // and bits 16 to 22 give a position from 0 to 127 that the entry's scale and offset turn into
  // the result.
  const BellEntry &e = bell_tables()[table][(s >> 23) & 0xFF];
  sq_pushfloat(v, float((s >> 16) & 0x7F) * e.scale + e.offset);
  return 1;
}

CMatrix from_engine(const TMatrix &m)
{
  CMatrix r;
  memcpy(r.m, m.m, sizeof(r.m));
  return r;
}
Color3 to_engine(const CColor3 &c) { return Color3(c.r, c.g, c.b); }

CMatrix make_tm(const CPoint3 &axis, float angle)
{
  // The axis may have any length except zero, which gives no direction and yields the identity.
  // The angle is in radians: axis (0, 0, 2) with a quarter turn takes the x axis to the y axis.
  float l = len3(axis);
  if (l == 0)
    return identity();
  float x = axis.x / l, y = axis.y / l, z = axis.z / l, s = sinf(angle), co = cosf(angle), m = 1 - co;
  CMatrix r;
  set_col(r, 0, {x * x * m + co, x * y * m + z * s, x * z * m - y * s});
  set_col(r, 1, {x * y * m - z * s, y * y * m + co, y * z * m + x * s});
  set_col(r, 2, {x * z * m + y * s, y * z * m - x * s, z * z * m + co});
  set_col(r, 3, {0, 0, 0});
  return r;
}
CMatrix brightness_matrix(const CColor3 &c) { return from_engine(make_brightness_color_matrix(to_engine(c))); }
CMatrix contrast_matrix(const CColor3 &a, const CColor3 &b)
{
  return from_engine(make_contrast_color_matrix(to_engine(a), to_engine(b)));
}
CMatrix saturation_matrix(const CColor3 &a, const CColor3 &b)
{
  return from_engine(make_saturation_color_matrix(to_engine(a), to_engine(b)));
}
CMatrix hue_shift_matrix(float angle) { return from_engine(make_hue_shift_color_matrix(angle)); }
CMatrix blend_matrix(const CColor3 &c, float k) { return from_engine(make_blend_to_color_matrix(to_engine(c), k)); }

// ---- class set-up ----
void copy_point3(void *dst, const void *src) { memcpy(dst, src, sizeof(CPoint3)); }

template <class T>
LorrowObject define_class()
{
  SQVM *v = LorrowVM::GetVMPtr();
  LorrowObject cls;
  LorrowVM::CreateClass(v, cls, tag_of<T>(), Traits<T>::name);
  // push_copy looks the class up by this key, so a class missing from the table could not be
  // returned from a native.
  LorrowVM::GetClassTable().SetValue(SQInteger(uintptr_t(tag_of<T>())), cls);
  return cls;
}

void member(LorrowObject &cls, const char *name, SQNativeFunction fn) { LorrowVM::CreateFunction(cls, fn, name, "*"); }

// ---- method dispatchers: one native per member signature, generated from it. The
// bound member function is the closure's one free variable (a 16-byte userdata). ----

template <class A>
struct MethodArg; // the test and the reading of one argument
template <>
struct MethodArg<float>
{
  static bool check(SQVM *v, SQInteger idx) { return is_number(v, idx); }
  static float read(SQVM *v, SQInteger idx) { return read_float(v, idx); }
};
template <>
struct MethodArg<int>
{
  static bool check(SQVM *v, SQInteger idx) { return is_number(v, idx); }
  static int read(SQVM *v, SQInteger idx)
  {
    SQInteger n = 0;
    sq_getinteger(v, idx, &n);
    return int(n);
  }
};
// A class operand: an instance of that class (type tag tested) holding a value.
template <class T>
struct MethodArg<const T &>
{
  static bool check(SQVM *v, SQInteger idx) { return arg<T>(v, idx) != nullptr; }
  static const T &read(SQVM *v, SQInteger idx) { return *arg<T>(v, idx); }
};

// The float and bool overloads are exact matches for their types and win over the template below,
// which is meant for bound classes and needs Traits for its argument.
inline SQInteger push_method_result(SQVM *v, float r)
{
  sq_pushfloat(v, r);
  return 1;
}
inline SQInteger push_method_result(SQVM *v, bool r)
{
  sq_pushbool(v, r);
  return 1;
}
// A method's result instance that cannot be made is the caller's error, raised as a script error: a
// host exception must not unwind through the VM's frames.
template <class T>
SQInteger push_method_result(SQVM *v, const T &r)
{
  return push_copy(v, r) ? 1 : bindlorrow::classic::raise_push_failure(v, Traits<T>::name);
}
// A reference inside the value, null when the arguments name none.
template <class T>
SQInteger push_method_result(SQVM *v, const T *r)
{
  return r ? push_method_result(v, *r) : bad_arg(v);
}

template <class MF, class T, class R, class... A, size_t... I>
SQInteger dispatch_method(SQVM *v, std::index_sequence<I...>)
{
  // `this` is in slot 1, the arguments follow from slot 2, and the closure's free variable is on
  // top of the stack.
  T *self = arg<T>(v, 1);
  SQUserPointer up = nullptr;
  if (!self || SQ_FAILED(sq_getuserdata(v, -1, &up, nullptr)) || !up)
    return bad_arg(v);
  // All arguments are checked before any is read, since MethodArg<const T &>::read dereferences
  // its pointer without a test. Arguments beyond those of the signature are ignored.
  if (!(MethodArg<A>::check(v, SQInteger(I) + 2) && ...))
    return bad_arg(v);
  MF mf;
  // The bytes were stored by method() for this same MF. They are copied out because userdata is
  // raw memory and a member pointer cannot be converted from a plain pointer.
  memcpy(&mf, up, sizeof(mf));
  if constexpr (std::is_void_v<R>)
  {
    (self->*mf)(MethodArg<A>::read(v, SQInteger(I) + 2)...);
    return 0;
  }
  else
    return push_method_result(v, (self->*mf)(MethodArg<A>::read(v, SQInteger(I) + 2)...));
}

template <class MF>
struct MethodDispatcher;
template <class T, class R, class... A>
struct MethodDispatcher<R (T::*)(A...)>
{
  static SQInteger call(SQVM *v) { return dispatch_method<R (T::*)(A...), T, R, A...>(v, std::index_sequence_for<A...>{}); }
};
template <class T, class R, class... A>
struct MethodDispatcher<R (T::*)(A...) const>
{
  static SQInteger call(SQVM *v) { return dispatch_method<R (T::*)(A...) const, T, R, A...>(v, std::index_sequence_for<A...>{}); }
};

template <class MF>
void method(LorrowObject &cls, const char *name, MF mf)
{
  // Pins the layout that common ABIs use outside Windows; on another one the build stops here.
  static_assert(sizeof(MF) == 16, "a pointer to a member function takes 16 bytes");
  SQVM *v = LorrowVM::GetVMPtr();
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, cls.GetObjectHandle());
  sq_pushstring(v, name, -1);
  memcpy(sq_newuserdata(v, sizeof(MF)), &mf, sizeof(MF));
  // The closure takes the userdata off the stack as its free variable, leaving class, name and
  // closure, so the class is at -3 for sq_newslot. Members of equal signature share one native and
  // differ only in this userdata.
  sq_newclosure(v, &MethodDispatcher<MF>::call, 1);
  sq_setnativeclosurename(v, -1, name);
  sq_newslot(v, -3, SQFalse);
  sq_settop(v, top);
}

// Plain functions go through the same dispatchers, without `this`.
template <class R, class... A, size_t... I>
SQInteger dispatch_function(SQVM *v, std::index_sequence<I...>)
{
  SQUserPointer up = nullptr;
  if (SQ_FAILED(sq_getuserdata(v, -1, &up, nullptr)) || !up)
    return bad_arg(v);
  if (!(MethodArg<A>::check(v, SQInteger(I) + 2) && ...))
    return bad_arg(v);
  R (*fn)(A...) = nullptr;
  memcpy(&fn, up, sizeof(fn));
  if constexpr (std::is_void_v<R>)
  {
    fn(MethodArg<A>::read(v, SQInteger(I) + 2)...);
    return 0;
  }
  else
    return push_method_result(v, fn(MethodArg<A>::read(v, SQInteger(I) + 2)...));
}

template <class R, class... A>
SQInteger function_dispatcher(SQVM *v)
{
  return dispatch_function<R, A...>(v, std::index_sequence_for<A...>{});
}

template <class R, class... A>
void function(LorrowObject &table, const char *name, R (*fn)(A...))
{
  SQVM *v = LorrowVM::GetVMPtr();
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, table.GetObjectHandle());
  sq_pushstring(v, name, -1);
  memcpy(sq_newuserdata(v, sizeof(fn)), &fn, sizeof(fn));
  sq_newclosure(v, &function_dispatcher<R, A...>, 1);
  sq_setnativeclosurename(v, -1, name);
  sq_newslot(v, -3, SQFalse);
  sq_settop(v, top);
}

// The dispatcher that hands the VM itself to the function: its free variable is dropped
// first, so the function reads its arguments as any native does.
SQInteger dispatch_vm_function(SQVM *v)
{
  SQUserPointer up = nullptr;
  if (SQ_FAILED(sq_getuserdata(v, -1, &up, nullptr)) || !up)
    return bad_arg(v);
  SQInteger (*fn)(SQVM *) = nullptr;
  memcpy(&fn, up, sizeof(fn));
  // With the userdata gone, sq_gettop counts just `this` and the arguments. Otherwise
  // spline_default_ctor would see 2 for a call without arguments and never take its empty branch.
  sq_poptop(v);
  return fn(v);
}

void vm_function(LorrowObject &cls, const char *name, SQInteger (*fn)(SQVM *))
{
  SQVM *v = LorrowVM::GetVMPtr();
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, cls.GetObjectHandle());
  sq_pushstring(v, name, -1);
  memcpy(sq_newuserdata(v, sizeof(fn)), &fn, sizeof(fn));
  sq_newclosure(v, dispatch_vm_function, 1);
  sq_setnativeclosurename(v, -1, name);
  sq_newslot(v, -3, SQFalse);
  sq_settop(v, top);
}

template <class T>
void float_vars(LorrowObject &cls, std::initializer_list<std::pair<const char *, size_t>> vars)
{
  for (const auto &[name, offset] : vars)
  {
    BoundVar *r = getVarRefUserData(cls, name);
    // The offset counts from the pointer held by the instance, which for a sphere is the value
    // inside the block and not the block itself.
    r->place = uint64_t(offset);
    r->typeTag = tag_of<T>();
    r->kind = VAR_TYPE_FLOAT;
    r->size = 4;
    r->access = 0;
    r->typeName = "float";
  }
  installInstanceVarAccessors(cls);
}
} // namespace

namespace bindlorrow
{
namespace classic
{
SQInteger raise_push_failure(SQVM *v, const char *class_name)
{
  char text[96];
  snprintf(text, sizeof(text), "Push(): could not create INSTANCE copy of %s", class_name);
  return sq_throwerror(v, text);
}

// f must supply as many floats as the kind has: 2, 3, 4, or 12 for a matrix, column by column.
// Returns 1 with the instance pushed, or 0 with the stack unchanged.
SQInteger push_floats(SQVM *v, Kind k, const float *f)
{
  switch (k)
  {
    case Kind::Point2: return push_copy(v, CPoint2{f[0], f[1]});
    case Kind::Point3: return push_copy(v, CPoint3{f[0], f[1], f[2]});
    case Kind::Color4: return push_copy(v, CColor4{f[0], f[1], f[2], f[3]});
    case Kind::TMatrix:
    {
      CMatrix m;
      memcpy(m.m, f, sizeof(m.m));
      return push_copy(v, m);
    }
  }
  return 0;
}

// The floats are those of the instance itself, not a copy, so the pointer is good only while the
// instance keeps its value. Null means a wrong class or an instance without a value.
const float *arg_floats(SQVM *v, SQInteger idx, Kind k)
{
  switch (k)
  {
    case Kind::Point2: return reinterpret_cast<const float *>(arg<CPoint2>(v, idx));
    case Kind::Point3: return reinterpret_cast<const float *>(arg<CPoint3>(v, idx));
    case Kind::Color4: return reinterpret_cast<const float *>(arg<CColor4>(v, idx));
    case Kind::TMatrix:
    {
      CMatrix *m = arg<CMatrix>(v, idx);
      return m ? &m->m[0][0] : nullptr;
    }
  }
  return nullptr;
}
} // namespace classic

// Sets up each class with its tag, methods and variables, then fills the "math" table. It needs
// the VM to exist, as the helpers fetch it from LorrowVM.
void bind_classic_math()
{
  LorrowObject p2 = define_class<CPoint2>();
  method(p2, "normalize", &CPoint2::normalize);
  member(p2, "constructor", p2_ctor);
  member(p2, "_add", vec_addsub<CPoint2, 1>);
  member(p2, "_sub", vec_addsub<CPoint2, -1>);
  member(p2, "_mul", vec_mul<CPoint2>);
  member(p2, "_unm", vec_unm<CPoint2>);
  member(p2, "norm", p2_norm);
  member(p2, "set", p2_set);
  member(p2, "eq", vec_eq<CPoint2>);
  method(p2, "length", &CPoint2::length);
  method(p2, "lengthSq", &CPoint2::lengthSq);
  float_vars<CPoint2>(p2, {{"x", offsetof(CPoint2, x)}, {"y", offsetof(CPoint2, y)}});

  LorrowObject p3 = define_class<CPoint3>();
  method(p3, "normalize", &CPoint3::normalize);
  member(p3, "constructor", p3_ctor);
  member(p3, "_add", vec_addsub<CPoint3, 1>);
  member(p3, "_sub", vec_addsub<CPoint3, -1>);
  member(p3, "_mul", vec_mul<CPoint3>);
  member(p3, "_modulo", p3_modulo);
  member(p3, "_unm", vec_unm<CPoint3>);
  member(p3, "norm", p3_norm);
  member(p3, "set", p3_set);
  member(p3, "eq", vec_eq<CPoint3>);
  method(p3, "length", &CPoint3::length);
  method(p3, "lengthSq", &CPoint3::lengthSq);
  float_vars<CPoint3>(p3, {{"x", offsetof(CPoint3, x)}, {"y", offsetof(CPoint3, y)}, {"z", offsetof(CPoint3, z)}});

  LorrowObject c3 = define_class<CColor3>();
  member(c3, "constructor", color_ctor<CColor3, 3>);
  member(c3, "_mul", color_mul<CColor3, 3>);
  member(c3, "_add", color_addsub<CColor3, 3, 1>);
  member(c3, "_sub", color_addsub<CColor3, 3, -1>);
  member(c3, "set", color_set<CColor3, 3>);
  float_vars<CColor3>(c3, {{"r", offsetof(CColor3, r)}, {"g", offsetof(CColor3, g)}, {"b", offsetof(CColor3, b)}});

  LorrowObject c4 = define_class<CColor4>();
  member(c4, "constructor", color_ctor<CColor4, 4>);
  member(c4, "_mul", color_mul<CColor4, 4>);
  member(c4, "_add", color_addsub<CColor4, 4, 1>);
  member(c4, "_sub", color_addsub<CColor4, 4, -1>);
  member(c4, "set", color_set<CColor4, 4>);
  float_vars<CColor4>(c4,
    {{"r", offsetof(CColor4, r)}, {"g", offsetof(CColor4, g)}, {"b", offsetof(CColor4, b)}, {"a", offsetof(CColor4, a)}});

  LorrowObject tm = define_class<CMatrix>();
  method(tm, "identity", &CMatrix::identity);
  member(tm, "constructor", tm_ctor);
  member(tm, "_mul", tm_mul);
  member(tm, "_add", tm_addsub<1>);
  member(tm, "_sub", tm_addsub<-1>);
  member(tm, "_modulo", tm_modulo);
  member(tm, "_set", tm_setcol);
  member(tm, "setcol", tm_setcol);
  member(tm, "inverse", tm_inverse);
  // _get goes through the method dispatcher, so a key that is not a number fails with the usual
  // argument error, as does an index without a column.
  method(tm, "_get", &CMatrix::column);

  LorrowObject sphere = define_class<CSphere>();
  float_vars<CSphere>(sphere, {{"r", offsetof(CSphere, r)}, {"r2", offsetof(CSphere, r2)}});
  BoundVar *c = getVarRefUserData(sphere, "c");
  // The centre lies at offset 0 of the sphere value.
  c->place = 0;
  c->typeTag = tag_of<CPoint3>();
  c->kind = VAR_TYPE_INSTANCE;
  c->size = 12;
  c->typeName = "Point3";
  c->copyFunc = copy_point3;
  // Bound after float_vars has installed the variable accessors, so that sphere_get is the _get
  // the class ends up with; "c" would otherwise be read without taking a share of the block.
  member(sphere, "_get", sphere_get);
  member(sphere, "constructor", sphere_ctor);

  LorrowObject spline = define_class<CSpline>();
  // The constructor chooses by the number of arguments, so it goes through vm_function, which
  // removes the free variable before the count is taken.
  vm_function(spline, "constructor", spline_default_ctor);
  method(spline, "getPoint", &CSpline::getPoint);
  method(spline, "getDir", &CSpline::getDir);
  float_vars<CSpline>(spline, {{"len", offsetof(CSpline, len)}});

  LorrowObject box = define_class<CBox2>();
  member(box, "constructor", box_ctor);
  member(box, "_add", box_add);
  method(box, "setempty", &CBox2::setempty);
  method(box, "isempty", &CBox2::isempty);
  method(box, "makebox", &CBox2::makebox);
  method(box, "center", &CBox2::center);
  method(box, "width", &CBox2::width);
  method(box, "inflate", &CBox2::inflate);
  method(box, "scale", &CBox2::scale);
  method(box, "left", &CBox2::left);
  method(box, "right", &CBox2::right);
  method(box, "top", &CBox2::top);
  method(box, "bottom", &CBox2::bottom);
  method(box, "getMin", &CBox2::getMin);
  method(box, "getMax", &CBox2::getMax);
  // Several names share one function: size is width, leftTop is getMin and rightBottom is getMax.
  // The corners are returned as copies.
  method(box, "size", &CBox2::width);
  method(box, "leftTop", &CBox2::getMin);
  method(box, "rightTop", &CBox2::rightTop);
  method(box, "leftBottom", &CBox2::leftBottom);
  method(box, "rightBottom", &CBox2::getMax);

  LorrowObject root = LorrowVM::GetRootTable();
  LorrowObject math = root.GetValue("math");
  // A "math" table that is already there is extended, keeping its other entries.
  if (math.IsNull())
  {
    math = LorrowVM::CreateTable();
    root.SetValue("math", math);
  }
  function(math, "norm_s_ang", &norm_s_ang);
  function(math, "frnd", &frnd);
  function(math, "srnd", &srnd);
  // push_method_result has no form for an int, so a function returning one cannot go through
  // function().
  register_native(math, "rnd", &rnd);
  vm_function(math, "gauss_rnd", math_gauss_rnd);
  register_native(math, "randomize", &randomize);
  register_native(math, "init_rnd", &init_rnd);
  function(math, "makeTM", &make_tm);
  function(math, "make_brightness_color_matrix", &brightness_matrix);
  function(math, "make_contrast_color_matrix", &contrast_matrix);
  function(math, "make_saturation_color_matrix", &saturation_matrix);
  function(math, "make_hue_shift_color_matrix", &hue_shift_matrix);
  function(math, "make_blend_to_color_matrix", &blend_matrix);
}
} // namespace bindlorrow
