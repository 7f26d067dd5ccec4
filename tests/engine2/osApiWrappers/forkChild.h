#pragma once
// Runs code that ends the process (fatal errors, exits) in a forked child and
// reports how it ended and what it wrote to stderr.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"

struct ChildResult
{
  bool exited = false;
  int exitCode = -1;
  int signal = 0;
  std::string err;
};

template <class F>
inline ChildResult run_in_child(F fn)
{
  ChildResult r;
  char path[] = "/tmp/sk_child_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return r;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0)
  {
    dup2(fd, 2);
    fn();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
  {
    r.exited = true;
    r.exitCode = WEXITSTATUS(status);
  }
  else if (WIFSIGNALED(status))
    r.signal = WTERMSIG(status);
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0)
    r.err.append(buf, size_t(n));
  close(fd);
  unlink(path);
  return r;
}

using TempDir = testutil::TempFolder;
