// The default allocator on the system heap, usage counters and the allocation-failure test switch.
#include "engine2/memory/memAlloc.h"

#include "engine2/base/typedFormat.h"
#include "engine2/base/fatalError.h"

#include <atomic>
#include <malloc.h>
#include <new>
#include <stdlib.h>
#include <string.h>

namespace
{
// Serves allocations from the system heap and keeps running totals of live blocks and their size.
// The named allocators are separate instances without state of their own, so they share these
// counters and the same heap. A failed allocate(), allocateAligned() or reallocate() asks
// out_of_memory_callback whether to try again and ends in a fatal error when there is no callback
// or it declines; tryAllocate() just returns null. The test switch refuses requests ahead of the
// heap call, which sends them down the same failure paths. Global new and delete use
// default_instance, whatever default_allocator points to.
std::atomic<uint32_t> usage_units{0};
std::atomic<uint32_t> live_pointers{0};
uint32_t runtime_usage_units = 0;
uint32_t runtime_live_pointers = 0;

StdDlmallocAllocator default_instance, string_instance, temp_instance, localization_instance, script_instance,
  memory_load_instance, spare_a_instance, spare_b_instance;
bool allocators_inited = false;

// Allocation-failure switch for tests; one relaxed load on every allocation while it is off.
std::atomic<bool> fail_switch_on{false};
std::atomic<uint64_t> fail_counter{0};
uint64_t fail_nth = 0;
bool fail_only_nth = false;

// Requests are numbered from 1. With fail_nth = 3 the first two pass and the third is refused; the
// fourth passes only if fail_only_nth is set.
inline bool refused_by_test()
{
  if (__builtin_expect(!fail_switch_on.load(std::memory_order_relaxed), 1))
    return false;
  uint64_t n = fail_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return fail_only_nth ? n == fail_nth : n >= fail_nth;
}
inline void *heap_alloc(size_t sz) { return refused_by_test() ? nullptr : malloc(sz); }

// Adds the block's usable size in 16-byte units, rounded up: 24 usable bytes count as 2 units.
inline void count_block(void *p)
{
  if (!p)
    return;
  usage_units.fetch_add(uint32_t((malloc_usable_size(p) + 15) / 16), std::memory_order_relaxed);
  live_pointers.fetch_add(1, std::memory_order_relaxed);
}
// Must run while the block is still allocated, since its size is read back from the heap; that
// same size makes the subtraction match what count_block() added.
inline void uncount_block(void *p)
{
  if (!p)
    return;
  usage_units.fetch_sub(uint32_t((malloc_usable_size(p) + 15) / 16), std::memory_order_relaxed);
  live_pointers.fetch_sub(1, std::memory_order_relaxed);
}

inline void *page_aligned(size_t sz)
{
  void *p = nullptr;
  // Size 0 is raised to 1 because posix_memalign may answer a zero size with a null pointer.
  if (posix_memalign(&p, 4096, sz ? sz : 1) != 0)
    return nullptr;
  return p;
}

[[noreturn]] void oom_fatal(const char *fmt, const FmtArg *args, int n) { fatal_error(__FILE__, __LINE__, true, fmt, args, n); }
} // namespace

// Pointers start at their instances (constant initialisation), so even code
// that runs before any initialiser finds a working allocator.
IMemAlloc *default_allocator = &default_instance;
IMemAlloc *string_allocator = &string_instance;
IMemAlloc *temp_allocator = &temp_instance;
IMemAlloc *localization_allocator = &localization_instance;
IMemAlloc *script_allocator = &script_instance;
IMemAlloc *memory_load_allocator = &memory_load_instance;
IMemAlloc *spare_allocator_a = &spare_a_instance;
IMemAlloc *spare_allocator_b = &spare_b_instance;

bool (*out_of_memory_callback)(size_t sz) = nullptr;

void mem_test_fail_allocations(uint64_t nth, bool only_nth)
{
  // The switch goes off before the counter and limits change and comes back on last; nth = 0
  // leaves it off.
  fail_switch_on.store(false, std::memory_order_relaxed);
  fail_counter.store(0, std::memory_order_relaxed);
  fail_nth = nth;
  fail_only_nth = only_nth;
  if (nth)
    fail_switch_on.store(true, std::memory_order_seq_cst);
}

uint64_t mem_test_allocation_count() { return fail_switch_on.load() ? fail_counter.load() : 0; }

void init_memory_allocators()
{
  // Both the early constructor and mem_static_init come here; the flag makes the later call leave
  // the pointers alone, so one that was replaced in between keeps its value.
  if (allocators_inited)
    return;
  allocators_inited = true;
  default_allocator = &default_instance;
  string_allocator = &string_instance;
  temp_allocator = &temp_instance;
  localization_allocator = &localization_instance;
  script_allocator = &script_instance;
  memory_load_allocator = &memory_load_instance;
  spare_allocator_a = &spare_a_instance;
  spare_allocator_b = &spare_b_instance;
}

// Runs before every static initialiser of the program (priority 101 is the
// earliest one available to user code).
__attribute__((constructor(101))) static void mem_static_init_early() { init_memory_allocators(); }
namespace
{
struct MemStaticInit
{
  MemStaticInit() { init_memory_allocators(); }
} mem_static_init;
} // namespace

void StdDlmallocAllocator::release()
{
  uncount_block(this);
  free(this);
}

size_t StdDlmallocAllocator::blockSize(void *p) { return p ? malloc_usable_size(p) : 0; }

void *StdDlmallocAllocator::allocate(size_t sz)
{
  for (;;)
  {
    // Each retry is a new request for the test switch, so with fail_only_nth set a callback that
    // returns true gets past the refusal on the next round.
    void *p = heap_alloc(sz);
    if (p)
    {
      count_block(p);
      return p;
    }
    if (!out_of_memory_callback || !out_of_memory_callback(sz))
      break;
  }
  FmtArg a[] = {make_fmt_arg_int(int64_t(sz))};
  oom_fatal("Not enough memory to alloc %llu bytes", a, 1);
}

void *StdDlmallocAllocator::tryAllocate(size_t sz)
{
  // The callback is not asked here, and count_block() ignores a null result.
  void *p = heap_alloc(sz);
  count_block(p);
  return p;
}

// Alignments up to 16 rely on malloc's own alignment, while 0 and 17 to 4096 get a 4096-byte
// boundary, which suits each power of two in that range. A larger alignment matches no branch, so
// p stays null and the request is treated as a failure.
void *StdDlmallocAllocator::allocateAligned(size_t sz, size_t alignment)
{
  for (;;)
  {
    void *p = nullptr;
    if (refused_by_test())
      ;
    else if (alignment == 0 || (alignment > 16 && alignment <= 4096))
      p = page_aligned(sz);
    else if (alignment <= 16)
      p = malloc(sz);
    if (p)
    {
      count_block(p);
      return p;
    }
    if (!out_of_memory_callback || !out_of_memory_callback(sz))
      break;
  }
  FmtArg a[] = {make_fmt_arg_int(int64_t(sz)), make_fmt_arg_int(int64_t(alignment))};
  oom_fatal("Not enough memory to alloc %llu bytes (alignment: %u)", a, 2);
}

// Moves nothing and changes no counter: it reports whether the block's usable size already covers
// sz. With 24 usable bytes, 20 succeeds and 25 does not. A size of 0 succeeds even for a null
// pointer.
bool StdDlmallocAllocator::resizeInPlace(void *p, size_t sz)
{
  if (!p || sz == 0)
    return sz == 0;
  return malloc_usable_size(p) >= sz;
}

namespace
{
// A resize that failed; the old block is still live and counted.
void *resize_failed(void *p, size_t sz)
{
  while (out_of_memory_callback && out_of_memory_callback(sz))
  {
    if (p)
    {
      // The old size cannot be read once realloc has succeeded, so the block is uncounted first
      // and counted again if the attempt fails.
      uncount_block(p);
      // sz is never 0 here, as reallocate() handles that case itself, so a null result means
      // failure and p is still valid.
      void *np = refused_by_test() ? nullptr : realloc(p, sz);
      if (np)
      {
        count_block(np);
        return np;
      }
      count_block(p);
    }
    else if (void *np = heap_alloc(sz))
    {
      count_block(np);
      return np;
    }
  }
  FmtArg a[] = {fmt_arg_ptr(FmtArg::TYPE_PTR, p), make_fmt_arg_int(int64_t(sz))};
  oom_fatal("Not enough memory in realloc(%p,%llu) call", a, 2);
}
} // namespace

void *StdDlmallocAllocator::reallocate(void *p, size_t sz)
{
  // Size 0 is a request to free, so the test switch neither counts nor refuses it.
  if (sz && refused_by_test())
    return resize_failed(p, sz);
  // For a null p this does nothing, and realloc then acts as malloc.
  uncount_block(p);
  void *np = realloc(p, sz);
  if (np)
  {
    count_block(np);
    return np;
  }
  // realloc has freed the block, which was already uncounted above, so null is the normal result
  // here.
  if (sz == 0)
    return nullptr;
  // A failed realloc leaves the old block in place, so its count is put back before the retries.
  count_block(p);
  return resize_failed(p, sz);
}

void StdDlmallocAllocator::deallocate(void *p)
{
  if (!p)
    return;
  uncount_block(p);
  free(p);
}

// Blocks from posix_memalign are released with plain free, so aligned blocks need no path of their
// own.
void StdDlmallocAllocator::deallocateAligned(void *p) { deallocate(p); }

void *mem_alloc(size_t sz) { return default_allocator->allocate(sz); }
void mem_free(void *p) { default_allocator->deallocate(p); }
void *mem_realloc(void *p, size_t sz) { return default_allocator->reallocate(p, sz); }
bool mem_resize_in_place(void *p, size_t sz) { return default_allocator->resizeInPlace(p, sz); }
void *mem_calloc(size_t count, size_t sz)
{
  // Checks by division because the product could wrap: with sz = 16 a count of 2^60 would multiply
  // to 0 and yield a tiny block. A zero sz skips the division.
  if (sz && count > SIZE_MAX / sz)
  {
    FmtArg a[] = {make_fmt_arg_int(-1)};
    oom_fatal("Not enough memory to alloc %llu bytes", a, 1);
  }
  void *p = default_allocator->allocate(count * sz);
  memset(p, 0, count * sz);
  return p;
}

// The copy must be freed through the same allocator, a or default_allocator when a is null. A null
// string gives null.
char *dup_string(const char *s, IMemAlloc *a)
{
  if (!s)
    return nullptr;
  size_t n = strlen(s) + 1;
  char *d = (char *)(a ? a : default_allocator)->allocate(n);
  memcpy(d, s, n);
  return d;
}

// For blocks that count_block() has seen; freeing any other block here would pull the totals too
// low.
void sys_free_tracked(void *p)
{
  if (!p)
    return;
  uncount_block(p);
  free(p);
}

uint32_t memory_pointer_count(bool sys)
{
  if (sys)
  {
    // the system heap keeps no count of chunks in use; mmapped chunks are all it tells
    struct mallinfo2 mi = mallinfo2();
    if (mi.hblks)
      return uint32_t(mi.hblks);
    return live_pointers.load() + runtime_live_pointers;
  }
  return live_pointers.load();
}

uint64_t memory_in_use_bytes(bool sys)
{
  if (sys)
  {
    struct mallinfo2 mi = mallinfo2();
    // Adds the bytes in use in the ordinary heap to those in separately mapped chunks; the
    // program's own counters serve only when both are 0.
    uint64_t inuse = uint64_t(mi.uordblks) + uint64_t(mi.hblkhd);
    if (inuse)
      return inuse;
    return uint64_t(usage_units.load() + runtime_usage_units) * 16;
  }
  // Widened before multiplying, since a 32-bit product would wrap at 4 GiB.
  return uint64_t(usage_units.load()) * 16;
}

uint32_t memory_in_use_kb(bool sys) { return uint32_t(memory_in_use_bytes(sys) >> 10); }

void format_memory_stats(char *buf, int size)
{
  TextCursor c = text_cursor(buf, size);
  text_cursor_append(c, "--- Mem stats ---\n", 18);
  // 64 units of 16 bytes make 1 KiB, so 128 units print as 2K and 63 as 0K.
  FmtArg a[] = {make_fmt_arg_int(usage_units.load() / 64), make_fmt_arg_int(live_pointers.load()),
    make_fmt_arg_int(runtime_usage_units / 64), make_fmt_arg_int(runtime_live_pointers)};
  text_cursor_format(c, "%dK in %d ptrs (CRT: %dK in %d)\n", a, 4);
}

const char *memory_manager_name() { return "n/a"; }

// count is in 4-byte words, not bytes. A non-zero value is stored through a uint32_t pointer, so
// buf must be aligned for that type.
void fill_dwords(void *buf, uint32_t value, size_t count)
{
  if (value == 0)
  {
    memset(buf, 0, count * 4);
    return;
  }
  uint32_t *d = (uint32_t *)buf;
  for (size_t i = 0; i < count; i++)
    d[i] = value;
}

// Global allocation operators route to the default instance directly.
void *operator new(size_t sz) { return default_instance.allocate(sz); }
void *operator new[](size_t sz) { return default_instance.allocate(sz); }
void *operator new(size_t sz, const std::nothrow_t &) noexcept { return default_instance.tryAllocate(sz); }
void *operator new[](size_t sz, const std::nothrow_t &) noexcept { return default_instance.tryAllocate(sz); }
void *operator new(size_t sz, std::align_val_t al) { return default_instance.allocateAligned(sz, size_t(al)); }
void *operator new[](size_t sz, std::align_val_t al) { return default_instance.allocateAligned(sz, size_t(al)); }
// Like tryAllocate(), it does not ask the callback and returns null on failure. Alignments above
// 4096 are turned down before refused_by_test() is reached, so they do not advance the test
// counter.
void *operator new(size_t sz, std::align_val_t al, const std::nothrow_t &) noexcept
{
  size_t a = size_t(al);
  void *p = nullptr;
  if (a <= 16)
    return default_instance.tryAllocate(sz);
  if (a <= 4096 && !refused_by_test() && posix_memalign(&p, a < sizeof(void *) ? sizeof(void *) : a, sz ? sz : 1) == 0)
  {
    count_block(p);
    return p;
  }
  return nullptr;
}
void *operator new[](size_t sz, std::align_val_t al, const std::nothrow_t &t) noexcept { return operator new(sz, al, t); }
void operator delete(void *p) noexcept { default_instance.deallocate(p); }
void operator delete[](void *p) noexcept { default_instance.deallocate(p); }
// The size is not needed: the heap knows it, and uncount_block() reads it from there.
void operator delete(void *p, size_t) noexcept { default_instance.deallocate(p); }
void operator delete[](void *p, size_t) noexcept { default_instance.deallocate(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { default_instance.deallocate(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { default_instance.deallocate(p); }
void operator delete(void *p, std::align_val_t) noexcept { default_instance.deallocateAligned(p); }
void operator delete[](void *p, std::align_val_t) noexcept { default_instance.deallocateAligned(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { default_instance.deallocateAligned(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { default_instance.deallocateAligned(p); }
