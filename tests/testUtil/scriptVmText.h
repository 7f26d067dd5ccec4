// What a script VM holds, as text for checks: its last error, a value. The VM's stack is left as it was.
#pragma once

#include "lorrow/lorrow.h"

#include <string>

namespace script_vm_text
{
// The last error, "<not a string>" when it is none.
inline std::string lastError(SQVM *v)
{
  sq_getlasterror(v);
  const SQChar *s = nullptr;
  std::string r = SQ_SUCCEEDED(sq_getstring(v, -1, &s)) ? s : "<not a string>";
  sq_poptop(v);
  return r;
}

// The value at stack position IDX as the script's tostring() makes it.
inline std::string valueText(SQVM *v, SQInteger idx)
{
  SQInteger top = sq_gettop(v);
  sq_tostring(v, idx);
  const SQChar *s = "";
  sq_getstring(v, -1, &s);
  std::string r = s;
  sq_settop(v, top);
  return r;
}

inline std::string valueText(SQVM *v, const tagSQObject &o)
{
  sq_pushobject(v, o);
  std::string r = valueText(v, -1);
  sq_poptop(v);
  return r;
}
} // namespace script_vm_text
