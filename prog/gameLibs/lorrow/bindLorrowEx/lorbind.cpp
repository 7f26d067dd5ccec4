// Holders, class registries, conversions and the shared natives of bound classes.
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"

#include "lorrow/stdlib/sqstdlib.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace Lorbind
{

tagSQObject null_handle()
{
  tagSQObject o;
  sq_resetobject(&o);
  return o;
}

// Compares type and raw payload, so two handles to equal but distinct tables, for instance, do not
// match.
static bool same_handle(const tagSQObject &a, const tagSQObject &b) { return a._type == b._type && a._unVal.raw == b._unVal.raw; }

// ---- Object ----
Object::Object(const tagSQObject &o, SQVM *v) : vm(v), value(v ? o : null_handle())
{
  // Without a VM there is nothing to release through later, so the handle is dropped and no
  // reference is taken.
  if (vm)
    sq_addref(vm, &value);
}

Object::Object(const Object &o) : vm(o.vm), value(o.GetHandle())
{
  if (vm)
    sq_addref(vm, &value);
  else
    value = null_handle();
}

Object::Object(Object &&o) noexcept : vm(o.vm), value(o.GetHandle())
{
  if (same_handle(value, o.value))
    o.value = null_handle(); // plain holder: the reference moves
  else if (vm)
    sq_addref(vm, &value); // a class handle answers with its VM's class object
}

Object &Object::operator=(const Object &o)
{
  if (this == &o)
    return *this;
  // The new value is referenced before the old one is released: the old container may hold the
  // last other reference to it.
  tagSQObject nv = o.GetHandle();
  SQVM *nvm = o.vm;
  if (nvm)
    sq_addref(nvm, &nv);
  Release();
  vm = nvm;
  value = nvm ? nv : null_handle();
  return *this;
}

Object &Object::operator=(Object &&o) noexcept
{
  if (this == &o)
    return *this;
  tagSQObject nv = o.GetHandle();
  SQVM *nvm = o.vm;
  // The reference can be taken over when GetHandle returned the stored value itself. Otherwise the
  // source keeps its own value and this holder adds a reference.
  bool steal = same_handle(nv, o.value);
  if (!steal && nvm)
    sq_addref(nvm, &nv);
  Release();
  vm = nvm;
  value = nvm ? nv : null_handle();
  if (steal)
    o.value = null_handle();
  return *this;
}

void Object::Release()
{
  if (vm)
    sq_release(vm, &value);
  value = null_handle();
}

SQInteger Object::Length() const
{
  if (!vm)
    return 0;
  sq_pushobject(vm, GetHandle());
  SQInteger n = sq_getsize(vm, -1);
  sq_poptop(vm);
  return n;
}

// Shared by both GetSlot overloads. A holder without a VM gives an empty Object, and a missing key
// gives a null Object that still carries the VM. No error is raised for a missing key.
static Object get_slot(SQVM *vm, const tagSQObject &self, bool byName, const SQChar *name, SQInteger index)
{
  if (!vm)
    return Object();
  sq_pushobject(vm, self);
  if (byName)
    sq_pushstring(vm, name, -1);
  else
    sq_pushinteger(vm, index);
  // A failed get has consumed the key, so just the container is left to pop. On success the
  // container and the value are both on the stack.
  if (SQ_FAILED(sq_getnoerror(vm, -2)))
  {
    sq_poptop(vm);
    return Object(vm);
  }
  tagSQObject o;
  sq_getstackobj(vm, -1, &o);
  // The holder takes its reference before the pop below, which may drop the last one the stack
  // had.
  Object r(o, vm);
  sq_pop(vm, 2);
  return r;
}

Object Object::GetSlot(const SQChar *name) const { return get_slot(vm, GetHandle(), true, name, 0); }
Object Object::GetSlot(SQInteger index) const { return get_slot(vm, GetHandle(), false, nullptr, index); }

Var<const SQChar *> Object::GetText() const
{
  if (!vm)
    return Var<const SQChar *>();
  sq_pushobject(vm, GetHandle());
  Var<const SQChar *> r(vm, -1);
  sq_poptop(vm);
  return r;
}

// Binds a native closure as a slot of this object. sq_newslot consumes the key and the closure,
// the final pop removes the object itself, and returning *this lets bindings be chained.
Object &Object::BindNative(const SQChar *name, SQNativeFunction fn, SQInteger nparams, const SQChar *typemask)
{
  pushSelf();
  sq_pushstring(vm, name, -1);
  sq_newclosure(vm, fn, 0);
  sq_setparamscheck(vm, nparams, typemask);
  sq_setnativeclosurename(vm, -1, name);
  sq_newslot(vm, -3, SQFalse);
  sq_poptop(vm);
  return *this;
}

Object &Object::SetSlot(const SQChar *name, SQInteger v)
{
  pushSelf();
  sq_pushstring(vm, name, -1);
  sq_pushinteger(vm, v);
  sq_newslot(vm, -3, SQFalse);
  sq_poptop(vm);
  return *this;
}

Object &Object::SetSlot(const SQChar *name, const Object &v)
{
  pushSelf();
  sq_pushstring(vm, name, -1);
  sq_pushobject(vm, v.GetHandle());
  sq_newslot(vm, -3, SQFalse);
  sq_poptop(vm);
  return *this;
}

// Moves the top stack value into an owned handle. The reference is added before the pop, since a
// freshly created table or array has no other owner. The caller becomes responsible for releasing
// it.
static tagSQObject take_top(SQVM *v)
{
  tagSQObject o;
  sq_getstackobj(v, -1, &o);
  sq_addref(v, &o);
  sq_poptop(v);
  return o;
}

Table::Table(SQVM *v) : TableBase(v)
{
  sq_newtable(v);
  value = take_top(v);
}

RootTable::RootTable(SQVM *v) : TableBase(v)
{
  sq_pushroottable(v);
  value = take_top(v);
}

Array::Array(SQVM *v, SQInteger size) : ArrayBase(v)
{
  sq_newarray(v, size);
  value = take_top(v);
}

// ---- FunctionRef ----
FunctionRef::FunctionRef(const Object &environment, const Object &function) :
  FunctionRef(function.GetVM() ? function.GetVM() : environment.GetVM(), environment.GetHandle(), function.GetHandle())
{}

// Holds one reference to the environment and one to the function. With a null VM both handles are
// reset, so Release has nothing to undo.
FunctionRef::FunctionRef(SQVM *v, const tagSQObject &environment, const tagSQObject &function) :
  vm(v), env(environment), func(function)
{
  if (vm)
  {
    sq_addref(vm, &env);
    sq_addref(vm, &func);
  }
  else
    env = func = null_handle();
}

FunctionRef::FunctionRef(const FunctionRef &o) : FunctionRef(o.vm, o.env, o.func) {}

FunctionRef::FunctionRef(FunctionRef &&o) noexcept : vm(o.vm), env(o.env), func(o.func)
{
  // A source without a VM makes its later Release a no-op, so the two references are released
  // once, by the new holder.
  o.vm = nullptr;
  o.env = o.func = null_handle();
}

FunctionRef &FunctionRef::operator=(const FunctionRef &o)
{
  if (this != &o)
  {
    // The temporary holds its own references before the old ones are dropped, so the source's
    // values survive even if releasing the old function destroys the source.
    FunctionRef copy(o);
    *this = std::move(copy);
  }
  return *this;
}

FunctionRef &FunctionRef::operator=(FunctionRef &&o) noexcept
{
  if (this != &o)
  {
    Release();
    vm = o.vm;
    env = o.env;
    func = o.func;
    o.vm = nullptr;
    o.env = o.func = null_handle();
  }
  return *this;
}

void FunctionRef::Release()
{
  if (!vm)
    return;
  sq_release(vm, &env);
  sq_release(vm, &func);
  env = func = null_handle();
  // Clearing the VM makes a second Release return at once.
  vm = nullptr;
}

// Prints the function's name through the VM's error callback. It stays silent when there is no VM,
// no callback or no name string, and leaves the stack as it found it on each path.
void FunctionRef::ReportCallFailure() const
{
  if (!vm)
    return;
  SQPrintFunc errf = sq_geterrorfunc(vm);
  if (!errf)
    return;
  sq_pushobject(vm, func);
  if (SQ_FAILED(sq_getclosurename(vm, -1)))
  {
    sq_poptop(vm);
    return;
  }
  const SQChar *name = nullptr;
  if (SQ_SUCCEEDED(sq_getstring(vm, -1, &name)))
    errf(vm, "Failed to call lorrow function %s\n", name);
  sq_pop(vm, 2);
}

// ---- text record ----
Var<const SQChar *>::Var(SQVM *v, SQInteger idx) : vm(v)
{
  // Stays null when the conversion fails, which tells the destructor that there is no string to
  // release.
  str = null_handle();
  if (SQ_FAILED(sq_tostring(v, idx)))
  {
    value = "";
    return;
  }
  // The character pointer read below points into the VM's string object. The reference in str
  // keeps that object alive after the pop, so the text is valid as long as this record is.
  sq_getstackobj(v, -1, &str);
  sq_addref(v, &str);
  sq_getstringandsize(v, -1, &value, &length);
  sq_poptop(v);
}

Var<const SQChar *>::~Var()
{
  if (vm && !sq_isnull(str))
    sq_release(vm, &str);
}

// ---- numeric reads ----
int32_t float_to_int32(double f)
{
  // NaN and out-of-range values are handled before the cast, because converting them to int32_t is
  // undefined in C++. So 3e9 gives 2147483647, -3e9 gives -2147483648, and -2.9 is truncated to
  // -2.
  if (isnan(f))
    return 0;
  if (f >= 2147483647.0)
    return INT32_MAX;
  if (f <= -2147483648.0)
    return INT32_MIN;
  return int32_t(f);
}

int32_t read_int32(SQVM *v, SQInteger idx)
{
  tagSQObject o;
  sq_getstackobj(v, idx, &o);
  switch (o._type)
  {
    case OT_FLOAT: return float_to_int32(o._unVal.fFloat);
    // Integers wrap to their low 32 bits instead of saturating as floats do: 4294967297 reads as
    // 1, and 4294967295 as -1.
    case OT_INTEGER: return int32_t(uint32_t(uint64_t(o._unVal.nInteger)));
    case OT_BOOL: return o._unVal.nInteger ? 1 : 0;
    default: return 0;
  }
}

int64_t read_int64(SQVM *v, SQInteger idx)
{
  tagSQObject o;
  sq_getstackobj(v, idx, &o);
  switch (o._type)
  {
    case OT_FLOAT: return float_to_int32(o._unVal.fFloat);
    case OT_INTEGER: return o._unVal.nInteger;
    case OT_BOOL: return o._unVal.nInteger ? 1 : 0;
    default: return 0;
  }
}

float read_float(SQVM *v, SQInteger idx)
{
  tagSQObject o;
  sq_getstackobj(v, idx, &o);
  switch (o._type)
  {
    case OT_FLOAT: return o._unVal.fFloat;
    // Integers beyond 24 significant bits are rounded: 16777217 reads as 16777216.
    case OT_INTEGER: return float(o._unVal.nInteger);
    case OT_BOOL: return o._unVal.nInteger ? 1.f : 0.f;
    default: return 0.f;
  }
}

double read_double(SQVM *v, SQInteger idx)
{
  tagSQObject o;
  sq_getstackobj(v, idx, &o);
  switch (o._type)
  {
    case OT_FLOAT: return o._unVal.fFloat;
    case OT_INTEGER: return double(o._unVal.nInteger);
    case OT_BOOL: return o._unVal.nInteger ? 1.0 : 0.0;
    default: return 0.0;
  }
}

// ---- errors ----
static std::string type_name_text(SQVM *v, SQInteger idx, const char *fallback, bool *found)
{
  // Leaves whatever sq_typeof and sq_tostring pushed on the stack; both callers save the top
  // beforehand and restore it. The result is a std::string, so it outlives those stack values.
  std::string r = fallback;
  *found = false;
  if (SQ_FAILED(sq_typeof(v, idx)))
    return r;
  *found = true;
  if (SQ_SUCCEEDED(sq_tostring(v, -1)))
  {
    const SQChar *s = nullptr;
    r = SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s ? s : "n/a";
  }
  return r;
}

bool raise_arg_type_error(SQVM *v, SQInteger idx, const char *expected)
{
  SQInteger top = sq_gettop(v);
  bool found;
  std::string actual = type_name_text(v, idx, "unknown", &found);
  char buf[512];
  snprintf(buf, sizeof(buf), "Wrong argument type, expected '%s', got '%s'", expected, actual.c_str());
  // The stack is restored before the error is raised. The returned false reports the failure,
  // while the message waits in the VM.
  sq_settop(v, top);
  sq_throwerror(v, buf);
  return false;
}

// Builds the message without raising it; raise_type_error_of is the variant that throws the same
// text.
std::string FormatTypeError(SQVM *v, SQInteger idx, const char *expected)
{
  char buf[256];
  snprintf(buf, sizeof(buf), "wrong type (%s expected)", expected);
  std::string r = buf;
  SQInteger top = sq_gettop(v);
  bool found;
  std::string actual = type_name_text(v, idx, "unknown", &found);
  sq_settop(v, top);
  r += ", got ";
  r += actual;
  r += ")";
  return r;
}

SQInteger raise_type_error_of(SQVM *v, SQInteger idx, const char *expected)
{
  std::string t = FormatTypeError(v, idx, expected);
  return sq_throwerror(v, t.c_str());
}

// Like the two functions below, returns the result of the throw, so that a native can return it
// directly as its own failure.
SQInteger raise_not_bound(SQVM *v, const char *className)
{
  return sqstd_throwerrorf(v, "class '%s' is not bound in this VM", className);
}

SQInteger raise_no_construction(SQVM *v, const char *className)
{
  return sqstd_throwerrorf(v, "Construction of %s is not allowed", className);
}

SQInteger raise_no_cloning(SQVM *v, const char *className)
{
  return sqstd_throwerrorf(v, "Cloning of %s is not allowed", className);
}

// The count excludes `this`: the name "constructor" with 2 arguments gives
// "__overload_constructor2". Binding and dispatch both build the slot name here, so they agree on
// it.
std::string OverloadName(const char *name, SQInteger argCount)
{
  char buf[256];
  snprintf(buf, sizeof(buf), "__overload_%s%d", name, int(argCount));
  return buf;
}

// Picks an overload by argument count. The stack holds `this`, the arguments and, last, the
// closure's free variable with the base name. For a call with 2 arguments n is 4, so the slot
// suffix is n - 2 = 2 and values 1 to 3 are passed on, `this` included.
SQInteger OverloadDispatch(SQVM *v)
{
  SQInteger n = sq_gettop(v);
  const SQChar *name = "n/a";
  if (SQ_FAILED(sq_getstring(v, n, &name)))
    name = "n/a";
  std::string slot = OverloadName(name, n - 2);
  sq_pushstring(v, slot.c_str(), SQInteger(slot.size()));
  // The overload is looked up on the instance, so a missing slot means that no overload takes this
  // many arguments.
  if (SQ_FAILED(sq_get(v, 1)))
    return sq_throwerror(v, "wrong number of parameters");
  for (SQInteger i = 1; i <= n - 1; i++)
    sq_push(v, i);
  if (SQ_FAILED(sq_call(v, n - 1, SQTrue, SQTrue)))
    return SQ_ERROR;
  return 1;
}

// ---- registries ----
StaticClassRegistry &static_class_registry()
{
  static StaticClassRegistry *r = new StaticClassRegistry; // never destroyed: used until process exit
  return *r;
}

// Allocated once and not destroyed either, because the destructors of static class data erase
// themselves from it, possibly late in process exit.
LiveClassDataSet &live_class_data_set()
{
  static LiveClassDataSet *s = new LiveClassDataSet;
  return *s;
}

// Tells whether a type tag is one of our static data objects. The pointer is just looked up, not
// dereferenced, so a tag set by other code can be tested before it is cast.
bool is_live_class_data(const void *tag) { return tag && live_class_data_set().find(tag); }

SQUserPointer class_data_table_key()
{
  // The address serves as a key that is unique in the process; the contents are not used.
  static char key;
  return &key;
}

AbstractStaticClassData::AbstractStaticClassData() { live_class_data_set().set(this, true); }
AbstractStaticClassData::~AbstractStaticClassData() { live_class_data_set().erase(this); }

namespace
{
void forget_class_data(ClassData *cd);
}

ClassData::ClassData() { classObject = getterTable = setterTable = null_handle(); }

// Release hook of the userdata that create_class puts in the registry. The payload is a pointer to
// the ClassData, not the object itself.
SQInteger ClassData::Release(SQUserPointer payload, SQInteger)
{
  ClassData *cd = payload ? *static_cast<ClassData **>(payload) : nullptr;
  if (!cd)
    return 0;
  // Must come before the delete, or find_class_data could return a dangling pointer from its
  // cache.
  forget_class_data(cd);
  cd->staticData.reset();
  // Drops this owner's share only. Each instance record holds a share of its own, so instances
  // released after the class data can still use the cache.
  cd->instanceCache.reset();
  delete cd;
  return 0;
}

namespace
{
// Recent look-ups of the per-VM class data, by environment and class key. An entry
// goes when its class data is released (the VM closes), so it never outlives it.
struct ClassDataCacheEntry
{
  SQAllocContext *env;
  SQUserPointer key;
  ClassData *cd;
};
// 6 bits give 64 slots.
constexpr int CLASS_DATA_CACHE_BITS = 6;
ClassDataCacheEntry g_classDataCache[1 << CLASS_DATA_CACHE_BITS];

ClassDataCacheEntry &cache_slot(SQAllocContext *env, SQUserPointer key)
{
  // Multiplicative hashing mixes best into the high bits, so the top 6 bits of the 64-bit product
  // are used: a shift by 58 yields an index from 0 to 63.
  uint64_t h = (uint64_t(uintptr_t(key)) ^ (uint64_t(uintptr_t(env)) >> 4)) * FIBONACCI_MULTIPLIER;
  return g_classDataCache[h >> (64 - CLASS_DATA_CACHE_BITS)];
}

void forget_class_data(ClassData *cd)
{
  // Searches all slots by pointer, so neither the environment nor the class key has to be known
  // here.
  for (ClassDataCacheEntry &e : g_classDataCache)
    if (e.cd == cd)
      e = ClassDataCacheEntry{};
}
} // namespace

static ClassData *lookup_class_data(SQVM *v, SQUserPointer classKey);

ClassData *find_class_data(SQVM *v, SQUserPointer classKey)
{
  SQAllocContext *env = sq_getallocctx(v);
  ClassDataCacheEntry &e = cache_slot(env, classKey);
  // Different pairs can share a slot, so both parts of the key are compared. On a collision the
  // newer look-up replaces the older.
  if (e.cd && e.env == env && e.key == classKey)
    return e.cd;
  ClassData *cd = lookup_class_data(v, classKey);
  // Misses are not cached, so a class bound later in this VM is found on the next call.
  if (cd)
    e = ClassDataCacheEntry{env, classKey, cd};
  return cd;
}

// The three raw reads: registry, class-data table, the class's userdata.
static ClassData *lookup_class_data(SQVM *v, SQUserPointer classKey)
{
  sq_pushregistrytable(v);
  sq_pushuserpointer(v, class_data_table_key());
  // A failed raw get consumes its key. The pops therefore are one for the registry alone, two with
  // the class-data table and three with the userdata.
  if (SQ_FAILED(sq_rawgetnoerror(v, -2)))
  {
    sq_poptop(v);
    return nullptr;
  }
  sq_pushuserpointer(v, classKey);
  if (SQ_FAILED(sq_rawgetnoerror(v, -2)))
  {
    sq_pop(v, 2);
    return nullptr;
  }
  SQUserPointer p = nullptr;
  ClassData *cd = nullptr;
  if (SQ_SUCCEEDED(sq_getuserdata(v, -1, &p, nullptr)) && p)
    cd = *static_cast<ClassData **>(p);
  sq_pop(v, 3);
  return cd;
}

static SQInteger abs_index(SQVM *v, SQInteger idx) { return idx < 0 ? sq_gettop(v) + idx + 1 : idx; }

// Returns the native object behind a script instance as a pointer to the expected class, or null
// when the value is no instance, has no record, was detached or cannot be cast.
void *get_instance(SQVM *v, SQInteger idx, bool allowNull, AbstractStaticClassData *expected)
{
  idx = abs_index(v, idx);
  SQObjectType t = sq_gettype(v, idx);
  if (t != OT_INSTANCE)
    return nullptr;
  SQUserPointer up = nullptr;
  if (SQ_FAILED(sq_getinstanceup(v, idx, &up, expected)) || !up)
    return nullptr;
  // The tag names the class the instance was bound as, which may derive from the expected one. The
  // stored pointer has that class's type and so may need a cast.
  SQUserPointer tag = nullptr;
  sq_gettypetag(v, idx, &tag);
  if (!tag)
  {
    // A script class extending a bound class carries no tag: walk to the bound base.
    SQInteger top = sq_gettop(v);
    if (SQ_SUCCEEDED(sq_getclass(v, idx)))
      while (!tag && sq_gettype(v, -1) == OT_CLASS && SQ_SUCCEEDED(sq_getbase(v, -1)))
        sq_gettypetag(v, -1, &tag);
    sq_settop(v, top);
  }
  InstanceRecord *r = static_cast<InstanceRecord *>(up);
  // detach_instance clears this field when the native object goes away while the script still
  // holds the instance.
  if (!r->object)
    return nullptr;
  if (tag == expected)
    return r->object;
  // The tag must be known to be live before it is used as an AbstractStaticClassData.
  if (!is_live_class_data(tag))
    return nullptr;
  return static_cast<AbstractStaticClassData *>(tag)->Cast(r->object, expected);
}

bool is_object_of_class_tag(const tagSQObject &o, const AbstractStaticClassData *expected)
{
  SQUserPointer tag = nullptr;
  if (SQ_FAILED(sq_getobjtypetag(&o, &tag)))
    return false;
  if (tag == expected)
    return true; // the expected static data is live
  if (!is_live_class_data(tag))
    return false;
  // Each class's static data holds a shared reference to its base's, so the raw base pointers stay
  // valid along the whole chain.
  for (auto *sd = static_cast<AbstractStaticClassData *>(tag); sd; sd = sd->baseClassData)
    if (sd == expected)
      return true;
  return false;
}

// Ties a native object to an instance through a new record, which the release hook later receives.
// The cache stores the instance pointer without a reference, so it does not keep the instance
// alive; release_record removes the entry instead.
static void attach_record(SQVM *v, ClassData *cd, SQInteger idx, void *p, SQReleaseHook hook, bool managed)
{
  tagSQObject inst;
  sq_getstackobj(v, idx, &inst);
  auto *r = new InstanceRecord{p, cd->instanceCache.get(), cd->instanceCache, inst._unVal.pInstance, managed};
  sq_setinstanceup(v, idx, r);
  sq_setreleasehook(v, idx, hook);
  cd->instanceCache->set(p, inst._unVal.pInstance);
}

// Pushes one instance on success and nothing on failure. While an instance for this address is
// alive it is pushed again, so script code sees one identity per native object.
bool push_instance(SQVM *v, ClassData *cd, void *p, SQReleaseHook unmanagedHook)
{
  if (SQInstance **cached = cd->instanceCache->find(p))
  {
    tagSQObject o = null_handle();
    o._type = OT_INSTANCE;
    o._unVal.pInstance = *cached;
    sq_pushobject(v, o);
    return true;
  }
  sq_pushobject(v, cd->classObject);
  // Creating an instance does not run the script constructor, so the record is attached by hand
  // below.
  if (SQ_FAILED(sq_createinstance(v, -1)))
  {
    sq_poptop(v);
    return false;
  }
  sq_remove(v, -2);
  attach_record(v, cd, -1, p, unmanagedHook, false);
  return true;
}

bool set_managed_instance(SQVM *v, ClassData *cd, SQInteger idx, void *p, SQReleaseHook managedHook)
{
  idx = abs_index(v, idx);
  if (sq_gettype(v, idx) != OT_INSTANCE)
    return false;
  // A constructor run again releases the record it attached before.
  SQUserPointer old = nullptr;
  if (SQ_SUCCEEDED(sq_getinstanceup(v, idx, &old, nullptr)) && old)
  {
    SQReleaseHook oldHook = sq_getreleasehook(v, idx);
    // The record and hook are detached before the old hook runs, so the VM cannot release the same
    // record a second time.
    sq_setinstanceup(v, idx, nullptr);
    sq_setreleasehook(v, idx, nullptr);
    if (oldHook)
      oldHook(old, 0);
  }
  attach_record(v, cd, idx, p, managedHook, true);
  return true;
}

// Cuts the link between an unmanaged native object and its script instance. An object without a
// cached instance, or one with a managed record, is left alone.
void detach_instance(SQVM *v, ClassData *cd, void *p)
{
  SQInstance **cached = cd->instanceCache->find(p);
  if (!cached)
    return;
  // A handle can be rebuilt from the bare cached pointer because release_record erases the entry
  // when its instance is released.
  tagSQObject o = null_handle();
  o._type = OT_INSTANCE;
  o._unVal.pInstance = *cached;
  sq_pushobject(v, o);
  SQUserPointer up = nullptr;
  sq_getinstanceup(v, -1, &up, nullptr);
  sq_poptop(v);
  auto *r = static_cast<InstanceRecord *>(up);
  if (!r || r->managed)
    return;
  // The record itself stays with the instance until its release hook runs. Erasing the cache entry
  // lets a new object at the same address get a fresh instance.
  r->object = nullptr;
  cd->instanceCache->erase(p);
}

// Frees the record and returns its native object for the hook to deal with, or null if it was
// detached.
void *release_record(SQUserPointer up)
{
  auto *r = static_cast<InstanceRecord *>(up);
  if (!r)
    return nullptr;
  void *obj = r->object;
  if (obj)
  {
    SQInstance **cached = r->cache->find(obj);
    // The entry is erased only if it still names this instance, since a later attach for the same
    // address may have replaced it.
    if (cached && *cached == r->instance)
      r->cache->erase(obj);
  }
  // Comes after the cache access, as the record's shared reference may be the last one keeping the
  // cache alive.
  delete r;
  return obj;
}

// ---- class set-up ----
static void new_slot_closure(SQVM *v, const SQChar *name, SQNativeFunction fn, SQInteger nfree = 0)
{
  sq_newclosure(v, fn, nfree);
  sq_setnativeclosurename(v, -1, name);
}

// Expects the class on top of the stack. It adds a getter or setter table as a static slot and
// keeps an owned handle to it in out.
static void add_table_slot(SQVM *v, ClassData *base, bool setter, tagSQObject &out, const SQChar *name)
{
  sq_pushstring(v, name, -1);
  if (base)
  {
    sq_pushobject(v, setter ? base->setterTable : base->getterTable);
    // A derived class starts from a copy of its base's table, so it inherits the properties bound
    // so far and its own additions do not show up in the base.
    sq_clone(v, -1);
    sq_remove(v, -2);
  }
  else
    sq_newtable(v);
  sq_getstackobj(v, -1, &out);
  sq_addref(v, &out);
  sq_newslot(v, -3, SQTrue);
}

// Sets up a class in one VM: registers its ClassData, finds or makes the static data shared
// between VMs, then builds the script class with its default slots. It leaves the stack balanced.
void create_class(SQVM *v, std::string &&name, const ClassSetup &setup)
{
  sq_pushregistrytable(v);
  sq_pushuserpointer(v, class_data_table_key());
  if (SQ_FAILED(sq_rawgetnoerror(v, -2)))
  {
    sq_newtable(v);
    sq_pushuserpointer(v, class_data_table_key());
    sq_push(v, -2);
    // The stack is registry, table, key, table here, so -4 is the registry. The remaining table is
    // the one filled below.
    sq_rawset(v, -4);
  }
  sq_pushuserpointer(v, setup.classKey);
  auto **payload = static_cast<ClassData **>(sq_newuserdata(v, sizeof(ClassData *)));
  ClassData *cd = new ClassData();
  *payload = cd;
  // The hook is set once the payload holds a valid pointer, because it dereferences that pointer.
  sq_setreleasehook(v, -1, &ClassData::Release);
  sq_rawset(v, -3);
  sq_pop(v, 2);

  StaticClassEntry &entry = static_class_registry().lookupOrInsert(setup.classKey);
  // The registry holds a weak reference: the static data lives as long as some owner, such as
  // another VM's ClassData, still has it, and is made anew after that.
  if (std::shared_ptr<AbstractStaticClassData> live = entry.ref.lock())
    cd->staticData = live; // the first binding's name stays
  else
  {
    std::shared_ptr<AbstractStaticClassData> sd = setup.makeStaticData();
    sd->copyFunc = setup.copyFunc;
    sd->className = std::move(name);
    if (setup.base)
    {
      // The shared reference keeps the base's static data alive, while the raw pointer serves the
      // walk in is_object_of_class_tag.
      sd->baseRef = setup.base->staticData;
      sd->baseClassData = sd->baseRef.get();
    }
    static_class_registry().set(setup.classKey, StaticClassEntry{sd, sd.get()});
    cd->staticData = sd;
  }

  if (setup.base)
  {
    sq_pushobject(v, setup.base->classObject);
    sq_newclass(v, SQTrue);
  }
  else
    sq_newclass(v, SQFalse);
  sq_getstackobj(v, -1, &cd->classObject);
  sq_addref(v, &cd->classObject);

  cd->instanceCache = std::make_shared<InstanceCache>();
  // This tag is what get_instance and is_object_of_class_tag compare and cast, so it must be the
  // pointer registered as live.
  sq_settypetag(v, -1, cd->staticData.get());
  sq_pushstring(v, "constructor", -1);
  new_slot_closure(v, "constructor", setup.constructor);
  sq_newslot(v, -3, SQFalse);
  add_table_slot(v, setup.base, true, cd->setterTable, "__setTable");
  add_table_slot(v, setup.base, false, cd->getterTable, "__getTable");
  sq_pushstring(v, "_set", -1);
  // The table becomes the closure's free variable, which the native finds after its call
  // arguments.
  sq_pushobject(v, cd->setterTable);
  new_slot_closure(v, "_set", &class_property_set, 1);
  sq_newslot(v, -3, SQFalse);
  sq_pushstring(v, "_get", -1);
  sq_pushobject(v, cd->getterTable);
  new_slot_closure(v, "_get", &class_property_get, 1);
  sq_newslot(v, -3, SQFalse);
  const struct
  {
    const SQChar *name;
    SQNativeFunction fn;
  } defaults[] = {{"weakref", &class_default_weakref}, {"_typeof", setup.typeOf}, {"_cloned", setup.cloned},
    {"_tostring", setup.toString}};
  for (const auto &d : defaults)
  {
    sq_pushstring(v, d.name, -1);
    new_slot_closure(v, d.name, d.fn);
    sq_newslot(v, -3, SQFalse);
  }
  sq_poptop(v);
}

SQInteger class_property_set(SQVM *v)
{
  // this, key, value, setter table
  sq_push(v, 2);
  if (SQ_FAILED(sq_rawgetnoerror(v, 4)))
  {
    // Throwing null is the metamethod convention for a key that does not exist, as opposed to an
    // error raised inside a setter.
    sq_pushnull(v);
    return sq_throwobject(v);
  }
  // The setter gets the instance as `this` and the value as its one argument. Its result is
  // discarded, but its error is passed on.
  sq_push(v, 1);
  sq_push(v, 3);
  return SQ_SUCCEEDED(sq_call(v, 2, SQFalse, SQTrue)) ? 0 : SQ_ERROR;
}

SQInteger class_property_get(SQVM *v)
{
  // this, key, getter table
  sq_push(v, 2);
  if (SQ_FAILED(sq_rawgetnoerror(v, 3)))
  {
    sq_pushnull(v);
    return sq_throwobject(v);
  }
  // The getter receives the instance alone, and its result becomes the value of the property.
  sq_push(v, 1);
  return SQ_SUCCEEDED(sq_call(v, 1, SQTrue, SQTrue)) ? 1 : SQ_ERROR;
}

SQInteger class_default_weakref(SQVM *v)
{
  sq_weakref(v, 1);
  return 1;
}

SQInteger class_typeof(SQVM *v, const char *name)
{
  sq_pushstring(v, name, -1);
  return 1;
}

SQInteger class_tostring(SQVM *v, const char *name)
{
  tagSQObject self;
  // The address printed is that of the script instance, not of the native object, and an overlong
  // name is cut to fit the buffer.
  sq_getstackobj(v, 1, &self);
  char buf[320];
  snprintf(buf, sizeof(buf), "%s (0x%p)", name, (void *)self._unVal.pInstance);
  sq_pushstring(v, buf, -1);
  return 1;
}

// Index 1 is the new instance and index 2 the original. copyFunc fills the clone from the source
// object; a negative result is passed on as an error, and other results become 0, meaning no
// return value.
SQInteger class_cloned(SQVM *v, void *source, AbstractStaticClassData *sd)
{
  if (!source || !sd)
    return raise_type_error_of(v, 2, sd ? sd->className.c_str() : "unknown");
  SQInteger r = sd->copyFunc(v, 1, source);
  return r < 0 ? r : 0;
}

void bind_property_native(SQVM *v, const tagSQObject &table, const SQChar *name, const void *record, size_t size,
  SQNativeFunction native)
{
  sq_pushobject(v, table);
  sq_pushstring(v, name, -1);
  void *p = sq_newuserdata(v, size);
  // The record is copied byte by byte, so it must be trivially copyable. The closure takes the
  // userdata as its free variable, which keeps the record alive as long as the closure.
  memcpy(p, record, size);
  new_slot_closure(v, name, native, 1);
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
}

// Puts the dispatcher in the "constructor" slot and the native in its own slot. For 2 arguments
// that slot is "__overload_constructor2", with a parameter check of 3 because `this` counts.
void bind_constructor_overload(SQVM *v, const tagSQObject &classObject, SQNativeFunction native, SQInteger argCount)
{
  std::string slot = OverloadName("constructor", argCount);
  sq_pushobject(v, classObject);
  sq_pushstring(v, "constructor", -1);
  // The first string is the slot's key, and this second one becomes the free variable from which
  // OverloadDispatch reads the base name.
  sq_pushstring(v, "constructor", -1);
  new_slot_closure(v, "constructor", &OverloadDispatch, 1);
  sq_newslot(v, -3, SQFalse);
  sq_pushstring(v, slot.c_str(), SQInteger(slot.size()));
  new_slot_closure(v, "constructor", native);
  sq_setparamscheck(v, argCount + 1, nullptr);
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
}

} // namespace Lorbind
