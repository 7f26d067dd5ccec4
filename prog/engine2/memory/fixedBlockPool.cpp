// FixedBlockPool: pages of equal elements with an in-place free list.
#include "engine2/memory/fixedBlockPool.h"

#include <stdlib.h>
#include <string.h>
#include <utility>

#include "engine2/memory/memAlloc.h"

namespace
{
// Default allocator; its exhaustion is fatal there.
void *pool_alloc(size_t sz) { return memalloc(sz ? sz : 1); }
void pool_free(void *p) { memfree(p); }
} // namespace

// A free element keeps a 4-byte index in its own memory, so smaller sizes are raised to 4; a first
// page size of 0 becomes 1. No memory is taken until allocate() or addPage() runs.
FixedBlockPool::FixedBlockPool(uint32_t element_size, uint16_t first_page_size) :
  elementSize(element_size < 4 ? 4 : element_size), firstPageSize(first_page_size ? first_page_size : 1)
{}

FixedBlockPool::~FixedBlockPool() { clear(); }

void FixedBlockPool::clear()
{
  for (uint32_t i = 0; i < pageSlots; i++)
    pool_free(pages[i].elements);
  pool_free(pages);
  pages = nullptr;
  pageSlots = 0;
}

// Live records are packed at the front of the table, so the first null elements pointer ends the
// count.
uint32_t FixedBlockPool::livePageCount() const
{
  uint32_t n = 0;
  while (n < pageSlots && pages[n].elements)
    n++;
  return n;
}

void FixedBlockPool::addPage(uint32_t n)
{
  uint32_t slot = livePageCount();
  if (slot == pageSlots)
  {
    uint32_t newSlots = pageSlots ? pageSlots * 2u : 4u;
    // pageSlots is 16 bits wide, so the doubling (4, 8, 16, ...) stops at 65535.
    if (newSlots > 0xFFFF)
      newSlots = 0xFFFF;
    if (newSlots <= pageSlots)
      abort(); // more pages than a 16-bit table can describe
    PoolPage *t = (PoolPage *)pool_alloc(sizeof(PoolPage) * newSlots);
    if (pageSlots)
      memcpy(t, pages, sizeof(PoolPage) * pageSlots);
    // Null elements in the new tail mark where the live records end.
    memset(t + pageSlots, 0, sizeof(PoolPage) * (newSlots - pageSlots));
    pool_free(pages);
    pages = t;
    pageSlots = (uint16_t)newSlots;
  }
  if (slot != 0)
    std::swap(pages[slot], pages[0]);

  if (n > MAX_PAGE_ELEMENTS)
    n = MAX_PAGE_ELEMENTS;
  if (n == 0)
    n = 1;
  PoolPage &p = pages[0];
  p.elements = pool_alloc((size_t)elementSize * n);
  p.capacity = (uint16_t)n;
  p.usedCount = 0;
  p.freeHead = 0;
  char *e = (char *)p.elements;
  // Chains the elements in order: with n = 4 the stored indices are 1, 2, 3, 4, and the last one,
  // equal to the capacity, ends the list.
  for (uint32_t j = 0; j < n; j++)
  {
    uint32_t next = j + 1;
    memcpy(e + (size_t)j * elementSize, &next, 4);
  }
}

void *FixedBlockPool::allocate()
{
  if (!(pageSlots && pages[0].elements && pages[0].usedCount < pages[0].capacity))
  {
    uint32_t live = livePageCount(), found = 0;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < live; i++)
    {
      if (pages[i].usedCount < pages[i].capacity)
      {
        found = i + 1;
        break;
      }
      if (pages[i].capacity > largest)
        largest = pages[i].capacity;
    }
    // found is a 1-based position, 0 meaning that no page has room; a page with room is swapped
    // into record 0 so that the next calls skip the search.
    if (found > 1)
      std::swap(pages[found - 1], pages[0]);
    else if (!found)
    {
      for (uint32_t i = 0; i < live; i++)
        if (pages[i].capacity > largest)
          largest = pages[i].capacity;
      // Full pages of 1, 2 and 4 elements lead to a page of 8; addPage() applies the cap.
      addPage(largest ? largest * 2u : firstPageSize);
    }
  }
  PoolPage &p = pages[0];
  p.usedCount++;
  char *e = (char *)p.elements + (size_t)p.freeHead * elementSize;
  // The next free index sits in the element itself, so it must be read before the caller can
  // overwrite it.
  memcpy(&p.freeHead, e, 4);
  return e;
}

int FixedBlockPool::findPage(const void *element) const
{
  const char *a = (const char *)element;
  for (uint32_t i = 0; i < pageSlots && pages[i].elements; i++)
  {
    const char *b = (const char *)pages[i].elements;
    if (a >= b && a < b + (size_t)pages[i].capacity * elementSize)
      return (int)i;
  }
  return -1;
}

void FixedBlockPool::release(void *element)
{
  int i = findPage(element);
  if (i < 0)
    return;
  PoolPage &p = pages[i];
  uint32_t idx = (uint32_t)(((const char *)element - (const char *)p.elements) / elementSize);
  memcpy(element, &p.freeHead, 4);
  p.freeHead = idx;
  p.usedCount--;
  if (p.usedCount == 0)
  {
    pool_free(p.elements);
    // The freed page's pointer is not cleared yet, so livePageCount() still includes it and last
    // names the record that fills the gap.
    uint32_t last = livePageCount() - 1;
    pages[i] = pages[last];
    if (last != (uint32_t)i)
      memset(&pages[last], 0, sizeof(PoolPage));
    else
      memset(&pages[i], 0, sizeof(PoolPage));
  }
}
