#pragma once
// Another process that holds an installation folder's lock: the current test run again in a fresh process
// of the test program, holding the lock until it is ended.
#include "ixvane/downloader/ixdFolderLock.h"
#include "tests/testUtil/freshProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ixdtest
{
constexpr const char *FOLDER_HOLDER_ENV = "SK_TEST_FOLDER_HOLDER"; // "REGISTRY|FOLDER|READY_FILE"

// First thing in a test that starts a holder: in the holder's process this holds the lock and never
// returns (exit status 3 when the lock could not be had); elsewhere it does nothing.
inline void holdFolderWhenAsked()
{
  const char *spec = getenv(FOLDER_HOLDER_ENV);
  if (!spec)
    return;
  std::string s = spec;
  size_t a = s.find('|'), b = s.rfind('|');
  IxdFolderLock lock;
  std::string err;
  if (!lock.acquire(IxPath(s.substr(0, a)), s.substr(a + 1, b - a - 1), err))
    _exit(3);
  close(open(s.substr(b + 1).c_str(), O_WRONLY | O_CREAT, 0600));
  for (;;)
    pause();
}

// Kills PID and reaps it.
inline void endChild(pid_t pid)
{
  if (pid <= 0)
    return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
  {}
}

// Starts a holder of FOLDER's lock in REGISTRY; READY is a file it makes once it holds it. Answers its pid
// once it does. When it does not within WAIT (a loaded machine may take long to start a process) or ends
// first, the child is ended and reaped and -1 is the answer; *CHILD gets its pid either way.
inline pid_t startFolderHolder(const std::string &registry, const std::string &folder, const std::string &ready,
  std::chrono::milliseconds wait = std::chrono::seconds(120), pid_t *child = nullptr)
{
  pid_t pid = testutil::startCurrentTestAgain(FOLDER_HOLDER_ENV, registry + "|" + folder + "|" + ready);
  if (child)
    *child = pid;
  if (pid <= 0)
    return -1;
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until)
  {
    if (access(ready.c_str(), F_OK) == 0)
      return pid;
    if (waitpid(pid, nullptr, WNOHANG) == pid)
      return -1; // ended without holding the lock: reaped
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  endChild(pid);
  return -1;
}

// A holder that is ended with the scope, on every way out of a test (a failed assertion too).
class FolderHolder
{
public:
  FolderHolder(const std::string &registry, const std::string &folder, const std::string &ready) :
    pid_(startFolderHolder(registry, folder, ready))
  {}
  ~FolderHolder() { stop(); }
  FolderHolder(const FolderHolder &) = delete;
  FolderHolder &operator=(const FolderHolder &) = delete;

  pid_t pid() const { return pid_; }
  // Ends the holder now; its lock goes with it.
  void stop()
  {
    endChild(pid_);
    pid_ = -1;
  }

private:
  pid_t pid_;
};
} // namespace ixdtest
