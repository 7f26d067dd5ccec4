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
// Raises "Push(): could not create INSTANCE copy of CLASS_NAME" as a script error; its error code.
SQInteger raise_push_failure(SQVM *v, const char *class_name);
// The floats of the instance of K at IDX (type tag tested, a value present), or null.
const float *arg_floats(SQVM *v, SQInteger idx, Kind k);
} // namespace bindlorrow::classic
