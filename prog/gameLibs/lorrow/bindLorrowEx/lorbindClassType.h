// Native class <-> script instance conversion of bound classes, one set per class.
// Per-VM state lives in the VM's registry; the static class data is shared by all
// VMs of the process. Instances never keep a native owner alive: a lent object is
// detached (DetachInstance) by its owner before it goes.
#pragma once

#include "gameLibs/lorrow/bindLorrowEx/lorbindHashMap.h"
#include "lorrow/lorrow.h"

#include <memory>
#include <string>

namespace Lorbind
{

struct AbstractStaticClassData;

// Native object address -> instance handle, held without a reference.
using InstanceCache = PtrHashMap<SQInstance *>;

struct InstanceRecord
{
  void *object; // null once detached
  InstanceCache *cache;
  std::shared_ptr<InstanceCache> cacheRef;
  SQInstance *instance; // the instance the record belongs to
  bool managed;
};

// Per bound class per VM (payload of a registry userdata).
struct ClassData
{
  tagSQObject classObject;
  tagSQObject getterTable;
  tagSQObject setterTable;
  std::shared_ptr<InstanceCache> instanceCache;
  std::shared_ptr<AbstractStaticClassData> staticData;

  ClassData();
  // Userdata release hook; the handles are not released (the VM is being torn down).
  static SQInteger Release(SQUserPointer payload, SQInteger size);
};

// What is known of a bound class independently of any VM.
struct AbstractStaticClassData
{
  AbstractStaticClassData *baseClassData = nullptr;
  std::shared_ptr<AbstractStaticClassData> baseRef; // keeps the base chain alive
  std::string className;
  // (VM, stack index of a fresh instance, source object): attaches a copy; 0 or a negative error.
  SQInteger (*copyFunc)(SQVM *, SQInteger, const void *) = nullptr;

  AbstractStaticClassData();
  virtual ~AbstractStaticClassData();
  // Only called when TARGET is on the base chain.
  virtual void *Cast(void *p, AbstractStaticClassData *target) = 0;
  virtual bool PushInstance(SQVM *v, void *p) = 0;

  AbstractStaticClassData(const AbstractStaticClassData &) = delete;
  AbstractStaticClassData &operator=(const AbstractStaticClassData &) = delete;
};

template <class T>
struct ClassType;

template <class T, class B = void>
struct StaticClassData final : AbstractStaticClassData
{
  void *Cast(void *p, AbstractStaticClassData *target) override
  {
    if (target == this)
      return p;
    if constexpr (std::is_void_v<B>)
      return nullptr;
    else
      return baseClassData ? baseClassData->Cast(static_cast<B *>(static_cast<T *>(p)), target) : nullptr;
  }
  bool PushInstance(SQVM *v, void *p) override { return ClassType<T>::PushInstance(v, static_cast<T *>(p)); }
};

// A weak reference with the address it refers to, read without taking a share.
struct StaticClassEntry
{
  std::weak_ptr<AbstractStaticClassData> ref;
  AbstractStaticClassData *raw = nullptr;
  AbstractStaticClassData *live() const { return raw && !ref.expired() ? raw : nullptr; }
};
using StaticClassRegistry = PtrHashMap<StaticClassEntry, 2>;
using LiveClassDataSet = PtrHashMap<bool, 2>;
StaticClassRegistry &static_class_registry();
LiveClassDataSet &live_class_data_set();
bool is_live_class_data(const void *tag);
// The registry key of the per-VM class-data table (same for all classes).
SQUserPointer class_data_table_key();

// Shared, untyped parts of the conversions.
ClassData *find_class_data(SQVM *v, SQUserPointer classKey);
void *get_instance(SQVM *v, SQInteger idx, bool allowNull, AbstractStaticClassData *expected);
bool is_object_of_class_tag(const tagSQObject &o, const AbstractStaticClassData *expected);
bool push_instance(SQVM *v, ClassData *cd, void *p, SQReleaseHook unmanagedHook);
bool set_managed_instance(SQVM *v, ClassData *cd, SQInteger idx, void *p, SQReleaseHook managedHook);
void detach_instance(SQVM *v, ClassData *cd, void *p);
// Takes the record out of the cache and frees it; answers the object it held (null when detached).
void *release_record(SQUserPointer up);

template <class T>
struct ClassType
{
  static SQUserPointer classKey() { return &keyTag; }

  static AbstractStaticClassData *staticData()
  {
    StaticClassEntry *e = static_class_registry().find(classKey());
    return e ? e->live() : nullptr;
  }
  static const char *ClassName()
  {
    AbstractStaticClassData *sd = staticData();
    return sd ? sd->className.c_str() : "unknown";
  }
  static bool hasClassData(SQVM *v) { return staticData() && find_class_data(v, classKey()); }
  // Callers ensure the class is bound.
  static ClassData *getClassData(SQVM *v) { return find_class_data(v, classKey()); }

  static bool IsObjectOfClass(const tagSQObject *o, bool allowNull)
  {
    if (!o || sq_isnull(*o))
      return allowNull;
    if (!sq_isinstance(*o))
      return false;
    AbstractStaticClassData *sd = staticData();
    return sd && is_object_of_class_tag(*o, sd);
  }
  // For a value already known to be an instance; a null tag gives false.
  static bool IsObjectOfClassTag(const tagSQObject *o)
  {
    AbstractStaticClassData *sd = staticData();
    return sd && is_object_of_class_tag(*o, sd);
  }

  // An instance whose class carries T's tag can only come from a VM that binds T.
  static T *GetInstance(SQVM *v, SQInteger idx, bool allowNull = true)
  {
    AbstractStaticClassData *sd = staticData();
    return sd ? static_cast<T *>(get_instance(v, idx, allowNull, sd)) : nullptr;
  }

  static bool PushInstance(SQVM *v, T *p)
  {
    if (!p)
    {
      sq_pushnull(v);
      return true;
    }
    ClassData *cd = staticData() ? find_class_data(v, classKey()) : nullptr;
    return cd && push_instance(v, cd, p, &ReleaseUnmanaged);
  }

  static void SetManagedInstance(SQVM *v, SQInteger idx, T *p)
  {
    ClassData *cd = getClassData(v);
    if (!cd || !set_managed_instance(v, cd, idx, p, &ReleaseManaged))
      delete p;
  }

  // The owner of a lent object calls this before destroying it: its instance
  // then answers every member with the type error of `this`.
  static void DetachInstance(SQVM *v, T *p)
  {
    ClassData *cd = staticData() ? find_class_data(v, classKey()) : nullptr;
    if (cd && p)
      detach_instance(v, cd, p);
  }

  static SQInteger ReleaseManaged(SQUserPointer up, SQInteger)
  {
    delete static_cast<T *>(release_record(up));
    return 0;
  }
  static SQInteger ReleaseUnmanaged(SQUserPointer up, SQInteger)
  {
    release_record(up);
    return 0;
  }

private:
  static inline char keyTag;
};

// Pushes a new managed instance holding a copy of VALUE; false (nothing pushed)
// when the class is not bound in the VM.
template <class T>
bool PushValueCopy(SQVM *v, const T &value)
{
  AbstractStaticClassData *sd = ClassType<T>::staticData();
  ClassData *cd = sd ? find_class_data(v, ClassType<T>::classKey()) : nullptr;
  if (!cd)
    return false;
  sq_pushobject(v, cd->classObject);
  if (SQ_FAILED(sq_createinstance(v, -1)))
  {
    sq_poptop(v);
    return false;
  }
  sq_remove(v, -2);
  if (SQ_FAILED(sd->copyFunc(v, -1, &value)))
  {
    sq_poptop(v);
    return false;
  }
  return true;
}

// Allocator policies: the script constructor and the copy function of a class.
template <class T>
struct DefaultAllocator
{
  static SQInteger New(SQVM *v)
  {
    ClassType<T>::SetManagedInstance(v, 1, new T());
    return 0;
  }
  static SQInteger Copy(SQVM *v, SQInteger idx, const void *src)
  {
    ClassType<T>::SetManagedInstance(v, idx, new T(*static_cast<const T *>(src)));
    return 0;
  }
};

SQInteger raise_no_construction(SQVM *v, const char *className);
SQInteger raise_no_cloning(SQVM *v, const char *className);

template <class T>
struct NoConstructor
{
  static SQInteger New(SQVM *v) { return raise_no_construction(v, ClassType<T>::ClassName()); }
  static SQInteger Copy(SQVM *v, SQInteger, const void *) { return raise_no_cloning(v, ClassType<T>::ClassName()); }
};

} // namespace Lorbind
