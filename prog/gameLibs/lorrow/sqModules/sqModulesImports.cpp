// Import step of a module load: every imported name becomes a compile-time
// binding of the module. Leaves the VM stack as it found it.
#include "gameLibs/lorrow/sqModules/sqModules.h"

#include <string.h>

namespace
{
// Records the stack height when built and restores it when destroyed, so each early return in the
// functions below drops whatever they had pushed.
struct StackGuard
{
  SQVM *v;
  SQInteger top;
  explicit StackGuard(SQVM *vm) : v(vm), top(sq_gettop(vm)) {}
  ~StackGuard() { sq_settop(v, top); }
};

// Makes a script string from C text by way of the VM stack. The result object is built before the
// pop because the stack slot is what holds the new string until then. With len left at -1 the text
// must be null-terminated.
Lorbind::Object string_object(SQVM *v, const char *s, SQInteger len = -1)
{
  sq_pushstring(v, s, len);
  tagSQObject o;
  sq_getstackobj(v, -1, &o);
  Lorbind::Object result(o, v);
  sq_poptop(v);
  return result;
}

// Pops the script import step's running-file entry at scope exit.
struct RunningEntry
{
  // Held by reference, so the vector must outlive this entry.
  std::vector<std::string> &stack;
  RunningEntry(std::vector<std::string> &s, const char *name) : stack(s) { stack.emplace_back(name); }
  ~RunningEntry() { stack.pop_back(); }
};
} // namespace

// Binds name to value in the bindings table. A name that is already bound is accepted when it
// holds the same value, so importing one thing twice succeeds; a different value fills error and
// returns false without touching the old binding.
bool SqModules::addImportedBinding(Lorbind::Table &bindings, const Lorbind::Object &name, const Lorbind::Object &value,
  DynString &error)
{
  SQVM *v = bindings.GetVM();
  StackGuard guard(v);
  sq_pushobject(v, bindings.GetHandle());
  sq_pushobject(v, name.GetHandle());
  if (SQ_FAILED(sq_rawgetnoerror(v, -2)))
  {
    // The failed look-up has consumed the name and left the table on top, so after these two
    // pushes the table sits at -3.
    sq_pushobject(v, name.GetHandle());
    sq_pushobject(v, value.GetHandle());
    sq_rawset(v, -3);
    return true;
  }
  tagSQObject bound;
  sq_getstackobj(v, -1, &bound);
  tagSQObject newValue = value.GetHandle();
  // Two nulls count as the same binding and need no comparison.
  if (sq_isnull(bound) && sq_isnull(newValue))
    return true;
  SQInteger cmp = 1;
  // Values are compared only when both belong to this VM; otherwise they are treated as different
  // and reported as a duplicate.
  if (value.GetVM() == v && sq_objcmp(v, &bound, &newValue, &cmp) && cmp == 0)
    return true;
  tagSQObject n = name.GetHandle();
  const char *text = sq_objtostring(&n);
  error.sprintf("Duplicate field '%s' in imported bindings", text ? text : "");
  return false;
}

// Binds every slot of the exports table under its own key. It stops at the first conflict, and the
// fields bound before it stay in bindings.
bool SqModules::importAllFields(Lorbind::Table &bindings, const Lorbind::Object &exports, DynString &error)
{
  StackGuard guard(vm);
  sq_pushobject(vm, exports.GetHandle());
  SQInteger tableIdx = sq_gettop(vm);
  // The null starts the iteration; sq_next then keeps its position in this slot and pushes a key
  // and a value above it.
  sq_pushnull(vm);
  while (SQ_SUCCEEDED(sq_next(vm, tableIdx)))
  {
    tagSQObject k, val;
    sq_getstackobj(vm, -2, &k);
    sq_getstackobj(vm, -1, &val);
    Lorbind::Object key(k, vm), value(val, vm);
    // The iterator must be back on top before the next sq_next. The key and value are already held
    // by the two objects above.
    sq_pop(vm, 2);
    if (!addImportedBinding(bindings, key, value, error))
      return false;
  }
  return true;
}

// Handles directives in order: find the module, then bind it whole, bind all its fields, or bind
// the listed ones. The first failure ends the import, with earlier bindings kept.
bool SqModules::processImports(const char *importing_file, Lorbind::Table &bindings,
  const std::vector<ImportDirective> &directives, DynString &error)
{
  if (directives.empty())
    return true;
  // script modules named in imports resolve against the importing file
  RunningEntry running(runningScripts, importing_file);
  StackGuard guard(vm);
  for (const ImportDirective &d : directives)
  {
    const char *modName = d.moduleName.c_str();
    // The filter is asked before any look-up, so a refused script module is not loaded.
    if (moduleFilter && !moduleFilter(this, modName))
    {
      error.sprintf("%s:%d:%d: Module '%s' is forbidden", importing_file, d.line, d.column, modName);
      return false;
    }

    Lorbind::Object value(vm);
    // A native module wins over a script module of the same name.
    if (const Lorbind::Object *native = findNativeModule(modName))
      value = *native;
    else if (!requireModule(modName, true, false, nullptr, value, error))
      return false;

    DynString bindError;
    if (d.fields.empty())
    {
      if (!addImportedBinding(bindings, string_object(vm, d.alias.c_str(), SQInteger(d.alias.size())), value, bindError))
      {
        error.sprintf("%s:%d:%d: %s", importing_file, d.line, d.column, bindError.str());
        return false;
      }
      continue;
    }

    // The star counts only as the sole field; next to others it is looked up as a plain name.
    if (d.fields.size() == 1 && d.fields[0].path.size() == 1 && d.fields[0].path[0] == "*")
    {
      if (value.GetType() != OT_TABLE)
      {
        error.sprintf("%s:%d:%d: module '%s' export is not a table", importing_file, d.line, d.column, modName);
        return false;
      }
      if (!importAllFields(bindings, value, bindError))
      {
        error.sprintf("%s:%d: %s", importing_file, d.line, bindError.str());
        return false;
      }
      continue;
    }

    for (const ImportField &f : d.fields)
    {
      if (f.path.empty())
      {
        error = "Empty field path";
        return false;
      }
      if (f.path.size() > 1)
      {
        error = "Nested fields import is not supported yet";
        return false;
      }
      const std::string &fieldName = f.path[0];
      Lorbind::Object key = string_object(vm, fieldName.c_str(), SQInteger(fieldName.size()));
      sq_pushobject(vm, value.GetHandle());
      sq_pushobject(vm, key.GetHandle());
      // Presence is tested apart from the read below, so a field that exists and holds null can
      // still be imported.
      bool present = SQ_SUCCEEDED(sq_rawgetnoerror(vm, -2));
      sq_settop(vm, guard.top);
      if (!present)
      {
        error.sprintf("%s:%d:%d no field '%s' in module '%s' exports", importing_file, f.line, f.column, fieldName.c_str(),
          modName);
        return false;
      }
      tagSQObject valueHandle = value.GetHandle(), keyHandle = key.GetHandle(), out;
      sq_resetobject(&out);
      sq_directget(vm, &valueHandle, &keyHandle, &out, SQFalse);
      Lorbind::Object field(out, vm);
      sq_release(vm, &out); // the look-up handed over a reference of its own
      // The look-up used path[0] but the binding uses f.name: path "foo" with name "bar" binds the
      // value of foo as bar.
      if (!addImportedBinding(bindings, string_object(vm, f.name.c_str(), SQInteger(f.name.size())), field, bindError))
      {
        error.sprintf("%s:%d:%d: %s", importing_file, f.line, f.column, bindError.str());
        return false;
      }
    }
  }
  return true;
}
