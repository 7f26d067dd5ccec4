// Nested-observable check: finds observables stored inside an observed value or
// captured by closures held there. Each container is entered once per check, so
// a value that contains itself ends the scan.
#include "gameLibs/lorrow/frp/frp.h"

#include <set>

namespace sqfrp
{
namespace
{
// Walks a value depth first. message and path belong to the caller: the hit writes message, and
// path grows as the recursion unwinds, so the innermost name comes first.
struct Scan
{
  SQVM *vm;
  const char *kind;
  DynString &message;
  std::vector<std::string> &path;
  // Holds object identities, not contents. A container reached by two routes is therefore walked
  // only the first time, and the second visit reports nothing.
  std::set<uint64_t> entered;

  bool isObservable(const tagSQObject &o) { return Lorbind::ClassType<ScriptValueObservable>::IsObjectOfClass(&o, false); }

  std::string keyText(const tagSQObject &key)
  {
    SQInteger top = sq_gettop(vm);
    std::string r;
    sq_pushobject(vm, key);
    const char *s = nullptr;
    if (SQ_SUCCEEDED(sq_tostring(vm, -1)) && SQ_SUCCEEDED(sq_getstring(vm, -1, &s)) && s)
      r = s;
    // The text must be copied into r before this: s points into a string that the stack keeps
    // alive.
    sq_settop(vm, top);
    return r;
  }

  bool scan(const tagSQObject &o)
  {
    switch (o._type)
    {
      case OT_INSTANCE:
      {
        if (isObservable(o))
        {
          message.sprintf("Storing %s", kind);
          return true;
        }
        SQUserPointer tag = nullptr;
        if (SQ_SUCCEEDED(sq_getobjtypetag(&o, &tag)) && tag)
          return false; // natively bound: not entered
        return scanSlots(o);
      }
      case OT_TABLE:
      case OT_ARRAY:
      case OT_CLASS: return scanSlots(o);
      case OT_CLOSURE: return scanClosure(o);
      default: return false;
    }
  }

  bool scanSlots(const tagSQObject &o)
  {
    // Marking comes before the walk. For a table t with t.self = t, the inner visit finds t
    // already entered and returns false.
    if (!entered.insert(o._unVal.raw).second)
      return false;
    SQInteger top = sq_gettop(vm);
    sq_pushobject(vm, o);
    SQInteger idx = sq_gettop(vm);
    sq_pushnull(vm);
    bool found = false;
    while (!found && SQ_SUCCEEDED(sq_next(vm, idx)))
    {
      tagSQObject k, v;
      sq_getstackobj(vm, -2, &k);
      sq_getstackobj(vm, -1, &v);
      Lorbind::Object key(k, vm), value(v, vm); // the scan may run code (_tostring)
      sq_pop(vm, 2);
      if (scan(value.GetHandle()))
      {
        path.push_back(keyText(key.GetHandle()));
        found = true;
      }
    }
    sq_settop(vm, top);
    return found;
  }

  // Tests only the captured values themselves. A captured table is not entered, so an observable
  // inside it goes unnoticed here.
  bool scanClosure(const tagSQObject &o)
  {
    SQInteger top = sq_gettop(vm);
    sq_pushobject(vm, o);
    SQInteger nparams = 0, nfree = 0;
    sq_getclosureinfo(vm, -1, &nparams, &nfree);
    std::string funcName = "<unknown>";
    SQFunctionInfo fi;
    if (SQ_SUCCEEDED(sq_getobjfuncinfo(vm, &o, &fi)) && fi.name)
      funcName = fi.name;
    bool hit = false;
    for (SQInteger i = 0; i < nfree; i++)
    {
      // top + 1 is the closure pushed above. A named variable leaves its value on the stack for
      // sq_poptop below, while a null name pushes nothing.
      const char *name = sq_getfreevariable(vm, top + 1, SQUnsignedInteger(i));
      if (!name)
        continue;
      tagSQObject fv;
      sq_getstackobj(vm, -1, &fv);
      if (isObservable(fv))
      {
        path.push_back(name);
        path.push_back(funcName);
        message.sprintf("Capturing %s '%s' via free var in %s", kind, name, funcName.c_str());
        hit = true;
      }
      sq_poptop(vm);
    }
    sq_settop(vm, top);
    return hit;
  }
};
} // namespace

bool scan_nested_observable(const Lorbind::Object &value, const char *kind, DynString &message, std::vector<std::string> &path)
{
  if (!value.GetVM())
    return false;
  Scan s{value.GetVM(), kind, message, path, {}};
  return s.scan(value.GetHandle());
}

bool check_nested_observable(const Lorbind::Object &value, DynString &message, DynString &path)
{
  message.clear();
  path.clear();
  std::vector<std::string> elements;
  bool found = scan_nested_observable(value, "script observable", message, elements);
  // The elements arrive innermost first, so they are joined backwards. An observable at value.a.b
  // gives elements b, a and the path 'a' > 'b'.
  for (size_t i = elements.size(); i-- > 0;)
  {
    if (i + 1 != elements.size())
      path.append(" > ");
    path.aprintfT("'%s'", elements[i].c_str());
  }
  return found;
}

} // namespace sqfrp
