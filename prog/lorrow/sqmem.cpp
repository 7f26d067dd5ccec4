// The VM allocator: pooled small sizes and a bounded cache of big blocks and pages. A block is freed with
// the exact size it was allocated with: there are no size headers.
#include "lorrow/sqmem.h"

#include "engine2/memory/memAlloc.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <utility>

// Under the address sanitizer, freed and kept memory is poisoned, so that a use after free inside the pool
// is reported as one.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SQ_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SQ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SQ_POISON(p, n) ((void)(p), (void)(n))
#define SQ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace
{
constexpr uint32_t NO_FREE = UINT32_MAX;
constexpr uint32_t MAX_PAGE_ELEMENTS = 32768;
constexpr uint32_t MAX_PAGES = 0xFFFF;


// Freed big blocks and emptied pages kept for reuse instead of going back to the system, so that a script
// that builds and drops the same structures round after round does not fault fresh pages in each time.
// Sizes are rounded up to one of eight steps per power of two (a block is allocated at its rounded size, so
// a block freed under any size of its step serves any later request of that step). What is kept is bounded
// in bytes; a block that would pass the bound goes back at once. Cached blocks hold the next one's address
// in their first bytes. Big blocks and pages come from different allocators and are kept apart.
enum SQCacheKind : unsigned
{
  CACHE_BIG,
  CACHE_PAGE,
  CACHE_KINDS
};

class SQBlockCache
{
public:
  static constexpr size_t MIN_SIZE = 256;
  static constexpr unsigned BINS = 64 * 8;

  // Rounded size of a request of at least MIN_SIZE bytes, and its bin.
  static size_t rounded(size_t n, unsigned &bin)
  {
    unsigned p = 63u - unsigned(__builtin_clzll(n));            // 2^p <= n < 2^(p+1)
    size_t steps = (n + (size_t(1) << (p - 3)) - 1) >> (p - 3); // 8..16
    if (steps == 16)
    {
      bin = (p + 1) * 8;
      return size_t(1) << (p + 1);
    }
    bin = p * 8 + unsigned(steps - 8);
    return steps << (p - 3);
  }

  void *take(SQCacheKind k, unsigned bin, size_t size)
  {
    void *b = bins[k][bin];
    if (!b)
      return nullptr;
    SQ_UNPOISON(b, size);
    memcpy(&bins[k][bin], b, sizeof(void *));
    bytes -= size;
    return b;
  }
  // False when the bound is reached: the caller frees the block itself.
  bool keep(SQCacheKind k, void *b, unsigned bin, size_t size)
  {
    if (bytes + size > limit)
      return false;
    memcpy(b, &bins[k][bin], sizeof(void *));
    bins[k][bin] = b;
    bytes += size;
    SQ_POISON(b, size);
    return true;
  }
  void trim(SQCacheKind k, IMemAlloc *a)
  {
    for (unsigned i = 0; i < BINS; i++)
    {
      void *&head = bins[k][i];
      while (head)
      {
        void *b = head;
        size_t size = size_t(8 + i % 8) << (i / 8 - 3);
        SQ_UNPOISON(b, size);
        memcpy(&head, b, sizeof(void *));
        bytes -= size;
        a->deallocate(b);
      }
    }
  }

  // Fresh memory from the allocator of that kind. Kept memory counts against an allocator with a limit, so
  // when a kept block is held and the allocation would fail, everything kept goes back first.
  void *fresh(SQCacheKind k, size_t size)
  {
    IMemAlloc *a = allocatorOf(k);
    if (bytes)
    {
      if (void *p = a->tryAllocate(size))
        return p;
      trim(CACHE_BIG, allocatorOf(CACHE_BIG));
      trim(CACHE_PAGE, allocatorOf(CACHE_PAGE));
    }
    return a->allocate(size);
  }
  static IMemAlloc *allocatorOf(SQCacheKind k)
  {
    // big blocks come from the script allocator when one is set, pages from the default allocator
    return k == CACHE_BIG && script_allocator ? script_allocator : default_allocator;
  }

  void *bins[CACHE_KINDS][BINS] = {};
  size_t bytes = 0;
  size_t limit = 0;
};

struct SQPoolPage
{
  char *elements;
  uint32_t usedCount;
  uint32_t capacity;
  uint32_t freeHead;  // released element with the next one's index in its first 4 bytes, or NO_FREE
  uint32_t highWater; // elements past it were never handed out and are not linked
};

// Pool of one element size in pages of doubling capacity. A new page's free list is built lazily (the
// high-water mark). The last emptied page is kept as a spare, so that a size class whose last block comes
// and goes does not return and fetch a page each time; a spare that gives way to a newer one goes to the
// context's cache. Spare and cached pages count as no page: statistics and ownership see only live pages.
// Pointers never move.
class SQBlockPool
{
public:
  SQBlockPool(uint32_t element_size, uint32_t first_page_size, SQBlockCache *page_cache) :
    elementSize(element_size < 4 ? 4 : element_size), firstPageSize(first_page_size ? first_page_size : 1),
    indexFactor((uint64_t(1) << 32) / elementSize + 1), cache(page_cache)
  {}
  ~SQBlockPool()
  {
    for (uint32_t i = 0; i < livePages; i++)
    {
      SQ_UNPOISON(pages[i].elements, size_t(pages[i].capacity) * elementSize);
      memfree(pages[i].elements);
    }
    memfree(pages);
    if (spare.elements)
      memfree(spare.elements);
  }
  SQBlockPool(const SQBlockPool &) = delete;
  SQBlockPool &operator=(const SQBlockPool &) = delete;

  void *allocate()
  {
    if (!livePages || pages[0].usedCount == pages[0].capacity)
      findRoom();
    SQPoolPage &p = pages[0];
    p.usedCount++;
    char *e;
    if (p.freeHead != NO_FREE)
    {
      e = p.elements + size_t(p.freeHead) * elementSize;
      SQ_UNPOISON(e, elementSize);
      memcpy(&p.freeHead, e, 4);
    }
    else
      e = p.elements + size_t(p.highWater++) * elementSize;
    return e;
  }

  // Addresses outside every live page are ignored.
  void release(void *element)
  {
    int i = findPage(element);
    if (i < 0)
      return;
    SQPoolPage &p = pages[i];
    // offset / elementSize without a division: exact, as offsets are whole elements well below 2^32 bytes
    uint32_t idx = uint32_t((uint64_t(static_cast<char *>(element) - p.elements) * indexFactor) >> 32);
    memcpy(element, &p.freeHead, 4);
    p.freeHead = idx;
    if (--p.usedCount)
    {
      if (elementSize >= 8) // whole shadow granules only
        SQ_POISON(element, elementSize);
      // A full page 0 gives way to the page that now has room, so the next allocation finds it at once.
      if (i != 0 && pages[0].usedCount == pages[0].capacity)
        std::swap(pages[0], pages[i]);
      return;
    }
    SQ_UNPOISON(p.elements, size_t(p.capacity) * elementSize);
    dropSpare();
    spare = p;
    uint32_t last = --livePages;
    pages[i] = pages[last];
    memset(&pages[last], 0, sizeof(SQPoolPage));
  }

  // The spare page's memory goes to the cache (or back to the system).
  void dropSpare()
  {
    if (spare.elements)
      freePageMemory(spare.elements, spare.capacity);
    spare = {};
  }

  int findPage(const void *element) const
  {
    const char *a = static_cast<const char *>(element);
    for (uint32_t i = 0; i < livePages; i++)
    {
      const char *b = pages[i].elements;
      if (a >= b && a < b + size_t(pages[i].capacity) * elementSize)
        return int(i);
    }
    return -1;
  }

  uint32_t elementSize;
  uint32_t firstPageSize;
  SQPoolPage *pages = nullptr; // live pages first; page 0 is the one elements are handed out from
  uint32_t pageSlots = 0;
  uint32_t livePages = 0;
  uint64_t indexFactor; // 2^32 / elementSize, rounded up
  SQPoolPage spare = {};
  SQBlockCache *cache;

private:
  // Brings a page with a free element to the front: a live one if any has room, else a new page of twice
  // the largest live capacity (the first page size when none is live).
  __attribute__((noinline)) void findRoom()
  {
    // A class whose last block comes and goes takes its spare page back at once, whatever its size.
    if (!livePages && spare.elements && pageSlots)
    {
      pages[0] = spare;
      pages[0].usedCount = 0;
      pages[0].freeHead = NO_FREE;
      pages[0].highWater = 0;
      spare = {};
      livePages = 1;
      return;
    }
    uint32_t largest = 0;
    for (uint32_t i = 0; i < livePages; i++)
    {
      if (pages[i].usedCount < pages[i].capacity)
      {
        std::swap(pages[i], pages[0]);
        return;
      }
      if (pages[i].capacity > largest)
        largest = pages[i].capacity;
    }
    addPage(largest ? largest * 2u : firstPageSize);
  }

  char *allocPageMemory(uint32_t n)
  {
    size_t size = size_t(elementSize) * n;
    if (size < SQBlockCache::MIN_SIZE)
      return static_cast<char *>(memalloc(size));
    unsigned bin;
    size = SQBlockCache::rounded(size, bin);
    if (void *b = cache->take(CACHE_PAGE, bin, size))
      return static_cast<char *>(b);
    return static_cast<char *>(cache->fresh(CACHE_PAGE, size));
  }

  void freePageMemory(char *elements, uint32_t n)
  {
    size_t size = size_t(elementSize) * n;
    if (size >= SQBlockCache::MIN_SIZE)
    {
      unsigned bin;
      size = SQBlockCache::rounded(size, bin);
      if (cache->keep(CACHE_PAGE, elements, bin, size))
        return;
    }
    memfree(elements);
  }

  void addPage(uint32_t n)
  {
    if (livePages == pageSlots)
    {
      uint32_t newSlots = pageSlots ? pageSlots * 2u : 4u;
      if (newSlots > MAX_PAGES)
        newSlots = MAX_PAGES;
      if (newSlots <= pageSlots)
        abort(); // more pages than the table can describe
      SQPoolPage *t = static_cast<SQPoolPage *>(memalloc(sizeof(SQPoolPage) * newSlots));
      if (pageSlots)
        memcpy(t, pages, sizeof(SQPoolPage) * pageSlots);
      memset(t + pageSlots, 0, sizeof(SQPoolPage) * (newSlots - pageSlots));
      memfree(pages);
      pages = t;
      pageSlots = newSlots;
    }
    if (n > MAX_PAGE_ELEMENTS)
      n = MAX_PAGE_ELEMENTS;
    SQPoolPage p = {};
    if (spare.elements && spare.capacity == n)
    {
      p.elements = spare.elements;
      spare = {};
    }
    else
      p.elements = allocPageMemory(n);
    p.capacity = n;
    p.freeHead = NO_FREE;
    pages[livePages] = pages[0];
    pages[0] = p;
    livePages++;
  }
};
} // namespace

struct SQAllocContext
{
  alignas(SQBlockPool) unsigned char poolStorage[SQ_ALLOC_CLASS_COUNT][sizeof(SQBlockPool)];
  SQVM *vm = nullptr;
  SQBlockCache cache;

  SQBlockPool &pool(SQUnsignedInteger cls) { return *reinterpret_cast<SQBlockPool *>(poolStorage[cls]); }
};

namespace
{
// Plain globals shared by every context (the runtime is single-threaded per environment).
uint32_t g_outstanding = 0;
SQBigAllocCallback g_bigcb = nullptr;
SQUnsignedInteger g_bigthreshold = 8388608;

IMemAlloc *big_alloc() { return SQBlockCache::allocatorOf(CACHE_BIG); }

inline void count_bytes(SQInteger delta) { g_outstanding += uint32_t(delta); }

inline void check_big(SQAllocContext *ctx, SQUnsignedInteger size)
{
  if (size >= g_bigthreshold && ctx && ctx->vm && g_bigcb)
    g_bigcb(SQUnsignedInteger32(size), ctx->vm);
}

inline bool is_big(SQAllocContext *ctx, SQUnsignedInteger size) { return !ctx || size > SQ_ALLOC_MAX_SMALL; }

// Big blocks of a context are allocated at their rounded size (see SQBlockCache) and kept in its cache when
// freed; without a context they go straight to the engine allocator.
__attribute__((noinline)) void *big_block(SQAllocContext *ctx, SQUnsignedInteger size)
{
  if (!ctx)
    return big_alloc()->allocate(size_t(size));
  unsigned bin;
  size_t r = SQBlockCache::rounded(size_t(size), bin);
  if (void *b = ctx->cache.take(CACHE_BIG, bin, r))
    return b;
  return ctx->cache.fresh(CACHE_BIG, r);
}

__attribute__((noinline)) void free_big_block(SQAllocContext *ctx, void *p, SQUnsignedInteger size)
{
  if (ctx)
  {
    unsigned bin;
    size_t r = SQBlockCache::rounded(size_t(size), bin);
    if (ctx->cache.keep(CACHE_BIG, p, bin, r))
      return;
  }
  big_alloc()->deallocate(p);
}

inline __attribute__((always_inline)) void *raw_alloc(SQAllocContext *ctx, SQUnsignedInteger size)
{
  if (is_big(ctx, size))
    return big_block(ctx, size);
  return ctx->pool(SQUnsignedInteger(sq_vm_sizeclass(size))).allocate();
}

inline __attribute__((always_inline)) void raw_free(SQAllocContext *ctx, void *p, SQUnsignedInteger size)
{
  if (!p)
    return;
  if (is_big(ctx, size))
  {
    free_big_block(ctx, p, size);
    return;
  }
  // Blocks that no page of the class holds are ignored by the pool.
  ctx->pool(SQUnsignedInteger(sq_vm_sizeclass(size))).release(p);
}
} // namespace

SQInt32 sq_vm_outstanding_bytes() { return SQInt32(g_outstanding); }
SQUnsignedInteger sq_vm_getbigallocthreshold() { return g_bigthreshold; }

void sq_vm_createallocctx(SQAllocContext **out)
{
  void *mem = default_allocator->allocate(sizeof(SQAllocContext));
  SQAllocContext *ctx = new (mem) SQAllocContext();
  ctx->cache.limit = SQ_ALLOC_CACHE_LIMIT;
  for (SQUnsignedInteger i = 0; i < SQ_ALLOC_CLASS_COUNT; i++)
  {
    uint32_t esize = i == 0 ? 4 : uint32_t(8 * i);
    uint32_t first = (i >= 8 && i <= 11) ? 512 : 16;
    new (ctx->poolStorage[i]) SQBlockPool(esize, first, &ctx->cache);
  }
  *out = ctx;
}

void sq_vm_setallocctxvm(SQAllocContext *ctx, SQVM *vm)
{
  if (ctx)
    ctx->vm = vm;
}

void sq_vm_destroyallocctx(SQAllocContext **pctx)
{
  if (!pctx || !*pctx)
    return;
  SQAllocContext *ctx = *pctx;
  sq_vm_trimallocctx(ctx);
  for (SQUnsignedInteger i = 0; i < SQ_ALLOC_CLASS_COUNT; i++)
    ctx->pool(i).~SQBlockPool();
  ctx->~SQAllocContext();
  default_allocator->deallocate(ctx);
  *pctx = nullptr;
}

void *sq_vm_malloc(SQAllocContext *ctx, SQUnsignedInteger size)
{
  count_bytes(SQInteger(size));
  check_big(ctx, size);
  return raw_alloc(ctx, size);
}

void *sq_vm_realloc(SQAllocContext *ctx, void *p, SQUnsignedInteger oldsize, SQUnsignedInteger size)
{
  count_bytes(SQInteger(size) - SQInteger(oldsize));
  check_big(ctx, size);
  if (!p) // nothing to keep: a plain allocation (the same-class shortcut would hand back null)
    return raw_alloc(ctx, size);
  if (is_big(ctx, oldsize) && is_big(ctx, size))
  {
    if (!ctx)
      return big_alloc()->reallocate(p, size_t(size));
    unsigned oldbin, bin;
    SQBlockCache::rounded(size_t(oldsize), oldbin);
    size_t r = SQBlockCache::rounded(size_t(size), bin);
    if (oldbin == bin)
      return p;
    return big_alloc()->reallocate(p, r);
  }
  if (!is_big(ctx, oldsize) && !is_big(ctx, size) && sq_vm_sizeclass(oldsize) == sq_vm_sizeclass(size))
    return p;
  void *np = raw_alloc(ctx, size);
  memcpy(np, p, size_t(oldsize < size ? oldsize : size));
  raw_free(ctx, p, oldsize);
  return np;
}

void sq_vm_free(SQAllocContext *ctx, void *p, SQUnsignedInteger size)
{
  if (!p)
    return;
  count_bytes(-SQInteger(size));
  raw_free(ctx, p, size);
}

SQInt32 sq_vm_setbigallocthreshold(SQInt32 threshold)
{
  SQUnsignedInteger prev = g_bigthreshold;
  g_bigthreshold = SQUnsignedInteger(SQInteger(threshold));
  return SQInt32(uint32_t(prev));
}

void sq_vm_setbigalloccallback(SQBigAllocCallback cb, SQUnsignedInteger32 threshold)
{
  g_bigcb = cb;
  g_bigthreshold = threshold;
}

bool sq_vm_getclassstats(SQAllocContext *ctx, SQUnsignedInteger cls, SQAllocClassStats *out)
{
  if (!ctx || cls >= SQ_ALLOC_CLASS_COUNT || !out)
    return false;
  SQBlockPool &pool = ctx->pool(cls);
  memset(out, 0, sizeof(*out));
  out->elementSize = pool.elementSize;
  out->pageSlots = pool.pageSlots;
  out->livePages = pool.livePages;
  for (uint32_t i = 0; i < pool.livePages; i++)
  {
    const SQPoolPage &pg = pool.pages[i];
    out->usedElements += pg.usedCount;
    out->capacityElements += pg.capacity;
    if (i == 0)
      out->page0Capacity = pg.capacity;
  }
  return true;
}

void sq_vm_trimallocctx(SQAllocContext *ctx)
{
  if (!ctx)
    return;
  for (SQUnsignedInteger i = 0; i < SQ_ALLOC_CLASS_COUNT; i++)
    ctx->pool(i).dropSpare();
  ctx->cache.trim(CACHE_BIG, SQBlockCache::allocatorOf(CACHE_BIG));
  ctx->cache.trim(CACHE_PAGE, SQBlockCache::allocatorOf(CACHE_PAGE));
}

SQUnsignedInteger sq_vm_retainedbytes(SQAllocContext *ctx)
{
  if (!ctx)
    return 0;
  SQUnsignedInteger n = ctx->cache.bytes;
  for (SQUnsignedInteger i = 0; i < SQ_ALLOC_CLASS_COUNT; i++)
  {
    const SQBlockPool &pool = ctx->pool(i);
    for (uint32_t k = 0; k < pool.livePages; k++)
      n += SQUnsignedInteger(pool.pages[k].capacity - pool.pages[k].usedCount) * pool.elementSize;
    n += SQUnsignedInteger(pool.spare.capacity) * pool.elementSize;
  }
  return n;
}

SQInteger sq_vm_findblockclass(SQAllocContext *ctx, const void *p)
{
  if (!ctx || !p)
    return -1;
  for (SQUnsignedInteger i = 0; i < SQ_ALLOC_CLASS_COUNT; i++)
    if (ctx->pool(i).findPage(p) >= 0)
      return SQInteger(i);
  return -1;
}
