// Compiling and running a script while allocations are refused one by one: each run ends on the
// allocator's out-of-memory path or with a clean error, never a crash.
#include "lorrow/lorrow.h"
#include "tests/testUtil/allocSweep.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{
// Runs one script that uses classes, inheritance, closures, a generator, tables, arrays and
// strings, so that many kinds of allocation occur. One test runs it undisturbed and checks its
// value; the other two pass a ScriptRun to the allocation sweep and check how the runs ended. The
// script returns 110: the generator adds up to 30, add gives 3, the joined text has 63 characters
// plus 11 commas, and the slice has 3.
const char *const SCRIPT = R"(
let Point = class {
  x = 0
  y = 0
  constructor(a, b) { x = a; y = b }
  function len2() { return x * x + y * y }
}
let Point3 = class extends Point {
  z = 0
  constructor(a, b, c) { base.constructor(a, b); z = c }
  function len2() { return base.len2() + z * z }
}
local t = {}
for (local i = 0; i < 12; i++)
  t["k" + i] <- (i % 2) ? Point(i, i + 1) : Point3(i, 1, 2)
let gen = function(n) { for (local i = 0; i < n; i++) yield i * 2 }
local sum = 0
foreach (v in gen(6))
  sum += v
local add = @(a) @(b) a + b
local parts = []
foreach (k, p in t)
  parts.append(k + ":" + p.len2())
parts.sort()
local text = ",".join(parts)
return sum + add(1)(2) + text.len() + text.slice(1, 4).len()
)";

// One complete run for the sweep, including collection and closing, so those steps meet refused
// allocations too. A failed compile or call is acceptable and goes on to the same clean-up. It
// closes vm, and the tests close the same pointer after the sweep, which holds only while the
// sweep runs this in child processes.
struct ScriptRun
{
  SQVM *vm;
  void operator()() const
  {
    SQInteger top = sq_gettop(vm);
    if (SQ_SUCCEEDED(sq_compilebuffer(vm, SCRIPT, SQInteger(strlen(SCRIPT)), "sweep.nut", SQFalse)))
    {
      sq_pushroottable(vm);
      sq_call(vm, 1, SQTrue, SQFalse);
    }
    sq_settop(vm, top);
    sq_collectgarbage(vm);
    sq_close(vm);
  }
};

// Opens the VM before a sweep starts, so the allocations made here are not among those refused.
// The base library is registered into the root table on top of the stack.
SQVM *openVm()
{
  SQVM *vm = sq_open(1024);
  sq_pushroottable(vm);
  sq_registerbase(vm);
  sq_poptop(vm);
  return vm;
}
} // namespace

TEST(AllocFailure, ScriptRunsOnlyWhenEveryAllocationSucceeds)
{
  // The undisturbed run gives the script's result; the sweep below runs the same steps.
  SQVM *vm = openVm();
  ASSERT_EQ(sq_compilebuffer(vm, SCRIPT, SQInteger(strlen(SCRIPT)), "sweep.nut", SQFalse), SQ_OK);
  sq_pushroottable(vm);
  ASSERT_EQ(sq_call(vm, 1, SQTrue, SQFalse), SQ_OK);
  SQInteger r = 0;
  ASSERT_EQ(sq_getinteger(vm, -1, &r), SQ_OK);
  EXPECT_EQ(r, 110);
  sq_close(vm);
}

TEST(AllocFailure, ScriptSweepEveryLaterAllocationRefused)
{
  SQVM *vm = openVm();
  testutil::SweepResult res = testutil::sweepAllocationFailures(ScriptRun{vm}, false);
  sq_close(vm);
  RecordProperty("allocations", std::to_string(res.allocations));
  RecordProperty("finished", std::to_string(res.finished));
  printf("%llu allocations, %llu children finished, %llu ended out of memory\n", (unsigned long long)res.allocations,
    (unsigned long long)res.finished, (unsigned long long)res.outOfMemory);
  // Guards against a sweep that passes because it met hardly any allocations.
  EXPECT_GT(res.allocations, 50u);
  // Each refused allocation must end in one of the two accepted ways.
  EXPECT_EQ(res.outOfMemory + res.finished, res.allocations);
  for (const std::string &f : res.faults)
    ADD_FAILURE() << f;
}

TEST(AllocFailure, ScriptSweepOnlyOneAllocationRefused)
{
  SQVM *vm = openVm();
  // Here later allocations succeed again, so the script goes on after the failure and its error
  // handling is put to the test.
  testutil::SweepResult res = testutil::sweepAllocationFailures(ScriptRun{vm}, true);
  sq_close(vm);
  RecordProperty("allocations", std::to_string(res.allocations));
  RecordProperty("finished", std::to_string(res.finished));
  printf("%llu allocations, %llu children finished, %llu ended out of memory\n", (unsigned long long)res.allocations,
    (unsigned long long)res.finished, (unsigned long long)res.outOfMemory);
  EXPECT_EQ(res.outOfMemory + res.finished, res.allocations);
  for (const std::string &f : res.faults)
    ADD_FAILURE() << f;
}
