// Open-addressing maps keyed by addresses (instance cache, class registries).
// Fibonacci hashing, load factor at most 0.5, backward-shift deletion; the null
// address marks a free slot, so null is never a key. Lookups never allocate.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <utility>
#include <vector>

namespace Lorbind
{

inline constexpr uint64_t FIBONACCI_MULTIPLIER = 0x9e3779b97f4a7c15ull;

// KEY_SHIFT drops low address bits that carry no information (alignment).
template <class V, int KEY_SHIFT = 0>
class PtrHashMap
{
public:
  V *find(const void *key)
  {
    if (!count)
      return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask())
    {
      if (slots[i].key == key)
        return &slots[i].value;
      if (!slots[i].key)
        return nullptr;
    }
  }

  // Inserts or overwrites; answers the stored value.
  V &set(const void *key, V value)
  {
    V &v = lookupOrInsert(key);
    v = std::move(value);
    return v;
  }

  // The value under KEY, default-constructed and inserted when absent.
  V &lookupOrInsert(const void *key)
  {
    if ((count + 1) * 2 > slots.size())
      grow();
    size_t i = home(key);
    for (; slots[i].key; i = (i + 1) & mask())
      if (slots[i].key == key)
        return slots[i].value;
    slots[i].key = key;
    slots[i].value = V();
    count++;
    return slots[i].value;
  }

  bool erase(const void *key)
  {
    if (!count)
      return false;
    size_t i = home(key);
    for (; slots[i].key != key; i = (i + 1) & mask())
      if (!slots[i].key)
        return false;
    // Backward shift: pull later members of the probe run into the hole.
    for (size_t j = (i + 1) & mask(); slots[j].key; j = (j + 1) & mask())
    {
      size_t h = home(slots[j].key);
      bool between = (i <= j) ? (i < h && h <= j) : (i < h || h <= j);
      if (between)
        continue;
      slots[i] = std::move(slots[j]);
      i = j;
    }
    slots[i].key = nullptr;
    slots[i].value = V();
    count--;
    return true;
  }

  size_t size() const { return count; }

private:
  struct Slot
  {
    const void *key = nullptr;
    V value{};
  };
  std::vector<Slot> slots;
  size_t count = 0;
  int shift = 64;

  size_t mask() const { return slots.size() - 1; }
  size_t home(const void *key) const { return size_t(((uint64_t(uintptr_t(key)) >> KEY_SHIFT) * FIBONACCI_MULTIPLIER) >> shift); }
  void grow()
  {
    std::vector<Slot> old = std::move(slots);
    size_t cap = old.empty() ? 8 : old.size() * 2;
    slots.clear();
    slots.resize(cap);
    shift = 64;
    for (size_t c = cap; c > 1; c >>= 1)
      shift--;
    for (Slot &s : old)
      if (s.key)
      {
        size_t i = home(s.key);
        while (slots[i].key)
          i = (i + 1) & mask();
        slots[i] = std::move(s);
      }
  }
};

} // namespace Lorbind
