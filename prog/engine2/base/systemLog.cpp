// The system log (syslog with an optional mirror file) and the process name.
#include "engine2/base/systemLog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

namespace
{
// Marks the absence of a mirror; the setter turns null into it and the getter turns it back.
FILE *const NO_MIRROR = (FILE *)intptr_t(-1);
FILE *system_log_mirror = NO_MIRROR;
} // namespace

void os_log_printf(const char *fmt, ...)
{
  // One buffer per thread keeps concurrent messages apart; longer texts are cut at 8191
  // characters.
  static thread_local char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0)
    buf[0] = 0;
  buf[sizeof(buf) - 1] = 0;
  system_log_write(buf);
}

void system_log_write(const char *text)
{
  if (!text)
    return;
  // Passed as an argument so percent signs in the text are not interpreted.
  syslog(LOG_INFO, "%s", text);
  FILE *m = system_log_mirror;
  if (m && m != NO_MIRROR)
  {
    fputs(text, m);
    fflush(m);
  }
}

void set_system_log_mirror(FILE *fp) { system_log_mirror = fp ? fp : NO_MIRROR; }
FILE *get_system_log_mirror() { return system_log_mirror == NO_MIRROR ? nullptr : system_log_mirror; }

const char *get_process_name()
{
  static char name[256];
  // An empty first byte means not resolved yet; later calls reuse the stored name.
  if (!name[0])
  {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0)
    {
      // readlink writes no terminator, hence the byte held back above.
      exe[n] = 0;
      const char *slash = strrchr(exe, '/');
      snprintf(name, sizeof(name), "%.255s", slash ? slash + 1 : exe); // a file name holds at most 255 bytes
    }
    else
      snprintf(name, sizeof(name), "%s", program_invocation_short_name);
  }
  return name;
}
