// Typed reads and writes of bound host values. A refused write changes nothing.
#include "gameLibs/lorrow/bindLorrow/boundVar.h"

#include "lorrow/stdlib/sqstdlib.h"

#include <math.h>
#include <string.h>

namespace
{

// The size is two prefix characters, the name and the terminator. Longer names are cut, so two
// names that agree in their first BOUND_VAR_MAX_NAME characters share one record.
void make_key(char (&key)[BOUND_VAR_MAX_NAME + 3], const SQChar *name)
{
  key[0] = '_';
  key[1] = 'v';
  size_t n = strnlen(name, BOUND_VAR_MAX_NAME);
  memcpy(key + 2, name, n);
  key[2 + n] = 0;
}

// Saturating float read (NaN 0), integers keep their low 32 bits, bools 0 or 1.
int32_t to_int32(const tagSQObject &o)
{
  switch (o._type)
  {
    case OT_FLOAT:
    {
      double f = o._unVal.fFloat;
      if (isnan(f))
        return 0;
      // Casting a float outside the int32_t range is undefined, so both ends are caught first. The
      // comparison is done in double, since a float cannot hold 2147483647 exactly.
      if (f >= 2147483647.0)
        return INT32_MAX;
      if (f <= -2147483648.0)
        return INT32_MIN;
      return int32_t(f);
    }
    // 4294967301 (2^32 + 5) becomes 5, and -1 stays -1.
    case OT_INTEGER: return int32_t(uint32_t(uint64_t(o._unVal.nInteger)));
    case OT_BOOL: return o._unVal.nInteger ? 1 : 0;
    default: return 0;
  }
}

// The record of the name at index 2 in `this`; null when there is none.
BoundVar *find_record(SQVM *v)
{
  const SQChar *name = nullptr;
  if (SQ_FAILED(sq_getstring(v, 2, &name)))
    return nullptr;
  char key[BOUND_VAR_MAX_NAME + 3];
  make_key(key, name);
  // Restoring this top drops whatever the lookup pushed, on success and on failure. The record
  // outlives the pop because its slot still holds the userdata.
  SQInteger top = sq_gettop(v);
  sq_push(v, 1);
  sq_pushstring(v, key, -1);
  BoundVar *rec = nullptr;
  SQUserPointer p = nullptr;
  // The raw get bypasses _get, the metamethod that leads here, so a missing record cannot start
  // the lookup again.
  if (SQ_SUCCEEDED(sq_rawgetnoerror(v, -2)) && SQ_SUCCEEDED(sq_getuserdata(v, -1, &p, nullptr)))
    rec = static_cast<BoundVar *>(p);
  sq_settop(v, top);
  return rec;
}

// Throwing null instead of a message separates an unknown name from an error inside an accessor.
SQInteger missing(SQVM *v)
{
  sq_pushnull(v);
  return sq_throwobject(v); // the VM reports a missing slot
}

// For constant and static members place is not relative to an object and is returned as it is.
// Otherwise it is a byte offset: place 16 in an object at 0x1000 gives 0x1010. Null means the
// instance has no native object, which most kinds in setVar() and getVar() turn into an error.
void *instance_address(SQVM *v, const BoundVar *rec)
{
  if (rec->access & (VAR_ACCESS_CONSTANT | VAR_ACCESS_STATIC))
    return reinterpret_cast<void *>(uintptr_t(rec->place));
  SQUserPointer up = nullptr;
  if (SQ_FAILED(sq_getinstanceup(v, 1, &up, nullptr)) || !up)
    return nullptr;
  return static_cast<char *>(up) + rec->place;
}

const SQChar *arg_name(SQVM *v)
{
  const SQChar *name = "";
  sq_getstring(v, 2, &name);
  return name;
}
} // namespace

// Expects the name at stack index 2 and the value at 3. Numbers, bools and strings push the value
// as stored, after conversion or clipping, and return 1 for one result; an instance copy returns
// 0.
SQInteger setVar(SQVM *v, BoundVar *var, void *addr)
{
  if (var->access & (VAR_ACCESS_READ_ONLY | VAR_ACCESS_CONSTANT))
    return sqstd_throwerrorf(v, "setVar(): Cannot write to constant: %s", arg_name(v));
  // With no value on the stack val is a null object, so numbers store 0 and bools false.
  bool hasValue = sq_gettop(v) >= 3;
  tagSQObject val;
  if (hasValue)
    sq_getstackobj(v, 3, &val);
  else
    sq_resetobject(&val);
  switch (var->kind)
  {
    case VAR_TYPE_INT:
      if (!addr)
        break;
      *static_cast<int32_t *>(addr) = to_int32(val);
      sq_pushinteger(v, *static_cast<int32_t *>(addr));
      return 1;
    case VAR_TYPE_FLOAT:
    {
      if (!addr)
        break;
      // Anything but a float or an integer stores 0, bools included.
      SQFloat f = 0;
      if (val._type == OT_FLOAT)
        f = val._unVal.fFloat;
      else if (val._type == OT_INTEGER)
        f = SQFloat(val._unVal.nInteger);
      *static_cast<float *>(addr) = f;
      sq_pushfloat(v, f);
      return 1;
    }
    case VAR_TYPE_BOOL:
      // Only a real true stores 1; the integer 1 stores 0.
      if (!addr)
        break;
      *static_cast<uint8_t *>(addr) = (val._type == OT_BOOL && val._unVal.nInteger) ? 1 : 0;
      sq_pushbool(v, *static_cast<uint8_t *>(addr) ? SQTrue : SQFalse);
      return 1;
    case VAR_TYPE_STRING:
    {
      if (!addr || val._type != OT_STRING)
        break;
      auto *s = static_cast<ScriptStringVarBase *>(addr);
      const SQChar *src = nullptr;
      SQInteger len = 0;
      sq_getstringandsize(v, 3, &src, &len);
      // Stops at the first NUL, then clips to the capacity, so text needs capacity + 1 characters
      // for the terminator. With capacity 4, "abcdef" is stored and returned as "abcd".
      size_t n = strnlen(src, size_t(len));
      if (n > s->capacity)
        n = s->capacity;
      memcpy(s->text, src, n);
      s->text[n] = 0;
      sq_pushstring(v, s->text, SQInteger(n));
      return 1;
    }
    case VAR_TYPE_USERPOINTER: return sqstd_throwerrorf(v, "setVar(): Cannot write to an SQUserPointer: %s", arg_name(v));
    case VAR_TYPE_INSTANCE:
    {
      SQUserPointer src = nullptr;
      // The type tag check keeps copyFunc from reading an object of an unrelated class.
      if (!hasValue || SQ_FAILED(sq_getinstanceup(v, 3, &src, var->typeTag)) || !src)
        return sq_throwerror(v, "INSTANCE type assignment mismatch");
      if (!addr || !var->copyFunc)
        break;
      var->copyFunc(addr, src);
      return 0;
    }
    default: break;
  }
  return sq_throwerror(v, "setVar(): internal error");
}

// For a constant number or bool the low 32 bits of place are the value itself and addr is ignored;
// otherwise the value is read through addr, and a null one ends in the internal error.
SQInteger getVar(SQVM *v, BoundVar *var, void *addr)
{
  bool constant = (var->access & VAR_ACCESS_CONSTANT) != 0;
  uint32_t low = uint32_t(var->place);
  switch (var->kind)
  {
    case VAR_TYPE_INT:
      if (constant)
        sq_pushinteger(v, int32_t(low));
      else if (addr)
        sq_pushinteger(v, *static_cast<int32_t *>(addr));
      else
        break;
      return 1;
    case VAR_TYPE_FLOAT:
      if (constant)
      {
        float f;
        // Copies the bit pattern rather than converting the number: 0x3f800000 reads as 1.0, not
        // 1065353216.
        memcpy(&f, &low, sizeof(f));
        sq_pushfloat(v, f);
      }
      else if (addr)
        sq_pushfloat(v, *static_cast<float *>(addr));
      else
        break;
      return 1;
    case VAR_TYPE_BOOL:
      if (constant)
        sq_pushbool(v, (low & 1) ? SQTrue : SQFalse);
      else if (addr)
        sq_pushbool(v, *static_cast<uint8_t *>(addr) ? SQTrue : SQFalse);
      else
        break;
      return 1;
    case VAR_TYPE_CONST_STRING:
      if (!constant)
        return sq_throwerror(v, "getVar(): Invalid type+access: 'const SQChar *' without VAR_ACCESS_CONSTANT");
      // Here place is a pointer to the text, which must be NUL-terminated and still alive at each
      // read.
      sq_pushstring(v, reinterpret_cast<const SQChar *>(uintptr_t(var->place)), -1);
      return 1;
    case VAR_TYPE_STRING:
      if (constant)
        return sq_throwerror(v,
          "getVar(): Invalid type+access: 'ScriptStringVarBase' with VAR_ACCESS_CONSTANT (use VAR_ACCESS_READ_ONLY instead)");
      if (!addr)
        break;
      sq_pushstring(v, static_cast<ScriptStringVarBase *>(addr)->text, -1);
      return 1;
    // Pushes the address itself, not a pointer stored there, and lets null through.
    case VAR_TYPE_USERPOINTER: sq_pushuserpointer(v, addr); return 1;
    case VAR_TYPE_INSTANCE:
      if (!LorrowVM::CreateNativeClassInstance(v, var->typeName ? var->typeName : "", addr, nullptr))
        return sqstd_throwerrorf(v, "getVar(): Could not create instance: %s", var->typeName ? var->typeName : "");
      return 1;
    default: break;
  }
  return sq_throwerror(v, "getVar(): internal error");
}

// A table has no native object behind it, so place is used as an absolute address.
SQInteger setVarFunc(SQVM *v)
{
  if (sq_gettype(v, 1) != OT_TABLE)
    return sq_throwerror(v, "setVarFunc(): not a table");
  BoundVar *rec = find_record(v);
  return rec ? setVar(v, rec, reinterpret_cast<void *>(uintptr_t(rec->place))) : missing(v);
}

SQInteger getVarFunc(SQVM *v)
{
  if (sq_gettype(v, 1) != OT_TABLE)
    return sq_throwerror(v, "getVarFunc(): not a table");
  BoundVar *rec = find_record(v);
  return rec ? getVar(v, rec, reinterpret_cast<void *>(uintptr_t(rec->place))) : missing(v);
}

// Differs from the table version in the address, which instance_address() works out for the object
// in `this`.
SQInteger setInstanceVarFunc(SQVM *v)
{
  if (sq_gettype(v, 1) != OT_INSTANCE)
    return sq_throwerror(v, "setInstanceVarFunc(): not an instance");
  BoundVar *rec = find_record(v);
  return rec ? setVar(v, rec, instance_address(v, rec)) : missing(v);
}

SQInteger getInstanceVarFunc(SQVM *v)
{
  if (sq_gettype(v, 1) != OT_INSTANCE)
    return sq_throwerror(v, "getInstanceVarFunc(): not an instance");
  BoundVar *rec = find_record(v);
  return rec ? getVar(v, rec, instance_address(v, rec)) : missing(v);
}

// Binding a name again returns the existing record with its old contents. A new record is zeroed
// for the caller to fill in. The target is changed despite the const reference, and the target's
// slot owns the record.
BoundVar *getVarRefUserData(const LorrowObject &target, const SQChar *name)
{
  char key[BOUND_VAR_MAX_NAME + 3];
  make_key(key, name);
  SQUserPointer p = nullptr;
  if (target.GetUserData(key, &p) && p)
    return static_cast<BoundVar *>(p);
  LorrowObject &t = const_cast<LorrowObject &>(target);
  if (!t.NewUserData(key, sizeof(BoundVar)) || !target.RawGetUserData(key, &p) || !p)
    throw LorrowError("Could not create UserData.");
  // Zeroing makes fields the caller leaves unset read as null or 0, which the copyFunc and
  // typeName tests rely on.
  memset(p, 0, sizeof(BoundVar));
  return static_cast<BoundVar *>(p);
}

// The raw lookup sees only slots of the object itself, not those of its delegate. A null object,
// such as an absent delegate, gives false.
static bool holds_set(const LorrowObject &o)
{
  SQVM *v = LorrowVM::GetVMPtr();
  if (!v || (o.GetType() != OT_TABLE && o.GetType() != OT_CLASS))
    return false;
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, o.GetObjectHandle());
  sq_pushstring(v, "_set", -1);
  bool r = SQ_SUCCEEDED(sq_rawgetnoerror(v, -2));
  sq_settop(v, top);
  return r;
}

// Repeated calls are harmless once the delegate has its _set. A delegate without one is replaced
// by the new table, not extended.
void installVarAccessors(LorrowObject &table)
{
  if (holds_set(table.GetDelegate()))
    return;
  LorrowObject d = LorrowVM::CreateTable();
  // The mask admits a string name and a number, bool or string as the value.
  LorrowVM::CreateFunction(d, setVarFunc, "_set", "sn|b|s");
  LorrowVM::CreateFunction(d, getVarFunc, "_get", "s");
  table.SetDelegate(d);
}

// Squirrel looks up an instance's metamethods in its class, so these go into the class itself
// instead of a delegate. The extra x in the mask admits instances, for VAR_TYPE_INSTANCE members.
void installInstanceVarAccessors(LorrowObject &cls)
{
  if (holds_set(cls))
    return;
  LorrowVM::CreateFunction(cls, setInstanceVarFunc, "_set", "sn|b|s|x");
  LorrowVM::CreateFunction(cls, getInstanceVarFunc, "_get", "s");
}
