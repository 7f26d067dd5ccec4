// DataBlock core: params, child blocks, names and their type tables.
#include "engine2/ioSys/dataBlock/dataBlock.h"

#include <new>
#include <string.h>

#include "engine2/memory/memAlloc.h"

// ---- type tables

static const char *const type_names[14] = {"none", "string", "int", "real", "point2", "point3", "point4", "ipoint2", "ipoint3",
  "bool", "e3dcolor", "tm", "int64", "unknown"};
static const char *const type_letters[14] = {"none", "t", "i", "r", "p2", "p3", "p4", "ip2", "ip3", "b", "c", "m", "i64", "err"};
// Indexed by ParamType like the two tables above, so all three must keep the same order. The none
// and unknown types have size 0, and a matrix takes 48 bytes.
static const uint8_t type_sizes[14] = {0, 8, 4, 4, 8, 12, 16, 8, 12, 1, 4, 48, 8, 0};

// Out-of-range types, negative ones included, become 13, so a lookup yields "unknown", "err" or
// size 0 instead of reading past a table.
static inline int clamp_type(int t) { return t < 0 || t > 13 ? 13 : t; }
const char *DataBlock::typeName(int type) { return type_names[clamp_type(type)]; }
const char *DataBlock::typeLetter(int type) { return type_letters[clamp_type(type)]; }
uint32_t DataBlock::typeSize(int type) { return type_sizes[clamp_type(type)]; }

// ---- ParamStorage

static uint32_t grown_capacity(uint32_t length, uint32_t n)
{
  // Worked out in 64 bits so that doubling cannot wrap. Lengths 4096 to 131072 grow by half (5000
  // becomes 7500), other non-zero lengths double.
  uint64_t c;
  if (length == 0)
    c = 64;
  else if (length <= 4095 || length > 131072)
    c = uint64_t(length) * 2;
  else
    c = length + (length + 1) / 2;
  // A large request overrides the growth step: length 100 with n = 500 gives 600, not 200.
  if (c < uint64_t(length) + n)
    c = uint64_t(length) + n;
  if (c < 16)
    c = 16;
  if (c > 0xFFFFFFFFu)
    c = 0xFFFFFFFFu;
  return uint32_t(c);
}

// The gap is left unfilled, and a pos past the end appends. Growth moves the buffer, so pointers
// into bytes taken earlier must be fetched again after a call.
uint8_t *ParamStorage::insert(uint32_t pos, uint32_t n)
{
  if (pos > length)
    pos = length;
  if (uint64_t(length) + n > capacity)
  {
    uint32_t nc = grown_capacity(length, n);
    uint8_t *nb = (uint8_t *)memalloc(nc);
    if (bytes)
    {
      // Head and tail are copied separately, which opens the gap during the move. With length 24,
      // pos 16 and n 8, bytes 16-23 land at 24-31.
      memcpy(nb, bytes, pos);
      memcpy(nb + pos + n, bytes + pos, length - pos);
      memfree(bytes);
    }
    bytes = nb;
    capacity = nc;
  }
  else if (length > pos)
    memmove(bytes + pos + n, bytes + pos, length - pos);
  length += n;
  return bytes + pos;
}

// Shrinking keeps the buffer and its capacity, and cuts no further than zero. Growing first tries
// to extend the allocation in place; the added bytes are not initialised.
void ParamStorage::resize(int32_t delta)
{
  if (delta < 0)
  {
    // Negating in 64 bits keeps the lowest int32 value valid: -2147483648 becomes 2147483648.
    uint32_t d = uint32_t(-int64_t(delta));
    length = d > length ? 0 : length - d;
    return;
  }
  uint32_t n = uint32_t(delta);
  if (uint64_t(length) + n > capacity)
  {
    uint32_t nc = grown_capacity(length, n);
    if (!bytes)
      bytes = (uint8_t *)memalloc(nc);
    else if (!default_allocator->resizeInPlace(bytes, nc))
    {
      uint8_t *nb = (uint8_t *)memalloc(nc);
      memcpy(nb, bytes, length);
      memfree(bytes);
      bytes = nb;
    }
    capacity = nc;
  }
  length += n;
}

void ParamStorage::freeBytes()
{
  if (bytes)
    memfree(bytes);
  bytes = nullptr;
  length = capacity = 0;
}

// ---- store

DataBlockShared *DataBlockShared::create(uint32_t image_size)
{
  // Header and image share one block, so image() can find the image from the store's own address.
  // The image bytes are left for the caller to fill.
  void *mem = memalloc(headerSize() + image_size);
  DataBlockShared *s = new (mem) DataBlockShared;
  s->imageSize = image_size;
  return s;
}

// Does not touch the reference count of sharedNames; destroyTree drops that before calling here.
void DataBlockShared::destroy(DataBlockShared *s)
{
  if (!s)
    return;
  s->storagePool.clear();
  s->blockPool.clear();
  if (s->sourceFileName)
    memfree(s->sourceFileName);
  s->sourceFileName = nullptr;
  // The store was built with placement new in raw memory, so the destructor is run by hand and the
  // memory returned separately.
  s->~DataBlockShared();
  memfree(s);
}

void DataBlockShared::setSourceFileName(const char *fn)
{
  if (fn == sourceFileName)
    return;
  // The copy is made before the old name is freed, so fn may point into the old name. An empty
  // name is stored as null.
  char *copy = nullptr;
  if (fn && *fn)
  {
    size_t l = strlen(fn);
    copy = (char *)memalloc(l + 1);
    memcpy(copy, fn, l + 1);
  }
  if (sourceFileName)
    memfree(sourceFileName);
  sourceFileName = copy;
}

// ---- construction and destruction

DataBlock DataBlock::emptyBlock;

DataBlock::DataBlock() : store(DataBlockShared::create()), nameWord(NAME_OWNER_BIT) {}

DataBlock::DataBlock(const DataBlock &other) : DataBlock()
{
  // The name word holds id + 1, so 0 in the id bits means nameless. setFrom does not copy the
  // block's own name, hence this separate step.
  if (const char *n = other.getBlockName())
    nameWord = NAME_OWNER_BIT | uint32_t(addNameId(n) + 1);
  setFrom(&other, nullptr);
}

// Borrows the store: the owner bit stays clear, so destroying this block leaves the store alone. A
// null name, or an id of -1, leaves the block nameless.
DataBlock::DataBlock(DataBlockShared *s, const char *name) : store(s)
{
  if (s)
  {
    ownStorage = new (s->storagePool.allocate()) ParamStorage{nullptr, 0, 0};
    if (name)
      nameWord = uint32_t(addNameId(name) + 1) & NAME_ID_MASK;
  }
}

DataBlock::DataBlock(DataBlock &&other) noexcept
{
  // A root hands over its store pointer. The store's address does not change, so the descendants'
  // pointers to it hold, and the null members make the source's destroyTree return at once.
  if (other.ownsStore())
  {
    store = other.store;
    nameWord = other.nameWord;
    paramCount = other.paramCount;
    blockCount = other.blockCount;
    firstImageBlock = other.firstImageBlock;
    imageParamsOffset = other.imageParamsOffset;
    ownStorage = other.ownStorage;
    other.store = nullptr;
    other.nameWord = 0;
    other.paramCount = other.blockCount = 0;
    other.firstImageBlock = other.imageParamsOffset = 0;
    other.ownStorage = nullptr;
    return;
  }
  // A child cannot give away the store its root owns, so its content is deep-copied into a new
  // one. The child's name is not carried over.
  store = DataBlockShared::create();
  nameWord = NAME_OWNER_BIT;
  setFrom(&other, nullptr);
}

namespace
{
std::atomic<DataBlock::DestroyHook> destroy_hook{nullptr};
}

DataBlock::DestroyHook DataBlock::setDestroyHook(DestroyHook hook) { return destroy_hook.exchange(hook); }

DataBlock::~DataBlock()
{
  // Runs before destroyTree, so the hook sees the block with its params and children still in
  // place, and a parent is reported before its children.
  if (DestroyHook h = destroy_hook.load(std::memory_order_acquire))
    h(this);
  destroyTree();
}

DataBlock &DataBlock::operator=(DataBlock &&other) noexcept
{
  if (this == &other)
    return *this;
  if (other.ownsStore())
  {
    // exchange all seven members; OTHER later destroys what this held
    auto swap_all = [](DataBlock &a, DataBlock &b) {
      std::swap(a.store, b.store);
      // The owner bit travels in this word, so ownership follows the swapped store.
      std::swap(a.nameWord, b.nameWord);
      std::swap(a.paramCount, b.paramCount);
      std::swap(a.blockCount, b.blockCount);
      std::swap(a.firstImageBlock, b.firstImageBlock);
      std::swap(a.imageParamsOffset, b.imageParamsOffset);
      std::swap(a.ownStorage, b.ownStorage);
    };
    swap_all(*this, other);
    return *this;
  }
  reset();
  setFrom(&other, nullptr);
  return *this;
}

DataBlock &DataBlock::operator=(const DataBlock &other)
{
  if (this != &other)
    setFrom(&other, nullptr);
  return *this;
}

// Non-negative offsets mark params and children as living in the image. There is no owner bit, and
// own storage stays null until something needs to be written. A name_id of -1 means nameless.
void DataBlock::initImageHandle(DataBlockShared *s, int name_id, uint16_t param_count, uint16_t block_count,
  int32_t first_image_block, int32_t image_params_offset)
{
  store = s;
  nameWord = uint32_t(name_id + 1) & NAME_ID_MASK;
  paramCount = param_count;
  blockCount = block_count;
  firstImageBlock = first_image_block;
  imageParamsOffset = image_params_offset;
  ownStorage = nullptr;
}

// Decides by address, because after makeBlocksWritable a block's own pointer list can refer to
// handles that still sit in the image.
bool DataBlock::isImageHandle(const DataBlock *b) const
{
  if (!store || !store->imageBlockCount)
    return false;
  const DataBlock *first = (const DataBlock *)(store->image() + store->imageBlocksOffset);
  return b >= first && b < first + store->imageBlockCount;
}

void DataBlock::destroyChild(DataBlock *c)
{
  // Image handles are part of the store's allocation and did not come from blockPool, so they are
  // destructed but not released to the pool.
  bool image = isImageHandle(c);
  DataBlockShared *s = store;
  c->~DataBlock();
  if (!image)
    s->blockPool.release(c);
}

// There is no range check: i must be below blockCount.
DataBlock *DataBlock::childAt(uint32_t i) const
{
  if (firstImageBlock >= 0)
    return imageBlocksBegin() + i;
  DataBlock *c;
  // Own pointers can be unaligned, so they are copied out bytewise. One point3 param puts them at
  // offset 8 + 12 = 20.
  memcpy(&c, ownBlocksBegin() + size_t(i) * sizeof(DataBlock *), sizeof(c));
  return c;
}

// Must run while the store is alive, since the ParamStorage struct goes back to the store's pool.
void DataBlock::releaseStorage()
{
  if (!ownStorage)
    return;
  ownStorage->freeBytes();
  if (store)
    store->storagePool.release(ownStorage);
  ownStorage = nullptr;
}

// The order matters: the child list lies in own storage, and both children and storage structs
// come from the store's pools. So children go first, then storage, then the store if this block
// owns it.
void DataBlock::destroyTree()
{
  if (!store && !ownStorage)
    return;
  for (uint32_t i = 0; i < blockCount; i++)
    destroyChild(childAt(i));
  blockCount = 0;
  releaseStorage();
  if (ownsStore())
  {
    if (store->sharedNames)
      store->sharedNames->refCount.fetch_sub(1);
    store->sharedNames = nullptr;
    DataBlockShared::destroy(store);
    store = nullptr;
  }
}

// ---- whole block

void DataBlock::clearData()
{
  // Clears content but keeps the block's name and the allocated buffer for reuse.
  for (uint32_t i = 0; i < blockCount; i++)
    destroyChild(childAt(i));
  if (ownStorage)
    ownStorage->length = 0;
  paramCount = blockCount = 0;
  // Zero means "in the image", which is harmless while both counts are 0: the accessors return
  // null before using the offsets, and the makeWritable methods then switch to -1 without copying.
  firstImageBlock = imageParamsOffset = 0;
}

// A root loses its name, its store's own names and its content, but keeps any shared name map. A
// named child is left as it is, while a nameless one is just cleared.
void DataBlock::reset()
{
  if (ownsStore())
  {
    nameWord &= NAME_OWNER_BIT | NAME_RESERVED_BIT;
    store->names.reset();
    clearData();
  }
  else if (store && getBlockNameId() >= 0)
    return;
  else
    clearData();
}

// Replaces the content with a deep copy; a null source just clears the block. The block's own name
// stays.
void DataBlock::setFrom(const DataBlock *other, const char *file_name)
{
  if (other == this)
    return;
  if (other && other->store == store && (subtreeContains(other) || other->subtreeContains(this)))
  {
    // clearing or filling this block would change the source: copy a snapshot
    DataBlock snapshot;
    // The snapshot has a store of its own, so neither this call nor the next one meets the overlap
    // test again.
    snapshot.setFrom(other);
    setFrom(&snapshot, file_name);
    return;
  }
  clearData();
  if (!other)
    return;
  // The file name belongs to the store, so setting it on a child changes it for the whole tree.
  if (file_name && store && file_name != store->sourceFileName)
    store->setSourceFileName(file_name);
  clearParams();
  other->copyParamsTo(*this);
  for (uint32_t i = 0; i < other->blockCount; i++)
    if (!addNewBlock(other->getBlock(i), nullptr))
      break;
}

void DataBlock::changeBlockName(const char *name)
{
  // A null or empty name is ignored, so this cannot make a block nameless.
  if (!name || !*name)
    return;
  int id = addNameId(name);
  nameWord = (nameWord & NAME_OWNER_BIT) | (uint32_t(id + 1) & NAME_ID_MASK);
}

void DataBlock::resetAndReleaseSharedNames()
{
  // Content goes first because combined ids count from the size of the shared map: with 100 shared
  // names, own name 3 has id 103, which would mean something else once the map is gone.
  reset();
  if (store && store->sharedNames)
  {
    store->sharedNames->refCount.fetch_sub(1);
    store->sharedNames = nullptr;
  }
}

// Does nothing on a named block. Otherwise the content is dropped, and the block either borrows
// the other's store or, given null, makes sure it owns one.
void DataBlock::shareStoreOf(const DataBlock *other)
{
  if (getBlockNameId() >= 0)
    return;
  reset();
  if (other)
  {
    if (ownsStore())
    {
      // Own storage lives in the old store's pool, so it must be released before that store is
      // destroyed.
      releaseStorage();
      DataBlockShared::destroy(store);
    }
    else
      releaseStorage();
    // No reference is counted, so the lender's store must outlive this block.
    store = other->store;
    nameWord &= ~NAME_OWNER_BIT;
    return;
  }
  if (ownsStore())
    return;
  releaseStorage();
  store = DataBlockShared::create();
  nameWord |= NAME_OWNER_BIT;
}

// ---- names

uint32_t DataBlock::totalNameCount() const { return store ? store->sharedCount() + store->names.nameCount() : 0; }

int DataBlock::addNameId(const char *name) { return name ? addNameId(name, strlen(name)) : -1; }

int DataBlock::addNameId(const char *name, size_t len)
{
  if (!name || !store)
    return -1;
  uint32_t h = DefaultOAHasher::hash(name, len);
  uint32_t sc = store->sharedCount();
  // The shared map is tried first, so a name it already holds is not added to the own map. Own ids
  // are shifted up by the shared count.
  if (sc)
  {
    int id = store->sharedNames->getNameId(name, len, h);
    if (id >= 0)
      return id;
  }
  return int(sc) + store->names.addNameId(name, len, h);
}

int DataBlock::getNameId(const char *name) const { return name ? getNameId(name, strlen(name)) : -1; }

int DataBlock::getNameId(const char *name, size_t len) const
{
  if (!name || !store)
    return -1;
  uint32_t h = DefaultOAHasher::hash(name, len);
  uint32_t sc = store->sharedCount();
  int id = store->names.getNameId(name, len, h);
  if (id >= 0)
    return id + int(sc);
  if (sc)
    return store->sharedNames->getNameId(name, len, h);
  return -1;
}

// Ids below the shared count belong to the shared map, the rest to the own map: with 100 shared
// names, 103 is own name 3. Negative or too large ids give null.
const char *DataBlock::getName(int name_id) const
{
  if (name_id < 0 || !store)
    return nullptr;
  uint32_t sc = store->sharedCount();
  if (uint32_t(name_id) < sc)
    return store->sharedNames->getName(name_id);
  uint32_t own = uint32_t(name_id) - sc;
  if (own >= store->names.nameCount())
    return nullptr;
  return store->names.getName(int(own));
}

// ---- storage helpers

void DataBlock::ensureStorage()
{
  if (!ownStorage)
    ownStorage = new (store->storagePool.allocate()) ParamStorage{nullptr, 0, 0};
}

// Own storage is laid out as 8-byte records, value area, child pointers; a part still in the image
// takes no room here. An int, a point3 and one child with 8-byte pointers give length 16 + 12 + 8
// = 36, so 12 bytes of values ending at offset 28.
uint32_t DataBlock::valueAreaSize() const
{
  if (!ownStorage)
    return 0;
  uint32_t s = ownStorage->length;
  if (imageParamsOffset < 0)
    s -= 8u * paramCount;
  if (firstImageBlock < 0)
    s -= uint32_t(sizeof(DataBlock *)) * blockCount;
  return s;
}

uint32_t DataBlock::valueAreaEnd() const
{
  if (!ownStorage)
    return 0;
  return ownStorage->length - (firstImageBlock < 0 ? uint32_t(sizeof(DataBlock *)) * blockCount : 0);
}

const DataBlock::Param *DataBlock::paramsBegin() const
{
  // An empty block may have no storage at all, so the count is tested before any pointer is used.
  if (!paramCount)
    return nullptr;
  if (imageParamsOffset >= 0)
    return (const Param *)(store->image() + imageParamsOffset);
  return (const Param *)ownStorage->bytes;
}

uint8_t *DataBlock::ownBlocksBegin() const
{
  if (firstImageBlock >= 0 || !blockCount)
    return nullptr;
  // Child pointers are found from the end of the storage, so growth of the parts before them needs
  // no bookkeeping.
  return ownStorage->bytes + ownStorage->length - sizeof(DataBlock *) * blockCount;
}

DataBlock *DataBlock::imageBlocksBegin() const
{
  if (firstImageBlock < 0 || !blockCount)
    return nullptr;
  // firstImageBlock is an index into the image's block array, whereas imageParamsOffset is a byte
  // offset from the image start.
  return (DataBlock *)(store->image() + store->imageBlocksOffset) + firstImageBlock;
}

uint8_t *DataBlock::storageAt(uint32_t offset) const { return ownStorage->bytes + offset; }
const uint8_t *DataBlock::imageAt(uint32_t offset) const { return store->image() + offset; }

const void *DataBlock::getParamData(const Param &p) const
{
  // The result points into the record itself, so p must be the stored record or a copy that
  // outlives the use.
  if (isInlineType(p.type))
    return &p.value;
  if (p.type == TYPE_STRING)
  {
    if (p.value & STR_NAME_ID_BIT)
      return getName(int(p.value & ~STR_NAME_ID_BIT));
    if (imageParamsOffset >= 0)
      return imageAt(p.value);
    return store->names.pool().resolve(p.value);
  }
  if (imageParamsOffset >= 0)
    return imageAt(p.value);
  // Offsets are relative to the value area, so inserting records in front of it does not
  // invalidate them.
  return ownStorage->bytes + 8u * paramCount + p.value;
}

uint32_t DataBlock::storeRawString(const char *text, size_t len)
{
  NameMapStringPool &pool = store->names.pool();
  // Makes sure the text plus one more byte fits into the current page before appending.
  if (pool.currentPage().left < len + 1)
    pool.reserve(uint32_t(len + 1));
  return pool.append(text, uint32_t(len));
}

// Text that equals a known name is stored as that name's combined id with the top bit set, without
// another copy: own name 3 behind 100 shared ones gives 0x80000067. Null is stored as empty text.
uint32_t DataBlock::storeStringValue(const char *text, size_t len)
{
  if (!text)
    text = "", len = 0;
  uint32_t h = DefaultOAHasher::hash(text, len);
  uint32_t sc = store->sharedCount();
  if (store->names.nameCount())
  {
    int id = store->names.getNameId(text, len, h);
    if (id >= 0)
      return uint32_t(id + int(sc)) | STR_NAME_ID_BIT;
  }
  if (sc)
  {
    int id = store->sharedNames->getNameId(text, len, h);
    if (id >= 0)
      return uint32_t(id) | STR_NAME_ID_BIT;
  }
  return storeRawString(text, len);
}

// Params must already be in own storage, since the record is inserted there. An index past the end
// appends.
int DataBlock::insertStrParam(uint32_t index, int name_id, const char *text)
{
  if (index > paramCount)
    index = paramCount;
  Param p;
  p.nameId = uint32_t(name_id) & 0xFFFFFF;
  p.type = TYPE_STRING;
  p.value = storeStringValue(text, text ? strlen(text) : 0);
  ensureStorage();
  memcpy(ownStorage->insert(8u * index, 8), &p, 8);
  paramCount++;
  return int(index);
}

// src must not point into this block's own storage, because the insert may move or free those
// bytes. A null src leaves the gap for the caller to fill.
uint8_t *DataBlock::insertValueBytes(uint32_t offset, uint32_t n, const void *src)
{
  ensureStorage();
  uint8_t *d = ownStorage->insert(offset, n);
  if (src)
    memcpy(d, src, n);
  return d;
}

void DataBlock::makeParamsWritable()
{
  if (imageParamsOffset < 0 || !store)
    return;
  ensureStorage();
  if (paramCount > 0)
  {
    const uint8_t *img = store->image() + imageParamsOffset;
    // Records are copied whole first, still holding image offsets, and the loop then rewrites
    // those that refer to image data. Child pointers already in own storage are pushed back behind
    // them.
    Param *recs = (Param *)ownStorage->insert(0, 8u * paramCount);
    memcpy(recs, img, 8u * paramCount);
    uint32_t v = 0;
    for (uint32_t i = 0; i < paramCount; i++)
    {
      // Fetched anew on each pass because the insert below may move the buffer; after that insert
      // p must not be used.
      Param &p = ((Param *)ownStorage->bytes)[i];
      if (p.type == TYPE_STRING)
      {
        // Name ids mean the same in the image and in own storage, so just raw text needs copying.
        if (!(p.value & STR_NAME_ID_BIT))
        {
          const char *t = (const char *)imageAt(p.value);
          uint32_t ref = storeRawString(t, strlen(t));
          ((Param *)ownStorage->bytes)[i].value = ref;
        }
      }
      else if (!isInlineType(p.type))
      {
        uint32_t sz = typeSize(p.type);
        const uint8_t *src = imageAt(p.value);
        // Appends to the values built so far, ahead of any child pointers. A point3 followed by an
        // int64 get offsets 0 and 12.
        ownStorage->insert(8u * paramCount + v, sz);
        memcpy(ownStorage->bytes + 8u * paramCount + v, src, sz);
        ((Param *)ownStorage->bytes)[i].value = v;
        v += sz;
      }
    }
  }
  // Set last, and also with no params, so later calls return at once.
  imageParamsOffset = -1;
}

void DataBlock::makeBlocksWritable()
{
  if (firstImageBlock < 0 || !store)
    return;
  ensureStorage();
  if (blockCount)
  {
    DataBlock *first = (DataBlock *)(store->image() + store->imageBlocksOffset) + firstImageBlock;
    // Just the pointers are created: the child blocks stay at their image addresses, so pointers
    // to them remain valid.
    uint8_t *d = ownStorage->insert(ownStorage->length, uint32_t(sizeof(DataBlock *)) * blockCount);
    for (uint32_t i = 0; i < blockCount; i++)
    {
      DataBlock *c = first + i;
      memcpy(d + i * sizeof(DataBlock *), &c, sizeof(c));
    }
  }
  firstImageBlock = -1;
}

void DataBlock::compact()
{
  if (!ownStorage)
    return;
  if (imageParamsOffset < 0)
  {
    // A copy of the struct, so the old buffer stays readable until the new one is complete. Only
    // bytes that a param refers to are carried over, which packs the value area.
    ParamStorage old = *ownStorage;
    uint32_t childBytes = firstImageBlock < 0 ? uint32_t(sizeof(DataBlock *)) * blockCount : 0;
    const uint8_t *oldChildren = old.bytes ? old.bytes + old.length - childBytes : nullptr;
    const Param *oldRecs = (const Param *)old.bytes;
    const uint8_t *oldValues = old.bytes + 8u * paramCount;

    ParamStorage ns{nullptr, 0, 0};
    uint32_t cap = old.length > 16 ? old.length : 16;
    ns.bytes = (uint8_t *)memalloc(cap);
    ns.capacity = cap;
    // Child pointers go in first, and each later insert pushes them back, so they end up last as
    // the layout requires.
    if (childBytes)
      memcpy(ns.insert(0, childBytes), oldChildren, childBytes);
    uint32_t pc = paramCount;
    uint32_t valueSize = 0;
    for (uint32_t i = 0; i < pc; i++)
    {
      Param p = oldRecs[i];
      if (p.type == TYPE_STRING)
      {
        const char *t;
        if (p.value & STR_NAME_ID_BIT)
          t = getName(int(p.value & ~STR_NAME_ID_BIT));
        else
          t = store->names.pool().resolve(p.value);
        // Raw text that has become a name since it was stored turns into a name id here.
        p.value = storeStringValue(t, t ? strlen(t) : 0);
      }
      else if (!isInlineType(p.type))
      {
        uint32_t sz = typeSize(p.type);
        // With record i in place the values start at 8 * (i + 1). For i = 1 and 12 bytes already
        // written, the next value goes to 28.
        uint32_t at = 8u * (i + 1) + valueSize;
        memcpy(ns.insert(8u * i, 8), &p, 8); // record first, value area shifts behind it
        memcpy(ns.insert(at, sz), oldValues + oldRecs[i].value, sz);
        ((Param *)ns.bytes)[i].value = valueSize;
        valueSize += sz;
        continue;
      }
      memcpy(ns.insert(8u * i, 8), &p, 8);
    }
    if (ns.length != ns.capacity)
    {
      uint32_t exact = ns.length > 16 ? ns.length : 16;
      uint8_t *b = (uint8_t *)memalloc(exact);
      memcpy(b, ns.bytes, ns.length);
      memfree(ns.bytes);
      ns.bytes = b;
      ns.capacity = exact;
    }
    if (old.bytes)
      memfree(old.bytes);
    *ownStorage = ns;
  }
  for (uint32_t i = 0; i < blockCount; i++)
    childAt(i)->compact();
  // Done by the root after its children, since their compacting may still add strings to the same
  // store.
  if (ownsStore())
    store->names.shrinkToFit();
}
