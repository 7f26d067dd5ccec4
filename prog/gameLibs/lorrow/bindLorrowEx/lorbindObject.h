// Holders of script values of one VM: each owns exactly one strong reference
// to its value and must be released while its VM is open.
#pragma once

#include "lorrow/lorrow.h"

#include <utility>

namespace Lorbind
{

template <class T>
struct Var;

enum class FunctionKind
{
  Member,      // member function of the bound class, or a plain function taking the
               // object first; `this` is the instance
  ObjectFirst, // plain function whose first parameter is the object
  Static,      // plain function; `this` is ignored
};

tagSQObject null_handle();

class Object
{
public:
  Object() : vm(nullptr), value(null_handle()) {}
  explicit Object(SQVM *v) : vm(v), value(null_handle()) {}
  Object(const tagSQObject &o, SQVM *v);
  Object(const Object &o);
  Object(Object &&o) noexcept;
  Object &operator=(const Object &o);
  Object &operator=(Object &&o) noexcept;
  virtual ~Object() { Release(); }

  // Copy of the held handle (no reference taken; valid while the holder lives).
  virtual tagSQObject GetHandle() const { return value; }
  virtual tagSQObject &GetHandleRef() { return value; }

  SQVM *GetVM() const { return vm; }
  SQObjectType GetType() const { return GetHandle()._type; }
  bool IsNull() const { return GetType() == OT_NULL; }
  SQInteger Length() const;

  // Drops the reference; the holder keeps its VM and holds null.
  void Release();

  // A missing slot gives an empty holder of the same VM and sets no error.
  Object GetSlot(const SQChar *name) const;
  Object GetSlot(SQInteger index) const;
  Var<const SQChar *> GetText() const;

  // Binding on a held table or class; the stack is left as found.
  Object &BindNative(const SQChar *name, SQNativeFunction fn, SQInteger nparams = 0, const SQChar *typemask = nullptr);
  Object &SetSlot(const SQChar *name, SQInteger v);
  Object &SetSlot(const SQChar *name, const Object &v);

  // Binds a thunk generated from the signature of FN (lorbindThunks.h).
  template <class F>
  Object &BindFunction(const SQChar *name, F fn, FunctionKind kind = FunctionKind::Static);

protected:
  SQVM *vm;
  tagSQObject value;

  void pushSelf() { sq_pushobject(vm, GetHandleRef()); }
};

class TableBase : public Object
{
public:
  using Object::Object;
  TableBase() = default;
};

class Table : public TableBase
{
public:
  using TableBase::TableBase;
  Table() = default;
  explicit Table(SQVM *v); // a new empty table
};

class RootTable : public TableBase
{
public:
  explicit RootTable(SQVM *v);
};

class ArrayBase : public Object
{
public:
  using Object::Object;
  ArrayBase() = default;
};

class Array : public ArrayBase
{
public:
  using ArrayBase::ArrayBase;
  Array() = default;
  Array(SQVM *v, SQInteger size); // SIZE nulls

  // Appends to a held array; values are pushed by the result rules.
  template <class V>
  Array &Append(const V &v);
};

// A callable value with the environment it is called with; owns one reference
// on each while its VM is set.
class FunctionRef
{
public:
  FunctionRef() { env = func = null_handle(); }
  FunctionRef(const Object &environment, const Object &function);
  FunctionRef(SQVM *v, const tagSQObject &environment, const tagSQObject &function);
  FunctionRef(const FunctionRef &o);
  FunctionRef(FunctionRef &&o) noexcept;
  FunctionRef &operator=(const FunctionRef &o);
  FunctionRef &operator=(FunctionRef &&o) noexcept;
  ~FunctionRef() { Release(); }

  void Release();
  bool IsNull() const { return !vm || sq_isnull(func); }
  SQVM *GetVM() const { return vm; }
  const tagSQObject &GetFunction() const { return func; }
  const tagSQObject &GetEnvironment() const { return env; }

  // Calls without keeping a result; false after a failure (reported).
  template <class... A>
  bool Call(const A &...args);
  // Calls and keeps the result in RESULT.
  template <class... A>
  bool Evaluate(Object &result, const A &...args);

  void ReportCallFailure() const;

private:
  SQVM *vm = nullptr;
  tagSQObject env, func;

  template <class... A>
  bool invoke(Object *result, const A &...args);
};

} // namespace Lorbind
