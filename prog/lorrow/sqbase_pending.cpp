// Placeholder base-library registration until the base library lands (remove this file then).
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

// Base library registration without natives yet: the root table is touched and the constant set.
__attribute__((weak)) SQRESULT sq_registerbase(SQVM *v)
{
  sq_pushroottable(v);
  sq_pop(v, 1);
  SQObjectRef name(SQString::create(v->_ss, "SQOBJ_FLAG_IMMUTABLE", -1));
  sqTable(v->_ss->_consts)->newSlot(name, sqMakeInteger(SQOBJ_FLAG_IMMUTABLE));
  return SQ_OK;
}
