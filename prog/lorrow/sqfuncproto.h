// Compiled script functions: one block holding the prototype and all of its arrays.
#pragma once

#include "lorrow/sqobject.h"
#include "lorrow/sqopcodes.h"

enum SQOuterType : SQInt32
{
  otLOCAL = 0, // a register of the enclosing function
  otOUTER = 1, // an outer value of the enclosing closure
};

struct SQOuterVar
{
  SQOuterType _type = otLOCAL;
  SQObjectRef _name;
  SQObjectRef _src;
  bool _assignable = true;

  SQOuterVar() {}
  SQOuterVar(const SQObjectRef &name, const SQObjectRef &src, SQOuterType t, bool assignable) :
    _type(t), _name(name), _src(src), _assignable(assignable)
  {}
};

struct SQLocalVarInfo
{
  SQObjectRef _name;
  SQUnsignedInteger _start_op = 0;
  SQUnsignedInteger _end_op = 0;
  SQUnsignedInteger _pos = 0;
  bool _assignable = true;
};

struct SQLineInfo
{
  SQInteger _line;
  SQInteger _op;
};

// The class member an instruction last found on an instance: the class's serial, the key's string and the
// member (kind and index). The string is only compared: while the class lives, its members table holds it.
struct SQMemberCache
{
  SQUnsignedInteger classid;
  const SQString *key;
  SQInteger member;
};

struct SQFunctionProto : public SQCollectable
{
  SQObjectRef _sourcename;
  const SQChar *_sourcename_ptr = nullptr; // interned copy owned by the VM (internSourceName)
  SQObjectRef _name;
  SQObjectRef _docstring;
  SQUnsignedInteger lang_features = 0;
  SQInteger _stacksize = 0;
  bool _bgenerator = false;
  bool _vmprepared = false; // instructions hold internal forms (sqinternalops.h)
  // Set when prepared: the declared parameter count when there are no variable arguments and no
  // generator, so a call with exactly that many arguments needs no set-up beyond the frame record; else -1.
  SQInteger _plainargs = -1;
  SQInteger _varparams = 0;
  SQAllocContext *_alloc = nullptr;

  SQInteger _nlocalvarinfos = 0;
  SQLocalVarInfo *_localvarinfos = nullptr;
  SQInteger _nlineinfos = 0;
  SQLineInfo *_lineinfos = nullptr;
  SQInteger _nliterals = 0;
  SQObjectRef *_literals = nullptr;
  SQInteger _nparameters = 0;
  SQObjectRef *_parameters = nullptr;
  SQInteger _nfunctions = 0;
  SQObjectRef *_functions = nullptr;
  SQInteger _noutervalues = 0;
  SQOuterVar *_outervalues = nullptr;
  SQInteger _ndefaultparams = 0;
  SQInteger *_defaultparams = nullptr;
  // One entry per instruction, made on the first instance member look-up of the function; else null.
  SQMemberCache *_membercache = nullptr;
  SQInteger _ninstructions = 0;
  SQInstruction _instructions[1];

  static SQFunctionProto *create(SQSharedState *ss, SQUnsignedInteger langFeatures, SQInteger ninstructions, SQInteger nliterals,
    SQInteger nparameters, SQInteger nfunctions, SQInteger noutervalues, SQInteger nlineinfos, SQInteger nlocalvarinfos,
    SQInteger ndefaultparams);
  // Bytes of the block for these counts (the release path frees exactly this).
  static SQUnsignedInteger blockSize(SQInteger ninstructions, SQInteger nliterals, SQInteger nparameters, SQInteger nfunctions,
    SQInteger noutervalues, SQInteger nlineinfos, SQInteger nlocalvarinfos, SQInteger ndefaultparams);

  SQMemberCache *makeMemberCache();
  void release() override;
  SQObjectType getType() override { return OT_FUNCPROTO; }
  void mark(SQGCMarker &m) override;
  void finalize() override;

  // Source line of an instruction (0 without line records).
  SQInteger getLine(const SQInstruction *curr) const;
  // Pushes the nseq-th live local at instruction nop and returns its name, or null.
  const SQChar *getLocal(SQVM *v, SQUnsignedInteger stackbase, SQUnsignedInteger nseq, SQUnsignedInteger nop);

  bool save(SQVM *v, SQUserPointer up, SQWriteFunc write);
  static bool load(SQVM *v, SQUserPointer up, SQReadFunc read, SQObjectRef &ret);

private:
  SQFunctionProto(SQSharedState *ss);
  ~SQFunctionProto() override;
};

// Same-name source texts share one copy, kept in the VM's host buffers for the VM's life.
const SQChar *internSourceName(SQVector<SQChar *> &list, const SQChar *text);

bool writeObject(SQVM *v, SQUserPointer up, SQWriteFunc write, const tagSQObject &o);
bool readObject(SQVM *v, SQUserPointer up, SQReadFunc read, SQObjectRef &o);

// Structural check of a prototype tree read from outside: operands, indexes, jump targets, sub-codes.
// parent is null for the closure's own prototype.
bool sqVerifyFunctionProto(const SQFunctionProto *f, const SQFunctionProto *parent);
