#pragma once
// Allocation-failure sweep: runs a scenario once per allocation it makes, in a forked child
// whose Nth allocation (and, unless only-nth, every later one) is refused. A child may end
// through the allocator's out-of-memory fatal path or finish cleanly, in either case without a
// sanitizer report; anything else (a signal, a report, another exit code or text) is a fault.
#include "engine2/memory/memAlloc.h"
#include "tests/testUtil/sanitizerReport.h"

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <vector>

namespace testutil
{
struct SweepResult
{
  uint64_t allocations = 0; // made by one undisturbed run
  uint64_t outOfMemory = 0; // children that ended on the fatal path
  uint64_t finished = 0;    // children that ran to the end
  std::vector<std::string> faults;
};

// The fatal text every refused allocate() ends with.
inline bool isOutOfMemoryExit(int status, const std::string &err)
{
  return WIFEXITED(status) && WEXITSTATUS(status) == 1 && err.find("Not enough memory") != std::string::npos &&
         !hasSanitizerReport(err);
}

inline bool isCleanFinish(int status, const std::string &err)
{
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !hasSanitizerReport(err);
}

// scenario() runs the code under test and returns normally on success or on a clean error.
// It runs once undisturbed (in a child, so nothing it leaves behind reaches the next run) to
// count the allocations, then once per N in a child, up to `parallel` children at a time.
template <class F>
SweepResult sweepAllocationFailures(F scenario, bool onlyNth, int parallel = 4)
{
  SweepResult res;
  int countPipe[2];
  if (pipe(countPipe) != 0)
  {
    res.faults.push_back("pipe failed");
    return res;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t counter = fork();
  if (counter == 0)
  {
    close(countPipe[0]);
    mem_test_fail_allocations(UINT64_MAX);
    scenario();
    uint64_t n = mem_test_allocation_count();
    mem_test_fail_allocations(0);
    ssize_t w = write(countPipe[1], &n, sizeof(n));
    _exit(w == ssize_t(sizeof(n)) ? 0 : 3);
  }
  close(countPipe[1]);
  uint64_t total = 0;
  ssize_t got = read(countPipe[0], &total, sizeof(total));
  close(countPipe[0]);
  int st = 0;
  waitpid(counter, &st, 0);
  if (got != ssize_t(sizeof(total)) || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
  {
    res.faults.push_back("the undisturbed run failed");
    return res;
  }
  res.allocations = total;

  struct Child
  {
    uint64_t n;
    int fd;
    std::string path;
  };
  std::map<pid_t, Child> running;
  auto reap = [&](bool block) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
    if (pid <= 0)
      return false;
    auto it = running.find(pid);
    if (it == running.end())
      return true;
    std::string err;
    lseek(it->second.fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t r;
    while ((r = read(it->second.fd, buf, sizeof(buf))) > 0)
      err.append(buf, size_t(r));
    close(it->second.fd);
    unlink(it->second.path.c_str());
    if (isOutOfMemoryExit(status, err))
      res.outOfMemory++;
    else if (isCleanFinish(status, err))
      res.finished++;
    else
    {
      std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit " + std::to_string(WEXITSTATUS(status));
      res.faults.push_back("allocation " + std::to_string(it->second.n) + " refused: " + how + ": " + err.substr(0, 2000));
    }
    running.erase(it);
    return true;
  };

  for (uint64_t n = 1; n <= total; n++)
  {
    while (int(running.size()) >= parallel)
      reap(true);
    char path[] = "/tmp/sk_sweep_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
    {
      res.faults.push_back("mkstemp failed");
      break;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0)
    {
      dup2(fd, 2);
      mem_test_fail_allocations(n, onlyNth);
      scenario();
      mem_test_fail_allocations(0);
      exit(0); // a normal exit, so a leak checker runs
    }
    running[pid] = Child{n, fd, path};
  }
  while (!running.empty())
    reap(true);
  return res;
}
} // namespace testutil
