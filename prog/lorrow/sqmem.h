// VM allocator: 42 pooled size classes up to 328 bytes, larger blocks from the engine allocator.
// Every block is given back with the exact size it was asked for (no size headers).
#pragma once

#include "lorrow/lorrow.h"
#include <new>
#include <utility>

constexpr SQUnsignedInteger SQ_ALLOC_CLASS_COUNT = 42;
constexpr SQUnsignedInteger SQ_ALLOC_MAX_SMALL = 328;

// Size class of a small request, or -1 when the request goes to the engine allocator.
inline SQInteger sq_vm_sizeclass(SQUnsignedInteger size) { return size <= SQ_ALLOC_MAX_SMALL ? SQInteger((size + 7) / 8) : -1; }

// Process-wide count of outstanding bytes (32-bit, wraps); the interpreter samples it around runs.
SQInt32 sq_vm_outstanding_bytes();
SQUnsignedInteger sq_vm_getbigallocthreshold();

template <class T, class... A>
inline T *sq_vm_new(SQAllocContext *ctx, A &&...args)
{
  void *p = sq_vm_malloc(ctx, sizeof(T));
  return new (p) T(std::forward<A>(args)...);
}

template <class T>
inline void sq_vm_delete(SQAllocContext *ctx, T *p)
{
  p->~T();
  sq_vm_free(ctx, p, sizeof(T));
}

// Bytes of freed blocks and emptied pages a context keeps for reuse, at most.
constexpr SQUnsignedInteger SQ_ALLOC_CACHE_LIMIT = SQUnsignedInteger(48) << 20;
// Gives the kept blocks and pages back to the system (the collector and closing the VM do it).
void sq_vm_trimallocctx(SQAllocContext *ctx);
// Memory the context holds that no live block uses: kept blocks and pages, and free elements of live pages.
SQUnsignedInteger sq_vm_retainedbytes(SQAllocContext *ctx);

// Introspection for tests and diagnostics: pages of one size class.
struct SQAllocClassStats
{
  SQUnsignedInteger elementSize;
  SQUnsignedInteger pageSlots;
  SQUnsignedInteger livePages;
  SQUnsignedInteger usedElements;
  SQUnsignedInteger capacityElements;
  SQUnsignedInteger page0Capacity;
};
bool sq_vm_getclassstats(SQAllocContext *ctx, SQUnsignedInteger cls, SQAllocClassStats *out);
// Size class whose page holds the block, or -1 (engine allocator or unknown block).
SQInteger sq_vm_findblockclass(SQAllocContext *ctx, const void *p);
