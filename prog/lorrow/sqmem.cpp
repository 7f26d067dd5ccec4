#include "lorrow/sqmem.h"

#include "engine2/memory/fixedBlockPool.h"
#include "engine2/memory/memAlloc.h"

#include <string.h>

struct SQAllocContext
{
  alignas(FixedBlockPool) unsigned char poolStorage[SQ_ALLOC_CLASS_COUNT][sizeof(FixedBlockPool)];
  SQVM *vm = nullptr;

  FixedBlockPool &pool(SQUnsignedInteger cls) { return *reinterpret_cast<FixedBlockPool *>(poolStorage[cls]); }
};

namespace
{
// Plain globals shared by every context (the runtime is single-threaded per environment).
uint32_t g_outstanding = 0;
SQBigAllocCallback g_bigcb = nullptr;
SQUnsignedInteger g_bigthreshold = 8388608;

IMemAlloc *big_alloc() { return script_allocator ? script_allocator : default_allocator; }

inline void count_bytes(SQInteger delta) { g_outstanding += uint32_t(delta); }

inline void check_big(SQAllocContext *ctx, SQUnsignedInteger size)
{
  if (ctx && ctx->vm && size >= g_bigthreshold && g_bigcb)
    g_bigcb(SQUnsignedInteger32(size), ctx->vm);
}

inline bool is_big(SQAllocContext *ctx, SQUnsignedInteger size) { return !ctx || size > SQ_ALLOC_MAX_SMALL; }

void *raw_alloc(SQAllocContext *ctx, SQUnsignedInteger size)
{
  if (is_big(ctx, size))
    return big_alloc()->allocate(size_t(size));
  return ctx->pool(SQUnsignedInteger(sq_vm_sizeclass(size))).allocate();
}

void raw_free(SQAllocContext *ctx, void *p, SQUnsignedInteger size)
{
  if (!p)
    return;
  if (is_big(ctx, size))
  {
    big_alloc()->deallocate(p);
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
  for (SQUnsignedInteger i = 0; i < SQ_ALLOC_CLASS_COUNT; i++)
  {
    uint32_t esize = i == 0 ? 4 : uint32_t(8 * i);
    uint16_t first = (i >= 8 && i <= 11) ? 512 : 16;
    new (ctx->poolStorage[i]) FixedBlockPool(esize, first);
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
  for (SQUnsignedInteger i = 0; i < SQ_ALLOC_CLASS_COUNT; i++)
    ctx->pool(i).~FixedBlockPool();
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
    return big_alloc()->reallocate(p, size_t(size));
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
  FixedBlockPool &pool = ctx->pool(cls);
  memset(out, 0, sizeof(*out));
  out->elementSize = pool.getElementSize();
  out->pageSlots = pool.getPageSlots();
  out->livePages = pool.livePageCount();
  for (uint32_t i = 0; i < out->livePages; i++)
  {
    const PoolPage *pg = pool.getPage(i);
    out->usedElements += pg->usedCount;
    out->capacityElements += pg->capacity;
    if (i == 0)
      out->page0Capacity = pg->capacity;
  }
  return true;
}

SQInteger sq_vm_findblockclass(SQAllocContext *ctx, const void *p)
{
  if (!ctx || !p)
    return -1;
  for (SQUnsignedInteger i = 0; i < SQ_ALLOC_CLASS_COUNT; i++)
    if (ctx->pool(i).owns(p))
      return SQInteger(i);
  return -1;
}
