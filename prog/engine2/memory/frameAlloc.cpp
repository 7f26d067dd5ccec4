// FrameMemAlloc: the main thread's 1 MiB stack-discipline scratch allocator.
#include "engine2/memory/memAlloc.h"

#include "engine2/base/platformInfo.h"

#include <string.h>

namespace
{
// Hands out scratch memory by moving top upwards through one static buffer, and passes requests
// that do not fit to default_allocator. Blocks carry no header: last marks the newest one, the
// only buffer block that can be measured, resized in place or freed on its own. Older blocks stay
// until frame_allocator_restore() or frame_allocator_reset() moves top back. Address tests with
// inBuffer() tell the two kinds of block apart, so overflow blocks go back to default_allocator
// and must be freed individually.
alignas(16) char frame_buffer[FrameMemAlloc::BUFFER_SIZE];
constinit FrameMemAlloc frame_instance(frame_buffer);

// Rounds up to 16 bytes so that top stays aligned: 0 and 1 give 16, 17 gives 32.
inline size_t block_size_of(size_t sz) { return ((sz ? sz : 1) + 15) & ~size_t(15); }
} // namespace

char *FrameMemAlloc::bufferStart() { return frame_buffer; }
char *FrameMemAlloc::bufferEnd() { return frame_buffer + BUFFER_SIZE; }
bool FrameMemAlloc::inBuffer(const void *p)
{
  return (const char *)p >= frame_buffer && (const char *)p < frame_buffer + BUFFER_SIZE;
}

bool FrameMemAlloc::isUnused() { return top == bufferEnd(); }

size_t FrameMemAlloc::blockSize(void *p)
{
  if (!p)
    return 0;
  if (!inBuffer(p))
    return default_allocator->blockSize(p);
  if (p == last)
    return size_t(top - last);
  return 0;
}

void *FrameMemAlloc::allocate(size_t sz)
{
  size_t bs = block_size_of(sz);
  // The test on sz itself matters because the rounding can wrap: SIZE_MAX would give a block size
  // of 0 and seem to fit.
  if (sz <= BUFFER_SIZE && bs <= size_t(bufferEnd() - top))
  {
    last = top;
    top += bs;
    return last;
  }
  return default_allocator->allocate(sz);
}

void *FrameMemAlloc::tryAllocate(size_t sz)
{
  size_t bs = block_size_of(sz);
  if (sz <= BUFFER_SIZE && bs < size_t(bufferEnd() - top))
  {
    last = top;
    top += bs;
    return last;
  }
  return default_allocator->tryAllocate(sz);
}

void *FrameMemAlloc::allocateAligned(size_t sz, size_t alignment)
{
  if (alignment < 16)
    alignment = 16;
  size_t bs = block_size_of(sz);
  uintptr_t t = uintptr_t(top);
  // Rounds the address up: 4112 with alignment 64 starts at 4160. Freeing the block returns top to
  // start, so the skipped bytes stay taken until a restore or reset.
  uintptr_t start = (t + alignment - 1) / alignment * alignment;
  uintptr_t end = uintptr_t(bufferEnd());
  if (sz <= BUFFER_SIZE && start < end && bs < end - start)
  {
    last = (char *)start;
    top = last + bs;
    return last;
  }
  return default_allocator->allocateAligned(sz, alignment);
}

bool FrameMemAlloc::resizeInPlace(void *p, size_t sz)
{
  if (!p)
    return false;
  if (!inBuffer(p))
    return default_allocator->resizeInPlace(p, sz);
  if (p != last)
    return false;
  size_t bs = block_size_of(sz);
  if (bs <= size_t(top - last))
    return true;
  if (sz <= BUFFER_SIZE && bs <= size_t(bufferEnd() - last))
  {
    top = last + bs;
    return true;
  }
  return false;
}

void *FrameMemAlloc::reallocate(void *p, size_t sz)
{
  if (!p)
    return allocate(sz);
  if (sz == 0)
  {
    if (!inBuffer(p))
      default_allocator->deallocate(p);
    else if (p == last)
    {
      top = last;
      last = nullptr;
    }
    return nullptr;
  }
  if (!inBuffer(p))
    return default_allocator->reallocate(p, sz);
  if (p == last && resizeInPlace(p, sz))
    return p;
  char *np = (char *)allocate(sz);
  // The old size is unknown for all but the newest block, so the copy is bounded by the distance
  // to the new block, or to the buffer's end if that block lies outside, and then by sz.
  size_t n = inBuffer(np) ? size_t(np - (char *)p) : size_t(bufferEnd() - (char *)p);
  if (n > sz)
    n = sz;
  memmove(np, p, n);
  return np;
}

void FrameMemAlloc::deallocate(void *p)
{
  if (!p)
    return;
  if (!inBuffer(p))
  {
    default_allocator->deallocate(p);
    return;
  }
  if (p == last)
  {
    top = last;
    // The block before this one is not remembered, so freeing it next has no effect on top.
    last = nullptr;
  }
}

void FrameMemAlloc::deallocateAligned(void *p) { deallocate(p); }

FrameMemAlloc *frame_mem_alloc_instance() { return &frame_instance; }

IMemAlloc *frame_allocator() { return is_on_main_thread() ? (IMemAlloc *)&frame_instance : default_allocator; }

bool frame_allocator_save(FrameAllocSaved &out)
{
  if (!is_on_main_thread())
  {
    // A null top tells frame_allocator_restore() that there is nothing to put back.
    out.top = out.last = nullptr;
    return false;
  }
  out.top = frame_instance.top;
  out.last = frame_instance.last;
  return true;
}

void frame_allocator_restore(const FrameAllocSaved &saved)
{
  if (is_on_main_thread() && saved.top)
  {
    frame_instance.top = saved.top;
    frame_instance.last = saved.last;
  }
}

void frame_allocator_reset()
{
  if (!is_on_main_thread())
    return;
  frame_instance.top = frame_buffer;
  frame_instance.last = nullptr;
}
