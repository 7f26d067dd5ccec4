// The child process of the ixd tests: a child that reports a sanitizer error or dies on a signal fails the
// test that ran it, with the text it wrote to stderr; one that exits, however, or that the test killed, does not.
#include "tests/ixvane/downloader/download/downloadFixture.h"

#include <gtest/gtest-spi.h>

using namespace dltest;

namespace
{
struct ChildCase
{
  const char *name;
  const char *script; // run by /bin/sh; prints "ready" on stdout once its stderr is written
  enum
  {
    Waited,   // the test reads its output to the end and waits for it
    Killed,   // the test kills it with SIGKILL and waits
    Abandoned // the test lets it go while it runs
  } end;
  const char *failure; // in the failure the test sees; nullptr: no failure
};

const ChildCase CHILD_CASES[] = {
  {"an AddressSanitizer report, exit 1",
    "echo 'log: a line before' >&2; echo '==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1' >&2; "
    "echo '    #0 0x2 in __interceptor_recv' >&2; echo ready; exit 1",
    ChildCase::Waited, "reported a sanitizer error; its stderr ends:\n==7==ERROR: AddressSanitizer: heap-use-after-free"},
  {"undefined behaviour, exit 0", "echo 'a.cpp:3:5: runtime error: signed integer overflow' >&2; echo ready", ChildCase::Waited,
    "a.cpp:3:5: runtime error: signed integer overflow"},
  {"a fault signal", "echo 'the last line' >&2; echo ready; kill -SEGV $$", ChildCase::Waited,
    "died on signal 11; its stderr holds:\nthe last line"},
  {"a leak report, let go while it runs",
    "echo '==9==ERROR: LeakSanitizer: detected memory leaks' >&2; echo ready; exec sleep 60", ChildCase::Abandoned,
    "ERROR: LeakSanitizer: detected memory leaks"},
  {"an error line and exit 1", "echo 'ixd: cannot open project game in /x' >&2; echo ready; exit 1", ChildCase::Waited, nullptr},
  {"killed by the test", "echo 'log: waiting' >&2; echo ready; exec sleep 60", ChildCase::Killed, nullptr},
};

TEST(IxdChild, FailsTheTestOnASanitizerReportOrAFaultSignal)
{
  for (const ChildCase &c : CHILD_CASES)
  {
    SCOPED_TRACE(c.name);
    auto child = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", c.script});
    std::string l;
    ASSERT_TRUE(child->line(l));
    ASSERT_EQ(l, "ready");
    if (c.end == ChildCase::Killed)
      kill(child->pid, SIGKILL);
    if (c.end != ChildCase::Abandoned)
      while (child->line(l))
      {}
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter catcher(&failures);
      if (c.end != ChildCase::Abandoned)
        child->wait();
      child.reset();
    }
    if (!c.failure)
    {
      EXPECT_EQ(failures.size(), 0);
      continue;
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(c.failure), std::string::npos)
      << failures.GetTestPartResult(0).message();
  }
}
} // namespace
