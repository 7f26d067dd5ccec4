// Interned, immutable byte strings: equal bytes are one object, so string equality is identity.
#pragma once

#include "lorrow/sqobject.h"

// Sampled 64-bit FNV-1a: every byte of short strings, at most 32 sampled bytes of long ones.
inline SQHash sqHashString(const SQChar *s, SQInteger len)
{
  SQHash h = 0xcbf29ce484222325ull;
  SQInteger step = (len >> 5) + 1;
  for (SQInteger i = len; i > (len >> 5); i -= step)
    h = (h ^ SQHash(SQInteger(int8_t(s[i - 1])))) * 0x100000001b3ull;
  return h;
}

struct SQString : public SQRefCounted
{
  SQSharedState *_sharedstate;
  SQString *_next; // chain of the string-table bucket
  SQInteger _len;
  SQHash _hash;
  SQChar _val[1]; // _len bytes and a terminating zero

  // Interns the bytes (len < 0: zero-terminated); the result carries no new reference.
  static SQString *create(SQSharedState *ss, const SQChar *s, SQInteger len = -1);
  static SQUnsignedInteger blockSize(SQInteger len) { return sizeof(SQString) + SQUnsignedInteger(len); }
  SQInteger next(const tagSQObject &refpos, SQObjectRef &outkey, SQObjectRef &outval);
  void release() override;

private:
  friend struct SQStringTable;
  SQString() {}
  ~SQString() override {}
};

struct SQStringTable
{
  SQString **_strings;
  SQUnsignedInteger _numofslots;
  SQUnsignedInteger _slotused;
  SQSharedState *_sharedstate;

  explicit SQStringTable(SQSharedState *ss);
  ~SQStringTable();
  SQString *add(const SQChar *s, SQInteger len);
  void remove(SQString *s);
  // A string of len bytes built in place: fill _val[0..len) and hand it to addBuilt, which interns it (or
  // gives back the equal string already interned, freeing the new one). Nothing else may intern meanwhile
  // without the built string being lost, so build and add in one go.
  SQString *newBuilt(SQInteger len);
  SQString *addBuilt(SQString *b);

private:
  SQString *find(const SQChar *s, SQInteger len, SQHash hash) const;
  void link(SQString *t, SQHash hash);
  void resize(SQUnsignedInteger size);
  void allocNodes(SQUnsignedInteger size);
};
