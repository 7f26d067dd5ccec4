#pragma once
// Streams over memory: growable output buffers and inputs over owned or borrowed bytes.

#include "engine2/ioSys/genIo.h"
#include <stdint.h>

struct IMemAlloc;

// Growable memory output buffer.
class DynamicMemGeneralSaveCB : public IBaseSave
{
public:
  // A null allocator makes a buffer that may not grow.
  DynamicMemGeneralSaveCB(IMemAlloc *allocator, int64_t initial_capacity = 0, int64_t growth_step = 0);
  ~DynamicMemGeneralSaveCB() override;
  DynamicMemGeneralSaveCB(const DynamicMemGeneralSaveCB &) = delete;
  DynamicMemGeneralSaveCB &operator=(const DynamicMemGeneralSaveCB &) = delete;

  void write(const void *data, int size) override;
  int tell() override;
  void seekTo(int position) override;
  void seekToEnd(int offset) override;
  const char *getStreamName() override { return "(mem)"; }
  void flush() override {}

  void resize(int64_t new_capacity);
  void setSize(int64_t size);
  // A copy of the data from the stream's allocator, or null when empty or
  // without an allocator.
  void *copyData();

  unsigned char *data() const { return dataPtr; }
  int64_t size() const { return dataSize; }
  int64_t capacity() const { return dataAvail; }
  IMemAlloc *allocator() const { return alloc; }

protected:
  unsigned char *dataPtr = nullptr;
  int64_t dataSize = 0;
  int64_t dataAvail = 0;
  int64_t step = 0;
  int64_t pos = 0;
  IMemAlloc *alloc = nullptr;
};

// Memory input stream over its own copy of the data (default allocator).
class MemGeneralLoadCB : public IBaseLoad
{
public:
  MemGeneralLoadCB(const void *data, int size);
  MemGeneralLoadCB(const char *text, int size) : MemGeneralLoadCB((const void *)text, size) {}
  ~MemGeneralLoadCB() override;
  MemGeneralLoadCB(const MemGeneralLoadCB &) = delete;
  MemGeneralLoadCB &operator=(const MemGeneralLoadCB &) = delete;

  void read(void *data, int size) override;
  int readPartial(void *data, int size) override;
  int tell() override;
  void seekTo(int position) override;
  void seekBy(int offset) override;
  const char *getStreamName() override { return "(mem)"; }
  int64_t getDataSize() override { return dataSizeV; }
  VromfsImage *sourceVromfs() override { return nullptr; }
  RomDataView romData() override { return {dataPtr, dataSizeV}; }

  int dataSize() const { return dataSizeV; }
  const unsigned char *getData() const { return dataPtr; }
  void resize(int new_size);
  void clear();
  void *copyData();

protected:
  unsigned char *dataPtr = nullptr;
  int dataSizeV = 0;
  int pos = 0;
};

// Memory input stream over borrowed bytes; never frees them.
class InPlaceMemLoadCB : public MemGeneralLoadCB
{
public:
  InPlaceMemLoadCB(const void *data, int size) : MemGeneralLoadCB((const void *)nullptr, 0)
  {
    dataPtr = (unsigned char *)data;
    dataSizeV = size;
  }
  ~InPlaceMemLoadCB() override { dataPtr = nullptr; }
};

// One page of a page chain: a 32-byte header followed by the data bytes, one
// block from the default allocator.
struct MemoryPage
{
  MemoryPage *next;
  int64_t capacity;
  int64_t offset;
  int64_t used;

  unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
  // A page with room for at least data_size bytes.
  static MemoryPage *create(int64_t data_size);
  static void freeChain(MemoryPage *head);
};
static_assert(sizeof(MemoryPage) == 32);

// Output into a chain of pages that are never moved; the chain can be handed to
// a MemoryLoadCB without copying.
class MemorySaveCB : public IBaseSave
{
public:
  MemorySaveCB();
  MemorySaveCB(MemoryPage *chain, bool owns);
  explicit MemorySaveCB(int first_page_size);
  ~MemorySaveCB() override;
  MemorySaveCB(const MemorySaveCB &) = delete;
  MemorySaveCB &operator=(const MemorySaveCB &) = delete;

  void write(const void *data, int size) override;
  int tell() override { return int(pos); }
  void seekTo(int position) override;
  void seekToEnd(int offset) override;
  const char *getStreamName() override { return "(mem)"; }
  void flush() override {}

  MemoryPage *takePages();
  void setPages(MemoryPage *chain, bool owns);
  void reset();
  void deleteAll();
  void setRange(int64_t minimum, int64_t maximum);
  void setPageSizes(int minimum, int maximum);

  MemoryPage *headPage() const { return head; }
  int64_t totalCapacity() const { return totalCap; }

protected:
  MemoryPage *head = nullptr;
  MemoryPage *cur = nullptr;
  int64_t rangeMin = 0;
  int64_t rangeMax = INT64_MAX;
  int64_t pos = 0;
  int64_t totalCap = 0;
  int minPageSize = 16384;
  int maxPageSize = 8388608;
  bool ownsPages = false;

  int64_t clampPos(int64_t p) const { return p < rangeMin ? rangeMin : (p > rangeMax ? rangeMax : p); }
  void grow(int64_t n);
  void moveTo(int64_t p);
  void closeBlocks();
  void recomputeCapacity();
};

// Input over a page chain made by MemorySaveCB.
class MemoryLoadCB : public IBaseLoad
{
public:
  MemoryLoadCB() = default;
  MemoryLoadCB(MemoryPage *chain, bool owns);
  ~MemoryLoadCB() override;
  MemoryLoadCB(const MemoryLoadCB &) = delete;
  MemoryLoadCB &operator=(const MemoryLoadCB &) = delete;

  void read(void *data, int size) override;
  int readPartial(void *data, int size) override;
  int tell() override { return int(pos); }
  void seekTo(int position) override;
  void seekBy(int offset) override;
  const char *getStreamName() override { return "(mem)"; }
  int64_t getDataSize() override { return dataSize; }
  RomDataView romData() override { return {}; }

  void rewind();
  MemoryPage *releasePages();
  void freePages();
  void setPages(MemoryPage *chain, bool owns);

protected:
  MemoryPage *head = nullptr;
  MemoryPage *cur = nullptr;
  int64_t pos = 0;
  int64_t dataSize = -1;
  bool ownsPages = false;

  void moveTo(int64_t p);
};
