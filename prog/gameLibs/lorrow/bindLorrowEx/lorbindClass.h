// Binding of a native class to a script class of one VM. A Class handle always
// speaks of the class object of its VM, however many handles exist; the VM keeps
// the class once the handle is gone.
#pragma once

#include "gameLibs/lorrow/bindLorrowEx/lorbindThunks.h"

#include <string>
#include <utility>

namespace Lorbind
{

// Shared steps of class creation; the templates below supply the per-class parts.
struct ClassSetup
{
  SQUserPointer classKey;
  std::shared_ptr<AbstractStaticClassData> (*makeStaticData)();
  SQInteger (*copyFunc)(SQVM *, SQInteger, const void *);
  SQNativeFunction constructor;
  SQNativeFunction typeOf;
  SQNativeFunction cloned;
  SQNativeFunction toString;
  ClassData *base; // null for a root class
};
void create_class(SQVM *v, std::string &&name, const ClassSetup &setup);

SQInteger class_property_set(SQVM *v);
SQInteger class_property_get(SQVM *v);
SQInteger class_default_weakref(SQVM *v);
SQInteger class_typeof(SQVM *v, const char *name);
SQInteger class_tostring(SQVM *v, const char *name);
SQInteger class_cloned(SQVM *v, void *source, AbstractStaticClassData *sd);
// Pushes the getter or setter table of CD, the name and an 8-byte offset record, then
// closes NATIVE over the record into the table.
void bind_property_native(SQVM *v, const tagSQObject &table, const SQChar *name, const void *record, size_t size,
  SQNativeFunction native);
void bind_constructor_overload(SQVM *v, const tagSQObject &classObject, SQNativeFunction native, SQInteger argCount);

// Member-variable access by the member type's rules.
template <class M>
struct MemberRules
{
  static bool push(SQVM *v, const M &m) { return PushValue(v, m); }
  static M read(SQVM *v, SQInteger idx) { return ArgVar<M>(v, idx).get(); }
};
template <>
struct MemberRules<uint8_t>
{
  static bool push(SQVM *v, uint8_t m) { return PushValue(v, SQInteger(m)); }
  static uint8_t read(SQVM *v, SQInteger idx) { return uint8_t(uint32_t(read_int32(v, idx))); }
};

template <class T, class A = DefaultAllocator<T>>
class Class : public Object
{
public:
  Class(SQVM *v, std::string name, bool create = true) : Object(v)
  {
    if (create && !ClassType<T>::hasClassData(v))
      create_class(v, std::move(name), setup(nullptr));
  }

  tagSQObject GetHandle() const override
  {
    ClassData *cd = ClassType<T>::staticData() ? find_class_data(vm, ClassType<T>::classKey()) : nullptr;
    return cd ? cd->classObject : null_handle();
  }
  tagSQObject &GetHandleRef() override
  {
    ClassData *cd = ClassType<T>::staticData() ? find_class_data(vm, ClassType<T>::classKey()) : nullptr;
    if (cd)
      return cd->classObject;
    value = null_handle();
    return value;
  }

  Class &BindNative(const SQChar *name, SQNativeFunction fn, SQInteger nparams = 0, const SQChar *typemask = nullptr)
  {
    Object::BindNative(name, fn, nparams, typemask);
    return *this;
  }

  // Member functions, and plain functions taking the object first, are called on the
  // T object of `this` (also when declared by a base of T).
  template <class F>
  Class &BindFunction(const SQChar *name, F fn, FunctionKind kind = FunctionKind::Member)
  {
    pushSelf();
    sq_pushstring(vm, name, -1);
    push_thunk<T>(vm, fn, kind);
    sq_setnativeclosurename(vm, -1, name);
    sq_newslot(vm, -3, SQFalse);
    sq_poptop(vm);
    return *this;
  }

  // A read-write property over the member at OFFSET.
  template <class M>
  Class &BindVariable(const SQChar *name, size_t offset)
  {
    ClassData *cd = ClassType<T>::getClassData(vm);
    if (!cd)
      return *this;
    uint64_t rec = offset;
    bind_property_native(vm, cd->getterTable, name, &rec, sizeof(rec), &variable_getter<M>);
    bind_property_native(vm, cd->setterTable, name, &rec, sizeof(rec), &variable_setter<M>);
    return *this;
  }
  template <class M, class C>
  Class &BindVariable(const SQChar *name, M C::*member)
  {
    static_assert(std::is_base_of_v<C, T>);
    alignas(T) static char probe[sizeof(T)];
    const C *obj = static_cast<const C *>(reinterpret_cast<const T *>(probe));
    size_t offset = size_t(reinterpret_cast<const char *>(&(obj->*member)) - probe);
    return BindVariable<M>(name, offset);
  }

  // A read-only property whose value is GETTER's result.
  template <class G>
  Class &BindGetter(const SQChar *name, G getter)
  {
    ClassData *cd = ClassType<T>::getClassData(vm);
    if (cd)
      bind_property_native(vm, cd->getterTable, name, &getter, sizeof(getter), &getter_thunk<G>);
    return *this;
  }

  Class &BindConstructorOverload(SQNativeFunction allocator, SQInteger argCount)
  {
    ClassData *cd = ClassType<T>::getClassData(vm);
    if (cd)
      bind_constructor_overload(vm, cd->classObject, allocator, argCount);
    return *this;
  }

  static SQInteger PropertySet(SQVM *v) { return class_property_set(v); }
  static SQInteger PropertyGet(SQVM *v) { return class_property_get(v); }
  static SQInteger DefaultWeakRef(SQVM *v) { return class_default_weakref(v); }
  static SQInteger DefaultTypeOf(SQVM *v) { return class_typeof(v, ClassType<T>::ClassName()); }
  static SQInteger DefaultToString(SQVM *v) { return class_tostring(v, ClassType<T>::ClassName()); }
  static SQInteger DefaultCloned(SQVM *v)
  {
    return class_cloned(v, ClassType<T>::GetInstance(v, 2, true), ClassType<T>::staticData());
  }

protected:
  struct DerivedTag
  {};
  Class(SQVM *v, DerivedTag) : Object(v) {}

  template <class B>
  static ClassSetup setup(ClassData *base)
  {
    return ClassSetup{ClassType<T>::classKey(), &make_static<B>, &A::Copy, &A::New, &DefaultTypeOf, &DefaultCloned,
      &DefaultToString, base};
  }
  static ClassSetup setup(ClassData *base) { return setup<void>(base); }

private:
  template <class B>
  static std::shared_ptr<AbstractStaticClassData> make_static()
  {
    return std::make_shared<StaticClassData<T, B>>();
  }

  template <class M>
  static SQInteger variable_getter(SQVM *v)
  {
    T *self = ClassType<T>::GetInstance(v, 1, true);
    if (!self)
      return raise_type_error_of(v, 1, ClassType<T>::ClassName());
    const M &m = *reinterpret_cast<const M *>(reinterpret_cast<const char *>(self) + bound_record<uint64_t>(v));
    return MemberRules<M>::push(v, m) ? 1 : raise_not_bound(v, result_class_name<M>());
  }
  template <class M>
  static SQInteger variable_setter(SQVM *v)
  {
    T *self = ClassType<T>::GetInstance(v, 1, true);
    if (!self)
      return raise_type_error_of(v, 1, ClassType<T>::ClassName());
    M &m = *reinterpret_cast<M *>(reinterpret_cast<char *>(self) + bound_record<uint64_t>(v));
    m = MemberRules<M>::read(v, 2);
    return 0;
  }
  template <class G>
  static SQInteger getter_thunk(SQVM *v)
  {
    T *self = ClassType<T>::GetInstance(v, 1, true);
    if (!self)
      return raise_type_error_of(v, 1, ClassType<T>::ClassName());
    G g = bound_record<G>(v);
    using C = typename FnTraits<G>::Class;
    return PushValue(v, (static_cast<C *>(self)->*g)()) ? 1 : raise_not_bound(v, result_class_name<typename FnTraits<G>::Ret>());
  }
};

// A class whose script class derives from the bound class of B; B must already be
// bound in the VM. Properties of B answer on it, its own stay out of B.
template <class T, class B, class A = DefaultAllocator<T>>
class DerivedClass : public Class<T, A>
{
  using Base = Class<T, A>;

public:
  DerivedClass(SQVM *v, std::string name, bool create = true) : Base(v, typename Base::DerivedTag{})
  {
    static_assert(std::is_base_of_v<B, T>);
    if (create && !ClassType<T>::hasClassData(v) && ClassType<B>::hasClassData(v))
      create_class(v, std::move(name), Base::template setup<B>(ClassType<B>::getClassData(v)));
  }
};

} // namespace Lorbind
