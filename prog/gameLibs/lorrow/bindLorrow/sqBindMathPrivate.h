// Classic value classes as the classic DataBlock binding reaches them (private to bindLorrow).
#pragma once

#include "lorrow/lorrow.h"

namespace bindlorrow::classic
{
enum class Kind
{
  Point2, // 2 floats
  Point3, // 3 floats
  Color4, // 4 floats
  TMatrix // 12 floats, column after column
};
// A new instance of K holding the floats, left on the stack: 1, or 0 when it could not be made.
SQInteger push_floats(SQVM *v, Kind k, const float *f);
// The floats of the instance of K at IDX (type tag tested, a value present), or null.
const float *arg_floats(SQVM *v, SQInteger idx, Kind k);
} // namespace bindlorrow::classic
