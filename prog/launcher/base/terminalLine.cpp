// The terminal's standard error kept for the few lines a user must see without opening the log; every
// write is one whole line, and a lost terminal loses the line, never the process.
#include "launcher/base/terminalLine.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

static int terminalFd = -1;

void keepTerminalStderr()
{
  if (terminalFd < 0)
    terminalFd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
}

void terminalLine(const char *format, ...)
{
  if (terminalFd < 0)
    return;
  char line[2048];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof(line) - 1, format, ap);
  va_end(ap);
  if (n < 0)
    return;
  size_t len = size_t(n) < sizeof(line) - 1 ? size_t(n) : sizeof(line) - 2;
  line[len++] = '\n';
  for (size_t at = 0; at < len;)
  {
    ssize_t w = write(terminalFd, line + at, len - at);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return;
    at += size_t(w);
  }
}
