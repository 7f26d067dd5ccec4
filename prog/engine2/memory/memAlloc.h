#pragma once
// Engine allocators: every allocation of the process goes through these.

#include <stddef.h>
#include <stdint.h>

// Allocator interface; containers keep the pointer that made their memory and
// free through it. No virtual destructor: allocators live for the whole process.
struct IMemAlloc
{
  virtual void release() = 0;
  virtual bool isUnused() = 0;
  virtual size_t blockSize(void *p) = 0;
  virtual void *allocate(size_t sz) = 0;    // never null: failure is fatal
  virtual void *tryAllocate(size_t sz) = 0; // null on failure
  virtual void *allocateAligned(size_t sz, size_t alignment) = 0;
  virtual bool resizeInPlace(void *p, size_t sz) = 0;
  virtual void *reallocate(void *p, size_t sz) = 0;
  virtual void deallocate(void *p) = 0;
  virtual void deallocateAligned(void *p) = 0;
};

// Default allocator on the system heap; all instances share the usage counters.
class StdDlmallocAllocator : public IMemAlloc
{
public:
  constexpr StdDlmallocAllocator() {}
  void release() override;
  bool isUnused() override { return false; }
  size_t blockSize(void *p) override;
  void *allocate(size_t sz) override;
  void *tryAllocate(size_t sz) override;
  void *allocateAligned(size_t sz, size_t alignment) override;
  bool resizeInPlace(void *p, size_t sz) override;
  void *reallocate(void *p, size_t sz) override;
  void deallocate(void *p) override;
  void deallocateAligned(void *p) override;
};

// Main-thread stack-discipline scratch allocator over a static 1 MiB buffer.
class FrameMemAlloc : public IMemAlloc
{
public:
  static constexpr size_t BUFFER_SIZE = 1 << 20;
  char *top;
  char *last;

  constexpr explicit FrameMemAlloc(char *buf) : top(buf), last(nullptr) {}
  void release() override {}
  bool isUnused() override;
  size_t blockSize(void *p) override;
  void *allocate(size_t sz) override;
  void *tryAllocate(size_t sz) override;
  void *allocateAligned(size_t sz, size_t alignment) override;
  bool resizeInPlace(void *p, size_t sz) override;
  void *reallocate(void *p, size_t sz) override;
  void deallocate(void *p) override;
  void deallocateAligned(void *p) override;

  static char *bufferStart();
  static char *bufferEnd();
  static bool inBuffer(const void *p);
};

// Named allocators, picked by role.
extern IMemAlloc *default_allocator;
extern IMemAlloc *string_allocator;
extern IMemAlloc *temp_allocator;
extern IMemAlloc *localization_allocator;
extern IMemAlloc *script_allocator;
extern IMemAlloc *memory_load_allocator;
extern IMemAlloc *spare_allocator_a;
extern IMemAlloc *spare_allocator_b;

// Asked on allocation failure with the requested size; true asks for a retry.
extern bool (*out_of_memory_callback)(size_t sz);

// Test switch: the Nth system-heap allocation counted from this call fails (1 = the next one)
// and, unless ONLY_NTH, every one after it; 0 switches it off. A refused allocation takes the
// normal failure road: allocate() asks the out-of-memory callback and is then fatal,
// tryAllocate() answers null. Counting alone: NTH = UINT64_MAX.
void mem_test_fail_allocations(uint64_t nth, bool only_nth = false);
// Allocations counted since the switch was last set (0 while it is off).
uint64_t mem_test_allocation_count();

// Sets up the named allocators; runs before any static initialiser, only the
// first call acts.
void init_memory_allocators();

void *mem_alloc(size_t sz);
void mem_free(void *p);
void *mem_realloc(void *p, size_t sz);
bool mem_resize_in_place(void *p, size_t sz);
void *mem_calloc(size_t count, size_t sz);
char *dup_string(const char *s, IMemAlloc *a);
void sys_free_tracked(void *p);

// Allocates through ALLOC when given, else default_allocator.
inline void *memalloc(size_t sz, IMemAlloc *a = nullptr) { return (a ? a : default_allocator)->allocate(sz); }
inline void memfree(void *p, IMemAlloc *a = nullptr) { (a ? a : default_allocator)->deallocate(p); }

uint32_t memory_pointer_count(bool use_system_statistics = false);
uint64_t memory_in_use_bytes(bool use_system_statistics = false);
uint32_t memory_in_use_kb(bool use_system_statistics = false);
void format_memory_stats(char *buf, int size);
const char *memory_manager_name();
void fill_dwords(void *buf, uint32_t value, size_t count);

// Memory diagnostics that do nothing on this platform.
inline bool memory_check_heap() { return true; }
inline size_t memory_peak_bytes() { return 0; }
inline void memory_dump_blocks() {}

// Scratch allocator access: the FrameMemAlloc on the main thread, else default_allocator.
struct FrameAllocSaved
{
  char *top;
  char *last;
};
IMemAlloc *frame_allocator();
FrameMemAlloc *frame_mem_alloc_instance();
bool frame_allocator_save(FrameAllocSaved &out);
void frame_allocator_restore(const FrameAllocSaved &saved);
void frame_allocator_reset();

// Saves the scratch state on construction and restores it at scope exit.
struct FrameAllocScope
{
  FrameAllocSaved saved;
  FrameAllocScope() { frame_allocator_save(saved); }
  ~FrameAllocScope() { frame_allocator_restore(saved); }
  FrameAllocScope(const FrameAllocScope &) = delete;
  FrameAllocScope &operator=(const FrameAllocScope &) = delete;
};
