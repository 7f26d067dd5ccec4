// Script closures, native closures and outer-variable cells. Variable parts live in the object's own block.
#pragma once

#include "lorrow/sqobject.h"

struct SQFunctionProto;
struct SQClass;

struct SQClosure : public SQCollectable
{
  SQWeakRef *_env = nullptr;             // counted, may be null
  SQWeakRef *_root = nullptr;            // counted
  SQClass *_base = nullptr;              // counted, may be null
  SQFunctionProto *_function = nullptr;  // counted
  SQObjectRef *_outervalues = nullptr;   // inline, one per outer variable of the prototype
  SQObjectRef *_defaultparams = nullptr; // inline, one per default parameter

  static SQClosure *create(SQSharedState *ss, SQFunctionProto *func, SQWeakRef *root);
  SQClosure *clone();
  void setRoot(SQWeakRef *r);
  void release() override;
  SQObjectType getType() override { return OT_CLOSURE; }
  void mark(SQGCMarker &m) override;
  void finalize() override;
  bool save(SQVM *v, SQUserPointer up, SQWriteFunc write);
  static bool load(SQVM *v, SQUserPointer up, SQReadFunc read, SQObjectRef &ret);

protected:
  SQClosure(SQSharedState *ss, SQFunctionProto *func);
  ~SQClosure() override;
};

struct SQNativeClosure : public SQCollectable
{
  SQInteger _nparamscheck = 0;
  SQVector<SQInteger> _typecheck;
  SQObjectRef *_outervalues = nullptr; // inline behind the fixed part
  SQUnsignedInteger _noutervalues = 0;
  SQWeakRef *_env = nullptr; // counted, may be null
  SQNativeFunction _function = nullptr;
  SQObjectRef _name;

  static SQNativeClosure *create(SQSharedState *ss, SQNativeFunction func, SQInteger nouters);
  SQNativeClosure *clone();
  void release() override;
  SQObjectType getType() override { return OT_NATIVECLOSURE; }
  void mark(SQGCMarker &m) override;
  void finalize() override;

protected:
  SQNativeClosure(SQSharedState *ss, SQNativeFunction func);
  ~SQNativeClosure() override;
};

struct SQOuter : public SQCollectable
{
  SQObjectRef *_valptr; // stack slot while open, &_value once closed
  SQInteger _idx;       // absolute stack index, to relocate _valptr when the stack moves
  SQObjectRef _value;
  SQOuter *_next = nullptr; // VM's list of open outers

  static SQOuter *create(SQSharedState *ss, SQObjectRef *outer);
  void release() override;
  SQObjectType getType() override { return OT_OUTER; }
  void mark(SQGCMarker &m) override;
  void finalize() override { _value.Null(); }

protected:
  SQOuter(SQSharedState *ss, SQObjectRef *outer);
  ~SQOuter() override;
};

// Handle constructors of the owning handle for these classes (SQObjectRef(SQClosure*) ...) are defined in
// sqobject.cpp; classes of other headers (SQGenerator, SQFunctionProto, SQClass, SQInstance, SQVM) only need
// to derive SQRefCounted at offset 0.
