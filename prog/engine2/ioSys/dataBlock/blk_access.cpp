// Typed param access: twelve families, nine forms each.
#include "engine2/ioSys/dataBlock/dataBlock.h"

#include <string.h>
#include <type_traits>

// Values are copied bytewise between these types and the param storage.
static_assert(sizeof(Point2) == 8 && sizeof(Point3) == 12 && sizeof(Point4) == 16, "point layout");
static_assert(sizeof(IPoint2) == 8 && sizeof(IPoint3) == 12 && sizeof(TMatrix) == 48 && sizeof(E3DCOLOR) == 4, "value layout");

namespace
{
// Left undefined, so using a type without an entry below fails to compile.
template <class T>
struct Family;
#define BLK_FAMILY_CODE(T, CODE) \
  template <> \
  struct Family<T> \
  { \
    static constexpr int type = DataBlock::CODE; \
  };
BLK_FAMILY_CODE(int, TYPE_INT)
BLK_FAMILY_CODE(E3DCOLOR, TYPE_E3DCOLOR)
BLK_FAMILY_CODE(int64_t, TYPE_INT64)
BLK_FAMILY_CODE(float, TYPE_REAL)
BLK_FAMILY_CODE(bool, TYPE_BOOL)
BLK_FAMILY_CODE(Point2, TYPE_POINT2)
BLK_FAMILY_CODE(Point3, TYPE_POINT3)
BLK_FAMILY_CODE(Point4, TYPE_POINT4)
BLK_FAMILY_CODE(IPoint2, TYPE_IPOINT2)
BLK_FAMILY_CODE(IPoint3, TYPE_IPOINT3)
BLK_FAMILY_CODE(TMatrix, TYPE_MATRIX)
#undef BLK_FAMILY_CODE
} // namespace

// The two integer types are read through each other; every other type needs an exact match with
// family. On false, out is left untouched and the caller supplies the fallback.
template <class T>
bool DataBlock::readAs(const Param &p, int family, T &out) const
{
  const void *d = getParamData(p);
  if constexpr (std::is_same_v<T, int>)
  {
    if (p.type == TYPE_INT)
    {
      out = int(p.value);
      return true;
    }
    if (p.type == TYPE_INT64)
    {
      int64_t v;
      memcpy(&v, d, 8);
      // A value that does not fit is refused, not truncated: 3000000000 read as int makes the
      // getter return its fallback.
      if (v < INT32_MIN || v > INT32_MAX)
        return false;
      out = int(v);
      return true;
    }
    return false;
  }
  else if constexpr (std::is_same_v<T, int64_t>)
  {
    if (p.type == TYPE_INT64)
    {
      memcpy(&out, d, 8);
      return true;
    }
    if (p.type == TYPE_INT)
    {
      // The cast to a signed type extends the sign: stored 0xFFFFFFFF becomes -1, not 4294967295.
      out = int32_t(p.value);
      return true;
    }
    return false;
  }
  else
  {
    if (p.type != family)
      return false;
    // Only the lowest bit counts. writeAs() replaces just the low byte, so the upper bits of the
    // word may hold anything.
    if constexpr (std::is_same_v<T, bool>)
      out = (p.value & 0xFF & 1) != 0;
    else if constexpr (std::is_same_v<T, E3DCOLOR>)
      out = E3DCOLOR(p.value);
    else
    {
      static_assert(std::is_trivially_copyable_v<T>);
      memcpy((void *)&out, d, sizeof(T));
    }
    return true;
  }
}

// The caller must have made the params writable and checked idx. A param keeps its type, except
// that an int can widen to int64; a mismatch is reported and changes nothing.
template <class T>
bool DataBlock::writeAs(uint32_t idx, int family, const T &v)
{
  Param *p = paramsBegin() + idx;
  if constexpr (std::is_same_v<T, int>)
  {
    if (p->type == TYPE_INT)
    {
      p->value = uint32_t(v);
      return true;
    }
    if (p->type == TYPE_INT64)
    {
      int64_t w = v;
      memcpy(getParamData(*p), &w, 8);
      return true;
    }
  }
  else if constexpr (std::is_same_v<T, int64_t>)
  {
    if (p->type == TYPE_INT64)
    {
      memcpy(getParamData(*p), &v, 8);
      return true;
    }
    if (p->type == TYPE_INT)
    {
      if (v >= INT32_MIN && v <= INT32_MAX)
      {
        p->value = uint32_t(int32_t(v));
        return true;
      }
      // The number needs 8 bytes, so it goes to the end of the value area and the record keeps its
      // offset there. With 3 params and 16 value bytes, it is inserted at 24 + 16 = 40 and
      // p->value becomes 16.
      uint32_t at = valueAreaSize();
      insertValueBytes(8u * paramCount + at, 8, &v);
      p = paramsBegin() + idx; // storage may have moved
      p->type = TYPE_INT64;
      p->value = at;
      return true;
    }
  }
  else
  {
    if (p->type == family)
    {
      if constexpr (std::is_same_v<T, bool>)
        p->value = (p->value & ~0xFFu) | (v ? 1u : 0u);
      else if constexpr (std::is_same_v<T, E3DCOLOR>)
        p->value = v.u;
      else if constexpr (std::is_same_v<T, float>)
        memcpy(&p->value, &v, 4);
      else
        memcpy(getParamData(*p), (const void *)&v, sizeof(T));
      return true;
    }
  }
  reportTypeChange(int(p->nameId), family, int(p->type));
  return false;
}

// The storage holds 8-byte records first and value bytes after them. Inserting a record shifts the
// values, but their offsets count from the start of the value area and stay valid. Returns the new
// index, or -1 at the count limit.
int DataBlock::appendParamRecord(int name_id, int type, uint32_t value, const void *stored, uint32_t stored_size)
{
  if (paramCount >= MAX_COUNT)
  {
    reportCountLimit(false);
    return -1;
  }
  ensureStorage();
  Param p;
  p.nameId = uint32_t(name_id) & 0xFFFFFF;
  p.type = uint32_t(type);
  p.value = value;
  // Measured before anything is inserted. With 2 params and 12 value bytes, the record goes in at
  // 16, the bytes at 24 + 12 = 36, and p.value is 12.
  uint32_t valueAt = valueAreaSize();
  if (stored)
    p.value = valueAt;
  memcpy(ownStorage->insert(8u * paramCount, 8), &p, 8);
  paramCount++;
  if (stored)
    insertValueBytes(8u * paramCount + valueAt, stored_size, stored);
  return paramCount - 1;
}

// Always appends, even if the name is already there. A type differing from the existing param is
// reported unless FLG_ROBUST_OPS is set, but the new param is added all the same.
template <class T>
int DataBlock::addTyped(int name_id, int family, const T &v)
{
  makeParamsWritable();
  if (!store)
    return -1;
  if (!(store->flags & DataBlockShared::FLG_ROBUST_OPS) && name_id >= 0)
  {
    int e = findParam(name_id);
    if (e >= 0 && int(paramsBegin()[e].type) != family)
      reportParamTypeConflict(name_id, family, int(paramsBegin()[e].type));
  }
  // bool, color, int and float fit in the record's 32-bit value; the remaining types go to the
  // value area.
  if constexpr (std::is_same_v<T, bool>)
    return appendParamRecord(name_id, family, v ? 1u : 0u, nullptr, 0);
  else if constexpr (std::is_same_v<T, E3DCOLOR>)
    return appendParamRecord(name_id, family, v.u, nullptr, 0);
  else if constexpr (std::is_same_v<T, int>)
    return appendParamRecord(name_id, family, uint32_t(v), nullptr, 0);
  else if constexpr (std::is_same_v<T, float>)
  {
    uint32_t w;
    memcpy(&w, &v, 4);
    return appendParamRecord(name_id, family, w, nullptr, 0);
  }
  else
    return appendParamRecord(name_id, family, 0, (const void *)&v, uint32_t(sizeof(T)));
}

// Follows the same rules as addTyped(), but the text is stored through insertStrParam(), so the
// count limit has to be checked here.
int DataBlock::addStrImpl(int name_id, const char *v)
{
  makeParamsWritable();
  if (!store)
    return -1;
  if (!(store->flags & DataBlockShared::FLG_ROBUST_OPS) && name_id >= 0)
  {
    int e = findParam(name_id);
    if (e >= 0 && paramsBegin()[e].type != TYPE_STRING)
      reportParamTypeConflict(name_id, TYPE_STRING, int(paramsBegin()[e].type));
  }
  if (paramCount >= MAX_COUNT)
  {
    reportCountLimit(false);
    return -1;
  }
  return insertStrParam(paramCount, name_id, v);
}

bool DataBlock::setStrAt(uint32_t idx, const char *v)
{
  Param *p = paramsBegin() + idx;
  if (p->type != TYPE_STRING)
    return false;
  if (!v)
    v = "";
  size_t nl = strlen(v);
  if (!(p->value & STR_NAME_ID_BIT))
  {
    char *old = store->names.pool().resolve(p->value);
    // The room is judged by the current text, not the first one: after "abcdef" becomes "ab",
    // setting "abcd" no longer fits and is stored anew.
    if (strlen(old) >= nl)
    {
      // memmove, because v may point into the old text itself, for example at its tail.
      memmove(old, v, nl + 1);
      return true;
    }
  }
  uint32_t nv = storeStringValue(v, nl);
  // The params are located again because storing the text may have moved them, which would leave p
  // stale.
  paramsBegin()[idx].value = nv;
  return true;
}

// The type of the first argument picks the form: uint32_t is a param index, int is a name id, so
// set##NAME(0u, v) and set##NAME(0, v) differ. Getters by index fall back to ZERO, those with a
// default to def, and the one with just a name also reports a missing param. Setters by id or name
// return the param's index even if writeAs() refused the value. Adding by id rejects ids outside
// the known names, while the name forms register the name first.
#define BLK_ACCESS_FAMILY(NAME, T, ARG, ZERO) \
  T DataBlock::get##NAME(uint32_t idx) const \
  { \
    T out; \
    if (idx < paramCount && readAs(paramsBegin()[idx], Family<T>::type, out)) \
      return out; \
    return ZERO; \
  } \
  T DataBlock::get##NAME(int nid, ARG def) const \
  { \
    int i = findParam(nid); \
    T out; \
    if (i >= 0 && readAs(paramsBegin()[i], Family<T>::type, out)) \
      return out; \
    return def; \
  } \
  T DataBlock::get##NAME(const char *name, ARG def) const { return get##NAME(getNameId(name), def); } \
  T DataBlock::get##NAME(const char *name) const \
  { \
    int i = findParam(getNameId(name)); \
    if (i < 0) \
    { \
      reportParamMissing(name, Family<T>::type); \
      return ZERO; \
    } \
    T out; \
    if (readAs(paramsBegin()[i], Family<T>::type, out)) \
      return out; \
    return ZERO; \
  } \
  bool DataBlock::set##NAME(uint32_t idx, ARG v) \
  { \
    if (idx >= paramCount) \
      return false; \
    makeParamsWritable(); \
    return writeAs<T>(idx, Family<T>::type, v); \
  } \
  int DataBlock::set##NAME(int nid, ARG v) \
  { \
    makeParamsWritable(); \
    int i = findParam(nid); \
    if (i < 0) \
      return add##NAME(nid, v); \
    writeAs<T>(uint32_t(i), Family<T>::type, v); \
    return i; \
  } \
  int DataBlock::set##NAME(const char *name, ARG v) \
  { \
    int nid = addNameId(name); \
    makeParamsWritable(); \
    int i = findParam(nid); \
    if (i < 0) \
      return addTyped<T>(nid, Family<T>::type, v); \
    writeAs<T>(uint32_t(i), Family<T>::type, v); \
    return i; \
  } \
  int DataBlock::add##NAME(const char *name, ARG v) { return addTyped<T>(addNameId(name), Family<T>::type, v); } \
  int DataBlock::add##NAME(int nid, ARG v) \
  { \
    makeParamsWritable(); \
    if (nid < 0 || uint32_t(nid) >= totalNameCount()) \
      return -1; \
    return addTyped<T>(nid, Family<T>::type, v); \
  }

// An int param holding 5 reads as 5 through getInt64(), but getReal() with a default returns that
// default, as there is no conversion between integers and floats.
BLK_ACCESS_FAMILY(Int, int, int, 0)
BLK_ACCESS_FAMILY(E3dcolor, E3DCOLOR, E3DCOLOR, E3DCOLOR(0u))
BLK_ACCESS_FAMILY(Int64, int64_t, int64_t, 0)
BLK_ACCESS_FAMILY(Real, float, float, 0.f)
BLK_ACCESS_FAMILY(Bool, bool, bool, false)
BLK_ACCESS_FAMILY(Point2, Point2, const Point2 &, Point2())
BLK_ACCESS_FAMILY(Point3, Point3, const Point3 &, Point3())
BLK_ACCESS_FAMILY(Point4, Point4, const Point4 &, Point4())
BLK_ACCESS_FAMILY(IPoint2, IPoint2, const IPoint2 &, IPoint2())
BLK_ACCESS_FAMILY(IPoint3, IPoint3, const IPoint3 &, IPoint3())
BLK_ACCESS_FAMILY(Tm, TMatrix, const TMatrix &, TMatrix())
#undef BLK_ACCESS_FAMILY

// ---- Str family

const char *DataBlock::getStr(uint32_t idx) const
{
  if (idx < paramCount && paramsBegin()[idx].type == TYPE_STRING)
    return (const char *)getParamData(paramsBegin()[idx]);
  return nullptr;
}

// A param of another type gives def as well, without a report.
const char *DataBlock::getStr(int nid, const char *def) const
{
  int i = findParam(nid);
  if (i >= 0 && paramsBegin()[i].type == TYPE_STRING)
    return (const char *)getParamData(paramsBegin()[i]);
  return def;
}

const char *DataBlock::getStr(const char *name, const char *def) const { return getStr(getNameId(name), def); }

// Only a missing param is reported; one of another type yields null silently.
const char *DataBlock::getStr(const char *name) const
{
  int i = findParam(getNameId(name));
  if (i < 0)
  {
    reportParamMissing(name, TYPE_STRING);
    return nullptr;
  }
  // The cast selects the overload taking an index, since i is a position and not a name id.
  return getStr(uint32_t(i));
}

bool DataBlock::setStr(uint32_t idx, const char *v)
{
  if (idx >= paramCount)
    return false;
  makeParamsWritable();
  return setStrAt(idx, v);
}

// The result says where the param is, not that it changed: setStrAt() leaves a param of another
// type alone, and its index is still returned.
int DataBlock::setStr(int nid, const char *v)
{
  makeParamsWritable();
  int i = findParam(nid);
  if (i < 0)
    return addStr(nid, v);
  setStrAt(uint32_t(i), v);
  return i;
}

int DataBlock::setStr(const char *name, const char *v)
{
  int nid = addNameId(name);
  makeParamsWritable();
  int i = findParam(nid);
  // Goes straight to addStrImpl(), as an id fresh from addNameId() does not need the range check
  // that addStr() makes.
  if (i < 0)
    return addStrImpl(nid, v);
  setStrAt(uint32_t(i), v);
  return i;
}

int DataBlock::addStr(const char *name, const char *v) { return addStrImpl(addNameId(name), v); }

int DataBlock::addStr(int nid, const char *v)
{
  makeParamsWritable();
  // Negative ids must be caught first, since the cast to unsigned would turn them into large
  // numbers.
  if (nid < 0 || uint32_t(nid) >= totalNameCount())
    return -1;
  return addStrImpl(nid, v);
}

// An index past the end answers -1, so a caller can tell it from a stored type.
int DataBlock::getParamType(uint32_t idx) const { return idx < paramCount ? int(paramsBegin()[idx].type) : -1; }

int DataBlock::getParamNameId(uint32_t idx) const { return idx < paramCount ? int(paramsBegin()[idx].nameId) : -1; }
