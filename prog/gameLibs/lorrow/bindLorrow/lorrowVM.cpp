// The global script VM and its handles. Every handle owns one reference taken on
// the global VM and gives it back only to the opening of the VM that made it.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include "lorrow/stdlib/sqstdlib.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{
// Null while no VM is open; the handle methods test it before they touch the VM.
SQVM *g_vm = nullptr;
uint32_t g_opening = 0; // counts openings; 0 means none yet
// Both handles live on the heap so that Shutdown can destroy them while the VM is still open and
// their references are really given back.
LorrowObject *g_root = nullptr;
LorrowObject *g_classes = nullptr;

constexpr int INIT_NO_STD_LIBS = 8;
constexpr int PRINT_BUFFER_SIZE = 2048;
constexpr SQInteger GLOBAL_VM_STACK_SIZE = 1024;
// Accepted kinds of the this argument, table, class or instance; CreateFunction puts it in front
// of each mask it checks.
constexpr const char *THIS_CHECK = "t|y|x";

tagSQObject null_object()
{
  tagSQObject o;
  sq_resetobject(&o);
  return o;
}

// Restores the global VM's stack top when it leaves scope.
struct StackGuard
{
  SQVM *v;
  SQInteger top;
  // A null VM gives top 0, and the destructor then leaves the stack alone.
  explicit StackGuard(SQVM *vm) : v(vm), top(vm ? sq_gettop(vm) : 0) {}
  ~StackGuard()
  {
    if (v)
      sq_settop(v, top);
  }
};

// A handle of the value on the stack top, which is popped.
LorrowObject take_top(SQVM *v)
{
  LorrowObject r;
  // The handle takes its reference before the pop, because the stack may hold the last one and the
  // value would die with it.
  r.AttachToStackObject(-1);
  sq_poptop(v);
  return r;
}
} // namespace

// ---- LorrowError ----
LorrowError::LorrowError() : TarselException(1, "unknown error"), errorText("unknown error")
{
  if (!g_vm)
    return;
  sq_getlasterror(g_vm);
  // The default text stays when the last error is not a string.
  const SQChar *s = nullptr;
  if (SQ_SUCCEEDED(sq_getstring(g_vm, -1, &s)) && s)
    message = errorText = s;
}

LorrowError::LorrowError(const char *text) : TarselException(1, text), errorText(text) {}

// ---- LorrowObject ----
LorrowObject::LorrowObject() : o(null_object()), opening(g_opening) {}

// The copy takes its own reference. Without an open VM, or with a source from another opening, it
// becomes null, even for a plain number, which assignment would keep.
LorrowObject::LorrowObject(const LorrowObject &h) : o(h.o), opening(g_opening)
{
  if (g_vm && h.opening == g_opening)
    sq_addref(g_vm, &o);
  else
    o = null_object();
}

LorrowObject::LorrowObject(const tagSQObject &h) : o(h), opening(g_opening)
{
  // Without a VM no reference can be taken, so a counted value becomes null while a number is kept
  // as it is.
  if (g_vm)
    sq_addref(g_vm, &o);
  else if (o._type & SQOBJECT_REF_COUNTED)
    o = null_object();
}

// Gives back the reference but leaves o as it was, so a caller must overwrite o straight
// afterwards; a second call would give back a reference the handle no longer owns.
void LorrowObject::release()
{
  if (g_vm && opening == g_opening)
    sq_release(g_vm, &o);
}

void LorrowObject::Reset()
{
  release();
  o = null_object();
  opening = g_opening;
}

LorrowObject &LorrowObject::operator=(const LorrowObject &h)
{
  if (this == &h)
    return *this;
  // The value is copied and referenced before the old one is released: dropping the old value may
  // destroy the container that kept the new one alive, or even h itself.
  tagSQObject n = h.o;
  bool live = g_vm && h.opening == g_opening;
  if (live)
    sq_addref(g_vm, &n);
  release();
  // A value without a reference count survives a change of VM: an integer 7 from a closed opening
  // stays 7, while a table from there becomes null.
  o = live || !(n._type & SQOBJECT_REF_COUNTED) ? n : null_object();
  opening = g_opening;
  return *this;
}

// A number needs no reference, so this works without an open VM too.
LorrowObject &LorrowObject::operator=(SQInteger n)
{
  release();
  o = null_object();
  o._type = OT_INTEGER;
  o._unVal.nInteger = n;
  opening = g_opening;
  return *this;
}

// Takes a reference to the value at idx and leaves the stack as it is. Without a VM the handle
// keeps what it held.
void LorrowObject::AttachToStackObject(SQInteger idx)
{
  if (!g_vm)
    return;
  tagSQObject n;
  sq_getstackobj(g_vm, idx, &n);
  // Referencing first makes it harmless to attach the value already held: this handle's count goes
  // from 1 to 2 and back to 1, without passing through 0.
  sq_addref(g_vm, &n);
  release();
  o = n;
  opening = g_opening;
}

// Makes a shallow copy: nested tables and arrays are shared with the source. Any kind but table
// and array, and a failed clone, give a null handle.
LorrowObject LorrowObject::Clone() const
{
  if (!g_vm || (o._type != OT_TABLE && o._type != OT_ARRAY))
    return LorrowObject();
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  if (SQ_FAILED(sq_clone(g_vm, -1)))
    return LorrowObject();
  LorrowObject r;
  r.AttachToStackObject(-1);
  return r;
}

bool LorrowObject::GetTypeTag(SQUserPointer *typetag) const { return SQ_SUCCEEDED(sq_getobjtypetag(&o, typetag)); }

// Kinds other than string, array and table count as 0 and do not reach sq_getsize, which would
// raise a VM error for them.
SQInteger LorrowObject::Len() const
{
  if (!g_vm || (o._type != OT_STRING && o._type != OT_ARRAY && o._type != OT_TABLE))
    return 0;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  return sq_getsize(g_vm, -1);
}

const SQChar *LorrowObject::ToString() const { return sq_objtostring(&o); }
// Nothing is parsed: a value that is not a number, such as the text "12", gives 0.
SQInteger LorrowObject::ToInteger() const { return sq_isnumeric(o) ? sq_objtointeger(&o) : 0; }
SQFloat LorrowObject::ToFloat() const { return sq_isnumeric(o) ? sq_objtofloat(&o) : 0.f; }

// Floats are compared by value because -0.0 has a set sign bit and would pass the raw test as
// true. For the other kinds the raw bits decide, so a table or array is true even when empty, its
// pointer being non-zero.
bool LorrowObject::ToBool() const
{
  if (o._type == OT_FLOAT)
    return o._unVal.fFloat > 0 || o._unVal.fFloat < 0; // a NaN is false
  return o._unVal.raw != 0;
}

// Pushes exactly one value, which the fixed stack indices in setSlot and getSlot rely on. Length
// -1 makes the VM measure the text up to its terminating zero.
void LorrowObject::push(const Key &k)
{
  switch (k.kind)
  {
    case Key::INT: sq_pushinteger(g_vm, k.i); break;
    case Key::STR: sq_pushstring(g_vm, k.s, -1); break;
    case Key::OBJ: sq_pushobject(g_vm, k.obj->o); break;
  }
}

void LorrowObject::push(const Val &v)
{
  switch (v.kind)
  {
    case Val::OBJ: sq_pushobject(g_vm, v.obj->o); break;
    case Val::INT: sq_pushinteger(g_vm, v.i); break;
    case Val::FLOAT: sq_pushfloat(g_vm, v.f); break;
    case Val::STR: sq_pushstring(g_vm, v.s, -1); break;
    // A bool travels in the integer field, as Val::of stores it.
    case Val::BOOL: sq_pushbool(g_vm, v.i ? SQTrue : SQFalse); break;
    case Val::UP: sq_pushuserpointer(g_vm, v.p); break;
  }
}

bool LorrowObject::setSlot(const Key &k, const Val &v)
{
  if (!g_vm)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  push(k);
  push(v);
  // The holder is at -3, the key at -2 and the value at -1.
  return SQ_SUCCEEDED(sq_rawset(g_vm, -3));
}

// On failure out keeps its former value, which lets GetValue return its fresh null handle for a
// missing key.
bool LorrowObject::getSlot(const Key &k, LorrowObject &out) const
{
  if (!g_vm)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  push(k);
  if (SQ_FAILED(sq_get(g_vm, -2)))
  {
    // A missing key is an ordinary answer here, so its error is cleared and cannot turn up later
    // as the text of a LorrowError.
    sq_reseterror(g_vm);
    return false;
  }
  out.AttachToStackObject(-1);
  return true;
}

// A missing slot and a slot that holds null both come back as a null handle; Exists tells them
// apart.
LorrowObject LorrowObject::GetValue(SQInteger key) const
{
  LorrowObject r;
  getSlot(Key::of(key), r);
  return r;
}

LorrowObject LorrowObject::GetValue(const SQChar *key) const
{
  LorrowObject r;
  getSlot(Key::of(key), r);
  return r;
}

SQInteger LorrowObject::GetInt(SQInteger key) const { return GetValue(key).ToInteger(); }

// The default stands in for a missing slot alone: a slot that holds text gives 0, not def. The
// float and bool versions work the same way.
SQInteger LorrowObject::GetInt(const SQChar *key, SQInteger def) const
{
  LorrowObject r;
  return getSlot(Key::of(key), r) ? r.ToInteger() : def;
}

SQFloat LorrowObject::GetFloat(SQInteger key) const { return GetValue(key).ToFloat(); }

SQFloat LorrowObject::GetFloat(const SQChar *key, SQFloat def) const
{
  LorrowObject r;
  return getSlot(Key::of(key), r) ? r.ToFloat() : def;
}

// The temporary handle is gone on return, so the text lasts just as long as the container or
// another holder keeps the string.
const SQChar *LorrowObject::GetString(SQInteger key) const { return GetValue(key).ToString(); }

const SQChar *LorrowObject::GetString(const SQChar *key, const SQChar *def) const
{
  LorrowObject r;
  return getSlot(Key::of(key), r) ? r.ToString() : def;
}

bool LorrowObject::GetBool(SQInteger key) const { return GetValue(key).ToBool(); }

bool LorrowObject::GetBool(const SQChar *key, bool def) const
{
  LorrowObject r;
  return getSlot(Key::of(key), r) ? r.ToBool() : def;
}

SQUserPointer LorrowObject::GetUserPointer(SQInteger key) const
{
  LorrowObject r = GetValue(key);
  // The value is a union, so the type is tested first; otherwise an integer's bits would be
  // returned as a pointer.
  return r.o._type == OT_USERPOINTER ? r.o._unVal.pUserPointer : nullptr;
}

SQUserPointer LorrowObject::GetUserPointer(const SQChar *key) const
{
  LorrowObject r = GetValue(key);
  return r.o._type == OT_USERPOINTER ? r.o._unVal.pUserPointer : nullptr;
}

// A slot that holds null exists. Since the look-up goes through sq_get, a key answered by a
// delegate or a _get metamethod counts as well.
bool LorrowObject::Exists(const SQChar *key) const
{
  LorrowObject r;
  return getSlot(Key::of(key), r);
}

// The VM owns the memory, which is not filled here; the caller fetches its address with
// GetUserData or RawGetUserData and initialises it. A negative size is refused before the
// conversion to unsigned would make it huge.
bool LorrowObject::NewUserData(const SQChar *key, SQInteger size, SQUserPointer typetag)
{
  if (!g_vm || size < 0)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  sq_pushstring(g_vm, key, -1);
  sq_newuserdata(g_vm, SQUnsignedInteger(size));
  if (typetag)
    sq_settypetag(g_vm, -1, typetag);
  return SQ_SUCCEEDED(sq_rawset(g_vm, -3));
}

// Expects the value on the stack top. The tag is handed back, not compared, so checking it is up
// to the caller.
static bool userdata_of(SQUserPointer *data, SQUserPointer *typetag)
{
  SQUserPointer tag = nullptr;
  if (SQ_FAILED(sq_getuserdata(g_vm, -1, data, &tag)))
    return false;
  if (typetag)
    *typetag = tag;
  return true;
}

bool LorrowObject::GetUserData(const SQChar *key, SQUserPointer *data, SQUserPointer *typetag) const
{
  if (!g_vm)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  sq_pushstring(g_vm, key, -1);
  if (SQ_FAILED(sq_get(g_vm, -2)))
  {
    sq_reseterror(g_vm);
    return false;
  }
  return userdata_of(data, typetag);
}

// Looks at the holder's own slots, without delegates or _get, so a record inherited from elsewhere
// is not found.
bool LorrowObject::RawGetUserData(const SQChar *key, SQUserPointer *data, SQUserPointer *typetag) const
{
  if (!g_vm)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  sq_pushstring(g_vm, key, -1);
  // This look-up raises no error for a missing key, so there is none to clear, unlike in
  // GetUserData.
  if (SQ_FAILED(sq_rawgetnoerror(g_vm, -2)))
    return false;
  return userdata_of(data, typetag);
}

// Serves both key types: intKey chooses between ikey and skey, and the other is ignored.
static bool new_blob(const tagSQObject &o, bool intKey, SQInteger ikey, const SQChar *skey, SQInteger size)
{
  if (!g_vm || size < 0)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  if (intKey)
    sq_pushinteger(g_vm, ikey);
  else
    sq_pushstring(g_vm, skey, -1);
  // Needs the blob library registered in this VM. Init registers just the math and string
  // libraries, so the host has to add it first.
  if (!sqstd_createblob(g_vm, size))
    return false;
  return SQ_SUCCEEDED(sq_rawset(g_vm, -3));
}

bool LorrowObject::NewBlob(SQInteger key, SQInteger size) { return new_blob(o, true, key, nullptr, size); }
bool LorrowObject::NewBlob(const SQChar *key, SQInteger size) { return new_blob(o, false, 0, key, size); }

// data and size may each be null when not wanted. The address points into the blob's own buffer,
// so it holds until the blob is resized or freed.
static bool get_blob(const tagSQObject &o, bool intKey, SQInteger ikey, const SQChar *skey, SQUserPointer *data, SQInteger *size)
{
  if (!g_vm)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  if (intKey)
    sq_pushinteger(g_vm, ikey);
  else
    sq_pushstring(g_vm, skey, -1);
  if (SQ_FAILED(sq_get(g_vm, -2)))
  {
    sq_reseterror(g_vm);
    return false;
  }
  SQUserPointer p = nullptr;
  if (SQ_FAILED(sqstd_getblob(g_vm, -1, &p)))
    return false;
  if (data)
    *data = p;
  if (size)
    *size = sqstd_getblobsize(g_vm, -1);
  return true;
}

bool LorrowObject::GetBlob(SQInteger key, SQUserPointer *data, SQInteger *size) const
{
  return get_blob(o, true, key, nullptr, data, size);
}
bool LorrowObject::GetBlob(const SQChar *key, SQUserPointer *data, SQInteger *size) const
{
  return get_blob(o, false, 0, key, data, size);
}

void LorrowObject::arrayAppend(const Val &v)
{
  if (!g_vm || o._type != OT_ARRAY)
    return;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  push(v);
  sq_arrayappend(g_vm, -2);
}

bool LorrowObject::ArrayResize(SQInteger size)
{
  if (!g_vm || o._type != OT_ARRAY)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  return SQ_SUCCEEDED(sq_arrayresize(g_vm, -1, size));
}

// A negative count shrinks the array: 5 elements and -2 give 3. On a string Len is not 0, but
// ArrayResize still refuses because the value is no array.
bool LorrowObject::ArrayExtend(SQInteger count) { return ArrayResize(Len() + count); }

bool LorrowObject::ArrayReverse()
{
  if (!g_vm || o._type != OT_ARRAY)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  return SQ_SUCCEEDED(sq_arrayreverse(g_vm, -1));
}

// A null handle can mean an empty array, a popped null or returnElement being false; the result
// alone does not tell which.
LorrowObject LorrowObject::ArrayPop(bool returnElement)
{
  LorrowObject r;
  if (!g_vm || o._type != OT_ARRAY)
    return r;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  if (SQ_SUCCEEDED(sq_arraypop(g_vm, -1, returnElement ? SQTrue : SQFalse)) && returnElement)
    r.AttachToStackObject(-1);
  return r;
}

// A null delegate removes the present one. The kinds are checked up front, so a wrong one returns
// false before anything is pushed.
bool LorrowObject::SetDelegate(const LorrowObject &delegate)
{
  if (!g_vm || (o._type != OT_TABLE && o._type != OT_USERDATA))
    return false;
  if (delegate.o._type != OT_TABLE && delegate.o._type != OT_NULL)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  sq_pushobject(g_vm, delegate.o);
  return SQ_SUCCEEDED(sq_setdelegate(g_vm, -2));
}

LorrowObject LorrowObject::GetDelegate() const
{
  LorrowObject r;
  if (!g_vm || (o._type != OT_TABLE && o._type != OT_USERDATA))
    return r;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  if (SQ_SUCCEEDED(sq_getdelegate(g_vm, -1)))
    r.AttachToStackObject(-1);
  return r;
}

SQUserPointer LorrowObject::GetInstanceUP(SQUserPointer typetag) const
{
  if (!g_vm || o._type != OT_INSTANCE)
    return nullptr;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  SQUserPointer p = nullptr;
  if (SQ_FAILED(sq_getinstanceup(g_vm, -1, &p, typetag)))
  {
    sq_reseterror(g_vm);
    return nullptr;
  }
  return p;
}

bool LorrowObject::SetInstanceUP(SQUserPointer p)
{
  if (!g_vm || o._type != OT_INSTANCE)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, o);
  return SQ_SUCCEEDED(sq_setinstanceup(g_vm, -1, p));
}

// Leaves two values on the stack, the container and a null iterator, so there is no StackGuard
// here. After a false return nothing was pushed and EndIteration must not be called, as it would
// pop two values belonging to someone else.
bool LorrowObject::BeginIteration()
{
  if (!g_vm || (o._type != OT_ARRAY && o._type != OT_CLASS && o._type != OT_TABLE))
    return false;
  sq_pushobject(g_vm, o);
  sq_pushnull(g_vm);
  return true;
}

bool LorrowObject::Next(LorrowObject &key, LorrowObject &value)
{
  // The container is at -2 and the iterator on top. A step updates the iterator and pushes key and
  // value; at the end nothing is pushed.
  if (!g_vm || SQ_FAILED(sq_next(g_vm, -2)))
    return false;
  key.AttachToStackObject(-2);
  value.AttachToStackObject(-1);
  // Drops key and value, which the handles now hold, so the iterator is on top again for the next
  // step.
  sq_pop(g_vm, 2);
  return true;
}

void LorrowObject::EndIteration()
{
  if (g_vm)
    sq_pop(g_vm, 2);
}

// ---- LorrowVM ----
SQVM *LorrowVM::GetVMPtr() { return g_vm; }

void LorrowVM::DefaultPrintFunc(SQVM *, const SQChar *fmt, ...)
{
  char buf[PRINT_BUFFER_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  fputs(buf, stdout);
  fputc('\n', stdout);
}

void LorrowVM::Init(int flags)
{
  if (g_vm)
    return; // one global VM at a time
  g_vm = sq_open(GLOBAL_VM_STACK_SIZE);
  // Init and Shutdown both step the counter: the first VM is opening 1, its shutdown makes 2, the
  // next VM is 3. A handle marked 1 therefore matches no later VM.
  g_opening++;
  sq_setprintfunc(g_vm, DefaultPrintFunc, DefaultPrintFunc);
  // The library calls below register into the table on the stack top, so the root table has to be
  // there first.
  sq_pushroottable(g_vm);
  if (!(flags & INIT_NO_STD_LIBS))
  {
    sqstd_registermathlib(g_vm);
    sqstd_registerstringlib(g_vm);
  }
  sqstd_seterrorhandlers(g_vm);
  g_root = new LorrowObject;
  g_root->AttachToStackObject(-1);
  sq_newtable(g_vm);
  g_classes = new LorrowObject;
  g_classes->AttachToStackObject(-1);
  // Pops the class table and the root table. The class table is not stored in the root table, so
  // from here g_classes keeps it alive.
  sq_pop(g_vm, 2);
}

// The order matters: the root table is detached and both handles are deleted while g_vm is still
// set, since with g_vm null their destructors would release nothing.
void LorrowVM::Shutdown()
{
  if (!g_vm)
    return;
  sq_pushnull(g_vm);
  sq_setroottable(g_vm);
  delete g_root;
  delete g_classes;
  g_root = g_classes = nullptr;
  SQVM *v = g_vm;
  // Cleared before sq_close, which can run release hooks: handles destroyed from there find no VM
  // and do not call into one that is being torn down.
  g_vm = nullptr;
  g_opening++; // handles of this opening now release nothing
  sq_close(v);
}

// With no VM open the result is a shared null handle, which callers must not assign to. A
// reference taken earlier ends with Shutdown, which deletes the handle behind it.
LorrowObject &LorrowVM::GetRootTable()
{
  static LorrowObject none;
  return g_root ? *g_root : none;
}

LorrowObject &LorrowVM::GetClassTable()
{
  static LorrowObject none;
  return g_classes ? *g_classes : none;
}

void LorrowVM::PushRootTable() { sq_pushroottable(g_vm); }

bool LorrowVM::CompileBuffer(const SQChar *text, LorrowObject &closure, const SQChar *sourceName)
{
  // Null text passes as length 0 and is refused by the other overload.
  return CompileBuffer(text, text ? SQInteger(strlen(text)) : 0, closure, sourceName);
}

// Compiles without running; RunScript executes the closure. On failure closure keeps its former
// value.
bool LorrowVM::CompileBuffer(const SQChar *text, SQInteger len, LorrowObject &closure, const SQChar *sourceName)
{
  if (!g_vm || !text)
    return false;
  StackGuard g(g_vm);
  if (SQ_FAILED(sq_compilebuffer(g_vm, text, len, sourceName, SQTrue, nullptr)))
    return false;
  closure.AttachToStackObject(-1);
  return true;
}

// Calls the closure with one argument, its this: self when given, otherwise the root table. On
// failure result is left unchanged.
bool LorrowVM::RunScript(const LorrowObject &closure, LorrowObject &result, const LorrowObject *self)
{
  if (!g_vm)
    return false;
  StackGuard g(g_vm);
  sq_pushobject(g_vm, closure.GetObjectHandle());
  if (self)
    sq_pushobject(g_vm, self->GetObjectHandle());
  else
    sq_pushroottable(g_vm);
  if (SQ_FAILED(sq_call(g_vm, 1, SQTrue, SQTrue)))
    return false;
  result.AttachToStackObject(-1);
  return true;
}

// Like the other Create functions below, it needs an open VM and does not test for one.
LorrowObject LorrowVM::CreateTable()
{
  sq_newtable(g_vm);
  return take_top(g_vm);
}

LorrowObject LorrowVM::CreateArray(SQInteger size)
{
  sq_newarray(g_vm, size);
  return take_top(g_vm);
}

LorrowObject LorrowVM::CreateUserData(SQInteger size)
{
  sq_newuserdata(g_vm, SQUnsignedInteger(size < 0 ? 0 : size));
  return take_top(g_vm);
}

LorrowObject LorrowVM::CreateNativeClosure(SQNativeFunction fn)
{
  sq_newclosure(g_vm, fn, 0);
  return take_top(g_vm);
}

LorrowObject LorrowVM::CreateInstance(const LorrowObject &cls)
{
  SQInteger top = sq_gettop(g_vm);
  sq_pushobject(g_vm, cls.GetObjectHandle());
  if (SQ_FAILED(sq_createinstance(g_vm, -1)))
  {
    // The stack is restored before the throw because LorrowError() pushes the error value, which
    // must stay there to keep its text alive.
    sq_settop(g_vm, top);
    throw LorrowError();
  }
  LorrowObject r;
  r.AttachToStackObject(-1);
  sq_settop(g_vm, top);
  return r;
}

// A null mask checks just the this argument. A mask starting with '*' switches checking off, and
// nparams is then ignored.
LorrowObject LorrowVM::CreateFunction(SQNativeFunction fn, const SQChar *name, const SQChar *typemask, SQInteger nparams)
{
  // Room for the 5 characters of "t|y|x", 58 of the mask and the terminating zero, 64 in all.
  char check[MAX_TYPE_MASK_LENGTH + 6];
  bool checked = !typemask || typemask[0] != '*';
  if (checked)
  {
    size_t n = typemask ? strlen(typemask) : 0;
    // Tested before anything is pushed, so the throw leaves the stack as the caller had it.
    if (n > size_t(MAX_TYPE_MASK_LENGTH))
      throw LorrowError("CreateFunction: typeMask string too long.");
    // A mask "is" becomes "t|y|xis": this of one of three kinds, then an integer and a string.
    snprintf(check, sizeof(check), "%s%s", THIS_CHECK, typemask ? typemask : "");
  }
  sq_pushstring(g_vm, name, -1);
  sq_newclosure(g_vm, fn, 0);
  LorrowObject r;
  // Taken now because sq_newslot below pops the name and the closure.
  r.AttachToStackObject(-1);
  if (checked)
    sq_setparamscheck(g_vm, nparams, check);
  sq_setnativeclosurename(g_vm, -1, name);
  sq_newslot(g_vm, -3, SQFalse);
  return r;
}

LorrowObject LorrowVM::CreateFunction(const LorrowObject &table, SQNativeFunction fn, const SQChar *name, const SQChar *typemask)
{
  SQInteger top = sq_gettop(g_vm);
  // Puts the target where the other overload expects it, on the stack top. The old top is restored
  // on both ways out, also when a too long mask throws.
  sq_pushobject(g_vm, table.GetObjectHandle());
  try
  {
    LorrowObject r = CreateFunction(fn, name, typemask, SQ_PARAMSCHECK_FROM_MASK);
    sq_settop(g_vm, top);
    return r;
  }
  catch (...)
  {
    sq_settop(g_vm, top);
    throw;
  }
}

LorrowObject LorrowVM::CreateFunctionGlobal(SQNativeFunction fn, const SQChar *name, const SQChar *typemask)
{
  return CreateFunction(GetRootTable(), fn, name, typemask);
}

// The base class must already be reachable by name from the root table. On failure the stack is
// restored and cls is unchanged.
bool LorrowVM::CreateClass(SQVM *v, LorrowObject &cls, SQUserPointer typetag, const SQChar *name, const SQChar *baseName)
{
  SQInteger top = sq_gettop(v);
  sq_pushroottable(v);
  sq_pushstring(v, name, -1);
  if (baseName)
  {
    sq_pushstring(v, baseName, -1);
    // Root table, new name and base name are at -3, -2 and -1; the look-up replaces the base name
    // with the class, which sq_newclass then consumes.
    if (SQ_FAILED(sq_get(v, -3)))
    {
      sq_settop(v, top);
      return false;
    }
  }
  if (SQ_FAILED(sq_newclass(v, baseName ? SQTrue : SQFalse)))
  {
    sq_settop(v, top);
    return false;
  }
  tagSQObject c;
  sq_getstackobj(v, -1, &c);
  // The handle takes its reference on the global VM, whatever v is, so v must share its state with
  // that VM.
  cls = LorrowObject(c);
  sq_settypetag(v, -1, typetag);
  sq_newslot(v, -3, SQFalse);
  sq_settop(v, top);
  return true;
}

// Makes the instance without running a script constructor and ties it to up. The hook runs when
// the VM frees the instance; with a null hook up stays the host's to free. On failure the stack is
// restored.
bool LorrowVM::CreateNativeClassInstance(SQVM *v, const SQChar *className, SQUserPointer up, SQReleaseHook hook)
{
  SQInteger top = sq_gettop(v);
  sq_pushroottable(v);
  sq_pushstring(v, className, -1);
  // A raw look-up: the class must sit in the root table itself, not in a delegate.
  if (SQ_FAILED(sq_rawget(v, -2)) || SQ_FAILED(sq_createinstance(v, -1)))
  {
    sq_settop(v, top);
    return false;
  }
  // The stack holds root table, class and instance; removing -2 twice takes out the class, then
  // the root table, and leaves the instance on top.
  sq_remove(v, -2);
  sq_remove(v, -2);
  sq_setinstanceup(v, -1, up);
  sq_setreleasehook(v, -1, hook);
  return true;
}
