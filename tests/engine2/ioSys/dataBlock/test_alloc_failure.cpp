// Loading a BLK text with includes and writing it back while allocations are refused one by one:
// each run ends on the allocator's out-of-memory path or with a clean error, never a crash.
#include "tests/engine2/ioSys/dataBlock/blkTestUtil.h"
#include "tests/engine2/osApiWrappers/forkChild.h"
#include "tests/testUtil/allocSweep.h"

#include <gtest/gtest.h>

namespace
{
struct BlkFiles
{
  TempDir td;
  std::string main, out;
  // Both includes are named without the folder, so they must be found next to main.blk. Nested
  // blocks, repeated names and a 300-character text give the sweep varied allocations to refuse.
  BlkFiles()
  {
    td.file("cfg/common.blk", "shared:t=\"from include\"\nlimits{ low:i=1; high:i=99 }\n");
    td.file("cfg/extra.blk", "colours{ a:c=1,2,3,4; b:c=5,6,7,8 }\nflags:b=yes\n");
    main = td.file("cfg/main.blk",
      "name:t=\"main\"\ninclude common.blk\nlist{\n  item:i=1; item:i=2; item:i=3\n  pos:p3=1.5,2.5,3.5\n"
      "  sub{ deep{ deeper{ v:r=0.25 } } }\n}\ninclude \"extra.blk\"\nm:m=[[1,0,0][0,1,0][0,0,1][4,5,6]]\n"
      "long:t=\"" +
        std::string(300, 'x') + "\"\n");
    out = td.path + "/out.blk";
  }
};

// Takes the files by pointer so that creating them stays outside the swept run.
struct LoadAndSave
{
  const BlkFiles *f;
  void operator()() const
  {
    DataBlock b;
    // A load that fails cleanly is an allowed outcome, so the save is just skipped.
    if (b.load(f->main.c_str()))
      DataBlock::saveToTextFile(b, f->out.c_str());
  }
};
} // namespace

TEST(AllocFailure, BlkLoadsWithIncludesAndWritesBack)
{
  LenientSwitches lenient;
  BlkFiles f;
  DataBlock b;
  // Shows that the scenario works with no allocation refused; otherwise the sweep could pass on a
  // load that always fails early.
  ASSERT_TRUE(b.load(f.main.c_str()));
  EXPECT_STREQ(b.getStr("shared"), "from include");
  EXPECT_EQ(b.getBlockByNameId(b.getNameId("limits"))->getInt("high"), 99);
  ASSERT_TRUE(DataBlock::saveToTextFile(b, f.out.c_str()));
  DataBlock back;
  ASSERT_TRUE(back.load(f.out.c_str()));
  EXPECT_TRUE(back.getBlockByNameId(back.getNameId("colours")) && back.getBool("flags", false));
}

TEST(AllocFailure, BlkSweep)
{
  LenientSwitches lenient;
  BlkFiles f;
  // The first round refuses every allocation from the chosen one on. The second refuses only that
  // one, so the code carries on with memory available again.
  for (bool onlyNth : {false, true})
  {
    testutil::SweepResult res = testutil::sweepAllocationFailures(LoadAndSave{&f}, onlyNth);
    RecordProperty(onlyNth ? "allocations_only_nth" : "allocations", std::to_string(res.allocations));
    RecordProperty(onlyNth ? "finished_only_nth" : "finished", std::to_string(res.finished));
    printf("%s: %llu allocations, %llu children finished, %llu ended out of memory\n", onlyNth ? "only-nth" : "every-later",
      (unsigned long long)res.allocations, (unsigned long long)res.finished, (unsigned long long)res.outOfMemory);
    // Guards against a sweep that passes because it saw hardly any allocations.
    EXPECT_GT(res.allocations, 20u);
    // Each allocation must be matched by one child with an allowed ending.
    EXPECT_EQ(res.outOfMemory + res.finished, res.allocations);
    for (const std::string &fault : res.faults)
      ADD_FAILURE() << (onlyNth ? "only-nth: " : "every-later: ") << fault;
  }
}

// A child that ends as the sweep allows but printed a sanitizer report is a fault all the same.
TEST(AllocFailure, SweepCountsAChildWithASanitizerReportAsAFault)
{
  // The printed line has the shape of a sanitizer report, and the vector provides an allocation to
  // refuse, without which no child would be judged.
  auto scenario = [] {
    fprintf(stderr, "x.cpp:1:2: runtime error: signed integer overflow\n");
    std::vector<int> *v = new std::vector<int>(64);
    delete v;
  };
  for (bool onlyNth : {false, true})
  {
    testutil::SweepResult res = testutil::sweepAllocationFailures(scenario, onlyNth);
    EXPECT_GT(res.allocations, 0u);
    // Every child prints the report, so none may count as finished or out of memory, however it
    // ended.
    EXPECT_EQ(res.finished + res.outOfMemory, 0u);
    EXPECT_EQ(res.faults.size(), res.allocations);
  }
}
