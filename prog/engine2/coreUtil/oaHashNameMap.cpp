// Open-addressing name map: names kept in one pool, ids in insertion order.
#include "engine2/coreUtil/oaHashNameMap.h"

#include <stdlib.h>
#include <string.h>

#include "engine2/memory/memAlloc.h"

namespace
{
// Maps names to dense ids. A linear-probing table of hash and id pairs finds candidates, and
// nameRefs turns an id into a reference to text in a paged pool, which confirms the match. Adding
// looks the name up first, then stores the text, records its reference and fills a slot, enlarging
// the table beforehand if needed. Slots hold no text, so a rehash changes neither ids nor
// references. A map without a table probes its member zeroWord, which must stay zero and must not
// be freed.
void *nm_realloc(void *p, size_t sz) { return p ? default_allocator->reallocate(p, sz ? sz : 1) : memalloc(sz ? sz : 1); }
void nm_free(void *p) { memfree(p); }

inline uint64_t mum(uint64_t a, uint64_t b)
{
  // One factor is widened first so that the high 64 bits survive; adding both halves lets them all
  // affect the result.
  unsigned __int128 r = (unsigned __int128)a * b;
  return (uint64_t)(r >> 64) + (uint64_t)r;
}

inline uint64_t rd64(const uint8_t *p)
{
  // Assembled byte by byte, so p needs no alignment and the value does not depend on the machine's
  // byte order.
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--)
    v = (v << 8) | p[i];
  return v;
}

constexpr uint64_t BLOCK_START_PRIME = 0xc42b5e2e6480b23bULL;
constexpr uint64_t UNROLL_PRIME = 0x7b51ec3d22f7096fULL;
constexpr uint64_t TAIL_PRIME = 0xaf47d47c99b1461bULL;
constexpr uint64_t WORD_PRIMES[8] = {0x9ebdcae10d981691ULL, 0x32b9b9b97a27ac7dULL, 0x29b5584d83d35bbdULL, 0x4b04e0e61401255fULL,
  0x25e8f7b1f1c9d027ULL, 0x80d4c8c000f3e881ULL, 0xbd1255431904b9ddULL, 0x8a3bd4485eee6d81ULL};

// Smallest s with (1 << s) >= n: 256 gives 8, 257 gives 9, 0 and 1 give 0. The loop stops at 31
// because shifting a 32-bit value by 32 is undefined; larger n answers 32.
uint32_t ceil_log2(uint32_t n)
{
  uint32_t s = 0;
  while (s < 31 && (1u << s) < n)
    s++;
  return (1u << s) < n ? 32 : s;
}
} // namespace

uint64_t mum_hash(const void *bytes, uint64_t len, uint64_t seed)
{
  const uint8_t *p = (const uint8_t *)bytes;
  uint64_t h = mum(seed + len, BLOCK_START_PRIME);
  // The strict comparison leaves at most 64 bytes, so the word loop below uses at most the eight
  // WORD_PRIMES. 100 bytes take one block, four words and a 4-byte tail.
  while (len > 64)
  {
    uint64_t w[8];
    for (int i = 0; i < 8; i++)
      w[i] = rd64(p + i * 8);
    h ^= mum(w[0] ^ WORD_PRIMES[0], w[1] ^ WORD_PRIMES[1]) ^ mum(w[2] ^ WORD_PRIMES[2], w[3] ^ WORD_PRIMES[3]) ^
         mum(w[4] ^ WORD_PRIMES[4], w[5] ^ WORD_PRIMES[5]) ^ mum(w[6] ^ WORD_PRIMES[6], w[7] ^ WORD_PRIMES[7]);
    p += 64;
    len -= 64;
    h = mum(h, UNROLL_PRIME);
  }
  uint64_t k = len / 8;
  for (uint64_t i = 0; i < k; i++)
    h ^= mum(rd64(p + i * 8), WORD_PRIMES[i]);
  p += k * 8;
  len -= k * 8;
  if (len)
  {
    uint64_t t = 0;
    for (int i = (int)len - 1; i >= 0; i--)
      t = (t << 8) | p[i];
    h ^= mum(t, TAIL_PRIME);
  }
  return mum(h, h);
}

// ---- NameMapStringPool

NameMapStringPool::~NameMapStringPool()
{
  freeAll();
  nm_free(pages);
}

void NameMapStringPool::freeAll()
{
  nm_free(cur.data);
  // Clearing cur makes empty() true again, so the next reserve() starts over at page index 0; the
  // page list keeps its capacity.
  cur = {nullptr, 0, 0};
  for (uint32_t i = 0; i < pageCount; i++)
    nm_free(pages[i].data);
  pageCount = 0;
}

void NameMapStringPool::startPage(uint32_t size, char *mem)
{
  // A fresh pool has nothing to archive, so its first page gets index 0. References contain the
  // page index, so archived pages must keep their order.
  if (cur.data || pageCount)
  {
    if (pageCount == pageCapacity)
    {
      uint32_t c = pageCapacity;
      uint32_t nc = c == 0 ? 4 : c < 256 ? c * 2 : c <= 8192 ? c + (c + 1) / 2 : c * 2;
      pages = (Page *)nm_realloc(pages, sizeof(Page) * nc);
      pageCapacity = nc;
    }
    pages[pageCount++] = cur;
  }
  cur.data = mem;
  cur.left = mem ? size : 0;
  cur.used = 0;
}

// Each doubling step uses up a page index, even when that size is too small. With a 256-byte
// current page and n = 1500, the 512 and 1024 steps leave empty records and the 2048-byte page
// becomes index 3.
void NameMapStringPool::reserve(uint32_t n)
{
  if (empty())
  {
    uint32_t s = ceil_log2(n);
    if (s < minPageShift)
      s = minPageShift;
    if (s > 31)
      abort(); // a single text of 2 GiB or more
    minPageShift = curPageShift = (uint8_t)s;
    // The shift may be raised only while the pool is empty, because existing references were built
    // with it. A first n of 20000 sets it to 15.
    if (maxPageShift < s)
      maxPageShift = (uint8_t)s;
    startPage(1u << s, (char *)nm_realloc(nullptr, (size_t)1 << s));
    return;
  }
  for (;;)
  {
    curPageShift = curPageShift + 1 < maxPageShift ? curPageShift + 1 : maxPageShift;
    if ((1u << curPageShift) >= n)
    {
      startPage(1u << curPageShift, (char *)nm_realloc(nullptr, (size_t)1 << curPageShift));
      return;
    }
    if (curPageShift == maxPageShift)
    {
      // An oversized text gets a page of exactly n bytes and starts at offset 0, so its reference
      // still fits the offset bits.
      startPage(n, (char *)nm_realloc(nullptr, n));
      return;
    }
    startPage(0, nullptr);
  }
}

uint32_t NameMapStringPool::append(const char *s, uint32_t len)
{
  uint32_t n = len + 1;
  if (cur.left < n)
    reserve(n);
  char *d = cur.data + cur.used;
  if (len)
    memcpy(d, s, len);
  d[len] = 0;
  // Computed after reserve(), which may have changed the page index. With one archived page, shift
  // 13 and 10 bytes used, ref is 8192 + 10 = 8202.
  uint32_t ref = (pageCount << maxPageShift) + cur.used;
  cur.used += n;
  cur.left -= n;
  return ref;
}

void NameMapStringPool::shrinkPageList()
{
  if (pageCount == 0)
  {
    nm_free(pages);
    pages = nullptr;
    pageCapacity = 0;
    return;
  }
  pages = (Page *)nm_realloc(pages, sizeof(Page) * pageCount);
  pageCapacity = pageCount;
}

size_t NameMapStringPool::memUsed() const
{
  size_t s = cur.left + cur.used + sizeof(Page) * pageCapacity;
  for (uint32_t i = 0; i < pageCount; i++)
    s += pages[i].left + pages[i].used;
  return s;
}

// ---- OAHashNameMap

OAHashNameMap::~OAHashNameMap()
{
  nm_free(nameRefs);
  if (slotHashes != &zeroWord)
    nm_free(slotHashes);
  nm_free(slotIds);
}

// Equal hashes do not prove equal names. The terminator must also sit at len, or "abc" would match
// a stored "abcd".
bool OAHashNameMap::textEquals(uint32_t id, const char *name, size_t len) const
{
  uint32_t ref = nameRefs[id];
  const char *s = strings.resolve(ref);
  // Stop at the stored terminator: never read past the text's page.
  if (strings.bytesLeftInPage(ref) > len)
    return memcmp(s, name, len) == 0 && s[len] == 0;
  for (size_t i = 0; i < len; i++)
    if (s[i] != name[i] || !s[i])
      return false;
  return s[len] == 0;
}

// The probe ends at the first empty slot, so the table must always keep one free.
int OAHashNameMap::getNameId(const char *name, size_t len, uint32_t hash) const
{
  for (uint32_t i = hash & hashMask;; i = (i + 1) & hashMask)
  {
    uint32_t h = slotHashes[i];
    if (!h)
      return -1;
    if (h == hash && textEquals(slotIds[i], name, len))
      return (int)slotIds[i];
  }
}

int OAHashNameMap::getNameId(const char *name) const { return name ? getNameId(name, strlen(name)) : -1; }

int OAHashNameMap::addNameId(const char *name) { return name ? addNameId(name, strlen(name)) : -1; }

int OAHashNameMap::addNameId(const char *name, size_t len, uint32_t hash)
{
  int id = getNameId(name, len, hash);
  if (id >= 0)
    return id;
  uint32_t ref = strings.append(name, (uint32_t)len);
  if (nameCnt == nameCapacity)
  {
    uint32_t c = nameCapacity;
    uint32_t nc = c == 0 ? 16 : c < 1024 ? c * 2 : c <= 32768 ? c + (c + 1) / 2 : c * 2;
    nameRefs = (uint32_t *)nm_realloc(nameRefs, sizeof(uint32_t) * nc);
    nameCapacity = nc;
  }
  id = (int)nameCnt;
  nameRefs[nameCnt++] = ref;
  // Grows before the slot is chosen, since the mask changes. With 8 slots the limit is 21 / 4 = 5,
  // so the sixth distinct name doubles the table; with no table, 0 >= 0 creates 4 slots.
  if (usedSlots >= (3 * hashMask) / 4)
  {
    uint32_t sz = 2 * (hashMask + 1);
    rehash(sz < 4 ? 4 : sz);
  }
  uint32_t i = hash & hashMask;
  while (slotHashes[i])
    i = (i + 1) & hashMask;
  slotHashes[i] = hash;
  slotIds[i] = (uint32_t)id;
  usedSlots++;
  return id;
}

int OAHashNameMap::appendName(const char *name, size_t len)
{
  uint32_t hash = DefaultOAHasher::hash(name, len);
  if (getNameId(name, len, hash) < 0)
    return addNameId(name, len, hash);
  // A repeated text gets its own copy and id but no slot, so lookups still find the earlier id and
  // usedSlots can stay below nameCnt.
  uint32_t ref = strings.append(name, (uint32_t)len);
  if (nameCnt == nameCapacity)
  {
    uint32_t c = nameCapacity;
    uint32_t nc = c == 0 ? 16 : c < 1024 ? c * 2 : c <= 32768 ? c + (c + 1) / 2 : c * 2;
    nameRefs = (uint32_t *)nm_realloc(nameRefs, sizeof(uint32_t) * nc);
    nameCapacity = nc;
  }
  nameRefs[nameCnt] = ref;
  return (int)nameCnt++;
}

// size must be a power of two, for the mask, and larger than usedSlots, or probing would not end.
void OAHashNameMap::rehash(uint32_t size)
{
  uint32_t *nh = (uint32_t *)nm_realloc(nullptr, sizeof(uint32_t) * size);
  memset(nh, 0, sizeof(uint32_t) * size);
  uint32_t *ni = (uint32_t *)nm_realloc(nullptr, sizeof(uint32_t) * size);
  uint32_t mask = size - 1;
  if (slotIds)
    for (uint32_t i = 0; i <= hashMask; i++)
      if (slotHashes[i])
      {
        uint32_t j = slotHashes[i] & mask;
        while (nh[j])
          j = (j + 1) & mask;
        nh[j] = slotHashes[i];
        ni[j] = slotIds[i];
      }
  if (slotHashes != &zeroWord)
    nm_free(slotHashes);
  nm_free(slotIds);
  slotHashes = nh;
  slotIds = ni;
  hashMask = mask;
}

void OAHashNameMap::shrinkToFit()
{
  // Five used slots give want = 6 and a table of 8; three give exactly 4, which still leaves one
  // free.
  uint32_t want = (4 * usedSlots) / 3, target = 4;
  while (target < want)
    target *= 2;
  if (target != hashSlotCount())
    rehash(target);
  if (nameCnt == 0)
  {
    nm_free(nameRefs);
    nameRefs = nullptr;
    nameCapacity = 0;
  }
  else
  {
    uint32_t c = nameCnt < 4 ? 4 : nameCnt;
    nameRefs = (uint32_t *)nm_realloc(nameRefs, sizeof(uint32_t) * c);
    nameCapacity = c;
  }
  strings.shrinkPageList();
}

// Keeps the table and the nameRefs capacity for refilling; ids start again at 0, and earlier name
// pointers become invalid.
void OAHashNameMap::reset()
{
  if (usedSlots)
    memset(slotHashes, 0, sizeof(uint32_t) * (hashMask + 1));
  usedSlots = 0;
  strings.freeAll();
  nameCnt = 0;
}

size_t OAHashNameMap::memUsed() const
{
  return sizeof(*this) + (hashMask ? (hashMask + 1) * 8 : 0) + nameCapacity * 4 + strings.memUsed();
}
