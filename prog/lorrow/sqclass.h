// Script classes and their instances.
#pragma once

#include "lorrow/sqobject.h"

struct SQTable;

// A member table entry packs a kind bit above a 24-bit index. The third method is stored as
// 0x01000002: sqIsMethod is true and sqMemberIdx gives 2. MEMBER_MAX_COUNT is both the index mask
// and the member limit, so an index can't spill into the kind bits.
constexpr SQInteger MEMBER_TYPE_METHOD = 0x01000000;
constexpr SQInteger MEMBER_TYPE_FIELD = 0x02000000;
constexpr SQInteger MEMBER_MAX_COUNT = 0x00FFFFFF;

inline bool sqIsMethod(SQInteger idx) { return (idx & MEMBER_TYPE_METHOD) != 0; }
inline bool sqIsField(SQInteger idx) { return (idx & MEMBER_TYPE_FIELD) != 0; }
inline SQInteger sqMemberIdx(SQInteger idx) { return idx & MEMBER_MAX_COUNT; }

// _members maps each key to a tagged index, not to a value; the value sits in _defaultvalues or
// _methods, depending on the tag.
struct SQClass : public SQCollectable
{
  SQTable *_members = nullptr;
  SQClass *_base = nullptr;
  SQVector<SQObjectRef> _defaultvalues;
  SQVector<SQObjectRef> _methods;
  SQObjectRef _metamethods[MT_LAST];
  SQUserPointer _typetag = nullptr;
  SQReleaseHook _hook = nullptr;
  // Set by the first createInstance and not cleared again in this class; from then on newSlot
  // refuses field values.
  bool _locked = false;
  // Index into _methods, or -1 if neither this class nor its base had a constructor.
  SQInteger _constructoridx = -1;
  SQInteger _udsize = 0;
  // Never reused within the process: a member looked up under a class's serial stays valid while that class
  // lives (a key, once a member, keeps its kind and index).
  SQUnsignedInteger _serial = 0;

  static SQClass *create(SQSharedState *ss, SQClass *base);
  bool newSlot(SQSharedState *ss, const tagSQObject &key, const tagSQObject &val, bool bstatic);
  bool get(const tagSQObject &key, SQObjectRef &val) const;
  bool getConstructor(SQObjectRef &ctor) const;
  // No walk up the bases is needed, since the constructor copies the base's metamethods into this
  // array.
  bool getMetaMethod(SQMetaMethod mm, SQObjectRef &res) const
  {
    if (_metamethods[mm]._type != OT_NULL)
    {
      res = _metamethods[mm];
      return true;
    }
    return false;
  }
  SQInteger next(const tagSQObject &refpos, SQObjectRef &outkey, SQObjectRef &outval);
  SQInstance *createInstance();
  void lock()
  {
    for (SQClass *c = this; c; c = c->_base)
      c->_locked = true;
  }
  void release() override;
  SQObjectType getType() override { return OT_CLASS; }
  void mark(SQGCMarker &m) override;
  void finalize() override;

private:
  SQClass(SQSharedState *ss, SQClass *base);
  ~SQClass() override;
};

// Allocated as one block: this struct, the field values beyond the first, then optional user data.
// Create instances through create, which computes that size.
struct SQInstance : public SQDelegable
{
  SQClass *_class = nullptr;
  SQUserPointer _userpointer = nullptr;
  SQReleaseHook _hook = nullptr;
  SQAllocContext *_alloc = nullptr;
  // Size of the whole block, kept for freeing it, because the class may no longer be there to
  // compute it from.
  SQInteger _memsize = 0;
  SQInteger _nvalues = 0; // field slots in this block (the class may be finalized first)
  // Must stay the last member: the other field values follow it directly in memory, and indexes
  // run up to _nvalues - 1.
  SQObjectRef _values[1];

  static SQInstance *create(SQSharedState *ss, SQClass *theclass);
  SQInstance *clone(SQSharedState *ss);
  bool get(const tagSQObject &key, SQObjectRef &val) const;
  bool set(const tagSQObject &key, const tagSQObject &val);
  bool instanceOf(const SQClass *trg) const;
  bool getMetaMethod(SQVM *v, SQMetaMethod mm, SQObjectRef &res) override;
  void release() override;
  SQObjectType getType() override { return OT_INSTANCE; }
  void mark(SQGCMarker &m) override;
  void finalize() override;

private:
  SQInstance(SQSharedState *ss, SQClass *c, SQInteger memsize);
  ~SQInstance() override;
  void init(SQSharedState *ss);
  static SQUnsignedInteger blockSize(SQInteger nvalues, SQInteger udsize);
};
