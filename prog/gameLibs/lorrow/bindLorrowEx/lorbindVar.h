// Argument checks and readers (Var<T>) and result pushes of the generated thunks.
// Every argument passes its check before any is read; a failed check has raised
// its error and left the stack as it found it.
#pragma once

#include "gameLibs/lorrow/bindLorrowEx/lorbindClassType.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbindObject.h"

#include <stdint.h>
#include <string>
#include <tuple>
#include <type_traits>

namespace Lorbind
{

// Raises "Wrong argument type, expected '%s', got '%s'" for the value at IDX; answers false.
bool raise_arg_type_error(SQVM *v, SQInteger idx, const char *expected);
// "wrong type (%s expected)" then ", got <type>)" or ", got unknown)".
std::string FormatTypeError(SQVM *v, SQInteger idx, const char *expected);
// "__overload_%s%d" (the count does not include `this`).
std::string OverloadName(const char *name, SQInteger argCount);
SQInteger OverloadDispatch(SQVM *v);

// Numeric reads of the bindings: floats truncated toward zero and saturated to
// the int32 range (NaN 0), integers keep their low 32 bits, bools 0 or 1, else 0.
int32_t read_int32(SQVM *v, SQInteger idx);
int64_t read_int64(SQVM *v, SQInteger idx);
float read_float(SQVM *v, SQInteger idx);
double read_double(SQVM *v, SQInteger idx);
int32_t float_to_int32(double f);

inline bool is_number(SQVM *v, SQInteger idx)
{
  SQObjectType t = sq_gettype(v, idx);
  return t == OT_INTEGER || t == OT_FLOAT;
}

template <class T>
struct IsHolder : std::bool_constant<std::is_base_of_v<Object, T> || std::is_same_v<T, FunctionRef>>
{};

// Primary: a bound class taken by reference (T&, const T&, or T by value).
template <class T>
struct Var
{
  static_assert(std::is_class_v<T>, "no argument reader for this type");
};

// A class argument that passed its check may still hold no object (made without its
// constructor, or detached): the thunk then raises the type error, never calls with null.
template <class T>
struct Var<T &>
{
  T *value;
  SQInteger index;
  Var(SQVM *v, SQInteger idx) : value(ClassType<T>::GetInstance(v, idx, false)), index(idx) {}
  T &get() const { return *value; }
  bool missing() const { return !value; }
  static const char *className() { return ClassType<T>::ClassName(); }
  static bool check(SQVM *v, SQInteger idx)
  {
    tagSQObject o;
    sq_getstackobj(v, idx, &o);
    return ClassType<T>::IsObjectOfClass(&o, false) || raise_arg_type_error(v, idx, ClassType<T>::ClassName());
  }
};

template <class T>
struct Var<T *>
{
  T *value;
  SQInteger index;
  Var(SQVM *v, SQInteger idx) : value(ClassType<T>::GetInstance(v, idx, true)), index(idx) {}
  T *get() const { return value; }
  bool missing() const { return !value; }
  static const char *className() { return ClassType<T>::ClassName(); }
  static bool check(SQVM *v, SQInteger idx) { return Var<T &>::check(v, idx); }
};

template <>
struct Var<int32_t>
{
  int32_t value;
  Var(SQVM *v, SQInteger idx) : value(read_int32(v, idx)) {}
  int32_t get() const { return value; }
  static bool check(SQVM *v, SQInteger idx) { return is_number(v, idx) || raise_arg_type_error(v, idx, "integer"); }
};

template <>
struct Var<uint32_t>
{
  uint32_t value;
  Var(SQVM *v, SQInteger idx) : value(uint32_t(read_int32(v, idx))) {}
  uint32_t get() const { return value; }
  static bool check(SQVM *v, SQInteger idx) { return Var<int32_t>::check(v, idx); }
};

template <>
struct Var<int64_t>
{
  int64_t value;
  Var(SQVM *v, SQInteger idx) : value(read_int64(v, idx)) {}
  int64_t get() const { return value; }
  static bool check(SQVM *v, SQInteger idx) { return Var<int32_t>::check(v, idx); }
};

template <>
struct Var<float>
{
  float value;
  Var(SQVM *v, SQInteger idx) : value(read_float(v, idx)) {}
  float get() const { return value; }
  static bool check(SQVM *v, SQInteger idx) { return is_number(v, idx) || raise_arg_type_error(v, idx, "float"); }
};

template <>
struct Var<double>
{
  double value;
  Var(SQVM *v, SQInteger idx) : value(read_double(v, idx)) {}
  double get() const { return value; }
  static bool check(SQVM *v, SQInteger idx) { return Var<float>::check(v, idx); }
};

template <>
struct Var<bool>
{
  bool value;
  Var(SQVM *v, SQInteger idx)
  {
    SQBool b = SQFalse;
    sq_tobool(v, idx, &b);
    value = b != SQFalse;
  }
  bool get() const { return value; }
  static bool check(SQVM *, SQInteger) { return true; }
};

// Text argument: keeps the converted string alive while the record lives.
template <>
struct Var<const SQChar *>
{
  tagSQObject str;
  SQVM *vm = nullptr;
  const SQChar *value = nullptr;
  SQInteger length = 0;

  Var() { str = null_handle(); }
  Var(SQVM *v, SQInteger idx);
  Var(const Var &) = delete;
  Var &operator=(const Var &) = delete;
  Var(Var &&o) noexcept : str(o.str), vm(o.vm), value(o.value), length(o.length)
  {
    o.str = null_handle();
    o.vm = nullptr;
  }
  ~Var();
  const SQChar *get() const { return value; }
  static bool check(SQVM *v, SQInteger idx) { return sq_gettype(v, idx) == OT_STRING || raise_arg_type_error(v, idx, "string"); }
};

template <class H>
struct HolderVar
{
  H value;
  HolderVar(SQVM *v, SQInteger idx)
  {
    tagSQObject o;
    sq_getstackobj(v, idx, &o);
    value = H(o, v);
  }
  H &get() { return value; }
};

template <>
struct Var<Object> : HolderVar<Object>
{
  using HolderVar::HolderVar;
  static bool check(SQVM *, SQInteger) { return true; }
};

template <>
struct Var<Table> : HolderVar<Table>
{
  using HolderVar::HolderVar;
  static bool check(SQVM *, SQInteger) { return true; }
};

template <>
struct Var<Array> : HolderVar<Array>
{
  using HolderVar::HolderVar;
  static bool check(SQVM *v, SQInteger idx)
  {
    SQObjectType t = sq_gettype(v, idx);
    return t == OT_ARRAY || t == OT_NULL || raise_arg_type_error(v, idx, "array");
  }
};

// Callable argument, with the calling native's `this` as its environment.
template <>
struct Var<FunctionRef>
{
  FunctionRef value;
  Var(SQVM *v, SQInteger idx)
  {
    tagSQObject self, fn;
    sq_getstackobj(v, 1, &self);
    sq_getstackobj(v, idx, &fn);
    value = FunctionRef(v, self, fn);
  }
  FunctionRef &get() { return value; }
  static bool check(SQVM *v, SQInteger idx)
  {
    SQObjectType t = sq_gettype(v, idx);
    return t == OT_NULL || t == OT_CLOSURE || t == OT_NATIVECLOSURE || t == OT_CLASS || raise_arg_type_error(v, idx, "closure");
  }
};

// The reader of a parameter type as declared in a signature.
template <class A>
struct ArgOf
{
  using D = std::remove_cv_t<std::remove_reference_t<A>>;
  using type = std::conditional_t<std::is_pointer_v<D> && std::is_class_v<std::remove_pointer_t<D>>,
    Var<std::remove_cv_t<std::remove_pointer_t<D>> *>,
    std::conditional_t<std::is_class_v<D> && !IsHolder<D>::value, Var<D &>,
      Var<std::conditional_t<std::is_same_v<D, const char *> || std::is_same_v<D, char *>, const SQChar *, D>>>>;
};
template <class A>
using ArgVar = typename ArgOf<A>::type;

template <class... A>
bool check_args([[maybe_unused]] SQVM *v, SQInteger first)
{
  [[maybe_unused]] SQInteger idx = first;
  return (ArgVar<A>::check(v, idx++) && ...);
}

// Tuple readers, first argument at IDX; no checks.
template <class... A, size_t... I>
std::tuple<ArgVar<A>...> read_args_at([[maybe_unused]] SQVM *v, [[maybe_unused]] SQInteger idx, std::index_sequence<I...>)
{
  return std::tuple<ArgVar<A>...>(ArgVar<A>(v, idx + SQInteger(I))...);
}
template <class... A>
std::tuple<ArgVar<A>...> read_args([[maybe_unused]] SQVM *v, [[maybe_unused]] SQInteger idx)
{
  return read_args_at<A...>(v, idx, std::index_sequence_for<A...>{});
}

inline std::tuple<Var<const SQChar *>, Var<const SQChar *>> ReadStringArgs2(SQVM *v, SQInteger idx)
{
  return read_args<const char *, const char *>(v, idx);
}
inline std::tuple<float, float> ReadFloatArgs2(SQVM *v, SQInteger idx) { return {read_float(v, idx), read_float(v, idx + 1)}; }
inline std::tuple<float, float, float> ReadFloatArgs3(SQVM *v, SQInteger idx)
{
  return {read_float(v, idx), read_float(v, idx + 1), read_float(v, idx + 2)};
}
inline std::tuple<float, float, float, float> ReadFloatArgs4(SQVM *v, SQInteger idx)
{
  return {read_float(v, idx), read_float(v, idx + 1), read_float(v, idx + 2), read_float(v, idx + 3)};
}
inline std::tuple<double, double, double> ReadDoubleArgs3(SQVM *v, SQInteger idx)
{
  return {read_double(v, idx), read_double(v, idx + 1), read_double(v, idx + 2)};
}
inline std::tuple<int32_t, int32_t> ReadIntArgs2(SQVM *v, SQInteger idx) { return {read_int32(v, idx), read_int32(v, idx + 1)}; }
inline std::tuple<int32_t, int32_t, int32_t> ReadIntArgs3(SQVM *v, SQInteger idx)
{
  return {read_int32(v, idx), read_int32(v, idx + 1), read_int32(v, idx + 2)};
}

// ---- result rules: push one value; false when nothing could be pushed ----
inline bool PushValue(SQVM *v, bool b)
{
  sq_pushbool(v, b ? SQTrue : SQFalse);
  return true;
}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) inline bool PushValue(SQVM *v, I i)
{
  sq_pushinteger(v, SQInteger(i));
  return true;
}
template <class F>
requires std::is_floating_point_v<F>
inline bool PushValue(SQVM *v, F f)
{
  sq_pushfloat(v, SQFloat(f));
  return true;
}
inline bool PushValue(SQVM *v, const SQChar *s)
{
  if (s)
    sq_pushstring(v, s, -1);
  else
    sq_pushnull(v);
  return true;
}
inline bool PushValue(SQVM *v, SQChar *s) { return PushValue(v, (const SQChar *)s); }
inline bool PushValue(SQVM *v, const std::string &s)
{
  sq_pushstring(v, s.c_str(), SQInteger(s.size()));
  return true;
}
inline bool PushValue(SQVM *v, const Object &o)
{
  sq_pushobject(v, o.GetHandle());
  return true;
}
inline bool PushValue(SQVM *v, const FunctionRef &f)
{
  sq_pushobject(v, f.GetFunction());
  return true;
}
inline bool PushValue(SQVM *v, const Var<const SQChar *> &s)
{
  sq_pushobject(v, s.str);
  return true;
}
template <class T>
requires(std::is_class_v<T> && !IsHolder<T>::value) inline bool PushValue(SQVM *v, T *p)
{
  return ClassType<T>::PushInstance(v, p);
}
template <class T>
requires(std::is_class_v<T> && !IsHolder<T>::value) inline bool PushValue(SQVM *v, const T *p)
{
  return ClassType<T>::PushInstance(v, const_cast<T *>(p));
}
template <class T>
requires(std::is_class_v<T> && !IsHolder<T>::value && !std::is_same_v<T, std::string> &&
         !std::is_same_v<T, Var<const SQChar *>>) inline bool PushValue(SQVM *v, const T &value)
{
  return PushValueCopy(v, value);
}

// Class name of a pushed type, for the "not bound" error.
template <class R>
const char *result_class_name()
{
  using D = std::remove_cv_t<std::remove_pointer_t<std::remove_cv_t<std::remove_reference_t<R>>>>;
  if constexpr (std::is_class_v<D> && !IsHolder<D>::value)
    return ClassType<D>::ClassName();
  else
    return "unknown";
}
SQInteger raise_not_bound(SQVM *v, const char *className);

} // namespace Lorbind
