// Object model of the script runtime: owning handles, vectors, the reference-counted class tree.
#pragma once

#include "lorrow/lorrow.h"
#include "lorrow/sqmem.h"
#include <string.h>
#include <type_traits>

enum SQMetaMethod : SQInteger
{
  MT_ADD = 0,
  MT_SUB = 1,
  MT_MUL = 2,
  MT_DIV = 3,
  MT_UNM = 4,
  MT_MODULO = 5,
  MT_SET = 6,
  MT_GET = 7,
  MT_TYPEOF = 8,
  MT_NEXTI = 9,
  MT_CMP = 10,
  MT_CALL = 11,
  MT_CLONED = 12,
  MT_NEWSLOT = 13,
  MT_DELSLOT = 14,
  MT_TOSTRING = 15,
  MT_NEWMEMBER = 16,
  MT_INHERITED = 17,
  MT_LAST = 18
};

// Bit 31 of the reference count marks an object reached by the current collection pass.
constexpr SQUnsignedInteger SQ_GC_MARK_BIT = 0x80000000u;

// ---- plain handle constructors and accessors ----
// A handle is written and read as two 8-byte words, type and flags then value, so that a read soon after a
// write finds each word whole in the store buffer (a wider read of narrower writes waits for them to reach
// the cache). The bytes after the flags are zero.
static_assert(sizeof(tagSQObject) == 16 && offsetof(tagSQObject, _flags) == 4 && offsetof(tagSQObject, _unVal) == 8);
inline uint64_t sqHeaderWord(const tagSQObject &o)
{
  uint64_t w;
  memcpy(&w, &o, sizeof(w));
  return w;
}
inline void sqSetHeaderWord(tagSQObject &o, uint64_t w) { memcpy(&o, &w, sizeof(w)); }
inline uint64_t sqMakeHeaderWord(SQObjectType t, SQObjectFlags flags = 0)
{
  return uint64_t(uint32_t(t)) | (uint64_t(flags) << 32);
}
inline tagSQObject sqMakeRaw(SQObjectType t, SQRawObjectVal raw, SQObjectFlags flags = 0)
{
  tagSQObject o;
  sqSetHeaderWord(o, sqMakeHeaderWord(t, flags));
  o._unVal.raw = raw;
  return o;
}
// A copy made word by word.
inline tagSQObject sqCopyHandle(const tagSQObject &from)
{
  tagSQObject o;
  sqSetHeaderWord(o, sqHeaderWord(from));
  o._unVal = from._unVal;
  return o;
}

inline tagSQObject sqMakeNull() { return sqMakeRaw(OT_NULL, 0); }
inline tagSQObject sqMakeInteger(SQInteger i) { return sqMakeRaw(OT_INTEGER, SQRawObjectVal(i)); }
// The payload of a float: its bits in the low half, the upper half zero so payload compares are exact.
inline SQRawObjectVal sqFloatPayload(SQFloat f)
{
  static_assert(sizeof(SQFloat) <= sizeof(SQRawObjectVal));
  SQRawObjectVal raw = 0;
  memcpy(&raw, &f, sizeof(f));
  return raw;
}
inline tagSQObject sqMakeFloat(SQFloat f) { return sqMakeRaw(OT_FLOAT, sqFloatPayload(f)); }
inline tagSQObject sqMakeBool(bool b) { return sqMakeRaw(OT_BOOL, b ? 1 : 0); }
inline tagSQObject sqMakeUserPointer(SQUserPointer p) { return sqMakeRaw(OT_USERPOINTER, SQRawObjectVal(uintptr_t(p))); }

// Handle to a counted object; the class must derive SQRefCounted at offset 0 (single inheritance).
inline tagSQObject sqMakeObj(SQObjectType t, const void *p, SQObjectFlags flags = 0)
{
  return sqMakeRaw(t, SQRawObjectVal(uintptr_t(p)), flags);
}

inline bool sqIsRefCounted(SQObjectType t) { return (t & SQOBJECT_REF_COUNTED) != 0; }
inline bool sqIsImmutable(const tagSQObject &o) { return (o._flags & SQOBJ_FLAG_IMMUTABLE) != 0; }
inline SQInteger sqInteger(const tagSQObject &o) { return o._unVal.nInteger; }
inline SQFloat sqFloat(const tagSQObject &o) { return o._unVal.fFloat; }
inline SQTable *sqTable(const tagSQObject &o) { return o._unVal.pTable; }
inline SQArray *sqArray(const tagSQObject &o) { return o._unVal.pArray; }
inline SQString *sqString(const tagSQObject &o) { return o._unVal.pString; }
inline SQUserData *sqUserData(const tagSQObject &o) { return o._unVal.pUserData; }
inline SQClosure *sqClosure(const tagSQObject &o) { return o._unVal.pClosure; }
inline SQNativeClosure *sqNativeClosure(const tagSQObject &o) { return o._unVal.pNativeClosure; }
inline SQGenerator *sqGenerator(const tagSQObject &o) { return o._unVal.pGenerator; }
inline SQFunctionProto *sqFuncProto(const tagSQObject &o) { return o._unVal.pFunctionProto; }
inline SQClass *sqClass(const tagSQObject &o) { return o._unVal.pClass; }
inline SQInstance *sqInstance(const tagSQObject &o) { return o._unVal.pInstance; }
inline SQWeakRef *sqWeakRef(const tagSQObject &o) { return o._unVal.pWeakRef; }
inline SQOuter *sqOuter(const tagSQObject &o) { return o._unVal.pOuter; }
inline SQVM *sqThread(const tagSQObject &o) { return o._unVal.pThread; }
inline SQRefCounted *sqRefCounted(const tagSQObject &o) { return o._unVal.pRefCounted; }
inline SQUserPointer sqUserPointer(const tagSQObject &o) { return o._unVal.pUserPointer; }
inline bool sqBool(const tagSQObject &o) { return o._unVal.raw != 0; }

// Float to integer with defined results: truncation toward zero, NaN gives 0, out-of-range values saturate.
inline SQInteger sqFloatToInt(SQFloat f)
{
  if (f != f)
    return 0;
  if (f >= 9223372036854775808.0f)
    return INT64_MAX;
  if (f < -9223372036854775808.0f)
    return INT64_MIN;
  return SQInteger(f);
}

// Type name of a tag's low 24 bits, null when it names no type.
const SQChar *getTypeName(SQObjectType type);
inline const SQChar *getTypeNameOf(const tagSQObject &o) { return getTypeName(o._type); }
inline SQInteger translateIndex(const tagSQObject &idx) { return idx._type == OT_INTEGER ? idx._unVal.nInteger : 0; }

// ---- reference counting ----
struct SQWeakRef;
struct SQRefCounted
{
  SQUnsignedInteger _uiRef = 0;
  SQWeakRef *_weakref = nullptr;

  SQRefCounted() {}
  SQRefCounted(const SQRefCounted &) = delete;
  SQRefCounted &operator=(const SQRefCounted &) = delete;
  virtual ~SQRefCounted();
  virtual void release() = 0;

  // The caller takes its own reference on the result.
  SQWeakRef *getWeakRef(SQAllocContext *ctx, SQObjectType type, SQObjectFlags flags);
};

// Releases an object whose count reached 0. Releases triggered while another release runs are queued and
// run afterwards by the outermost one, so long reference chains never recurse on the native stack.
// Strings and weak references hold nothing counted and are released at once (deferrable = false).
void sqReleaseObject(SQRefCounted *p, bool deferrable = true);
inline bool sqIsDeferrableType(SQObjectType t) { return t != OT_STRING && t != OT_WEAKREF; }
// While a scope is open every collectable release is queued (the object stays in the object chain with count
// 0) and runs when the outermost scope closes. The collector sweeps inside one.
struct SQReleaseScope
{
  SQReleaseScope();
  ~SQReleaseScope();
  SQReleaseScope(const SQReleaseScope &) = delete;
  SQReleaseScope &operator=(const SQReleaseScope &) = delete;
};

inline void sqAddRef(SQObjectType t, SQObjectValue v)
{
  if (t & SQOBJECT_REF_COUNTED)
    v.pRefCounted->_uiRef++;
}
inline void sqAddRef(const tagSQObject &o) { sqAddRef(o._type, o._unVal); }
inline void sqDropRef(SQObjectType t, SQObjectValue v)
{
  if ((t & SQOBJECT_REF_COUNTED) && --v.pRefCounted->_uiRef == 0)
    sqReleaseObject(v.pRefCounted, sqIsDeferrableType(t));
}
inline void sqDropRef(const tagSQObject &o) { sqDropRef(o._type, o._unVal); }
template <class T>
inline void sqAddRefPtr(T *p)
{
  if (p)
    static_cast<SQRefCounted *>(p)->_uiRef++;
}
template <class T>
inline void sqDropRefPtr(T *&p)
{
  if (p)
  {
    SQRefCounted *r = static_cast<SQRefCounted *>(p);
    p = nullptr;
    if (--r->_uiRef == 0)
      sqReleaseObject(r, !std::is_same<T, SQString>::value && !std::is_same<T, SQWeakRef>::value);
  }
}

// Owning handle: assignment references the new value first, then drops the old one.
struct SQObjectRef : public tagSQObject
{
  SQObjectRef()
  {
    sqSetHeaderWord(*this, sqMakeHeaderWord(OT_NULL));
    _unVal.raw = 0;
  }
  SQObjectRef(const SQObjectRef &o) { copyFrom(o); }
  SQObjectRef(const tagSQObject &o) { copyFrom(o); }
  explicit SQObjectRef(SQInteger i) : tagSQObject(sqMakeInteger(i)) {}
  explicit SQObjectRef(int i) : tagSQObject(sqMakeInteger(i)) {}
  explicit SQObjectRef(SQFloat f) : tagSQObject(sqMakeFloat(f)) {}
  explicit SQObjectRef(bool b) : tagSQObject(sqMakeBool(b)) {}
  explicit SQObjectRef(SQUserPointer p) : tagSQObject(sqMakeUserPointer(p)) {}
  SQObjectRef(SQObjectType t, SQRefCounted *p, SQObjectFlags flags = 0) : tagSQObject(sqMakeObj(t, p, flags))
  {
    if (p)
      p->_uiRef++;
    else
      *static_cast<tagSQObject *>(this) = sqMakeNull();
  }
  SQObjectRef(SQTable *p);
  SQObjectRef(SQArray *p);
  SQObjectRef(SQString *p);
  SQObjectRef(SQClosure *p);
  SQObjectRef(SQNativeClosure *p);
  SQObjectRef(SQGenerator *p);
  SQObjectRef(SQUserData *p);
  SQObjectRef(SQFunctionProto *p);
  SQObjectRef(SQClass *p);
  SQObjectRef(SQInstance *p);
  SQObjectRef(SQWeakRef *p);
  SQObjectRef(SQOuter *p);
  SQObjectRef(SQVM *p);
  ~SQObjectRef() { sqDropRef(_type, _unVal); }

  SQObjectRef &operator=(const SQObjectRef &o) { return assign(o); }
  SQObjectRef &operator=(const tagSQObject &o) { return assign(o); }
  SQObjectRef &operator=(SQInteger i) { return assign(sqMakeInteger(i)); }
  SQObjectRef &operator=(int i) { return assign(sqMakeInteger(i)); }
  SQObjectRef &operator=(SQFloat f) { return assign(sqMakeFloat(f)); }
  SQObjectRef &operator=(bool b) { return assign(sqMakeBool(b)); }

  SQObjectRef &assign(const tagSQObject &o)
  {
    uint64_t h = sqHeaderWord(o);
    SQObjectValue v = o._unVal;
    SQObjectType tOld = _type;
    SQObjectValue vOld = _unVal;
    sqAddRef(o._type, v);
    sqSetHeaderWord(*this, h);
    _unVal = v;
    sqDropRef(tOld, vOld);
    return *this;
  }
  void Null()
  {
    SQObjectType tOld = _type;
    SQObjectValue vOld = _unVal;
    sqSetHeaderWord(*this, uint64_t(OT_NULL));
    _unVal.raw = 0;
    sqDropRef(tOld, vOld);
  }
  // Exchanges two handles without touching counts.
  void swap(SQObjectRef &o)
  {
    uint64_t h = sqHeaderWord(*this), oh = sqHeaderWord(o);
    SQObjectValue v = _unVal, ov = o._unVal;
    sqSetHeaderWord(*this, oh);
    _unVal = ov;
    sqSetHeaderWord(o, h);
    o._unVal = v;
  }
  bool isNull() const { return _type == OT_NULL; }

private:
  void copyFrom(const tagSQObject &o)
  {
    sqSetHeaderWord(*this, sqHeaderWord(o));
    _unVal = o._unVal;
    sqAddRef(_type, _unVal);
  }
};

// Pointer constructors work on incomplete types: every object class derives SQRefCounted at offset 0.
#define SQ_OBJREF_CTOR(T, TAG) \
  inline SQObjectRef::SQObjectRef(T *p) \
  { \
    _unVal.raw = 0; \
    if (!p) \
    { \
      sqSetHeaderWord(*this, sqMakeHeaderWord(OT_NULL)); \
      return; \
    } \
    sqSetHeaderWord(*this, sqMakeHeaderWord(TAG)); \
    _unVal.pUserPointer = static_cast<void *>(p); \
    _unVal.pRefCounted->_uiRef++; \
  }
SQ_OBJREF_CTOR(SQTable, OT_TABLE)
SQ_OBJREF_CTOR(SQArray, OT_ARRAY)
SQ_OBJREF_CTOR(SQString, OT_STRING)
SQ_OBJREF_CTOR(SQClosure, OT_CLOSURE)
SQ_OBJREF_CTOR(SQNativeClosure, OT_NATIVECLOSURE)
SQ_OBJREF_CTOR(SQGenerator, OT_GENERATOR)
SQ_OBJREF_CTOR(SQUserData, OT_USERDATA)
SQ_OBJREF_CTOR(SQFunctionProto, OT_FUNCPROTO)
SQ_OBJREF_CTOR(SQClass, OT_CLASS)
SQ_OBJREF_CTOR(SQInstance, OT_INSTANCE)
SQ_OBJREF_CTOR(SQWeakRef, OT_WEAKREF)
SQ_OBJREF_CTOR(SQOuter, OT_OUTER)
SQ_OBJREF_CTOR(SQVM, OT_THREAD)
#undef SQ_OBJREF_CTOR

// ---- growable array over the VM allocator (elements are relocated by byte copy) ----
template <typename T>
struct SQVector
{
  T *_vals = nullptr;
  SQAllocContext *_alloc;
  SQUnsignedInteger _size = 0;
  SQUnsignedInteger _allocated = 0;

  explicit SQVector(SQAllocContext *ctx) : _alloc(ctx) {}
  SQVector(const SQVector &) = delete;
  SQVector &operator=(const SQVector &) = delete;
  ~SQVector()
  {
    if (_allocated)
    {
      for (SQUnsignedInteger i = 0; i < _size; i++)
        _vals[i].~T();
      sq_vm_free(_alloc, _vals, _allocated * sizeof(T));
    }
  }
  void copy(const SQVector<T> &v)
  {
    if (&v == this)
      return;
    resize(0);
    if (v._size > _allocated)
      _realloc(v._size);
    for (SQUnsignedInteger i = 0; i < v._size; i++)
      new (&_vals[i]) T(v._vals[i]);
    _size = v._size;
  }
  void reserve(SQUnsignedInteger newsize) { _realloc(newsize); }
  void resize(SQUnsignedInteger newsize, const T &fill = T())
  {
    if (newsize > _allocated)
      _realloc(newsize);
    if (newsize > _size)
    {
      while (_size < newsize)
      {
        new (&_vals[_size]) T(fill);
        _size++;
      }
    }
    else
    {
      while (_size > newsize)
      {
        _size--;
        _vals[_size].~T();
      }
    }
  }
  void shrinktofit()
  {
    if (_size > 4)
      _realloc(_size);
  }
  T &top() const { return _vals[_size - 1]; }
  T &back() const { return _vals[_size - 1]; }
  SQUnsignedInteger size() const { return _size; }
  SQUnsignedInteger capacity() const { return _allocated; }
  bool empty() const { return _size == 0; }
  T &push_back(const T &val = T())
  {
    if (_allocated <= _size)
    {
      T keep(val); // val may live inside this vector
      _realloc(_size ? _size * 2 : 4);
      return *(new (&_vals[_size++]) T(keep));
    }
    return *(new (&_vals[_size++]) T(val));
  }
  void pop_back()
  {
    _size--;
    _vals[_size].~T();
  }
  void insert(SQUnsignedInteger idx, const T &val)
  {
    T copyVal(val); // val may live inside this vector
    push_back(T());
    for (SQUnsignedInteger i = _size - 1; i > idx; i--)
      _vals[i] = _vals[i - 1];
    _vals[idx] = copyVal;
  }
  void remove(SQUnsignedInteger idx)
  {
    _vals[idx].~T();
    if (idx < _size - 1)
      memmove(static_cast<void *>(&_vals[idx]), &_vals[idx + 1], sizeof(T) * (_size - idx - 1));
    _size--;
  }
  T &operator[](SQUnsignedInteger pos) const { return _vals[pos]; }

  // Storage of exactly newsize elements (never below the current size).
  void _realloc(SQUnsignedInteger newsize)
  {
    newsize = (newsize > 0) ? newsize : 4;
    _vals = static_cast<T *>(sq_vm_realloc(_alloc, _vals, _allocated * sizeof(T), newsize * sizeof(T)));
    _allocated = newsize;
  }
};

// ---- collectables ----
struct SQGCMarker;
struct SQCollectable : public SQRefCounted
{
  SQCollectable *_next = nullptr;
  SQCollectable *_prev = nullptr;
  SQSharedState *_sharedstate = nullptr;

  virtual SQObjectType getType() = 0;
  // Hands every counted child to the marker, in the order the collector visits them.
  virtual void mark(SQGCMarker &marker) = 0;
  // Drops every reference to other objects, leaving a valid empty object.
  virtual void finalize() = 0;

  bool isMarked() const { return (_uiRef & SQ_GC_MARK_BIT) != 0; }
  static void addToChain(SQCollectable **chain, SQCollectable *c);
  static void removeFromChain(SQCollectable **chain, SQCollectable *c);
  static void unMark(SQCollectable *c) { c->_uiRef &= ~SQ_GC_MARK_BIT; }

  // Construction: enter the shared state's object chain. Destruction: leave it unless marked.
  void linkIntoChain(SQSharedState *ss);
  void unlinkFromChain();
};

struct SQTable;
struct SQDelegable : public SQCollectable
{
  SQTable *_delegate = nullptr;

  // False (nothing changed) when the delegate chain from mt reaches this object.
  bool setDelegate(SQTable *mt);
  virtual bool getMetaMethod(SQVM *v, SQMetaMethod mm, SQObjectRef &res);
};

// Iterative marking: an explicit stack reproduces the recursive visit order without native recursion.
struct SQGCMarker
{
  SQVector<uintptr_t> _stack;
  SQCollectable **_chain;

  SQGCMarker(SQAllocContext *ctx, SQCollectable **tempChain) : _stack(ctx), _chain(tempChain) {}
  // For the collectable tags only; any other value is ignored.
  void mark(const tagSQObject &o);
  void mark(SQCollectable *c)
  {
    if (c)
      _stack.push_back(uintptr_t(c));
  }
  // Marks everything reachable from the object (including it).
  void run(SQCollectable *root);
  void runObject(const tagSQObject &o);
};

// ---- weak references ----
struct SQWeakRef : public SQRefCounted
{
  tagSQObject _obj;
  SQAllocContext *_alloc;
  void release() override;
};

// What a weak-reference handle reads as: the target (null once it died), carrying the immutability of
// the weak-reference handle it is read through.
inline tagSQObject sqWeakRefValue(const tagSQObject &w)
{
  const tagSQObject &t = w._unVal.pWeakRef->_obj;
  if (t._type == OT_NULL)
    return sqMakeNull();
  return sqMakeRaw(t._type, t._unVal.raw, w._flags);
}
// Reads a stored value: weak references give their target.
inline tagSQObject sqUnwrapWeak(const tagSQObject &o) { return o._type == OT_WEAKREF ? sqWeakRefValue(o) : sqCopyHandle(o); }

// ---- arrays ----
struct SQArray : public SQCollectable
{
  SQVector<SQObjectRef> _values;

  static SQArray *create(SQSharedState *ss, SQInteger nInitialSize);
  void release() override;
  SQObjectType getType() override { return OT_ARRAY; }
  void mark(SQGCMarker &m) override;
  void finalize() override { _values.resize(0); }

  SQInteger size() const { return SQInteger(_values.size()); }
  bool get(SQInteger nidx, SQObjectRef &val) const;
  bool set(SQInteger nidx, const tagSQObject &val);
  SQInteger next(const tagSQObject &refpos, SQObjectRef &outkey, SQObjectRef &outval);
  SQArray *clone();
  void resize(SQInteger size, const tagSQObject &fill);
  void resize(SQInteger size) { resize(size, sqMakeNull()); }
  void reserve(SQInteger size) { _values.reserve(SQUnsignedInteger(size)); }
  void append(const tagSQObject &o) { _values.push_back(SQObjectRef(o)); }
  void extend(const SQArray *a);
  SQObjectRef &top() { return _values.top(); }
  void pop();
  bool insert(SQInteger idx, const tagSQObject &val);
  bool remove(SQInteger idx);
  void reverse();
  // After a removal or resize: storage shrinks to the count when it is at least four times too large.
  void shrinkIfNeeded();

private:
  explicit SQArray(SQSharedState *ss);
  ~SQArray() override;
};

// ---- user data ----
struct SQUserData : public SQDelegable
{
  SQInteger _size; // requested payload size + 8 bytes of alignment slack
  SQReleaseHook _hook = nullptr;
  SQUserPointer _typetag = nullptr;

  static SQUserData *create(SQSharedState *ss, SQInteger size);
  SQUserPointer payload() { return reinterpret_cast<char *>(this) + sizeof(SQUserData); }
  void release() override;
  SQObjectType getType() override { return OT_USERDATA; }
  void mark(SQGCMarker &m) override;
  void finalize() override;

private:
  SQUserData(SQSharedState *ss, SQInteger size);
  ~SQUserData() override;
};
static_assert(sizeof(SQObjectRef) == 16, "handle layout");

// Prints one value to standard output (debugging aid).
void debugPrintValue(const tagSQObject &o);
