// Opening a document or URL with the desktop's opener. The name is one argument of execv, never shell
// text; a URL in a message stops before its query, which may hold a token.
#include "platform/shell/shellOpen.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

namespace
{
std::atomic<bool> recorder{false};

// Looks PROGRAM up on PATH; execv wants a full path.
bool find_on_path(const char *program, char *out, size_t out_sz)
{
  if (strchr(program, '/'))
  {
    snprintf(out, out_sz, "%s", program);
    return access(out, X_OK) == 0;
  }
  const char *path = getenv("PATH");
  if (!path || !*path)
    path = "/usr/local/bin:/usr/bin:/bin";
  while (*path)
  {
    const char *end = strchr(path, ':');
    size_t len = end ? size_t(end - path) : strlen(path);
    int n = len > 0 ? snprintf(out, out_sz, "%.*s/%s", int(len), path, program) : -1;
    if (n > 0 && size_t(n) < out_sz)
    {
      struct stat st;
      if (stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, X_OK) == 0)
        return true;
    }
    if (!end)
      break;
    path = end + 1;
  }
  return false;
}
} // namespace

int platform_spawn(const char *program, const char *const *argv)
{
  char full[4096];
  if (!program || !find_on_path(program, full, sizeof(full)))
    return -1;
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0)
  {
    execv(full, const_cast<char *const *>(argv));
    _exit(127);
  }
  return int(pid);
}

bool platform_spawn_detached(const char *program, const char *const *argv)
{
  char full[4096];
  if (!program || !find_on_path(program, full, sizeof(full)))
    return false;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0)
    return false;
  pid_t pid = fork();
  if (pid < 0)
  {
    close(pipefd[0]);
    close(pipefd[1]);
    return false;
  }
  if (pid == 0)
  {
    close(pipefd[0]);
    setsid();
    pid_t grand = fork();
    if (grand == 0)
    {
      execv(full, const_cast<char *const *>(argv));
      // tell the parent that exec failed
      char c = 1;
      if (write(pipefd[1], &c, 1) < 0)
      {}
      _exit(127);
    }
    _exit(grand < 0 ? 1 : 0);
  }
  close(pipefd[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
  {}
  char c;
  ssize_t r;
  while ((r = read(pipefd[0], &c, 1)) < 0 && errno == EINTR)
  {}
  close(pipefd[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && r == 0;
}

bool platform_shell_open(const char *doc)
{
  if (!doc || !*doc)
    return false;
  const char *argv[] = {"xdg-open", doc, nullptr};
  if (!platform_spawn_detached("xdg-open", argv))
  {
    // A query may carry a short-lived login token: the message stops before it.
    int shown = int(strcspn(doc, "?"));
    syslog(LOG_WARNING, "xdg-open is not available, cannot open %.*s", shown, doc);
    fprintf(stderr, "xdg-open is not available, cannot open %.*s\n", shown, doc);
    return false;
  }
  return true;
}

void platform_shell_set_recorder(bool on) { recorder.store(on); }
bool platform_shell_recorder_on() { return recorder.load(); }

bool platform_shell_record(const char *verb, const char *what, const char *params)
{
  if (!recorder.load())
    return false;
  fflush(stdout); // keep the order with what the program printed before
  if (params && *params)
    fprintf(stderr, "[shell] %s %s %s\n", verb ? verb : "", what ? what : "", params);
  else
    fprintf(stderr, "[shell] %s %s\n", verb ? verb : "", what ? what : "");
  return true;
}
