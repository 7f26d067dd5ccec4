/*
 * Lets a formatter take the math types directly by pairing each value with a FmtArg type tag.
 * Apart from E3DCOLOR the value goes in by address, so keep the object alive until formatting is
 * done. A new type needs its own tag and an overload in the type's namespace, where
 * argument-dependent lookup can find it.
 */
#pragma once

// Typed formatter arguments for the math value types (found by ADL).
#include "engine2/base/fmtArg.h"
#include "engine2/math/bbox.h"
#include "engine2/math/color.h"
#include "engine2/math/e3dcolor.h"
#include "engine2/math/ipoint.h"
#include "engine2/math/point2.h"
#include "engine2/math/point3.h"
#include "engine2/math/point4.h"
#include "engine2/math/tmatrix.h"

inline FmtArg to_fmt_arg(const Point2 &p) { return fmt_arg_ptr(FmtArg::TYPE_POINT2, &p); }
inline FmtArg to_fmt_arg(const Point3 &p) { return fmt_arg_ptr(FmtArg::TYPE_POINT3, &p); }
inline FmtArg to_fmt_arg(const Point4 &p) { return fmt_arg_ptr(FmtArg::TYPE_POINT4, &p); }
inline FmtArg to_fmt_arg(const IPoint2 &p) { return fmt_arg_ptr(FmtArg::TYPE_IPOINT2, &p); }
inline FmtArg to_fmt_arg(const IPoint3 &p) { return fmt_arg_ptr(FmtArg::TYPE_IPOINT3, &p); }
inline FmtArg to_fmt_arg(const Color3 &c) { return fmt_arg_ptr(FmtArg::TYPE_COLOR3, &c); }
inline FmtArg to_fmt_arg(const Color4 &c) { return fmt_arg_ptr(FmtArg::TYPE_COLOR4, &c); }
// The packed 32 bits are passed by value, not by address.
inline FmtArg to_fmt_arg(const E3DCOLOR &c) { return make_fmt_arg_color(c.u); }
inline FmtArg to_fmt_arg(const TMatrix &m) { return fmt_arg_ptr(FmtArg::TYPE_TMATRIX, &m); }
inline FmtArg to_fmt_arg(const BBox2 &b) { return fmt_arg_ptr(FmtArg::TYPE_BBOX2, &b); }
inline FmtArg to_fmt_arg(const BBox3 &b) { return fmt_arg_ptr(FmtArg::TYPE_BBOX3, &b); }
