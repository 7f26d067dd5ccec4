// Raw insert, erase and growth helpers behind DynTab.
#include "engine2/coreUtil/dynTab.h"

#include "engine2/base/fatalError.h"

#include <limits.h>
#include <string.h>

// Opens a gap of n elements, in place when capacity allows and otherwise in a larger block, and
// fills it from src if given. The old block may be freed, so the caller must store the returned
// pointer. Capacity and count are updated to match it. With a null src the gap's bytes are left
// for the caller to fill.
void *dyntab_insert_raw(void *data, int64_t &capacity, int64_t &count, IMemAlloc *a, int64_t pos, int64_t n, size_t elem_size,
  const void *src, int step, int64_t *out_pos)
{
  if (out_pos)
    *out_pos = pos;
  if (n <= 0)
    return data;
  if (pos > count)
    pos = count;
  if (pos < 0)
    pos = 0;
  if (out_pos)
    *out_pos = pos;

  char *d = (char *)data;
  int64_t need = count + n;
  // tables hold at most 2^31-1 elements: refuse to wrap instead of corrupting
  if (n > INT_MAX || need > INT_MAX || (elem_size && uint64_t(need) > SIZE_MAX / 2 / elem_size))
  {
    FmtArg args[] = {make_fmt_arg_int(count), make_fmt_arg_int(n)};
    fatal_error(__FILE__, __LINE__, true, "DynTab too large: %lld + %lld elements", args, 2);
  }

  if (need <= capacity)
  {
    // SRC inside the block would be shifted by the move: take a copy first
    void *tmp = nullptr;
    if (src && (const char *)src >= d && (const char *)src < d + capacity * elem_size)
    {
      tmp = a->allocate(size_t(n) * elem_size);
      memcpy(tmp, src, size_t(n) * elem_size);
      src = tmp;
    }
    memmove(d + (pos + n) * elem_size, d + pos * elem_size, size_t(count - pos) * elem_size);
    if (src)
      memcpy(d + pos * elem_size, src, size_t(n) * elem_size);
    if (tmp)
      a->deallocate(tmp);
    count = need;
    return d;
  }

  int64_t cap;
  // With step 32, a need of 33 gives 64. Without a step an empty table starts at about 64 bytes,
  // so 8-byte elements get room for 8.
  if (step > 0)
    cap = (need + step - 1) / step * step;
  else
  {
    cap = capacity ? capacity + capacity / 2 : int64_t(elem_size < 64 ? 64 / elem_size : 1);
    if (cap < need)
      cap = need;
  }
  if (cap > INT_MAX)
    cap = INT_MAX;

  // Head, new elements and tail go straight to their final places. The old block is freed last,
  // since src may point into it.
  if (pos < count)
  {
    char *nd = (char *)a->allocate(size_t(cap) * elem_size);
    if (d)
      memcpy(nd, d, size_t(pos) * elem_size);
    if (src)
      memcpy(nd + pos * elem_size, src, size_t(n) * elem_size);
    if (d)
      memcpy(nd + (pos + n) * elem_size, d + pos * elem_size, size_t(count - pos) * elem_size);
    a->deallocate(d);
    d = nd;
  }
  else
  {
    // SRC may point into the old block: copy it out before the block moves
    char *nd;
    if (src && d && (const char *)src >= d && (const char *)src < d + capacity * elem_size)
    {
      nd = (char *)a->allocate(size_t(cap) * elem_size);
      memcpy(nd, d, size_t(count) * elem_size);
      memcpy(nd + count * elem_size, src, size_t(n) * elem_size);
      a->deallocate(d);
      d = nd;
      // Already copied; the pointer refers to the freed block.
      src = nullptr;
    }
    else
    {
      // Appending shifts nothing, so the allocator may extend the block.
      d = (char *)a->reallocate(d, size_t(cap) * elem_size);
      if (src)
        memcpy(d + count * elem_size, src, size_t(n) * elem_size);
    }
  }
  capacity = cap;
  count = need;
  return d;
}
