// Linked into every test program: a failed SK_ASSERT or SK_VERIFY fails the test that runs, whatever
// thread failed it; one failed between tests fails the program.
#include "engine2/base/assertHook.h"

#include <gtest/gtest.h>

namespace
{
void failTheTest(const char *file, int line, const char *text)
{
  GTEST_MESSAGE_AT_(file, line, text, ::testing::TestPartResult::kNonFatalFailure);
}

struct Installer
{
  Installer() { set_assert_failure_hook(failTheTest); }
};
const Installer installer;
} // namespace
