#pragma once
// Another process that holds an installation folder's lock: the current test run again in a fresh process
// of the test program, holding the lock until it is killed.
#include "ixvane/downloader/ixdFolderLock.h"
#include "tests/testUtil/freshProcess.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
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

// Starts a holder of FOLDER's lock in REGISTRY; READY is a file it makes once it holds it. Answers its pid
// once it does, -1 when it never did.
inline pid_t startFolderHolder(const std::string &registry, const std::string &folder, const std::string &ready)
{
  pid_t pid = testutil::startCurrentTestAgain(FOLDER_HOLDER_ENV, registry + "|" + folder + "|" + ready);
  for (int i = 0; pid > 0 && i < 1000; i++)
  {
    if (access(ready.c_str(), F_OK) == 0)
      return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}
} // namespace ixdtest
