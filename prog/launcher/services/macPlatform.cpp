// Small platform operations of the front end: starting programs and bundles, country code, screen sizes.
// Between fork and exec only async-signal-safe calls: the parent's locks may be held.
#include "launcher/services/macPlatform.h"

#include "engine2/base/debugLog.h"
#include "platform/app/platformApp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

void requestTerminate() { platapp::Application::shared().requestTerminate(); }

void getMainScreenSize(int &width, int &height) { platapp::mainScreenSize(width, height); }

std::string argumentText(const std::vector<std::string> &args)
{
  // For log lines only, as quotes inside an argument are not escaped: {"-x", "a b"} gives "-x 'a
  // b' " with the trailing blank.
  std::string t;
  for (const std::string &a : args)
  {
    if (a.find(' ') != std::string::npos)
      t += "'" + a + "' ";
    else
      t += a + " ";
  }
  return t;
}

int forkExec(const std::string &path, const std::vector<std::string> &argv, int &err, bool &fork_failed)
{
  err = 0;
  fork_failed = false;
  // The pointers borrow the strings of argv, so argv must stay unchanged until the exec. The
  // vector is filled before the fork because allocating memory in the child is not
  // async-signal-safe.
  std::vector<char *> vec;
  for (const std::string &a : argv)
    vec.push_back(const_cast<char *>(a.c_str()));
  vec.push_back(nullptr);
  int report[2];
  // O_CLOEXEC is what tells success from failure: a successful exec closes the child's write end,
  // so the parent reads 0 bytes, while a failed one leaves it open to send errno.
  if (pipe2(report, O_CLOEXEC) != 0)
  {
    err = errno;
    fork_failed = true;
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0)
  {
    err = errno;
    fork_failed = true;
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0)
  {
    // Only async-signal-safe calls between fork and exec: the parent's locks may be held.
    close(report[0]);
    execv(path.c_str(), vec.data());
    // Saved at once, since write may change errno itself.
    int e = errno;
    (void)!write(report[1], &e, sizeof(e));
    // _exit and not exit: the parent's atexit handlers and copied stdio buffers must not run or be
    // flushed a second time here.
    _exit(1);
  }
  // Must come before the read: while the parent holds a write end of its own, the pipe never
  // reaches end of file and the read after a successful exec would block.
  close(report[1]);
  int childErr = 0;
  ssize_t n;
  do
    n = read(report[0], &childErr, sizeof(childErr));
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == ssize_t(sizeof(childErr)))
  {
    // The exec failed: the child has ended; reap it.
    waitpid(pid, nullptr, 0);
    err = childErr;
    return -1;
  }
  return pid;
}

static bool runBinary(const std::string &path, const std::vector<std::string> &args)
{
  std::vector<std::string> argv;
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  int err;
  bool forkFailed;
  int pid = forkExec(path, argv, err, forkFailed);
  if (pid > 0)
  {
    debug("Forked child process with pid %d", pid);
    return true;
  }
  // A failed pipe also counts as a failed fork, because no child was made in either case.
  if (forkFailed)
    debug("Couldn't fork, error %d", err);
  else
    debug("Couldn't run %s, error %d", path.c_str(), err);
  return false;
}

bool runProcess(const std::string &path, const std::vector<std::string> &args, bool as_bundle, bool new_instance)
{
  std::string text = argumentText(args);
  debug("Shell execute %s %s", path.c_str(), text.c_str());
  if (!as_bundle)
  {
    debug("Running binary %s %s", path.c_str(), text.c_str());
    return runBinary(path, args);
  }
  debug("Running %sbundle %s %s", new_instance ? "new instance of " : "", path.c_str(), text.c_str());
  // The bundle's program is "Contents/MacOS/<name>" for "<name>.app"; the arguments are not given to it.
  std::string b = path;
  // "/Apps/Foo.app/" becomes "/Apps/Foo.app", the name "Foo" and the program
  // "/Apps/Foo.app/Contents/MacOS/Foo". Without the trim the name after the last slash would be
  // empty.
  while (b.size() > 1 && b.back() == '/')
    b.pop_back();
  size_t slash = b.rfind('/');
  std::string name = slash == std::string::npos ? b : b.substr(slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
    name.resize(name.size() - 4);
  std::string exe = b + "/Contents/MacOS/" + name;
  struct stat st;
  int err;
  bool forkFailed;
  // The tests run left to right, so nothing is forked unless the program exists as a regular file.
  bool ok = stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && forkExec(exe, {exe}, err, forkFailed) > 0;
  if (!ok)
  {
    debug("Application %s not executed", path.c_str());
    return false;
  }
  debug("Application %s successfuly executed", path.c_str());
  return true;
}

std::string getSystemCountryCode()
{
  std::string c = platapp::localeCountryCode();
  if (c.size() < 2)
    return "en";
  std::string r = c.substr(0, 2);
  // Only ASCII letters are changed, independent of the C locale: "US" gives "us".
  for (char &ch : r)
    if (ch >= 'A' && ch <= 'Z')
      ch = char(ch + 32);
  return r;
}

// The set drops a mode equal to the main screen's size and keeps the sizes ordered by width, then
// height.
void getDisplayModes(DisplaySizeSet &out)
{
  out.clear();
  int w, h;
  getMainScreenSize(w, h);
  out.insert({w, h});
  for (const auto &m : platapp::screen().modes)
    out.insert(m);
}
