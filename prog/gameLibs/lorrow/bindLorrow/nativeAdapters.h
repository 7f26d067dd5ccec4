// Adapters between the global VM and plain host functions: one adapter per host
// signature, generated from it. The bound closure's one free variable holds the
// function's address; every argument is checked before any is read. An argument
// the script left out is refused for a text, integer, float or bool parameter and
// is null for an object parameter (never the closure's own free variable).
#pragma once

#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <stdint.h>
#include <string.h>
#include <tuple>
#include <type_traits>
#include <utility>

namespace native_adapter
{
inline SQInteger incorrect_argument(SQVM *v) { return sq_throwerror(v, "Incorrect function argument"); }
[[noreturn]] inline void read_failed() { throw LorrowError("sq_get*() failed (type error)"); }

template <class A>
struct Arg;

template <>
struct Arg<const SQChar *>
{
  static constexpr bool OPTIONAL = false;
  static bool check(SQVM *v, SQInteger i) { return sq_gettype(v, i) == OT_STRING; }
  static const SQChar *read(SQVM *v, SQInteger i)
  {
    const SQChar *s = nullptr;
    if (SQ_FAILED(sq_getstring(v, i, &s)))
      read_failed();
    return s;
  }
};

template <>
struct Arg<int>
{
  static constexpr bool OPTIONAL = false;
  static bool check(SQVM *v, SQInteger i) { return (sq_gettype(v, i) & SQOBJECT_NUMERIC) != 0; }
  static int read(SQVM *v, SQInteger i)
  {
    SQInteger n = 0;
    if (SQ_FAILED(sq_getinteger(v, i, &n)))
      read_failed();
    return int(int32_t(uint32_t(uint64_t(n))));
  }
};

template <>
struct Arg<float>
{
  static constexpr bool OPTIONAL = false;
  static bool check(SQVM *v, SQInteger i) { return (sq_gettype(v, i) & SQOBJECT_NUMERIC) != 0; }
  static float read(SQVM *v, SQInteger i)
  {
    SQFloat f = 0;
    if (SQ_FAILED(sq_getfloat(v, i, &f)))
      read_failed();
    return f;
  }
};

template <>
struct Arg<bool>
{
  static constexpr bool OPTIONAL = false;
  static bool check(SQVM *v, SQInteger i) { return (sq_gettype(v, i) & SQOBJECT_CANBEFALSE) != 0; }
  static bool read(SQVM *v, SQInteger i)
  {
    tagSQObject o;
    sq_getstackobj(v, i, &o);
    if (o._type == OT_FLOAT)
      return o._unVal.fFloat > 0 || o._unVal.fFloat < 0; // a NaN is false
    SQBool b = SQFalse;
    sq_tobool(v, i, &b);
    return b != SQFalse;
  }
};

template <>
struct Arg<LorrowObject>
{
  static constexpr bool OPTIONAL = true;
  static bool check(SQVM *, SQInteger) { return true; }
  static LorrowObject read(SQVM *v, SQInteger i)
  {
    tagSQObject o;
    if (SQ_FAILED(sq_getstackobj(v, i, &o)))
      read_failed();
    return LorrowObject(o);
  }
};

template <class A>
using ArgOf = Arg<std::conditional_t<std::is_same_v<std::decay_t<A>, LorrowObject>, LorrowObject, std::decay_t<A>>>;

// Arguments sit at 2 .. top-1; the bound closure's free variable is the last value of the frame.
template <class A>
bool check_at(SQVM *v, SQInteger i, SQInteger top)
{
  return i < top ? ArgOf<A>::check(v, i) : ArgOf<A>::OPTIONAL;
}
template <class A>
decltype(ArgOf<A>::read(nullptr, 0)) read_at(SQVM *v, SQInteger i, SQInteger top)
{
  if (i < top)
    return ArgOf<A>::read(v, i);
  return {}; // only an optional (object) parameter gets here: null
}

inline SQInteger push_result(SQVM *v, bool r)
{
  sq_pushbool(v, r ? SQTrue : SQFalse);
  return 1;
}
inline SQInteger push_result(SQVM *v, int r)
{
  sq_pushinteger(v, SQInteger(r));
  return 1;
}
inline SQInteger push_result(SQVM *v, int64_t r)
{
  sq_pushinteger(v, r);
  return 1;
}
inline SQInteger push_result(SQVM *v, float r)
{
  sq_pushfloat(v, r);
  return 1;
}
inline SQInteger push_result(SQVM *v, const SQChar *r)
{
  if (r)
    sq_pushstring(v, r, -1);
  else
    sq_pushnull(v);
  return 1;
}
inline SQInteger push_result(SQVM *v, const LorrowObject &r)
{
  sq_pushobject(v, r.GetObjectHandle());
  return 1;
}

template <class F>
F bound_function(SQVM *v)
{
  F f = nullptr;
  SQInteger n = sq_gettop(v);
  SQUserPointer p = nullptr, tag = nullptr;
  if (n >= 1 && SQ_SUCCEEDED(sq_getuserdata(v, n, &p, &tag)) && !tag && p)
    memcpy(&f, p, sizeof(f));
  return f;
}

template <bool WITH_VM, class R, class... A, size_t... I>
SQInteger adapt(SQVM *v, std::index_sequence<I...>)
{
  using Fn = std::conditional_t<WITH_VM, R (*)(SQVM *, A...), R (*)(A...)>;
  Fn f = bound_function<Fn>(v);
  if (!f)
    return incorrect_argument(v);
  [[maybe_unused]] SQInteger top = sq_gettop(v);
  if (!(check_at<A>(v, SQInteger(I) + 2, top) && ...))
    return incorrect_argument(v);
  // Reads run in parameter order; a holder made before a failed read is released by the unwinding.
  std::tuple<decltype(ArgOf<A>::read(v, 0))...> args{read_at<A>(v, SQInteger(I) + 2, top)...};
  auto call = [&]() -> decltype(auto) {
    if constexpr (WITH_VM)
      return f(v, std::get<I>(args)...);
    else
      return f(std::get<I>(args)...);
  };
  if constexpr (std::is_void_v<R>)
  {
    call();
    return 0;
  }
  else
    return push_result(v, call());
}
} // namespace native_adapter

// The adapter of a host function R(A...).
template <class R, class... A>
SQInteger call_native(SQVM *v)
{
  return native_adapter::adapt<false, R, A...>(v, std::index_sequence_for<A...>{});
}

// The adapter of a host function R(SQVM *, A...): the VM is passed, arguments follow.
template <class R, class... A>
SQInteger call_native_vm(SQVM *v)
{
  return native_adapter::adapt<true, R, A...>(v, std::index_sequence_for<A...>{});
}

// The dispatchers the classic bindings name.
inline constexpr SQNativeFunction call_native_void = &call_native<void>;
inline constexpr SQNativeFunction call_native_int = &call_native<int>;
inline constexpr SQNativeFunction call_native_void_str = &call_native<void, const SQChar *>;
inline constexpr SQNativeFunction call_native_bool_str = &call_native<bool, const SQChar *>;
inline constexpr SQNativeFunction call_native_object_str = &call_native<LorrowObject, const SQChar *>;
inline constexpr SQNativeFunction call_native_void_bool = &call_native<void, bool>;
inline constexpr SQNativeFunction call_native_void_int = &call_native<void, int>;
inline constexpr SQNativeFunction call_native_void_bool_str = &call_native<void, bool, const SQChar *>;
inline constexpr SQNativeFunction call_native_int_vm = &call_native_vm<int>;

namespace native_adapter
{
inline void add_closure(const LorrowObject &table, const SQChar *name, const void *fn, size_t size, SQNativeFunction adapter)
{
  SQVM *v = LorrowVM::GetVMPtr();
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, table.GetObjectHandle());
  sq_pushstring(v, name, -1);
  memcpy(sq_newuserdata(v, size), fn, size);
  sq_newclosure(v, adapter, 1);
  sq_setnativeclosurename(v, -1, name);
  sq_newslot(v, -3, SQFalse);
  sq_settop(v, top);
}
} // namespace native_adapter

// Adds FN to TABLE under NAME through the adapter of its signature; no parameter check.
template <class R, class... A>
void register_native(const LorrowObject &table, const SQChar *name, R (*fn)(A...))
{
  native_adapter::add_closure(table, name, &fn, sizeof(fn), &call_native<R, A...>);
}
template <class R, class... A>
void register_native_vm(const LorrowObject &table, const SQChar *name, R (*fn)(SQVM *, A...))
{
  native_adapter::add_closure(table, name, &fn, sizeof(fn), &call_native_vm<R, A...>);
}
