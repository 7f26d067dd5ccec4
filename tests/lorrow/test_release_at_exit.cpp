// A VM closed while the process exits (from an atexit handler or a static destructor, after the thread's
// thread-locals are gone) still releases everything, nested releases included; the asan build checks that
// nothing freed is touched.
#include "lorrow/lorrow.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
SQVM *g_vm = nullptr;
int g_released = 0;
int g_expected = 0;
int g_pipe = -1;

SQInteger countRelease(SQUserPointer, SQInteger)
{
  g_released++;
  return 1;
}

// Root table -> array -> many tables -> userdata: releasing the array defers the inner releases, more of
// them than the list keeps inline.
void fill(SQVM *v, int n)
{
  sq_pushroottable(v);
  sq_pushstring(v, "keep", -1);
  sq_newarray(v, 0);
  for (int i = 0; i < n; i++)
  {
    sq_newtable(v);
    sq_pushstring(v, "u", -1);
    sq_newuserdata(v, 8);
    sq_setreleasehook(v, -1, countRelease);
    sq_newslot(v, -3, SQFalse);
    sq_arrayappend(v, -2);
  }
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
  g_expected = n;
}

void closeAndReport()
{
  sq_close(g_vm);
  char ok = g_released == g_expected ? 'y' : 'n';
  (void)!write(g_pipe, &ok, 1);
}

struct ClosesAtDestruction
{
  ~ClosesAtDestruction() { closeAndReport(); }
};

enum class Road
{
  ATEXIT,
  STATIC_DESTRUCTOR
};

char runChild(Road road, int n)
{
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0)
  {
    close(fds[0]);
    g_pipe = fds[1];
    g_vm = sq_open(1024);
    {
      // A release with nested releases on this thread first, so its thread-locals exist.
      SQVM *warm = sq_open(1024);
      sq_close(warm);
    }
    fill(g_vm, n);
    if (road == Road::ATEXIT)
      atexit(closeAndReport);
    else
      static ClosesAtDestruction closer;
    exit(0);
  }
  close(fds[1]);
  char r = '?';
  EXPECT_EQ(read(fds[0], &r, 1), 1);
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return r;
}
} // namespace

TEST(ReleaseAtExit, VmClosedWhileTheProcessExits)
{
  for (Road road : {Road::ATEXIT, Road::STATIC_DESTRUCTOR})
    for (int n : {3, 1000})
      EXPECT_EQ(runChild(road, n), 'y') << int(road) << " " << n;
}
