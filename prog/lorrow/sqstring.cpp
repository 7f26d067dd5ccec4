// The string table that interns every script string: equal bytes are one object.
#include "lorrow/sqstring.h"

#include "lorrow/sqstate.h"

// Keeps one object per distinct byte sequence in a chained hash table. Creation hashes the bytes
// and returns the existing string on a match, otherwise it allocates and links a new one. Strings
// can also be filled in place and interned afterwards. The table holds no reference of its own: a
// released string unlinks and frees itself through the shared state, so the table must outlive its
// strings.
SQString *SQString::create(SQSharedState *ss, const SQChar *s, SQInteger len) { return ss->_stringtable->add(s, len); }

void SQString::release() { _sharedstate->_stringtable->remove(this); }

SQStringTable::SQStringTable(SQSharedState *ss) : _sharedstate(ss)
{
  _numofslots = 0;
  _slotused = 0;
  _strings = nullptr;
  // The size must stay a power of two, because buckets are picked with a mask of size minus one.
  allocNodes(4);
}

SQStringTable::~SQStringTable()
{
  // Strings that were interned but never referenced are still here; nothing can reach them any more.
  for (SQUnsignedInteger i = 0; i < _numofslots; i++)
  {
    SQString *p = _strings[i];
    while (p)
    {
      SQString *next = p->_next;
      SQUnsignedInteger slen = SQString::blockSize(p->_len);
      p->~SQString();
      sq_vm_free(_sharedstate->_alloc, p, slen);
      p = next;
    }
    _strings[i] = nullptr;
  }
  _slotused = 0;
  sq_vm_free(_sharedstate->_alloc, _strings, sizeof(SQString *) * _numofslots);
  _strings = nullptr;
}

void SQStringTable::allocNodes(SQUnsignedInteger size)
{
  _numofslots = size;
  _strings = static_cast<SQString **>(sq_vm_malloc(_sharedstate->_alloc, sizeof(SQString *) * _numofslots));
  memset(_strings, 0, sizeof(SQString *) * _numofslots);
}

// Length is compared before bytes, and a zero length skips memcmp, so news is not read for an
// empty string.
SQString *SQStringTable::find(const SQChar *news, SQInteger len, SQHash hash) const
{
  for (SQString *s = _strings[hash & (_numofslots - 1)]; s; s = s->_next)
  {
    if (s->_len == len && (len == 0 || memcmp(news, s->_val, size_t(len)) == 0))
      return s;
  }
  return nullptr;
}

void SQStringTable::link(SQString *t, SQHash hash)
{
  SQHash h = hash & (_numofslots - 1);
  // The full hash is kept so that resize and remove can find the bucket without reading the bytes
  // again.
  t->_hash = hash;
  t->_next = _strings[h];
  _strings[h] = t;
  _slotused++;
  // Grows once there are more strings than buckets: the fifth string turns 4 buckets into 8. Only
  // chain links change, so t stays valid.
  if (_slotused > _numofslots)
    resize(_numofslots * 2);
}

// A negative len means zero-terminated text; an explicit one may include zero bytes.
SQString *SQStringTable::add(const SQChar *news, SQInteger len)
{
  if (len < 0)
    len = SQInteger(strlen(news));
  SQHash newhash = sqHashString(news, len);
  if (SQString *s = find(news, len, newhash))
    return s;
  SQString *t = newBuilt(len);
  if (len)
    memcpy(t->_val, news, size_t(len));
  t->_val[len] = 0;
  link(t, newhash);
  return t;
}

// The new string is in no bucket yet, and its bytes and hash are unset until addBuilt.
SQString *SQStringTable::newBuilt(SQInteger len)
{
  void *mem = sq_vm_malloc(_sharedstate->_alloc, SQString::blockSize(len));
  SQString *t = new (mem) SQString();
  t->_sharedstate = _sharedstate;
  t->_len = len;
  t->_next = nullptr;
  return t;
}

// Takes over b in both outcomes, so the caller must go on with the returned pointer.
SQString *SQStringTable::addBuilt(SQString *b)
{
  SQInteger len = b->_len;
  b->_val[len] = 0;
  SQHash newhash = sqHashString(b->_val, len);
  if (SQString *s = find(b->_val, len, newhash))
  {
    // b was never linked, so it is freed directly instead of through remove.
    b->~SQString();
    sq_vm_free(_sharedstate->_alloc, b, SQString::blockSize(len));
    return s;
  }
  link(b, newhash);
  return b;
}

void SQStringTable::resize(SQUnsignedInteger size)
{
  SQUnsignedInteger oldsize = _numofslots;
  SQString **oldtable = _strings;
  allocNodes(size);
  for (SQUnsignedInteger i = 0; i < oldsize; i++)
  {
    SQString *p = oldtable[i];
    while (p)
    {
      // The link is saved first because relinking overwrites _next.
      SQString *next = p->_next;
      SQHash h = p->_hash & (_numofslots - 1);
      p->_next = _strings[h];
      _strings[h] = p;
      p = next;
    }
  }
  sq_vm_free(_sharedstate->_alloc, oldtable, sizeof(SQString *) * oldsize);
}

// Searches the bucket by address; a string that is not there is left untouched.
void SQStringTable::remove(SQString *bs)
{
  SQHash h = bs->_hash & (_numofslots - 1);
  SQString *prev = nullptr;
  for (SQString *s = _strings[h]; s; prev = s, s = s->_next)
  {
    if (s == bs)
    {
      if (prev)
        prev->_next = s->_next;
      else
        _strings[h] = s->_next;
      _slotused--;
      // The block size comes from _len, so it is read before the destructor runs.
      SQUnsignedInteger slen = SQString::blockSize(s->_len);
      s->~SQString();
      sq_vm_free(_sharedstate->_alloc, s, slen);
      return;
    }
  }
}
