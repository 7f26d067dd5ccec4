#pragma once
// One application instance per bundle and user, as the desktop platform keeps it: the first start takes an
// advisory lock named from a hash of the resolved bundle path (under $XDG_RUNTIME_DIR, else a private
// folder in the temp folder) and listens on a Unix-domain socket beside it; a later start hands its
// request ("activate" and its command line) to that socket and ends. The kernel drops the lock of a
// killed instance, so the next start takes over at once.
#include <functional>
#include <string>
#include <vector>

namespace platapp
{
struct InstanceRequest
{
  std::string command;           // "activate"
  int pid = 0;                   // the process that asked
  std::vector<std::string> args; // its command line after the program
};

struct InstanceClaim
{
  enum Result
  {
    FIRST,       // this process is the instance now; requests arrive through the handler
    HANDED_OVER, // another instance took the request: end this one
    NO_ANSWER,   // another instance holds the bundle but took no request
    UNGUARDED,   // no lock could be had (see error) or several are allowed: run on
  };
  Result result = UNGUARDED;
  int holderPid = 0; // HANDED_OVER, NO_ANSWER: the running instance (0: not known)
  std::string lockFile;
  std::string error; // why UNGUARDED or NO_ANSWER
};

// The environment switch that lets several instances of one bundle run (tests of independent runs).
constexpr const char *ALLOW_SEVERAL_ENV = "SK_LAUNCHER_ALLOW_SEVERAL";

// Claims BUNDLE (resolved here) for this process; otherwise hands "activate" with ARGS to the instance
// that holds it, waiting at most about 1.5 s for it to answer.
InstanceClaim claimInstance(const std::string &bundle, const std::vector<std::string> &args);
// Where the lock and the socket of BUNDLE are; empty when there is no safe folder (ERROR says why).
std::string instanceLockPath(const std::string &bundle, std::string *error = nullptr);
// Requests run HANDLER on the main thread (through Application::performOnMainThread); those that came
// before a handler was set wait for it.
void setInstanceHandler(std::function<void(const InstanceRequest &)> handler);
// Gives the bundle up (before a new instance is started, or at exit): the socket and the lock go at once.
// Uses only calls that are safe in a crash handler; the listening thread ends on its own.
void releaseInstance();
} // namespace platapp
