// Class check of `this` for the raw natives of the module classes.
#pragma once

#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"

namespace bindlorrow
{
// True for an instance of T's bound class or of a script class extending it (the VM's
// type-tag read walks the bases; a script subclass carries no tag of its own).
template <class T>
bool is_instance_of(SQVM *v, SQInteger idx)
{
  Lorbind::AbstractStaticClassData *sd = Lorbind::ClassType<T>::staticData();
  SQUserPointer up = nullptr;
  return sd && sq_gettype(v, idx) == OT_INSTANCE && SQ_SUCCEEDED(sq_getinstanceup(v, idx, &up, sd));
}
} // namespace bindlorrow
