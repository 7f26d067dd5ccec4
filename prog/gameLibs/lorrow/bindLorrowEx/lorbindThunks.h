// Thunks generated from a bound C++ signature: count check, argument checks, reads,
// the call and the result push, with no glue per function. The bound function is
// the single free variable of the thunk's closure (a userdata on the stack top).
#pragma once

#include "gameLibs/lorrow/bindLorrowEx/lorbindVar.h"

#include <new>
#include <string.h>
#include <tuple>
#include <type_traits>

namespace Lorbind
{

// Function objects take their signature from operator(), so a closure binds like a plain function.
// An overloaded or templated operator() has no single address and does not compile here.
template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())>
{
  // Overrides the true inherited from the operator() pointer; otherwise push_thunk would pick
  // member_thunk and look for the closure's own type in `this`.
  static constexpr bool isMember = false;
};
template <class R, class... A>
struct FnTraits<R (*)(A...)>
{
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr bool isMember = false;
};
// A noexcept or const function pointer is a distinct type; without these forwarding
// specializations it would fall into the primary template, which needs an operator().
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)>
{};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...)>
{
  using Ret = R;
  using Args = std::tuple<A...>;
  using Class = C;
  static constexpr bool isMember = true;
};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R (C::*)(A...)>
{};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) noexcept> : FnTraits<R (C::*)(A...)>
{};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraits<R (C::*)(A...)>
{};

template <class Tuple>
struct TupleArgs;
template <class... A>
struct TupleArgs<std::tuple<A...>>
{
  // Counts declared parameters only; neither `this` nor the closure's free variable is included.
  static constexpr SQInteger count = sizeof...(A);
  static bool check(SQVM *v, SQInteger first) { return check_args<A...>(v, first); }
  static std::tuple<ArgVar<A>...> read(SQVM *v, SQInteger first) { return read_args<A...>(v, first); }
};

template <class Tuple>
struct TupleTail;
template <class H, class... A>
struct TupleTail<std::tuple<H, A...>>
{
  using Head = H;
  using type = std::tuple<A...>;
};

// Reads the arguments from FIRST, calls CALL with them and pushes its result (step 8:
// the argument records are destroyed after the push).
template <class V>
bool var_missing(const V &var, SQInteger &idx, const char *&name)
{
  // Argument holders without a missing() member compile to a plain false.
  if constexpr (requires { var.missing(); })
    if (var.missing())
    {
      idx = var.index;
      name = var.className();
      return true;
    }
  return false;
}

SQInteger raise_type_error_of(SQVM *v, SQInteger idx, const char *expected);

template <class R, class Args, class Call>
SQInteger call_and_push(SQVM *v, SQInteger first, Call &&call)
{
  auto args = TupleArgs<Args>::read(v, first);
  SQInteger badIdx = 0;
  const char *badName = nullptr;
  // The fold stops at the first missing argument, so the error names the leftmost one, and the
  // bound function is not called.
  if (std::apply([&](auto &...a) { return (var_missing(a, badIdx, badName) || ...); }, args))
    return raise_type_error_of(v, badIdx, badName);
  if constexpr (std::is_void_v<R>)
  {
    std::apply([&](auto &...a) { call(a.get()...); }, args);
    return 0;
  }
  else
  {
    // The result goes straight into PushValue while args is still alive, so a result referring
    // into an argument is still valid when pushed.
    bool pushed = std::apply([&](auto &...a) { return PushValue(v, call(a.get()...)); }, args);
    return pushed ? 1 : raise_not_bound(v, result_class_name<R>());
  }
}

// Must run while the free variable is still on the stack top, before anything is pushed. F has to
// be the exact type given to push_record, since the cast is unchecked. The reference points into
// the userdata itself.
template <class F>
F &bound_record(SQVM *v)
{
  SQUserPointer up = nullptr;
  sq_getuserdata(v, -1, &up, nullptr);
  return *static_cast<F *>(up);
}

// Member function MF of C called on the T object of `this`.
template <class T, class MF>
SQInteger member_thunk(SQVM *v)
{
  using Tr = FnTraits<MF>;
  using Args = typename Tr::Args;
  // The stack holds `this`, the arguments and the bound record: for two parameters that is 1 + 2 +
  // 1 = 4, hence count + 2.
  if (sq_gettop(v) != TupleArgs<Args>::count + 2)
    return sq_throwerror(v, "wrong number of parameters");
  if (!TupleArgs<Args>::check(v, 2))
    return SQ_ERROR;
  MF f = bound_record<MF>(v);
  T *self = ClassType<T>::GetInstance(v, 1, true);
  if (!self)
    return raise_type_error_of(v, 1, ClassType<T>::ClassName());
  using C = typename Tr::Class;
  // The member may be declared by a base of T; the cast adjusts the address where that base does
  // not sit at the start of T.
  C *obj = static_cast<C *>(self);
  return call_and_push<typename Tr::Ret, Args>(v, 2,
    [&](auto &&...a) -> decltype(auto) { return (obj->*f)(std::forward<decltype(a)>(a)...); });
}

template <class F>
SQInteger static_thunk(SQVM *v)
{
  using Tr = FnTraits<F>;
  using Args = typename Tr::Args;
  // Arguments start at index 2 because index 1 is `this`, which is skipped here.
  if (!TupleArgs<Args>::check(v, 2))
    return SQ_ERROR;
  F &f = bound_record<F>(v);
  return call_and_push<typename Tr::Ret, Args>(v, 2,
    [&](auto &&...a) -> decltype(auto) { return f(std::forward<decltype(a)>(a)...); });
}

// The object (index 1) is the first parameter; null is refused.
template <class F>
SQInteger object_first_thunk(SQVM *v)
{
  using Tr = FnTraits<F>;
  using Args = typename Tr::Args;
  if (!TupleArgs<Args>::check(v, 1))
    return SQ_ERROR;
  F &f = bound_record<F>(v);
  return call_and_push<typename Tr::Ret, Args>(v, 1,
    [&](auto &&...a) -> decltype(auto) { return f(std::forward<decltype(a)>(a)...); });
}

// Strips reference, outer const, pointer and inner const in turn: const Foo *const & becomes Foo.
template <class Tuple>
using FirstParamClass =
  std::remove_cv_t<std::remove_pointer_t<std::remove_cv_t<std::remove_reference_t<typename TupleTail<Tuple>::Head>>>>;

// A plain function whose first parameter is the object, called like a member
// function: `this` may be an instance of a script class extending T.
template <class T, class F>
SQInteger method_thunk(SQVM *v)
{
  using Tr = FnTraits<F>;
  using Head = typename TupleTail<typename Tr::Args>::Head;
  using Args = typename TupleTail<typename Tr::Args>::type;
  using Obj = FirstParamClass<typename Tr::Args>;
  using Self = std::conditional_t<std::is_void_v<T>, Obj, T>;
  // Args leaves out the object here: for f(Foo &, int) the count is 1, and the stack must hold 3
  // entries, namely `this`, the int and the record.
  if (sq_gettop(v) != TupleArgs<Args>::count + 2)
    return sq_throwerror(v, "wrong number of parameters");
  if (!TupleArgs<Args>::check(v, 2))
    return SQ_ERROR;
  F &f = bound_record<F>(v);
  // Self is T when bound through a Class, and the parameter's own class when T is void, as in
  // Object::BindFunction.
  Self *self = ClassType<Self>::GetInstance(v, 1, true);
  if (!self)
    return raise_type_error_of(v, 1, ClassType<Self>::ClassName());
  Obj *obj = static_cast<Obj *>(self);
  return call_and_push<typename Tr::Ret, Args>(v, 2, [&](auto &&...a) -> decltype(auto) {
    if constexpr (std::is_pointer_v<std::remove_reference_t<Head>>)
      return f(obj, std::forward<decltype(a)>(a)...);
    else
      return f(*obj, std::forward<decltype(a)>(a)...);
  });
}

// Runs only the destructor; the storage belongs to the userdata.
template <class F>
SQInteger destroy_record(SQUserPointer p, SQInteger)
{
  static_cast<F *>(p)->~F();
  return 0;
}

// Pushes a userdata holding a copy of F.
template <class F>
void push_record(SQVM *v, const F &f)
{
  static_assert(alignof(F) <= 8, "bound function object too strictly aligned");
  void *p = sq_newuserdata(v, sizeof(F));
  new (p) F(f);
  // Functions with captured state that needs destruction get a release hook; plain pointers need
  // none.
  if constexpr (!std::is_trivially_destructible_v<F>)
    sq_setreleasehook(v, -1, &destroy_record<F>);
}

// Tells whether the first parameter can be the object: true for f(Foo *, int), false for f(int) or
// f(const char *). Types marked by IsHolder are script values and count as ordinary arguments.
template <class Tuple>
constexpr bool first_is_object()
{
  if constexpr (std::tuple_size_v<Tuple> == 0)
    return false;
  else
  {
    using H = std::remove_cv_t<std::remove_reference_t<typename TupleTail<Tuple>::Head>>;
    using D = std::remove_cv_t<std::remove_pointer_t<H>>;
    return std::is_class_v<D> && !IsHolder<D>::value;
  }
}

// Closure of the thunk for FN with its exact count check, left on the stack top.
// T is the bound class whose instances member functions are called on.
template <class T, class F>
void push_thunk(SQVM *v, const F &fn, FunctionKind kind)
{
  using Tr = FnTraits<F>;
  using Args = typename Tr::Args;
  constexpr SQInteger n = TupleArgs<Args>::count;
  // The record must be on top before sq_newclosure, which takes it as the one free variable.
  push_record(v, fn);
  // One more than the C++ parameters, for `this`.
  SQInteger nparams = n + 1;
  if constexpr (Tr::isMember)
    sq_newclosure(v, &member_thunk<T, F>, 1);
  else
  {
    // Has to be a compile-time branch: the object thunks take the head of the parameter list,
    // which does not exist for f().
    if constexpr (first_is_object<Args>())
    {
      if (kind == FunctionKind::ObjectFirst)
      {
        sq_newclosure(v, &object_first_thunk<F>, 1);
        // For f(Foo *, int) n is 2, covering `this` and the int; as Static the same function would
        // need 3.
        nparams = n; // `this` is the first parameter
      }
      else if (kind == FunctionKind::Member)
      {
        sq_newclosure(v, &method_thunk<T, F>, 1);
        nparams = n;
      }
      else
        sq_newclosure(v, &static_thunk<F>, 1);
    }
    else
      sq_newclosure(v, &static_thunk<F>, 1);
  }
  // Applies to the closure still on the stack top; a null mask leaves argument types to the
  // thunk's own checks.
  sq_setparamscheck(v, nparams, nullptr);
}

// No bound class is known here, so a member function is called on its declaring class and a plain
// function gets void.
template <class F>
Object &Object::BindFunction(const SQChar *name, F fn, FunctionKind kind)
{
  using Tr = FnTraits<F>;
  pushSelf();
  sq_pushstring(vm, name, -1);
  if constexpr (Tr::isMember)
    push_thunk<typename Tr::Class>(vm, fn, kind);
  else
    push_thunk<void>(vm, fn, kind);
  sq_setnativeclosurename(vm, -1, name);
  // Pops the name and closure, leaving the held object for sq_poptop.
  sq_newslot(vm, -3, SQFalse);
  sq_poptop(vm);
  return *this;
}

template <class V>
Array &Array::Append(const V &val)
{
  pushSelf();
  // A value that cannot be pushed is appended as null, so the array still grows by one.
  if (!PushValue(vm, val))
    sq_pushnull(vm);
  sq_arrayappend(vm, -2);
  sq_poptop(vm);
  return *this;
}

template <class... A>
bool FunctionRef::invoke(Object *result, const A &...args)
{
  if (!vm)
    return false;
  // Remembered so that the closure and any result are dropped on success and failure alike.
  SQInteger top = sq_gettop(vm);
  sq_pushobject(vm, func);
  sq_pushobject(vm, env);
  ((PushValue(vm, args) || (sq_pushnull(vm), true)), ...);
  // The environment counts as the first parameter, so two arguments give 3. Unpushable arguments
  // became nulls, which keeps this count true.
  bool ok = SQ_SUCCEEDED(sq_call(vm, 1 + SQInteger(sizeof...(A)), result ? SQTrue : SQFalse, SQTrue));
  if (!ok)
    ReportCallFailure();
  else if (result)
    *result = Var<Object>(vm, -1).value;
  // Comes after the result is copied into its holder, since this removes it from the stack. After
  // a failed call RESULT keeps its earlier value.
  sq_settop(vm, top);
  return ok;
}

template <class... A>
bool FunctionRef::Call(const A &...args)
{
  return invoke(nullptr, args...);
}

template <class... A>
bool FunctionRef::Evaluate(Object &result, const A &...args)
{
  return invoke(&result, args...);
}

} // namespace Lorbind
