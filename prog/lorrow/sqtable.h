// Script tables: chained scatter table in one node array; iteration order is node order.
#pragma once

#include "lorrow/sqobject.h"
#include "lorrow/sqstring.h"

// Hash of a key (only the low 32 bits select a node).
inline SQHash sqHashObj(const tagSQObject &key)
{
  switch (key._type)
  {
    case OT_STRING: return key._unVal.pString->_hash;
    case OT_FLOAT: return SQHash(sqFloatToInt(key._unVal.fFloat));
    case OT_BOOL:
    case OT_INTEGER: return SQHash(key._unVal.nInteger);
    default: return SQHash(SQInteger(key._unVal.raw) >> 4);
  }
}

struct SQTable : public SQDelegable
{
  struct _HashNode
  {
    SQObjectRef val;
    SQObjectRef key;
    _HashNode *next = nullptr;
  };
  _HashNode *_firstfree;
  _HashNode *_nodes;
  SQUnsignedInteger32 _mask; // node count - 1
  SQUnsignedInteger32 _usednodes;
  SQAllocContext *_alloc;

  static SQTable *create(SQSharedState *ss, SQInteger ninitialsize);
  void release() override;
  SQObjectType getType() override { return OT_TABLE; }
  void mark(SQGCMarker &m) override;
  void finalize() override;

  // Raw lookup; a stored weak reference reads as its target.
  bool get(const tagSQObject &key, SQObjectRef &val) const;
  // Replaces the value of an existing key only.
  bool set(const tagSQObject &key, const tagSQObject &val);
  // Adds or replaces; true when a key was added. The key must not be null.
  bool newSlot(const tagSQObject &key, const tagSQObject &val);
  void remove(const tagSQObject &key);
  SQInteger next(bool getweakrefs, const tagSQObject &refpos, SQObjectRef &outkey, SQObjectRef &outval);
  SQTable *clone();
  void clear();
  SQInteger countUsed() const { return SQInteger(_usednodes); }
  SQInteger nodeCount() const { return SQInteger(_mask) + 1; }
  bool exists(const tagSQObject &key) const { return _get(key, sqHashObj(key) & _mask) != nullptr; }
  _HashNode *_get(const tagSQObject &key, SQHash maskedhash) const
  {
    _HashNode *n = &_nodes[maskedhash];
    do
    {
      if (n->key._unVal.raw == key._unVal.raw && n->key._type == key._type)
        return n;
    } while ((n = n->next) != nullptr);
    return nullptr;
  }

private:
  SQTable(SQSharedState *ss, SQInteger ninitialsize);
  ~SQTable() override;
  void allocNodes(SQInteger nsize);
  void rehash(bool force);
  // The node a new key with this main position goes to, moving an intruding occupant out of the way.
  _HashNode *claimNode(SQHash mainpos);
  // Moves the first-free pointer down to a free node; false when none is left below it.
  bool huntFreeNode();
  // Places a key known to be absent into a node array with room, taking over both handles' references.
  void moveIn(tagSQObject &key, tagSQObject &val);
  void freeNodes(_HashNode *nodes, SQInteger count);
};
