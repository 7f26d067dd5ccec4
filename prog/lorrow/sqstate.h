// Per-environment state shared by the root VM and its threads.
#pragma once

#include "lorrow/sqobject.h"
#include "lorrow/sqstring.h"

// Host references (sq_addref / sq_release): object -> host count.
struct SQRefTable
{
  struct RefNode
  {
    SQObjectRef obj;
    SQUnsignedInteger refs;
    RefNode *next;
  };

  SQUnsignedInteger _numofslots = 0;
  SQUnsignedInteger _slotused = 0;
  RefNode *_nodes = nullptr;
  RefNode *_freelist = nullptr;
  RefNode **_buckets = nullptr; // one block: bucket array followed by the node array
  SQAllocContext *_alloc = nullptr;

  void init(SQAllocContext *ctx, SQUnsignedInteger size);
  void addRef(const tagSQObject &obj);
  bool release(const tagSQObject &obj);
  SQUnsignedInteger getRefCount(const tagSQObject &obj);
  void mark(SQGCMarker &m);
  void finalize(); // nulls every node's object
  void destroy();  // frees the block

private:
  RefNode *get(const tagSQObject &obj, SQHash &mainpos, RefNode **prev, bool add);
  void resize(SQUnsignedInteger size);
  void allocNodes(SQUnsignedInteger size);
  static SQUnsignedInteger blockSize(SQUnsignedInteger size) { return size * (sizeof(RefNode *) + sizeof(RefNode)); }
};

// Registration lists of the default delegates (supplied by the base library).
extern const SQRegFunction sq_table_delegate_funcs[];
extern const SQRegFunction sq_array_delegate_funcs[];
extern const SQRegFunction sq_string_delegate_funcs[];
extern const SQRegFunction sq_number_delegate_funcs[];
extern const SQRegFunction sq_closure_delegate_funcs[];
extern const SQRegFunction sq_generator_delegate_funcs[];
extern const SQRegFunction sq_thread_delegate_funcs[];
extern const SQRegFunction sq_class_delegate_funcs[];
extern const SQRegFunction sq_instance_delegate_funcs[];
extern const SQRegFunction sq_weakref_delegate_funcs[];
extern const SQRegFunction sq_userdata_delegate_funcs[];

// Compiles a type-mask text ("i|f", "t.", ...) into one mask per position; an empty text gives none.
bool compileTypeMask(SQVector<SQInteger> &res, const SQChar *typemask);

struct SQSharedState
{
  SQAllocContext *_alloc;
  SQVector<SQObjectRef> *_metamethods = nullptr;
  SQObjectRef _metamethodsmap;
  SQVector<SQObjectRef> *_systemstrings = nullptr;
  SQVector<SQObjectRef> *_types = nullptr;
  SQStringTable *_stringtable = nullptr;
  SQRefTable _refs_table;
  SQObjectRef _registry;
  SQObjectRef _consts;
  SQObjectRef _constructoridx; // the string "constructor"
  SQCollectable *_gc_chain = nullptr;
  SQObjectRef _root_vm;
  SQObjectRef _table_default_delegate;
  SQObjectRef _array_default_delegate;
  SQObjectRef _string_default_delegate;
  SQObjectRef _number_default_delegate;
  SQObjectRef _generator_default_delegate;
  SQObjectRef _closure_default_delegate;
  SQObjectRef _thread_default_delegate;
  SQObjectRef _class_default_delegate;
  SQObjectRef _instance_default_delegate;
  SQObjectRef _weakref_default_delegate;
  SQObjectRef _userdata_default_delegate;
  SQCompileErrorFunc _compilererrorhandler = nullptr;
  SQPrintFunc _printfunc = nullptr;
  SQPrintFunc _errorfunc = nullptr;
  uint8_t _debuginfo = 0; // compiler emits line instructions
  uint8_t _notifyallexceptions = 0;
  uint8_t _compilerflag = 0;      // expression line switch of the compiler
  uint8_t _sharedcompileflag = 0; // stored only
  SQUnsignedInteger _defaultLangFeatures = LF_NO_FUNC_DECL_SUGAR | LF_NO_CLASS_DECL_SUGAR;
  SQUserPointer _foreignptr = nullptr;
  SQReleaseHook _releasehook = nullptr;
  SQChar *_scratchpad = nullptr;
  SQInteger _scratchpadsize = 0;

  explicit SQSharedState(SQAllocContext *ctx);
  ~SQSharedState();
  void init();

  SQChar *getScratchPad(SQInteger size);
  SQInteger getMetaMethodIdxByName(const tagSQObject &name);
  SQObjectRef &metaMethodName(SQInteger mm) { return (*_metamethods)[SQUnsignedInteger(mm)]; }
  SQString *makeString(const SQChar *s, SQInteger len = -1) { return SQString::create(this, s, len); }

  SQInteger collectGarbage(SQVM *vm);
  // Stores the array of unreachable objects (or null) in result; the caller pushes it.
  SQInteger resurrectUnreachable(SQVM *vm, SQObjectRef &result);
  static void markObject(const tagSQObject &o, SQGCMarker &m) { m.mark(o); }

  // Table of native closures made from a registration list (null when a type mask does not compile).
  static SQTable *createDefaultDelegate(SQSharedState *ss, const SQRegFunction *funcz);

private:
  void runMark(SQVM *vm, SQCollectable **tchain);
  void sweepChain();            // empties the object chain without marking (destruction)
  SQInteger sweepUnreachable(); // finalizes every object of the chain; call inside an SQReleaseScope
};

inline SQSharedState *sqSharedStateOf(SQCollectable *c) { return c->_sharedstate; }

// Object chain entry and exit, inline: every object creation and release goes through them.
inline void SQCollectable::addToChain(SQCollectable **chain, SQCollectable *c)
{
  c->_prev = nullptr;
  c->_next = *chain;
  if (*chain)
    (*chain)->_prev = c;
  *chain = c;
}

inline void SQCollectable::removeFromChain(SQCollectable **chain, SQCollectable *c)
{
  if (c->_prev)
    c->_prev->_next = c->_next;
  else
    *chain = c->_next;
  if (c->_next)
    c->_next->_prev = c->_prev;
  c->_next = nullptr;
  c->_prev = nullptr;
}

inline void SQCollectable::linkIntoChain(SQSharedState *ss)
{
  _sharedstate = ss;
  addToChain(&ss->_gc_chain, this);
}

inline void SQCollectable::unlinkFromChain()
{
  if (!isMarked() && _sharedstate)
    removeFromChain(&_sharedstate->_gc_chain, this);
}
