/*
 * Exercises the default allocator, the operators and helpers that share it, and the frame
 * allocator, a stack that passes requests it cannot hold to the default one. Cases that end the
 * process run in a child, whose exit code and stderr or log file the parent then examines. The
 * frame tests work on one shared instance, so the fixture saves its position before each test and
 * rewinds it afterwards. The failure switch and the out-of-memory callback are process-wide state
 * too, and tests that set them in the parent must clear them again.
 */
#include "engine2/memory/memAlloc.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"

#include "tests/engine2/osApiWrappers/forkChild.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>
#include <thread>

// Under either sanitizer a refused allocation must come back as null, as it
// does from the system allocator, so that our own failure path runs: their
// allocators report the size as too big and end the process otherwise.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
// The sanitizer runtimes find these two functions by name at start-up; in an ordinary build
// nothing calls them.
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

TEST(MemAlloc, AlignmentAbovePageIsFatal)
{
  TempDir dir;
  std::string log = dir.path + "/oom.txt";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), true, false, 0, false);
    // 100 bytes are easily available, so the alignment alone causes the refusal: 4096 is the
    // largest one accepted.
    default_allocator->allocateAligned(100, 4097);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(testutil::readFile(log).find("Not enough memory to alloc 100 bytes (alignment: 4097)"), std::string::npos);
}

TEST(MemAlloc, FatalWithoutLogReachesStderr)
{
  ChildResult r = run_in_child([] { default_allocator->allocateAligned(100, 4097); });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Not enough memory to alloc 100 bytes (alignment: 4097)"), std::string::npos);
}

static int oom_calls = 0;
// Answering true asks for another attempt. The third call answers false, which ends the retries.
static bool count_and_refuse(size_t sz)
{
  oom_calls++;
  // write goes straight to stderr without buffering or allocating, which matters while an
  // allocation is failing. The empty if only consumes its result.
  if (write(2, "cb\n", 3) < 0)
  {}
  return oom_calls < 3;
}

TEST(MemAlloc, OutOfMemoryCallbackIsAskedUntilItGivesUp)
{
  ChildResult r = run_in_child([] {
    out_of_memory_callback = count_and_refuse;
    // No retry can satisfy this alignment, so the callback alone decides when the loop stops.
    default_allocator->allocateAligned(8, 8192);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("(alignment: 8192)"), std::string::npos);
  EXPECT_EQ(r.err.find("cb\ncb\ncb\n"), 0u); // asked until it answered false
}

TEST(MemAlloc, ReallocFailureIsFatal)
{
  // With a null block reallocate acts as a fresh allocation, and 2^62 bytes is more than the
  // system can give. tryAllocate returns null for the same size, so it can run in the parent.
  ChildResult r = run_in_child([] { default_allocator->reallocate(nullptr, size_t(1) << 62); });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Not enough memory in realloc("), std::string::npos);
  EXPECT_EQ(default_allocator->tryAllocate(size_t(1) << 62), nullptr);
}

TEST(MemAlloc, ResizeInPlaceEdges)
{
  void *p = default_allocator->allocate(10);
  EXPECT_TRUE(default_allocator->resizeInPlace(p, 0));
  EXPECT_FALSE(default_allocator->resizeInPlace(nullptr, 5));
  EXPECT_TRUE(default_allocator->resizeInPlace(nullptr, 0));
  // The limit is the usable size that malloc rounded the block up to, not the 10 bytes requested.
  EXPECT_TRUE(default_allocator->resizeInPlace(p, malloc_usable_size(p)));
  EXPECT_FALSE(default_allocator->resizeInPlace(p, malloc_usable_size(p) + 1));
  default_allocator->deallocate(p);
}

TEST(MemAlloc, CountersFollowUsableSize)
{
  uint64_t before = memory_in_use_bytes();
  uint32_t ptrs = memory_pointer_count();
  void *p = default_allocator->allocate(1);
  // The byte counter works with the usable size rounded up to 16, so a block with 24 usable bytes
  // counts as 32.
  EXPECT_EQ(memory_in_use_bytes() - before, (malloc_usable_size(p) + 15) / 16 * 16);
  EXPECT_EQ(memory_pointer_count(), ptrs + 1);
  // The old block's share must be taken off as the new one is added, so the difference is still
  // measured from the same starting value.
  p = default_allocator->reallocate(p, 1000);
  EXPECT_EQ(memory_in_use_bytes() - before, (malloc_usable_size(p) + 15) / 16 * 16);
  default_allocator->deallocate(p);
  EXPECT_EQ(memory_in_use_bytes(), before);
  EXPECT_EQ(memory_pointer_count(), ptrs);
}

TEST(MemAlloc, OperatorsShareTheDefaultAllocator)
{
  uint32_t ptrs = memory_pointer_count();
  int *p = new int[4];
  EXPECT_EQ(memory_pointer_count(), ptrs + 1);
  // A block from new[] can go straight to the allocator because the operators use it too, and an
  // int array has no hidden element count before its first element.
  default_allocator->deallocate(p);
  EXPECT_EQ(memory_pointer_count(), ptrs);
  // An alignment of 64 is above what plain operator new promises, so this reaches the aligned
  // overloads.
  struct alignas(64) Wide
  {
    char b[64];
  };
  Wide *w = new Wide;
  EXPECT_EQ(uintptr_t(w) % 64, 0u);
  delete w;
}

TEST(MemAlloc, AlignedAllocation)
{
  for (size_t al : {size_t(0), size_t(8), size_t(16), size_t(32), size_t(4096)})
  {
    void *p = default_allocator->allocateAligned(100, al);
    // Alignments up to 16 are held to 16 bytes. Zero and anything larger are held to a whole
    // 4096-byte page, even a request for 32.
    EXPECT_EQ(uintptr_t(p) % (al > 16 || al == 0 ? 4096 : 16), 0u) << al;
    default_allocator->deallocateAligned(p);
  }
}

TEST(MemAlloc, DupStringAndStats)
{
  EXPECT_EQ(dup_string(nullptr, string_allocator), nullptr);
  char *s = dup_string("hello", string_allocator);
  EXPECT_STREQ(s, "hello");
  string_allocator->deallocate(s);
  char buf[128];
  format_memory_stats(buf, sizeof(buf));
  EXPECT_EQ(strncmp(buf, "--- Mem stats ---\n", 18), 0);
  EXPECT_NE(strstr(buf, " ptrs (CRT: 0K in 0)\n"), nullptr);
  char small[10];
  format_memory_stats(small, sizeof(small));
  // Ten bytes hold nine characters and the terminator, so the text is cut but still ends properly.
  EXPECT_STREQ(small, "--- Mem s");
  EXPECT_STREQ(memory_manager_name(), "n/a");
  uint32_t d[4] = {1, 1, 1, 1};
  // The count is in dwords, not bytes: 3 fills d[0] to d[2] and must leave d[3] alone.
  fill_dwords(d, 0xABCD, 3);
  EXPECT_EQ(d[2], 0xABCDu);
  EXPECT_EQ(d[3], 1u);
  void *z = mem_calloc(10, 10);
  EXPECT_EQ(((char *)z)[99], 0);
  mem_free(z);
}

class FrameAlloc : public ::testing::Test
{
protected:
  FrameAllocSaved saved;
  FrameMemAlloc *fa;
  void SetUp() override
  {
    // Must come first: the frame allocator is handed out only on the remembered main thread, and
    // other threads get the default one.
    remember_main_thread();
    fa = frame_mem_alloc_instance();
    ASSERT_EQ(frame_allocator(), (IMemAlloc *)fa);
    ASSERT_TRUE(frame_allocator_save(saved));
  }
  void TearDown() override { frame_allocator_restore(saved); }
};

TEST_F(FrameAlloc, StackDiscipline)
{
  char *t0 = fa->top;
  void *a = fa->allocate(10);
  // Sizes are rounded up to 16: 10 bytes take 16 and 20 take 32, which puts top at 48.
  EXPECT_EQ(fa->top - t0, 16);
  void *b = fa->allocate(20);
  EXPECT_EQ(fa->top - t0, 48);
  EXPECT_EQ(fa->blockSize(b), 32u);
  // Only the last block's size can be told from top, so a reports 0 once b lies above it.
  EXPECT_EQ(fa->blockSize(a), 0u);
  fa->deallocate(a); // not the last block: stays until the stack unwinds
  EXPECT_EQ(fa->top - t0, 48);
  fa->deallocate(b);
  EXPECT_EQ(fa->top - t0, 16);
  // Freeing the last block lowers top but does not bring back the block before it, so last becomes
  // null.
  EXPECT_EQ(fa->last, nullptr);
  // A request for 0 bytes still takes 16, so the next block gets a different address.
  EXPECT_EQ(fa->allocate(0), (void *)(t0 + 16));
  EXPECT_EQ(fa->top - t0, 32);
}

TEST_F(FrameAlloc, ReallocLastInPlace)
{
  char *t0 = fa->top;
  void *a = fa->allocate(64);
  EXPECT_EQ(fa->reallocate(a, 10), a);
  EXPECT_EQ(fa->top - t0, 64); // shrinking never lowers top
  // The last block can grow where it is: 100 rounds up to 112, and top moves from 64 to 112.
  EXPECT_EQ(fa->reallocate(a, 100), a);
  EXPECT_EQ(fa->top - t0, 112);
  // Covers a, so the next reallocate can no longer extend it in place.
  void *b = fa->allocate(16);
  memset(a, 'x', 100);
  void *c = fa->reallocate(a, 200); // not last: moved, old block kept
  EXPECT_NE(c, a);
  EXPECT_EQ(((char *)c)[99], 'x');
  EXPECT_EQ(fa->reallocate(c, 0), nullptr);
  EXPECT_EQ(fa->last, nullptr);
  (void)b;
}

TEST_F(FrameAlloc, BufferEndGoesToDefaultAllocator)
{
  char *end = FrameMemAlloc::bufferEnd();
  size_t left = size_t(end - fa->top);
  // exactly up to the end: allocate takes it, tryAllocate and allocateAligned do not
  void *p = fa->tryAllocate(left);
  EXPECT_FALSE(FrameMemAlloc::inBuffer(p));
  default_allocator->deallocate(p);
  p = fa->allocateAligned(left, 16);
  EXPECT_FALSE(FrameMemAlloc::inBuffer(p));
  default_allocator->deallocate(p);
  p = fa->allocate(left);
  EXPECT_TRUE(FrameMemAlloc::inBuffer(p));
  EXPECT_TRUE(fa->isUnused());
  // The buffer is now full to the last byte, so even 16 bytes must come from the default
  // allocator. Freeing q through the frame allocator has to recognise a block outside its buffer.
  void *q = fa->allocate(16);
  EXPECT_FALSE(FrameMemAlloc::inBuffer(q));
  fa->deallocate(q);
}

TEST_F(FrameAlloc, AlignedAndResize)
{
  // Moves top off a 256-byte boundary it may have been on, so the alignment below is not met by
  // luck.
  fa->allocate(16);
  void *p = fa->allocateAligned(10, 256);
  EXPECT_EQ(uintptr_t(p) % 256, 0u);
  EXPECT_TRUE(fa->resizeInPlace(p, 200));
  // 200 rounds up to 208, counted from the aligned start.
  EXPECT_EQ(fa->top - (char *)p, 208);
  EXPECT_FALSE(fa->resizeInPlace(nullptr, 1));
  EXPECT_FALSE(fa->resizeInPlace(FrameMemAlloc::bufferStart() + 0, 1) && fa->last != FrameMemAlloc::bufferStart());
}

TEST_F(FrameAlloc, RestoreReleasesEverything)
{
  FrameAllocSaved s;
  // This save nests inside the fixture's own, so the two must be restored in reverse order. One
  // restore drops the ten blocks together.
  ASSERT_TRUE(frame_allocator_save(s));
  for (int i = 0; i < 10; i++)
    fa->allocate(100);
  frame_allocator_restore(s);
  EXPECT_EQ(fa->top, s.top);
  EXPECT_EQ(fa->last, s.last);
}

TEST_F(FrameAlloc, WorkerThreadGetsDefaultAllocator)
{
  IMemAlloc *seen = nullptr;
  bool saved_ok = true;
  // Starts with non-null junk, so the null checks prove that the failed save cleared both fields.
  FrameAllocSaved s{(char *)1, (char *)1};
  std::thread t([&] {
    seen = frame_allocator();
    saved_ok = frame_allocator_save(s);
  });
  t.join();
  EXPECT_EQ(seen, default_allocator);
  EXPECT_FALSE(saved_ok);
  EXPECT_EQ(s.top, nullptr);
  EXPECT_EQ(s.last, nullptr);
}

// The test switch refuses exactly the allocations it names, through every entry point.
TEST(MemAllocFailSwitch, RefusesTheNamedAllocations)
{
  struct Case
  {
    // Counted from 1; 0 switches refusal off. With onlyNth false, later allocations are refused as
    // well.
    uint64_t nth;
    bool onlyNth;
    const char *expect; // 'x' refused, '.' given, for five tryAllocate calls
  } cases[] = {{1, false, "xxxxx"}, {3, false, "..xxx"}, {3, true, "..x.."}, {6, false, "....."}, {0, false, "....."}};
  for (const Case &c : cases)
  {
    mem_test_fail_allocations(c.nth, c.onlyNth);
    // Five characters fit in the string's small buffer, so appending allocates nothing that would
    // disturb the count of 5.
    std::string got;
    for (int i = 0; i < 5; i++)
    {
      void *p = default_allocator->tryAllocate(16);
      got += p ? '.' : 'x';
      default_allocator->deallocate(p);
    }
    EXPECT_EQ(mem_test_allocation_count(), c.nth ? 5u : 0u);
    // Switched off before the comparison below, because building a failure message allocates.
    mem_test_fail_allocations(0);
    EXPECT_EQ(got, c.expect) << "nth " << c.nth << (c.onlyNth ? " only" : "");
  }
  mem_test_fail_allocations(1, true);
  EXPECT_EQ(operator new(8, std::nothrow), nullptr);
  void *later = operator new(8, std::nothrow);
  mem_test_fail_allocations(0);
  EXPECT_NE(later, nullptr);
  operator delete(later);
}

TEST(MemAllocFailSwitch, RefusedAllocateIsFatalWithTheOutOfMemoryText)
{
  for (int kind = 0; kind < 4; kind++)
  {
    ChildResult r = run_in_child([kind] {
      // Allocated before the switch is armed, so the refusal hits the call being tested.
      void *keep = default_allocator->allocate(32);
      mem_test_fail_allocations(1);
      if (kind == 0)
        default_allocator->allocate(100);
      else if (kind == 1)
        default_allocator->allocateAligned(100, 64);
      else if (kind == 2)
        default_allocator->reallocate(keep, 4096);
      else
      {
        // The volatile pointer keeps the compiler from dropping an allocation whose result is
        // unused.
        char *volatile sink = new char[100];
        (void)sink;
      }
    });
    ASSERT_TRUE(r.exited) << kind;
    EXPECT_EQ(r.exitCode, 1) << kind;
    const char *text = kind == 2   ? "Not enough memory in realloc("
                       : kind == 1 ? "Not enough memory to alloc 100 bytes (alignment: 64)"
                                   : "Not enough memory to alloc 100 bytes";
    EXPECT_NE(r.err.find(text), std::string::npos) << kind << ": " << r.err;
  }
}

static int retry_calls = 0;
// Answers true for the first refusal only; a second one would end the process.
static bool allow_one_retry(size_t) { return ++retry_calls == 1; }

TEST(MemAllocFailSwitch, OutOfMemoryCallbackRetryGetsTheBlockAndKeepsOldBytes)
{
  char *p = (char *)default_allocator->allocate(8);
  memcpy(p, "abcdefg", 8);
  out_of_memory_callback = allow_one_retry;
  retry_calls = 0;
  // Only the first attempt is refused, so the retry succeeds. The failed attempt must leave the
  // old block intact, or the copied text would be lost.
  mem_test_fail_allocations(1, true);
  char *q = (char *)default_allocator->reallocate(p, 1 << 16);
  int reallocRetries = retry_calls;
  retry_calls = 0;
  mem_test_fail_allocations(1, true);
  void *r = default_allocator->allocate(64);
  // Switch and callback are reset before the first ASSERT, which would otherwise leave the test
  // with both still active.
  mem_test_fail_allocations(0);
  out_of_memory_callback = nullptr;
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "abcdefg");
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(reallocRetries, 1);
  EXPECT_EQ(retry_calls, 1);
  default_allocator->deallocate(q);
  default_allocator->deallocate(r);
}
