// Child block lists, params as a list, deep comparison.
#include "engine2/ioSys/dataBlock/dataBlock.h"

#include <new>
#include <string.h>

// Keeps the ordered lists of children and params: lookup by name id, adding, removing, copying,
// comparing and measuring. A block's own storage holds 8-byte param records first and child
// pointers after them, so an edit to one part must keep the other intact. Either part may lie in
// the shared image instead: the child list is made writable before it changes, while image params
// are shifted where they are. Removal by name finds the id, walks backwards with the Rev finders
// and calls the by-index remover. Tree copies and comparisons go by name text, since ids belong to
// one store.
static inline bool name_word_matches(const DataBlock *b, int name_id)
{
  // The word stores id + 1, so a nameless child holds 0 and matches id -1, while id 6 is stored as
  // 7. The mask keeps other bits of the word out of the comparison.
  return (b->nameWord & DataBlock::NAME_ID_MASK) == (uint32_t(name_id + 1) & DataBlock::NAME_ID_MASK);
}

DataBlock *DataBlock::getBlock(uint32_t idx) { return idx < blockCount ? childAt(idx) : nullptr; }
const DataBlock *DataBlock::getBlock(uint32_t idx) const { return idx < blockCount ? childAt(idx) : nullptr; }

int DataBlock::findBlock(int name_id, int after) const
{
  // The search starts just past AFTER: -1 begins at child 0, and 2 begins at child 3.
  for (uint32_t i = after < 0 ? 0 : uint32_t(after) + 1; i < blockCount; i++)
    if (name_word_matches(childAt(i), name_id))
      return int(i);
  return -1;
}

int DataBlock::findBlockRev(int name_id, int before) const
{
  if (before <= 0)
    return -1;
  // BEFORE is exclusive and is clamped to the count: with 4 children, 10 starts at index 3, and 2
  // starts at index 1.
  for (int i = (uint32_t(before) > blockCount ? int(blockCount) : before) - 1; i >= 0; i--)
    if (name_word_matches(childAt(uint32_t(i)), name_id))
      return i;
  return -1;
}

DataBlock *DataBlock::getBlockByNameId(int name_id, int after)
{
  int i = findBlock(name_id, after);
  return i < 0 ? nullptr : childAt(uint32_t(i));
}

const DataBlock *DataBlock::getBlockByNameId(int name_id, int after) const
{
  int i = findBlock(name_id, after);
  return i < 0 ? nullptr : childAt(uint32_t(i));
}

int DataBlock::blockCountById(int name_id) const
{
  int n = 0;
  for (uint32_t i = 0; i < blockCount; i++)
    n += name_word_matches(childAt(i), name_id) ? 1 : 0;
  return n;
}

DataBlock *DataBlock::addBlock(const char *name)
{
  int nid = getNameId(name);
  // an unknown name must not fall back to the id -1 of nameless children
  if (name && nid < 0)
    return addNewBlock(name);
  if (DataBlock *b = getBlockByNameId(nid))
    return b;
  return addNewBlock(name);
}

DataBlock *DataBlock::addNewBlock(const char *name)
{
  if (!store)
    return nullptr;
  // The list must be in own storage before a pointer can be appended, as children in the image are
  // not held as pointers there.
  makeBlocksWritable();
  if (blockCount >= MAX_COUNT)
  {
    // handing back the last child would merge data into the wrong block
    reportCountLimit(true);
    return nullptr;
  }
  DataBlock *c = new (store->blockPool.allocate()) DataBlock(store, name);
  ensureStorage();
  // Child pointers are the tail of the storage, so inserting at its end appends to the list
  // without moving a param. The pointer is copied bytewise because the storage is a plain byte
  // buffer.
  uint8_t *d = ownStorage->insert(ownStorage->length, uint32_t(sizeof(DataBlock *)));
  memcpy(d, &c, sizeof(c));
  blockCount++;
  return c;
}

bool DataBlock::subtreeContains(const DataBlock *b) const
{
  if (this == b)
    return true;
  // A child is built on its parent's store, so a block with another store cannot be below this one
  // and the walk is skipped.
  if (b->store != store)
    return false;
  for (uint32_t i = 0; i < blockCount; i++)
    if (childAt(i)->subtreeContains(b))
      return true;
  return false;
}

DataBlock *DataBlock::addNewBlock(const DataBlock *src, const char *name)
{
  if (!src)
    return nullptr;
  if (src->store == store && src->subtreeContains(this))
  {
    // the source would grow while it is copied: copy a snapshot
    DataBlock snapshot;
    snapshot.changeBlockName(name ? name : src->getBlockName());
    snapshot.setFrom(src);
    // The snapshot does not contain this block, so the nested call takes the plain path below.
    return addNewBlock(&snapshot, nullptr);
  }
  DataBlock *nb = addNewBlock(name ? name : src->getBlockName());
  if (!nb)
    return nullptr;
  nb->clearParams();
  src->copyParamsTo(*nb);
  // Each child is copied with its own subtree under its own name. A refused child ends the loop,
  // and the block is still returned with what was copied so far.
  for (uint32_t i = 0; i < src->blockCount; i++)
    if (!nb->addNewBlock(src->getBlock(i), nullptr))
      break;
  return nb;
}

bool DataBlock::removeBlockById(uint32_t idx)
{
  if (idx >= blockCount)
    return false;
  makeBlocksWritable();
  destroyChild(childAt(idx));
  uint8_t *first = ownBlocksBegin();
  uint8_t *at = first + idx * sizeof(DataBlock *);
  uint8_t *end = ownStorage->bytes + ownStorage->length;
  // Closes the gap left by the pointer. With 3 children, index 1 and 8-byte pointers, 24 - 8 - 8 =
  // 8 bytes move down, so the old child 2 becomes child 1.
  memmove(at, at + sizeof(DataBlock *), size_t(end - at) - sizeof(DataBlock *));
  ownStorage->resize(-int32_t(sizeof(DataBlock *)));
  blockCount--;
  return true;
}

bool DataBlock::removeBlock(const char *name)
{
  if (!name || !blockCount)
    return false;
  int nid = getNameId(name);
  if (nid < 0)
    return false;
  bool removed = false;
  // Going backwards, a removal shifts just the entries already visited, so the next search bound
  // stays right.
  for (int i = findBlockRev(nid, blockCount); i >= 0; i = findBlockRev(nid, i))
  {
    removeBlockById(uint32_t(i));
    removed = true;
  }
  return removed;
}

// ---- params as a list

int DataBlock::findParam(int name_id) const { return findParam(name_id, -1); }

int DataBlock::findParam(int name_id, int after) const
{
  // Unlike findBlock, a negative id finds nothing here: nameless params cannot be looked up by id.
  if (name_id < 0)
    return -1;
  const Param *p = paramsBegin();
  for (uint32_t i = after < 0 ? 0 : uint32_t(after) + 1; i < paramCount; i++)
    if (p[i].nameId == uint32_t(name_id))
      return int(i);
  return -1;
}

int DataBlock::findParamRev(int name_id, int before) const
{
  if (before <= 0 || name_id < 0)
    return -1;
  const Param *p = paramsBegin();
  for (int i = (uint32_t(before) > paramCount ? int(paramCount) : before) - 1; i >= 0; i--)
    if (p[i].nameId == uint32_t(name_id))
      return i;
  return -1;
}

int DataBlock::paramCountById(int name_id) const
{
  int n = 0;
  const Param *p = paramsBegin();
  for (uint32_t i = 0; i < paramCount; i++)
    n += p[i].nameId == uint32_t(name_id) ? 1 : 0;
  return name_id < 0 ? 0 : n;
}

void DataBlock::changeParamName(uint32_t idx, const char *name)
{
  if (idx >= paramCount)
    return;
  int id = addNameId(name);
  // The record keeps 24 bits of the id, so -1 is stored as 0xFFFFFF. Type and value stay as they
  // were, and no check is made for another param of the same name.
  paramsBegin()[idx].nameId = uint32_t(id) & 0xFFFFFF;
}

bool DataBlock::removeParamById(uint32_t idx)
{
  if (idx >= paramCount)
    return false;
  if (imageParamsOffset < 0)
  {
    uint8_t *at = ownStorage->bytes + 8u * idx;
    uint8_t *end = ownStorage->bytes + ownStorage->length;
    // The child pointers behind the records must move too. With 3 params, 2 children and 8-byte
    // pointers the storage is 40 bytes; removing param 1 moves 40 - 8 - 8 = 24 bytes, one record
    // and both pointers.
    memmove(at, at + 8, size_t(end - at) - 8);
    ownStorage->resize(-8);
  }
  else
  {
    Param *p = paramsBegin();
    // Image records are shifted in place and the image does not shrink; for the last param zero
    // bytes move.
    memmove(p + idx, p + idx + 1, 8u * (paramCount - idx - 1));
  }
  paramCount--;
  return true;
}

bool DataBlock::removeParam(const char *name)
{
  if (!name || !paramCount)
    return false;
  int nid = getNameId(name);
  if (nid < 0)
    return false;
  bool removed = false;
  for (int i = findParamRev(nid, paramCount); i >= 0; i = findParamRev(nid, i))
  {
    removeParamById(uint32_t(i));
    removed = true;
  }
  return removed;
}

void DataBlock::clearParams()
{
  if (imageParamsOffset < 0)
  {
    if (firstImageBlock < 0 && blockCount)
    {
      uint32_t cb = uint32_t(sizeof(DataBlock *)) * blockCount;
      // Slides the child pointers over the dropped records: with 3 params and 2 children on 8-byte
      // pointers, the last 16 of 40 bytes move to offset 0.
      memmove(ownStorage->bytes, ownStorage->bytes + ownStorage->length - cb, cb);
      ownStorage->length = cb;
    }
    else if (ownStorage)
      ownStorage->length = 0;
    imageParamsOffset = 0;
  }
  else
    imageParamsOffset = 0;
  paramCount = 0;
}

// Appends to what DEST holds and replaces nothing, so a name present in both ends up there twice.
// Copying a block onto itself doubles its params.
void DataBlock::copyParamsTo(DataBlock &dest) const
{
  if (!paramCount || &dest == this)
  {
    if (&dest == this && paramCount)
    {
      // copying onto itself: go through a temporary so the source stays fixed
      DataBlock tmp;
      copyParamsTo(tmp);
      tmp.copyParamsTo(dest);
    }
    return;
  }
  dest.makeParamsWritable();
  if (!dest.store)
    return;
  for (uint32_t i = 0; i < paramCount; i++)
  {
    const Param &p = paramsBegin()[i];
    // The id is valid in the source's store, so the name travels as text and gets an id in the
    // destination's store.
    const char *pn = getName(int(p.nameId));
    int nid = pn ? dest.addNameId(pn) : -1;
    // A type clash is reported but the param is still appended. Robust operation skips the lookup
    // as well as the report.
    if (!(dest.store->flags & DataBlockShared::FLG_ROBUST_OPS) && nid >= 0)
    {
      int e = dest.findParam(nid);
      if (e >= 0 && dest.paramsBegin()[e].type != p.type)
        dest.reportParamTypeConflict(nid, int(p.type), int(dest.paramsBegin()[e].type));
    }
    int r;
    if (p.type == TYPE_STRING)
    {
      if (dest.paramCount >= MAX_COUNT)
      {
        dest.reportCountLimit(false);
        return;
      }
      r = dest.insertStrParam(dest.paramCount, nid, (const char *)getParamData(p));
    }
    else if (isInlineType(p.type))
    {
      // Zeroed first, so a value shorter than 4 bytes leaves no stray bytes in the record.
      uint32_t v = 0;
      uint32_t sz = typeSize(p.type);
      memcpy(&v, &p.value, sz);
      r = dest.appendParamRecord(nid, int(p.type), v, nullptr, 0);
    }
    else
      r = dest.appendParamRecord(nid, int(p.type), 0, getParamData(p), typeSize(p.type));
    if (r < 0)
      return;
  }
}

// ---- whole tree

bool DataBlock::isEqual(const DataBlock &o) const
{
  if (this == &o)
    return true;
  // Comparison is by position: the same params or children in another order make the blocks
  // unequal.
  if (paramCount != o.paramCount || blockCount != o.blockCount)
    return false;
  const char *n1 = getBlockName(), *n2 = o.getBlockName();
  if ((n1 == nullptr) != (n2 == nullptr) || (n1 && strcmp(n1, n2) != 0))
    return false;
  for (uint32_t i = 0; i < paramCount; i++)
  {
    const Param &a = paramsBegin()[i], &b = o.paramsBegin()[i];
    if (a.type != b.type)
      return false;
    const char *an = getName(int(a.nameId)), *bn = o.getName(int(b.nameId));
    if ((an == nullptr) != (bn == nullptr) || (an && strcmp(an, bn) != 0))
      return false;
    // Non-string values are compared as raw bytes, so they are equal only when their bits match.
    const void *av = getParamData(a), *bv = o.getParamData(b);
    if (a.type == TYPE_STRING)
    {
      // A missing string counts as an empty one.
      const char *as = av ? (const char *)av : "", *bs = bv ? (const char *)bv : "";
      if (strcmp(as, bs) != 0)
        return false;
    }
    else if (memcmp(av, bv, typeSize(a.type)) != 0)
      return false;
  }
  for (uint32_t i = 0; i < blockCount; i++)
    if (!childAt(i)->isEqual(*o.childAt(i)))
      return false;
  return true;
}

size_t DataBlock::memUsedStorage() const
{
  size_t s = 0;
  // Counts capacity, not the length in use. A block without own storage adds nothing itself; image
  // handles are added once by memUsed.
  if (ownStorage)
    s += ownStorage->capacity + sizeof(DataBlock) + sizeof(ParamStorage);
  for (uint32_t i = 0; i < blockCount; i++)
    s += childAt(i)->memUsedStorage();
  return s;
}

size_t DataBlock::memUsed() const
{
  size_t s = memUsedStorage();
  // The shared part is added whole whichever block is asked, so sums over several blocks of one
  // tree count it repeatedly.
  if (store)
    s += store->imageBlocksOffset + size_t(store->imageBlockCount) * sizeof(DataBlock) + 2 * sizeof(DataBlockShared);
  return s;
}
