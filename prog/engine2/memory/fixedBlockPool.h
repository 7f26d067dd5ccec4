#pragma once
// Pool of fixed-size elements in pages, for many small objects of one size.

#include <stddef.h>
#include <stdint.h>

// One page of a FixedBlockPool. A free element keeps the index of the next
// free element in its first 4 bytes; freeHead == capacity means full.
struct PoolPage
{
  void *elements;
  uint16_t usedCount;
  uint16_t capacity;
  uint32_t freeHead;
};

// Pool of equal-sized elements in pages of growing size (1, 2, 4, ... up to
// 32768 elements when the first page size is 1). Pointers never move.
class FixedBlockPool
{
public:
  static constexpr uint32_t MAX_PAGE_ELEMENTS = 32768;

  FixedBlockPool(uint32_t element_size, uint16_t first_page_size);
  ~FixedBlockPool();
  FixedBlockPool(const FixedBlockPool &) = delete;
  FixedBlockPool &operator=(const FixedBlockPool &) = delete;

  void *allocate();
  // Addresses outside every live page are ignored.
  void release(void *element);
  void addPage(uint32_t element_count);
  // Frees every page and the table; handed-out elements die with them.
  void clear();

  uint32_t getElementSize() const { return elementSize; }
  uint16_t getPageSlots() const { return pageSlots; }
  uint32_t livePageCount() const;
  const PoolPage *getPage(uint32_t i) const { return i < pageSlots ? &pages[i] : nullptr; }
  bool owns(const void *element) const { return findPage(element) >= 0; }

  // Index of the live page holding the element, or -1.
  int findPage(const void *element) const;

  // Live records come first; record 0 is the page elements are handed out from.
  PoolPage *pages = nullptr;
  uint32_t elementSize;
  uint16_t pageSlots = 0;
  uint16_t firstPageSize;
};
