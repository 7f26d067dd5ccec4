#pragma once
// Runs the current test again in a fresh process of this test program, for scenarios a plain fork
// cannot run: the fork of a process that ran other tests holds their threads' state without the
// threads (a timer every timer shares, for one), and unsharing namespaces needs a single thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace testutil
{
// fork() for a helper that never outlives the test program, also when that one dies before it ends the
// helper: the child is killed when the thread that forked it ends. Answers as fork() does; a child whose
// parent is gone already exits 127.
inline pid_t forkDyingWithParent()
{
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent)
    _exit(127);
  return 0;
}

// Starts the current test in a new process with NAME=VALUE in its environment; the test body sees
// NAME and runs the scenario instead. The child's stdout goes to /dev/null, its stderr stays; file
// descriptors without close-on-exec are inherited. It is killed when the thread that started it ends.
// Answers the pid, -1 when it cannot start.
inline pid_t startCurrentTestAgain(const std::string &name, const std::string &value)
{
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  fflush(nullptr);
  pid_t pid = forkDyingWithParent();
  if (pid != 0)
    return pid;
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  setenv(name.c_str(), value.c_str(), 1);
  unsetenv("GTEST_TOTAL_SHARDS"); // the one test filtered must run
  unsetenv("GTEST_SHARD_INDEX");
  execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), (char *)nullptr);
  _exit(127);
}
} // namespace testutil
