#pragma once
// Runs the current test as an unprivileged user. A file or folder mode does not stop the superuser,
// so a test of what happens when access is denied cannot check anything as root: there it runs
// again, whole, in a fresh process of this test program that has dropped to uid/gid 65534.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil
{
constexpr uid_t UNPRIVILEGED_ID = 65534;

// Call first in the test body: `if (!testutil::runsUnprivileged()) return;`. Answers true where the
// body is to run (a process that is not root); as root it runs the test in a child as 65534, waits,
// records a failure when the child failed, and answers false.
inline bool runsUnprivileged()
{
  if (geteuid() != 0)
    return true;
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0)
  {
    // opened while still root: the new user may not reach the program's folder by its path
    int exe = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_ID) != 0 || setuid(UNPRIVILEGED_ID) != 0)
    {
      perror("dropping to uid/gid 65534");
      _exit(126);
    }
    const char *tmp = getenv("TMPDIR");
    if (tmp && *tmp && access(tmp, W_OK | X_OK) != 0)
      setenv("TMPDIR", "/tmp", 1);  // the caller's private one is closed to the new user
    unsetenv("GTEST_TOTAL_SHARDS"); // the one test filtered must run
    unsetenv("GTEST_SHARD_INDEX");
    char *argv[] = {const_cast<char *>("test"), filter.data(), const_cast<char *>("--gtest_repeat=1"), nullptr};
    fexecve(exe, argv, environ);
    perror("running the test again");
    _exit(127);
  }
  EXPECT_GT(pid, 0) << "cannot fork";
  if (pid <= 0)
    return false;
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the run as uid/gid 65534 failed (status " << st << ")";
  return false;
}
} // namespace testutil
