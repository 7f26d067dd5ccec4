#include "engine2/memory/memAlloc.h"
#include "lorrow/sqmem.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqvm.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace
{
struct Ctx
{
  SQAllocContext *ctx = nullptr;
  Ctx() { sq_vm_createallocctx(&ctx); }
  ~Ctx() { sq_vm_destroyallocctx(&ctx); }
};

SQUnsignedInteger g_cbCalls = 0;
SQUnsignedInteger32 g_cbSize = 0;
void bigCb(SQUnsignedInteger32 size, SQVM *) { g_cbCalls++, g_cbSize = size; }
} // namespace

TEST(SqAllocator, SizeClassBoundaries)
{
  Ctx c;
  struct Case
  {
    SQUnsignedInteger size;
    SQInteger cls;
  } cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {64, 8}, {328, 41}, {329, -1}, {100000, -1}};
  for (const Case &k : cases)
  {
    void *p = sq_vm_malloc(c.ctx, k.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sq_vm_findblockclass(c.ctx, p), k.cls) << k.size;
    memset(p, 0xAB, k.size);
    sq_vm_free(c.ctx, p, k.size);
  }
  SQAllocClassStats st;
  ASSERT_TRUE(sq_vm_getclassstats(c.ctx, 0, &st));
  EXPECT_EQ(st.elementSize, 4u);
  ASSERT_TRUE(sq_vm_getclassstats(c.ctx, 41, &st));
  EXPECT_EQ(st.elementSize, 328u);
}

TEST(SqAllocator, ReallocKeepsBlockWithinClassAndMovesAcrossClasses)
{
  Ctx c;
  char *p = static_cast<char *>(sq_vm_malloc(c.ctx, 20));
  for (int i = 0; i < 20; i++)
    p[i] = char(i + 1);
  EXPECT_EQ(sq_vm_realloc(c.ctx, p, 20, 24), p);
  char *q = static_cast<char *>(sq_vm_realloc(c.ctx, p, 24, 25));
  EXPECT_NE(q, p);
  EXPECT_EQ(sq_vm_findblockclass(c.ctx, q), 4);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(q[i], char(i + 1));
  // small to big and back keeps the bytes too
  char *big = static_cast<char *>(sq_vm_realloc(c.ctx, q, 25, 4000));
  EXPECT_EQ(sq_vm_findblockclass(c.ctx, big), -1);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(big[i], char(i + 1));
  char *back = static_cast<char *>(sq_vm_realloc(c.ctx, big, 4000, 16));
  EXPECT_EQ(sq_vm_findblockclass(c.ctx, back), 2);
  EXPECT_EQ(back[15], char(16));
  sq_vm_free(c.ctx, back, 16);
}

TEST(SqAllocator, ReallocOfNullAllocates)
{
  Ctx c;
  void *p = sq_vm_realloc(c.ctx, nullptr, 0, 3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(sq_vm_findblockclass(c.ctx, p), 1);
  sq_vm_free(c.ctx, p, 3);
}

TEST(SqAllocator, PagesGrowAndEmptyPagesGoBack)
{
  Ctx c;
  // class 2 (16 bytes): first page 16 elements, then 32
  void *blocks[48];
  for (int i = 0; i < 48; i++)
    blocks[i] = sq_vm_malloc(c.ctx, 16);
  SQAllocClassStats st;
  sq_vm_getclassstats(c.ctx, 2, &st);
  EXPECT_EQ(st.livePages, 2u);
  EXPECT_EQ(st.capacityElements, 48u);
  EXPECT_EQ(st.page0Capacity, 32u);
  // free the whole second (32-element) page: one page of 16 remains
  for (int i = 16; i < 48; i++)
    sq_vm_free(c.ctx, blocks[i], 16);
  sq_vm_getclassstats(c.ctx, 2, &st);
  EXPECT_EQ(st.livePages, 1u);
  EXPECT_EQ(st.usedElements, 16u);
  // the full remaining page forces a new page of twice its capacity
  void *extra = sq_vm_malloc(c.ctx, 16);
  sq_vm_getclassstats(c.ctx, 2, &st);
  EXPECT_EQ(st.livePages, 2u);
  EXPECT_EQ(st.page0Capacity, 32u);
  sq_vm_free(c.ctx, extra, 16);
  for (int i = 0; i < 16; i++)
    sq_vm_free(c.ctx, blocks[i], 16);
  sq_vm_getclassstats(c.ctx, 2, &st);
  EXPECT_EQ(st.livePages, 0u);
  // with no page left the first page size applies again; classes 8..11 start at 512
  void *p = sq_vm_malloc(c.ctx, 16);
  sq_vm_getclassstats(c.ctx, 2, &st);
  EXPECT_EQ(st.page0Capacity, 16u);
  void *q = sq_vm_malloc(c.ctx, 64);
  sq_vm_getclassstats(c.ctx, 8, &st);
  EXPECT_EQ(st.page0Capacity, 512u);
  sq_vm_free(c.ctx, p, 16);
  sq_vm_free(c.ctx, q, 64);
}

TEST(SqAllocator, ForeignBlocksAreIgnoredOnFree)
{
  Ctx c;
  void *p = sq_vm_malloc(c.ctx, 16);
  int onStack = 0;
  sq_vm_free(c.ctx, &onStack, 16); // no page holds it
  SQAllocClassStats st;
  sq_vm_getclassstats(c.ctx, 2, &st);
  EXPECT_EQ(st.usedElements, 1u);
  sq_vm_free(c.ctx, p, 16);
}

TEST(SqAllocator, OutstandingCounterFollowsEveryPath)
{
  Ctx c;
  SQInt32 before = sq_vm_outstanding_bytes();
  void *a = sq_vm_malloc(c.ctx, 100);
  void *b = sq_vm_malloc(c.ctx, 1000);
  EXPECT_EQ(sq_vm_outstanding_bytes() - before, 1100);
  a = sq_vm_realloc(c.ctx, a, 100, 500);
  EXPECT_EQ(sq_vm_outstanding_bytes() - before, 1500);
  sq_vm_free(c.ctx, a, 500);
  sq_vm_free(c.ctx, b, 1000);
  EXPECT_EQ(sq_vm_outstanding_bytes(), before);
}

TEST(SqAllocator, BigAllocationCallbackAtThreshold)
{
  Ctx c;
  SQVM *fakeVm = reinterpret_cast<SQVM *>(&c);
  g_cbCalls = 0;
  sq_vm_setbigalloccallback(bigCb, 8388608);
  void *p = sq_vm_malloc(c.ctx, 8388608);
  EXPECT_EQ(g_cbCalls, 0u) << "no owning VM recorded yet";
  sq_vm_free(c.ctx, p, 8388608);
  sq_vm_setallocctxvm(c.ctx, fakeVm);
  p = sq_vm_malloc(c.ctx, 8388607);
  EXPECT_EQ(g_cbCalls, 0u);
  sq_vm_free(c.ctx, p, 8388607);
  p = sq_vm_malloc(c.ctx, 8388608);
  EXPECT_EQ(g_cbCalls, 1u);
  EXPECT_EQ(g_cbSize, 8388608u);
  sq_vm_free(c.ctx, p, 8388608);
  EXPECT_EQ(g_cbCalls, 1u) << "frees never call back";
  EXPECT_EQ(sq_vm_setbigallocthreshold(100), 8388608);
  EXPECT_EQ(sq_vm_setbigallocthreshold(8388608), 100);
  sq_vm_setbigalloccallback(nullptr, 8388608);
}

TEST(SqAllocator, NullContextUsesEngineAllocator)
{
  void *p = sq_vm_malloc(nullptr, 16);
  ASSERT_NE(p, nullptr);
  p = sq_vm_realloc(nullptr, p, 16, 24);
  sq_vm_free(nullptr, p, 24);
  SQAllocContext *none = nullptr;
  sq_vm_destroyallocctx(&none);
  sq_vm_free(nullptr, nullptr, 8);
}

TEST(SqAllocator, EmptiedPageIsKeptAsSpareAndFreedBlocksComeBackFirst)
{
  Ctx c;
  // A size class whose only block comes and goes keeps its page: the same memory comes back.
  void *p = sq_vm_malloc(c.ctx, 16);
  sq_vm_free(c.ctx, p, 16);
  SQAllocClassStats st;
  sq_vm_getclassstats(c.ctx, 2, &st);
  EXPECT_EQ(st.livePages, 0u) << "the spare is not a live page";
  EXPECT_EQ(sq_vm_findblockclass(c.ctx, p), -1);
  void *q = sq_vm_malloc(c.ctx, 16);
  EXPECT_EQ(q, p);
  // Fresh elements are handed out in order; a freed one is reused before the untouched rest.
  void *blocks[15];
  for (void *&b : blocks)
    b = sq_vm_malloc(c.ctx, 16);
  for (int i = 0; i < 15; i++)
    EXPECT_EQ(static_cast<char *>(blocks[i]), static_cast<char *>(q) + 16 * (i + 1));
  sq_vm_free(c.ctx, blocks[3], 16);
  EXPECT_EQ(sq_vm_malloc(c.ctx, 16), blocks[3]);
  sq_vm_getclassstats(c.ctx, 2, &st);
  EXPECT_EQ(st.usedElements, 16u);
  EXPECT_EQ(st.livePages, 1u);
  for (void *b : blocks)
    sq_vm_free(c.ctx, b, 16);
  sq_vm_free(c.ctx, q, 16);
}

TEST(SqAllocator, ALargerSparePageIsTakenBackWhenNoPageIsLive)
{
  Ctx c;
  // 48 blocks of 16 bytes fill a page of 16 and one of 32; the larger page empties last and is the spare.
  void *blocks[48];
  for (void *&b : blocks)
    b = sq_vm_malloc(c.ctx, 16);
  for (int i = 0; i < 16; i++)
    sq_vm_free(c.ctx, blocks[i], 16);
  char *larger = static_cast<char *>(blocks[16]);
  for (int i = 16; i < 48; i++)
    sq_vm_free(c.ctx, blocks[i], 16);
  SQAllocClassStats st;
  sq_vm_getclassstats(c.ctx, 2, &st);
  EXPECT_EQ(st.livePages, 0u);
  char *p = static_cast<char *>(sq_vm_malloc(c.ctx, 16));
  EXPECT_EQ(p, larger) << "the spare's memory comes back";
  sq_vm_getclassstats(c.ctx, 2, &st);
  EXPECT_EQ(st.livePages, 1u);
  EXPECT_EQ(st.page0Capacity, 32u);
  EXPECT_EQ(st.usedElements, 1u);
  // its elements are handed out afresh, in order
  EXPECT_EQ(static_cast<char *>(sq_vm_malloc(c.ctx, 16)), p + 16);
  sq_vm_free(c.ctx, p + 16, 16);
  sq_vm_free(c.ctx, p, 16);
  sq_vm_getclassstats(c.ctx, 2, &st);
  EXPECT_EQ(st.livePages, 0u);
}

TEST(SqAllocator, FreedBigBlocksAreReusedWithinABound)
{
  Ctx c;
  // A freed big block serves the next request of its size step; a different step gets other memory.
  void *a = sq_vm_malloc(c.ctx, 5000);
  sq_vm_free(c.ctx, a, 5000);
  EXPECT_GE(sq_vm_retainedbytes(c.ctx), 5000u);
  void *b = sq_vm_malloc(c.ctx, 4900);
  EXPECT_EQ(b, a) << "4900 and 5000 bytes round to the same step";
  memset(b, 1, 4900);
  void *d = sq_vm_malloc(c.ctx, 9000);
  EXPECT_NE(d, a);
  sq_vm_free(c.ctx, d, 9000);
  // Growing a block within its step keeps it.
  EXPECT_EQ(sq_vm_realloc(c.ctx, b, 4900, 5100), b);
  sq_vm_free(c.ctx, b, 5100);

  // Far more freed memory than the bound: what is kept stays within it.
  std::vector<void *> blocks;
  for (int i = 0; i < 200; i++)
    blocks.push_back(sq_vm_malloc(c.ctx, SQUnsignedInteger(1) << 20));
  for (void *p : blocks)
    sq_vm_free(c.ctx, p, SQUnsignedInteger(1) << 20);
  EXPECT_LE(sq_vm_retainedbytes(c.ctx), SQ_ALLOC_CACHE_LIMIT);
  EXPECT_GE(sq_vm_retainedbytes(c.ctx), SQ_ALLOC_CACHE_LIMIT - (SQUnsignedInteger(1) << 20));
  sq_vm_trimallocctx(c.ctx);
  EXPECT_EQ(sq_vm_retainedbytes(c.ctx), 0u);
  // Kept memory left at destruction goes back too (the leak checker of the sanitizer build sees it).
  sq_vm_free(c.ctx, sq_vm_malloc(c.ctx, 100000), 100000);
}

TEST(SqAllocator, EmptiedPagesAreKeptAndTrimmed)
{
  Ctx c;
  // Enough 64-byte blocks for several pages; all freed, the pages stay as kept memory until trimmed.
  std::vector<void *> blocks;
  for (int i = 0; i < 5000; i++)
    blocks.push_back(sq_vm_malloc(c.ctx, 64));
  for (void *p : blocks)
    sq_vm_free(c.ctx, p, 64);
  SQAllocClassStats st;
  sq_vm_getclassstats(c.ctx, 8, &st);
  EXPECT_EQ(st.livePages, 0u);
  EXPECT_GE(sq_vm_retainedbytes(c.ctx), 5000u * 64u);
  sq_vm_trimallocctx(c.ctx);
  EXPECT_EQ(sq_vm_retainedbytes(c.ctx), 0u);
}

TEST(SqAllocator, ScriptThatBuildsAndDropsAGibibyteOfTablesKeepsABoundedPool)
{
  SQVM *v = sq_open(1024);
  ASSERT_NE(v, nullptr);
  SQAllocContext *ctx = v->_ss->_alloc;
  // Every big allocation is counted, to show the script really went through that much memory.
  static SQUnsignedInteger bigBytes;
  bigBytes = 0;
  sq_vm_setbigalloccallback([](SQUnsignedInteger32 size, SQVM *) { bigBytes += size; }, 329);
  const char *src = "local sizes = [1000, 30000, 100000, 5000, 60000]\n"
                    "local proto = sizes.map(function(n) { local t = {}; for (local i = 0; i < n; i++) t[i] <- i; return t })\n"
                    "local total = 0\n"
                    "for (local round = 0; round < 110; round++) {\n"
                    "  local n = sizes[round % sizes.len()]\n"
                    "  local t = {}\n"
                    "  for (local i = 0; i < n / 10; i++) t[\"k\" + i] <- i\n"
                    "  foreach (p in proto) { local c = clone p; total += c.len() }\n"
                    "  local small = []\n"
                    "  for (local i = 0; i < 3000; i++) small.append({a = i, b = round})\n"
                    "  total += t.len() + small.len()\n"
                    "}\n"
                    "return total\n";
  ASSERT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(v, src, SQInteger(strlen(src)), "pool.nut", SQFalse)));
  sq_pushroottable(v);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_call(v, 1, SQTrue, SQFalse)));
  SQInteger total = 0;
  sq_getinteger(v, -1, &total);
  EXPECT_EQ(total, 110 * (196000 + 3000) + 22 * (100 + 3000 + 10000 + 500 + 6000));
  sq_pop(v, 2);
  sq_vm_setbigalloccallback(nullptr, 8388608);
  EXPECT_GE(bigBytes, SQUnsignedInteger(1) << 30);
  EXPECT_LE(sq_vm_retainedbytes(ctx), SQUnsignedInteger(64) << 20);
  EXPECT_GT(sq_vm_retainedbytes(ctx), SQUnsignedInteger(1) << 20) << "the pool keeps memory between rounds";
  sq_collectgarbage(v);
  EXPECT_LT(sq_vm_retainedbytes(ctx), SQUnsignedInteger(1) << 20) << "collecting gives the kept memory back";
  sq_close(v);
}

namespace
{
// A script allocator with a byte limit: tryAllocate refuses past it, allocate counts each overrun.
struct CappedAlloc final : IMemAlloc
{
  IMemAlloc *inner;
  size_t cap, held = 0, overruns = 0;
  CappedAlloc(IMemAlloc *a, size_t c) : inner(a), cap(c) {}
  void *take(void *p)
  {
    held += inner->blockSize(p);
    return p;
  }
  void release() override {}
  bool isUnused() override { return held == 0; }
  size_t blockSize(void *p) override { return inner->blockSize(p); }
  void *allocate(size_t sz) override
  {
    if (held + sz > cap)
      overruns++;
    return take(inner->allocate(sz));
  }
  void *tryAllocate(size_t sz) override { return held + sz > cap ? nullptr : take(inner->allocate(sz)); }
  void *allocateAligned(size_t sz, size_t al) override { return take(inner->allocateAligned(sz, al)); }
  bool resizeInPlace(void *, size_t) override { return false; }
  void *reallocate(void *p, size_t sz) override
  {
    if (p)
      held -= inner->blockSize(p);
    return take(inner->reallocate(p, sz));
  }
  void deallocate(void *p) override
  {
    if (p)
      held -= inner->blockSize(p);
    inner->deallocate(p);
  }
  void deallocateAligned(void *p) override { deallocate(p); }
};
} // namespace

TEST(SqAllocator, KeptBlocksGiveWayToAnAllocatorLimit)
{
  CappedAlloc capped(default_allocator, SQUnsignedInteger(24) << 20);
  IMemAlloc *saved = script_allocator;
  script_allocator = &capped;
  {
    Ctx c;
    // 16 MiB freed into the pool, then 18 MiB in blocks of another size: the kept ones must go back
    // rather than push the allocator past its limit.
    std::vector<void *> blocks;
    for (int i = 0; i < 16; i++)
      blocks.push_back(sq_vm_malloc(c.ctx, SQUnsignedInteger(1) << 20));
    for (void *p : blocks)
      sq_vm_free(c.ctx, p, SQUnsignedInteger(1) << 20);
    EXPECT_GE(sq_vm_retainedbytes(c.ctx), SQUnsignedInteger(16) << 20);
    blocks.clear();
    for (int i = 0; i < 12; i++)
      blocks.push_back(sq_vm_malloc(c.ctx, SQUnsignedInteger(3) << 19));
    EXPECT_EQ(capped.overruns, 0u);
    EXPECT_LT(sq_vm_retainedbytes(c.ctx), SQUnsignedInteger(16) << 20);
    for (void *p : blocks)
      sq_vm_free(c.ctx, p, SQUnsignedInteger(3) << 19);
  }
  EXPECT_EQ(capped.held, 0u) << "closing the context returns every kept block";
  script_allocator = saved;
}
