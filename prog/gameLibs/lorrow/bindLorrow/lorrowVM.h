// Classic host wrapper over the one global script VM: LorrowVM opens and closes it
// and makes values in it, LorrowObject holds one value alive, LorrowError carries
// the VM's error text. Main thread only. A handle made before LorrowVM::Shutdown
// releases nothing afterwards, also once a new VM is open.
#pragma once

#include "lorrow/lorrow.h"
#include "engine2/ioSys/tarselException.h"

#include <stdint.h>
#include <type_traits>

class LorrowError : public TarselException
{
public:
  // Takes the VM's last error, which stays pushed to keep the text alive.
  LorrowError();
  // TEXT is kept, not copied (callers pass literals).
  explicit LorrowError(const char *text);

  const char *errorText;
};

class LorrowObject
{
public:
  LorrowObject();
  LorrowObject(const LorrowObject &o);
  explicit LorrowObject(const tagSQObject &o);
  virtual ~LorrowObject() { Reset(); }

  void Reset();
  LorrowObject &operator=(const LorrowObject &o);
  LorrowObject &operator=(SQInteger n);
  LorrowObject &operator=(int n) { return *this = SQInteger(n); }

  void AttachToStackObject(SQInteger idx);
  LorrowObject Clone() const;

  const tagSQObject &GetObjectHandle() const { return o; }
  SQObjectType GetType() const { return o._type; }
  bool IsNull() const { return o._type == OT_NULL; }
  bool IsNumeric() const { return (o._type & SQOBJECT_NUMERIC) != 0; }
  bool GetTypeTag(SQUserPointer *typetag) const;
  SQInteger Len() const;

  const SQChar *ToString() const;
  SQInteger ToInteger() const;
  SQFloat ToFloat() const;
  bool ToBool() const;

  // Stores without metamethods, creating the slot; the stack is restored.
  template <class V>
  bool SetValue(SQInteger key, V value)
  {
    return setSlot(Key::of(key), Val::of(value));
  }
  template <class V>
  bool SetValue(int key, V value)
  {
    return setSlot(Key::of(SQInteger(key)), Val::of(value));
  }
  template <class V>
  bool SetValue(const SQChar *key, V value)
  {
    return setSlot(Key::of(key), Val::of(value));
  }
  bool SetValue(const LorrowObject &key, const LorrowObject &value) { return setSlot(Key::of(key), Val::of(value)); }

  // Look-ups through sq_get: delegates and metamethods take part.
  LorrowObject GetValue(SQInteger key) const;
  LorrowObject GetValue(const SQChar *key) const;
  SQInteger GetInt(SQInteger key) const;
  SQInteger GetInt(const SQChar *key, SQInteger def) const;
  SQFloat GetFloat(SQInteger key) const;
  SQFloat GetFloat(const SQChar *key, SQFloat def) const;
  const SQChar *GetString(SQInteger key) const;
  const SQChar *GetString(const SQChar *key, const SQChar *def) const;
  bool GetBool(SQInteger key) const;
  bool GetBool(const SQChar *key, bool def) const;
  SQUserPointer GetUserPointer(SQInteger key) const;
  SQUserPointer GetUserPointer(int key) const { return GetUserPointer(SQInteger(key)); }
  SQUserPointer GetUserPointer(const SQChar *key) const;
  bool Exists(const SQChar *key) const;

  bool NewUserData(const SQChar *key, SQInteger size, SQUserPointer typetag = nullptr);
  bool GetUserData(const SQChar *key, SQUserPointer *data, SQUserPointer *typetag = nullptr) const;
  bool RawGetUserData(const SQChar *key, SQUserPointer *data, SQUserPointer *typetag = nullptr) const;
  bool NewBlob(SQInteger key, SQInteger size);
  bool NewBlob(const SQChar *key, SQInteger size);
  bool GetBlob(SQInteger key, SQUserPointer *data, SQInteger *size) const;
  bool GetBlob(const SQChar *key, SQUserPointer *data, SQInteger *size) const;

  // Appending does nothing unless the held value is an array.
  template <class V>
  void ArrayAppend(V value)
  {
    arrayAppend(Val::of(value));
  }
  bool ArrayResize(SQInteger size);
  bool ArrayExtend(SQInteger count);
  bool ArrayReverse();
  LorrowObject ArrayPop(bool returnElement = true);

  // Only on a held table or userdata, only with a table or null.
  bool SetDelegate(const LorrowObject &delegate);
  LorrowObject GetDelegate() const;

  // Checked against TYPETAG along the class chain unless it is null; failure clears the VM error.
  SQUserPointer GetInstanceUP(SQUserPointer typetag) const;
  bool SetInstanceUP(SQUserPointer p);

  // begin, Next until false, end; nothing else may touch the VM's stack in between.
  bool BeginIteration();
  bool Next(LorrowObject &key, LorrowObject &value);
  void EndIteration();

private:
  tagSQObject o;
  uint32_t opening; // which opening of the global VM made the handle

  struct Key
  {
    enum Kind
    {
      INT,
      STR,
      OBJ
    } kind;
    SQInteger i = 0;
    const SQChar *s = nullptr;
    const LorrowObject *obj = nullptr;
    static Key of(SQInteger k) { return {INT, k, nullptr, nullptr}; }
    static Key of(const SQChar *k) { return {STR, 0, k, nullptr}; }
    static Key of(const LorrowObject &k) { return {OBJ, 0, nullptr, &k}; }
  };
  struct Val
  {
    enum Kind
    {
      OBJ,
      INT,
      FLOAT,
      STR,
      BOOL,
      UP
    } kind;
    SQInteger i = 0;
    SQFloat f = 0;
    const SQChar *s = nullptr;
    SQUserPointer p = nullptr;
    const LorrowObject *obj = nullptr;
    static Val of(const LorrowObject &v) { return {OBJ, 0, 0, nullptr, nullptr, &v}; }
    static Val of(bool v) { return {BOOL, v ? 1 : 0}; }
    static Val of(int32_t v) { return {INT, v}; }
    static Val of(int64_t v) { return {INT, v}; }
    static Val of(float v) { return {FLOAT, 0, v}; }
    static Val of(double v) { return {FLOAT, 0, SQFloat(v)}; }
    static Val of(const SQChar *v) { return {STR, 0, 0, v}; }
    static Val of(SQChar *v) { return {STR, 0, 0, v}; }
    static Val of(SQUserPointer v) { return {UP, 0, 0, nullptr, v}; }
  };
  bool setSlot(const Key &k, const Val &v);
  void arrayAppend(const Val &v);
  bool getSlot(const Key &k, LorrowObject &out) const;
  static void push(const Key &k);
  static void push(const Val &v);
  void release();
  friend class LorrowVM;
};

class LorrowVM
{
public:
  // Bit 8 of FLAGS leaves out the math and string libraries.
  static void Init(int flags = 0);
  static void Shutdown();
  static SQVM *GetVMPtr();
  static bool IsOpen() { return GetVMPtr() != nullptr; }

  // Formats into 2048 bytes (longer output is cut) and writes it to standard output with a line break.
  static void DefaultPrintFunc(SQVM *v, const SQChar *fmt, ...) __attribute__((format(printf, 2, 3)));

  static LorrowObject &GetRootTable();
  // Classes of the classic bindings, under their type-tag address as integer key.
  static LorrowObject &GetClassTable();
  static void PushRootTable();

  static bool CompileBuffer(const SQChar *text, LorrowObject &closure, const SQChar *sourceName);
  // LEN bytes of TEXT: a NUL among them is a compile error, not the end of the source.
  static bool CompileBuffer(const SQChar *text, SQInteger len, LorrowObject &closure, const SQChar *sourceName);
  static bool RunScript(const LorrowObject &closure, LorrowObject &result, const LorrowObject *self = nullptr);

  static LorrowObject CreateTable();
  static LorrowObject CreateArray(SQInteger size);
  static LorrowObject CreateUserData(SQInteger size);
  static LorrowObject CreateNativeClosure(SQNativeFunction fn);
  // Without running the constructor; throws LorrowError on failure.
  static LorrowObject CreateInstance(const LorrowObject &cls);

  // The target table is on the stack top and stays there. Throws LorrowError
  // "CreateFunction: typeMask string too long." for a mask past 58 characters.
  static LorrowObject CreateFunction(SQNativeFunction fn, const SQChar *name, const SQChar *typemask, SQInteger nparams);
  static LorrowObject CreateFunction(const LorrowObject &table, SQNativeFunction fn, const SQChar *name,
    const SQChar *typemask = nullptr);
  static LorrowObject CreateFunctionGlobal(SQNativeFunction fn, const SQChar *name, const SQChar *typemask = nullptr);

  static bool CreateClass(SQVM *v, LorrowObject &cls, SQUserPointer typetag, const SQChar *name,
    const SQChar *baseName = nullptr);
  // Leaves the new instance on V's stack top.
  static bool CreateNativeClassInstance(SQVM *v, const SQChar *className, SQUserPointer up, SQReleaseHook hook = nullptr);

  // Longest type mask that fits the checking string after "t|y|x".
  static constexpr int MAX_TYPE_MASK_LENGTH = 58;
};
