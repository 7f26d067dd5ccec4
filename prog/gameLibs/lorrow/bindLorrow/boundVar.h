// Host variables, constants and native members bound to script names. Each binding is
// a BoundVar record in a userdata under "_v" + name in the table or class the name
// belongs to; the table's delegate (or the class) answers _get/_set for it. The host
// values must outlive every script access. Global VM, main thread.
#pragma once

#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <stdint.h>

enum BoundVarKind : int32_t
{
  VAR_TYPE_INT = 0,
  VAR_TYPE_FLOAT = 1,
  VAR_TYPE_BOOL = 2,
  VAR_TYPE_CONST_STRING = 3, // const SQChar *, constants only
  VAR_TYPE_STRING = 4,       // ScriptStringVarBase
  VAR_TYPE_USERPOINTER = 5,
  VAR_TYPE_INSTANCE = 6,
};

enum BoundVarAccess : uint16_t
{
  VAR_ACCESS_READ_ONLY = 1,
  VAR_ACCESS_CONSTANT = 2, // the record's place holds the value
  VAR_ACCESS_STATIC = 4,   // the place is an address even for a member of a class
};

struct BoundVar
{
  // Variable: address; member: byte offset in the object; int/float/bool constant: the
  // value in the low 32 bits; text constant: address of the characters.
  uint64_t place;
  void *userData; // the binder's own; not read here
  SQUserPointer typeTag;
  void (*copyFunc)(void *dest, const void *src); // instance kind
  const SQChar *typeName;
  int32_t kind;
  uint16_t size;
  uint16_t access;
};

// Fixed-capacity text: the capacity byte, then the characters and a terminating zero.
struct ScriptStringVarBase
{
  uint8_t capacity;
  SQChar text[1];
};
template <int N>
struct ScriptStringVar
{
  static_assert(N > 0 && N < 256);
  uint8_t capacity = N;
  SQChar text[N + 1] = {};
  ScriptStringVarBase *base() { return reinterpret_cast<ScriptStringVarBase *>(this); }
};

inline constexpr int BOUND_VAR_MAX_NAME = 255;

SQInteger setVarFunc(SQVM *v);
SQInteger getVarFunc(SQVM *v);
SQInteger setInstanceVarFunc(SQVM *v);
SQInteger getInstanceVarFunc(SQVM *v);
SQInteger setVar(SQVM *v, BoundVar *var, void *addr);
SQInteger getVar(SQVM *v, BoundVar *var, void *addr);

// The record under "_v" + NAME (first 255 characters) in TARGET, found through
// delegates and created zeroed when missing; throws LorrowError "Could not create UserData.".
BoundVar *getVarRefUserData(const LorrowObject &target, const SQChar *name);
// Gives TABLE a delegate with _set/_get for its records unless its delegate holds "_set".
void installVarAccessors(LorrowObject &table);
// Adds _set/_get for instance records to CLS unless it holds "_set".
void installInstanceVarAccessors(LorrowObject &cls);
