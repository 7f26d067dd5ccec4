// Script tables: a chained scatter table in one node array. A handle moves with its reference when
// nodes move: references are never copied and dropped.
#include "lorrow/sqtable.h"

#include "lorrow/sqstate.h"

namespace
{
// Empties a handle whose reference went elsewhere.
inline void forgetHandle(tagSQObject &o)
{
  // Null() would drop a reference that now belongs to the new place, so the header word and the
  // value are overwritten directly.
  sqSetHeaderWord(o, sqMakeHeaderWord(OT_NULL));
  o._unVal.raw = 0;
}
} // namespace

SQTable::SQTable(SQSharedState *ss, SQInteger ninitialsize)
{
  // allocNodes allocates through _alloc, so it is set first. The requested size is rounded up to a
  // power of two of at least 4: a request for 5 gives 8 nodes, a request for 0 gives 4.
  _alloc = ss->_alloc;
  SQInteger pow2size = 4;
  while (pow2size < ninitialsize)
    pow2size <<= 1;
  _nodes = nullptr;
  allocNodes(pow2size);
  _usednodes = 0;
  linkIntoChain(ss);
}

SQTable *SQTable::create(SQSharedState *ss, SQInteger ninitialsize)
{
  void *mem = sq_vm_malloc(ss->_alloc, sizeof(SQTable));
  return new (mem) SQTable(ss, ninitialsize);
}

SQTable::~SQTable()
{
  setDelegate(nullptr);
  unlinkFromChain();
  freeNodes(_nodes, nodeCount());
  _nodes = nullptr;
}

void SQTable::release()
{
  // The allocator is read out before the destructor ends the object, because the free call still
  // needs it.
  SQAllocContext *a = _alloc;
  this->~SQTable();
  sq_vm_free(a, this, sizeof(SQTable));
}

void SQTable::allocNodes(SQInteger nsize)
{
  void *mem = sq_vm_malloc(_alloc, sizeof(_HashNode) * SQUnsignedInteger(nsize));
  _HashNode *nodes = static_cast<_HashNode *>(mem);
  for (SQInteger i = 0; i < nsize; i++)
    new (&nodes[i]) _HashNode();
  // With a power-of-two size the mask turns a hash into a node index: 8 nodes give mask 7, so hash
  // 13 lands on node 5. The search for free nodes starts at the last node and works down.
  _mask = SQUnsignedInteger32(nsize - 1);
  _nodes = nodes;
  _firstfree = &_nodes[_mask];
}

void SQTable::freeNodes(_HashNode *nodes, SQInteger count)
{
  if (!nodes)
    return;
  for (SQInteger i = 0; i < count; i++)
  {
    // key before value, as the node is torn down
    nodes[i].key.Null();
    nodes[i].val.Null();
    nodes[i].~_HashNode();
  }
  sq_vm_free(_alloc, nodes, sizeof(_HashNode) * SQUnsignedInteger(count));
}

// With 8 nodes, 6 or more used entries double the array and 2 or fewer halve it; in between it is
// rebuilt at the same size if force is set, and left alone otherwise.
void SQTable::rehash(bool force)
{
  SQInteger oldsize = nodeCount();
  if (oldsize < 4)
    oldsize = 4;
  _HashNode *nold = _nodes;
  SQInteger nelems = countUsed();
  if (nelems >= oldsize - oldsize / 4)
    allocNodes(oldsize * 2);
  else if (nelems <= oldsize / 4 && oldsize > 4)
    allocNodes(oldsize / 2);
  else if (force)
    allocNodes(oldsize);
  else
    return;
  _usednodes = 0;
  // The keys are distinct and the new array has room for all of them: each is placed as newSlot would
  // place it, but the handles move over with their references instead of being copied and dropped.
  for (SQInteger i = 0; i < oldsize; i++)
  {
    _HashNode *old = nold + i;
    if (old->key._type != OT_NULL)
    {
      // moveIn copies the bytes of both handles, so the old ones must be forgotten here or
      // freeNodes would drop references the new array now owns.
      moveIn(old->key, old->val);
      forgetHandle(old->key);
      forgetHandle(old->val);
    }
  }
  freeNodes(nold, oldsize);
}

// Expects _firstfree to point at a free node; allocNodes and huntFreeNode see to that. The caller
// fills in the key and value of the returned node.
SQTable::_HashNode *SQTable::claimNode(SQHash mainpos)
{
  _HashNode *mp = &_nodes[mainpos];
  // An emptied node may still link a chain, so its next is left as it is and the keys behind it
  // stay reachable.
  if (mp->key._type == OT_NULL)
    return mp;
  _HashNode *n = _firstfree;
  _HashNode *othern = &_nodes[sqHashObj(mp->key) & _mask];
  if (mp > n && othern != mp)
  {
    // the occupant is not in its main position: it moves, with its references, to the free node
    while (othern->next != mp)
      othern = othern->next;
    othern->next = n;
    memcpy(static_cast<void *>(n), static_cast<const void *>(mp), sizeof(_HashNode));
    forgetHandle(mp->key);
    forgetHandle(mp->val);
    mp->next = nullptr;
    return mp;
  }
  // The occupant is in its main position and shares it with the new key, which goes second in the
  // chain, so no walk to the end is needed.
  n->next = mp->next;
  mp->next = n;
  return n;
}

bool SQTable::huntFreeNode()
{
  // A null key is not enough: a node that still has a next is part of a chain, and reusing it
  // would cut that chain. The pointer only moves down, so nodes emptied above it serve collisions
  // again only after a rehash.
  while (_firstfree->key._type != OT_NULL || _firstfree->next != nullptr)
  {
    if (_firstfree == _nodes)
      return false;
    _firstfree--;
  }
  return true;
}

void SQTable::moveIn(tagSQObject &key, tagSQObject &val)
{
  _HashNode *mp = claimNode(sqHashObj(key) & _mask);
  memcpy(static_cast<void *>(&mp->key), &key, sizeof(tagSQObject));
  memcpy(static_cast<void *>(&mp->val), &val, sizeof(tagSQObject));
  _usednodes++;
  huntFreeNode();
}

bool SQTable::get(const tagSQObject &key, SQObjectRef &val) const
{
  // Free nodes hold a null key, so looking up null could match one of them.
  if (key._type == OT_NULL)
    return false;
  // Keys match on type and raw bits: integer 1 and float 1.0 are two different keys, and a string
  // matches by its pointer.
  _HashNode *n = _get(key, sqHashObj(key) & _mask);
  if (!n)
    return false;
  val = sqUnwrapWeak(n->val);
  return true;
}

bool SQTable::set(const tagSQObject &key, const tagSQObject &val)
{
  if (key._type == OT_NULL)
    return false;
  _HashNode *n = _get(key, sqHashObj(key) & _mask);
  if (!n)
    return false;
  n->val = val;
  return true;
}

bool SQTable::newSlot(const tagSQObject &key, const tagSQObject &val)
{
  SQHash h = sqHashObj(key) & _mask;
  _HashNode *n = _get(key, h);
  if (n)
  {
    n->val = val;
    return false;
  }
  _HashNode *mp = claimNode(h);
  mp->key = key;
  if (huntFreeNode())
  {
    mp->val = val;
    _usednodes++;
    return true;
  }
  // The key is already in its node with a null value, so rehash carries it over and the second
  // call finds it and stores the value.
  rehash(true);
  return newSlot(key, val);
}

void SQTable::remove(const tagSQObject &key)
{
  if (key._type == OT_NULL)
    return;
  _HashNode *n = _get(key, sqHashObj(key) & _mask);
  if (n)
  {
    // The node is emptied but not unlinked, since other keys may be reached through it. The rehash
    // that follows can move entries to other nodes, so a position obtained from next may no longer
    // fit.
    n->val.Null();
    n->key.Null();
    _usednodes--;
    rehash(false);
  }
}

SQInteger SQTable::next(bool getweakrefs, const tagSQObject &refpos, SQObjectRef &outkey, SQObjectRef &outval)
{
  SQInteger idx = translateIndex(refpos);
  if (idx < 0)
    return -1;
  SQInteger count = nodeCount();
  while (idx < count)
  {
    _HashNode &n = _nodes[idx];
    if (n.key._type != OT_NULL)
    {
      outkey = n.key;
      outval = getweakrefs ? static_cast<const tagSQObject &>(n.val) : sqUnwrapWeak(n.val);
      // The result is the position to pass in next time: an entry found in node 3 returns 4.
      return idx + 1;
    }
    ++idx;
  }
  return -1;
}

SQTable *SQTable::clone()
{
  // The node count is already a power of two, so the copy gets the same size and each entry can
  // keep its index, which also keeps the iteration order.
  SQTable *nt = create(_sharedstate, nodeCount());
  SQInteger count = nodeCount();
  for (SQInteger i = 0; i < count; i++)
  {
    _HashNode &src = _nodes[i];
    _HashNode &dst = nt->_nodes[i];
    dst.key = src.key;
    dst.val = src.val;
    // Links are pointers into the source array and are carried over as index distances into the
    // new one.
    dst.next = src.next ? &nt->_nodes[src.next - _nodes] : nullptr;
  }
  nt->_firstfree = &nt->_nodes[_firstfree - _nodes];
  nt->_usednodes = _usednodes;
  nt->setDelegate(_delegate);
  return nt;
}

void SQTable::clear()
{
  SQInteger count = nodeCount();
  for (SQInteger i = 0; i < count; i++)
  {
    _nodes[i].key.Null();
    _nodes[i].val.Null();
  }
  // The count is zeroed first so that rehash sees an empty table: 16 nodes shrink to 8, and 4 stay
  // 4. The fresh array also gets rid of the old chain links.
  _usednodes = 0;
  rehash(true);
}

void SQTable::finalize()
{
  SQInteger count = nodeCount();
  for (SQInteger i = 0; i < count; i++)
  {
    _nodes[i].key.Null();
    _nodes[i].val.Null();
  }
  // the table is empty afterwards, so its used count must say so
  _usednodes = 0;
  setDelegate(nullptr);
}

void SQTable::mark(SQGCMarker &m)
{
  if (_delegate)
    m.mark(static_cast<SQCollectable *>(_delegate));
  SQInteger count = nodeCount();
  for (SQInteger i = 0; i < count; i++)
  {
    m.mark(_nodes[i].key);
    m.mark(_nodes[i].val);
  }
}
