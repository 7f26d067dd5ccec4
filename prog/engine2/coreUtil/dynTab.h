#pragma once
// The engine's growable array of plain elements (moved with raw memory copies).

#include "engine2/memory/memAlloc.h"
#include <stdint.h>
#include <string.h>
#include <type_traits>

// Inserts N elements of ELEM_SIZE at POS (clamped to COUNT), copying from SRC
// when given; grows the block through A (STEP > 0: round to a multiple of STEP,
// 0: grow by half). Returns the possibly new block; *OUT_POS gets the position used.
void *dyntab_insert_raw(void *data, int64_t &capacity, int64_t &count, IMemAlloc *a, int64_t pos, int64_t n, size_t elem_size,
  const void *src, int step, int64_t *out_pos);

template <class T>
class DynTab
{
  static_assert(std::is_trivially_copyable_v<T>, "DynTab holds plain elements");

public:
  T *data = nullptr;
  int64_t count = 0;
  IMemAlloc *allocator;
  int64_t capacity = 0;

  explicit DynTab(IMemAlloc *a = nullptr) : allocator(a ? a : default_allocator) {}
  DynTab(const DynTab &o) : allocator(o.allocator) { assignFrom(o); }
  DynTab(DynTab &&o) noexcept : data(o.data), count(o.count), allocator(o.allocator), capacity(o.capacity)
  {
    o.data = nullptr;
    o.count = o.capacity = 0;
  }
  ~DynTab() { release(); }
  DynTab &operator=(const DynTab &o)
  {
    if (this != &o)
    {
      count = 0;
      assignFrom(o);
    }
    return *this;
  }
  DynTab &operator=(DynTab &&o) noexcept
  {
    if (this != &o)
    {
      release();
      data = o.data;
      count = o.count;
      allocator = o.allocator;
      capacity = o.capacity;
      o.data = nullptr;
      o.count = o.capacity = 0;
    }
    return *this;
  }

  int size() const { return int(count); }
  bool empty() const { return count == 0; }
  IMemAlloc *getAllocator() const { return allocator; }
  T &operator[](int64_t i) { return data[i]; }
  const T &operator[](int64_t i) const { return data[i]; }
  T *begin() { return data; }
  T *end() { return data + count; }
  const T *begin() const { return data; }
  const T *end() const { return data + count; }
  T &back() { return data[count - 1]; }

  // Inserts N elements (copied from SRC when given) at POS; answers the position used.
  int insert(int64_t pos, int64_t n, const T *src = nullptr, int step = 0)
  {
    int64_t at = pos;
    data = (T *)dyntab_insert_raw(data, capacity, count, allocator, pos, n, sizeof(T), src, step, &at);
    return int(at);
  }
  int append(int64_t n, const T *src = nullptr, int step = 0) { return insert(count, n, src, step); }
  int push_back(const T &v) { return append(1, &v); }
  void pop_back()
  {
    if (count > 0)
      count--;
  }
  void erase(int64_t pos, int64_t n = 1)
  {
    if (pos < 0 || n <= 0 || pos >= count)
      return;
    if (pos + n > count)
      n = count - pos;
    memmove(data + pos, data + pos + n, size_t(count - pos - n) * sizeof(T));
    count -= n;
  }
  void clear() { count = 0; }
  void reserve(int64_t n)
  {
    if (n > capacity)
    {
      int64_t keep = count;
      append(n - count);
      count = keep;
    }
  }
  void resize(int64_t n)
  {
    if (n < 0)
      n = 0;
    if (n > count)
      append(n - count);
    else
      count = n;
  }
  void release()
  {
    if (data)
      allocator->deallocate(data);
    data = nullptr;
    count = capacity = 0;
  }

private:
  void assignFrom(const DynTab &o)
  {
    if (o.count)
      append(o.count, o.data);
  }
};
