// Memory streams: growable output, reads over owned or borrowed memory.
#include "engine2/ioSys/memIo.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"

#include <string.h>

// --- DynamicMemGeneralSaveCB ---

DynamicMemGeneralSaveCB::DynamicMemGeneralSaveCB(IMemAlloc *a, int64_t initial_capacity, int64_t growth_step) :
  step(growth_step), alloc(a)
{
  // Allocates up front only when allocator, capacity and step are all given; otherwise the first
  // write that needs room does it.
  if (a && initial_capacity && growth_step)
    resize(initial_capacity);
}

DynamicMemGeneralSaveCB::~DynamicMemGeneralSaveCB()
{
  // Without an allocator the buffer is not this object's to free.
  if (alloc && dataPtr)
    alloc->deallocate(dataPtr);
  dataPtr = nullptr;
}

void DynamicMemGeneralSaveCB::resize(int64_t n)
{
  // Rounds up to whole steps: with a step of 4096, a request for 5000 bytes becomes 8192.
  if (step > 0)
    n = (n + step - 1) / step * step;
  // Without an allocator the buffer is fixed: zero empties the data but keeps the memory, a size
  // above the capacity throws, and anything else changes nothing.
  if (!alloc)
  {
    if (n == 0)
    {
      dataSize = 0;
      pos = 0;
    }
    else if (n > dataAvail)
    {
      logerr("%s: cannot resize from data_avail=%d to %d due to realloc prohibited", "resize", dataAvail, n);
      throw SaveException("cannot enlarge dest data size", tell());
    }
    return;
  }
  if (n == 0)
  {
    if (dataPtr)
      alloc->deallocate(dataPtr);
    dataPtr = nullptr;
    dataSize = dataAvail = pos = 0;
    return;
  }
  if (n == dataAvail)
    return;
  // Growing in place is tried first to avoid a copy. Otherwise the buffer may move, so pointers
  // into it must not be kept across a resize.
  if (!dataPtr || !alloc->resizeInPlace(dataPtr, size_t(n)))
    dataPtr = (unsigned char *)alloc->reallocate(dataPtr, size_t(n));
  dataAvail = n;
  // After shrinking, the data size and then the position are pulled back, keeping pos <= dataSize
  // <= dataAvail.
  if (dataSize > n)
    dataSize = n;
  if (pos > dataSize)
    pos = dataSize;
}

void DynamicMemGeneralSaveCB::write(const void *data, int len)
{
  if (!data || len <= 0)
    return;
  if (pos + len > dataAvail)
    resize(pos + len);
  memcpy(dataPtr + pos, data, len);
  pos += len;
  // Overwriting earlier data leaves the size alone; it grows only when the position passes the old
  // end.
  if (pos > dataSize)
    dataSize = pos;
}

int DynamicMemGeneralSaveCB::tell()
{
  if (pos < 0 || pos > dataSize)
    throw SaveException("invalid curptr", 0);
  return int(pos);
}

void DynamicMemGeneralSaveCB::seekTo(int p)
{
  // The end itself is a valid position, for appending; anything past it is refused.
  if (p < 0 || p > dataSize)
    throw SaveException("seek pos out of range", tell());
  pos = p;
}

void DynamicMemGeneralSaveCB::seekToEnd(int offset)
{
  if (offset > 0 || dataSize + offset < 0)
    throw SaveException("seek pos out of range", tell());
  // With 100 bytes of data, an offset of -30 gives position 70.
  pos = dataSize + offset;
}

void DynamicMemGeneralSaveCB::setSize(int64_t n)
{
  if (n < 0)
    throw SaveException("size out of range", int(n));
  if (n > dataAvail)
    resize(n);
  if (pos > n)
    pos = n;
  dataSize = n;
}

// The copy belongs to the caller and must be freed through the same allocator. Null means there is
// no data or no allocator to copy with.
void *DynamicMemGeneralSaveCB::copyData()
{
  if (dataSize == 0 || !alloc)
    return nullptr;
  void *p = alloc->allocate(size_t(dataSize));
  memcpy(p, dataPtr, size_t(dataSize));
  return p;
}

// --- MemGeneralLoadCB ---

MemGeneralLoadCB::MemGeneralLoadCB(const void *data, int size)
{
  // An empty stream keeps a size of zero, which the other methods take to mean that no memory is
  // owned.
  if (size <= 0)
    return;
  dataPtr = (unsigned char *)default_allocator->allocate(size_t(size));
  // Null data with a positive size gives a zero-filled stream of that size.
  if (data)
    memcpy(dataPtr, data, size_t(size));
  else
    memset(dataPtr, 0, size_t(size));
  dataSizeV = size;
}

MemGeneralLoadCB::~MemGeneralLoadCB()
{
  if (dataPtr && dataSizeV)
    default_allocator->deallocate(dataPtr);
  dataPtr = nullptr;
}

void MemGeneralLoadCB::read(void *buf, int len)
{
  if (!buf || len <= 0)
    return;
  // All or nothing: a read past the end throws before copying or moving. The sum is 64-bit so that
  // a large length cannot overflow int.
  if (int64_t(pos) + len > dataSizeV)
    throw LoadException("read error", tell());
  memcpy(buf, dataPtr + pos, size_t(len));
  pos += len;
}

int MemGeneralLoadCB::readPartial(void *buf, int len)
{
  if (!buf || len <= 0)
    return 0;
  int n = dataSizeV - pos;
  if (n > len)
    n = len;
  if (n <= 0)
    return 0;
  memcpy(buf, dataPtr + pos, size_t(n));
  pos += n;
  return n;
}

int MemGeneralLoadCB::tell()
{
  if (pos < 0 || pos > dataSizeV)
    throw LoadException("invalid curptr", 0);
  return pos;
}

void MemGeneralLoadCB::seekTo(int p)
{
  if (p < 0 || p > dataSizeV)
    throw LoadException("seek ofs out of range", tell());
  pos = p;
}

void MemGeneralLoadCB::seekBy(int d)
{
  // Added in 64 bits, so an extreme offset fails the range check instead of wrapping around.
  int64_t p = int64_t(pos) + d;
  if (p < 0 || p > dataSizeV)
    throw LoadException("seek ofs out of range", tell());
  pos = int(p);
}

void MemGeneralLoadCB::resize(int n)
{
  if (n <= 0)
  {
    if (dataPtr && dataSizeV)
      default_allocator->deallocate(dataPtr);
    dataPtr = nullptr;
    dataSizeV = 0;
    pos = 0;
    return;
  }
  if (!dataSizeV)
    dataPtr = nullptr; // nothing owned yet
  dataPtr = (unsigned char *)default_allocator->reallocate(dataPtr, size_t(n));
  dataSizeV = n;
  if (pos > n)
    pos = n;
}

void MemGeneralLoadCB::clear()
{
  if (dataPtr && dataSizeV)
    default_allocator->deallocate(dataPtr);
  dataPtr = nullptr;
  dataSizeV = 0;
  pos = 0;
}

void *MemGeneralLoadCB::copyData()
{
  if (dataSizeV <= 0)
    return nullptr;
  void *p = default_allocator->allocate(size_t(dataSizeV));
  memcpy(p, dataPtr, size_t(dataSizeV));
  return p;
}

// --- page chain ---

MemoryPage *MemoryPage::create(int64_t data_size)
{
  // Header and data share one allocation, so freeing the page frees its data as well.
  void *block = default_allocator->allocate(sizeof(MemoryPage) + size_t(data_size));
  MemoryPage *p = (MemoryPage *)block;
  p->next = nullptr;
  // Any slack the allocator gave becomes usable: a block 100 bytes larger than asked for adds 100
  // to the capacity.
  p->capacity = int64_t(default_allocator->blockSize(block)) - int64_t(sizeof(MemoryPage));
  if (p->capacity < data_size)
    p->capacity = data_size;
  p->offset = 0;
  p->used = 0;
  return p;
}

void MemoryPage::freeChain(MemoryPage *head)
{
  while (head)
  {
    // The link has to be read before the page holding it is freed.
    MemoryPage *n = head->next;
    default_allocator->deallocate(head);
    head = n;
  }
}

// Counts up to the first page with nothing used; pages behind it do not count, matching where
// MemoryLoadCB stops reading.
static int64_t page_chain_data_size(MemoryPage *head)
{
  int64_t sz = 0;
  for (MemoryPage *p = head; p && p->used > 0; p = p->next)
    sz += p->used;
  return sz;
}

// --- MemorySaveCB ---

MemorySaveCB::MemorySaveCB() {}

MemorySaveCB::MemorySaveCB(MemoryPage *chain, bool owns) : head(chain), cur(chain), ownsPages(owns) { recomputeCapacity(); }

MemorySaveCB::MemorySaveCB(int first_page_size) : ownsPages(true)
{
  head = cur = MemoryPage::create(first_page_size > 0 ? first_page_size : 0);
  recomputeCapacity();
}

MemorySaveCB::~MemorySaveCB()
{
  if (ownsPages)
    MemoryPage::freeChain(head);
  head = cur = nullptr;
}

void MemorySaveCB::recomputeCapacity()
{
  totalCap = 0;
  for (MemoryPage *p = head; p; p = p->next)
    totalCap += p->capacity;
}

// Appends pages until the total capacity reaches N. The callers set pos beforehand, because it
// decides which unwritten bytes are zeroed.
void MemorySaveCB::grow(int64_t n)
{
  MemoryPage *last = head;
  while (last && last->next)
    last = last->next;
  while (totalCap < n)
  {
    if (last)
    {
      // bytes below the position that were never written read back as zeros
      int64_t gap_end = pos - last->offset;
      if (gap_end > last->capacity)
        gap_end = last->capacity;
      if (gap_end > last->used)
        memset(last->data() + last->used, 0, size_t(gap_end - last->used));
      // A page that gets a successor has to count as full, since readers go on to the next page
      // only after the used bytes of this one.
      last->used = last->capacity;
    }
    // Each page is held between the two page sizes. With the limits set by reset, 20000000 bytes
    // from nothing need two pages of 8388608 and one of 3222784, if the allocator adds no slack.
    int64_t want = n - totalCap;
    if (want < minPageSize)
      want = minPageSize;
    if (want > maxPageSize)
      want = maxPageSize;
    MemoryPage *p = MemoryPage::create(want);
    p->offset = last ? last->offset + last->capacity : 0;
    if (last)
      last->next = p;
    else
      head = cur = p;
    totalCap += p->capacity;
    last = p;
  }
  if (!cur)
    moveTo(clampPos(pos));
}

// The list links forward only, so the search starts at the current page when P is not before it,
// else at the head. A position past the end settles on the last page.
void MemorySaveCB::moveTo(int64_t p)
{
  MemoryPage *page = (cur && p >= cur->offset) ? cur : head;
  while (page && !(p < page->offset + page->capacity) && page->next)
    page = page->next;
  cur = page;
}

void MemorySaveCB::seekTo(int p_in)
{
  int64_t p = clampPos(p_in);
  // Must be stored before grow, which zeroes the skipped bytes up to pos.
  pos = p;
  if (totalCap < p)
    grow(p);
  moveTo(p);
}

void MemorySaveCB::seekToEnd(int offset)
{
  // The end is counted in bytes used, not in page capacity.
  int64_t end = page_chain_data_size(head);
  int64_t p = clampPos(end + offset);
  pos = p;
  if (totalCap < p)
    grow(p);
  moveTo(p);
}

void MemorySaveCB::write(const void *data, int len)
{
  if (!data || len <= 0)
    return;
  int64_t count = len;
  if (pos >= rangeMax)
    return;
  // Data beyond rangeMax is dropped without an exception: at position 990 with a limit of 1000, 10
  // of 50 bytes are written. Comparing with the difference avoids overflow when the limit is
  // INT64_MAX.
  if (count > rangeMax - pos)
    count = rangeMax - pos;
  if (pos + count > totalCap)
    grow(pos + count);
  // A position exactly at the page's end is accepted here; the loop below steps to the next page.
  if (!cur || pos < cur->offset || pos > cur->offset + cur->capacity)
    moveTo(pos);
  const unsigned char *src = (const unsigned char *)data;
  while (count > 0 && cur)
  {
    int64_t off = pos - cur->offset;
    if (off >= cur->capacity)
    {
      cur = cur->next;
      continue;
    }
    if (off > cur->used)
      memset(cur->data() + cur->used, 0, size_t(off - cur->used)); // seek gap
    int64_t n = cur->capacity - off;
    if (n > count)
      n = count;
    memcpy(cur->data() + off, src, size_t(n));
    src += n;
    count -= n;
    pos += n;
    if (off + n > cur->used)
      cur->used = off + n;
    // When the last page is filled there is no next one: cur stays at its end, and the following
    // write grows the chain first.
    if (off + n == cur->capacity && cur->next)
      cur = cur->next;
  }
}

void MemorySaveCB::closeBlocks()
{
  // Relies on endBlock removing one entry per call.
  while (blocks.count)
    endBlock(0);
}

MemoryPage *MemorySaveCB::takePages()
{
  // Blocks are ended while the pages are still attached; afterwards there would be nothing to
  // write to.
  closeBlocks();
  MemoryPage *h = head;
  head = cur = nullptr;
  // The caller now holds the chain, so the destructor must not free it.
  ownsPages = false;
  totalCap = 0;
  pos = 0;
  return h;
}

void MemorySaveCB::setPages(MemoryPage *chain, bool owns)
{
  closeBlocks();
  if (ownsPages)
    MemoryPage::freeChain(head);
  head = cur = chain;
  ownsPages = owns;
  pos = 0;
  recomputeCapacity();
}

// Returns to the start with default limits but keeps the pages and their used counts, so the
// earlier content remains until overwritten.
void MemorySaveCB::reset()
{
  pos = 0;
  cur = head;
  rangeMin = 0;
  rangeMax = INT64_MAX;
  minPageSize = 16384;
  maxPageSize = 8388608;
  recomputeCapacity();
}

void MemorySaveCB::deleteAll()
{
  if (ownsPages)
    MemoryPage::freeChain(head);
  head = cur = nullptr;
  ownsPages = false;
  totalCap = 0;
  pos = 0;
  // The open blocks are dropped rather than ended, because their data is already gone.
  blocks.release();
}

void MemorySaveCB::setRange(int64_t minimum, int64_t maximum)
{
  rangeMin = minimum;
  rangeMax = maximum;
  // The position is fitted to the new limits at once, which may need more pages if it moves
  // forward.
  int64_t p = clampPos(pos);
  pos = p;
  if (totalCap < p)
    grow(p);
  moveTo(p);
}

void MemorySaveCB::setPageSizes(int minimum, int maximum)
{
  minPageSize = minimum;
  maxPageSize = maximum;
}

// --- MemoryLoadCB ---

MemoryLoadCB::MemoryLoadCB(MemoryPage *chain, bool owns) :
  head(chain), cur(chain), dataSize(page_chain_data_size(chain)), ownsPages(owns)
{}

MemoryLoadCB::~MemoryLoadCB() { freePages(); }

// Returns the number of bytes really read and zeroes the rest of the buffer: asking for 10 with 6
// left gives 6 bytes, then 4 zeros.
int MemoryLoadCB::readPartial(void *buf, int len)
{
  if (!buf || len <= 0)
    return 0;
  int64_t n = len;
  if (blocks.count)
  {
    // An open block limits the read, so it cannot run into the data that follows; a negative rest
    // counts as nothing left.
    int rest = blockRest();
    if (rest < n)
      n = rest < 0 ? 0 : rest;
  }
  unsigned char *dst = (unsigned char *)buf;
  int64_t copied = 0;
  while (copied < n && cur)
  {
    int64_t off = pos - cur->offset;
    int64_t avail = cur->used - off;
    if (avail <= 0)
    {
      // An empty page ends the data even if more pages are linked behind it.
      if (!cur->next || cur->next->used <= 0)
        break;
      cur = cur->next;
      pos = cur->offset;
      continue;
    }
    int64_t take = n - copied < avail ? n - copied : avail;
    memcpy(dst + copied, cur->data() + off, size_t(take));
    copied += take;
    pos += take;
    // Moves on as soon as a page is used up, so the position already names the next byte to read.
    if (take == avail && cur->next && cur->next->used > 0)
    {
      cur = cur->next;
      pos = cur->offset;
    }
  }
  if (copied < len)
    memset(dst + copied, 0, size_t(len - copied));
  return int(copied);
}

void MemoryLoadCB::read(void *buf, int len)
{
  if (len <= 0)
    return;
  // On a short read the bytes that were available are already in the buffer and the position has
  // advanced when the exception is thrown.
  int got = readPartial(buf, len);
  if (got < len)
    throw LoadException("read error", int(pos));
}

// Clamps to the data instead of failing: a negative position becomes 0 and one past the end
// becomes the end. seekTo passes that on silently, while seekBy checks for it.
void MemoryLoadCB::moveTo(int64_t p)
{
  if (p < 0)
    p = 0;
  if (!head)
  {
    pos = 0;
    return;
  }
  MemoryPage *page = (cur && p >= cur->offset) ? cur : head;
  for (;;)
  {
    if (p < page->offset + page->used)
      break;
    if (!page->next || page->next->used <= 0)
    {
      if (p > page->offset + page->used)
        p = page->offset + (page->used > 0 ? page->used : 0);
      break;
    }
    page = page->next;
  }
  cur = page;
  pos = p;
}

void MemoryLoadCB::seekTo(int p) { moveTo(p); }

void MemoryLoadCB::seekBy(int d)
{
  int64_t old = pos;
  int64_t target = pos + d;
  moveTo(target);
  // A difference means moveTo clamped the target. The exception carries the old position, but the
  // stream stays at the clamped one.
  if (pos != target)
    throw LoadException("seek error", int(old));
}

void MemoryLoadCB::rewind()
{
  pos = 0;
  cur = head;
}

// Hands the chain to the caller without freeing it; the stream is left empty, with a data size of
// -1.
MemoryPage *MemoryLoadCB::releasePages()
{
  MemoryPage *h = head;
  head = cur = nullptr;
  ownsPages = false;
  dataSize = -1;
  pos = 0;
  return h;
}

void MemoryLoadCB::freePages()
{
  // A borrowed chain is only forgotten, leaving its pages to their owner.
  if (ownsPages)
    MemoryPage::freeChain(head);
  head = cur = nullptr;
  ownsPages = false;
  dataSize = -1;
  pos = 0;
}

void MemoryLoadCB::setPages(MemoryPage *chain, bool owns)
{
  freePages();
  head = cur = chain;
  ownsPages = owns;
  dataSize = page_chain_data_size(chain);
  pos = 0;
}
