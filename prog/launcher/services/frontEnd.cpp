// Steps of the process entry that depend only on the command line and the program path: the working
// folder and the terminal's standard error kept for the launcher's lines.
#include "launcher/services/frontEnd.h"

#include "engine2/osApiWrappers/filePaths.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Works out the launcher's working folder as text and keeps a private copy of standard error for
// short messages. currentFolderWithSlash supplies the base that workingFolderFor puts before a
// relative program path. keepTerminalStderr has to run before standard error is redirected, since
// terminalLine writes to the descriptor saved then and prints nothing without one.
std::string currentFolderWithSlash()
{
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd)))
    return std::string("./");
  std::string s(cwd);
  if (s.empty() || s.back() != '/')
    s += '/';
  return s;
}

std::string workingFolderFor(const std::string &cwd, const char *argv0, const char *rootdir)
{
  // An explicit root is returned as given, without normalizing.
  if (rootdir)
    return rootdir;
  std::string exe = argv0 ? argv0 : "";
  size_t slash = exe.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
  // CWD must end in a slash: "/home/" and "bin/launcher" give "/home/bin/".
  if (folder.empty() || folder[0] != '/')
    folder = cwd + folder;
  if (folder.find(".app/Contents/MacOS/") != std::string::npos)
    folder += "../Resources/game/";
  char path[PATH_MAX + 2];
  snprintf(path, sizeof(path), "%s", folder.c_str());
  normalize_path(path);
  return path;
}

static int terminalFd = -1;

void keepTerminalStderr()
{
  // Duplicates to 3 or above, clear of the standard descriptors, and closes on exec.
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
  // Text is cut at 2046 characters, leaving room for the newline.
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
