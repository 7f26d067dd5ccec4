#pragma once
// Name-to-id maps on open addressing with a 64-bit hash; ids are dense and never reused.

#include <stddef.h>
#include <stdint.h>

// 64-bit multiply-and-fold hash (little-endian words).
uint64_t mum_hash(const void *bytes, uint64_t len, uint64_t seed);

struct DefaultOAHasher
{
  // Never 0: 0 marks an empty hash slot.
  static uint32_t hash(const char *s, size_t len)
  {
    uint32_t h = (uint32_t)mum_hash(s, len, 0);
    return h ? h : 0x80000000u;
  }
};

// Arena of NUL-terminated texts in pages of 256 bytes doubling up to 8 KiB.
// A reference is (page index << maxPageShift) + offset; texts never move.
class NameMapStringPool
{
public:
  struct Page
  {
    char *data;
    uint32_t left;
    uint32_t used;
  };

  NameMapStringPool() = default;
  ~NameMapStringPool();
  NameMapStringPool(const NameMapStringPool &) = delete;
  NameMapStringPool &operator=(const NameMapStringPool &) = delete;

  void reserve(uint32_t n);
  uint32_t append(const char *s, uint32_t len);
  // Archives the current page (even an empty record) and makes mem the new one.
  void startPage(uint32_t size, char *mem);
  char *resolve(uint32_t ref) const
  {
    uint32_t pi = ref >> maxPageShift;
    char *base = pi == pageCount ? cur.data : pages[pi].data;
    return base + (ref & ((1u << maxPageShift) - 1));
  }
  // Bytes of the page holding ref from the referenced text on.
  uint32_t bytesLeftInPage(uint32_t ref) const
  {
    uint32_t pi = ref >> maxPageShift;
    const Page &p = pi == pageCount ? cur : pages[pi];
    return p.used - (ref & ((1u << maxPageShift) - 1));
  }
  void shrinkPageList();
  void freeAll();

  bool empty() const { return !cur.data && pageCount == 0; }
  uint32_t getPageCount() const { return pageCount; }
  const Page &currentPage() const { return cur; }
  const Page &archivedPage(uint32_t i) const { return pages[i]; }
  uint8_t getMaxPageShift() const { return maxPageShift; }
  size_t memUsed() const;

private:
  Page cur = {nullptr, 0, 0};
  Page *pages = nullptr;
  uint32_t pageCount = 0, pageCapacity = 0;
  uint8_t minPageShift = 8, curPageShift = 8, maxPageShift = 13;
};

// Open-addressing map from byte strings to dense ids 0, 1, 2 ... in order of
// first insertion. Case-sensitive; names may hold any byte but NUL.
class OAHashNameMap
{
public:
  OAHashNameMap() = default;
  ~OAHashNameMap();
  OAHashNameMap(const OAHashNameMap &) = delete;
  OAHashNameMap &operator=(const OAHashNameMap &) = delete;

  // hash must be DefaultOAHasher::hash of the same bytes.
  int getNameId(const char *name, size_t len, uint32_t hash) const;
  int getNameId(const char *name, size_t len) const { return getNameId(name, len, DefaultOAHasher::hash(name, len)); }
  int getNameId(const char *name) const;
  int addNameId(const char *name, size_t len, uint32_t hash);
  int addNameId(const char *name, size_t len) { return addNameId(name, len, DefaultOAHasher::hash(name, len)); }
  int addNameId(const char *name);
  // New id even when the text is present (stored name lists may repeat a text); lookups keep the first.
  int appendName(const char *name, size_t len);
  const char *getName(int id) const { return strings.resolve(nameRefs[id]); }
  uint32_t nameCount() const { return nameCnt; }

  void rehash(uint32_t size);
  void shrinkToFit();
  void reset();

  NameMapStringPool &pool() { return strings; }
  const NameMapStringPool &pool() const { return strings; }
  uint32_t hashSlotCount() const { return hashMask ? hashMask + 1 : 0; }
  uint32_t usedSlotCount() const { return usedSlots; }
  uint32_t nameRefCapacity() const { return nameCapacity; }
  uint32_t nameRef(int id) const { return nameRefs[id]; }
  size_t memUsed() const;

private:
  bool textEquals(uint32_t id, const char *name, size_t len) const;

  uint32_t usedSlots = 0;
  uint32_t hashMask = 0;
  uint32_t *slotHashes = &zeroWord;
  uint32_t *slotIds = nullptr;
  uint32_t *nameRefs = nullptr;
  uint32_t nameCnt = 0;
  uint32_t nameCapacity = 0;
  NameMapStringPool strings;
  uint32_t zeroWord = 0; // probe target while no table exists
};
